// The functions SQL statements may call: a list of those the server offers (every other one is
// refused), and our own forms of the few whose SQLite form can work for long within one step.
//
// SQLite checks a statement's time between its steps; one call of a function is one step. The
// functions offered work in time that grows with the length of what they are given (which the
// connection's limits bound), except these: instr, replace, trim, ltrim, rtrim and like, which
// SQLite computes by trying every place, and printf and format, whose widths and precisions
// SQLite pads one character at a time (and goes on counting past the length limit). Ours find
// a text in linear time, keep what they build in SQLite's memory (counted as the statement's),
// check the run's stop check as they start and poll it as they work, ending with
// SQLITE_INTERRUPT when it says so. They keep SQLite's meaning: instr counts characters in
// texts and bytes in two BLOBs; like ignores the case of 'a' to 'z', knows '%', '_' and an
// ESCAPE character, refuses a pattern longer than the connection's LIKE pattern limit and
// matches no BLOB; trim removes characters of its second argument (spaces without one) from
// the ends; printf and format are SQLite's own once their widths and precisions are found
// within kSqlMaxPrintfPadding together (beyond it, SQLITE_TOOBIG, as for a text longer than
// the connection's length limit, which SQLite's printf makes NULL). The NOCASE and RTRIM
// collations are ours too: SQLite compares texts within one step however many comparisons a
// sort or a search makes; ours fold 'A' to 'Z' (NOCASE) or leave out trailing spaces (RTRIM) as
// SQLite's do, look at the stop check every few megabytes they compare, and while it says stop
// take every two texts as equal (the run, stopped, fails).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

struct sqlite3;

namespace sk2server {

// The most that the widths and precisions of one call of printf or format may come to together
// (the precision of a text, which only cuts it short, aside).
inline constexpr std::uint64_t kSqlMaxPrintfPadding = 1000000;

// True when a statement should stop (its time is up, or the server stops).
using SqlStopCheck = std::function<bool()>;

// True for a function (by name, any letter case) that statements may call.
bool IsOfferedSqlFunction(std::string_view name);

// Registers our forms of the functions on Conn; Stop must outlive the connection.
// False when SQLite refuses one.
bool RegisterSqlFunctions(sqlite3 *conn, const SqlStopCheck *stop);

} // namespace sk2server
