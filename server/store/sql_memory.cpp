// The budget of SQL's memory and the allocator that counts SQLite's allocations to it.
#include "store/sql_memory.h"

#include <malloc.h>
#include <sqlite3.h>

// The address sanitizer's allocator stands in for the C library's, and keeps freed memory until
// purged. (The thread sanitizer's gives it back by itself, a few seconds later, and offers no
// purge.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define QUVARO_SANITIZER_ALLOCATOR 1
#endif
#endif

#include <climits>
#include <map>
#include <mutex>

namespace sk2server {

struct SqlMemoryAccount::Shared {
    explicit Shared(std::size_t limit) : limit(limit) {}
    const std::size_t limit;
    std::atomic<std::size_t> used{0};

    std::mutex mutex;
    std::map<OwnerId, std::weak_ptr<Share>> shares;
};

struct SqlMemoryAccount::Share {
    explicit Share(std::size_t limit) : limit(limit) {}
    const std::size_t limit;
    std::atomic<std::size_t> used{0};
};

namespace {

// Adds Bytes to Used unless that passes Limit.
bool takeWithin(std::atomic<std::size_t> &used, std::size_t limit, std::size_t bytes)
{
    std::size_t now = used.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || now > limit - bytes)
            return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

thread_local SqlMemoryAccount *currentAccount = nullptr;
thread_local const std::atomic<bool> *currentStop = nullptr;

// An allocation for Account is refused: the statement it serves is to stop.
bool stopping(const SqlMemoryAccount *account)
{
    return account != nullptr && currentStop != nullptr &&
           currentStop->load(std::memory_order_relaxed);
}

// The allocator in front of SQLite's own: each block carries its size and the account it is
// counted to, 16 bytes ahead of what SQLite sees (which keeps malloc's alignment).
struct BlockHead {
    std::size_t size;
    SqlMemoryAccount *account;
};
static_assert(sizeof(BlockHead) == 16);

sqlite3_mem_methods baseMethods{};

BlockHead *headOf(void *p)
{
    return static_cast<BlockHead *>(p) - 1;
}

void *countedMalloc(int n)
{
    if (n < 0 || n > INT_MAX - static_cast<int>(sizeof(BlockHead)))
        return nullptr;
    const auto size = static_cast<std::size_t>(n);
    SqlMemoryAccount *account = currentAccount;
    if (stopping(account) || (account != nullptr && !account->TakeBlock(size)))
        return nullptr;
    auto *head =
        static_cast<BlockHead *>(baseMethods.xMalloc(n + static_cast<int>(sizeof(BlockHead))));
    if (head == nullptr) {
        if (account != nullptr)
            account->FreeBlock(size);
        return nullptr;
    }
    head->size = size;
    head->account = account;
    return head + 1;
}

void countedFree(void *p)
{
    if (p == nullptr)
        return;
    BlockHead *head = headOf(p);
    SqlMemoryAccount *account = head->account;
    const std::size_t size = head->size;
    baseMethods.xFree(head);
    if (account != nullptr)
        account->FreeBlock(size);
}

// A block keeps the account it was made under, whoever grows it.
void *countedRealloc(void *p, int n)
{
    if (n < 0 || n > INT_MAX - static_cast<int>(sizeof(BlockHead)))
        return nullptr;
    BlockHead *head = headOf(p);
    SqlMemoryAccount *account = head->account;
    const std::size_t old = head->size;
    const auto size = static_cast<std::size_t>(n);
    if (size > old && (stopping(account) || (account != nullptr && !account->Take(size - old))))
        return nullptr;
    auto *moved = static_cast<BlockHead *>(
        baseMethods.xRealloc(head, n + static_cast<int>(sizeof(BlockHead))));
    if (moved == nullptr) {
        if (account != nullptr && size > old)
            account->Give(size - old);
        return nullptr;
    }
    if (account != nullptr && size < old)
        account->Give(old - size);
    moved->size = size;
    return moved + 1;
}

int countedSize(void *p)
{
    return p == nullptr ? 0 : static_cast<int>(headOf(p)->size);
}

int countedRoundup(int n)
{
    return baseMethods.xRoundup(n);
}

int countedInit(void *data)
{
    return baseMethods.xInit(data);
}

void countedShutdown(void *data)
{
    baseMethods.xShutdown(data);
}

// The allocator goes in before SQLite starts: at the program's start, ahead of any connection.
// SQLite's own memory statistics are switched off with it: they would put every allocation and
// free of every connection behind one process-wide lock, and this counting replaces them.
bool installCountingAllocator()
{
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_GETMALLOC, &baseMethods) != SQLITE_OK ||
        baseMethods.xMalloc == nullptr)
        return false;
    static const sqlite3_mem_methods counted = {
        countedMalloc,  countedFree, countedRealloc,  countedSize,
        countedRoundup, countedInit, countedShutdown, nullptr,
    };
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) != SQLITE_OK)
        return false;
    return sqlite3_initialize() == SQLITE_OK;
}

