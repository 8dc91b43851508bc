// Properties by name through Qt's meta-object system.
#include "PropertyStuff.h"

#include <functional>
#include <map>

#include <QMetaProperty>
#include <QObject>
#include <QVariant>

#include "gui/AnsiText.h"
#include "gui/DataSourceProperty.h"
#include "vcl/Classes.h"

namespace {

// The object classes a property may hold, by the property's meta type: each makes the property's
// value of an object, or nothing when the object is of another class.
using ObjectValue = std::function<bool(TPersistent *object, QVariant &value)>;

template <class T> std::pair<const int, ObjectValue> ObjectClass()
{
    return {QMetaType::fromType<T *>().id(), [](TPersistent *object, QVariant &value) {
                T *typed = dynamic_cast<T *>(object);
                if (object != nullptr && typed == nullptr)
                    return false;
                value = QVariant::fromValue(typed);
                return true;
            }};
}

const std::map<int, ObjectValue> &ObjectClasses()
{
    static const std::map<int, ObjectValue> classes = {ObjectClass<TDataSource>()};
    return classes;
}

// The writable property of that name, or an invalid one.
QMetaProperty WritableProperty(const QObject *component, const std::string &name)
{
    if (component == nullptr || name.empty())
        return {};
    const QMetaObject *meta = component->metaObject();
    const int index = meta->indexOfProperty(name.c_str());
    if (index < 0)
        return {};
    QMetaProperty property = meta->property(index);
    return property.isWritable() ? property : QMetaProperty();
}

} // namespace

bool SetStrPropByName(QObject *component, const std::string &name, const std::string &value)
{
    try {
        QMetaProperty property = WritableProperty(component, name);
        if (!property.isValid() || property.metaType().id() != QMetaType::QString)
            return false;
        return property.write(component, QStringFromAnsi(value));
    } catch (...) {
        return false;
    }
}

bool SetObjectPropByName(QObject *component, const std::string &name, TPersistent *value)
{
    try {
        QMetaProperty property = WritableProperty(component, name);
        if (!property.isValid())
            return false;
        auto it = ObjectClasses().find(property.metaType().id());
        QVariant typed;
        if (it == ObjectClasses().end() || !it->second(value, typed))
            return false;
        return property.write(component, typed);
    } catch (...) {
        return false;
    }
}
