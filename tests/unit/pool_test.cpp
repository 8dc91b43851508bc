// Pooled memory: pool geometry, back offsets, block reuse, size classes, reallocation, and the
// threads' caches in front of the pools.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "skllbase.h"
#include "skunits.h"

namespace {

struct Geometry {
    std::uint32_t requestedItemSize;
    std::uint32_t requestedItems;
    std::uint32_t itemSize;
    std::uint32_t slotSize;
    std::uint32_t itemsPerBlock;
    std::uint32_t blockSize;
};

// From the block layout: slot = ItemSize + 2 rounded up to 16, block = 16 + items x slot, and
// a block above 65552 bytes holds 65536 div slot items.
TEST(MemoryPool, GeometryFollowsTheBlockLayout)
{
    const Geometry cases[] = {
        {4, 10, 6, 16, 10, 16 + 10 * 16},               // raised to the minimum item size
        {32, 1024, 32, 48, 1024, 16 + 1024 * 48},       // 49168, under the cap
        {64, 1024, 64, 80, 819, 16 + 819 * 80},         // capped: 65536 div 80 = 819
        {6, 10000, 6, 16, 4096, 65552},                 // capped: 65536 div 16 = 4096
        {14, 5000, 14, 16, 4096, 65552},                // 14 + 2 fills a slot exactly
        {16384, 1024, 16384, 16400, 3, 16 + 3 * 16400}, // the largest standard class
        {100, 0, 100, 112, 1, 16 + 112},                // at least one item per block
    };
    for (const Geometry &g : cases) {
        SCOPED_TRACE(testing::Message() << g.requestedItemSize << " x " << g.requestedItems);
        TskMemoryPool pool(g.requestedItemSize, g.requestedItems);
        EXPECT_EQ(pool.ItemSize(), g.itemSize);
        EXPECT_EQ(pool.SlotSize(), g.slotSize);
        EXPECT_EQ(pool.ItemsPerBlock(), g.itemsPerBlock);
        EXPECT_EQ(pool.BlockSize(), g.blockSize);
        EXPECT_LE(pool.BlockSize(), TskMemoryPool::kMaxBlockSize);
        // The last slot's back offset must fit 16 bits.
        EXPECT_LE(14u + (g.itemsPerBlock - 1) * g.slotSize, 65535u);
    }
}

// With 2-byte item overhead a 6-byte pool capped at 65552-byte blocks would put its last back
// offsets beyond 65535; Dispose would then charge the wrong block.
TEST(MemoryPool, SmallItemBackOffsetsFindTheirOwnBlock)
{
    TskMemoryPool pool(6, 10000);
    const std::uint32_t perBlock = pool.ItemsPerBlock();
    std::vector<void *> items;
    for (std::uint32_t i = 0; i < perBlock + 1; ++i)
        items.push_back(pool.Alloc());
    ASSERT_EQ(pool.BlockCount(), 2u);

    std::uint16_t highest = 0;
    for (std::uint32_t i = 0; i < perBlock; ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(items[i]) % 16, 0u);
        highest = std::max(highest, pool.BackOffset(items[i]));
        ASSERT_EQ(pool.BlockInUse(items[i]), perBlock);
    }
    EXPECT_EQ(highest, 14u + (perBlock - 1) * 16u);
    EXPECT_EQ(pool.BlockInUse(items[perBlock]), 1u);

    // The first item handed out is the block's last slot, the one with the highest offset.
    void *last = items[0];
    EXPECT_EQ(pool.BackOffset(last), highest);
    pool.Dispose(last);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(pool.BlockInUse(items[1]), perBlock - 1);
    EXPECT_EQ(pool.BlockInUse(items[perBlock]), 1u);

    for (std::uint32_t i = 1; i < items.size(); ++i)
        pool.Dispose(items[i]);
}

