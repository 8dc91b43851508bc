// The server's process-wide lock manager.
#include "store/lock_manager.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/result_codes.h"

namespace sk2server {

// Holder ids come from a counter that only grows, so an id is not handed out twice; each holder is
// tied to one owner for ReleaseOwner.
HolderId LockManager::NewHolder(OwnerId owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    HolderId id = nextHolder_++;
    holders_[id] = owner;
    return id;
}

// Drops every open, lock and insert count of the holder, then wakes all waiters, since anything it
// held may have blocked them; the notify comes after the mutex is released.
void LockManager::ReleaseHolder(HolderId holder)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        releaseHolderLocked(holder);
        holders_.erase(holder);
    }
    changed_.notify_all();
}

void LockManager::ReleaseOwner(OwnerId owner)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // erase returns the next iterator, so the loop stays valid while removing.
        for (auto it = holders_.begin(); it != holders_.end();) {
            if (it->second == owner) {
                releaseHolderLocked(it->first);
                it = holders_.erase(it);
            } else {
                ++it;
            }
        }
    }
    changed_.notify_all();
}

// Caller holds mutex_. Every entry is visited, but its record map is walked only when recordCounts
// shows the holder locks records there; an entry left with nothing is erased.
void LockManager::releaseHolderLocked(HolderId holder)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry &e = it->second;
        e.opens.erase(holder);
        e.tableLocks.erase(holder);
        e.inserts.erase(holder);
        if (e.recordCounts.erase(holder) != 0) {
            for (auto r = e.records.begin(); r != e.records.end();) {
                r->second.holders.erase(holder);
                r = r->second.holders.empty() ? e.records.erase(r) : std::next(r);
            }
        }
        it = e.Empty() ? entries_.erase(it) : std::next(it);
    }
}

// Caller holds mutex_. Removes a key once nothing refers to it, since LockTable can create an
// entry just to queue a request.
void LockManager::eraseIfEmpty(const LockKey &key)
{
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.Empty())
        entries_.erase(it);
}

// An open never waits: a conflict returns kTableBusy at once.
TskResult LockManager::Open(const LockKey &key, const Requester &req, bool exclusive)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const HolderId holder = req.primary;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        const Entry &e = it->second;
        // Shared opens coexist; an exclusive request conflicts with any open the requester does
        // not own, and a foreign exclusive open blocks any request.
        for (const auto &[other, otherExclusive] : e.opens)
            if (!req.Owns(other) && (exclusive || otherExclusive))
                return kTableBusy;
        if (exclusive) {
            // An exclusive open also waits for no one: locks that others keep without an open
            // (a transaction's record locks after its cursor closed) refuse it too.
            auto foreign = [&](const auto &map) {
                return std::any_of(map.begin(), map.end(),
                                   [&](const auto &p) { return !req.Owns(p.first); });
            };
            if (foreign(e.tableLocks) || foreign(e.inserts) || foreign(e.recordCounts))
                return kTableBusy;
        }
    }
    // A reopen by the same holder keeps the stronger mode: once exclusive, it stays exclusive
    // until Close.
    auto [o, inserted] = entries_[key].opens.emplace(holder, exclusive);
    if (!inserted)
        o->second = o->second || exclusive;
    return kOk;
}

void LockManager::Close(const LockKey &key, HolderId holder)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        it->second.opens.erase(holder);
        eraseIfEmpty(key);
    }
    changed_.notify_all();
}

// A write table lock counts like an exclusive open.
bool LockManager::OpenedExclusively(const LockKey &key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return false;
    for (const auto &[h, exclusive] : it->second.opens)
        if (exclusive)
            return true;
    for (const auto &[h, type] : it->second.tableLocks)
        if (type == LockType::Write)
            return true;
    return false;
}

template <class Ready>
TskResult LockManager::waitFor(std::unique_lock<std::mutex> &lock, const Deadline &deadline,
                               Ready ready)
{
    // Counts this thread in waiting_ only while it actually waits, and uncounts it on every return
    // path through the destructor.
    struct Counted {
        std::size_t &n;
        explicit Counted(std::size_t &count) : n(count) { ++n; }
        ~Counted() { --n; }
    };
    std::optional<Counted> counted;
    // The condition is rechecked after every wake-up, which covers spurious wake-ups and
    // notifications for unrelated changes.
    while (!ready()) {
        // Shutdown ends every wait with kRecordLocked, as a timeout does.
        if (shutdown_)
            return kRecordLocked;
        if (!counted)
            counted.emplace(waiting_);
        if (deadline.IsNever()) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, deadline.At()) == std::cv_status::timeout) {
            if (!ready())
                return kRecordLocked;
            return kOk;
        }
    }
    return kOk;
}

