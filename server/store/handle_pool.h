// The SQLite handles on the server's database files, shared by every connection that has a file
// open, within a limit for the whole server.
//
// What is shared, and why that is safe: a handle serves one open database (one client's
// Database) at a time, and only while that Database uses it: for one request, or from the start
// of a transaction to its end, or for the whole of a server task. Between two requests a
// Database without a transaction holds no handle; its next request may get any free handle of
// the same file. That changes nothing a client can see: outside a transaction every statement
// runs on its own (or in a write of its own, BEGIN IMMEDIATE to COMMIT, within the request), so a
// handle carries nothing from one request to the next but its prepared statements and its page
// cache. A transaction never shares its handle: it is the transaction (BEGIN IMMEDIATE on that
// handle), so another client's requests could otherwise see, or commit, what it wrote.
//
// Limits: at most MaxHandles handles are open (a handle costs the file and its WAL: about two
// descriptors); a file keeps free handles open for the next requests, as many as its requests
// had in use at once lately (at least MaxIdlePerFile), so that clients working at once do not
// open and close handles all the time; a free handle of another file is closed to make room
// when the limit is reached. A request that finds
// no handle waits until one is free or its deadline passes ("Not enough file handles.").
// Handles held from one request to the next (transactions) may take at most three quarters of
// the limit, and one connection at most MaxPinnedPerOwner of them ("Too many transactions in
// progress."), so that idle transactions never leave the other requests without a handle.
//
// A file that was moved or replaced while handles on it are in use is not opened again under
// its name (a second, new file would split the clients in two); once none is in use, the next
// open takes the file that now has the name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/deadline.h"
#include "store/lock_manager.h"
#include "store/sqlite_db.h"

namespace sk2server {

class LogLimiter;

struct HandleLimits {
    std::size_t maxHandles = 1024;
    std::size_t maxIdlePerFile = 4;
    std::size_t maxPinnedPerOwner = 8;
};

class SqlHandles {
public:
    using Logger = std::function<void(const std::string &line)>;

    // Log: the bound of each file's log, and how long a read may hold it back.
    explicit SqlHandles(HandleLimits limits = {}, Logger logger = {}, LogLimits log = {});
    // Closes the free handles; every handle given out must have come back.
    ~SqlHandles();
    SqlHandles(const SqlHandles &) = delete;
    SqlHandles &operator=(const SqlHandles &) = delete;

    // A new user of the database file Path (a client's open database, or a task) and its
    // first handle: a free one of the file, else a new one (the file is made when Create is set
    // and it does not exist). Waits until Deadline when the limit is reached. A new handle is set
    // up without writing to the file (see SqlConnection::Open). Refused (kObjectNotFound) when
    // the name no longer leads to the file its other users have open.
    TskResult Open(const std::string &path, bool create, const Deadline &deadline,
                   std::unique_ptr<SqlConnection> &handle, std::string *error = nullptr);
    // A handle for a user of Path that has none now (at the start of a request).
    TskResult Acquire(const std::string &path, const Deadline &deadline,
                      std::unique_ptr<SqlConnection> &handle);
    // Gives a handle back: kept for the file's next requests, or closed when Discard is set,
    // when it could not leave a transaction, or when the file keeps enough free handles.
    void Release(std::unique_ptr<SqlConnection> handle, bool discard = false);
    // The user of Path is done (its handle, if any, given back first).
    void Close(const std::string &path);

    // A handle is kept from one request to the next for Owner (a transaction).
    TskResult Pin(OwnerId owner);
    void Unpin(OwnerId owner);

    // Whether anyone has the file Path open.
    bool InUse(const std::string &path) const;
    // The writers waiting for their turn to write, over every file.
    std::size_t WritersWaiting() const;

    // Writes a line about the database file Path (at most a few of one kind a minute).
    void Log(const std::string &path, const std::string &what, int kind);

    const HandleLimits &Limits() const { return limits_; }
    std::size_t OpenHandles() const;
    std::size_t FreeHandles() const;
    std::size_t Pinned() const;

private:
    struct File {
        std::size_t users = 0; // open databases and tasks
        std::vector<std::unique_ptr<SqlConnection>> free;
        std::size_t inUse = 0; // handles lent out
        bool known = false;    // Device and Inode name the file the handles have open
        dev_t device = 0;
        ino_t inode = 0;
        std::chrono::steady_clock::time_point lastUse;
        // The most handles in use at once since PeakSince (a new period begins every
        // kPeakPeriod).
        std::size_t peakInUse = 0;
        std::chrono::steady_clock::time_point peakSince;
        // Shared by every handle of the file (a handle keeps it while it is open); made with
        // the file's first handle.
        std::shared_ptr<WriterGate> gate;
        // The versions of the file's tables, shared the same way.
        std::shared_ptr<TableVersions> versions;
    };

