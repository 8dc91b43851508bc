// The server's engine: the root with its aliases, the lock manager, and the handle tables that
// turn the 32-bit identifiers handed to clients into open databases and cursors, each checked
// against the connection that owns it.
//
// Threads: one thread per connection calls in for that connection; the objects a Find returns
// are used on that thread only, and only it closes them (or disconnects).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "store/cursor.h"
#include "store/lock_manager.h"
#include "store/paths.h"
#include "store/sql.h"
#include "store/storage.h"

namespace sk2server {

// Identifiers of a kind of object, each owned by one connection. Identifiers are never 0 and
// are not given out again until 2^32 others have been.
template <class T> class HandleTable {
public:
    std::uint32_t Add(OwnerId owner, std::uint32_t parent, std::unique_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After 2^32 handles the numbers come round again: skip 0 and those still in use.
        std::uint32_t id = next_++;
        while (id == 0 || entries_.count(id) != 0)
            id = next_++;
        entries_[id] = Entry{owner, parent, std::move(object)};
        return id;
    }

    // The object of Id when Owner owns it; null for an unknown id or someone else's.
    T *Find(OwnerId owner, std::uint32_t id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        return it != entries_.end() && it->second.owner == owner ? it->second.object.get()
                                                                 : nullptr;
    }

    // The parent given to Add for Id (0 when Id is not Owner's).
    std::uint32_t ParentOf(OwnerId owner, std::uint32_t id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        return it != entries_.end() && it->second.owner == owner ? it->second.parent : 0;
    }

    std::unique_ptr<T> Remove(OwnerId owner, std::uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.owner != owner)
            return nullptr;
        std::unique_ptr<T> object = std::move(it->second.object);
        entries_.erase(it);
        return object;
    }

    // The ids of Owner's objects (under Parent when it is not 0).
    std::vector<std::uint32_t> IdsOf(OwnerId owner, std::uint32_t parent = 0) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::uint32_t> ids;
        for (const auto &[id, e] : entries_)
            if (e.owner == owner && (parent == 0 || e.parent == parent))
                ids.push_back(id);
        return ids;
    }

    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        OwnerId owner = 0;
        std::uint32_t parent = 0;
        std::unique_ptr<T> object;
    };

    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;
    std::uint32_t next_ = 1;
};

struct EngineOptions {
    // The shared SQLite handles on the database files: how many at most.
    HandleLimits handles;
    // Where lines about the database files go (a file that cannot be written, is full, is not
    // ours ...); empty: standard error.
    std::function<void(const std::string &line)> log;
    // What SQL statements and their results may hold in memory, and in temporary files.
    SqlMemoryLimits sqlMemory;
    SqlDiskLimits sqlDisk;
    // The bound of each database's log, and how long a read may hold it back.
    LogLimits logLimits;
};

class ServerEngine {
public:
    // Opens Root (an existing, writable folder) and takes its lock, so that no second server
    // serves it. Null with a clear message in Error when that fails.
    static std::unique_ptr<ServerEngine> Create(const std::string &root, std::string &error,
                                                EngineOptions options = {});
    ~ServerEngine();
    ServerEngine(const ServerEngine &) = delete;
    ServerEngine &operator=(const ServerEngine &) = delete;

    const RootDir &Root() const { return root_; }
    LockManager &Locks() { return locks_; }
    SqlHandles &Handles() { return *handles_; }
    SqlServices &Sql() { return *sql_; }

    // A new connection, and its end: every cursor and database it still has is closed (open
    // transactions rolled back) and every lock it holds released.
    OwnerId Connect();
    void Disconnect(OwnerId owner);

    std::vector<AliasInfo> AliasGetList() const { return root_.List(); }
    TskResult AliasGetPath(std::string_view alias, std::string &path) const;

