// The GUI thread's message queue joined to Qt's event loop: the queue's descriptor becomes
// readable whenever the thread has something to do, and a socket notifier on it runs the pump.
#include "MessagePump.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "Application.h"
#include "win/MessageQueue.h"
#include "win/Messages.h"

namespace {

// Messages dispatched per wake-up before Qt's own events (input, painting) get their turn.
constexpr int kBatch = 64;

std::unique_ptr<TMessagePump> installedPump;

void FreeInstalledPump()
{
    // Runs at the start of the QApplication's destruction, while its event dispatcher exists.
    installedPump.reset();
}

} // namespace

TMessagePump::TMessagePump() : queue_(msgq::ThreadMessageQueue::Current())
{
    if (!queue_->Valid())
        return;
    notifier_ = std::make_unique<QSocketNotifier>(queue_->Fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { Pump(); });
    // What was queued before the notifier existed may have had its wake-up read already.
    QTimer::singleShot(0, notifier_.get(), [this] { Pump(); });
}

TMessagePump::~TMessagePump() = default;

int TMessagePump::Pump()
{
    if (holds_ > 0)
        return 0;
    int dispatched = 0;
    MSG msg;
    // PeekMessage serves the sent messages first and, when nothing queued is left, reads the
    // queue's wake-ups, so the descriptor is quiet again once this loop ends.
    while (dispatched < kBatch) {
        // A procedure's failure (of a sent message inside PeekMessage, or of a posted one) ends
        // at the default error box, as any event handler's does; it must not unwind through Qt.
        try {
            if (!PeekMessage(&msg, 0, 0, 0, PM_REMOVE))
                return dispatched;
            ++dispatched;
            if (msg.message == WM_QUIT && msg.hwnd == 0) {
                // The thread's message loop is Qt's.
                QCoreApplication::exit(static_cast<int>(msg.wParam));
                continue;
            }
            DispatchMessage(&msg);
        } catch (...) {
            ++dispatched;
            HandleException(std::current_exception());
        }
    }
    // A full batch may leave messages whose wake-up was already read: ask for another turn.
    queue_->Wake();
    return dispatched;
}

void TMessagePump::Hold()
{
    if (++holds_ == 1 && notifier_)
        notifier_->setEnabled(false);
}

void TMessagePump::Release()
{
    if (holds_ == 0 || --holds_ > 0 || !notifier_)
        return;
    notifier_->setEnabled(true);
    // The descriptor may have been read already: what is queued gets its turn anyway.
    QTimer::singleShot(0, notifier_.get(), [this] { Pump(); });
}

TMessagePump *InstallMessagePump()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread())
        return nullptr;
    if (!installedPump) {
        installedPump = std::make_unique<TMessagePump>();
        qAddPostRoutine(FreeInstalledPump);
    }
    return installedPump.get();
}