// A table lock conflicts with foreign table locks and foreign record locks when either side is a
// write, and with any foreign insert in progress, even for a read.
bool LockManager::tableLockConflicts(const Entry &e, LockType type, const Requester &req) const
{
    for (const auto &[h, held] : e.tableLocks)
        if (!req.Owns(h) && (type == LockType::Write || held == LockType::Write))
            return true;
    for (const auto &[h, n] : e.inserts)
        if (!req.Owns(h))
            return true;
    for (const auto &[recno, rec] : e.records)
        for (const auto &[h, held] : rec.holders)
            if (!req.Owns(h) && (type == LockType::Write || held == LockType::Write))
                return true;
    return false;
}

// A null entry means nothing on the table is locked.
bool LockManager::recordLockConflicts(const Entry *e, std::int64_t recno, LockType type,
                                      const Requester &req) const
{
    if (e == nullptr)
        return false;
    for (const auto &[h, held] : e->tableLocks)
        if (!req.Owns(h) && (type == LockType::Write || held == LockType::Write))
            return true;
    auto r = e->records.find(recno);
    if (r == e->records.end())
        return false;
    for (const auto &[h, held] : r->second.holders)
        if (!req.Owns(h) && (type == LockType::Write || held == LockType::Write))
            return true;
    return false;
}

// Keeps the queue fair: a request is held back by queued table-lock requests with earlier tickets,
// so a read arriving while an earlier write waits goes after it, while two reads pass each other.
bool LockManager::heldBackByQueue(const Entry *e, std::uint64_t ticket, Kind kind, LockType type,
                                  const Requester &req) const
{
    // Tickets rise and queue entries are appended in ticket order, so a front ticket at or above
    // this one means nothing earlier waits.
    if (e == nullptr || e->queue.empty() || e->queue.front().ticket >= ticket)
        return false;
    auto own = [&](const auto &map) {
        return std::any_of(map.begin(), map.end(),
                           [&](const auto &p) { return req.Owns(p.first); });
    };
    // A requester that already holds something on the table is let through, since the queued
    // requests may be waiting on what it holds.
    if (own(e->tableLocks) || own(e->recordCounts) || own(e->inserts))
        return false;
    for (const QueuedTableLock &w : e->queue) {
        if (w.ticket >= ticket)
            break;
        // The requester's own queued requests do not hold it back.
        if (req.Owns(w.req.primary))
            continue;
        // A write that creates a record waits for any table lock of another holder.
        if (kind == Kind::Insert || w.type == LockType::Write || type == LockType::Write)
            return true;
    }
    return false;
}

void LockManager::dequeue(const LockKey &key, std::uint64_t ticket)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    auto &queue = it->second.queue;
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const QueuedTableLock &w) { return w.ticket == ticket; }),
                queue.end());
}

TskResult LockManager::LockTable(const LockKey &key, LockType type, const Requester &req,
                                 const Deadline &deadline)
{
    if (type == LockType::None)
        return kOk;
    TskResult rc;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The ticket is taken before the first check, so the request's place in line is fixed on
        // arrival.
        const std::uint64_t ticket = nextTicket_++;
        auto ready = [&] {
            auto it = entries_.find(key);
            if (it == entries_.end())
                return true;
            return !tableLockConflicts(it->second, type, req) &&
                   !heldBackByQueue(&it->second, ticket, Kind::TableLock, type, req);
        };
        bool queued = false;
        // Only a request that cannot be granted at once joins the queue, where later requests see
        // it through heldBackByQueue.
        if (!ready()) {
            entries_[key].queue.push_back(QueuedTableLock{ticket, req, type});
            queued = true;
        }
        rc = waitFor(lock, deadline, ready);
        if (queued)
            dequeue(key, ticket);
        if (rc == kOk) {
            // Keeps the stronger of the held and requested types, so a read request never weakens
            // a held write.
            LockType &held = entries_[key].tableLocks[req.primary];
            held = std::max(held, type);
        } else {
            // The entry may exist only because this request was queued; a failed wait must not
            // leave it behind.
            eraseIfEmpty(key);
        }
        // A lock granted at once removed nothing that others wait on, so no notify is needed.
        if (!queued)
            return rc;
    }
    // Requests that waited behind this one may go now.
    changed_.notify_all();
    return rc;
}

void LockManager::UnlockTable(const LockKey &key, LockType type, HolderId holder)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        auto t = it->second.tableLocks.find(holder);
        // Releasing a write lock drops the holder's table lock; releasing a read lock drops
        // it only when it is a read lock (a write lock is not weakened by a read release).
        if (t != it->second.tableLocks.end() && (type == LockType::Write || t->second == type))
            it->second.tableLocks.erase(t);
        eraseIfEmpty(key);
    }
    changed_.notify_all();
}

bool LockManager::TableLocked(const LockKey &key, LockType atLeast) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return false;
    for (const auto &[h, held] : it->second.tableLocks)
        if (held >= atLeast)
            return true;
    return false;
}

