// The per-thread message queue: one epoll set per thread holding an eventfd (wake-ups), a
// timerfd (window timers) and the descriptors watched for the thread.
#include "win/MessageQueue.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "win/Sync.h"
#include "win/Window.h"

namespace msgq {

namespace {

// Tags for the two built-in descriptors in the epoll set. Poll treats an event with either tag as
// a wake-up or timer tick and never looks it up among the watches.
constexpr std::uint64_t kWakeId = 1;
constexpr std::uint64_t kTimerId = 2;
// For example, SetTimer with an elapse of 0 or 3 gives a 10 ms period.
constexpr std::uint64_t kMinTimerMs = 10; // shorter periods are raised to this

// A filter of 0 accepts any window, and a range of 0..0 accepts any message. Otherwise both bounds
// are inclusive, so WM_TIMER..WM_TIMER selects timers only.
bool Matches(HWND hwnd, UINT message, HWND filter, UINT minMessage, UINT maxMessage)
{
    if (filter != 0 && hwnd != filter) {
        return false;
    }
    if (minMessage == 0 && maxMessage == 0) {
        return true;
    }
    return message >= minMessage && message <= maxMessage;
}

// Ends the queue of a thread that ends: its windows go first, then the queue itself.
struct QueueHolder {
    std::shared_ptr<ThreadMessageQueue> queue;
    // Runs as the thread's thread_local storage is torn down. The windows are destroyed while the
    // queue is still open, then Close fails every pending send with NoWindow, so no sender is left
    // waiting on a thread that is gone.
    ~QueueHolder()
    {
        if (queue) {
            msgwin::DestroyWindowsOf(queue.get());
            queue->Close();
        }
    }
};

// Filled lazily by Current. CurrentIfAny reads it without creating a queue.
thread_local QueueHolder tlsQueue;
// The queue whose watch callbacks the calling thread is running: what they post needs no wake-up,
// since the thread looks at its queue as soon as they return.
thread_local const ThreadMessageQueue *tlsPollingQueue = nullptr;

// How the main thread waits for a handle (a thread's end, for instance) while other threads send
// messages to its windows: in short slices, delivering what arrives in between.
std::uint32_t WaitServingMainThread(win::HANDLE handle, std::uint32_t milliseconds)
{
    // Each pass first serves any sent messages and returns WAIT_MESSAGE_SERVED if at least one
    // ran, leaving the caller to decide whether to wait again. For a 12 ms wait with no messages,
    // the slices are 5, 5 and 2 ms, then WAIT_TIMEOUT.
    constexpr std::uint32_t kSliceMs = 5;
    ThreadMessageQueue *queue = ThreadMessageQueue::CurrentIfAny();
    if (queue == nullptr) {
        return win::WaitForSingleObject(handle, milliseconds);
    }
    const std::uint64_t deadline = NowMs() + milliseconds;
    for (;;) {
        if (queue->ServeSentMessages() > 0) {
            return win::WAIT_MESSAGE_SERVED;
        }
        std::uint32_t slice = kSliceMs;
        if (milliseconds != win::INFINITE) {
            const std::uint64_t now = NowMs();
            // Clamped at 0 so a deadline already past gives a zero-length poll of the handle
            // instead of an unsigned wrap-around.
            const std::uint64_t left = deadline > now ? deadline - now : 0;
            slice = left < kSliceMs ? static_cast<std::uint32_t>(left) : kSliceMs;
        }
        const std::uint32_t result = win::WaitForSingleObject(handle, slice);
        if (result != win::WAIT_TIMEOUT) {
            return result;
        }
        if (milliseconds != win::INFINITE && NowMs() >= deadline) {
            return win::WAIT_TIMEOUT;
        }
    }
}

} // namespace

std::uint64_t NowMs()
{
    // Monotonic milliseconds: tv_sec 3 and tv_nsec 250000000 give 3250. Timer due times and the
    // timerfd's absolute arming share this clock.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

ThreadMessageQueue::ThreadMessageQueue() : owner_(std::this_thread::get_id())
{
    // If any creation fails, epollFd_ is set to -1 as the invalid mark. An eventfd or timerfd that
    // did open stays in its field and is closed by the destructor.
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epollFd_ < 0 || wakeFd_ < 0 || timerFd_ < 0) {
        // A queue without its descriptors reports itself invalid; callers fail cleanly.
        if (epollFd_ >= 0) {
            close(epollFd_);
        }
        epollFd_ = -1;
        return;
    }
    // Both built-in descriptors are watched for readability under their reserved tags. Poll drains
    // them by reading, so level-triggered EPOLLIN does not keep firing.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    ev.data.u64 = kTimerId;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &ev);
    // Starts the look clock at creation, so a new queue does not report a large
    // MillisecondsSinceLastLook before its first look.
    lastLookMs_ = NowMs();
}

ThreadMessageQueue::~ThreadMessageQueue()
{
    for (int fd : {epollFd_, wakeFd_, timerFd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::shared_ptr<ThreadMessageQueue> ThreadMessageQueue::Current()
{
    if (!tlsQueue.queue) {
        tlsQueue.queue = std::make_shared<ThreadMessageQueue>();
        static std::once_flag hookInstalled;
        // The first queue created in the process installs the main-thread wait hook exactly once.
        // Later threads creating queues do not install it again.
        std::call_once(hookInstalled, [] { win::SetMainThreadMessageWait(WaitServingMainThread); });
    }
    return tlsQueue.queue;
}

ThreadMessageQueue *ThreadMessageQueue::CurrentIfAny()
{
    return tlsQueue.queue.get();
}

bool ThreadMessageQueue::Closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint64_t ThreadMessageQueue::MillisecondsSinceLastLook() const
{
    // A thread blocked in epoll_wait reports 0, so a long sleep waiting for input never reads as
    // unresponsiveness.
    if (waiting_) {
        return 0;
    }
    const std::uint64_t now = NowMs();
    const std::uint64_t last = lastLookMs_.load();
    return now > last ? now - last : 0;
}

void ThreadMessageQueue::Touch()
{
    lastLookMs_ = NowMs();
}

void ThreadMessageQueue::Wake()
{
    // Increments the eventfd counter, making epoll_wait in the owner thread return. Poll reads the
    // counter back to zero.
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter still leaves the descriptor readable, which is all a wake-up needs.
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
}

// Sets newInput_ so WaitForInput and WaitForever return. The wake-up is skipped only when this
// thread is inside a watch callback of this same queue. Returns false once the queue is closed or
// invalid.
bool ThreadMessageQueue::Post(const MSG &msg)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !Valid()) {
            return false;
        }
        posted_.push_back(msg);
        newInput_ = true;
    }
    if (tlsPollingQueue != this) {
        Wake();
    }
    return true;
}

// Unlike Post, this always wakes. When it returns false, the message has been moved in and
// destroyed here without complete being called.
bool ThreadMessageQueue::EnqueueSent(std::unique_ptr<SentMessage> sent)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !Valid()) {
            return false;
        }
        sent_.push_back(std::move(sent));
        newInput_ = true;
    }
    Wake();
    return true;
}

