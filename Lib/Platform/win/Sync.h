// Waitable objects (auto- and manual-reset events, counting semaphores), waits with time-out on
// one or several of them, critical sections, the millisecond tick count, and a thread's watch
// over its long waits.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace win {

// A waitable object. Handles are created and closed only through the functions below; a handle
// that was never created or is already closed is refused with ERROR_INVALID_HANDLE.
struct SyncObject;
using HANDLE = SyncObject *;

constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr std::uint32_t MAXIMUM_WAIT_OBJECTS = 64;

constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_TOO_MANY_POSTS = 298;

// An event: a manual-reset event stays signalled until ResetEvent; an auto-reset event admits
// one waiter and resets itself.
HANDLE CreateEvent(bool manualReset, bool initialState);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// A counting semaphore: signalled while its count is above 0; each admitted waiter takes one.
// Releasing beyond the maximum fails with ERROR_TOO_MANY_POSTS and changes nothing.
HANDLE CreateSemaphore(std::int32_t initialCount, std::int32_t maximumCount);
bool ReleaseSemaphore(HANDLE semaphore, std::int32_t releaseCount,
                      std::int32_t *previousCount = nullptr);

// Closes a handle. An object being waited on lives until its waiters have left.
bool CloseHandle(HANDLE handle);

// Waits until the object is signalled (WAIT_OBJECT_0), the time-out passes (WAIT_TIMEOUT) or the
// wait is refused (WAIT_FAILED, reason in GetLastError). A time-out of 0 only tests.
std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds);

// Waits on up to MAXIMUM_WAIT_OBJECTS handles: for any of them (WAIT_OBJECT_0 + the index of the
// lowest signalled one) or for all of them at once (WAIT_OBJECT_0; all are taken together).
std::uint32_t WaitForMultipleObjects(std::uint32_t count, const HANDLE *handles, bool waitAll,
                                     std::uint32_t milliseconds);

// The calling thread's last error of the functions above.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// The system's message for an error number.
std::string SysErrorMessage(std::uint32_t code);

void Sleep(std::uint32_t milliseconds);

// Milliseconds since an arbitrary start, wrapping at 2^32.
std::uint32_t GetTickCount();

// Replaces the tick count while it lives, so that tests can place it anywhere (for example just
// before the 2^32 wrap) and advance it by hand. Waits keep using the real clock.
class ScopedTickCount {
public:
    explicit ScopedTickCount(std::uint32_t start);
    ~ScopedTickCount();
    ScopedTickCount(const ScopedTickCount &) = delete;
    ScopedTickCount &operator=(const ScopedTickCount &) = delete;

    void Set(std::uint32_t tick);
    void Advance(std::uint32_t milliseconds);
};

// What a thread does while it waits for an answer from elsewhere (a request's reply): the
// watch set for the thread is called about every WaitWatchEvery milliseconds of such a wait,
// with the milliseconds the wait has lasted, so that the thread can serve its own events
// meanwhile; it answers whether to go on waiting. A waiter told not to gives up what it waits
// for (and says what that costs). A wait that begins while the thread's watch runs does not call
// it again. One watch per thread: it is set for the life of a ScopedWaitWatch, and an inner one
// hides an outer one until it goes.
using WaitWatch = std::function<bool(std::uint32_t waitedMs)>;
inline constexpr std::uint32_t WaitWatchEvery = 25;

class ScopedWaitWatch {
public:
    explicit ScopedWaitWatch(WaitWatch watch);
    ~ScopedWaitWatch();
    ScopedWaitWatch(const ScopedWaitWatch &) = delete;
    ScopedWaitWatch &operator=(const ScopedWaitWatch &) = delete;

private:
    friend bool WaitIsWatched();
    friend bool WatchWait(std::uint32_t waitedMs);
    WaitWatch watch_;
    ScopedWaitWatch *outer_;
    bool running_ = false;
};

// True when the calling thread has a watch that a wait beginning now would call.
bool WaitIsWatched();
// Calls the calling thread's watch for a wait that has lasted WaitedMs: its answer, or true
// (go on) when there is none or it runs already.
bool WatchWait(std::uint32_t waitedMs);

// Thread identifiers: the kernel's thread id. The main thread is the one that ran the program's
// static initialisation.
std::uint32_t GetCurrentThreadId();
std::uint32_t MainThreadId();

// How the main thread waits while other threads send it messages. The window-message layer
// installs a hook that waits at most `milliseconds` for `handle` and delivers messages sent to
// the calling thread meanwhile; it returns WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_FAILED, or
// WAIT_MESSAGE_SERVED after it delivered sent messages (the caller then waits again). Without a
// hook the main thread waits like any other.
constexpr std::uint32_t WAIT_MESSAGE_SERVED = WAIT_OBJECT_0 + 1;
using MessageWaitHook = std::uint32_t (*)(HANDLE handle, std::uint32_t milliseconds);
void SetMainThreadMessageWait(MessageWaitHook hook);
MessageWaitHook MainThreadMessageWait();

// A critical section: reentrant for the thread that holds it.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void Enter() { mutex_.lock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    void Leave() { mutex_.unlock(); }
    // So that std::lock_guard can hold it.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex mutex_;
};

} // namespace win
