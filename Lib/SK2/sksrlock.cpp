// The pool of lock containers.
#include "sksrlock.h"

TskLockContainerPool *LockContainerPool = nullptr;

// Each container owns its two queues and frees them when it is destroyed.
TskLockContainer::TskLockContainer() : first_(new TskLockQueue), second_(new TskLockQueue)
{
}

TskLockContainer::~TskLockContainer()
{
    FreeAndNil(second_);
    FreeAndNil(first_);
}

TskLockContainerPool::TskLockContainerPool(std::int32_t initialCount)
    : containers_(std::make_unique<TskPointerList>())
{
    for (std::int32_t i = 0; i < initialCount; ++i) {
        auto *container = new TskLockContainer;
        containers_->Append(container);
    }
}

TskLockContainerPool::~TskLockContainerPool()
{
    // The padlock is held while containers are freed, so Count and Containers cannot read the list
    // halfway through.
    TskPadlockGuard guard(lock_);
    for (std::int32_t i = containers_->Count() - 1; i >= 0; --i)
        static_cast<TskLockContainer *>(containers_->Items(i))->Free();
    // Emptied after freeing so the list keeps no pointers to freed containers.
    containers_->Empty();
}

std::int32_t TskLockContainerPool::Count() const
{
    TskPadlockGuard guard(lock_);
    return containers_->Count();
}

TskLockContainer *TskLockContainerPool::Containers(std::int32_t index) const
{
    TskPadlockGuard guard(lock_);
    // The container pointer is returned after the padlock is released.
    return static_cast<TskLockContainer *>(containers_->Items(index));
}

void sksrlockInitialize()
{
    // A second call keeps the existing pool.
    if (!LockContainerPool)
        LockContainerPool = new TskLockContainerPool(skLockContainerCount);
}

void sksrlockFinalize()
{
    delete LockContainerPool;
    LockContainerPool = nullptr;
}
