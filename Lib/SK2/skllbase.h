// The Skerry client's base: the padlock, pooled memory, base objects, keyed lists, locks,
// events, thread lists, queues and handle pools.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// A counted, reentrant critical section. It always locks: an uncontended lock costs little, and
// skipping locks while only one thread runs breaks the moment a second thread starts between a
// Lock and its Unlock.
class TskPadlock {
public:
    TskPadlock() = default;
    TskPadlock(const TskPadlock &) = delete;
    TskPadlock &operator=(const TskPadlock &) = delete;

    void Lock()
    {
        mutex_.lock();
        ++count_;
    }

    // Leaves the critical section only when a Lock is outstanding; an unmatched Unlock does
    // nothing.
    void Unlock()
    {
        if (count_.load(std::memory_order_relaxed) > 0 && owned()) {
            --count_;
            mutex_.unlock();
        }
    }

    // Number of Lock calls not yet matched by Unlock, over every thread that held it in turn.
    std::int32_t LockCount() const { return count_.load(); }

private:
    bool owned()
    {
        // The mutex is recursive: try_lock succeeds for the owner (and for a free mutex, in
        // which case nobody holds a Lock to undo).
        if (!mutex_.try_lock())
            return false;
        bool heldBefore = count_.load(std::memory_order_relaxed) > 0;
        mutex_.unlock();
        return heldBefore;
    }

    std::recursive_mutex mutex_;
    std::atomic<std::int32_t> count_{0};
};

// RAII guard over a padlock.
class TskPadlockGuard {
public:
    explicit TskPadlockGuard(TskPadlock &padlock) : padlock_(padlock) { padlock_.Lock(); }
    ~TskPadlockGuard() { padlock_.Unlock(); }
    TskPadlockGuard(const TskPadlockGuard &) = delete;
    TskPadlockGuard &operator=(const TskPadlockGuard &) = delete;

private:
    TskPadlock &padlock_;
};
