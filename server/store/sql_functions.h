// The functions SQL statements may call: a list of those the server offers (every other one is
// refused), and our own forms of the few whose SQLite form can work for long within one step.
//
// SQLite checks a statement's time between its steps; one call of a function is one step. The
// functions offered work in time that grows with the length of what they are given (which the
// connection's limits bound), except these, which SQLite computes by trying every place:
// instr, replace, trim, ltrim, rtrim and like. Ours find a text in linear time, and poll the
// run's stop check as they work, ending with SQLITE_INTERRUPT when it says so. They keep
// SQLite's meaning: instr counts characters in texts and bytes in two BLOBs; like ignores the
// case of 'a' to 'z', knows '%', '_' and an ESCAPE character, refuses a pattern longer than the
// connection's LIKE pattern limit and matches no BLOB; trim removes characters of its second
// argument (spaces without one) from the ends.
#pragma once

#include <functional>
#include <string_view>

struct sqlite3;

namespace sk2server {

// True when a statement should stop (its time is up, or the server stops).
using SqlStopCheck = std::function<bool()>;

// True for a function (by name, any letter case) that statements may call.
bool IsOfferedSqlFunction(std::string_view name);

// Registers our forms of the functions on Conn; Stop must outlive the connection.
// False when SQLite refuses one.
bool RegisterSqlFunctions(sqlite3 *conn, const SqlStopCheck *stop);

} // namespace sk2server
