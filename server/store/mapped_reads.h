// Reading a database file through a read-only mapping of it where a reader reads many pages in a
// row (a BLOB's chunks): a VFS over the system's that passes every call through unchanged, except
// that inside a MappedReads scope the pages of the main file and of its log are copied out of
// mappings of those files instead of read one call each. A fault of a mapping (a file cut short
// by another program, a disk that fails) is caught where the page is copied, and the page is then
// read as always, so SQLite reports it as it would have: it never arrives as a signal.
#pragma once

#include <cstdint>

struct sqlite3;

namespace sk2server {

// The VFS the server's connections open their files with, registered over the default VFS the
// first time it is asked for (which also installs the handler of the mappings' faults).
const char *MappedReadsVfsName();

// While it lives, reads of Db's main file and of its log are copied out of read-only mappings of
// those files, made at the scope's first read of each and kept (for later scopes) until the file
// is closed or truncated through this connection. A mapping is made through the descriptor the
// connection reads the file with, so it is of the very file the connection has open whatever its
// name leads to now (a file whose descriptor is not known is read as always). A read beyond a
// mapping (the file grew) maps the file anew, once per scope; every read outside a scope goes to
// the file as always. A connection whose file was opened by another VFS reads as always.
class MappedReads {
public:
    explicit MappedReads(sqlite3 *db);
    ~MappedReads();
    MappedReads(const MappedReads &) = delete;
    MappedReads &operator=(const MappedReads &) = delete;

private:
    sqlite3 *db_;
};

// How many faults of a mapping were caught and answered by a read of the file (tests).
std::uint64_t MappedReadFaults();

} // namespace sk2server