// The same window and id replace the existing timer and restart its period. SetTimer(h, 1, 3) at
// now = 1000 gives a period of 10 and a due time of 1010.
void ThreadMessageQueue::SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs)
{
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    Timer &timer = timers_[{hwnd, id}];
    timer.periodMs = elapseMs < kMinTimerMs ? kMinTimerMs : elapseMs;
    timer.nextDueMs = NowMs() + timer.periodMs;
    timer.signalled = false;
    RearmTimerLocked();
}

bool ThreadMessageQueue::KillTimer(HWND hwnd, std::uintptr_t id)
{
    std::lock_guard lock(mutex_);
    // Re-arms even when nothing was erased. It returns at once when the earliest due time is
    // unchanged.
    const bool found = timers_.erase({hwnd, id}) > 0;
    RearmTimerLocked();
    return found;
}

// Drops the window's timers and posted messages and fails its pending sends. The complete calls
// run after mutex_ is released, so completions never run with the queue locked.
void ThreadMessageQueue::ForgetWindow(HWND hwnd)
{
    std::vector<std::unique_ptr<SentMessage>> failed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end();) {
            it = it->first.first == hwnd ? timers_.erase(it) : std::next(it);
        }
        RearmTimerLocked();
        std::erase_if(posted_, [hwnd](const MSG &m) { return m.hwnd == hwnd; });
        for (auto it = sent_.begin(); it != sent_.end();) {
            if ((*it)->hwnd == hwnd) {
                failed.push_back(std::move(*it));
                it = sent_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &s : failed) {
        s->complete(SendStatus::NoWindow, 0);
    }
}

// After this, Post, EnqueueSent, SetTimer and AddWatch refuse. Watches stay registered until
// RemoveWatch. Pending sends complete with NoWindow outside the lock.
void ThreadMessageQueue::Close()
{
    std::deque<std::unique_ptr<SentMessage>> failed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        failed.swap(sent_);
        posted_.clear();
        timers_.clear();
        RearmTimerLocked();
    }
    for (auto &s : failed) {
        s->complete(SendStatus::NoWindow, 0);
    }
}

