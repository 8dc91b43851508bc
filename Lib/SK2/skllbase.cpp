// The Skerry client base: pooled memory, helpers, lists, locks, events, threads, components.
#include "skllbase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <typeinfo>

#include "skllexcp.h"
#include "vcl/SysUtils.h"

// =============================================================================================
// Pooled memory

namespace {

// Every slot (back offset plus item) is a multiple of this many bytes.
constexpr std::uint32_t kSlotAlign = 16;

std::uint32_t RoundUp(std::uint64_t v, std::uint32_t to)
{
    // Rounds up to a multiple of To: RoundUp(34, 16) is 48.
    return static_cast<std::uint32_t>((v + to - 1) / to * to);
}

// The link at offset 0 of a block.
unsigned char *NextBlock(const unsigned char *block)
{
    unsigned char *next;
    // Read through memcpy, so the block link needs no particular alignment.
    std::memcpy(static_cast<void *>(&next), block, sizeof next);
    return next;
}

// Changes by Delta the count of items in use that a block's header keeps (at +8).
void CountInUse(unsigned char *block, std::int32_t delta)
{
    std::uint32_t inUse;
    std::memcpy(&inUse, block + 8, sizeof inUse);
    // Unsigned arithmetic: a Delta of -1 wraps to subtracting one.
    inUse += static_cast<std::uint32_t>(delta);
    std::memcpy(block + 8, &inUse, sizeof inUse);
}

} // namespace

TskMemoryPool::TskMemoryPool(std::uint32_t itemSize, std::uint32_t itemsPerBlock)
{
    // Items far beyond the largest class would make blocks the 16-bit back offsets cannot span
    // in a useful way; nothing in the client asks for them.
    if (itemSize > 0x40000000u)
        throw std::length_error("pool item size too large");
    // An item must be able to hold the free-list link written into its first bytes, hence the
    // floor of kMinItemSize.
    itemSize_ = std::max(itemSize, kMinItemSize);
    // Each slot is a 2-byte back offset followed by the item, rounded to 16: a 32-byte item takes
    // 34, so a 48-byte slot.
    slotSize_ = RoundUp(std::uint64_t(itemSize_) + 2, kSlotAlign);
    // At least one item per block. When the block would pass kMaxBlockSize, fewer items are used,
    // but never fewer than one, so a single large item can still make a block past that size.
    std::uint64_t items = std::max<std::uint32_t>(itemsPerBlock, 1);
    if (items * slotSize_ + kBlockHeader > kMaxBlockSize)
        items = std::max<std::uint64_t>((kMaxBlockSize - kBlockHeader) / slotSize_, 1);
    itemsPerBlock_ = static_cast<std::uint32_t>(items);
    blockSize_ = static_cast<std::uint32_t>(items * slotSize_ + kBlockHeader);
}

TskMemoryPool::~TskMemoryPool()
{
    unsigned char *block = firstBlock_;
    while (block) {
        unsigned char *next = NextBlock(block);
        std::free(block);
        block = next;
    }
}

void TskMemoryPool::AddBlock()
{
    auto *block = static_cast<unsigned char *>(std::malloc(blockSize_));
    if (!block)
        throw std::bad_alloc();
    // Header: the link to the previous newest block at offset 0 and the in-use count at +8, both
    // written with memcpy.
    std::memcpy(block, &firstBlock_, sizeof firstBlock_);
    const std::uint32_t zero = 0;
    std::memcpy(block + 8, &zero, sizeof zero);
    // Each slot's back offset; the items are chained so that the block's last item heads the
    // free list and the first item ends it.
    void *link = nullptr;
    for (std::uint32_t k = 0; k < itemsPerBlock_; ++k) {
        // The back offset stored is the distance from the block start to this 2-byte field, so an
        // item's address less 2, less this value, is its block.
        std::uint32_t offsetField = kBlockHeader - 2 + k * slotSize_;
        auto back = static_cast<std::uint16_t>(offsetField);
        std::memcpy(block + offsetField, &back, sizeof back);
        unsigned char *item = block + offsetField + 2;
        std::memcpy(item, &link, sizeof link);
        link = item;
    }
    // The newest block heads the block chain that the destructor and BlockCount walk. Free-list
    // links are overwritten here, so callers reach this only when the free list is empty.
    firstBlock_ = block;
    freeList_ = link;
}

void *TskMemoryPool::Alloc()
{
    // Every pool operation runs under the pool's padlock; the threads' caches avoid taking it for
    // most requests.
    TskPadlockGuard guard(lock_);
    if (!freeList_)
        AddBlock();
    void *item = freeList_;
    // The next free item is read from the link stored in this item's first bytes.
    std::memcpy(&freeList_, item, sizeof freeList_);
    CountInUse(BlockOf(item), 1);
    return item;
}

void TskMemoryPool::Dispose(void *&p)
{
    if (!p)
        return;
    TskPadlockGuard guard(lock_);
    // The item's first bytes become the link to the old head, and the item becomes the new head.
    std::memcpy(p, &freeList_, sizeof freeList_);
    freeList_ = p;
    CountInUse(BlockOf(p), -1);
    // The caller's pointer is nilled, and a nil pointer is accepted as a no-op.
    p = nullptr;
}

void *TskMemoryPool::AllocChain(std::uint32_t count, std::uint32_t &taken)
{
    TskPadlockGuard guard(lock_);
    // At most one block is added, so when the request exceeds a fresh block's items, fewer than
    // Count are taken; Taken reports how many.
    if (!freeList_)
        AddBlock();
    void *first = freeList_;
    void *last = nullptr;
    void *item = freeList_;
    taken = 0;
    // A Count of 0 still takes one item.
    while (item && taken < std::max<std::uint32_t>(count, 1)) {
        CountInUse(BlockOf(item), 1);
        last = item;
        std::memcpy(&item, item, sizeof item);
        ++taken;
    }
    freeList_ = item;
    void *const end = nullptr;
    // The chain's last item is terminated with nil, so the caller can walk it without the count.
    std::memcpy(last, &end, sizeof end);
    return first;
}

void TskMemoryPool::DisposeChain(void *first, std::uint32_t count)
{
    // The first Count items reachable from First must be linked, and each is counted out of its
    // block, so the chain must be at least that long.
    if (!first || count == 0)
        return;
    TskPadlockGuard guard(lock_);
    void *item = first;
    void *last = first;
    for (std::uint32_t i = 0; i < count; ++i) {
        CountInUse(BlockOf(item), -1);
        last = item;
        std::memcpy(&item, item, sizeof item);
    }
    // The whole chain is spliced in front of the free list in its own order, under a single lock.
    std::memcpy(last, &freeList_, sizeof freeList_);
    freeList_ = first;
}

std::uint32_t TskMemoryPool::BlockCount() const
{
    // The const_cast exists only to take the padlock in a const method.
    TskPadlockGuard guard(const_cast<TskPadlock &>(lock_));
    std::uint32_t n = 0;
    for (unsigned char *b = firstBlock_; b; b = NextBlock(b))
        ++n;
    return n;
}

std::uint32_t TskMemoryPool::BlockInUse(const void *item) const
{
    TskPadlockGuard guard(const_cast<TskPadlock &>(lock_));
    std::uint32_t inUse;
    // The block's in-use count sits at +8 of its header, as AddBlock wrote it.
    std::memcpy(&inUse, BlockOf(item) + 8, sizeof inUse);
    return inUse;
}

std::uint16_t TskMemoryPool::BackOffset(const void *item) const
{
    std::uint16_t back;
    // The two bytes just before an item hold the back offset AddBlock stored.
    std::memcpy(&back, static_cast<const unsigned char *>(item) - 2, sizeof back);
    return back;
}

