// Events, semaphores and waits of the platform layer; the platform thread; the Skerry event,
// handle pools and thread queue, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "skerry_units.h"
#include "skllbase.h"
#include "skllexcp.h"
#include "skunits.h"
#include "win/Sync.h"
#include "win/Thread.h"

namespace {

// The padlock always locks, and only the thread holding it can release it.
TEST(Padlock, ReentrantAndReleasedOnlyByItsHolder)
{
    // The padlock counts nested locks by its holder. It starts with no holder, so the Unlock that
    // follows has no lock to release and the count stays 0.
    TskPadlock padlock;
    padlock.Unlock(); // unmatched: nothing happens
    EXPECT_EQ(padlock.LockCount(), 0);
    padlock.Lock();
    // A second Lock by the same thread does not block. It raises the count to 2, and two Unlocks
    // are needed before another thread can take the padlock.
    padlock.Lock();
    EXPECT_EQ(padlock.LockCount(), 2);

    std::atomic<bool> aboutToLock{false}, entered{false};
    std::thread other([&] {
        // This thread does not hold the padlock, so its Unlock is ignored. The main thread's count
        // of 2 must still be intact when it is checked after the sleep.
        padlock.Unlock(); // not the holder: must not release the main thread's lock
        aboutToLock = true;
        padlock.Lock();
        entered = true;
        // The count belongs to the current holder, so it is 1 here even though the main thread had
        // reached 2.
        EXPECT_EQ(padlock.LockCount(), 1);
        padlock.Unlock();
    });
    while (!aboutToLock)
        win::Sleep(1);
    // These 20 ms give the other thread time to reach Lock and block there. That makes the checks
    // that it has not entered meaningful.
    win::Sleep(20);
    EXPECT_FALSE(entered.load());
    EXPECT_EQ(padlock.LockCount(), 2);
    padlock.Unlock();
    // One Unlock only brings the count from 2 to 1, so the other thread must still be kept out.
    EXPECT_FALSE(entered.load());
    padlock.Unlock();
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(padlock.LockCount(), 0);
}

TEST(WinEvent, AutoResetAdmitsOneWaiterManualResetStays)
{
    // This auto-reset event starts signalled. The first zero-time wait consumes the signal, so the
    // second wait times out.
    win::HANDLE autoEvent = win::CreateEvent(false, true);
    EXPECT_EQ(win::WaitForSingleObject(autoEvent, 0), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::WaitForSingleObject(autoEvent, 0), win::WAIT_TIMEOUT);

    // A manual-reset event stays signalled through any number of waits until ResetEvent clears it.
    win::HANDLE manual = win::CreateEvent(true, false);
    EXPECT_EQ(win::WaitForSingleObject(manual, 0), win::WAIT_TIMEOUT);
    win::SetEvent(manual);
    EXPECT_EQ(win::WaitForSingleObject(manual, 0), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::WaitForSingleObject(manual, 0), win::WAIT_OBJECT_0);
    win::ResetEvent(manual);
    EXPECT_EQ(win::WaitForSingleObject(manual, 0), win::WAIT_TIMEOUT);

    EXPECT_TRUE(win::CloseHandle(autoEvent));
    EXPECT_TRUE(win::CloseHandle(manual));
}

TEST(WinEvent, RefusedHandlesFailTheWait)
{
    win::HANDLE event = win::CreateEvent(false, true);
    win::CloseHandle(event);
    EXPECT_EQ(win::WaitForSingleObject(event, 0), win::WAIT_FAILED);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(win::SetEvent(event));
    EXPECT_EQ(win::WaitForSingleObject(nullptr, 0), win::WAIT_FAILED);
    EXPECT_EQ(win::WaitForMultipleObjects(0, nullptr, false, 0), win::WAIT_FAILED);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

    // Waiting for all of a set that names one object twice is refused.
    win::HANDLE e = win::CreateEvent(true, true);
    // The same handle is passed twice so that a wait for all of them names one object twice.
    win::HANDLE twice[] = {e, e};
    EXPECT_EQ(win::WaitForMultipleObjects(2, twice, true, 0), win::WAIT_FAILED);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    win::CloseHandle(e);
}

TEST(WinSemaphore, CountsAndMaximum)
{
    // An initial count of 3 is above the maximum of 2, so creation is refused and returns null.
    EXPECT_EQ(win::CreateSemaphore(3, 2), nullptr);
    win::HANDLE s = win::CreateSemaphore(0, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(win::WaitForSingleObject(s, 0), win::WAIT_TIMEOUT);
    std::int32_t previous = -1;
    EXPECT_TRUE(win::ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    // The count is already at its maximum of 2, so one more release would make it 3. The call
    // fails and sets ERROR_TOO_MANY_POSTS.
    EXPECT_FALSE(win::ReleaseSemaphore(s, 1));
    EXPECT_EQ(win::GetLastError(), win::ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(win::WaitForSingleObject(s, 0), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::WaitForSingleObject(s, 0), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::WaitForSingleObject(s, 0), win::WAIT_TIMEOUT);
    win::CloseHandle(s);
}

TEST(WinWait, AnyGivesTheLowestSignalledAllTakesAllTogether)
{
    // h[0] is an unsignalled auto-reset event, h[1] a signalled auto-reset event and h[2] a
    // semaphore with count 1 and maximum 5.
    win::HANDLE h[3] = {win::CreateEvent(false, false), win::CreateEvent(false, true),
                        win::CreateSemaphore(1, 5)};
    // A wait for any object reports the lowest signalled index, 1, and consumes its signal. The
    // next wait therefore reports the semaphore at index 2 and takes its count to 0, and the third
    // finds nothing.
    EXPECT_EQ(win::WaitForMultipleObjects(3, h, false, 0), win::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(win::WaitForMultipleObjects(3, h, false, 0), win::WAIT_OBJECT_0 + 2);
    EXPECT_EQ(win::WaitForMultipleObjects(3, h, false, 0), win::WAIT_TIMEOUT);

    win::SetEvent(h[0]);
    win::SetEvent(h[1]);
    // Not all signalled: nothing is taken.
    EXPECT_EQ(win::WaitForMultipleObjects(3, h, true, 0), win::WAIT_TIMEOUT);
    win::ReleaseSemaphore(h[2], 1);
    // Now that all three are signalled, the wait for all returns WAIT_OBJECT_0. It consumes every
    // one of them: both auto events reset and the semaphore goes back to 0, which is why the
    // following wait for any times out.
    EXPECT_EQ(win::WaitForMultipleObjects(3, h, true, 0), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::WaitForMultipleObjects(3, h, false, 0), win::WAIT_TIMEOUT);
    for (win::HANDLE x : h)
        win::CloseHandle(x);
}

TEST(WinWait, AnotherThreadWakesTheWaiter)
{
    win::HANDLE events[2] = {win::CreateEvent(false, false), win::CreateEvent(false, false)};
    std::atomic<std::uint32_t> result{0xDEAD};
    std::thread waiter(
        [&] { result = win::WaitForMultipleObjects(2, events, false, win::INFINITE); });
    // The short sleep lets the waiter block before the second event is set. The waiter must then
    // report index 1.
    win::Sleep(5);
    win::SetEvent(events[1]);
    waiter.join();
    EXPECT_EQ(result.load(), win::WAIT_OBJECT_0 + 1);

    // A semaphore released by one thread admits exactly as many waiters as its count.
    win::HANDLE s = win::CreateSemaphore(0, 10);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (win::WaitForSingleObject(s, win::INFINITE) == win::WAIT_OBJECT_0)
                ++admitted;
        });
    }
    // One release of 4 must wake all four blocked waiters. Each takes one count, which leaves the
    // semaphore at 0.
    win::ReleaseSemaphore(s, 4);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(admitted.load(), 4);
    EXPECT_EQ(win::WaitForSingleObject(s, 0), win::WAIT_TIMEOUT);
    for (win::HANDLE x : events)
        win::CloseHandle(x);
    win::CloseHandle(s);
}

TEST(WinTick, InjectedTickCountWrapsAndAdvances)
{
    {
        // The tick count is pinned at 0xFFFFFFF0 while this object exists. Advancing it by 0x20
        // gives 0x100000010, which wraps modulo 2^32 to 0x10.
        win::ScopedTickCount tick(0xFFFFFFF0u);
        EXPECT_EQ(win::GetTickCount(), 0xFFFFFFF0u);
        tick.Advance(0x20);
        EXPECT_EQ(win::GetTickCount(), 0x10u);
    }
    // Back on the real clock, which moves forward.
    std::uint32_t a = win::GetTickCount();
    win::Sleep(2);
    EXPECT_NE(win::GetTickCount(), a);
}

class CountingThread : public TThread {
public:
    std::atomic<int> steps{0};
    std::atomic<std::uint32_t> executeThread{0};

protected:
    // The body runs until Terminate is called. Its return value of 42 is what WaitFor hands back
    // to the caller.
    void Execute() override
    {
        executeThread = win::GetCurrentThreadId();
        while (!Terminated()) {
            ++steps;
            win::Sleep(1);
        }
        SetReturnValue(42);
    }
};

TEST(WinWaitWatch, OneWatchPerThreadAndNoneForWaitsItsOwnWorkMakes)
{
    EXPECT_FALSE(win::WaitIsWatched());
    // With no watch installed, WatchWait lets every wait go on.
    EXPECT_TRUE(win::WatchWait(0)); // no watch: go on
    std::vector<std::uint32_t> outerCalls;
    // This watch allows waits shorter than 100 ms. It is called with 25, 100 and 50, and those
    // three are all it records, because the nested WatchWait(7) made inside it does not reach it.
    win::ScopedWaitWatch outer([&](std::uint32_t waitedMs) {
        outerCalls.push_back(waitedMs);
        // A wait the watch's own work begins (an event it serves makes a request) is not
        // watched, and the watch is not called again for it.
        EXPECT_FALSE(win::WaitIsWatched());
        EXPECT_TRUE(win::WatchWait(7));
        return waitedMs < 100;
    });
    EXPECT_TRUE(win::WaitIsWatched());
    EXPECT_TRUE(win::WatchWait(25));
    EXPECT_FALSE(win::WatchWait(100));
    {
        // While the inner watch exists, it alone is consulted. It refuses every wait, and the
        // outer watch is not called.
        win::ScopedWaitWatch inner([](std::uint32_t) { return false; });
        EXPECT_FALSE(win::WatchWait(25)); // the inner one hides the outer
    }
    EXPECT_TRUE(win::WatchWait(50)); // and the outer is back
    EXPECT_EQ(outerCalls, (std::vector<std::uint32_t>{25, 100, 50}));
    // Another thread has no watch of its own.
    std::thread other([] { EXPECT_FALSE(win::WaitIsWatched()); });
    other.join();
}

TEST(PlatformThread, CreatedSuspendedRunsUntilTerminated)
{
    CountingThread thread;
    std::atomic<std::uint32_t> terminateThread{0};
    thread.OnTerminate = [&](TThread *) { terminateThread = win::GetCurrentThreadId(); };
    // A thread is created suspended. After 5 ms its body has taken no step, and its handle is not
    // yet signalled.
    EXPECT_TRUE(thread.Suspended());
    win::Sleep(5);
    EXPECT_EQ(thread.steps.load(), 0);
    EXPECT_EQ(win::WaitForSingleObject(thread.Handle(), 0), win::WAIT_TIMEOUT);

    thread.Resume();
    while (thread.steps.load() == 0)
        win::Sleep(1);
    thread.Terminate();
    // WaitFor blocks until the body ends and returns the value the body set.
    EXPECT_EQ(thread.WaitFor(), 42);
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(win::WaitForSingleObject(thread.Handle(), 0), win::WAIT_OBJECT_0);
    // The termination handler ran on the ending thread itself.
    EXPECT_EQ(terminateThread.load(), thread.executeThread.load());
    EXPECT_EQ(thread.ThreadID(), thread.executeThread.load());
    EXPECT_NE(terminateThread.load(), win::GetCurrentThreadId());
}

TEST(PlatformThread, AnExceptionInExecuteIsKept)
{
    class Failing : public TThread {
    protected:
        // The exception escapes Execute. The thread keeps it, and FatalException returns it after
        // the thread ends.
        void Execute() override { throw Exception("boom"); }
    };
    Failing thread;
    thread.Resume();
    thread.WaitFor();
    ASSERT_TRUE(thread.FatalException());
    EXPECT_THROW(std::rethrow_exception(thread.FatalException()), Exception);

    // A thread that is destroyed while still suspended must be torn down without running its body.
    Failing never; // destroyed without ever running
}

// A body that sleeps on an event is woken by Terminate through TerminatedSet.
TEST(PlatformThread, TerminateWakesABodyWaitingOnAnEvent)
{
    class Sleeper : public TThread {
    public:
        win::HANDLE wake = win::CreateEvent(true, false);
        // The thread is terminated and waited for before the event is closed. Otherwise the body
        // could still be waiting on a handle that is already closed.
        ~Sleeper() override
        {
            TerminateAndWait();
            win::CloseHandle(wake);
        }

    protected:
        void Execute() override
        {
            while (!Terminated())
                win::WaitForSingleObject(wake, win::INFINITE);
        }
        // Terminate calls this method. Setting the manual-reset event ends the infinite wait, and
        // the loop then sees Terminated. Without it, WaitFor would never return.
        void TerminatedSet() override { win::SetEvent(wake); }
    };
    Sleeper thread;
    thread.Resume();
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
}

class BlockedThread : public TskThread {
public:
    TskEvent release;

protected:
    // A time-out of 0 means no limit, so the body blocks until release is signalled.
    void Execute() override { release.WaitFor(0); }
};

TEST(SkerryThread, WaitForQuietlyReportsEndOrTimeOut)
{
    auto *thread = new BlockedThread;
    thread->Resume();
    // The body is still blocked, so the 10 ms wait ends with WAIT_TIMEOUT returned as a value
    // rather than raised.
    EXPECT_EQ(thread->WaitForQuietly(10), win::WAIT_TIMEOUT);
    thread->release.SignalEvent();
    EXPECT_EQ(thread->WaitForQuietly(5000), win::WAIT_OBJECT_0);
    // These threads are released with Free, not delete.
    thread->Free();
}

// On the main thread, each delivery of sent messages starts the full time-out again.
std::vector<std::uint32_t> g_hookTimeouts;
int g_messagesToServe = 0;

// The first g_messagesToServe calls act as a delivery of sent messages. After that the call
// performs the real wait, and every call records the time-out it was given.
std::uint32_t FakeMessageWait(win::HANDLE handle, std::uint32_t milliseconds)
{
    g_hookTimeouts.push_back(milliseconds);
    if (g_messagesToServe > 0) {
        --g_messagesToServe;
        return win::WAIT_MESSAGE_SERVED;
    }
    return win::WaitForSingleObject(handle, milliseconds);
}

TEST(SkerryThread, WaitForQuietlyOnTheMainThreadServesSentMessages)
{
    // The message hook is used only on the main thread, so this part must run there.
    ASSERT_EQ(win::GetCurrentThreadId(), win::MainThreadId());
    auto *thread = new BlockedThread;
    thread->Resume();
    // release is signalled before the wait, so the real wait made after the two served deliveries
    // returns at once.
    thread->release.SignalEvent();
    g_hookTimeouts.clear();
    g_messagesToServe = 2;
    win::SetMainThreadMessageWait(FakeMessageWait);
    std::uint32_t result = thread->WaitForQuietly(3000);
    // The hook is removed before the checks, so that later waits in the program do not go through
    // it.
    win::SetMainThreadMessageWait(nullptr);
    EXPECT_EQ(result, win::WAIT_OBJECT_0);
    // There are two served deliveries and then the real wait, and each one starts the full 3000 ms
    // again, which gives three entries of 3000.
    EXPECT_EQ(g_hookTimeouts, (std::vector<std::uint32_t>{3000, 3000, 3000}));
    thread->Free();

    // Off the main thread the hook is not used.
    g_hookTimeouts.clear();
    win::SetMainThreadMessageWait(FakeMessageWait);
    std::thread other([] {
        auto *t = new BlockedThread;
        t->Resume();
        t->release.SignalEvent();
        t->WaitForQuietly(3000);
        t->Free();
    });
    other.join();
    win::SetMainThreadMessageWait(nullptr);
    EXPECT_TRUE(g_hookTimeouts.empty());
}

TEST(SkerryEvent, SignalAndWaitAcrossThreads)
{
    auto *event = new TskEvent;
    event->SignalEvent();
    // The event was signalled beforehand, so the wait of 10 ms returns at once.
    EXPECT_NO_THROW(event->WaitFor(10)); // already signalled
    std::thread signaller([event] {
        win::Sleep(5);
        event->SignalEvent();
    });
    EXPECT_NO_THROW(event->WaitFor(0)); // 0: no limit
    signaller.join();
    event->Free();
}

TEST(SkerryEvent, TimeOutRaises288)
{
    auto *event = new TskEvent;
    try {
        // Nothing signals the event, so after 10 ms WaitFor raises code 288.
        event->WaitFor(10);
        ADD_FAILURE() << "no exception";
    } catch (const EskException &e) {
        EXPECT_EQ(e.ErrorCode(), 288);
        EXPECT_EQ(e.Message(), "Timed out waiting for reply");
    }
    event->Free();
}

// A wait that fails must not pass for success.
TEST(SkerryEvent, FailedWaitRaises289)
{
    win::HANDLE broken = win::CreateEvent(false, true);
    win::CloseHandle(broken);
    // The pool hands out the handle that was returned to it last, so the event made next gets this
    // closed handle.
    EventPool->Put(broken); // the next event is taken from here
    auto *event = new TskEvent;
    ASSERT_EQ(event->Handle(), broken);
    try {
        event->WaitFor(1000);
        ADD_FAILURE() << "no exception";
    } catch (const EskException &e) {
        EXPECT_EQ(e.ErrorCode(), 289);
        // The message joins the system's own text with error code 6, the ERROR_INVALID_HANDLE that
        // a wait on a closed handle sets.
        EXPECT_EQ(e.Message(),
                  "Failure occurred while calling WaitForSingleObject: The handle is invalid. [6]");
    }
    // Returned to the pool on destruction; take it out again so that nobody else gets it.
    event->Free();
    // Get takes the broken handle out again, so no later TskEvent receives it.
    EXPECT_EQ(EventPool->Get(), broken);
}

TEST(HandlePools, LastReturnedFirstTakenAndNewWhenEmpty)
{
    ASSERT_NE(EventPool, nullptr);
    // The global pool starts with at least 250 spare handles.
    EXPECT_GE(EventPool->SpareCount(), 250);

    TskEventPool spare(2);
    EXPECT_EQ(spare.SpareCount(), 2);
    win::HANDLE a = spare.Get();
    win::HANDLE b = spare.Get();
    // The two preloaded handles are gone, so this call creates a new handle that differs from
    // both.
    win::HANDLE c = spare.Get(); // the pool was empty: a new one
    EXPECT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    spare.Put(b);
    // The last handle put back is the first one taken out.
    EXPECT_EQ(spare.Get(), b);
    spare.Put(a);
    spare.Put(b);
    spare.Put(c);
    // The pool keeps every handle it is given, so it can grow beyond the 2 it started with.
    EXPECT_EQ(spare.SpareCount(), 3);

    TskEventPool events(0);
    win::HANDLE e = events.Get();
    EXPECT_EQ(win::WaitForSingleObject(e, 0), win::WAIT_TIMEOUT);
    win::SetEvent(e);
    // Put does not reset the event, so the signalled state it carries here is still there when Get
    // hands it out again.
    events.Put(e); // not reset on return
    EXPECT_EQ(events.Get(), e);
    EXPECT_EQ(win::WaitForSingleObject(e, 0), win::WAIT_OBJECT_0);
    events.Put(e);
}

class Numbered : public TskIntListItem {
public:
    explicit Numbered(std::intptr_t n) : TskIntListItem(n) {}
};

TEST(SkerryThreadQueue, FirstInFirstOutAcrossThreads)
{
    constexpr int kItems = 2000;
    auto *queue = new TskThreadQueue;
    std::thread producer([queue] {
        for (int i = 0; i < kItems; ++i) {
            // BeginWrite gives the list under the queue's lock, and each BeginWrite is paired with
            // an EndWrite.
            queue->BeginWrite()->Enqueue(new Numbered(i));
            queue->EndWrite();
        }
    });
    std::vector<std::intptr_t> seen;
    while (static_cast<int>(seen.size()) < kItems) {
        TskListItem *item = queue->BeginWrite()->Dequeue();
        // EndWrite runs even when the queue was empty. Leaving the lock held would block the
        // producer for good.
        queue->EndWrite();
        if (!item) {
            std::this_thread::yield();
            continue;
        }
        // The key given to Numbered comes back through KeyAsInt. The values must arrive in the
        // order 0 to 1999 in which they were enqueued.
        seen.push_back(static_cast<Numbered *>(item)->KeyAsInt());
        item->Free();
    }
    producer.join();
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    queue->Free();
}

} // namespace
