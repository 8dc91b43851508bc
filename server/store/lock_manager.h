// The server's process-wide lock manager: who has which table open and how, table locks and
// record locks, with waits bounded by the caller's deadline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "skllexcp.h"

namespace sk2server {

// The lock types of the protocol: 0 none, 1 read (shared), 2 write (exclusive).
enum class LockType : std::uint8_t { None = 0, Read = 1, Write = 2 };

// A party that holds opens and locks: a cursor, a database handle or a transaction. Ids are
// issued by the manager and never reused.
using HolderId = std::uint64_t;
// The connection a holder belongs to; everything of a connection can be dropped at once.
using OwnerId = std::uint64_t;

// A lockable object: a table of one database file, named in upper case ('a' to 'z' folded, as
// table names compare). The empty name stands for the database file itself.
struct LockKey {
    std::uint32_t file = 0;
    std::string name;

    friend bool operator<(const LockKey &a, const LockKey &b)
    {
        return a.file != b.file ? a.file < b.file : a.name < b.name;
    }
};

// The holders a request acts for: the primary id takes new locks; locks held by the other id
// (a cursor's transaction, or the cursor itself inside one) count as the requester's own.
struct Requester {
    HolderId primary = 0;
    HolderId also = 0;

    bool Owns(HolderId h) const { return h != 0 && (h == primary || h == also); }
};

class LockManager {
public:
    LockManager() = default;
    LockManager(const LockManager &) = delete;
    LockManager &operator=(const LockManager &) = delete;

    HolderId NewHolder(OwnerId owner);
    // Drops every open and lock of the holder and forgets it.
    void ReleaseHolder(HolderId holder);
    // Drops every holder of the owner (a connection that went away).
    void ReleaseOwner(OwnerId owner);

    // Registers an open of Key by Req's primary id. Exclusive fails when anyone else has it
    // open or locked; any open fails while someone else has it open exclusively. Opens and locks
    // of Req's other id count as its own. Never waits: kTableBusy.
    TskResult Open(const LockKey &key, const Requester &req, bool exclusive);
    void Close(const LockKey &key, HolderId holder);
    bool OpenedExclusively(const LockKey &key) const;

    // Table locks: Read lets others read and lock records for reading, but not write; Write
    // keeps every other holder from locking anything in the table or writing it.
    //
    // Fairness: a table lock that must wait takes its place in the table's queue, and from then
    // on no request that would conflict with it, made after it by a holder with no lock in the
    // table yet, is granted ahead of it: neither a record lock, nor a write that creates a
    // record, nor a later table lock. Requests made before it are not held back by it, so the
    // record locks and the waiting table locks take turns. A holder that already has locks in the
    // table is never held back (the waiting table lock waits for those anyway, and holding them
    // back could deadlock), and nothing changes while no table lock waits.
    TskResult LockTable(const LockKey &key, LockType type, const Requester &req,
                        const Deadline &deadline);
    void UnlockTable(const LockKey &key, LockType type, HolderId holder);
    bool TableLocked(const LockKey &key, LockType atLeast) const;

    // Record locks. A holder that holds a lock already gets it again at once (an upgrade from
    // read to write waits until it is the only holder).
    TskResult LockRecord(const LockKey &key, std::int64_t recno, LockType type,
                         const Requester &req, const Deadline &deadline);
    void UnlockRecord(const LockKey &key, std::int64_t recno, HolderId holder);
    bool RecordLocked(const LockKey &key, std::int64_t recno, LockType atLeast) const;
    bool HoldsRecord(const LockKey &key, std::int64_t recno, const Requester &req,
                     LockType atLeast) const;

    // A write that creates a record: waits until no other holder keeps the table from being
    // written, and marks the table as being written until EndInsert.
    TskResult BeginInsert(const LockKey &key, const Requester &req, const Deadline &deadline);
    void EndInsert(const LockKey &key, HolderId holder);

    // Wakes every waiter and makes every later wait fail at once (server shut-down).
    void Shutdown();
    // Shutdown was called: long work of the server's own (a filtered scan) ends too.
    bool ShuttingDown() const;

    // Number of record locks held on Key, and of table locks waiting for it (tests and
    // diagnostics).
    std::size_t RecordLockCount(const LockKey &key) const;
    std::size_t QueuedTableLocks(const LockKey &key) const;
    // Requests waiting for a lock of any kind right now.
    std::size_t Waiting() const;

private:
    struct RecordEntry {
        std::map<HolderId, LockType> holders;
    };
    // A table lock waiting its turn; Ticket orders requests.
    struct QueuedTableLock {
        std::uint64_t ticket = 0;
        Requester req;
        LockType type = LockType::None;
    };
    // What a request asks for, for the queue's rule.
    enum class Kind { TableLock, RecordLock, Insert };
    struct Entry {
        std::map<HolderId, bool> opens;              // holder -> exclusive
        std::map<HolderId, LockType> tableLocks;     // strongest table lock per holder
        std::map<HolderId, int> inserts;             // writes under way that create records
        std::map<std::int64_t, RecordEntry> records; // record locks
        std::map<HolderId, int> recordCounts;        // record locks per holder
        std::vector<QueuedTableLock> queue;          // waiting table locks, oldest first

        bool Empty() const
        {
            return opens.empty() && tableLocks.empty() && inserts.empty() && records.empty() &&
                   queue.empty();
        }
    };

    bool tableLockConflicts(const Entry &e, LockType type, const Requester &req) const;
    bool recordLockConflicts(const Entry *e, std::int64_t recno, LockType type,
                             const Requester &req) const;
    // Whether a waiting table lock queued before Ticket keeps this request back.
    bool heldBackByQueue(const Entry *e, std::uint64_t ticket, Kind kind, LockType type,
                         const Requester &req) const;
    void dequeue(const LockKey &key, std::uint64_t ticket);
    // Waits on the condition until Ready() holds or the deadline passes.
    template <class Ready>
    TskResult waitFor(std::unique_lock<std::mutex> &lock, const Deadline &deadline, Ready ready);
    void dropRecordLock(Entry &e, std::int64_t recno, HolderId holder);
    void releaseHolderLocked(HolderId holder);
    void eraseIfEmpty(const LockKey &key);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<LockKey, Entry> entries_;
    std::map<HolderId, OwnerId> holders_;
    HolderId nextHolder_ = 1;
    std::uint64_t nextTicket_ = 1;
    std::size_t waiting_ = 0;
    bool shutdown_ = false;
    std::atomic<bool> shuttingDown_{false}; // shutdown_, read without the lock
};

} // namespace sk2server
