// The turn to write to one database file, and the flushes its commits share.
#include "store/writer_gate.h"

#include <algorithm>
#include <sqlite3.h>

namespace sk2server {

// The gate is free only when it is not held and nobody queues, so a newcomer cannot jump ahead of
// waiters. Otherwise the caller queues and waits first in, first out.
bool WriterGate::Enter(const Deadline &deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return true;
    }
    Waiter self;
    queue_.push_back(&self);
    // The predicate demands both a free gate and being at the front, so a spurious wake or a wake
    // meant for another thread cannot let a later waiter in.
    auto mine = [&] { return !held_ && queue_.front() == &self; };
    const bool got = deadline.IsNever() ? (self.wake.wait(lock, mine), true)
                                        : self.wake.wait_until(lock, deadline.At(), mine);
    if (!got) {
        // Self must still be queued, because only its own thread pops it at the line after a
        // successful wait.
        queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
        // The writer behind this one may be first now.
        wakeFirstLocked();
        return false;
    }
    // The predicate held, so Self is at the front.
    queue_.pop_front();
    held_ = true;
    return true;
}

void WriterGate::Leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    wakeFirstLocked();
}

// Only the front waiter is woken; all the others stay asleep until they reach the front.
void WriterGate::wakeFirstLocked()
{
    // Notified under the lock: the waiter cannot leave (and take its condition with it) first.
    if (!held_ && !queue_.empty())
        queue_.front()->wake.notify_one();
}

// Counts queued waiters only, not the current holder.
std::size_t WriterGate::Waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::uint64_t WriterGate::Written()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each commit gets the next number, and that number is what Durable is given later.
    return ++written_;
}

// Only one flush runs at a time; other callers wait for it and check again. Covers is read before
// the unlock, so a commit numbered during the flush is not counted: if written_ was 7 when the
// flush began, commit 8 needs another pass. A failed flush is reported only to the thread that ran
// it, and the woken waiters try their own flush.
int WriterGate::Durable(std::uint64_t commit, const std::function<int()> &flush)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (durable_ < commit) {
        if (flushing_) {
            flushEnded_.wait(lock);
            continue;
        }
        // Every commit written so far is in the log: one flush covers them all.
        flushing_ = true;
        const std::uint64_t covers = written_;
        lock.unlock();
        const int rc = flush();
        lock.lock();
        flushing_ = false;
        if (rc == SQLITE_OK)
            durable_ = std::max(durable_, covers);
        flushEnded_.notify_all();
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

bool WriterGate::CheckpointDue(int pages, int every)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With every 100: tried 0 and pages 150 gives true and tried 150, then 220 gives false, then
    // 250 gives true. A count below the last try starts again from 0.
    if (pages < checkpointTried_)
        checkpointTried_ = 0; // the log was restarted
    if (pages < checkpointTried_ + every)
        return false;
    checkpointTried_ = pages;
    return true;
}

bool WriterGate::DrainDue(int pages)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pages < drainTried_)
        drainTried_ = 0; // the log was restarted
    // The first true needs at least boundPages. After that, each true needs another boundPages
    // beyond the last try: with a bound of 1000, 1000 is true, 1500 false and 2000 true.
    if (pages < limits_.boundPages ||
        (drainTried_ != 0 && pages < drainTried_ + limits_.boundPages))
        return false;
    drainTried_ = pages;
    return true;
}

// A null gate registers nothing, and the destructor then does nothing; otherwise the snapshot is
// kept under a new id until destruction.
WriterGate::HeldSnapshot::HeldSnapshot(WriterGate *gate, std::function<void()> stop) : gate_(gate)
{
    if (gate_ == nullptr)
        return;
    std::lock_guard<std::mutex> lock(gate_->snapshotsMutex_);
    id_ = ++gate_->nextSnapshot_;
    gate_->snapshots_[id_] = Snapshot{std::chrono::steady_clock::now(), std::move(stop), false};
}

WriterGate::HeldSnapshot::~HeldSnapshot()
{
    if (gate_ == nullptr)
        return;
    std::lock_guard<std::mutex> lock(gate_->snapshotsMutex_);
    gate_->snapshots_.erase(id_);
}

