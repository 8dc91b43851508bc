// The server's engine: root, locks and handle tables.
#include "dispatch/server_engine.h"

#include <sys/stat.h>

#include "base/result_codes.h"

namespace sk2server {

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// the call, not only a missing path, reads as absent.
bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::unique_ptr<ServerEngine> ServerEngine::Create(const std::string &root, std::string &error,
                                                   EngineOptions options)
{
    // If the root cannot be opened or locked, returning null destroys this engine; its destructor
    // then finds no owners, since none has connected.
    std::unique_ptr<ServerEngine> engine(new ServerEngine());
    engine->handles_ =
        std::make_unique<SqlHandles>(options.handles, std::move(options.log), options.logLimits);
    engine->sql_ = std::make_unique<SqlServices>(options.sqlMemory, options.sqlDisk);
    if (!RootDir::Open(root, engine->root_, error))
        return nullptr;
    // The lock is taken on the opened root's path. When another server already holds it, Acquire
    // fails and its message is in Error.
    if (!engine->rootLock_.Acquire(engine->root_.Path(), error))
        return nullptr;
    return engine;
}

ServerEngine::~ServerEngine()
{
    // Lock waits are ended before any connection's handles are released.
    locks_.Shutdown();
    // Whatever connections left behind goes now: cursors before their databases.
    std::vector<OwnerId> owners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Collects every owner ever handed out, from 1 up to the last one, including owners
        // already disconnected; for those, IdsOf finds no handles.
        for (OwnerId o = 1; o < nextOwner_; ++o)
            owners.push_back(o);
    }
    // Disconnect runs after mutex_ is released; it uses only the handle tables' own mutexes and
    // the lock manager.
    for (OwnerId o : owners)
        Disconnect(o);
}

OwnerId ServerEngine::Connect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Owners start at 1 and count up, so 0 is never a connection.
    return nextOwner_++;
}

// Cursors and statements go before databases because both refer to their Database: a statement is
// built on *db, and a cursor answers Db(). The connection's locks are released last.
void ServerEngine::Disconnect(OwnerId owner)
{
    // With parent 0, IdsOf returns every cursor of Owner, whatever its database. Each removed
    // object is destroyed when the discarded pointer goes.
    for (std::uint32_t id : cursors_.IdsOf(owner))
        cursors_.Remove(owner, id);
    for (std::uint32_t id : statements_.IdsOf(owner))
        statements_.Remove(owner, id);
    for (std::uint32_t id : databases_.IdsOf(owner))
        databases_.Remove(owner, id); // rolls back an open transaction
    locks_.ReleaseOwner(owner);
}

std::uint32_t ServerEngine::fileIdFor(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace adds only a path not yet present, numbered one past the map's size. The first path
    // gets 1, a second gets 2, and the first again still gets 1. Paths are compared as strings, so
    // two spellings of one file get two numbers.
    auto [it, inserted] = fileIds_.emplace(path, static_cast<std::uint32_t>(fileIds_.size() + 1));
    return it->second;
}

TskResult ServerEngine::AliasGetPath(std::string_view alias, std::string &path) const
{
    AliasInfo info;
    TskResult rc = root_.Resolve(alias, info);
    if (rc == kOk)
        path = info.path;
    return rc;
}

TskResult ServerEngine::DatabaseOpenByAlias(OwnerId owner, std::string_view alias,
                                            std::uint8_t openMode, std::uint8_t shareMode,
                                            std::uint32_t &databaseId, std::string *error)
{
    // Zeroed first, so every failure below leaves the caller with 0.
    databaseId = 0;
    // Only 0 and 1 are valid for either mode: an openMode of 2 gets kInvalidParameter before the
    // alias is resolved.
    if (openMode > 1 || shareMode > 1)
        return kInvalidParameter;
    AliasInfo info;
    if (TskResult rc = root_.Resolve(alias, info); rc != kOk)
        return rc;
    std::string file = info.path + "/" + kDatabaseFileName;
    bool create = false;
    // Creation is considered only when no shared handle has this file in use and the file is not
    // on disk.
    if (!handles_->InUse(file) && !Exists(file)) {
        // A database file that is missing is made only where that is what the folder asks
        // for: a new, empty alias opened for writing. What a moved or deleted database left
        // behind (its WAL or journal) says it is missing by mistake.
        std::string leftover;
        // Both suffixes are checked; when both files exist, the journal, checked last, is the one
        // named in the log line.
        for (const char *suffix : {"-wal", "-journal"})
            if (Exists(file + suffix))
                leftover = file + suffix;
        if (!leftover.empty()) {
            handles_->Log(file,
                          "missing, but " + leftover +
                              " is there: a database was moved or deleted; not made anew",
                          3000);
            return kObjectNotFound;
        }
        // Reached only when nothing was left behind. A read-only open of the missing file fails
        // here, while a read-write one falls through and makes it.
        if (openMode == 0) {
            handles_->Log(file, "missing: a read-only open does not make it", 3001);
            return kObjectNotFound;
        }
        create = true;
    }
    // The database is given its file number, its owner and whether it is read-only (open mode 0);
    // a shareMode of 0 below opens it exclusive.
    auto db =
        std::make_unique<Database>(locks_, fileIdFor(file), owner, openMode == 0, handles_.get());
    // On failure the new Database is destroyed here and nothing is registered, so DatabaseId stays
    // 0.
    if (TskResult rc = db->Open(file, shareMode == 0, error, 0, create); rc != kOk)
        return rc;
    // Between requests an open database holds no handle.
    db->ReleaseHandle();
    // Databases are filed with parent 0; their own id becomes the parent of the cursors and
    // statements opened on them.
    databaseId = databases_.Add(owner, 0, std::move(db));
    return kOk;
}

