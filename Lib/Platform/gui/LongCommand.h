// A command that may read more than a screen of records (a filter, a record count, a search, a
// replace, a report, an export, emptying a table record by record): it runs on the GUI thread,
// where the data access components live, and lets the program go on between its requests, with
// a progress window and its Cancel button once it has run for a second.
//
//     TLongCommand command(window, QStringLiteral("Search"));
//     while (...) {
//         ... one request ...
//         command.CheckStep(); // serves the program's events; the silent abort once cancelled
//     }
//
// While a command runs:
// - Step serves the event loop at least every 25 ms of the command's own time, so every window
//   repaints and the other windows answer their user; each request between two steps should be
//   short (a server filter's time-out keeps a scan's requests short). While a request waits for
//   its answer the event loop is served just the same (win::ScopedWaitWatch).
// - The progress window appears over the command's window after one second; its Cancel (or Esc,
//   or closing it) makes Step answer false from then on. A Cancel that comes while a request
//   waits gives that request a second more to be answered; then its wait is given up, and with
//   it the request's connection (the library reports the connection lost: the question whether
//   to reconnect comes once the command has ended). Requests made after the Cancel (the
//   command's clean-up) are waited for as always.
// - Input to the command's window (keys, mouse, shortcuts, focus changes) is held back, and a
//   request to close it stops the command and closes the window once the command has ended.
// - No other long command starts: constructing one raises the silent abort.
// - The GUI thread's window messages (a lost connection's report, which may close datasets)
//   wait until the command has ended, and what must not happen in the middle of a command
//   (closing its window or its connection) is put off with AfterCurrent.
// - A dialog that the command or another window shows meanwhile runs its own modal loop; the
//   command goes on when it closes.
// The progress window goes through the dialog seam (DialogKind::Progress): an answerer sees it
// when it appears and can press its Cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QPointer>
#include <QString>

class QDialog;
class QWidget;

namespace win {
class ScopedWaitWatch;
}

class TLongCommand {
public:
    // Begins Caption's command (the progress window's title) over Window (nil: over no window).
    // Raises the silent abort when another long command runs.
    TLongCommand(QWidget *window, const QString &caption);
    // Ends the command: the progress window goes, the window takes input again, held messages
    // and the actions put off run in the event loop right after.
    ~TLongCommand();
    TLongCommand(const TLongCommand &) = delete;
    TLongCommand &operator=(const TLongCommand &) = delete;

    // Called between two requests: serves the event loop when it has not run for a while, and
    // shows the progress window once the command has run for a second. False once the command
    // must stop (Cancel pressed, Stop called, its window closed or gone), and from then on.
    bool Step();
    // Step, raising the silent abort the first time it finds that the command must stop; from
    // then on it returns at once, so that the command's clean-up (which may read records too,
    // through the same handlers) runs to its end.
    void CheckStep();
    // The line the progress window shows under its title ("Reading records ..." by default).
    void SetText(const QString &text);
    // The bar: Done out of Total (Total 0 or less: a bar without end).
    void SetPosition(std::int64_t done, std::int64_t total);
    // Makes Step answer false, as Cancel does.
    void Stop();
    bool Stopped() const { return stopped_; }
    QWidget *Window() const { return window_.data(); }
    // The progress window, nil until it has appeared.
    QDialog *ProgressWindow() const;

    // The command running now, nil when none.
    static TLongCommand *Current();
    // Runs Action at once when no long command runs; else right after the running one has
    // ended, in the event loop.
    static void AfterCurrent(std::function<void()> action);

private:
    class Progress;
    class InputHold;

    void Serve();
    void ShowProgress();
    // The watch over a request's wait (see the unit's comment); false gives it up.
    bool RequestWaits(std::uint32_t waitedMs);

    QPointer<QWidget> window_;
    QString caption_;
    QString text_;
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    bool hadWindow_ = false;
    bool stopped_ = false;
    bool aborted_ = false;
    bool serving_ = false;
    bool closeRequested_ = false;
    bool hourglass_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point served_;
    std::chrono::steady_clock::time_point stoppedAt_;
    std::unique_ptr<InputHold> hold_;
    std::unique_ptr<win::ScopedWaitWatch> waitWatch_;
    QPointer<Progress> progress_;
};
