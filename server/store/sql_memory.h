// The memory SQL statements and their results hold, counted against a budget: a limit for every
// connection together and a share of it for each one.
//
// SQLite's own allocations are counted by the thread that makes them: while an SqlMemoryScope
// is in force on a thread, what SQLite allocates there belongs to the scope's account and is
// counted until it is freed, wherever that happens. An allocation the budget has no room for
// fails, and SQLite answers it as it answers a machine out of memory (SQLITE_NOMEM). Memory of
// the server's own (a result's rows on their way) is taken from an account explicitly.
//
// Everything SQLite allocates on a thread while a scope is in force is counted, the databases'
// own connections included: code that reads a database in the middle of a statement (the
// statement's tables) suspends the scope for that time, since what those connections keep
// (their page caches) is shared and outlives the statement.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "store/lock_manager.h"

namespace sk2server {

struct SqlMemoryLimits {
    std::size_t total = std::size_t{512} << 20;         // every connection together
    std::size_t perConnection = std::size_t{256} << 20; // one connection's statements and results
};

class SqlMemoryBudget;

// What one statement, or one result, holds. Its memory goes back to the budget as it is freed;
// the account lives as long as its holders or its memory, whichever is longer.
class SqlMemoryAccount {
public:
    SqlMemoryAccount(const SqlMemoryAccount &) = delete;
    SqlMemoryAccount &operator=(const SqlMemoryAccount &) = delete;

    // Takes Bytes for memory of the server's own; False (nothing taken, and Refused set) when
    // the budget has no room for them.
    bool Take(std::size_t bytes);
    void Give(std::size_t bytes);
    // What the account holds now, and the most it held.
    std::size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
    std::size_t Peak() const { return peak_.load(std::memory_order_relaxed); }
    // An allocation or a Take was refused since the last ClearRefused.
    bool Refused() const { return refused_.load(std::memory_order_relaxed); }
    void ClearRefused() { refused_.store(false, std::memory_order_relaxed); }

    // For the allocator: a block of Bytes counted (and the account kept) until FreeBlock.
    bool TakeBlock(std::size_t bytes);
    void FreeBlock(std::size_t bytes);

private:
    friend class SqlMemoryBudget;
    struct Share;
    struct Shared;
    SqlMemoryAccount(std::shared_ptr<Shared> shared, std::shared_ptr<Share> share);
    void unref();

    std::shared_ptr<Shared> shared_; // the budget's totals
    std::shared_ptr<Share> share_;   // the connection's part
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> refused_{false};
    // Its holders (one for all the shared pointers handed out) and its blocks.
    std::atomic<std::size_t> refs_{1};
};

using SqlMemoryAccountPtr = std::shared_ptr<SqlMemoryAccount>;

class SqlMemoryBudget {
public:
    explicit SqlMemoryBudget(SqlMemoryLimits limits = {});
    ~SqlMemoryBudget();
    SqlMemoryBudget(const SqlMemoryBudget &) = delete;
    SqlMemoryBudget &operator=(const SqlMemoryBudget &) = delete;

    // A new account for the connection Owner.
    SqlMemoryAccountPtr Open(OwnerId owner);

    const SqlMemoryLimits &Limits() const { return limits_; }
    // What every account holds together, and the connection Owner's.
    std::size_t Used() const;
    std::size_t UsedBy(OwnerId owner) const;

private:
    SqlMemoryLimits limits_;
    std::shared_ptr<SqlMemoryAccount::Shared> shared_;
};

// Makes Account (null: none) the one SQLite's allocations on this thread are counted to, until
// the scope ends; scopes nest.
class SqlMemoryScope {
public:
    explicit SqlMemoryScope(SqlMemoryAccount *account);
    ~SqlMemoryScope();
    SqlMemoryScope(const SqlMemoryScope &) = delete;
    SqlMemoryScope &operator=(const SqlMemoryScope &) = delete;

    // The account in force before this scope.
    SqlMemoryAccount *Previous() const { return previous_; }

private:
    SqlMemoryAccount *previous_;
};

// While in force on a thread, an allocation counted to an account there is refused once Stop is
// set: a statement that is to stop ends at its next allocation (as out of memory), whatever it
// computes in between its looks at the clock. Scopes nest; a scope with no account (the
// databases' own connections) is never refused.
class SqlStopScope {
public:
    explicit SqlStopScope(const std::atomic<bool> *stop);
    ~SqlStopScope();
    SqlStopScope(const SqlStopScope &) = delete;
    SqlStopScope &operator=(const SqlStopScope &) = delete;

private:
    const std::atomic<bool> *previous_;
};

// True when SQLite's allocations are counted (the counting allocator was in place before
// SQLite started in this process).
bool SqlMemoryCounted();

// Bytes of SQL's memory were freed: once a few megabytes have been, what the allocator keeps of
// them is handed back to the system.
void ReturnFreedMemory(std::size_t bytes);

} // namespace sk2server