namespace {

// Made once by MakePools; nil after FreePools until they are made again.
TskMemoryPool *g_pools[skPoolCount];
// Published with release after the pools are made, so an acquire load that sees true also sees
// every pool.
std::atomic<bool> g_poolsReady{false};
// Counts the times the pools were freed: an item cached under an older count went with its
// block.
std::atomic<std::uint32_t> g_poolsGeneration{0};
// Serialises making and freeing the pools, and the return of a thread's cache when the thread
// ends.
std::mutex g_poolsMutex;

constexpr std::uint32_t ClassItemSize(int sizeClass)
{
    // Classes 0..31 step by 32 bytes, from 32 to 1024; from class 32 they step by 256: class 32 is
    // 1280, class 33 is 1536.
    if (sizeClass < 32)
        return static_cast<std::uint32_t>(sizeClass + 1) * 32;
    return static_cast<std::uint32_t>(sizeClass - 31) * 256 + 1024;
}

// A class's cache holds what fits in 16 KB, from 1 to 64 items: the small classes, where a
// lock costs most beside the work, keep the most.
constexpr std::uint32_t kCacheClassBytes = 16 * 1024;
constexpr std::uint32_t kCacheClassItems = 64;

struct ClassTable {
    std::uint32_t itemSize[skPoolCount];
    std::uint16_t cacheCapacity[skPoolCount];
};

constexpr ClassTable MakeClassTable()
{
    // Built at compile time. Class 0 (32 bytes) gets 16384 / 32 = 512, cut to 64; class 31 (1024)
    // gets 16; class 32 (1280) gets 12.
    ClassTable table{};
    for (int c = 0; c < skPoolCount; ++c) {
        table.itemSize[c] = ClassItemSize(c);
        table.cacheCapacity[c] = static_cast<std::uint16_t>(
            std::clamp(kCacheClassBytes / ClassItemSize(c), 1u, kCacheClassItems));
    }
    return table;
}

constexpr ClassTable kClasses = MakeClassTable();

void MakePools()
{
    std::lock_guard<std::mutex> guard(g_poolsMutex);
    // Another thread may have made the pools while this one waited for the mutex.
    if (g_poolsReady.load(std::memory_order_relaxed))
        return;
    for (int i = 0; i < skPoolCount; ++i)
        g_pools[i] = new TskMemoryPool(SizeClassItemSize(i), 1024);
    g_poolsReady.store(true, std::memory_order_release);
}

void FreePools()
{
    std::lock_guard<std::mutex> guard(g_poolsMutex);
    if (!g_poolsReady.load(std::memory_order_relaxed))
        return;
    // Cleared before the pools go, so a thread that checks afterwards makes new ones rather than
    // using freed ones.
    g_poolsReady.store(false, std::memory_order_release);
    // The bump makes every thread's cache stale, so its items, which lived in the freed blocks,
    // are dropped and never handed out again.
    g_poolsGeneration.fetch_add(1, std::memory_order_relaxed);
    for (auto &pool : g_pools) {
        delete pool;
        pool = nullptr;
    }
}

inline TskMemoryPool *PoolOfClass(int sizeClass)
{
    // The pools are made on first use when start-up has not made them.
    if (!g_poolsReady.load(std::memory_order_acquire))
        MakePools();
    return g_pools[sizeClass];
}

void *HeapGet(std::size_t size)
{
    // Asks at least one byte, so a nil from malloc always means failure.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// ---------------------------------------------------------------------------------------------
// The threads' caches

enum class CacheState : std::uint8_t {
    // The zero value, which is the state a thread's cache starts in.
    Unused, // nothing cached yet: the first release sets the cache up
    Active,
    // Set once the thread's cache owner has run its destructor.
    Closed, // the thread is ending: releases go straight to the pools
};

// Free items of each class, linked through their first 8 bytes as on a pool's free list; the
// head is the last one released.
struct ThreadCache {
    // Head of each class's chain of cached items.
    void *head[skPoolCount];
    // Items in each chain, held within that class's cache capacity.
    std::uint16_t count[skPoolCount];
    std::uint32_t bytes;      // item bytes held, every class
    std::uint32_t generation; // of the pools the items came from
    CacheState state;
};

// Zero-initialised and without a constructor or destructor, so that reaching it costs nothing
// more than its address; ThreadCacheOwner gives its items back when the thread ends.
thread_local ThreadCache t_cache;

bool CacheCurrent(const ThreadCache &cache)
{
    // Equal generations mean the pools the items came from still exist.
    return cache.generation == g_poolsGeneration.load(std::memory_order_relaxed);
}

// Forgets every item (their pools are gone) and takes up the pools of now.
void DropCache(ThreadCache &cache)
{
    // Nothing is given back: the items' blocks went with the old pools.
    for (int c = 0; c < skPoolCount; ++c) {
        cache.head[c] = nullptr;
        cache.count[c] = 0;
    }
    cache.bytes = 0;
    cache.generation = g_poolsGeneration.load(std::memory_order_relaxed);
}

void ReturnClass(ThreadCache &cache, int sizeClass)
{
    if (cache.count[sizeClass] == 0)
        return;
    // One DisposeChain, so a single lock for the whole class.
    g_pools[sizeClass]->DisposeChain(cache.head[sizeClass], cache.count[sizeClass]);
    cache.bytes -= kClasses.itemSize[sizeClass] * cache.count[sizeClass];
    cache.head[sizeClass] = nullptr;
    cache.count[sizeClass] = 0;
}

// Gives every item back to the pools it came from, when they still exist.
void ReturnCache(ThreadCache &cache)
{
    // With stale or freed pools, the items have no pool to go back to and are only forgotten.
    if (!CacheCurrent(cache) || !g_poolsReady.load(std::memory_order_acquire)) {
        DropCache(cache);
        return;
    }
    for (int c = 0; c < skPoolCount; ++c)
        ReturnClass(cache, c);
}

struct ThreadCacheOwner {
    ~ThreadCacheOwner()
    {
        // Held so that the pools are not freed while the items go back.
        std::lock_guard<std::mutex> guard(g_poolsMutex);
        ReturnCache(t_cache);
        t_cache.state = CacheState::Closed;
    }
    void Own() {}
};

thread_local ThreadCacheOwner t_cacheOwner;

// The paths of PoolGetMem and PoolFreeMem that leave the cache as it is, or set it up, bring
// it up to date, or make room in it.
void *TakeUncached(ThreadCache &cache, int sizeClass)
{
    // Stale items are dropped only when this class has some; either way the item comes from the
    // pool, not from the cache.
    if (cache.count[sizeClass] != 0 && !CacheCurrent(cache))
        DropCache(cache);
    return PoolOfClass(sizeClass)->Alloc();
}

void CacheUncached(ThreadCache &cache, int sizeClass, void *p)
{
    TskMemoryPool *pool = PoolOfClass(sizeClass);
    switch (cache.state) {
    // The thread is ending: the item goes to its pool under the pool's lock.
    case CacheState::Closed:
        pool->Dispose(p);
        return;
    case CacheState::Unused:
        t_cacheOwner.Own(); // its destructor now runs when the thread ends
        // DropCache also records the current generation, so the new cache is current.
        DropCache(cache);
        cache.state = CacheState::Active;
        break;
    case CacheState::Active:
        if (!CacheCurrent(cache))
            DropCache(cache);
        break;
    }
    // A full class goes back whole (one lock for all its items). A full cache gives back whole
    // classes from the largest down until it is three quarters full: the small classes, whose
    // items are the most often asked for, stay.
    const std::uint32_t itemSize = kClasses.itemSize[sizeClass];
    // This class is at its capacity: all its items go back first, leaving room for P.
    if (cache.count[sizeClass] >= kClasses.cacheCapacity[sizeClass])
        ReturnClass(cache, sizeClass);
    // Three quarters of the cache limit: the loop stops as soon as P fits below it, so a later
    // free finds room without another sweep. The class being freed may itself be returned.
    const std::uint32_t kept = skPoolThreadCacheBytes / 4 * 3;
    for (int c = skPoolCount - 1; c >= 0 && cache.bytes + itemSize > kept; --c)
        ReturnClass(cache, c);
    // P goes on the head of its class's chain, linked through its first bytes.
    std::memcpy(p, &cache.head[sizeClass], sizeof(void *));
    cache.head[sizeClass] = p;
    ++cache.count[sizeClass];
    cache.bytes += itemSize;
}

} // namespace

std::uint32_t SizeClassItemSize(int sizeClass)
{
    return ClassItemSize(sizeClass);
}

TskMemoryPool *StandardPool(int sizeClass)
{
    // Nil for a class outside 0 .. skPoolCount - 1.
    if (sizeClass < 0 || sizeClass >= skPoolCount)
        return nullptr;
    return PoolOfClass(sizeClass);
}

std::uint32_t PoolCacheCapacity(int sizeClass)
{
    // 0 while the pools are bypassed, since no cache is used then.
    if (skPoolsBypassed || sizeClass < 0 || sizeClass >= skPoolCount)
        return 0;
    return kClasses.cacheCapacity[sizeClass];
}

void PoolReleaseThreadCache()
{
    // The cache stays Active, so later frees fill it again.
    if (t_cache.state == CacheState::Active)
        ReturnCache(t_cache);
}

void PoolGetMem(void *&p, std::size_t size)
{
    // Bypassed pools and sizes above skMaxPooledSize go straight to the heap, and PoolFreeMem
    // sends them back there by the same test.
    if (skPoolsBypassed || size > skMaxPooledSize) {
        p = HeapGet(size);
        return;
    }
    const int sizeClass = SizeClassOf(static_cast<std::int64_t>(size));
    ThreadCache &cache = t_cache;
    // The fast path pops the class's head without any lock; stale items are never handed out.
    if (cache.count[sizeClass] != 0 && CacheCurrent(cache)) {
        void *item = cache.head[sizeClass];
        std::memcpy(static_cast<void *>(&cache.head[sizeClass]), item, sizeof(void *));
        --cache.count[sizeClass];
        cache.bytes -= kClasses.itemSize[sizeClass];
        p = item;
        return;
    }
    p = TakeUncached(cache, sizeClass);
}

void PoolGetZeroMem(void *&p, std::size_t size)
{
    PoolGetMem(p, size);
    // Only Size bytes are zeroed, not the rest of the class's item.
    std::memset(p, 0, size);
}

// Size must be the size the memory was asked with, since it alone chooses between the heap and a
// class, and which class's list the item joins.
void PoolFreeMem(void *p, std::size_t size)
{
    if (!p)
        return;
    if (skPoolsBypassed || size > skMaxPooledSize) {
        std::free(p);
        return;
    }
    const int sizeClass = SizeClassOf(static_cast<std::int64_t>(size));
    ThreadCache &cache = t_cache;
    const std::uint32_t itemSize = kClasses.itemSize[sizeClass];
    // Pushed onto the cache only when it is Active and current and both the class and the byte
    // limits leave room; every other case goes through CacheUncached.
    if (cache.state == CacheState::Active && CacheCurrent(cache) &&
        cache.count[sizeClass] < kClasses.cacheCapacity[sizeClass] &&
        cache.bytes + itemSize <= skPoolThreadCacheBytes) {
        std::memcpy(p, static_cast<void *>(&cache.head[sizeClass]), sizeof(void *));
        cache.head[sizeClass] = p;
        ++cache.count[sizeClass];
        cache.bytes += itemSize;
        return;
    }
    CacheUncached(cache, sizeClass, p);
}

void PoolReallocMem(void *&p, std::size_t oldSize, std::size_t newSize)
{
    // A nil pointer is a plain allocation.
    if (!p) {
        PoolGetMem(p, newSize);
        return;
    }
    // A new size of 0 frees, and the pointer comes back nil.
    if (newSize == 0) {
        PoolFreeMem(p, oldSize);
        p = nullptr;
        return;
    }
    // When both sizes are above the pooled limit the memory is a heap block, so realloc can grow
    // it in place.
    if (oldSize > skMaxPooledSize && newSize > skMaxPooledSize) {
        void *q = std::realloc(p, newSize);
        if (!q)
            throw std::bad_alloc();
        p = q;
        return;
    }
    // The item already has room for anything of its class. Exact-size heap blocks do not.
    if (!skPoolsBypassed && SizeClassOf(static_cast<std::int64_t>(oldSize)) ==
                                SizeClassOf(static_cast<std::int64_t>(newSize)))
        return;
    void *q;
    PoolGetMem(q, newSize);
    // Only the smaller of the two sizes is copied. A heap block that shrinks into a class is
    // copied into a pooled item and then freed with std::free, since its old size passes the
    // limit.
    std::memcpy(q, p, std::min(oldSize, newSize));
    PoolFreeMem(p, oldSize);
    p = q;
}

// =============================================================================================
// Tick timers

void StartTickTimer(TskTickTimer &timer, std::int32_t timeout)
{
    // -1 never expires.
    if (timeout == -1) {
        timer.StartTick = 0;
        timer.ExpireTick = 0;
        timer.Infinite = true;
        return;
    }
    // Other timeouts are clamped to 1 ms .. 1 hour: 0 or a negative becomes 1, and 5000000 becomes
    // 3600000.
    std::int32_t interval = ClampInt(timeout, 1, 3600000);
    timer.StartTick = win::GetTickCount();
    // The sum may wrap past 2^32, which TickTimerExpired detects by ExpireTick being below
    // StartTick.
    timer.ExpireTick = timer.StartTick + static_cast<std::uint32_t>(interval);
    timer.Infinite = false;
}

bool TickTimerExpired(const TskTickTimer &timer)
{
    if (timer.Infinite)
        return false;
    std::uint32_t now = win::GetTickCount();
    // Without a wrap, a tick below the start counts as expired, since the counter can only have
    // got there by wrapping.
    if (timer.ExpireTick >= timer.StartTick)
        return now < timer.StartTick || now >= timer.ExpireTick;
    // The interval wraps past 2^32: inside means at or after the start, or before the expiry.
    return !(now >= timer.StartTick || now < timer.ExpireTick);
}

// =============================================================================================
// Compares and arithmetic

namespace {

template <class T> int Three(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

inline unsigned char Upper(unsigned char c)
{
    // Only ASCII 'a'..'z' are folded; other bytes compare as they are.
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

int CompareCut(std::string_view s1, std::string_view s2, int maxLen, bool noCase)
{
    // A maxLen of 0 or below compares nothing and gives 0.
    std::size_t limit = maxLen > 0 ? static_cast<std::size_t>(maxLen) : 0;
    std::size_t n1 = std::min(s1.size(), limit);
    std::size_t n2 = std::min(s2.size(), limit);
    std::size_t n = std::min(n1, n2);
    for (std::size_t i = 0; i < n; ++i) {
        auto c1 = static_cast<unsigned char>(s1[i]);
        auto c2 = static_cast<unsigned char>(s2[i]);
        if (noCase) {
            c1 = Upper(c1);
            c2 = Upper(c2);
        }
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
    }
    // A common prefix orders the shorter first. Against "abd" with maxLen 2, "abc" gives 0, since
    // only "ab" is compared.
    return Three(n1, n2);
}

} // namespace

int CompareByte(std::uint8_t a, std::uint8_t b)
{
    return Three(a, b);
}
int CompareShortInt(std::int8_t a, std::int8_t b)
{
    return Three(a, b);
}
int CompareWord(std::uint16_t a, std::uint16_t b)
{
    return Three(a, b);
}
int CompareSmallInt(std::int16_t a, std::int16_t b)
{
    return Three(a, b);
}
int CompareCardinal(std::uint32_t a, std::uint32_t b)
{
    return Three(a, b);
}
int CompareInteger(std::int32_t a, std::int32_t b)
{
    return Three(a, b);
}
int CompareIntPtr(std::intptr_t a, std::intptr_t b)
{
    return Three(a, b);
}

int CompareUInt64(std::uint32_t lowA, std::uint32_t highA, std::uint32_t lowB, std::uint32_t highB)
{
    // The high words decide, and the low words only break ties, which gives unsigned 64-bit order.
    int c = Three(highA, highB);
    return c != 0 ? c : Three(lowA, lowB);
}

int CompareBytes(const void *a, const void *b, std::size_t len)
{
    auto *pa = static_cast<const unsigned char *>(a);
    auto *pb = static_cast<const unsigned char *>(b);
    for (std::size_t i = 0; i < len; ++i) {
        // Bytes are compared unsigned; a length of 0 gives 0.
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
    }
    return 0;
}

int CompareShortStr(std::string_view s1, std::string_view s2, int maxLen)
{
    return CompareCut(s1, s2, maxLen, false);
}

int CompareShortStrNoCase(std::string_view s1, std::string_view s2, int maxLen)
{
    return CompareCut(s1, s2, maxLen, true);
}

std::int32_t IntMin(std::int32_t a, std::int32_t b)
{
    return a < b ? a : b;
}
std::int32_t IntMax(std::int32_t a, std::int32_t b)
{
    return a > b ? a : b;
}
std::int32_t ClampInt(std::int32_t v, std::int32_t min, std::int32_t max)
{
    // A value at or below Min gives Min; otherwise the smaller of it and Max.
    return v <= min ? min : IntMin(v, max);
}
int ApplyAscending(bool ascend, int cmp)
{
    return ascend ? cmp : -cmp;
}
std::int32_t ValueOrDefault(std::int32_t v, std::int32_t def)
{
    return v != 0 ? v : def;
}

// =============================================================================================
// Short strings

namespace {

// Length byte and NUL of the shared empty pooled string.
std::uint8_t g_emptyShortString[2] = {0, 0};

} // namespace

void ShStrAssign(std::uint8_t *s, std::size_t capacity, std::string_view t)
{
    // S must have room for its length byte plus Capacity characters; Capacity is capped at 255 to
    // fit the length byte. No NUL is written.
    capacity = std::min<std::size_t>(capacity, 255);
    std::size_t n = std::min(t.size(), capacity);
    if (n)
        std::memcpy(s + 1, t.data(), n);
    s[0] = static_cast<std::uint8_t>(n);
}

void ShStrAppend(std::uint8_t *s, std::size_t capacity, std::string_view t)
{
    capacity = std::min<std::size_t>(capacity, 255);
    // A length byte above Capacity is treated as Capacity. With capacity 10 and length 8,
    // appending "abcd" adds "ab", and the length becomes 10.
    std::size_t len = std::min<std::size_t>(s[0], capacity);
    std::size_t n = std::min(t.size(), capacity - len);
    if (n)
        std::memcpy(s + 1 + len, t.data(), n);
    s[0] = static_cast<std::uint8_t>(len + n);
}

void ShStrAppendChar(std::uint8_t *s, std::size_t capacity, char c)
{
    ShStrAppend(s, capacity, std::string_view(&c, 1));
}

TskPShortString ShStrNew(std::string_view s)
{
    // The empty string is a shared static that is never pooled; ShStrFree recognises it and leaves
    // it be.
    if (s.empty())
        return g_emptyShortString;
    std::size_t n = std::min<std::size_t>(s.size(), 255);
    std::uint8_t *p;
    // Two extra bytes: the length byte and a closing NUL. Text over 255 characters is cut.
    PoolGetMem(p, n + 2);
    p[0] = static_cast<std::uint8_t>(n);
    std::memcpy(p + 1, s.data(), n);
    p[n + 1] = 0;
    return p;
}

void ShStrFree(TskPShortString &p)
{
    // The pooled size is worked out again from the length byte, so that byte must keep the value
    // it had when the string was made, or the item would be returned to the wrong class.
    if (p && p != g_emptyShortString)
        PoolFreeMem(p, std::size_t(p[0]) + 2);
    p = nullptr;
}

bool ShStrIsSharedEmpty(const std::uint8_t *p)
{
    return p == g_emptyShortString;
}

char *ShStrToPChar(char *dest, std::size_t destSize, std::string_view s)
{
    if (!dest || destSize == 0)
        return dest;
    // The text is cut to destSize - 1 and always NUL-terminated; a nil or zero-size buffer is
    // returned untouched.
    std::size_t n = std::min(s.size(), destSize - 1);
    if (n)
        std::memcpy(dest, s.data(), n);
    dest[n] = '\0';
    return dest;
}

// =============================================================================================
// Names, paths, validators, bits

void FindExtAndPathSep(std::string_view path, int &dotPos, int &sepPos)
{
    // Positions are 1-based, counted from the start of the path. Without a dot, dotPos is len + 1;
    // without a backslash, sepPos is 0.
    const int len = static_cast<int>(path.size());
    dotPos = len + 1;
    sepPos = 0;
    bool dotPossible = true;
    for (int i = len; i >= 1; --i) {
        char c = path[static_cast<std::size_t>(i - 1)];
        // Only a backslash separates; the scan runs from the end and stops at the last one.
        if (c == '\\') {
            sepPos = i;
            break;
        }
        // Only the last dot after the separator counts. In "C:\data\cust.db" the dot is at 13 and
        // the separator at 8.
        if (c == '.' && dotPossible) {
            dotPos = i;
            dotPossible = false;
        }
    }
}

void ExtractTableName(std::string_view path, TskNetName &name)
{
    name.Assign(ExtractTableName(path));
}

std::string ExtractTableName(std::string_view path)
{
    int dotPos, sepPos;
    FindExtAndPathSep(path, dotPos, sepPos);
    std::size_t start = static_cast<std::size_t>(sepPos);
    // For "C:\data\cust.db", this starts at index 8 and takes 13 - 1 - 8 = 4 characters, giving
    // "cust". Names are cut to 31 characters.
    std::size_t count = static_cast<std::size_t>(std::max(dotPos - 1 - sepPos, 0));
    return std::string(path.substr(start, std::min<std::size_t>(count, 31)));
}

bool IsValidName(std::string_view s, int maxLen)
{
    if (s.empty() || static_cast<std::int64_t>(s.size()) > maxLen)
        return false;
    // Any one of these characters makes the name invalid.
    return s.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

bool IsValidExtension(std::string_view ext)
{
    // Only the first three characters are tested, with a limit of 3; an empty extension is
    // invalid.
    return IsValidName(ext.substr(0, 3), 3);
}

bool IsPathLikeName(std::string_view name)
{
    // A drive colon or backslash, or a bare "." or "..", marks a path rather than a name.
    return name.find_first_of(":\\") != std::string_view::npos || name == "." || name == "..";
}

bool IsValidBlockSize(std::int64_t size)
{
    return size == 4096 || size == 8192 || size == 16384 || size == 32768 || size == 65536;
}

bool IsValidKeyLength(std::int32_t len)
{
    // Only the low 16 bits of the length are tested against 1..1024.
    auto v = static_cast<std::uint16_t>(len);
    return v >= 1 && v <= 1024;
}

void BitSet(void *bits, std::uint32_t n)
{
    // Bit N lies in byte N / 8, least significant bit first: N = 10 is byte 1, mask 0x04.
    static_cast<std::uint8_t *>(bits)[n >> 3] |= static_cast<std::uint8_t>(1u << (n & 7));
}

void BitClear(void *bits, std::uint32_t n)
{
    static_cast<std::uint8_t *>(bits)[n >> 3] &= static_cast<std::uint8_t>(~(1u << (n & 7)));
}

bool BitIsSet(const void *bits, std::uint32_t n)
{
    return (static_cast<const std::uint8_t *>(bits)[n >> 3] >> (n & 7)) & 1u;
}

void BitSetAll(void *bits, std::uint32_t count)
{
    // Whole bytes are filled: a count of 10 sets 2 bytes, so bits 10..15 are set too.
    std::memset(bits, 0xFF, (std::size_t(count) + 7) / 8);
}

// =============================================================================================
// Base objects

namespace {

std::string Demangle(const char *mangled)
{
    int status = 0;
    char *name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // The mangled name is kept when demangling fails; free of a nil is a no-op.
    std::string result = (status == 0 && name) ? name : mangled;
    std::free(name);
    return result;
}

} // namespace

void TskObject::Free()
{
    // BeforeDestruction runs while the object is whole and its overrides still apply; the
    // destructors then run in delete.
    BeforeDestruction();
    delete this;
}

void *TskObject::operator new(std::size_t size)
{
    void *p;
    // Pooled allocation; the sized delete passes the same size back, so PoolFreeMem picks the same
    // class.
    PoolGetMem(p, size);
    return p;
}

void TskObject::operator delete(void *p, std::size_t size)
{
    PoolFreeMem(p, size);
}

void TskPersistent::Assign(const TskPersistent *source)
{
    // The base accepts no source, so it always throws, naming both types; subclasses that accept
    // some sources fall back here for the rest.
    std::string from = source ? Demangle(typeid(*source).name()) : "nil";
    throw EConvertError(
        Format("Cannot assign a %s to a %s", {from, Demangle(typeid(*this).name())}));
}

void *TskPersistent::operator new(std::size_t size)
{
    void *p;
    PoolGetMem(p, size);
    return p;
}

void TskPersistent::operator delete(void *p, std::size_t size)
{
    PoolFreeMem(p, size);
}

// =============================================================================================
// List items

TskListItem::~TskListItem()
{
    // Reached directly by delete: leave the lists now (by identity; the subclass parts are gone,
    // so no key is compared).
    LeaveAllLists();
}

void TskListItem::BeforeDestruction()
{
    LeaveAllLists();
}

void TskListItem::LeaveAllLists()
{
    if (!holdingLists_)
        return;
    // Set before the lists are left, so TakeOut and Clear, if they reach this item meanwhile,
    // leave it alone.
    removing_ = true;
    TskList *holders = holdingLists_;
    for (std::int32_t i = holders->Count() - 1; i >= 0; --i) {
        auto *entry = static_cast<TskIntListItem *>(holders->Items(i));
        // Each holder entry keeps the holding list's address as its integer key.
        auto *list = reinterpret_cast<TskList *>(entry->KeyAsInt());
        TskReadWritePortal *portal = list->Portal();
        // Each list is changed under its own portal's write lock, when it has one.
        if (portal)
            portal->BeginWrite();
        list->Forget(this);
        if (portal)
            portal->EndWrite();
    }
    // The field is nilled before the holders list is freed, so nothing that runs meanwhile finds a
    // list half torn down.
    holdingLists_ = nullptr;
    holders->Free();
}

std::int32_t TskListItem::HoldingListCount() const
{
    return holdingLists_ ? holdingLists_->Count() : 0;
}

bool TskListItem::HeldBy(const TskList *list) const
{
    // Looked up by the list's address as an integer key.
    return holdingLists_ && holdingLists_->IndexOfInt(reinterpret_cast<std::intptr_t>(list)) >= 0;
}

void TskListItem::AddHolder(TskList *list)
{
    if (!holdingLists_)
        holdingLists_ = new TskList;
    if (HeldBy(list))
        return;
    auto *entry = new TskIntListItem(reinterpret_cast<std::intptr_t>(list));
    // Holder entries keep no holder lists of their own; without this, inserting an entry would
    // record the holders list on the entry.
    entry->SetMaintainLinks(false);
    holdingLists_->Insert(entry);
}

void TskListItem::RemoveHolder(TskList *list)
{
    if (!holdingLists_)
        return;
    auto key = reinterpret_cast<std::intptr_t>(list);
    // Deleting by key frees the entry, since entries do not keep links.
    holdingLists_->Delete(&key);
}

std::int32_t TskIntListItem::Compare(const void *key) const
{
    // Key against the item's own key, so a negative result means the key sorts before this item,
    // as Search expects.
    return CompareIntPtr(*static_cast<const std::intptr_t *>(key), key_);
}

TskStrListItem::TskStrListItem(std::string_view key) : key_(ShStrNew(key))
{
}

TskStrListItem::~TskStrListItem()
{
    ShStrFree(key_);
}

std::int32_t TskStrListItem::Compare(const void *key) const
{
    // Keys are short strings, length byte first, compared case-sensitively up to 255 characters.
    return CompareShortStr(ShStrView(static_cast<const std::uint8_t *>(key)), ShStrView(key_), 255);
}

std::int32_t TskUCStrListItem::Compare(const void *key) const
{
    return CompareShortStrNoCase(ShStrView(static_cast<const std::uint8_t *>(key)), ShStrView(key_),
                                 255);
}

// =============================================================================================
// Lists

TskList::TskList() = default;

TskList::~TskList()
{
    // Items are cleared first, freeing those no other list holds, and then the slot array, freed
    // with the size it was taken with.
    Clear();
    PoolFreeMem(items_, sizeof(TskListItem *) * static_cast<std::size_t>(allocated_));
}

std::int32_t TskList::Search(const void *key, bool &found) const
{
    std::int32_t low = 0;
    std::int32_t high = count_ - 1;
    found = false;
    while (low <= high) {
        std::int32_t middle = low + (high - low) / 2;
        // Needs the items in ascending Compare order. When the key is absent, the result is the
        // position where it would be inserted.
        std::int32_t c = items_[middle]->Compare(key);
        if (c == 0) {
            found = true;
            return middle;
        }
        if (c < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return low;
}

void TskList::SetCapacity(std::int32_t capacity)
{
    // Never below Count. A smaller request only raises the target used by the next growth, and
    // nothing shrinks.
    capacity = std::max(capacity, count_);
    if (capacity <= allocated_) {
        capacity_ = std::max(capacity_, capacity);
        return;
    }
    TskListItem **grown;
    // Zero-filled pooled storage of exactly the new capacity; the old array goes back with its own
    // size.
    PoolGetZeroMem(grown, sizeof(TskListItem *) * static_cast<std::size_t>(capacity));
    if (count_)
        std::memcpy(grown, items_, sizeof(TskListItem *) * static_cast<std::size_t>(count_));
    PoolFreeMem(items_, sizeof(TskListItem *) * static_cast<std::size_t>(allocated_));
    items_ = grown;
    allocated_ = capacity;
    capacity_ = capacity;
}

bool TskList::Insert(TskListItem *item)
{
    if (!item)
        return false;
    // One item cannot be recorded twice by the same list: its holder entry would be lost with
    // the first slot deleted, leaving the second dangling.
    if (item->maintainLinks_ && item->HeldBy(this))
        return false;
    std::int32_t pos;
    if (count_ == 0) {
        pos = 0;
    } else if (!sorted_) {
        pos = count_;
    } else {
        bool found;
        // A key already present in a sorted list is rejected.
        pos = Search(item->Key(), found);
        if (found)
            return false;
    }
    if (count_ >= allocated_)
        SetCapacity(count_ < capacity_ ? capacity_ : capacity_ + kGrowBy);
    // The tail is shifted one slot right to open Pos.
    std::memmove(items_ + pos + 1, items_ + pos,
                 sizeof(TskListItem *) * static_cast<std::size_t>(count_ - pos));
    items_[pos] = item;
    ++count_;
    if (item->maintainLinks_)
        item->AddHolder(this);
    return true;
}

std::int32_t TskList::IndexOf(const void *key) const
{
    if (count_ == 0)
        return -1;
    if (sorted_) {
        bool found;
        std::int32_t pos = Search(key, found);
        return found ? pos : -1;
    }
    for (std::int32_t i = 0; i < count_; ++i) {
        // Empty slots are skipped in the linear search of an unsorted list.
        if (items_[i] && items_[i]->Compare(key) == 0)
            return i;
    }
    return -1;
}

std::int32_t TskList::IndexOfStr(std::string_view key) const
{
    // Made into a short string because the string items compare against length-prefixed keys.
    TskShortStr k(key);
    return IndexOf(k.Bytes);
}

TskListItem *TskList::Items(std::int32_t index) const
{
    if (index < 0 || index >= count_)
        return nullptr;
    return items_[index];
}

void TskList::TakeOut(std::int32_t index, bool freeItem)
{
    // Ignored during Clear, which frees by position itself, and for an index out of range.
    if (clearing_ || index < 0 || index >= count_)
        return;
    TskListItem *item = items_[index];
    std::memmove(items_ + index, items_ + index + 1,
                 sizeof(TskListItem *) * static_cast<std::size_t>(count_ - index - 1));
    --count_;
    items_[count_] = nullptr;
    // An item that is leaving all its lists is already gone from this one's records and is left to
    // finish on its own.
    if (!item || item->removing_)
        return;
    if (item->maintainLinks_) {
        item->RemoveHolder(this);
        // An item held by several lists is freed only when its last holder lets it go.
        if (freeItem && item->HoldingListCount() == 0)
            item->Free();
    } else if (freeItem) {
        item->Free();
    }
}

void TskList::Delete(const void *key)
{
    TakeOut(IndexOf(key), true);
}

void TskList::DeleteAt(std::int32_t index)
{
    TakeOut(index, true);
}

void TskList::Remove(const void *key)
{
    TakeOut(IndexOf(key), false);
}

void TskList::RemoveAt(std::int32_t index)
{
    TakeOut(index, false);
}

void TskList::Clear()
{
    if (clearing_)
        return;
    clearing_ = true;
    for (std::int32_t i = count_ - 1; i >= 0; --i) {
        TskListItem *item = items_[i];
        items_[i] = nullptr;
        // The count shrinks with each step, so an item that leaves lists during its Free sees this
        // list without the slots already handled.
        count_ = i;
        // A slot emptied by an item destroyed meanwhile (see Forget).
        if (!item || item->removing_)
            continue;
        if (item->maintainLinks_) {
            item->RemoveHolder(this);
            if (item->HoldingListCount() == 0)
                item->Free();
        } else {
            item->Free();
        }
    }
    count_ = 0;
    clearing_ = false;
}

void TskList::Forget(TskListItem *item)
{
    for (std::int32_t i = count_ - 1; i >= 0; --i) {
        // Matched by identity: no Compare runs, since the item may be part-destroyed.
        if (items_[i] != item)
            continue;
        if (clearing_) {
            // Clear walks by position: leave the slot in place, empty.
            items_[i] = nullptr;
        } else {
            std::memmove(items_ + i, items_ + i + 1,
                         sizeof(TskListItem *) * static_cast<std::size_t>(count_ - i - 1));
            --count_;
            items_[count_] = nullptr;
        }
        return;
    }
}

void TskList::SetSorted(bool value)
{
    // Sorting can be switched on only while the list is empty, where the order is known to hold;
    // otherwise the call is ignored.
    if (!value)
        sorted_ = false;
    else if (count_ == 0)
        sorted_ = true;
}

// =============================================================================================
// Pointer and handle lists, queue

TskPointerList::TskPointerList()
{
    // Starts with 64 zeroed slots.
    Grow(64);
}

TskPointerList::~TskPointerList()
{
    PoolFreeMem(items_, sizeof(void *) * static_cast<std::size_t>(capacity_));
}

void TskPointerList::Grow(std::int32_t capacity)
{
    void **grown;
    // Zero-filled, so slots past the count read as nil.
    PoolGetZeroMem(grown, sizeof(void *) * static_cast<std::size_t>(capacity));
    if (count_)
        std::memcpy(grown, items_, sizeof(void *) * static_cast<std::size_t>(count_));
    PoolFreeMem(items_, sizeof(void *) * static_cast<std::size_t>(capacity_));
    items_ = grown;
    capacity_ = capacity;
}

void TskPointerList::Assign(const TskPersistent *source)
{
    auto *other = dynamic_cast<const TskPointerList *>(source);
    if (!other) {
        // Any other kind of source goes to the base, which throws.
        TskPersistent::Assign(source);
        return;
    }
    if (other == this)
        return;
    Empty();
    // Only the other list's counted entries are copied, in order.
    for (std::int32_t i = 0; i < other->count_; ++i)
        Append(other->items_[i]);
}

bool TskPointerList::Append(void *p)
{
    // Grows 64 slots at a time; always true.
    if (count_ == capacity_)
        Grow(capacity_ + 64);
    items_[count_++] = p;
    return true;
}

void *TskPointerList::Items(std::int32_t index) const
{
    return (index >= 0 && index < count_) ? items_[index] : nullptr;
}

void TskPointerList::SetItems(std::int32_t index, void *p)
{
    // An index out of range is ignored.
    if (index >= 0 && index < count_)
        items_[index] = p;
}

void TskPointerList::SetCount(std::int32_t count)
{
    if (count < 0)
        return;
    // Capacity grows in multiples of 64: a count of 100 allocates 128.
    if (count > capacity_)
        Grow((count + 63) / 64 * 64);
    // Slots dropped now come back empty if the count grows again.
    for (std::int32_t i = count; i < count_; ++i)
        items_[i] = nullptr;
    count_ = count;
}

void TskPointerList::Empty()
{
    // The whole capacity is zeroed, not just the counted part.
    std::memset(items_, 0, sizeof(void *) * static_cast<std::size_t>(capacity_));
    count_ = 0;
}

TskHandleList::TskHandleList()
{
    Grow(64);
}

TskHandleList::~TskHandleList()
{
    // The list owns its handles: each one is closed before the array is freed.
    DeleteAll();
    PoolFreeMem(items_, sizeof(win::HANDLE) * static_cast<std::size_t>(capacity_));
}

void TskHandleList::Grow(std::int32_t capacity)
{
    win::HANDLE *grown;
    PoolGetZeroMem(grown, sizeof(win::HANDLE) * static_cast<std::size_t>(capacity));
    if (count_)
        std::memcpy(grown, items_, sizeof(win::HANDLE) * static_cast<std::size_t>(count_));
    PoolFreeMem(items_, sizeof(win::HANDLE) * static_cast<std::size_t>(capacity_));
    items_ = grown;
    capacity_ = capacity;
}

void TskHandleList::Append(win::HANDLE handle)
{
    if (count_ == capacity_)
        Grow(capacity_ + 64);
    items_[count_++] = handle;
}

win::HANDLE TskHandleList::Items(std::int32_t index) const
{
    return (index >= 0 && index < count_) ? items_[index] : nullptr;
}

void TskHandleList::DeleteAll()
{
    while (count_ > 0) {
        --count_;
        // Closed from the last handle back to the first.
        win::CloseHandle(items_[count_]);
        items_[count_] = nullptr;
    }
}

void TskHandleList::RemoveAt(std::int32_t index)
{
    if (index < 0 || index >= count_)
        return;
    // Removes the handle without closing it; the caller takes it over.
    std::memmove(items_ + index, items_ + index + 1,
                 sizeof(win::HANDLE) * static_cast<std::size_t>(count_ - index - 1));
    --count_;
    items_[count_] = nullptr;
}

TskQueue::TskQueue() : list_(new TskList)
{
    // Unsorted, so items keep their arrival order and Dequeue takes the oldest.
    list_->SetSorted(false);
}

TskQueue::~TskQueue()
{
    list_->Free();
}

void TskQueue::Enqueue(TskListItem *item)
{
    // The list refuses a nil item or one it already holds, and the result is not reported.
    list_->Insert(item);
}

TskListItem *TskQueue::Dequeue()
{
    TskListItem *item = list_->Items(0);
    // The item is only removed, not freed; the caller owns it from now on.
    if (item)
        list_->RemoveAt(0);
    return item;
}

// =============================================================================================
// Readers/writer portal

void TskReadWritePortal::BeginRead()
{
    const std::uint32_t me = win::GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mutex_);
    // The writing thread may read its own data, and that only nests.
    if (writerActive_ && writerThread_ == me) {
        ++writerReadNesting_;
        return;
    }
    // New readers wait whenever a writer is waiting, so a stream of readers cannot hold a writer
    // off.
    if (!writerActive_ && waitingWriters_ == 0) {
        ++activeReaders_;
        return;
    }
    ++waitingReaders_;
    const std::uint64_t batch = readerBatch_;
    // Waiters are admitted as a batch: EndWrite counts them in as active and bumps the batch
    // number they wait on.
    readersCv_.wait(lock, [&] { return readerBatch_ != batch; });
}

void TskReadWritePortal::BeginWrite()
{
    const std::uint32_t me = win::GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mutex_);
    // Writes nest on the thread that holds the portal.
    if (writerActive_ && writerThread_ == me) {
        ++writeNesting_;
        return;
    }
    if (!writerActive_ && activeReaders_ == 0) {
        writerActive_ = true;
    } else {
        ++waitingWriters_;
        // AdmitNextWriter marks the portal as written before waking, so no reader or writer can
        // slip in before this thread takes it.
        writersCv_.wait(lock, [&] { return writerGrants_ > 0; });
        --writerGrants_;
    }
    writerThread_ = me;
    writerReadNesting_ = 0;
    writeNesting_ = 1;
}

void TskReadWritePortal::AdmitNextWriter()
{
    --waitingWriters_;
    writerActive_ = true;
    ++writerGrants_;
    writersCv_.notify_one();
}

void TskReadWritePortal::EndRead()
{
    const std::uint32_t me = win::GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(mutex_);
    // The writer's own reads only unwind their nesting.
    if (writerActive_ && writerThread_ == me) {
        if (writerReadNesting_ > 0)
            --writerReadNesting_;
        return;
    }
    if (activeReaders_ > 0)
        --activeReaders_;
    // The last reader out hands the portal to a waiting writer.
    if (activeReaders_ == 0 && waitingWriters_ > 0 && !writerActive_)
        AdmitNextWriter();
}

void TskReadWritePortal::EndWrite()
{
    const std::uint32_t me = win::GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(mutex_);
    // An EndWrite from a thread that does not hold the portal is ignored.
    if (!writerActive_ || writerThread_ != me)
        return;
    if (--writeNesting_ > 0)
        return;
    writerActive_ = false;
    writerThread_ = 0;
    // On release, waiting readers go first and a waiting writer only when none wait, so readers
    // and writers take turns.
    if (waitingReaders_ > 0) {
        activeReaders_ += waitingReaders_;
        waitingReaders_ = 0;
        ++readerBatch_;
        readersCv_.notify_all();
    } else if (waitingWriters_ > 0) {
        AdmitNextWriter();
    }
}

std::uint32_t TskReadWritePortal::ActiveReaders() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return activeReaders_;
}

bool TskReadWritePortal::WriterActive() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writerActive_;
}

std::uint32_t TskReadWritePortal::WaitingReaders() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingReaders_;
}

std::uint32_t TskReadWritePortal::WaitingWriters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingWriters_;
}