TEST(MemoryPool, SecondBlockAfterItemsPerBlockAndLastFreedFirstReused)
{
    TskMemoryPool pool(40, 8);
    EXPECT_EQ(pool.BlockCount(), 0u);
    std::vector<void *> items;
    for (int i = 0; i < 8; ++i)
        items.push_back(pool.Alloc());
    EXPECT_EQ(pool.BlockCount(), 1u);
    items.push_back(pool.Alloc());
    EXPECT_EQ(pool.BlockCount(), 2u);

    // Items are distinct and do not overlap: fill each with its own pattern.
    for (std::size_t i = 0; i < items.size(); ++i)
        std::memset(items[i], static_cast<int>(i + 1), 40);
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char *>(items[i])[39], i + 1);

    void *freed = items[3];
    void *keep = freed;
    pool.Dispose(freed);
    EXPECT_EQ(pool.Alloc(), keep);
    EXPECT_EQ(pool.BlockCount(), 2u);
    for (void *p : items)
        pool.Dispose(p);
}

TEST(SizeClass, Boundaries)
{
    const struct {
        std::int64_t size;
        int sizeClass;
    } cases[] = {{-5, 0},    {0, 0},     {1, 0},     {32, 0},     {33, 1},    {1024, 31},
                 {1025, 32}, {1280, 32}, {1281, 33}, {16384, 91}, {16385, 92}};
    for (const auto &c : cases)
        EXPECT_EQ(SizeClassOf(c.size), c.sizeClass) << "size " << c.size;
}

TEST(SizeClass, EveryClassServesItsRangeFromItsPool)
{
    std::uint32_t previousTop = 0;
    for (int c = 0; c < skPoolCount; ++c) {
        SCOPED_TRACE(testing::Message() << "class " << c);
        std::uint32_t top = SizeClassItemSize(c);
        EXPECT_GT(top, previousTop);
        EXPECT_EQ(SizeClassOf(top), c);
        EXPECT_EQ(SizeClassOf(previousTop + 1), c);
        TskMemoryPool *pool = StandardPool(c);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->ItemSize(), top);

        // The whole class size is usable (the sanitizers watch the heap form).
        void *p;
        PoolGetMem(p, top);
        std::memset(p, 0x5A, top);
        EXPECT_EQ(static_cast<unsigned char *>(p)[top - 1], 0x5A);
        PoolFreeMem(p, top);
        previousTop = top;
    }
    EXPECT_EQ(previousTop, 16384u);
    EXPECT_EQ(StandardPool(92), nullptr);
}

TEST(PooledAllocator, ABlockGoesBackToThePoolOfItsSize)
{
    if (skPoolsBypassed)
        GTEST_SKIP() << "sanitizer build: the allocator hands out heap blocks";
    // In a thread of its own, whose cache starts empty.
    std::thread([] {
        // 40 and 64 bytes are both class 1: what 40 frees, 64 reuses.
        void *a;
        PoolGetMem(a, 40);
        TskMemoryPool *pool = StandardPool(1);
        std::uint32_t inUse = pool->BlockInUse(a);
        PoolFreeMem(a, 40);
        void *b;
        PoolGetMem(b, 64);
        EXPECT_EQ(b, a);
        PoolFreeMem(b, 64);
        // Given back from the thread's cache, the block counts it free.
        PoolReleaseThreadCache();
        EXPECT_EQ(pool->BlockInUse(a), inUse - 1);
    }).join();
}

TEST(PooledAllocator, ZeroMemAndLargeRequests)
{
    void *p;
    PoolGetMem(p, 200);
    std::memset(p, 0xAA, 200);
    PoolFreeMem(p, 200);
    PoolGetZeroMem(p, 200);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(static_cast<unsigned char *>(p)[i], 0) << i;
    PoolFreeMem(p, 200);

    PoolGetZeroMem(p, 100000);
    EXPECT_EQ(static_cast<unsigned char *>(p)[99999], 0);
    PoolFreeMem(p, 100000);
    PoolFreeMem(nullptr, 10); // nil is ignored
}

void Fill(void *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        static_cast<unsigned char *>(p)[i] = static_cast<unsigned char>(i * 7 + 3);
}

bool Holds(const void *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<const unsigned char *>(p)[i] != static_cast<unsigned char>(i * 7 + 3))
            return false;
    }
    return true;
}

TEST(PooledAllocator, ReallocKeepsContentsAcrossClasses)
{
    const struct {
        std::size_t from;
        std::size_t to;
    } cases[] = {{40, 60},       {40, 70},     {1000, 2000},   {2000, 100},
                 {16384, 20000}, {20000, 300}, {20000, 30000}, {30000, 20000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        void *p;
        PoolGetMem(p, c.from);
        Fill(p, c.from);
        PoolReallocMem(p, c.from, c.to);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Holds(p, std::min(c.from, c.to)));
        std::memset(p, 0, c.to); // the new size is all usable
        PoolFreeMem(p, c.to);
    }
}

