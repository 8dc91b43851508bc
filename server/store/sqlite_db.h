// A small owner of one SQLite connection and its prepared statements, with waits for the
// database's write lock bounded by the current request's deadline: for the turn of the file's
// writer gate where the connection has one, else (another process writing) SQLite's busy wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/deadline.h"
#include "skllexcp.h"
#include "store/writer_gate.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sk2server {

// The result code of a SQLite failure: busy and locked give the lock time-out, a unique
// constraint the key violation, a full disk kDiskFull, a damaged file kCorruptFile, a file that is
// no database kForeignFile, others a read or write failure.
TskResult ResultFromSqlite(int sqliteCode);
// The same, with the system's error number of the failure where SQLite's code alone does not
// name the cause (a file that cannot be opened or written): access denied, a read-only file
// system, a full disk, a missing file.
TskResult ResultFromSqlite(int sqliteCode, int systemErrno);
// Whether a failure comes from the file or the system under it (a full disk, an I/O error, a
// file that cannot be opened or is damaged or not a database) rather than from the request.
bool IsStorageFault(int sqliteCode);
// Whether a result code names the cause of a failed write (a full disk, a file that may not be
// written, a damaged one), so that a client is told that rather than only that nothing was kept.
bool NamesItsCause(TskResult code);

class SqlConnection;

// How often each table of a database file has changed, as the server's handles on the file see
// it: the table's version moves on with every row written to it (or to its catalogue entry),
// and again when the transaction that wrote them commits or rolls back, before others see the
// outcome. Shared by every handle of the file. Work spread over several requests (a count in
// slices) sees one state of a table only if the table's version, read before each request's
// snapshot, stays the same throughout. Writes by another process are not seen.
class TableVersions {
public:
    std::uint64_t Of(std::int64_t tid) const;
    void Advance(std::int64_t tid);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, std::uint64_t> versions_;
};

// One prepared statement. Use it through StatementUse, which resets it and clears its bindings
// when the use ends, so that no statement keeps a read snapshot open.
class Statement {
public:
    // Owner hears of failures of Step.
    Statement(SqlConnection *owner, sqlite3_stmt *stmt) : owner_(owner), stmt_(stmt) {}
    // A statement prepared on the connection's handle by other means; nobody hears of its
    // failures.
    Statement(sqlite3 *, sqlite3_stmt *stmt) : owner_(nullptr), stmt_(stmt) {}
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void BindInt(int index, std::int64_t value);
    void BindBlob(int index, std::span<const std::uint8_t> value);
    void BindBlob(int index, std::string_view value);
    void BindText(int index, std::string_view value);
    void BindNull(int index);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    void Reset();

    std::int64_t ColumnInt(int index) const;
    std::span<const std::uint8_t> ColumnBlob(int index) const;
    std::string ColumnString(int index) const;
    bool ColumnIsNull(int index) const;

private:
    SqlConnection *owner_;
    sqlite3_stmt *stmt_;
};

class StatementUse {
public:
    explicit StatementUse(Statement &stmt) : stmt_(stmt) {}
    ~StatementUse() { stmt_.Reset(); }
    StatementUse(const StatementUse &) = delete;
    StatementUse &operator=(const StatementUse &) = delete;

    Statement *operator->() { return &stmt_; }
    Statement &operator*() { return stmt_; }

private:
    Statement &stmt_;
};

class SqlConnection {
public:
    SqlConnection() = default;
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    // Reports a failure that came from the file or the system (see IsStorageFault): the
    // SQLite code, and the connection to read the details from.
    using FaultReporter = std::function<void(int sqliteCode, const SqlConnection &conn)>;

    // Opens (creating it when Create is set) the database file at Path, refusing a file that is
    // a symbolic link, and sets the connection up for the server without writing to the file:
    // synchronous=FULL, no foreign keys, defensive mode, no extension loading. The file's own
    // settings (see UseWal) are left to the caller, who first makes sure the file is ours. Its
    // files are opened through the mapped-reads VFS (see mapped_reads.h).
    TskResult Open(const std::string &path, bool create, std::string *error = nullptr);
    // The writer gate every connection of this server to the file shares (set before Open).
    // With one, a write waits for its turn (BeginWrite) and its commit is made durable after the
    // turn, in a flush it may share with the commits of other connections.
    void SetWriterGate(std::shared_ptr<WriterGate> gate) { gate_ = std::move(gate); }
    WriterGate *Gate() const { return gate_.get(); }
    // The versions of the file's tables every handle of this server on the file shares (set
    // before Open; without them the connection keeps its own).
    void SetTableVersions(std::shared_ptr<TableVersions> versions)
    {
        versions_ = std::move(versions);
    }
    const TableVersions &Versions() const { return *versions_; }
    // The settings kept in the file itself: incremental auto-vacuum (for a file that is still
    // empty) and WAL. Written only when they are not set yet.
    TskResult UseWal();
    void SetFaultReporter(FaultReporter reporter) { reporter_ = std::move(reporter); }
    // Reported by Statement and by this connection's own calls: finds the system's reason of
    // a failure of the file (SystemErrno) and tells the reporter.
    void NoteFailure(int sqliteCode);
    // The result code of SqliteCode, the last failure's, with the system's reason.
    TskResult Classify(int sqliteCode) const { return ResultFromSqlite(sqliteCode, lastErrno_); }
    // What Exec answers while no database is open (the reason the connection has none).
    void SetUnavailable(TskResult code) { unavailable_ = code; }
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