    // Finds a handle for a user of Path (new when NewUser). Close collects handles to close
    // once the lock is left.
    TskResult take(const std::string &path, bool create, bool newUser, const Deadline &deadline,
                   std::unique_ptr<SqlConnection> &handle, std::string *error);
    // Moves one free handle (of the file used longest ago) to Closing; False when there is
    // none.
    bool closeOneFreeLocked(std::vector<std::unique_ptr<SqlConnection>> &closing);
    void forgetIfUnusedLocked(const std::string &path);
    void report(int sqliteCode, const SqlConnection &conn);

    HandleLimits limits_;
    LogLimits logLimits_;
    Logger logger_;
    std::unique_ptr<LogLimiter> logLimiter_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, File> files_;
    std::size_t open_ = 0;    // handles open, free ones included
    std::size_t opening_ = 0; // being opened outside the lock, counted against the limit
    std::size_t pinned_ = 0;
    std::map<OwnerId, std::size_t> pinnedBy_;
};

// One Database's use of the shared handles: the handle it holds now (none between requests),
// taken on first use. It answers like the connection it stands for, so the storage code uses
// it as it would use a SqlConnection of its own.
class PooledSql {
public:
    // Without Handles the connection is its own and held for good.
    explicit PooledSql(SqlHandles *handles) : handles_(handles) {}
    ~PooledSql() { Close(); }
    PooledSql(const PooledSql &) = delete;
    PooledSql &operator=(const PooledSql &) = delete;

    // The file, and whether the first handle may create it; takes a handle.
    TskResult Open(const std::string &path, bool create, const Deadline &deadline,
                   std::string *error);
    // Gives the handle back for good.
    void Close();

    // Until when a handle is waited for when one is taken on first use (none: a short while).
    void SetAcquireDeadline(const std::optional<Deadline> &deadline)
    {
        acquireDeadline_ = deadline;
    }
    // Gives the handle back between requests, unless it is pinned.
    void Release();
    // Keeps the handle from one request to the next (a transaction), and lets it go again.
    TskResult Pin(OwnerId owner);
    void Unpin();
    bool Pinned() const { return pinnedFor_ != 0; }

    // The connection: the handle held, or a new one taken now; when none can be had, a
    // connection without a database whose calls fail with the reason.
    SqlConnection &Connection();

    // While one lives, every use goes to On, another Database's connection: this Database's
    // write runs in a group that On writes (see WriteGroup).
    class Lent {
    public:
        Lent(PooledSql &sql, SqlConnection &on) : sql_(sql) { sql_.lent_ = &on; }
        ~Lent() { sql_.lent_ = nullptr; }
        Lent(const Lent &) = delete;
        Lent &operator=(const Lent &) = delete;

    private:
        PooledSql &sql_;
    };

    // As SqlConnection.
    TskResult Exec(const std::string &sql) { return Connection().Exec(sql); }
    TskResult BeginWrite() { return Connection().BeginWrite(); }
    Statement *Prepare(const std::string &sql) { return Connection().Prepare(sql); }
    void ForgetStatements() { Connection().ForgetStatements(); }
    bool InTransaction() const
    {
        return lent_ ? lent_->InTransaction() : held_ && held_->InTransaction();
    }
    std::int64_t LastInsertRowId() { return Connection().LastInsertRowId(); }
    std::int64_t Changes() { return Connection().Changes(); }
    std::string ErrorMessage() { return Connection().ErrorMessage(); }
    sqlite3 *Handle() { return Connection().Handle(); }
    bool IsOpen() const { return !path_.empty(); }
    // The shared handles (null when the connection is its own).
    SqlHandles *Handles() const { return handles_; }
    // Lets deadline scopes and snapshots take a PooledSql where they take a connection.
    operator SqlConnection &() { return Connection(); }

private:
    SqlHandles *handles_;
    std::string path_;
    std::unique_ptr<SqlConnection> held_;
    SqlConnection unavailable_;
    // Set for the length of a request; without it a first use waits a short while.
    std::optional<Deadline> acquireDeadline_;
    OwnerId pinnedFor_ = 0;
    SqlConnection *lent_ = nullptr;
};

} // namespace sk2server
