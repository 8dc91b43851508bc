// The temporary files SQL statements spill to (sorts, groupings, distinct values, materialised
// subqueries past what SQLite keeps in memory), counted against a disk budget: a limit for each
// statement and one for every statement of the server together.
//
// SQL's connections open their temporary files through a VFS of their own (SqlTempVfsName).
// Its files never have a name: they are made in the budget's folder with O_TMPFILE (where the
// file system cannot, made under a unique name, mode 0600, and unlinked at once), so a server
// stopped in any way, killed included, leaves nothing behind. Each file counts its length to the
// account that was in force on its thread (SqlDiskScope) when it was opened, and gives it back
// as it shrinks or closes; a write that would pass the account's or the server's limit fails as
// a full disk would (SQLITE_FULL), and the account says so (Refused).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace sk2server {

struct SqlDiskLimits {
    std::uint64_t perStatement = std::uint64_t{1} << 30; // one statement's files
    std::uint64_t total = std::uint64_t{4} << 30;        // every statement's files together
    // Where the files are made; empty: $TMPDIR, else /tmp.
    std::string folder;
};

class SqlDiskBudget;

// What one statement's temporary files hold. Shared by the statement and its open files.
class SqlDiskAccount {
public:
    SqlDiskAccount(const SqlDiskAccount &) = delete;
    SqlDiskAccount &operator=(const SqlDiskAccount &) = delete;

    // Takes Bytes; False (nothing taken, and Refused set) when the statement's or the server's
    // limit has no room for them.
    bool Take(std::uint64_t bytes);
    void Give(std::uint64_t bytes);
    std::uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // A Take was refused since the last ClearRefused.
    bool Refused() const { return refused_.load(std::memory_order_relaxed); }
    void ClearRefused() { refused_.store(false, std::memory_order_relaxed); }

    // The folder the files are made in, and the limits.
    const std::string &Folder() const;
    const SqlDiskLimits &Limits() const;

private:
    friend class SqlDiskBudget;
    struct Shared;
    explicit SqlDiskAccount(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<bool> refused_{false};
};

using SqlDiskAccountPtr = std::shared_ptr<SqlDiskAccount>;

class SqlDiskBudget {
public:
    explicit SqlDiskBudget(SqlDiskLimits limits = {});
    ~SqlDiskBudget();
    SqlDiskBudget(const SqlDiskBudget &) = delete;
    SqlDiskBudget &operator=(const SqlDiskBudget &) = delete;

    // A new account for one statement.
    SqlDiskAccountPtr Open();
    const SqlDiskLimits &Limits() const;
    // What every statement's files hold together.
    std::uint64_t Used() const;

private:
    std::shared_ptr<SqlDiskAccount::Shared> shared_;
};

// Makes Account (null: none) the one the temporary files opened on this thread are counted to,
// until the scope ends; scopes nest. A temporary file opened with no account in force is
// refused.
class SqlDiskScope {
public:
    explicit SqlDiskScope(const SqlDiskAccountPtr *account);
    ~SqlDiskScope();
    SqlDiskScope(const SqlDiskScope &) = delete;
    SqlDiskScope &operator=(const SqlDiskScope &) = delete;

private:
    const SqlDiskAccountPtr *previous_;
};

// The name of the VFS SQL's connections open with; null when SQLite would not register it.
const char *SqlTempVfsName();

// Why a temporary file of this thread last failed (it could not be made, read or written, the
// system's reason included), and forgets it; empty when none did since.
std::string TakeSqlTempFailure();

} // namespace sk2server