TskResult ServerEngine::DatabaseClose(OwnerId owner, std::uint32_t databaseId)
{
    // Ownership is checked first, so another connection's id removes nothing.
    if (databases_.Find(owner, databaseId) == nullptr)
        return kInvalidHandle;
    // Only the cursors and statements filed under this database are removed, and before the
    // database, for the same reason as in Disconnect.
    for (std::uint32_t id : cursors_.IdsOf(owner, databaseId))
        cursors_.Remove(owner, id);
    for (std::uint32_t id : statements_.IdsOf(owner, databaseId))
        statements_.Remove(owner, id);
    databases_.Remove(owner, databaseId);
    return kOk;
}

TskResult ServerEngine::SqlAlloc(OwnerId owner, std::uint32_t databaseId, std::int32_t timeoutMs,
                                 std::uint32_t &stmtId)
{
    stmtId = 0;
    Database *db = databases_.Find(owner, databaseId);
    if (db == nullptr)
        return kInvalidHandle;
    // The statement holds *db and *sql_ and is filed under DatabaseId, so DatabaseClose removes it
    // too.
    stmtId =
        statements_.Add(owner, databaseId, std::make_unique<SqlStatement>(*db, timeoutMs, *sql_));
    return kOk;
}

TskResult ServerEngine::SqlFree(OwnerId owner, std::uint32_t stmtId)
{
    // Remove returns null for an unknown id or another owner's id. Otherwise the statement is
    // destroyed when the returned pointer is dropped.
    return statements_.Remove(owner, stmtId) ? kOk : kInvalidHandle;
}

TskResult ServerEngine::TableOpen(OwnerId owner, std::uint32_t databaseId, std::string_view table,
                                  std::string_view indexName, std::int32_t indexNo,
                                  std::uint8_t openMode, std::uint8_t shareMode,
                                  std::uint32_t &cursorId)
{
    cursorId = 0;
    Database *db = databases_.Find(owner, databaseId);
    if (db == nullptr)
        return kInvalidHandle;
    std::unique_ptr<Cursor> cursor;
    TskResult rc = db->TableOpen(table, indexName, indexNo, openMode, shareMode, cursor);
    if (rc != kOk)
        return rc;
    // Filed under DatabaseId, as a cursor given to AddCursor is.
    cursorId = cursors_.Add(owner, databaseId, std::move(cursor));
    return kOk;
}

TskResult ServerEngine::CursorClose(OwnerId owner, std::uint32_t cursorId)
{
    return cursors_.Remove(owner, cursorId) ? kOk : kInvalidHandle;
}

TskResult ServerEngine::CursorClone(OwnerId owner, std::uint32_t cursorId, std::uint8_t openMode,
                                    std::uint32_t &newCursorId)
{
    newCursorId = 0;
    Cursor *source = cursors_.Find(owner, cursorId);
    if (source == nullptr)
        return kInvalidHandle;
    std::unique_ptr<Cursor> clone;
    // The source's own database makes the clone in the requested open mode; CopyViewFrom then
    // gives the clone the source's view.
    TskResult rc = source->Db().CloneCursor(*source, openMode, clone);
    if (rc != kOk)
        return rc;
    clone->CopyViewFrom(*source);
    // The clone is filed under the source's parent, so it closes with the same database. ParentOf
    // cannot be 0 here, because the source was just found for Owner.
    newCursorId = cursors_.Add(owner, cursors_.ParentOf(owner, cursorId), std::move(clone));
    return kOk;
}

TskResult ServerEngine::CursorSetToCursor(OwnerId owner, std::uint32_t destId,
                                          std::uint32_t sourceId)
{
    Cursor *dest = cursors_.Find(owner, destId);
    Cursor *source = cursors_.Find(owner, sourceId);
    // Both cursors must belong to Owner; whether they share a table is left to SetToCursor.
    if (dest == nullptr || source == nullptr)
        return kInvalidHandle;
    return dest->SetToCursor(*source);
}

TskResult ServerEngine::TableEmpty(OwnerId owner, std::uint32_t databaseId, std::uint32_t cursorId,
                                   std::string_view table, const Deadline &deadline)
{
    Database *db = databases_.Find(owner, databaseId);
    if (db == nullptr)
        return kInvalidHandle;
    const Cursor *cursor = nullptr;
    // A CursorId of 0 means no cursor. A non-zero one must be Owner's and belong to this same
    // Database object, compared by address: a cursor opened on database 5 but sent with database 7
    // gets kInvalidHandle.
    if (cursorId != 0) {
        cursor = cursors_.Find(owner, cursorId);
        if (cursor == nullptr || &cursor->Db() != db)
            return kInvalidHandle;
    }
    return db->TableEmpty(table, cursor, deadline);
}

} // namespace sk2server
