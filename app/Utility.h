// Routines the application's windows share: placing a dialog over the window it belongs to,
// tearing down client objects step by step, guarding handlers, following server tasks and the
// small progress window of long work.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include <QWidget>

class QLabel;
class QProgressBar;
class TDataSet;
class TskDBListItem;
class TskSession;

// The application's main form (the first form created), used as the last reference of
// CenterForm; nil until set.
void SetApplicationMainForm(QWidget *form);
QWidget *ApplicationMainForm();

// Places Form centred over its reference window (its parent, else the active window, else the
// main form), or over the screen without one, and keeps it on the screen. Nil does nothing;
// a failure leaves the form where it got to.
void CenterForm(QWidget *form);

// Runs Step and keeps its failure when it is the first one, so that a tear-down goes on to its
// end and still reports what went wrong.
template <class F> void RunStep(std::exception_ptr &first, F &&step)
{
    try {
        step();
    } catch (...) {
        if (!first)
            first = std::current_exception();
    }
}

// Frees a client object after closing it; both run even when the close fails. Nil does nothing.
void CloseAndFree(std::exception_ptr &first, TskDBListItem *item);
void CloseAndFree(std::exception_ptr &first, TDataSet *dataSet);

// Shows the exception being handled in the default error box.
void HandleGuardedFailure();
// Runs a handler; a failure goes to the default error box instead of into Qt's event loop.
template <class F> void RunGuarded(F &&handler)
{
    try {
        handler();
    } catch (...) {
        HandleGuardedFailure();
    }
}

// Shows the exception being handled in the default error box unless it is a request refused
// because the connection to the server was lost. The transport reports such a loss before it
// refuses the request, and for a logged-in client the report asks the reconnection question:
// that question is then the one message, where an error box would stand under it, or stay after
// a reconnection that brought everything back.
void HandleLoggedInFailure();
// RunGuarded for the handlers of a window whose tables belong to a logged-in client (a table
// window): a failure goes to HandleLoggedInFailure.
template <class F> void RunLoggedInGuarded(F &&handler)
{
    try {
        handler();
    } catch (...) {
        HandleLoggedInFailure();
    }
}

// Follows server task TaskID of Session until the server reports it complete. Progress gets the
// percentage of every report before the last; between two reports the windows repaint, while
// the user's input waits for the end. A failed status request raises.
void FollowServerTask(TskSession *session, std::int32_t taskID,
                      const std::function<void(std::uint32_t percent)> &progress);
// Lets the windows repaint and timers run, keeping the user's input for later.
void RepaintWindows();

// A small stay-on-top window built at run time for long work: a line of text above a smooth
// progress bar from 0 to 100, in a fixed frame without system menu.
class TProgressForm : public QWidget {
public:
    TProgressForm(QWidget *owner, const QString &caption, const QString &text);

    QLabel *Label() const { return label_; }
    QProgressBar *ProgressBar() const { return progressBar_; }
    // Sizes the window to its content, shows it centred over its owner and lets it paint.
    void ShowCentred();
    // The bar's position one step further (never past its end).
    void StepIt();

private:
    QLabel *label_;
    QProgressBar *progressBar_;
};