    // Runs statements that return no rows. A statement that commits returns once the commit is
    // durable.
    TskResult Exec(const std::string &sql);
    // The same for one statement run again and again (a transaction's BEGIN and COMMIT): it is
    // prepared once and kept rather than parsed at every run.
    TskResult ExecKept(const std::string &sql);
    // Begins a write transaction (BEGIN IMMEDIATE), first waiting for the writer gate's turn
    // until the deadline (the lock time-out, as a busy file gives, when it passes). The turn
    // ends with the transaction (COMMIT or ROLLBACK through Exec, or SQLite ending it).
    TskResult BeginWrite();
    // A statement prepared once per connection and kept (keyed by its text). Null on failure.
    Statement *Prepare(const std::string &sql);
    // Drops the kept statements (before a table they read is dropped or rebuilt).
    void ForgetStatements();

    // The deadline that bounds waits for another connection's lock. Without one (no request
    // in progress) a wait may last kDefaultWait from its first try.
    void SetDeadline(const std::optional<Deadline> &deadline) { deadline_ = deadline; }
    const std::optional<Deadline> &CurrentDeadline() const { return deadline_; }
    static constexpr std::chrono::milliseconds kDefaultWait{2000};

    bool InTransaction() const;
    std::int64_t LastInsertRowId() const;
    std::int64_t Changes() const;
    std::string ErrorMessage() const;
    // The system's error number of the last failure of the file (0 when there was none). Where
    // SQLite's own number hides the cause (its open falls back to reading only, and then
    // fails with "no such file"), it is found from the folder: a read-only file system, or a
    // folder the server may not write.
    int SystemErrno() const { return lastErrno_; }
    const std::string &Path() const { return path_; }
    sqlite3 *Handle() const { return db_; }

private:
    friend class Statement;

    static int busyHandler(void *self, int count);
    // Called by SQLite after each commit of this connection to the log.
    static int walCommitted(void *self, sqlite3 *db, const char *name, int pages);
    // Called by SQLite for each row written, and before a commit or a rollback of a transaction
    // (see TableVersions).
    static void rowWritten(void *self, int op, const char *database, const char *table,
                           long long rowid);
    static int committing(void *self);
    static void rolledBack(void *self);
    void advanceWritten();
    // After a statement: ends the writer's turn once no transaction is left, then waits until a
    // commit it made is durable. Rc is the statement's code; a failed flush replaces it.
    int afterStatement(int rc);
    // Ends the writer's turn, if this connection has it.
    void leaveTurn();
    // The first column of a one-row statement's result, as text.
    TskResult ReadPragma(const char *sql, std::string &value);

    sqlite3 *db_ = nullptr;
    std::string path_;
    FaultReporter reporter_;
    TskResult unavailable_ = 9217; // "Read failure."
    int lastErrno_ = 0;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
    std::optional<Deadline> deadline_;
    Deadline::Clock::time_point firstTry_{};
    std::shared_ptr<WriterGate> gate_;
    std::shared_ptr<TableVersions> versions_;
    // The tables the transaction in progress wrote.
    std::set<std::int64_t> written_;
    bool holdsTurn_ = false;
    // The file is in WAL mode (a commit reached the log), and this connection's commits are
    // written without flushing (synchronous=NORMAL): afterStatement flushes them.
    bool walSeen_ = false;
    bool flushesItself_ = false;
    // The last commit not yet known to be durable (0: none), and whether the log has grown
    // enough to be checkpointed.
    std::uint64_t unflushed_ = 0;
    bool checkpointDue_ = false;
    // The log has passed its bound: the checkpoint after the commit waits for its readers to
    // move on (draining_ while it does), stopping those that hold it back too long.
    bool drainDue_ = false;
    bool draining_ = false;
};

// Sets a connection's deadline for one request and restores the previous one afterwards.
class DeadlineScope {
public:
    DeadlineScope(SqlConnection &conn, const Deadline &deadline)
        : conn_(conn), previous_(conn.CurrentDeadline())
    {
        conn_.SetDeadline(deadline);
    }
    ~DeadlineScope() { conn_.SetDeadline(previous_); }
    DeadlineScope(const DeadlineScope &) = delete;
    DeadlineScope &operator=(const DeadlineScope &) = delete;

private:
    SqlConnection &conn_;
    std::optional<Deadline> previous_;
};

// One read snapshot for several statements: they see one state of the file, and its read lock
// is taken once rather than once per statement. Inside a transaction the transaction already
// is the snapshot.
class ReadSnapshot {
public:
    explicit ReadSnapshot(SqlConnection &sql) : sql_(sql)
    {
        if (!sql_.InTransaction())
            active_ = sql_.ExecKept("BEGIN DEFERRED") == 0;
    }
    ~ReadSnapshot()
    {
        // Nothing was written; should the commit fail, the snapshot must still end.
        if (active_ && sql_.ExecKept("COMMIT") != 0)
            sql_.Exec("ROLLBACK");
    }
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    SqlConnection &sql_;
    bool active_ = false;
};

} // namespace sk2server