TskResult LockManager::LockRecord(const LockKey &key, std::int64_t recno, LockType type,
                                  const Requester &req, const Deadline &deadline)
{
    if (type == LockType::None)
        return kOk;
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    // Record locks take a ticket but never queue; the ticket only lets earlier queued table locks
    // go first.
    TskResult rc = waitFor(lock, deadline, [&] {
        auto it = entries_.find(key);
        const Entry *e = it == entries_.end() ? nullptr : &it->second;
        return !recordLockConflicts(e, recno, type, req) &&
               !heldBackByQueue(e, ticket, Kind::RecordLock, type, req);
    });
    if (rc != kOk)
        return rc;
    Entry &e = entries_[key];
    // The record entry is created here; recordCounts holds the number of distinct records each
    // holder locks, which lets releaseHolderLocked skip the record scan.
    RecordEntry &r = e.records[recno];
    // Already held strongly enough under the other id: nothing to add.
    if (req.also != 0) {
        auto other = r.holders.find(req.also);
        if (other != r.holders.end() && other->second >= type)
            return kOk;
    }
    // A repeated request by the same holder only raises the type and does not count the record
    // twice.
    auto [h, inserted] = r.holders.emplace(req.primary, type);
    if (inserted)
        ++e.recordCounts[req.primary];
    else
        h->second = std::max(h->second, type);
    return kOk;
}

// Caller holds mutex_. The count drops only when a lock was actually removed, keeping recordCounts
// equal to the holder's locked records.
void LockManager::dropRecordLock(Entry &e, std::int64_t recno, HolderId holder)
{
    auto r = e.records.find(recno);
    if (r == e.records.end() || r->second.holders.erase(holder) == 0)
        return;
    if (r->second.holders.empty())
        e.records.erase(r);
    auto c = e.recordCounts.find(holder);
    if (c != e.recordCounts.end() && --c->second <= 0)
        e.recordCounts.erase(c);
}

// Waiters on the table or on this record are woken to recheck.
void LockManager::UnlockRecord(const LockKey &key, std::int64_t recno, HolderId holder)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        dropRecordLock(it->second, recno, holder);
        eraseIfEmpty(key);
    }
    changed_.notify_all();
}

// A lock of any holder counts here, unlike HoldsRecord, which counts only locks the requester
// owns.
bool LockManager::RecordLocked(const LockKey &key, std::int64_t recno, LockType atLeast) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return false;
    auto r = it->second.records.find(recno);
    if (r == it->second.records.end())
        return false;
    for (const auto &[h, held] : r->second.holders)
        if (held >= atLeast)
            return true;
    return false;
}

bool LockManager::HoldsRecord(const LockKey &key, std::int64_t recno, const Requester &req,
                              LockType atLeast) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return false;
    auto r = it->second.records.find(recno);
    if (r == it->second.records.end())
        return false;
    for (const auto &[h, held] : r->second.holders)
        if (req.Owns(h) && held >= atLeast)
            return true;
    return false;
}

// An insert waits while any foreign table lock, read or write, exists, and stays behind every
// earlier queued foreign table-lock request.
TskResult LockManager::BeginInsert(const LockKey &key, const Requester &req,
                                   const Deadline &deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    TskResult rc = waitFor(lock, deadline, [&] {
        auto it = entries_.find(key);
        if (it == entries_.end())
            return true;
        for (const auto &[h, held] : it->second.tableLocks)
            if (!req.Owns(h))
                return false;
        return !heldBackByQueue(&it->second, ticket, Kind::Insert, LockType::Write, req);
    });
    if (rc != kOk)
        return rc;
    // Inserts are counted per holder, so nested BeginInsert calls need as many EndInsert calls
    // before the table frees up.
    ++entries_[key].inserts[req.primary];
    return kOk;
}

void LockManager::EndInsert(const LockKey &key, HolderId holder)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        auto n = it->second.inserts.find(holder);
        if (n != it->second.inserts.end() && --n->second <= 0)
            it->second.inserts.erase(n);
        eraseIfEmpty(key);
    }
    changed_.notify_all();
}

void LockManager::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // shutdown_ is set under the mutex so a waiter cannot miss it between its check and its
        // wait.
        shutdown_ = true;
    }
    // The atomic copy lets ShuttingDown answer without taking the mutex.
    shuttingDown_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
}

bool LockManager::ShuttingDown() const
{
    return shuttingDown_.load(std::memory_order_relaxed);
}

std::size_t LockManager::RecordLockCount(const LockKey &key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    // Counts locked records, not holders: a record locked by two holders counts once.
    return it == entries_.end() ? 0 : it->second.records.size();
}

std::size_t LockManager::Waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

std::size_t LockManager::QueuedTableLocks(const LockKey &key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.queue.size();
}

} // namespace sk2server
