// The per-thread message queue behind the window messages: posted and sent messages, timers,
// and descriptors watched for the thread (socket notifications), all waited on with one epoll.
// Internal to the platform layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win/Messages.h"

namespace msgq {

// How a sent message ended, as its sender learns it.
enum class SendStatus { Handled, NoWindow, Hung };

// A message sent to a window of the queue's thread, waiting to be handled there.
struct SentMessage {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    MessageOrigin origin;
    // WM_COPYDATA: the payload travels with the message (the sender may stop waiting).
    bool hasCopyData = false;
    std::uintptr_t dwData = 0;
    std::vector<std::uint8_t> data;
    // Called exactly once: after the procedure ran, or when it cannot run.
    std::function<void(SendStatus, LRESULT)> complete;
};

class ThreadMessageQueue : public std::enable_shared_from_this<ThreadMessageQueue> {
public:
    ThreadMessageQueue();
    ~ThreadMessageQueue();
    ThreadMessageQueue(const ThreadMessageQueue &) = delete;
    ThreadMessageQueue &operator=(const ThreadMessageQueue &) = delete;

    // The calling thread's queue, made on first use; destroyed (with the thread's windows) when
    // the thread ends.
    static std::shared_ptr<ThreadMessageQueue> Current();
    // The calling thread's queue when it has one.
    static ThreadMessageQueue *CurrentIfAny();

    bool Valid() const { return epollFd_ >= 0; }
    int Fd() const { return epollFd_; }
    std::thread::id Owner() const { return owner_; }
    bool Closed() const;
    // Milliseconds (monotonic) since the owner last looked at its queue.
    std::uint64_t MillisecondsSinceLastLook() const;

    // Any thread.
    bool Post(const MSG &msg);
    bool EnqueueSent(std::unique_ptr<SentMessage> sent);
    void Wake();
    void SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs);
    bool KillTimer(HWND hwnd, std::uintptr_t id);
    // Forgets a destroyed window: its timers, its posted messages; fails its sent messages.
    void ForgetWindow(HWND hwnd);

    // Descriptor watches: Callback(epoll events) runs on the owner thread inside its waits.
    // Any thread may add, change or remove a watch; after RemoveWatch returns on the owner
    // thread the callback is not called again (from another thread it may still be running).
    std::uint64_t AddWatch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> cb);
    void ModifyWatch(std::uint64_t id, std::uint32_t events);
    void RemoveWatch(std::uint64_t id);

    // Owner thread only.
    // Without CollectInput only what is queued already is looked at (no system call).
    bool Peek(MSG *msg, HWND filter, UINT minMessage, UINT maxMessage, bool remove,
              bool collectInput = true);
    bool WaitForInput(std::uint32_t timeoutMs);
    void WaitForever();
    // Runs the sent messages waiting for this thread. Returns how many ran.
    int ServeSentMessages();
    // One epoll round of at most TimeoutMs (-1: no limit): wake-ups, timers, watches.
    void Poll(int timeoutMs);

    // Marks the queue closed: the thread ends. Windows are destroyed by the caller first.
    void Close();

private:
    struct Timer {
        std::uint64_t periodMs = 0;
        std::uint64_t nextDueMs = 0;
        bool signalled = false; // became due and not yet retrieved
    };
    struct Watch {
        int fd = -1;
        bool registered = false; // in the epoll set (left out while no events are wanted)
        std::function<void(std::uint32_t)> callback;
    };
    using TimerKey = std::pair<HWND, std::uintptr_t>;

    bool TakeQueued(MSG *msg, HWND filter, UINT minMessage, UINT maxMessage, bool remove);
    void CheckTimersLocked(std::uint64_t now);
    void RearmTimerLocked();
    void Touch();

    std::thread::id owner_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    int timerFd_ = -1;

    mutable std::mutex mutex_;
    bool closed_ = false;
    bool newInput_ = false;
    std::deque<MSG> posted_;
    std::deque<std::unique_ptr<SentMessage>> sent_;
    std::map<TimerKey, Timer> timers_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches_;
    std::uint64_t nextWatchId_ = 16;
    std::uint64_t armedDueMs_ = 0;
    std::atomic<std::uint64_t> lastLookMs_{0};
    std::atomic<bool> waiting_{false};
};

// Milliseconds of the monotonic clock.
std::uint64_t NowMs();

inline constexpr UINT kWaitForever = 0xFFFFFFFFu;

// Waits on the calling thread's queue until Done() holds or TimeoutMs ran out (kWaitForever:
// no limit), serving the messages other threads and processes send to this thread's windows
// meanwhile. Whatever completes Done must wake the queue (Wake or a watch). True when Done.
bool WaitServingSentMessages(const std::function<bool()> &done, UINT timeoutMs);

} // namespace msgq