// Returns 0 on failure, so 0 is never a valid watch id. Events of 0 store the watch without
// registering it, and ModifyWatch can add it to the set later.
std::uint64_t ThreadMessageQueue::AddWatch(int fd, std::uint32_t events,
                                           std::function<void(std::uint32_t)> cb)
{
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->callback = std::move(cb);
    std::lock_guard lock(mutex_);
    if (closed_ || !Valid()) {
        return 0;
    }
    const std::uint64_t id = nextWatchId_++;
    if (events != 0) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            return 0;
        }
        watch->registered = true;
    }
    watches_[id] = std::move(watch);
    return id;
}

// An unknown id is ignored, as is a failing EPOLL_CTL_MOD.
void ThreadMessageQueue::ModifyWatch(std::uint64_t id, std::uint32_t events)
{
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    Watch &watch = *it->second;
    // A descriptor that wants nothing leaves the set: hang-up and error conditions would
    // otherwise be reported again on every wait.
    if (events == 0) {
        if (watch.registered) {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch.fd, nullptr);
            watch.registered = false;
        }
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (watch.registered) {
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, watch.fd, &ev);
    } else if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, watch.fd, &ev) == 0) {
        watch.registered = true;
    }
}

// Only the map's reference is dropped. A callback that Poll already took keeps its Watch alive
// until the call returns.
void ThreadMessageQueue::RemoveWatch(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    if (it->second->registered) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    }
    watches_.erase(it);
}

// Handles at most 32 ready descriptors per call. The rest remain ready for the next epoll_wait,
// since registrations are level-triggered unless the caller's events say otherwise.
void ThreadMessageQueue::Poll(int timeoutMs)
{
    if (!Valid()) {
        return;
    }
    epoll_event events[32];
    // A thread blocked here waiting for input is not hung.
    waiting_ = true;
    const int n = epoll_wait(epollFd_, events, 32, timeoutMs);
    waiting_ = false;
    Touch();
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeId || id == kTimerId) {
            std::uint64_t value = 0;
            [[maybe_unused]] ssize_t r =
                read(id == kWakeId ? wakeFd_ : timerFd_, &value, sizeof value);
            continue;
        }
        // The shared_ptr is copied under mutex_, but the callback runs unlocked. The callback may
        // therefore call AddWatch, ModifyWatch, RemoveWatch or Post on this queue without
        // deadlocking.
        std::shared_ptr<Watch> watch;
        {
            std::lock_guard lock(mutex_);
            auto it = watches_.find(id);
            if (it != watches_.end()) {
                watch = it->second;
            }
        }
        if (watch) {
            tlsPollingQueue = this;
            watch->callback(events[i].events);
            tlsPollingQueue = nullptr;
        }
    }
    // Checked after every wait, including one that timed out with no events, so a due timer is
    // marked even if only the timerfd woke the thread.
    std::lock_guard lock(mutex_);
    CheckTimersLocked(NowMs());
}

// A timer stays signalled, and out of the timerfd's arming, until TakeQueued removes its WM_TIMER.
// Several missed periods therefore coalesce into one message.
void ThreadMessageQueue::CheckTimersLocked(std::uint64_t now)
{
    for (auto &[key, timer] : timers_) {
        if (!timer.signalled && timer.nextDueMs <= now) {
            timer.signalled = true;
            newInput_ = true;
        }
    }
    RearmTimerLocked();
}

