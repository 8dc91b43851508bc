// Application title, the default error box and the exception-safe event dispatch.
#include "Application.h"

#include <QCoreApplication>

#include "AnsiText.h"
#include "Dialogs.h"
#include "MessagePump.h"
#include "vcl/SysUtils.h"

namespace {

QString title;
bool titleSet = false;

} // namespace

QString ApplicationTitle()
{
    if (titleSet)
        return title;
    return QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
}

void SetApplicationTitle(const QString &newTitle)
{
    title = newTitle;
    titleSet = true;
}

void ShowException(const std::exception &error)
{
    if (dynamic_cast<const EAbort *>(&error) != nullptr)
        return;
    // The system's messages are ANSI text.
    if (auto *own = dynamic_cast<const Exception *>(&error))
        ShowErrorBox(ApplicationTitle(), QStringFromAnsi(own->Message()));
    else
        ShowErrorBox(ApplicationTitle(), QStringFromAnsi(error.what()));
}

void HandleException(std::exception_ptr error)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        ShowException(e);
    } catch (...) {
        ShowErrorBox(ApplicationTitle(), QStringLiteral("Unknown exception"));
    }
}

void ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // Hidden windows, window timers and messages from other threads reach the GUI thread
    // through Qt's loop.
    InstallMessagePump();
    // Components hand the exceptions they cannot pass on to the default error box.
    ApplicationExceptionHandler = [] { HandleException(std::current_exception()); };
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    // Qt must not be unwound by an exception; the handler's failure ends at the error box.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}