TEST(PooledAllocator, ReallocWithinAClassKeepsTheItem)
{
    if (skPoolsBypassed)
        GTEST_SKIP() << "sanitizer build: the allocator hands out exact heap blocks";
    void *p;
    PoolGetMem(p, 40);
    void *before = p;
    PoolReallocMem(p, 40, 60);
    EXPECT_EQ(p, before);
    PoolReallocMem(p, 60, 70); // class 2: moves
    EXPECT_NE(p, before);
    PoolFreeMem(p, 70);
}

TEST(PooledAllocator, ReallocFromNilAndToZero)
{
    void *p = nullptr;
    PoolReallocMem(p, 0, 50);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 50);
    PoolReallocMem(p, 50, 0);
    EXPECT_EQ(p, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The threads' caches

// Runs Body on a thread of its own (its cache starts empty) and waits for it to end.
template <class F> void OnNewThread(F body)
{
    std::thread(body).join();
}

// A block released by one thread waits in that thread's cache: another thread's request of
// its class gets another block, and once the releasing thread ends the block is back in the
// shared pool, where the next request finds it.
TEST(ThreadCache, AReleasedBlockStaysWithTheReleasingThreadUntilItEnds)
{
    if (skPoolsBypassed)
        GTEST_SKIP() << "sanitizer build: the allocator hands out heap blocks";
    constexpr std::size_t kSize = 200;
    void *block;
    PoolGetMem(block, kSize);
    std::promise<void> released, end;
    std::thread releaser([&] {
        PoolFreeMem(block, kSize);
        released.set_value();
        end.get_future().wait();
    });
    released.get_future().wait();

    void *other = nullptr;
    OnNewThread([&] {
        PoolGetMem(other, kSize);
        PoolFreeMem(other, kSize);
    });
    EXPECT_NE(other, block);

    end.set_value();
    releaser.join();
    void *again = nullptr;
    OnNewThread([&] {
        PoolGetMem(again, kSize);
        PoolFreeMem(again, kSize);
    });
    EXPECT_EQ(again, block);
}

// The items the blocks holding Items hand out in all, each block counted once.
std::uint64_t InUseOfBlocks(int sizeClass, const std::vector<void *> &items)
{
    TskMemoryPool *pool = StandardPool(sizeClass);
    std::map<std::uintptr_t, std::uint32_t> blocks;
    for (void *p : items)
        blocks[reinterpret_cast<std::uintptr_t>(p) - 2 - pool->BackOffset(p)] = pool->BlockInUse(p);
    std::uint64_t inUse = 0;
    for (const auto &[block, count] : blocks)
        inUse += count;
    return inUse;
}

// A thread that releases far more than its cache holds, in every class, keeps at most a
// class's capacity of each and the thread's bound in all while it runs (the rest goes back at
// once), and gives back everything when it ends.
TEST(ThreadCache, HoldsWithinItsBoundsAndGivesEverythingBackWhenTheThreadEnds)
{
    if (skPoolsBypassed)
        GTEST_SKIP() << "sanitizer build: the allocator hands out heap blocks";
    std::vector<std::vector<void *>> items(skPoolCount);
    std::vector<std::uint64_t> taken(skPoolCount), heldWhileRunning(skPoolCount);
    OnNewThread([&] {
        for (int c = 0; c < skPoolCount; ++c) {
            const std::size_t count = 3 * PoolCacheCapacity(c) + 1;
            for (std::size_t i = 0; i < count; ++i) {
                void *p;
                PoolGetMem(p, SizeClassItemSize(c));
                items[c].push_back(p);
            }
            taken[c] = InUseOfBlocks(c, items[c]);
        }
        for (int c = 0; c < skPoolCount; ++c) {
            for (void *p : items[c])
                PoolFreeMem(p, SizeClassItemSize(c));
        }
        for (int c = 0; c < skPoolCount; ++c)
            heldWhileRunning[c] = items[c].size() - (taken[c] - InUseOfBlocks(c, items[c]));
    });

    std::uint64_t heldItems = 0, heldBytes = 0;
    for (int c = 0; c < skPoolCount; ++c) {
        SCOPED_TRACE(testing::Message() << "class " << c);
        EXPECT_LE(heldWhileRunning[c], PoolCacheCapacity(c));
        heldItems += heldWhileRunning[c];
        heldBytes += heldWhileRunning[c] * SizeClassItemSize(c);
        EXPECT_EQ(taken[c] - InUseOfBlocks(c, items[c]), items[c].size());
    }
    EXPECT_GT(heldItems, 0u);
    EXPECT_LE(heldBytes, skPoolThreadCacheBytes);
}

// Requests are freed on other threads than the ones that made them all the time: four threads
// pass blocks of many sizes round a ring, each checking that what it receives is as its sender
// wrote it before freeing it. A block handed out to two owners at once would show.
TEST(ThreadCache, BlocksPassedBetweenThreadsStayWhole)
{
    constexpr int kThreads = 4;
    constexpr int kBlocks = 4000;
    struct Parcel {
        void *block;
        std::size_t size;
        std::uint8_t mark;
    };
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<Parcel> parcels;
    };
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<int> damaged{0};
    auto intact = [](const Parcel &parcel) {
        const auto *bytes = static_cast<const std::uint8_t *>(parcel.block);
        for (std::size_t i = 0; i < parcel.size; ++i) {
            if (bytes[i] != static_cast<std::uint8_t>(parcel.mark + i))
                return false;
        }
        return true;
    };
    auto run = [&](int me) {
        Mailbox &next = boxes[(me + 1) % kThreads];
        Mailbox &mine = boxes[me];
        int received = 0;
        auto receive = [&](bool wait) {
            std::unique_lock<std::mutex> lock(mine.mutex);
            if (wait)
                mine.arrived.wait(lock, [&] { return !mine.parcels.empty(); });
            std::deque<Parcel> parcels;
            parcels.swap(mine.parcels);
            lock.unlock();
            for (const Parcel &parcel : parcels) {
                if (!intact(parcel))
                    ++damaged;
                PoolFreeMem(parcel.block, parcel.size);
                ++received;
            }
        };
        for (int n = 0; n < kBlocks; ++n) {
            const std::size_t size = 1 + static_cast<std::size_t>(n * 7919 + me * 131) % 3000 +
                                     (n % 10 == 0 ? 10000 : 0);
            Parcel parcel{nullptr, size, static_cast<std::uint8_t>(n * 13 + me)};
            PoolGetMem(parcel.block, size);
            for (std::size_t i = 0; i < size; ++i)
                static_cast<std::uint8_t *>(parcel.block)[i] =
                    static_cast<std::uint8_t>(parcel.mark + i);
            // A block of the thread's own, made and freed at once, beside the one it sends.
            void *own;
            PoolGetMem(own, size / 2 + 1);
            PoolFreeMem(own, size / 2 + 1);
            {
                std::lock_guard<std::mutex> lock(next.mutex);
                next.parcels.push_back(parcel);
            }
            next.arrived.notify_one();
            receive(false);
        }
        while (received < kBlocks)
            receive(true);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(run, t);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(damaged.load(), 0);
}

// The library's finalisation frees the pools with every item in them, those in a thread's
// cache included: once the units start again, a request gets an item of the new pools.
TEST(ThreadCache, ForgetsTheItemsOfPoolsFreedByFinalisation)
{
    if (skPoolsBypassed)
        GTEST_SKIP() << "sanitizer build: the allocator hands out heap blocks";
    // The largest class, which the units' start-up leaves alone.
    constexpr std::size_t kSize = 16000;
    const int sizeClass = SizeClassOf(kSize);
    skInit();
    void *p;
    PoolGetMem(p, kSize);
    PoolFreeMem(p, kSize);
    skFinish();
    skInit();
    TskMemoryPool *pool = StandardPool(sizeClass);
    ASSERT_EQ(pool->BlockCount(), 0u);
    void *q;
    PoolGetMem(q, kSize);
    EXPECT_EQ(pool->BlockCount(), 1u);
    EXPECT_EQ(pool->BlockInUse(q), 1u);
    PoolFreeMem(q, kSize);
}

} // namespace
