// The readers/writer portal with real threads: writer nesting, readers queueing behind a
// waiting writer, the end of a write admitting every waiting reader, and exclusion under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "skllbase.h"

namespace {

// Polls until the condition holds. The limit only keeps a broken portal from hanging the run
// (its threads could not be joined, so the program stops there).
void WaitUntil(const std::function<bool()> &condition)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            std::fprintf(stderr, "portal_test: a condition never came true\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A flag one thread waits for and another raises.
class Gate {
public:
    void Open() { open_ = true; }
    void Pass() const
    {
        while (!open_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<bool> open_{false};
};

TEST(Portal, OnlyTheWritersLastEndWriteReleasesIt)
{
    auto *portal = new TskReadWritePortal;
    // The writer takes a read inside its own write and then a second, nested write; after only one
    // of its two EndWrite calls the test expects the portal to be still held by it.
    portal->BeginWrite();
    portal->BeginRead();
    portal->EndRead();
    portal->BeginWrite();
    portal->EndWrite();
    EXPECT_TRUE(portal->WriterActive());

    std::atomic<bool> readerIn{false};
    // This reader must block in BeginRead because the main thread still holds the write.
    std::thread reader([&] {
        portal->BeginRead();
        readerIn = true;
        portal->EndRead();
    });
    // A waiting count of 1 shows the reader is blocked inside BeginRead and has not merely failed
    // to start yet, so the readerIn check that follows means something.
    WaitUntil([&] { return portal->WaitingReaders() == 1; });
    EXPECT_FALSE(readerIn.load());
    // This is the writer's second EndWrite, the one that balances the first BeginWrite, so only
    // now may the blocked reader get in.
    portal->EndWrite();
    reader.join();
    EXPECT_TRUE(readerIn.load());
    EXPECT_FALSE(portal->WriterActive());
    EXPECT_EQ(portal->ActiveReaders(), 0u);
    portal->Free();
}

TEST(Portal, ANewReaderQueuesBehindAWaitingWriter)
{
    auto *portal = new TskReadWritePortal;
    Gate releaseReaders, releaseWriter;
    std::atomic<int> readersIn{0};
    std::atomic<bool> writerIn{false}, thirdIn{false}, thirdAfterWriter{false};

    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            portal->BeginRead();
            ++readersIn;
            releaseReaders.Pass();
            portal->EndRead();
        });
    }
    // Both readers are inside before the writer starts, so the writer has to wait behind active
    // reads.
    WaitUntil([&] { return readersIn.load() == 2; });

    std::thread writer([&] {
        portal->BeginWrite();
        writerIn = true;
        releaseWriter.Pass();
        writerIn = false;
        portal->EndWrite();
    });
    // The writer is counted as waiting before the third reader starts, so that reader meets a
    // waiting writer and not a free portal.
    WaitUntil([&] { return portal->WaitingWriters() == 1; });

    std::thread third([&] {
        portal->BeginRead();
        thirdIn = true;
        // The writer clears writerIn before its EndWrite, and writerIn was seen true before the
        // write was released, so true here means the third reader got in only after the write
        // ended.
        thirdAfterWriter = !writerIn.load();
        portal->EndRead();
    });
    WaitUntil([&] { return portal->WaitingReaders() == 1; });
    EXPECT_FALSE(thirdIn.load());
    // The third reader is queued and has not joined the two readers already inside.
    EXPECT_EQ(portal->ActiveReaders(), 2u);

    // Once both readers call EndRead the active count drops to 0, and the waiting writer goes
    // before the third reader, which queued later.
    releaseReaders.Open();
    WaitUntil([&] { return writerIn.load(); });
    EXPECT_FALSE(thirdIn.load());
    EXPECT_EQ(portal->ActiveReaders(), 0u);

    releaseWriter.Open();
    third.join();
    EXPECT_TRUE(thirdIn.load());
    EXPECT_TRUE(thirdAfterWriter.load());
    for (auto &t : readers)
        t.join();
    writer.join();
    portal->Free();
}

TEST(Portal, EndOfAWriteAdmitsEveryWaitingReaderBeforeTheNextWriter)
{
    auto *portal = new TskReadWritePortal;
    portal->BeginWrite();
    Gate releaseReaders;
    std::atomic<int> readersIn{0};
    std::atomic<bool> writerIn{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            portal->BeginRead();
            ++readersIn;
            releaseReaders.Pass();
            portal->EndRead();
        });
    }
    // All three readers are blocked behind the write the main thread holds before a writer joins
    // the queue.
    WaitUntil([&] { return portal->WaitingReaders() == 3; });
    threads.emplace_back([&] {
        portal->BeginWrite();
        writerIn = true;
        portal->EndWrite();
    });
    WaitUntil([&] { return portal->WaitingWriters() == 1; });

    // Ending the write must admit all three waiting readers at once, although a writer is waiting
    // too.
    portal->EndWrite();
    WaitUntil([&] { return readersIn.load() == 3; });
    EXPECT_EQ(portal->ActiveReaders(), 3u);
    EXPECT_FALSE(writerIn.load());
    // The writer stays queued while the readers are inside, and gets in only after all three call
    // EndRead.
    EXPECT_EQ(portal->WaitingWriters(), 1u);

    releaseReaders.Open();
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_FALSE(portal->WriterActive());
    portal->Free();
}