// =============================================================================================
// Events, thread lists and queues, handle pools

TskEventPool *EventPool = nullptr;

namespace {

win::HANDLE CheckedHandle(win::HANDLE handle)
{
    // A nil handle is reported as an allocation failure.
    if (!handle)
        throw std::bad_alloc();
    return handle;
}

win::HANDLE NewEvent()
{
    return CheckedHandle(win::CreateEvent(false, false));
}

} // namespace

TskEvent::TskEvent()
{
    if (EventPool) {
        handle_ = EventPool->Get();
        // A pooled handle may have been left signalled by its last user, so it is reset first.
        win::ResetEvent(handle_);
    } else {
        handle_ = NewEvent();
    }
}

TskEvent::~TskEvent()
{
    // The handle goes back to the pool when there is one, or else is closed.
    if (EventPool)
        EventPool->Put(handle_);
    else
        win::CloseHandle(handle_);
}

void TskEvent::SignalEvent()
{
    win::SetEvent(handle_);
}

void TskEvent::WaitFor(std::uint32_t timeout)
{
    // A timeout of 0 means waiting without limit.
    std::uint32_t result =
        win::WaitForSingleObject(handle_, timeout == 0 ? win::INFINITE : timeout);
    if (result == win::WAIT_OBJECT_0)
        return;
    if (result == win::WAIT_TIMEOUT)
        RaiseTableError<EskException>(SK_GENERAL_STRINGS, 288, {});
    std::uint32_t error = win::GetLastError();
    RaiseTableError<EskException>(SK_GENERAL_STRINGS, 289,
                                  {win::SysErrorMessage(error), static_cast<int>(error)});
}