// Each snapshot begun at or before the limit is stopped once. Stop runs while snapshotsMutex_ is
// held, so a stop that made or destroyed a HeldSnapshot on this gate would block on that same
// mutex.
void WriterGate::StopLongSnapshots()
{
    const auto tooOld = std::chrono::steady_clock::now() - limits_.snapshotLimit;
    std::lock_guard<std::mutex> lock(snapshotsMutex_);
    for (auto &[id, snapshot] : snapshots_) {
        if (snapshot.stopped || snapshot.began > tooOld)
            continue;
        snapshot.stopped = true;
        snapshot.stop();
    }
}

void WriterGate::BeginDrain()
{
    std::lock_guard<std::mutex> lock(snapshotsMutex_);
    draining_ = true;
}

void WriterGate::EndDrain()
{
    {
        std::lock_guard<std::mutex> lock(snapshotsMutex_);
        draining_ = false;
    }
    drained_.notify_all();
}

// Returns at the deadline even if the drain still runs, without telling which case happened.
void WriterGate::AwaitDrain(const Deadline &deadline)
{
    std::unique_lock<std::mutex> lock(snapshotsMutex_);
    if (deadline.IsNever())
        drained_.wait(lock, [this] { return !draining_; });
    else
        drained_.wait_until(lock, deadline.At(), [this] { return !draining_; });
}

// The first member queued when no leader exists is made leader. Every other member sleeps on its
// own mutex until it leads or its group is done.
WriteGroup::Role WriteGroup::Join(Member &member, const Deadline &deadline)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(&member);
        promoteLocked();
    }
    std::unique_lock<std::mutex> own(member.mutex);
    auto ready = [&] { return member.leads || member.done; };
    if (deadline.IsNever()) {
        member.wake.wait(own, ready);
    } else if (!member.wake.wait_until(own, deadline.At(), ready)) {
        // Whether a group took it meanwhile is settled under the group's lock.
        own.unlock();
        std::unique_lock<std::mutex> lock(mutex_);
        own.lock();
        if (!member.leads && !member.done && !member.taken) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &member));
            return Role::TimedOut;
        }
        lock.unlock();
        if (!member.leads)
            // Its group is being written: the outcome is near, and must be told.
            member.wake.wait(own, [&] { return member.done; });
    }
    // A member that timed out but was made leader meanwhile returns Lead, and it is still queued
    // until it calls Take or Leave.
    return member.done ? Role::Done : Role::Lead;
}

// The leader plus up to kMaxMembers - 1 others, in arrival order, form the group. led_ is cleared
// and the next member promoted, so a new leader can gather the next group while this one is
// written.
std::vector<WriteGroup::Member *> WriteGroup::Take(Member &leader)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Member *> members{&leader};
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &leader));
    while (!waiting_.empty() && members.size() < kMaxMembers) {
        members.push_back(waiting_.front());
        waiting_.pop_front();
    }
    for (Member *m : members) {
        std::lock_guard<std::mutex> own(m->mutex);
        m->taken = true;
        m->leads = false;
    }
    led_ = false;
    promoteLocked();
    return members;
}

// The leader gives up without taking anyone; the next queued member is promoted.
void WriteGroup::Leave(Member &leader)
{
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &leader));
    {
        std::lock_guard<std::mutex> own(leader.mutex);
        leader.leads = false;
    }
    led_ = false;
    promoteLocked();
}

void WriteGroup::Finish(const std::vector<Member *> &members)
{
    for (Member *m : members) {
        // Notified under the member's lock: it cannot return (and take its condition with it)
        // first.
        std::lock_guard<std::mutex> own(m->mutex);
        m->done = true;
        m->wake.notify_one();
    }
}

std::size_t WriteGroup::Waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The current leader stays in waiting_ until Take or Leave, so it is left out of this count.
    return waiting_.size() - (led_ ? 1 : 0);
}

// The caller must hold mutex_; the member's own mutex is taken inside it, keeping the
// group-then-member order.
void WriteGroup::promoteLocked()
{
    if (led_ || waiting_.empty())
        return;
    led_ = true;
    Member &next = *waiting_.front();
    std::lock_guard<std::mutex> own(next.mutex);
    next.leads = true;
    next.wake.notify_one();
}

} // namespace sk2server
