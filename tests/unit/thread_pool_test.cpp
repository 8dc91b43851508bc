// The thread pool (requests spread over at most MaxCount workers, the rest queued; destruction
// waits for a request under way), the lock-container pool and the start-up tables.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "skllthrd.h"
#include "sksrlock.h"
#include "skunits.h"

namespace {

using namespace std::chrono_literals;

// Waits for Condition. The deadline only ends a wait that would never end: a loaded machine may
// take seconds to schedule a worker, and a test must not fail for that.
template <class F> bool eventually(F condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

TEST(ThreadPool, RequestsRunOnceOnAtMostMaxCountThreads)
{
    TskComponentPtr<TskThreadPool> pool(new TskThreadPool(nullptr));
    EXPECT_EQ(pool->InitialCount(), 5);
    EXPECT_EQ(pool->MaxCount(), 16);
    pool->SetMaxCount(3);

    std::mutex mutex;
    std::multiset<std::int32_t> ran;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    auto work = [&](std::int32_t id) {
        int now = ++running;
        int most = mostRunning.load();
        while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
        }
        started.wait();
        std::this_thread::sleep_for(1ms);
        --running;
        std::lock_guard<std::mutex> guard(mutex);
        ran.insert(id);
    };
    for (std::int32_t id = 0; id < 20; ++id)
        pool->ProcessThreadRequest(work, id);
    EXPECT_EQ(pool->BusyCount(), 3);
    EXPECT_EQ(pool->QueuedCount(), 17);
    // All three workers must be inside a request before any is let go: otherwise a worker the
    // scheduler starts late finds the others already done, and fewer than three ever overlap.
    ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
    go.set_value();
    ASSERT_TRUE(eventually([&] { return pool->IdleCount() == 3; }));
    EXPECT_EQ(pool->BusyCount(), 0);
    EXPECT_EQ(pool->QueuedCount(), 0);
    EXPECT_EQ(mostRunning.load(), 3);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(ran.size(), 20u);
    for (std::int32_t id = 0; id < 20; ++id)
        EXPECT_EQ(ran.count(id), 1u) << id;
}

TEST(ThreadPool, InitialAndMaxCounts)
{
    TskComponentPtr<TskThreadPool> pool(new TskThreadPool(nullptr));
    pool->SetInitialCount(4);
    EXPECT_EQ(pool->IdleCount(), 4);
    pool->SetInitialCount(8); // only the first setting makes threads
    EXPECT_EQ(pool->IdleCount(), 4);
    EXPECT_EQ(pool->InitialCount(), 8);

    // Lowering MaxCount below the threads alive stops idle ones only.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool->ProcessThreadRequest([&](std::int32_t) { released.wait(); }, 1);
    EXPECT_EQ(pool->BusyCount(), 1);
    EXPECT_EQ(pool->IdleCount(), 3);
    pool->SetMaxCount(2);
    EXPECT_EQ(pool->IdleCount(), 1);
    pool->SetMaxCount(0);
    EXPECT_EQ(pool->IdleCount(), 0);
    EXPECT_EQ(pool->BusyCount(), 1); // the busy thread is not interrupted
    release.set_value();
    ASSERT_TRUE(eventually([&] { return pool->IdleCount() == 1; }));
}

// Freeing the pool while a request runs waits for the request, however long it takes (here
// longer than the 2000 ms a bounded wait would give it): the thread is never freed under its own
// feet.
TEST(ThreadPool, DestroyWaitsForARequestUnderWay)
{
    auto *pool = new TskThreadPool(nullptr);
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> queuedRan{false};
    pool->SetMaxCount(1);
    pool->ProcessThreadRequest(
        [&](std::int32_t) {
            inside = true;
            std::this_thread::sleep_for(2200ms);
            finished = true;
        },
        1);
    pool->ProcessThreadRequest([&](std::int32_t) { queuedRan = true; }, 2);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    pool->Free();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(queuedRan.load()); // queued requests are dropped
}

TEST(ThreadPool, AFailingRequestLeavesTheWorkerAvailable)
{
    TskComponentPtr<TskThreadPool> pool(new TskThreadPool(nullptr));
    pool->SetMaxCount(1);
    std::atomic<std::int32_t> failedId{-1};
    pool->OnRequestError = [&](std::int32_t id, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::runtime_error &) {
            failedId = id;
        }
    };
    std::atomic<bool> secondRan{false};
    pool->ProcessThreadRequest([](std::int32_t) { throw std::runtime_error("request failed"); }, 7);
    pool->ProcessThreadRequest([&](std::int32_t) { secondRan = true; }, 8);
    ASSERT_TRUE(eventually([&] { return secondRan.load(); }));
    EXPECT_EQ(failedId.load(), 7);
}

TEST(StartupPools, LockContainers)
{
    ASSERT_NE(LockContainerPool, nullptr);
    ASSERT_EQ(LockContainerPool->Count(), 250);
    std::set<const void *> distinct;
    for (std::int32_t i = 0; i < LockContainerPool->Count(); ++i) {
        TskLockContainer *container = LockContainerPool->Containers(i);
        ASSERT_NE(container, nullptr);
        EXPECT_TRUE(container->Sorted());
        ASSERT_NE(container->Queue(0), nullptr);
        ASSERT_NE(container->Queue(1), nullptr);
        EXPECT_NE(container->Queue(0), container->Queue(1));
        distinct.insert(container);
    }
    EXPECT_EQ(distinct.size(), 250u);
    EXPECT_EQ(LockContainerPool->Containers(250), nullptr);
}

// Two different tables, the same on every start.
TEST(StartupPools, StartupTables)
{
    const std::uint8_t *first = StartupTable(0);
    const std::uint8_t *second = StartupTable(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(StartupTable(2), nullptr);
    std::vector<std::uint8_t> a(first, first + skStartupTableSize);
    std::vector<std::uint8_t> b(second, second + skStartupTableSize);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<std::uint8_t>(skStartupTableSize, 0));
    std::set<std::uint8_t> values(a.begin(), a.end());
    EXPECT_GT(values.size(), 200u); // spread over the byte values, not a constant pattern

    skFinish();
    EXPECT_EQ(StartupTable(0), nullptr);
    EXPECT_EQ(LockContainerPool, nullptr);
    skInit();
    ASSERT_NE(StartupTable(0), nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(StartupTable(0), StartupTable(0) + skStartupTableSize), a);
    EXPECT_EQ(std::vector<std::uint8_t>(StartupTable(1), StartupTable(1) + skStartupTableSize), b);
}

} // namespace
