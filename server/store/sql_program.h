// What one stretch of a statement's program may cost per byte of its values, read from the
// program SQLite made of it, and the longest value that keeps that cost within a span of time.
//
// SQLite looks at the clock (the progress handler) only where its program jumps back, and the
// watchdog's stop takes hold only when SQLite allocates: the operations between two such points
// run to their end, and many of them (comparisons, lengths, text turned into numbers) cost in
// proportion to the values they read, without allocating. A bound on every value's length,
// derived from how many such operations one stretch of the program may run and the time the
// statement has left, keeps that stretch within the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct sqlite3;

namespace sk2server {

class SqlMemoryAccount;

// What one stretch of a program may cost: the operations whose work can grow with the length of
// a value, each weighted by how many values it reads, and every subroutine counted once more for
// each place that calls it. Saturates at kSqlUnboundedWork.
inline constexpr std::uint64_t kSqlUnboundedWork = std::uint64_t{1} << 40;

// Reads the program of Utf8Text (one statement, prepared on Conn already, so that SQLite makes
// the same program of it) and sets Work to what one stretch of it may cost. The listing's
// memory is taken from Account. SQLITE_OK, or SQLite's code (SQLITE_NOMEM when Account has no
// room).
int ReadSqlStraightWork(sqlite3 *conn, const std::string &utf8Text, SqlMemoryAccount &account,
                        std::uint64_t &work);

// The longest text or BLOB a statement whose stretches cost Work may take, so that one stretch
// over values of that length lasts no longer than Left; never more than Most.
std::uint32_t SqlValueBoundFor(std::uint64_t work, std::chrono::nanoseconds left,
                               std::uint32_t most);

} // namespace sk2server
