// The pool of lock containers made at start-up: each container a sorted thread list holding two
// lock queues.
#pragma once

#include <cstdint>
#include <memory>

#include "skllbase.h"

class TskLockQueue : public TskQueue {
public:
    TskLockQueue() = default;
};

// A sorted thread list with its two lock queues.
class TskLockContainer : public TskThreadList {
public:
    TskLockContainer();
    ~TskLockContainer() override;

    TskLockQueue *Queue(int which) const { return which == 0 ? first_ : second_; }

private:
    TskLockQueue *first_;
    TskLockQueue *second_;
};

class TskLockContainerPool {
public:
    explicit TskLockContainerPool(std::int32_t initialCount);
    ~TskLockContainerPool(); // frees every container
    TskLockContainerPool(const TskLockContainerPool &) = delete;
    TskLockContainerPool &operator=(const TskLockContainerPool &) = delete;

    std::int32_t Count() const;
    TskLockContainer *Containers(std::int32_t index) const;

private:
    std::unique_ptr<TskPointerList> containers_;
    mutable TskPadlock lock_;
};

// The process-wide pool of 250 containers; nil before start-up and after shut-down.
extern TskLockContainerPool *LockContainerPool;
constexpr std::int32_t skLockContainerCount = 250;
void sksrlockInitialize();
void sksrlockFinalize();