// More readers than a semaphore of 50 could have released at once.
TEST(Portal, ManyWaitingReadersAllWake)
{
    auto *portal = new TskReadWritePortal;
    portal->BeginWrite();
    constexpr int kReaders = 60;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&] {
            portal->BeginRead();
            ++done;
            portal->EndRead();
        });
    }
    // All 60 readers are blocked before the single EndWrite, so that one call has to wake every
    // one of them.
    WaitUntil([&] { return portal->WaitingReaders() == kReaders; });
    portal->EndWrite();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(done.load(), kReaders);
    EXPECT_EQ(portal->ActiveReaders(), 0u);
    portal->Free();
}

TEST(Portal, ReadersAndWritersExcludeEachOtherUnderLoad)
{
    auto *portal = new TskReadWritePortal;
    std::atomic<int> readersInside{0}, writersInside{0}, violations{0};
    // If two writers or a writer and a reader ever overlapped, increments here could be lost and
    // the total would miss 2 × 1500 = 3000.
    long total = 0; // changed by writers only, without atomics
    constexpr int kRounds = 1500;
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                portal->BeginRead();
                ++readersInside;
                if (writersInside.load() != 0)
                    ++violations;
                // The volatile copy makes each reader really load total, so a read overlapping a
                // write touches the same memory.
                volatile long seen = total;
                (void)seen;
                --readersInside;
                portal->EndRead();
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                portal->BeginWrite();
                // readersInside counts only the reader threads, so the check below still expects 0
                // even though the writer holds a read of its own.
                portal->BeginRead(); // the writer may read too
                // A result other than 1 means two writers are inside together.
                if (++writersInside != 1 || readersInside.load() != 0)
                    ++violations;
                ++total;
                --writersInside;
                portal->EndRead();
                portal->EndWrite();
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(total, 2L * kRounds);
    EXPECT_FALSE(portal->WriterActive());
    EXPECT_EQ(portal->ActiveReaders(), 0u);
    portal->Free();
}

TEST(Portal, AnEndWriteFromAnotherThreadIsIgnored)
{
    auto *portal = new TskReadWritePortal;
    portal->BeginWrite();
    // The other thread does not hold the write, so its EndWrite must leave the portal held by the
    // main thread.
    std::thread intruder([&] { portal->EndWrite(); });
    intruder.join();
    EXPECT_TRUE(portal->WriterActive());
    portal->EndWrite();
    EXPECT_FALSE(portal->WriterActive());

    // Unbalanced read ends do not take the count below 0.
    portal->EndRead();
    EXPECT_EQ(portal->ActiveReaders(), 0u);
    portal->Free();
}

TEST(ThreadList, LocksReturnTheListAndItsItemsLeaveUnderTheWriteLock)
{
    auto *list = new TskThreadList;
    auto *item = new TskIntListItem(3);
    // BeginWrite returns the list itself, so the insert can be chained and runs under the write
    // lock.
    EXPECT_TRUE(list->BeginWrite()->Insert(item));
    list->EndWrite();
    // The read is left held on purpose: it is what the item's destruction must wait for.
    EXPECT_EQ(list->BeginRead()->Count(), 1);

    // The item's destruction needs the write lock, so it waits for the reader to finish.
    std::atomic<bool> freed{false};
    std::thread destroyer([&] {
        item->Free();
        freed = true;
    });
    // Free blocks as a waiting writer on the list's own portal while the main thread still reads.
    WaitUntil([&] { return list->Portal()->WaitingWriters() == 1; });
    EXPECT_FALSE(freed.load());
    // The item is still in the list while the read lasts.
    EXPECT_EQ(list->Count(), 1);
    // Ending the read lets the destroyer's write go ahead, and the item leaves the list.
    list->EndRead();
    destroyer.join();
    EXPECT_EQ(list->Count(), 0);
    list->Free();
}

} // namespace
