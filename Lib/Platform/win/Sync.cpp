// Waitable objects over one process-wide mutex and a condition variable per waiting thread.
#include "win/Sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace win {

namespace {

using Clock = std::chrono::steady_clock;

// One per thread that waits; the objects it waits on wake it through its condition variable.
struct Waiter {
    // A thread waiting on several objects adds this one condition variable to each object's list,
    // so a signal on any of them wakes it.
    std::condition_variable cv;
};

} // namespace

struct SyncObject {
    enum class Kind { Event, Semaphore };

    // kind decides which fields count: manualReset and signalled for events, count and maximum for
    // semaphores.
    Kind kind = Kind::Event;
    bool manualReset = false;
    bool signalled = false;
    std::int32_t count = 0;
    std::int32_t maximum = 0;
    // The handle itself holds one reference; each thread waiting on the object holds another.
    int references = 1;
    // Holds one entry per handle slot a waiting thread passed, so a thread that named the object
    // twice in a wait-any call appears twice.
    std::vector<Waiter *> waiters;

    // A semaphore is ready while count is above zero; its count never goes below zero since Take
    // runs only after Ready.
    bool Ready() const { return kind == Kind::Event ? signalled : count > 0; }

    // Consumes what admitted one waiter.
    void Take()
    {
        // A manual-reset event is left signalled, so every thread waiting on it gets through until
        // ResetEvent.
        if (kind == Kind::Semaphore)
            --count;
        else if (!manualReset)
            signalled = false;
    }

    void WakeWaiters()
    {
        // Every waiter is woken and rechecks under the lock; for an auto-reset event or a count of
        // 1, the first to retake the lock takes it and the others wait again.
        for (Waiter *w : waiters)
            w->cv.notify_one();
    }
};

