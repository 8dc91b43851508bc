// Window messages inside one process: thread affinity, posting order, sending across threads
// (including two threads that send to each other), time-outs, destroyed windows, timers, the
// short wait that a post ends, and the packet that carries messages between processes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "win/Ipc.h"
#include "win/Messages.h"
#include "win/Sync.h"

namespace {

using namespace std::chrono_literals;

// Caught by every PumpThread window before its own procedure sees it, to end that thread's loop.
constexpr UINT kStop = WM_USER + 100;

// A thread that owns one window and pumps its messages until the window gets kStop.
class PumpThread {
public:
    // Returns only once the new thread has made its window, so Window() is usable at once; the
    // thread touches the local promise only up to set_value, which get() waits for.
    explicit PumpThread(WindowProc proc)
    {
        std::promise<HWND> ready;
        auto created = ready.get_future();
        thread_ = std::thread([this, proc = std::move(proc), &ready]() mutable {
            // Written before set_value, so the promise makes it visible to Id() once the
            // constructor returns.
            id_ = std::this_thread::get_id();
            const HWND hwnd = AllocateHWnd([proc](HWND h, UINT m, WPARAM w, LPARAM l) {
                if (m == kStop) {
                    // PostQuitMessage makes GetMessage return false, so the loop ends and the
                    // window is freed on the thread that made it.
                    PostQuitMessage(0);
                    return LRESULT{0};
                }
                // Without a Proc, messages go to DefWindowProc.
                return proc ? proc(h, m, w, l) : DefWindowProc(h, m, w, l);
            });
            ready.set_value(hwnd);
            MSG msg;
            while (GetMessage(&msg, 0, 0, 0)) {
                DispatchMessage(&msg);
            }
            DeallocateHWnd(hwnd);
        });
        hwnd_ = created.get();
    }
    // Posts kStop and joins; when the window has already destroyed itself the post fails, and the
    // join then relies on the thread having quit on its own, as the vanished-window test arranges.
    ~PumpThread()
    {
        PostMessage(hwnd_, kStop, 0, 0);
        thread_.join();
    }
    HWND Window() const { return hwnd_; }
    std::thread::id Id() const { return id_; }

private:
    std::thread thread_;
    std::thread::id id_;
    HWND hwnd_ = 0;
};

// A one-shot gate a window procedure can wait on.
class Gate {
public:
    // Once opened the gate stays open; nothing closes it again.
    void Open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(WindowMessages, PostedMessagesRunInOrderOnTheOwnerThread)
{
    std::mutex mutex;
    std::vector<WPARAM> seen;
    std::vector<std::thread::id> threads;
    std::promise<void> last;
    PumpThread pump([&](HWND, UINT m, WPARAM w, LPARAM) {
        if (m == WM_USER + 1) {
            std::lock_guard lock(mutex);
            seen.push_back(w);
            threads.push_back(std::this_thread::get_id());
            // The 200th message, from either sender, releases the main thread.
            if (seen.size() == 200) {
                last.set_value();
            }
        }
        return LRESULT{0};
    });
    // Two posting threads interleave; each one's messages keep their order.
    std::thread other([&] {
        for (WPARAM i = 100; i < 200; ++i) {
            ASSERT_TRUE(PostMessage(pump.Window(), WM_USER + 1, i, 0));
        }
    });
    for (WPARAM i = 0; i < 100; ++i) {
        ASSERT_TRUE(PostMessage(pump.Window(), WM_USER + 1, i, 0));
    }
    other.join();
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 200u);
    WPARAM nextLow = 0;
    WPARAM nextHigh = 100;
    // Values below 100 came from this thread and 100 to 199 from the other; each group must arrive
    // in increasing order, while the two may interleave in any way.
    for (WPARAM w : seen) {
        EXPECT_EQ(w, w < 100 ? nextLow++ : nextHigh++);
    }
    // Every message ran on the window's own thread, not on either poster.
    for (auto id : threads) {
        EXPECT_EQ(id, pump.Id());
    }
}

TEST(WindowMessages, SendRunsOnTheOwnerThreadAndKnowsItsSender)
{
    std::thread::id ranOn;
    MessageOrigin origin;
    bool wasSent = false;
    PumpThread pump([&](HWND, UINT m, WPARAM w, LPARAM l) {
        if (m != WM_USER + 2) {
            return LRESULT{0};
        }
        ranOn = std::this_thread::get_id();
        origin = GetMessageOrigin();
        wasSent = InSendMessage();
        // The first send gives 4 * 10 + 2 = 42, the second 1 * 10 + 1 = 11.
        return static_cast<LRESULT>(w * 10 + static_cast<WPARAM>(l));
    });
    const HWND mine = AllocateHWnd(nullptr);
    LRESULT result = 0;
    // Sending from window mine makes mine the origin the handler sees.
    ASSERT_TRUE(
        SendMessageTimeoutFrom(mine, pump.Window(), WM_USER + 2, 4, 2, SMTO_BLOCK, 5000, &result));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ranOn, pump.Id());
    EXPECT_EQ(origin.window, mine);
    EXPECT_EQ(origin.processId, static_cast<std::uint32_t>(getpid()));
    EXPECT_TRUE(wasSent);
    EXPECT_EQ(SendMessage(pump.Window(), WM_USER + 2, 1, 1), 11);
    // A plain SendMessage names no sender window, so the origin window is 0.
    EXPECT_EQ(origin.window, 0u);
    DeallocateHWnd(mine);
}