TskThreadList::TskThreadList() : ownPortal_(new TskReadWritePortal)
{
    // The list's own portal guards it; BeginRead, BeginWrite and their ends lock that portal.
    SetPortal(ownPortal_);
}

TskThreadList::~TskThreadList()
{
    // The portal goes before the items, as nobody else may use the list any more.
    SetPortal(nullptr);
    ownPortal_->Free();
}

TskThreadList *TskThreadList::BeginRead()
{
    ownPortal_->BeginRead();
    return this;
}

void TskThreadList::EndRead()
{
    ownPortal_->EndRead();
}

TskThreadList *TskThreadList::BeginWrite()
{
    ownPortal_->BeginWrite();
    return this;
}

void TskThreadList::EndWrite()
{
    ownPortal_->EndWrite();
}

TskThreadQueue::TskThreadQueue() : portal_(new TskReadWritePortal)
{
    // The queue's inner list is guarded by the queue's own portal.
    list_->SetPortal(portal_);
}

TskThreadQueue::~TskThreadQueue()
{
    list_->SetPortal(nullptr);
    portal_->Free();
}

TskThreadQueue *TskThreadQueue::BeginWrite()
{
    portal_->BeginWrite();
    return this;
}

void TskThreadQueue::EndWrite()
{
    portal_->EndWrite();
}