namespace {

// Guards every object's state, the set of live handles and the waiter lists. Waits are short
// critical sections here, and the program runs few threads.
// Both outlive static destruction: threads and late destructors may still close handles.
std::mutex &SyncLock()
{
    static auto *lock = new std::mutex;
    return *lock;
}

std::unordered_set<SyncObject *> &LiveHandles()
{
    static auto *live = new std::unordered_set<SyncObject *>;
    return *live;
}

// Written only on failure; a successful call leaves the previous code in place.
thread_local std::uint32_t t_lastError = ERROR_SUCCESS;

bool IsLive(HANDLE handle)
{
    // The object is checked by membership in the live set, so a closed or foreign pointer is
    // refused without being dereferenced; callers must hold SyncLock.
    return handle != nullptr && LiveHandles().count(handle) != 0;
}

void Release(SyncObject *object)
{
    // The caller holds SyncLock; the last reference, handle or waiter, deletes the object.
    if (--object->references == 0)
        delete object;
}

HANDLE Register(SyncObject *object)
{
    // The object is built outside the lock and becomes visible to other calls only once inserted
    // here.
    std::lock_guard<std::mutex> guard(SyncLock());
    LiveHandles().insert(object);
    return object;
}

// Override state for ScopedTickCount; the value is stored before the flag with release order, so a
// reader that sees the flag sees the value.
std::atomic<bool> g_tickOverridden{false};
std::atomic<std::uint32_t> g_tickValue{0};

std::atomic<MessageWaitHook> g_messageWait{nullptr};

std::uint32_t CurrentTid()
{
    // gettid gives the kernel's id for the calling thread, unlike std::this_thread::get_id.
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// Captured during static initialisation, which runs on the main thread.
const std::uint32_t g_mainThreadId = CurrentTid();

} // namespace

HANDLE CreateEvent(bool manualReset, bool initialState)
{
    auto *object = new SyncObject;
    object->kind = SyncObject::Kind::Event;
    object->manualReset = manualReset;
    object->signalled = initialState;
    return Register(object);
}

bool SetEvent(HANDLE event)
{
    std::lock_guard<std::mutex> guard(SyncLock());
    if (!IsLive(event) || event->kind != SyncObject::Kind::Event) {
        t_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    // An auto-reset event stays signalled until a waiter takes it, so a set with no waiters admits
    // the next waiter to arrive.
    event->signalled = true;
    event->WakeWaiters();
    return true;
}

bool ResetEvent(HANDLE event)
{
    std::lock_guard<std::mutex> guard(SyncLock());
    if (!IsLive(event) || event->kind != SyncObject::Kind::Event) {
        t_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    // Resetting wakes no one: waiters keep waiting.
    event->signalled = false;
    return true;
}

HANDLE CreateSemaphore(std::int32_t initialCount, std::int32_t maximumCount)
{
    // Example: (0, 1) makes a binary semaphore that starts unsignalled; (2, 1) or a maximum of 0
    // fails and returns nullptr.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto *object = new SyncObject;
    object->kind = SyncObject::Kind::Semaphore;
    object->count = initialCount;
    object->maximum = maximumCount;
    return Register(object);
}

bool ReleaseSemaphore(HANDLE semaphore, std::int32_t releaseCount, std::int32_t *previousCount)
{
    std::lock_guard<std::mutex> guard(SyncLock());
    if (!IsLive(semaphore) || semaphore->kind != SyncObject::Kind::Semaphore) {
        t_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (releaseCount <= 0) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    // Written as a subtraction, which cannot overflow since 0 <= count <= maximum; with count 3
    // and maximum 5, releasing 3 fails and releasing 2 succeeds. previousCount is written only on
    // success.
    if (releaseCount > semaphore->maximum - semaphore->count) {
        t_lastError = ERROR_TOO_MANY_POSTS;
        return false;
    }
    if (previousCount)
        *previousCount = semaphore->count;
    semaphore->count += releaseCount;
    semaphore->WakeWaiters();
    return true;
}

bool CloseHandle(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(SyncLock());
    if (!IsLive(handle)) {
        t_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    // Removing the pointer first makes any later call with this handle fail; waiters still hold
    // references, so the object is freed only when the last of them leaves.
    LiveHandles().erase(handle);
    Release(handle);
    return true;
}

std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds)
{
    return WaitForMultipleObjects(1, &handle, false, milliseconds);
}

std::uint32_t WaitForMultipleObjects(std::uint32_t count, const HANDLE *handles, bool waitAll,
                                     std::uint32_t milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    std::optional<Clock::time_point> deadline;
    // The deadline is fixed before taking the lock, so time spent waiting for the lock counts
    // against the time-out; with 0 the loop tests once and returns WAIT_TIMEOUT without
    // registering.
    if (milliseconds != INFINITE)
        deadline = Clock::now() + std::chrono::milliseconds(milliseconds);

    std::unique_lock<std::mutex> lock(SyncLock());
    // Every handle is checked before anything is taken, so a refused wait changes no object.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!IsLive(handles[i])) {
            t_lastError = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        // Waiting for all of a set that names one object twice could never be satisfied.
        if (waitAll) {
            for (std::uint32_t j = 0; j < i; ++j) {
                if (handles[j] == handles[i]) {
                    t_lastError = ERROR_INVALID_PARAMETER;
                    return WAIT_FAILED;
                }
            }
        }
    }

    // One waiter per thread serves every call; a blocked thread is in one wait at a time, so its
    // waiter is never listed for two different waits.
    thread_local Waiter waiter;
    bool registered = false;
    std::uint32_t result = WAIT_TIMEOUT;
    for (;;) {
        if (waitAll) {
            // For wait-all nothing is taken unless every object is ready, so no object is consumed
            // while others are still missing.
            bool all = true;
            for (std::uint32_t i = 0; i < count && all; ++i)
                all = handles[i]->Ready();
            if (all) {
                for (std::uint32_t i = 0; i < count; ++i)
                    handles[i]->Take();
                result = WAIT_OBJECT_0;
                break;
            }
        } else {
            bool found = false;
            for (std::uint32_t i = 0; i < count; ++i) {
                // The lowest ready index wins, and only that object is taken.
                if (handles[i]->Ready()) {
                    handles[i]->Take();
                    result = WAIT_OBJECT_0 + i;
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
        // Readiness is tested before the deadline, so an object that became ready just as the time
        // ran out still succeeds.
        if (deadline && Clock::now() >= *deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
        // Registration happens only when the first test fails, so a wait satisfied at once never
        // touches the waiter lists.
        if (!registered) {
            // The references keep the objects alive should another thread close them meanwhile.
            for (std::uint32_t i = 0; i < count; ++i) {
                handles[i]->waiters.push_back(&waiter);
                ++handles[i]->references;
            }
            registered = true;
        }
        // Wake-ups, spurious or for another object, lead back to the readiness test at the top of
        // the loop.
        if (deadline)
            waiter.cv.wait_until(lock, *deadline);
        else
            waiter.cv.wait(lock);
    }
    if (registered) {
        for (std::uint32_t i = 0; i < count; ++i) {
            auto &list = handles[i]->waiters;
            // One entry is erased per slot, matching the one pushed per slot, so a handle named
            // twice loses both of its entries.
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (*it == &waiter) {
                    list.erase(it);
                    break;
                }
            }
            // This may delete an object that was closed during the wait, which is why its list is
            // handled before the release.
            Release(handles[i]);
        }
    }
    return result;
}

std::uint32_t GetLastError()
{
    return t_lastError;
}

void SetLastError(std::uint32_t code)
{
    t_lastError = code;
}

std::string SysErrorMessage(std::uint32_t code)
{
    switch (code) {
    case ERROR_SUCCESS:
        return "The operation completed successfully.";
    case ERROR_INVALID_HANDLE:
        return "The handle is invalid.";
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case ERROR_TOO_MANY_POSTS:
        return "Too many posts were made to a semaphore.";
    default:
        return "System error " + std::to_string(code) + ".";
    }
}

void Sleep(std::uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint32_t GetTickCount()
{
    // Acquire pairs with the release in ScopedTickCount, so the start value is seen together with
    // the flag.
    if (g_tickOverridden.load(std::memory_order_acquire))
        return g_tickValue.load(std::memory_order_relaxed);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
    // Keeping the low 32 bits makes the count wrap about every 49.7 days (2^32 ms).
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

ScopedTickCount::ScopedTickCount(std::uint32_t start)
{
    g_tickValue.store(start, std::memory_order_relaxed);
    g_tickOverridden.store(true, std::memory_order_release);
}

ScopedTickCount::~ScopedTickCount()
{
    // Only the flag is cleared; one flag and one value serve every ScopedTickCount, across all
    // threads.
    g_tickOverridden.store(false, std::memory_order_release);
}

void ScopedTickCount::Set(std::uint32_t tick)
{
    g_tickValue.store(tick, std::memory_order_relaxed);
}

void ScopedTickCount::Advance(std::uint32_t milliseconds)
{
    // The addition wraps modulo 2^32: Set(0xFFFFFFF0) then Advance(0x20) gives 0x10.
    g_tickValue.fetch_add(milliseconds, std::memory_order_relaxed);
}

namespace {
// Top of this thread's stack of watches, linked through outer_.
thread_local ScopedWaitWatch *t_waitWatch = nullptr;
} // namespace

// Pushes this watch and the destructor pops it, so instances must end on the same thread in
// reverse order of creation.
ScopedWaitWatch::ScopedWaitWatch(WaitWatch watch) : watch_(std::move(watch)), outer_(t_waitWatch)
{
    t_waitWatch = this;
}

ScopedWaitWatch::~ScopedWaitWatch()
{
    t_waitWatch = outer_;
}

bool WaitIsWatched()
{
    // A watch that is already running counts as absent, as does an empty function.
    return t_waitWatch != nullptr && !t_waitWatch->running_ && t_waitWatch->watch_;
}

bool WatchWait(std::uint32_t waitedMs)
{
    ScopedWaitWatch *watch = t_waitWatch;
    if (watch == nullptr || watch->running_ || !watch->watch_)
        return true;
    // The watch serves the thread's events, among them waits of their own: those wait unwatched.
    struct Running {
        bool &flag;
        // Clearing the flag in a destructor restores it even when the watch throws.
        explicit Running(bool &f) : flag(f) { flag = true; }
        ~Running() { flag = false; }
    } running(watch->running_);
    return watch->watch_(waitedMs);
}

std::uint32_t GetCurrentThreadId()
{
    // Cached per thread, so the system call runs once per thread.
    thread_local const std::uint32_t tid = CurrentTid();
    return tid;
}

std::uint32_t MainThreadId()
{
    return g_mainThreadId;
}

void SetMainThreadMessageWait(MessageWaitHook hook)
{
    // Release pairs with the acquire in MainThreadMessageWait, so a thread that sees the hook sees
    // what was set before it was installed.
    g_messageWait.store(hook, std::memory_order_release);
}

MessageWaitHook MainThreadMessageWait()
{
    return g_messageWait.load(std::memory_order_acquire);
}

} // namespace win