void ThreadMessageQueue::RearmTimerLocked()
{
    if (timerFd_ < 0) {
        return;
    }
    // 0 means no unsignalled timer. An all-zero itimerspec disarms the timerfd, and a real due
    // time is never 0 because it is NowMs plus at least 10.
    std::uint64_t earliest = 0;
    for (const auto &[key, timer] : timers_) {
        if (!timer.signalled && (earliest == 0 || timer.nextDueMs < earliest)) {
            earliest = timer.nextDueMs;
        }
    }
    if (earliest == armedDueMs_) {
        return;
    }
    itimerspec spec{};
    if (earliest != 0) {
        // The due time is absolute on CLOCK_MONOTONIC, like NowMs: 3250 becomes 3 s and 250000000
        // ns.
        spec.it_value.tv_sec = static_cast<time_t>(earliest / 1000);
        spec.it_value.tv_nsec = static_cast<long>((earliest % 1000) * 1000000);
    }
    timerfd_settime(timerFd_, earliest != 0 ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
    armedDueMs_ = earliest;
}

// Pops one message at a time and runs it unlocked. A handler that sends to this same thread
// therefore has its message served in the same loop. Returns how many ran.
int ThreadMessageQueue::ServeSentMessages()
{
    Touch();
    int count = 0;
    for (;;) {
        std::unique_ptr<SentMessage> sent;
        {
            std::lock_guard lock(mutex_);
            if (sent_.empty()) {
                break;
            }
            sent = std::move(sent_.front());
            sent_.pop_front();
        }
        msgwin::RunSentMessage(*sent, this);
        ++count;
    }
    return count;
}

// Order of precedence: sent messages run first, then queued posted messages and timers are taken.
// Only if nothing fits and collectInput is true are the descriptors polled without blocking and
// the queue checked once more.
bool ThreadMessageQueue::Peek(MSG *msg, HWND filter, UINT minMessage, UINT maxMessage, bool remove,
                              bool collectInput)
{
    Touch();
    ServeSentMessages();
    // What is queued already comes first; only when nothing fits does the thread look for new
    // input (socket notifications), which saves a system call per message taken.
    if (TakeQueued(msg, filter, minMessage, maxMessage, remove)) {
        return true;
    }
    if (!collectInput) {
        return false;
    }
    Poll(0);
    ServeSentMessages();
    return TakeQueued(msg, filter, minMessage, maxMessage, remove);
}

bool ThreadMessageQueue::TakeQueued(MSG *msg, HWND filter, UINT minMessage, UINT maxMessage,
                                    bool remove)
{
    std::lock_guard lock(mutex_);
    const std::uint64_t now = NowMs();
    CheckTimersLocked(now);
    // The thread has looked at its queue: only input arriving from now on counts as new.
    newInput_ = false;
    // Posted messages are scanned oldest first, and the first match is taken even if earlier
    // non-matching ones remain.
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
        if (Matches(it->hwnd, it->message, filter, minMessage, maxMessage)) {
            *msg = *it;
            if (remove) {
                posted_.erase(it);
            }
            return true;
        }
    }
    // Timers rank below posted messages, and each yields at most one pending WM_TIMER.
    for (auto &[key, timer] : timers_) {
        if (timer.signalled && Matches(key.first, WM_TIMER, filter, minMessage, maxMessage)) {
            msg->hwnd = key.first;
            msg->message = WM_TIMER;
            msg->wParam = key.second;
            msg->lParam = 0;
            msg->time = static_cast<std::uint32_t>(now);
            msg->origin = MessageOrigin{msgwin::SelfPid(), key.first};
            if (remove) {
                timer.signalled = false;
                // Rescheduled from the time of removal, not from the old due time: a 100 ms timer
                // taken at 1250 is next due at 1350.
                timer.nextDueMs = now + timer.periodMs;
                RearmTimerLocked();
            }
            return true;
        }
    }
    return false;
}

// Returns true once newInput_ is set or a send is pending. It polls at least once before giving
// up, so a timeout of 0 still looks at the descriptors once. With 0 and nothing there, the first
// pass runs Poll(0) and the second returns false.
bool ThreadMessageQueue::WaitForInput(std::uint32_t timeoutMs)
{
    Touch();
    const std::uint64_t deadline = NowMs() + timeoutMs;
    bool polled = false;
    for (;;) {
        bool ready = false;
        {
            std::lock_guard lock(mutex_);
            if (newInput_ || !sent_.empty()) {
                newInput_ = false;
                ready = true;
            }
        }
        if (ready) {
            // Input that was already there (a message posted from another thread) must not
            // leave the sockets unlooked at: the caller takes what is queued without polling.
            if (!polled) {
                Poll(0);
            }
            return true;
        }
        const std::uint64_t now = NowMs();
        if (polled && now >= deadline) {
            return false;
        }
        const std::uint64_t left = now >= deadline ? 0 : deadline - now;
        // Deadlines beyond INT_MAX milliseconds are clamped to the largest value epoll_wait takes.
        // A later pass waits again for what remains.
        Poll(left > INT_MAX ? INT_MAX : static_cast<int>(left));
        polled = true;
    }
}

void ThreadMessageQueue::WaitForever()
{
    Touch();
    int wait = 0;
    for (;;) {
        // The first pass is a non-blocking poll, which collects what is already ready. Later
        // passes block without limit until new input, a send, or closing is seen.
        Poll(wait);
        {
            std::lock_guard lock(mutex_);
            if (newInput_ || !sent_.empty() || closed_) {
                newInput_ = false;
                return;
            }
        }
        wait = -1;
    }
}

// done is tested after serving, so a condition satisfied by a message just served ends the wait at
// once. kWaitForever blocks in Poll with -1. An invalid queue returns false instead of spinning.
bool WaitServingSentMessages(const std::function<bool()> &done, UINT timeoutMs)
{
    auto self = ThreadMessageQueue::Current();
    const std::uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        self->ServeSentMessages();
        if (done()) {
            return true;
        }
        if (!self->Valid()) {
            return false;
        }
        int wait = -1;
        if (timeoutMs != kWaitForever) {
            const std::uint64_t now = NowMs();
            if (now >= deadline) {
                return false;
            }
            const std::uint64_t left = deadline - now;
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        self->Poll(wait);
    }
}

} // namespace msgq