const bool countingInstalled = installCountingAllocator();

} // namespace

SqlMemoryAccount::SqlMemoryAccount(std::shared_ptr<Shared> shared, std::shared_ptr<Share> share)
    : shared_(std::move(shared)), share_(std::move(share))
{
}

bool SqlMemoryAccount::Take(std::size_t bytes)
{
    if (!takeWithin(share_->used, share_->limit, bytes)) {
        refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    if (!takeWithin(shared_->used, shared_->limit, bytes)) {
        share_->used.fetch_sub(bytes, std::memory_order_relaxed);
        refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    const std::size_t now = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return true;
}

void SqlMemoryAccount::Give(std::size_t bytes)
{
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    share_->used.fetch_sub(bytes, std::memory_order_relaxed);
    shared_->used.fetch_sub(bytes, std::memory_order_relaxed);
}

bool SqlMemoryAccount::TakeBlock(std::size_t bytes)
{
    if (!Take(bytes))
        return false;
    refs_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void SqlMemoryAccount::FreeBlock(std::size_t bytes)
{
    Give(bytes);
    unref();
}

void SqlMemoryAccount::unref()
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

SqlMemoryBudget::SqlMemoryBudget(SqlMemoryLimits limits)
    : limits_(limits), shared_(std::make_shared<SqlMemoryAccount::Shared>(limits.total))
{
}

SqlMemoryBudget::~SqlMemoryBudget() = default;

SqlMemoryAccountPtr SqlMemoryBudget::Open(OwnerId owner)
{
    std::shared_ptr<SqlMemoryAccount::Share> share;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        std::weak_ptr<SqlMemoryAccount::Share> &slot = shared_->shares[owner];
        share = slot.lock();
        if (!share) {
            share = std::make_shared<SqlMemoryAccount::Share>(limits_.perConnection);
            slot = share;
            // Connections come and go: forget the shares nobody holds any more.
            for (auto it = shared_->shares.begin(); it != shared_->shares.end();)
                it = it->second.expired() ? shared_->shares.erase(it) : std::next(it);
        }
    }
    return SqlMemoryAccountPtr(new SqlMemoryAccount(shared_, std::move(share)),
                               [](SqlMemoryAccount *account) { account->unref(); });
}

std::size_t SqlMemoryBudget::Used() const
{
    return shared_->used.load(std::memory_order_relaxed);
}

std::size_t SqlMemoryBudget::UsedBy(OwnerId owner) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto it = shared_->shares.find(owner);
    if (it == shared_->shares.end())
        return 0;
    std::shared_ptr<SqlMemoryAccount::Share> share = it->second.lock();
    return share ? share->used.load(std::memory_order_relaxed) : 0;
}

SqlMemoryScope::SqlMemoryScope(SqlMemoryAccount *account) : previous_(currentAccount)
{
    currentAccount = account;
}

SqlMemoryScope::~SqlMemoryScope()
{
    currentAccount = previous_;
}

SqlStopScope::SqlStopScope(const std::atomic<bool> *stop) : previous_(currentStop)
{
    currentStop = stop;
}

SqlStopScope::~SqlStopScope()
{
    currentStop = previous_;
}

bool SqlMemoryCounted()
{
    return countingInstalled;
}

void ReturnFreedMemory(std::size_t bytes)
{
    // Trimming walks the allocator's free memory: once per few megabytes freed is enough.
    constexpr std::size_t kReturnAfter = std::size_t{4} << 20;
    static std::atomic<std::size_t> freedSince{0};
    if (freedSince.fetch_add(bytes, std::memory_order_relaxed) + bytes < kReturnAfter)
        return;
    freedSince.store(0, std::memory_order_relaxed);
#ifdef QUVARO_SANITIZER_ALLOCATOR
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
#endif
}

} // namespace sk2server
