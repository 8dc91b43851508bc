// Serves the GUI thread's window messages (hidden windows, window timers, messages sent or
// posted from other threads) from Qt's event loop, nested modal loops included.
#pragma once

#include <memory>

class QSocketNotifier;

namespace msgq {
class ThreadMessageQueue;
}

class TMessagePump {
public:
    // Made on the thread whose queue it serves (the GUI thread), after the QApplication. A
    // window procedure that runs a modal loop is pumped again from inside that loop.
    TMessagePump();
    ~TMessagePump();
    TMessagePump(const TMessagePump &) = delete;
    TMessagePump &operator=(const TMessagePump &) = delete;

    // Runs the sent messages waiting for the thread, then dispatches posted messages and due
    // timers, at most a batch of them so that Qt's own events are not starved; what is left
    // wakes the queue again. A WM_QUIT ends Qt's event loop. Returns how many were dispatched.
    int Pump();

    // While held (the holds are counted), the thread's messages stay in its queue; they are
    // served once the last hold is released. A long command holds them: a lost connection's
    // report, which may close the datasets the command is reading, waits until it has ended.
    void Hold();
    void Release();

private:
    std::shared_ptr<msgq::ThreadMessageQueue> queue_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int holds_ = 0;
};

// The GUI thread's pump, made on the first call and freed when the QApplication is destroyed;
// nil without a QApplication or on another thread. The application installs it at start-up.
TMessagePump *InstallMessagePump();