TskEventPool::TskEventPool(std::int32_t initialCount) : spares_(new TskHandleList)
{
    // Events are made up front so early TskEvents need not create them.
    for (std::int32_t i = 0; i < initialCount; ++i)
        spares_->Append(NewEvent());
}

TskEventPool::~TskEventPool() = default;

win::HANDLE TskEventPool::Get()
{
    TskPadlockGuard guard(lock_);
    std::int32_t last = spares_->Count() - 1;
    // With no spare left, a new event is made.
    if (last < 0)
        return NewEvent();
    win::HANDLE handle = spares_->Items(last);
    // Taken from the end, so nothing has to shift.
    spares_->RemoveAt(last);
    return handle;
}

void TskEventPool::Put(win::HANDLE handle)
{
    // A nil handle is ignored; spares are never capped.
    if (!handle)
        return;
    TskPadlockGuard guard(lock_);
    spares_->Append(handle);
}

// =============================================================================================
// Threads

std::uint32_t TskThread::WaitForQuietly(std::uint32_t timeout)
{
    // A suspended thread cannot finish, so the answer comes at once: finished, or timed out.
    if (Suspended())
        return Finished() ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT;
    win::MessageWaitHook hook = win::MainThreadMessageWait();
    // Only the main thread, with a message hook set, waits through the hook; others wait on the
    // handle.
    if (!hook || win::GetCurrentThreadId() != win::MainThreadId())
        return win::WaitForSingleObject(Handle(), timeout);
    for (;;) {
        std::uint32_t result = hook(Handle(), timeout);
        // The hook returns WAIT_MESSAGE_SERVED after handling messages, and the wait then starts
        // again.
        if (result != win::WAIT_MESSAGE_SERVED)
            return result;
    }
}

