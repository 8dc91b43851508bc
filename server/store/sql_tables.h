// The tables SQL reads: each table of a database is a virtual table of an SQL connection, named
// as the table, its fields its columns (typed as sql_values.h says) and its rows the stored
// record images. A statement that compares the first field of one of the table's indexes with a
// value (equal; or a range, on an ascending index of numbers or dates) reads only that stretch
// of the index; every other statement reads the table in record-number order. The record number
// is the rowid.
//
// A table is read under a shared open of it, as a cursor would take one: a table that someone
// holds exclusively, or that is being rebuilt, is refused (kTableBusy). The tables are never
// written: the module has no update method, so SQL refuses every change to them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/sql_values.h"
#include "store/storage.h"

struct sqlite3;
struct sqlite3_value;

namespace sk2server {

class SqlSource {
public:
    explicit SqlSource(Database &db) : db_(db) {}
    SqlSource(const SqlSource &) = delete;
    SqlSource &operator=(const SqlSource &) = delete;

    Database &Db() const { return db_; }

    // Registers the module on Conn and declares in Conn's temp schema the tables of the database,
    // as they are now, that the statement Text (UTF-8) names: each of its words and quoted names
    // that is a table's name (letter case aside), at most kSqlMaxTables of them. Message (UTF-8)
    // tells a failure.
    TskResult Declare(sqlite3 *conn, std::string_view text, std::string &message);

    // The table declared under Name (UTF-8, as the connection reports it); null when none.
    std::shared_ptr<const TableInfo> Find(std::string_view name) const;

    // What a table reported while the statement ran (kOk: nothing), with its message (UTF-8).
    TskResult Failure() const { return failure_; }
    const std::string &FailureMessage() const { return failureMessage_; }
    void Fail(TskResult code, std::string message);
    void ClearFailure();

private:
    Database &db_;
    std::map<std::string, std::shared_ptr<const TableInfo>, std::less<>> tables_;
    TskResult failure_ = 0;
    std::string failureMessage_;
};

// The most tables one statement may name.
inline constexpr std::size_t kSqlMaxTables = 128;

// A word of an SQL text (UTF-8) outside its literals and comments: a name as written, or a quoted
// one ("...", [...] or `...`) without its quotes.
struct SqlWord {
    std::string text;
    bool quoted = false;
};
// The words of Text, in order.
std::vector<SqlWord> SqlWordsOf(std::string_view text);

// An SQLite value as an SqlValue.
SqlValue SqlValueOf(sqlite3_value *value);

// The name of a table in SQL (its ANSI name in UTF-8), and a quoted identifier of it.
std::string SqlTableName(std::string_view ansiName);
std::string QuoteSqlIdentifier(std::string_view utf8);

} // namespace sk2server