TEST(WindowMessages, TwoThreadsSendingToEachOtherDoNotStall)
{
    // A's handler sends to B while B's handler sends back to A: each waiting sender must serve
    // the message sent to its own window, or both wait out their time-outs.
    HWND a = 0;
    HWND b = 0;
    PumpThread threadA([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER + 1) {
            LRESULT r = 0;
            if (!SendMessageTimeout(b, WM_USER + 2, 0, 0, SMTO_BLOCK, 5000, &r)) {
                // Marks a failed inner send, so a stall shows up in the result.
                return -1000;
            }
            return r + 1;
        }
        if (m == WM_USER + 3) {
            return 5;
        }
        return 0;
    });
    a = threadA.Window();
    PumpThread threadB([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER + 2) {
            LRESULT r = 0;
            if (!SendMessageTimeout(a, WM_USER + 3, 0, 0, SMTO_BLOCK, 5000, &r)) {
                return -2000;
            }
            return r + 10;
        }
        return 0;
    });
    b = threadB.Window();
    LRESULT result = 0;
    const auto start = std::chrono::steady_clock::now();
    // Main sends 1 to A; A sends 2 to B; B sends 3 to A, which A serves while it waits and answers
    // 5; B returns 15 and A returns 16.
    ASSERT_TRUE(SendMessageTimeout(a, WM_USER + 1, 0, 0, SMTO_BLOCK, 10000, &result));
    EXPECT_EQ(result, 16);
    // Finishing well under the 5 s inner time-outs shows nobody waited one out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(WindowMessages, TimedOutSendStillRunsLaterWithTheBytesAsSent)
{
    Gate busy;
    Gate release;
    std::promise<std::vector<std::uint8_t>> delivered;
    PumpThread pump([&](HWND, UINT m, WPARAM, LPARAM l) -> LRESULT {
        if (m == WM_USER + 1) {
            // Holds the pump thread inside this handler so a later send cannot be served in time.
            busy.Open();
            release.Wait();
        } else if (m == WM_COPYDATA) {
            const auto *cds = reinterpret_cast<const COPYDATASTRUCT *>(l);
            const auto *p = static_cast<const std::uint8_t *>(cds->lpData);
            delivered.set_value(std::vector<std::uint8_t>(p, p + cds->cbData));
        }
        return 0;
    });
    ASSERT_TRUE(PostMessage(pump.Window(), WM_USER + 1, 0, 0));
    // Waits until the handler is running, so the send below is certain to time out.
    busy.Wait();
    std::vector<std::uint8_t> buffer(1000);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::vector<std::uint8_t> original = buffer;
    COPYDATASTRUCT cds;
    cds.dwData = 0x4632;
    cds.cbData = static_cast<std::uint32_t>(buffer.size());
    cds.lpData = buffer.data();
    LRESULT result = 0;
    SetLastError(0);
    // 50 ms ends long before the handler is released, so the send fails with ERROR_TIMEOUT while
    // the message stays queued.
    EXPECT_FALSE(SendMessageTimeout(pump.Window(), WM_COPYDATA, 1, reinterpret_cast<LPARAM>(&cds),
                                    SMTO_BLOCK, 50, &result));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The sender's buffer is its own again: the receiver works on a copy.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    release.Open();
    auto future = delivered.get_future();
    // After release the queued WM_COPYDATA runs; its bytes must be those at send time, not the
    // 0xEE fill.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), original);
}

