// Consistency checks of stored tables: every key column agrees with its record image, unique
// indexes hold no duplicates, every BLOB a record names is there whole and belongs to it, and
// SQLite finds the file sound. Used by tests and maintenance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/storage.h"

namespace sk2server {

struct IntegrityReport {
    std::int64_t rows = 0;
    std::int64_t blobs = 0;
    // BLOB versions written under an edit and not posted (a live client's, or leftovers).
    std::int64_t pendingBlobVersions = 0;
    std::vector<std::string> problems;

    bool Ok() const { return problems.empty(); }
};

// Checks one table; problems found are listed in Report (the result is for failures to read).
TskResult CheckTableIntegrity(Database &db, std::string_view table, IntegrityReport &report);
// Checks every table of the database and the file itself.
TskResult CheckDatabaseIntegrity(Database &db, IntegrityReport &report);

} // namespace sk2server
