// Setting a control's property by its run-time name, without knowing the control's class: the
// field view binds whatever data-aware control it chose to its field and data source this way.
#pragma once

#include <string>

class QObject;
class TPersistent;

// Sets the string property Name of Component to Value (ANSI text) when Component has a writable
// property of that name that holds a string; otherwise changes nothing. True when it was set.
// Never raises.
bool SetStrPropByName(QObject *component, const std::string &name, const std::string &value);

// The same for a property that holds an object reference: set when the property's object class
// is one Value is (or Value is nil). Never raises.
bool SetObjectPropByName(QObject *component, const std::string &name, TPersistent *value);