TEST(WindowMessages, SendToAVanishedWindowFailsAtOnce)
{
    // Allocated and freed at once, so the handle names no window.
    const HWND gone = AllocateHWnd(nullptr);
    DeallocateHWnd(gone);
    LRESULT result = 0;
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_FALSE(SendMessageTimeout(gone, WM_USER, 0, 0, SMTO_BLOCK, 5000, &result));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessage(gone, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    // A message waiting in the queue of a window that is destroyed before it runs fails its
    // sender with "no window", not with a time-out.
    Gate busy;
    Gate release;
    PumpThread pump([&](HWND self, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER + 1) {
            busy.Open();
            release.Wait();
            // The window destroys itself while the send from the async thread is queued behind
            // this handler.
            DeallocateHWnd(self);
            PostQuitMessage(0); // the window that would hear kStop is gone
        }
        return 0;
    });
    ASSERT_TRUE(PostMessage(pump.Window(), WM_USER + 1, 0, 0));
    busy.Wait();
    // The send runs on another thread, which blocks behind the held handler; its result and error
    // are read on that thread.
    auto pending = std::async(std::launch::async, [&] {
        LRESULT r = 0;
        const bool ok = SendMessageTimeout(pump.Window(), WM_USER + 2, 0, 0, SMTO_BLOCK, 20000, &r);
        return std::make_pair(ok, GetLastError());
    });
    // Gives the send time to be queued before the handler is released.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    release.Open();
    const auto [ok, error] = pending.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
    // Returning well within the 20 s time-out shows the failure came from the window vanishing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WindowMessages, WindowsEndWithTheirThread)
{
    HWND hwnd = 0;
    // The window's thread ends at join, and the test expects the window to end with it.
    std::thread([&] { hwnd = AllocateHWnd(nullptr); }).join();
    ASSERT_NE(hwnd, 0u);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
}

TEST(WindowMessages, TimerTicksOnTheOwnerThreadUntilKilled)
{
    std::atomic<int> ticks{0};
    std::atomic<bool> wrongThread{false};
    std::thread::id owner;
    std::promise<void> third;
    PumpThread pump([&](HWND self, UINT m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_TIMER && w == 7) {
            // Records any tick that arrives on a thread other than the window's.
            wrongThread = wrongThread || std::this_thread::get_id() != owner;
            // The third tick kills the timer from inside its own handler.
            if (++ticks == 3) {
                EXPECT_TRUE(KillTimer(self, 7));
                third.set_value();
            }
        }
        return 0;
    });
    owner = pump.Id();
    // A 15 ms timer with id 7; SetTimer returns the id on success.
    ASSERT_EQ(SetTimer(pump.Window(), 7, 15), 7u);
    ASSERT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(150ms); // ten periods: a live timer would tick again
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_FALSE(wrongThread.load());
    // A handle this test never allocated is refused with 0.
    EXPECT_EQ(SetTimer(0x12345, 1, 10), 0u);
}

