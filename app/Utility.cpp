// Placing forms over the window they belong to.
#include "Utility.h"

#include <QApplication>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include "skdbbase.h"

namespace {

QPointer<QWidget> mainForm;

// A window's outer rectangle (frame included, as its position is), or its own geometry while
// it has not been made on the screen (and so has no frame yet).
QRect OuterRect(const QWidget *w)
{
    if (w->isWindow() && w->testAttribute(Qt::WA_WState_Created))
        return w->frameGeometry();
    return w->geometry();
}

QWidget *ReferenceControl(QWidget *form)
{
    if (QWidget *parent = form->parentWidget())
        return parent->window();
    QWidget *active = QApplication::activeWindow();
    if (active && active != form)
        return active;
    QWidget *main = mainForm.data();
    if (main && main != form)
        return main;
    return nullptr;
}

} // namespace

void SetApplicationMainForm(QWidget *form)
{
    mainForm = form;
}

QWidget *ApplicationMainForm()
{
    return mainForm.data();
}

void CenterForm(QWidget *form)
{
    if (form == nullptr)
        return;
    try {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (screen == nullptr)
            return;
        const QSize screenSize = screen->geometry().size();
        const QRect outer = OuterRect(form);
        const int width = outer.width();
        const int height = outer.height();
        // Integer halves rounded toward zero, as the reference's own position is.
        int left = screenSize.width() / 2 - width / 2;
        int top = screenSize.height() / 2 - height / 2;
        if (QWidget *ref = ReferenceControl(form)) {
            const QRect r = OuterRect(ref);
            left = r.left() + r.width() / 2 - width / 2;
            top = r.top() + r.height() / 2 - height / 2;
        }
        if (left < 0)
            left = 0;
        else if (left + width > screenSize.width())
            left = screenSize.width() - width;
        if (top < 0)
            top = 0;
        else if (top + height > screenSize.height())
            top = screenSize.height() - height;
        form->move(left, top);
    } catch (...) {
        // Placement is a courtesy: a form that cannot be placed stays where it is.
    }
}

void CloseAndFree(std::exception_ptr &first, TskDBListItem *item)
{
    if (item == nullptr)
        return;
    RunStep(first, [item] { item->Close(); });
    RunStep(first, [item] { item->Free(); });
}