    // Open mode 0 reads only, 1 reads and writes; share mode 0 exclusive, 1 shared. The
    // alias's database file is made only by a read-write open of a folder that holds no
    // database file yet (nor what a moved one left behind), while nobody has it open.
    TskResult DatabaseOpenByAlias(OwnerId owner, std::string_view alias, std::uint8_t openMode,
                                  std::uint8_t shareMode, std::uint32_t &databaseId,
                                  std::string *error = nullptr);
    TskResult DatabaseClose(OwnerId owner, std::uint32_t databaseId);
    Database *FindDatabase(OwnerId owner, std::uint32_t databaseId) const
    {
        return databases_.Find(owner, databaseId);
    }

    TskResult TableOpen(OwnerId owner, std::uint32_t databaseId, std::string_view table,
                        std::string_view indexName, std::int32_t indexNo, std::uint8_t openMode,
                        std::uint8_t shareMode, std::uint32_t &cursorId);
    TskResult CursorClose(OwnerId owner, std::uint32_t cursorId);
    // A second cursor like CursorId (same table, index, position, range and filters), reading
    // only (open mode 0) or reading and writing (1).
    TskResult CursorClone(OwnerId owner, std::uint32_t cursorId, std::uint8_t openMode,
                          std::uint32_t &newCursorId);
    // Puts cursor DestId on the record of cursor SourceId (same owner, same table).
    TskResult CursorSetToCursor(OwnerId owner, std::uint32_t destId, std::uint32_t sourceId);
    Cursor *FindCursor(OwnerId owner, std::uint32_t cursorId) const
    {
        return cursors_.Find(owner, cursorId);
    }
    // Empties a table; CursorId (0 for none) is the caller's own cursor on it, which may stay
    // open.
    TskResult TableEmpty(OwnerId owner, std::uint32_t databaseId, std::uint32_t cursorId,
                         std::string_view table, const Deadline &deadline);

    // SQL statements: each belongs to an open database of its owner and goes with it.
    TskResult SqlAlloc(OwnerId owner, std::uint32_t databaseId, std::int32_t timeoutMs,
                       std::uint32_t &stmtId);
    TskResult SqlFree(OwnerId owner, std::uint32_t stmtId);
    SqlStatement *FindStatement(OwnerId owner, std::uint32_t stmtId) const
    {
        return statements_.Find(owner, stmtId);
    }
    // The database a statement belongs to (0 when the statement is not Owner's).
    std::uint32_t StatementDatabase(OwnerId owner, std::uint32_t stmtId) const
    {
        return statements_.ParentOf(owner, stmtId);
    }
    std::size_t StatementCount(OwnerId owner) const { return statements_.IdsOf(owner).size(); }
    // Takes a cursor that no table open made (an SQL result) under DatabaseId, which goes with
    // it.
    std::uint32_t AddCursor(OwnerId owner, std::uint32_t databaseId, std::unique_ptr<Cursor> cursor)
    {
        return cursors_.Add(owner, databaseId, std::move(cursor));
    }

    // Stops every lock wait and every SQL statement, now and from now on (shut-down).
    void Shutdown()
    {
        locks_.Shutdown();
        sql_->Watchdog().StopAll();
    }

    std::size_t OpenDatabaseCount() const { return databases_.Count(); }
    std::size_t OpenCursorCount() const { return cursors_.Count(); }
    std::size_t OpenStatementCount() const { return statements_.Count(); }

private:
    ServerEngine() = default;
    std::uint32_t fileIdFor(const std::string &path);

    RootDir root_;
    RootLock rootLock_;
    LockManager locks_;
    // Before the databases: they give their handles back as they go.
    std::unique_ptr<SqlHandles> handles_;
    // Before the statements and cursors, which count their memory to it.
    std::unique_ptr<SqlServices> sql_;
    HandleTable<Database> databases_;
    HandleTable<Cursor> cursors_;
    HandleTable<SqlStatement> statements_;

    std::mutex mutex_;
    std::map<std::string, std::uint32_t> fileIds_;
    OwnerId nextOwner_ = 1;
};

} // namespace sk2server
