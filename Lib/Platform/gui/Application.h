// The application object: its title, the default error box that every escaped exception reaches,
// and pumping of pending events.
#pragma once

#include <exception>

#include <QApplication>
#include <QString>

// The title of the default error box, of custom message boxes and of ShowMessage.
QString ApplicationTitle();
void SetApplicationTitle(const QString &title);

// The default error box: a stop-icon box titled with the application's title holding the
// exception's message. The silent abort (EAbort) shows nothing.
void ShowException(const std::exception &error);
// Shows Error (by default the exception being handled) as ShowException does; an exception that
// is not a std::exception is shown as "Unknown exception".
void HandleException(std::exception_ptr error = std::current_exception());

// Handles the events waiting in the GUI thread's queue, then returns.
void ProcessMessages();

// The program's QApplication: an exception that escapes an event handler goes to the default
// error box and the event loop goes on. It installs the GUI thread's message pump.
class TApplication : public QApplication {
public:
    TApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};