void TskThread::Free()
{
    // The thread is ended and waited for before its object is deleted.
    TerminateAndWait();
    delete this;
}

void TskThread::DoTerminate()
{
    if (OnTerminate)
        OnTerminate(this);
}

void *TskThread::operator new(std::size_t size)
{
    void *p;
    PoolGetMem(p, size);
    return p;
}

void TskThread::operator delete(void *p, std::size_t size)
{
    PoolFreeMem(p, size);
}

// =============================================================================================
// Component base

TskComponent::TskComponent(TComponent *owner) : TComponent(owner)
{
}

TskComponent::~TskComponent() = default;

void TskComponent::Destroy()
{
    // The platform's tear-down runs even when a receiver of the destruction notice fails:
    // otherwise owned components and the owner's list would be left pointing at freed memory.
    // The first failure travels on.
    std::exception_ptr failure;
    try {
        NotifyDependents(dnDestroy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (dependents_) {
        // Each entry is freed under the write lock; FreeAndNil then leaves dependents_ nil, so
        // later notices and lookups see no dependents.
        dependents_->BeginWrite();
        for (std::int32_t i = dependents_->Count() - 1; i >= 0; --i)
            dependents_->DeleteAt(i);
        dependents_->EndWrite();
        FreeAndNil(dependents_);
    }
    try {
        TComponent::Destroy();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

void TskComponent::Notification(TComponent *component, TOperation operation)
{
    TComponent::Notification(component, operation);
    // Skerry components also get the typed overload, which subclasses override.
    if (auto *skComponent = dynamic_cast<TskComponent *>(component))
        Notification(skComponent, operation);
}

void TskComponent::Notification(TskComponent *, TOperation)
{
}

void TskComponent::DependentNotification(std::uint8_t, TskComponent *, std::int32_t)
{
}

void TskComponent::NotifyDependents(std::uint8_t how)
{
    NotifyDependentsEx(how, 0);
}

void TskComponent::NotifyDependentsEx(std::uint8_t how, std::int32_t data)
{
    // The destruction notice goes out once, however the notices that follow it are mixed.
    if (how == dnDestroy) {
        if (destroying_)
            return;
        // Set before the notices go out, so a dependent that tries to notify back does not send it
        // twice.
        destroying_ = true;
    }
    if (!dependents_)
        return;
    std::vector<TskComponent *> snapshot;
    dependents_->BeginRead();
    // The snapshot is taken under the read lock, newest first, and notices go out after it is
    // released, so a receiver may add or remove dependents meanwhile.
    snapshot.reserve(static_cast<std::size_t>(dependents_->Count()));
    for (std::int32_t i = dependents_->Count() - 1; i >= 0; --i) {
        auto *entry = static_cast<TskIntListItem *>(dependents_->Items(i));
        snapshot.push_back(reinterpret_cast<TskComponent *>(entry->KeyAsInt()));
    }
    dependents_->EndRead();
    for (TskComponent *dependent : snapshot) {
        // A dependent removed by an earlier notice in this round is skipped.
        if (!dependents_ || !HasDependent(dependent))
            continue;
        dependent->DependentNotification(how, this, data);
    }
}

void TskComponent::AddDependent(TskComponent *component)
{
    if (!component)
        return;
    if (component == this)
        throw Exception("Assertion failure: a component cannot depend on itself (skllbase)");
    if (!dependents_) {
        dependents_ = new TskThreadList;
        // Newest last: notices go to the newest dependent first.
        dependents_->SetSorted(false);
    }
    auto key = reinterpret_cast<std::intptr_t>(component);
    dependents_->BeginWrite();
    // A component already listed is not added twice.
    if (dependents_->IndexOf(&key) < 0)
        dependents_->Insert(new TskIntListItem(key));
    dependents_->EndWrite();
}

void TskComponent::RemoveDependent(TskComponent *component)
{
    if (!component || !dependents_)
        return;
    auto key = reinterpret_cast<std::intptr_t>(component);
    dependents_->BeginWrite();
    dependents_->Delete(&key);
    dependents_->EndWrite();
}

std::int32_t TskComponent::DependentCount() const
{
    if (!dependents_)
        return 0;
    dependents_->BeginRead();
    std::int32_t n = dependents_->Count();
    dependents_->EndRead();
    return n;
}

bool TskComponent::HasDependent(const TskComponent *component) const
{
    if (!dependents_ || !component)
        return false;
    auto key = reinterpret_cast<std::intptr_t>(component);
    dependents_->BeginRead();
    bool found = dependents_->IndexOf(&key) >= 0;
    dependents_->EndRead();
    return found;
}

std::string TskComponent::Version() const
{
    // The version number in ten-thousandths, to four decimals: 12345 gives "1.2345".
    return Format("%5.4f", {skClientVersion / 10000.0});
}

void *TskComponent::operator new(std::size_t size)
{
    void *p;
    PoolGetMem(p, size);
    return p;
}

void TskComponent::operator delete(void *p, std::size_t size)
{
    PoolFreeMem(p, size);
}

// =============================================================================================
// Unit start-up and shut-down

void skllbaseInitialize()
{
    // The pools come first: the event pool's handle list takes its storage from them.
    MakePools();
    if (!EventPool)
        EventPool = new TskEventPool(250);
}

void skllbaseFinalize()
{
    // Deleted before the pools are freed, since its list's storage lives in them.
    delete EventPool;
    EventPool = nullptr;
    // Bumping the generation here makes every thread's cache drop items from the freed blocks.
    FreePools();
}
