// A small owner of one SQLite connection and its prepared statements, with waits for the
// database's write lock bounded by the current request's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "deadline.h"
#include "skllexcp.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sk2server {

// The result code of a SQLite failure: busy and locked give the lock time-out, a unique
// constraint the key violation, a damaged or foreign file kCorruptFile, others a storage failure.
TskResult ResultFromSqlite(int sqliteCode);

// One prepared statement. Use it through StatementUse, which resets it and clears its bindings
// when the use ends, so that no statement keeps a read snapshot open.
class Statement {
public:
    Statement(sqlite3 *db, sqlite3_stmt *stmt) : db_(db), stmt_(stmt) {}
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
    sqlite3 *db_;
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

    // Opens (creating it when Create is set) the database file at Path, refusing a file that is
    // a symbolic link, and sets the connection up for the server: WAL, synchronous=FULL,
    // incremental auto-vacuum (for a new file), defensive mode, no extension loading.
    TskResult Open(const std::string &path, bool create, std::string *error = nullptr);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

    // Runs statements that return no rows.
    TskResult Exec(const std::string &sql);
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
    sqlite3 *Handle() const { return db_; }

private:
    static int busyHandler(void *self, int count);
    // The first column of a one-row statement's result, as text.
    TskResult ReadPragma(const char *sql, std::string &value);

    sqlite3 *db_ = nullptr;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
    std::optional<Deadline> deadline_;
    Deadline::Clock::time_point firstTry_{};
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
            active_ = sql_.Exec("BEGIN DEFERRED") == 0;
    }
    ~ReadSnapshot()
    {
        // Nothing was written; should the commit fail, the snapshot must still end.
        if (active_ && sql_.Exec("COMMIT") != 0)
            sql_.Exec("ROLLBACK");
    }
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    SqlConnection &sql_;
    bool active_ = false;
};

} // namespace sk2server
