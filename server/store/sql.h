// SQL over one open database: SELECT statements with parameters, run on a private SQLite
// connection that can only read, over the database's own tables (sql_tables.h), and their
// results kept as a table of their own, read through an ordinary cursor.
//
// Only reading is possible: the connection is opened read-only and holds nothing of the
// database's file (its only objects are the virtual tables of the tables the statement names,
// which cannot be written); an authorizer refuses every statement but a query, every table but
// the database's, PRAGMA, ATTACH and every function but those offered (sql_functions.h);
// loading extensions, full-text tokenizers, triggers and views are switched off.
//
// A statement that runs past its time-out is stopped and answers kSqlTimedOut, whatever it
// computes: between SQLite's steps by the progress handler, within them by the watchdog
// (sql_watchdog.h); a server that stops stops its statements at once. Preparing a statement is
// watched alike. What a statement and
// its result hold in memory is counted to its connection's part of the server's budget
// (sql_memory.h); past it the statement answers kOutOfMemory, and the memory goes back when
// the statement is freed or the result's last cursor is closed. What SQLite sorts, groups or
// materialises beyond a few megabytes goes to temporary files counted to the statement's part
// of the server's temporary disk (sql_temp_files.h); past it the statement answers kDiskFull.
// Within one row SQLite does much work between its looks at the clock without allocating: each
// execution takes values only as long as its time left allows for the work one row of its program
// may do (sql_program.h), and answers kSqlResultTooLarge for a longer one.
//
// Texts cross the wire in the client's code page (ANSI) and are converted to and from UTF-8
// here. Every failure comes with a message for the user, in ANSI.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/deadline.h"
#include "skmsgcat.h"
#include "store/cursor.h"
#include "store/sql_memory.h"
#include "store/sql_temp_files.h"
#include "store/sql_watchdog.h"
#include "store/storage.h"

namespace sk2server {

inline constexpr TskResult kSqlInvalidStatement = 10051;   // "Invalid SQL statement."
inline constexpr TskResult kSqlInvalidParameter = 10052;   // "Invalid SQL parameter."
inline constexpr TskResult kSqlNotPrepared = 10770;        // "Statement has not been prepared."
inline constexpr TskResult kSqlSyntaxError = 11778;        // "SQL syntax error."
inline constexpr TskResult kSqlUnknownTable = 11781;       // "Unknown table in SQL statement."
inline constexpr TskResult kSqlUnknownColumn = 11782;      // "Unknown column in SQL statement."
inline constexpr TskResult kSqlOnlySelect = 11846;         // "Only SELECT statements are allowed."
inline constexpr TskResult kSqlNoInsert = 11847;           // "INSERT statements are not allowed."
inline constexpr TskResult kSqlNoUpdate = 11848;           // "UPDATE statements are not allowed."
inline constexpr TskResult kSqlNoDelete = 11849;           // "DELETE statements are not allowed."
inline constexpr TskResult kSqlNoDefinition = 11850;       // "Data definition statements ..."
inline constexpr TskResult kSqlNoTransaction = 11851;      // "Transaction statements are ..."
inline constexpr TskResult kSqlMultipleStatements = 11852; // "Multiple statements are not ..."
inline constexpr TskResult kSqlResultTooLarge = 11857;     // "Query result is too large."
inline constexpr TskResult kSqlTimedOut = 11859;           // "Query timed out."
inline constexpr TskResult kSqlStatementChanged = 11865;   // "Query statement has changed."

// The longest text or BLOB one value may have (a BLOB read from a table included).
inline constexpr std::uint32_t kSqlMaxValueLength = 64u << 20;
// The longest pattern LIKE takes.
inline constexpr int kSqlMaxPatternLength = 1000;

// What the statements of one server share: the budgets of their memory and of their temporary
// files, and the watchdog that stops them.
class SqlServices {
public:
    explicit SqlServices(SqlMemoryLimits limits = {}, SqlDiskLimits disk = {})
        : budget_(limits), disk_(std::move(disk))
    {
    }
    SqlMemoryBudget &Budget() { return budget_; }
    SqlDiskBudget &Disk() { return disk_; }
    SqlWatchdog &Watchdog() { return watchdog_; }
    // Those of the statements made without a server of their own.
    static SqlServices &Default();

private:
    SqlMemoryBudget budget_;
    SqlDiskBudget disk_;
    SqlWatchdog watchdog_;
};

class SqlStatement {
public:
    // Db and Services must outlive the statement (and Services its results). TimeoutMs (0 or
    // less: none) bounds each execution besides the deadline Execute is given.
    SqlStatement(Database &db, std::int32_t timeoutMs,
                 SqlServices &services = SqlServices::Default());
    ~SqlStatement();
    SqlStatement(const SqlStatement &) = delete;
    SqlStatement &operator=(const SqlStatement &) = delete;

    Database &Db() const;
    // The time-out it was made with (0 or less: none).
    std::int32_t TimeoutMs() const;

    // Prepares Text (one statement). A statement taking parameters needs SetParams before it
    // runs. A failure leaves no statement prepared. Preparing ends with kSqlTimedOut at the
    // deadline or the statement's time-out, whichever comes first, and when the server stops.
    TskResult Prepare(std::string_view text, std::string &message,
                      const Deadline &deadline = Deadline::Never());
    bool Prepared() const;
    // The longest text or BLOB value (read, computed or bound) an execution that starts now with
    // Deadline may hold: the less time it has and the more work one row of its program does,
    // the shorter (see sql_program.h); beyond it, the execution answers kSqlResultTooLarge.
    std::uint32_t ValueBound(const Deadline &deadline) const;
    // The values of the statement's parameters, one descriptor per parameter (numbered from 1
    // as they stand in the text), each value in record form in Data; a descriptor's null flag
    // makes its value NULL. The values stay for every execution until the next SetParams or
    // Prepare. A set that does not match the statement changes nothing.
    TskResult SetParams(std::span<const TskSqlParamDesc> params, std::span<const std::uint8_t> data,
                        std::string &message);
    // Runs the statement (prepared again first when a table it reads has changed since). Result
    // becomes a read-only cursor before the first record of the result's own table, with
    // bookmarks of 24 bytes; its rows are those of the query, in its order. The execution ends
    // with kSqlTimedOut at the deadline or the statement's time-out, whichever comes first.
    TskResult Execute(const Deadline &deadline, std::unique_ptr<Cursor> &result,
                      std::string &message);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sk2server