TEST(WindowMessages, ShortWaitEndsEarlyWhenAMessageIsPosted)
{
    const HWND mine = AllocateHWnd(nullptr);
    MSG msg;
    // Drains anything already queued on this thread, so the first wait has nothing to report.
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
    }
    // A 1 ms wait on an empty queue reports no input.
    EXPECT_FALSE(MsgWaitForInput(1));

    std::thread poster([mine] {
        // Posts after 50 ms, so the wait below is already blocking when the message arrives.
        std::this_thread::sleep_for(50ms);
        PostMessage(mine, WM_NULL, 0, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(MsgWaitForInput(20000));
    // Returning long before 20 s shows the post ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    poster.join();
    ASSERT_TRUE(PeekMessage(&msg, mine, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_NULL);
    // A message the thread has already looked at is no new input.
    EXPECT_FALSE(MsgWaitForInput(30));
    // The message is still queued after the NOREMOVE peek, and one removal takes it away.
    ASSERT_TRUE(PeekMessage(&msg, mine, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessage(&msg, mine, 0, 0, PM_REMOVE));
    DeallocateHWnd(mine);
}

TEST(WindowMessages, PeekFiltersByWindowAndRange)
{
    const HWND first = AllocateHWnd(nullptr);
    const HWND second = AllocateHWnd(nullptr);
    ASSERT_TRUE(PostMessage(first, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessage(second, WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostMessage(first, WM_USER + 3, 3, 0));
    MSG msg;
    // Filtering by window second skips the older message for first.
    ASSERT_TRUE(PeekMessage(&msg, second, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    // Window and range together pick message 3 past message 1, without removing it.
    ASSERT_TRUE(PeekMessage(&msg, first, WM_USER + 3, WM_USER + 3, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    // With no filter the remaining messages come in posting order: 1, then 3.
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    // Messages queued for a window are dropped with it.
    ASSERT_TRUE(PostMessage(first, WM_USER + 4, 4, 0));
    DeallocateHWnd(first);
    // Message 4 was dropped with window first, and second's queue is already empty, so nothing
    // remains.
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    DeallocateHWnd(second);
}

TEST(WindowMessages, QueueDescriptorSignalsWork)
{
    const HWND mine = AllocateHWnd(nullptr);
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
    }
    // ThreadMessageFd is this thread's queue descriptor; poll with a 0 time-out only tests whether
    // it is readable now.
    pollfd p{ThreadMessageFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // A post from another thread makes the descriptor readable.
    std::thread([mine] { PostMessage(mine, WM_USER, 0, 0); }).join();
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    // An event loop that is woken empties the queue; then the descriptor is quiet again.
    int taken = 0;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        ++taken;
    }
    // Exactly the one posted message was waiting.
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    DeallocateHWnd(mine);
}

TEST(WindowMessages, CopyDataLimits)
{
    std::uint32_t seenSize = 0;
    PumpThread pump([&](HWND, UINT m, WPARAM, LPARAM l) -> LRESULT {
        if (m == WM_COPYDATA) {
            seenSize = reinterpret_cast<const COPYDATASTRUCT *>(l)->cbData;
        }
        return 0;
    });
    // One byte past the limit, so the same buffer serves both the refused and the accepted size.
    std::vector<std::uint8_t> data(kMaxCopyDataSize + 1, 1);
    COPYDATASTRUCT cds;
    cds.lpData = data.data();
    LRESULT result = 0;
    cds.cbData = kMaxCopyDataSize + 1;
    // Flags are 0 here rather than SMTO_BLOCK; the size is refused before delivery with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SendMessageTimeout(pump.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                    0, 5000, &result));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    cds.cbData = kMaxCopyDataSize;
    EXPECT_TRUE(SendMessageTimeout(pump.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), 0,
                                   5000, &result));
    EXPECT_EQ(seenSize, kMaxCopyDataSize);
    // A null buffer with a nonzero size is refused, as is a null COPYDATASTRUCT below.
    cds.lpData = nullptr;
    cds.cbData = 10;
    EXPECT_FALSE(SendMessageTimeout(pump.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                    0, 5000, &result));
    EXPECT_FALSE(SendMessageTimeout(pump.Window(), WM_COPYDATA, 0, 0, 0, 5000, &result));
    // WM_COPYDATA cannot be posted; only a send carries its bytes.
    EXPECT_FALSE(PostMessage(pump.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
}

TEST(WindowMessages, MainThreadWaitForAHandleServesSentMessages)
{
    // The main thread waiting for a thread's end must still serve what that thread sends it.
    std::thread::id ranOn;
    const HWND mine = AllocateHWnd([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER + 5) {
            ranOn = std::this_thread::get_id();
            return 55;
        }
        return 0;
    });
    // The hook waits for a handle on the main thread and returns WAIT_MESSAGE_SERVED each time it
    // ran a sent message instead, so the loop below keeps waiting until the event is set.
    const win::MessageWaitHook hook = win::MainThreadMessageWait();
    ASSERT_NE(hook, nullptr);
    const win::HANDLE finished = win::CreateEvent(true, false);
    LRESULT result = 0;
    bool sent = false;
    std::thread worker([&] {
        // The worker sends to mine, which belongs to this thread, then sets the event; its send
        // can be served only inside the hook.
        sent = SendMessageTimeout(mine, WM_USER + 5, 0, 0, SMTO_BLOCK, 10000, &result);
        win::SetEvent(finished);
    });
    int served = 0;
    std::uint32_t waited = 0;
    while ((waited = hook(finished, 20000)) == win::WAIT_MESSAGE_SERVED) {
        ++served;
    }
    worker.join();
    EXPECT_EQ(waited, win::WAIT_OBJECT_0);
    // One sent message was served, then the event ended the wait.
    EXPECT_EQ(served, 1);
    EXPECT_TRUE(sent);
    EXPECT_EQ(result, 55);
    // The handler ran on this thread, inside the hook's wait.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    win::ResetEvent(finished);
    // After ResetEvent, with no sends pending, a 20 ms wait times out.
    EXPECT_EQ(hook(finished, 20), win::WAIT_TIMEOUT);
    win::CloseHandle(finished);
    DeallocateHWnd(mine);
}

// ---- The packet between processes ---------------------------------------------------------

std::vector<std::uint8_t> GoldenSendPacket()
{
    // A WM_COPYDATA send of the 3 bytes 01 02 03 from window 0x0000_0457_0000_0009 of process
    // 0x457 to window 0x0000_0999_0000_0001, wParam 0x1234, dwData 0x4632, 1000 ms, flags 3.
    std::vector<std::uint8_t> b = {
        'Q',  'V',  'W',  'M',  0x01, 0x00, 0x02, 0x00, // magic, version, Send
        0x57, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, // pid 0x457, flags 3
        0x09, 0x00, 0x00, 0x00, 0x57, 0x04, 0x00, 0x00, // sender window
        0x01, 0x00, 0x00, 0x00, 0x99, 0x09, 0x00, 0x00, // target window
        0x4A, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, // WM_COPYDATA, 3 bytes
        0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // wParam
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // lParam
        0x32, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // dwData
        0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 1000 ms, reserved
        0x01, 0x02, 0x03};
    // Encode must match these bytes exactly, and the damage cases below change single bytes of
    // them.
    return b;
}

// Encodes the fields the golden bytes hold and compares byte for byte, then decodes the golden
// bytes back into the same fields.
TEST(MessagePacket, MatchesItsLayout)
{
    ipc::Packet packet;
    packet.kind = ipc::PacketKind::Send;
    packet.senderPid = 0x457;
    packet.flagsOrStatus = 3;
    packet.senderWindow = 0x0000045700000009ull;
    packet.targetWindow = 0x0000099900000001ull;
    packet.message = WM_COPYDATA;
    packet.wParam = 0x1234;
    packet.dwData = 0x4632;
    packet.timeoutMs = 1000;
    packet.payload = {1, 2, 3};
    EXPECT_EQ(ipc::EncodePacket(packet), GoldenSendPacket());

    const auto golden = GoldenSendPacket();
    ipc::Packet decoded;
    ASSERT_TRUE(ipc::DecodePacket(golden.data(), golden.size(), decoded));
    EXPECT_EQ(decoded.kind, ipc::PacketKind::Send);
    EXPECT_EQ(decoded.senderPid, 0x457u);
    EXPECT_EQ(decoded.senderWindow, 0x0000045700000009ull);
    EXPECT_EQ(decoded.targetWindow, 0x0000099900000001ull);
    EXPECT_EQ(decoded.message, WM_COPYDATA);
    EXPECT_EQ(decoded.wParam, 0x1234u);
    EXPECT_EQ(decoded.dwData, 0x4632u);
    EXPECT_EQ(decoded.timeoutMs, 1000u);
    EXPECT_EQ(decoded.payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(MessagePacket, RefusesEveryKindOfDamage)
{
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
    };
    // A fresh copy of the golden packet with the byte at At set to Value.
    auto with = [](std::size_t at, std::uint8_t value) {
        auto b = GoldenSendPacket();
        b[at] = value;
        return b;
    };
    auto golden = GoldenSendPacket();
    // A packet over the size limit whose own size field claims kMaxCopyDataSize + 1: the golden
    // header is copied in and the four bytes at offset 36, the payload size, overwritten.
    std::vector<std::uint8_t> oversized(ipc::kMaxPacketSize + 1, 0);
    std::memcpy(oversized.data(), golden.data(), ipc::kPacketHeaderSize);
    const std::uint32_t big = kMaxCopyDataSize + 1;
    std::memcpy(oversized.data() + 36, &big, 4);
    // The golden header is 72 bytes, so 71 cuts it short; offset 6 holds the kind, 4 the version,
    // 32 the message and 68 the reserved field, per the layout above.
    const Case cases[] = {
        {"empty", {}},
        {"short header", std::vector<std::uint8_t>(golden.begin(), golden.begin() + 71)},
        {"payload cut", std::vector<std::uint8_t>(golden.begin(), golden.end() - 1)},
        {"payload longer than said",
         [&] {
             auto b = golden;
             b.push_back(4);
             return b;
         }()},
        {"magic", with(0, 'X')},
        {"version", with(4, 2)},
        {"kind 0", with(6, 0)},
        {"kind 6", with(6, 6)},
        {"reserved", with(68, 1)},
        {"posted WM_COPYDATA", with(6, 1)},
        {"broadcast WM_COPYDATA", with(6, 3)},
        {"bytes with another message", with(32, 0x4B)},
        {"over 65536 bytes", oversized},
    };
    // Each case must fail to decode; the case's name appears in any failure.
    for (const Case &c : cases) {
        ipc::Packet packet;
        EXPECT_FALSE(ipc::DecodePacket(c.bytes.data(), c.bytes.size(), packet)) << c.what;
    }
}

} // namespace
