// Requests in flight: the reply buffer a peer fills, the caller's wait with its margin, and who
// finishes a request when its reply and its caller's time-out meet. The transport here is a
// small in-process double whose worker thread "sends" requests and answers them after a
// scripted delay, so the timing edges can be placed exactly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "skllcomm.h"
#include "skllexcp.h"
#include "skunits.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Elapsed milliseconds on the steady clock, so the timing bounds below are not moved by changes to
// the wall clock.
std::int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the fake peer does with a request of a message identifier.
struct Script {
    // Counted from the moment the request is sent; a negative value schedules no reply, leaving
    // the caller to its time-out.
    std::int32_t replyDelayMs = 0; // -1: never answers
    // Passed to FinishSending, and a non-zero value also stops a reply from being scheduled.
    TskResult sendResult = 0;      // non-zero: the send fails with it
    // Given to StartReply with the first part, so the caller sees it with the reply's bytes.
    TskResult replyError = 0;
    Bytes reply;
    // With 0 the whole reply goes in one part.
    std::int32_t partSize = 0; // >0: the reply arrives in parts of this size
};

// A worker thread takes queued requests, counts them as sent and schedules each reply from the
// script for its message id; an id with no script gets a default Script, an immediate empty reply.
class FakeTransport : public TskThreadedTransport {
public:
    explicit FakeTransport(TskComponent *owner = nullptr) : TskThreadedTransport(owner) {}

    // Locked because the worker reads scripts_ in Send; an existing script for the id is replaced.
    void SetScript(std::uint32_t msgID, Script script)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        scripts_[msgID] = std::move(script);
    }
    // Holds the worker before it takes the next request until Open.
    void Close()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        gateOpen_ = false;
    }
    // The flag is set under the lock and the notify comes after it, so the worker's
    // one-millisecond wait ends early and sees the open gate.
    void Open()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            gateOpen_ = true;
        }
        cv_.notify_all();
    }
    // Atomic counters, read from the test thread while the worker updates them.
    std::int32_t SentCount() const { return sent_.load(); }
    std::int32_t LateReplies() const { return late_.load(); }

    using TskThreadedTransport::FailFirstWaiting;

    // Connection members the tests do not exercise return neutral values; IsConnected only follows
    // the component state.
    std::uint32_t GetConnectionID(std::int32_t) override { return 0; }
    std::int32_t ConnectionCount() override { return 0; }
    TskResult ConnectAndAttach(const std::string &, TskWord32, std::int32_t,
                               std::uint32_t &) override
    {
        return 0;
    }
    std::string GetProtocolName() override { return "Fake"; }
    void GetServerNames(std::vector<std::string> *, std::int32_t) override {}
    bool IsConnected() override { return State() == sksStarted; }
    void TerminateConnection(std::uint32_t) override {}
    void ThreadStep() override {}

protected:
    void EnterInitializing() override {}
    // stop_ is cleared before the thread starts so a transport started again after shutting down
    // runs a fresh worker.
    void EnterStarting() override
    {
        stop_ = false;
        worker_ = std::thread([this] { Run(); });
    }
    // Both exits join the worker so no thread outlives the transport; once joined the thread is no
    // longer joinable, so the second call does nothing.
    void EnterShuttingDown() override { StopWorker(); }
    void EnterInactive() override { StopWorker(); }
    // Only ends the worker's wait early; the argument is ignored.
    void WakeUp(std::uintptr_t) override { cv_.notify_all(); }

private:
    // A scheduled reply: when it is due, the request id it is matched by, and a copy of the
    // script, so a later SetScript does not change it.
    struct Pending {
        Clock::time_point due;
        std::uint32_t requestID;
        Script script;
    };

    // The flag is set under the lock so Run, which checks it while holding the lock, cannot miss
    // it.
    void StopWorker()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }

    // Each pass delivers every due reply, then takes at most one request if the gate is open. The
    // lock is dropped around Deliver and Send because Send locks mutex_ itself and std::mutex
    // cannot be locked twice by one thread. Due replies get no notification, so the
    // one-millisecond wait doubles as a poll.
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // Replies that are due.
            auto now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->due <= now) {
                    // Copied before erase because the reference dies with the element; erase
                    // returns the next position, so the loop goes on from there.
                    Pending p = *it;
                    it = pending_.erase(it);
                    lock.unlock();
                    Deliver(p);
                    lock.lock();
                } else {
                    ++it;
                }
            }
            if (gateOpen_) {
                lock.unlock();
                TskRequest *request = TakeNextRequest();
                if (request)
                    Send(request);
                lock.lock();
                // After sending, the wait is skipped so queued requests go out back to back.
                if (request)
                    continue;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    void Send(TskRequest *request)
    {
        // Copied under the lock, so the rest of Send works on its own copy while SetScript may
        // change the map.
        Script script;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto it = scripts_.find(request->MsgID());
            if (it != scripts_.end())
                script = it->second;
        }
        bool wantsReply = request->ReplyMode() == skrmRequest;
        // If EnterWaiting refuses the request, it is finished with 0, not counted in sent_ and
        // never answered.
        if (wantsReply && !EnterWaiting(request)) {
            FinishSending(request, 0);
            return;
        }
        ++sent_;
        // The reply later finds the request by this id through BeginReply, never through the
        // pointer.
        std::uint32_t id = request->RequestID();
        FinishSending(request, script.sendResult);
        // Posts, failed sends and never-answering scripts get no scheduled reply.
        if (!wantsReply || script.sendResult != 0 || script.replyDelayMs < 0)
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        pending_.push_back(
            {Clock::now() + std::chrono::milliseconds(script.replyDelayMs), id, script});
    }

    // Reply parts go in as a protocol would hand them over.
    void Deliver(const Pending &p)
    {
        const Bytes &data = p.script.reply;
        std::int32_t total = static_cast<std::int32_t>(data.size());
        std::int32_t part = p.script.partSize > 0 ? p.script.partSize : total;
        std::int32_t offset = 0;
        do {
            std::int32_t len = std::min(part, total - offset);
            bool last = offset + len >= total;
            TskRequest *request = BeginReply(p.requestID);
            if (!request) {
                ++late_;
                return;
            }
            // The first part gives StartReply the total and its own length; later parts only
            // append.
            if (offset == 0)
                request->StartReply(static_cast<std::int32_t>(request->MsgID()),
                                    p.script.replyError, data.data(), total, len);
            else
                request->AddToReply(data.data() + offset, len);
            EndReply(request, last);
            offset += len;
        } while (offset < total);
    }

    // Guards stop_, gateOpen_, scripts_ and pending_; the two counters are atomic instead.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool gateOpen_ = true;
    std::map<std::uint32_t, Script> scripts_;
    std::deque<Pending> pending_;
    std::thread worker_;
    std::atomic<std::int32_t> sent_{0};
    std::atomic<std::int32_t> late_{0};
};

// Filled by Collect through the cookie the test passes to Request.
struct CallbackResult {
    bool called = false;
    std::int32_t msgID = 0;
    TskResult error = 0;
    std::int32_t len = 0;
    Bytes data;
};

// The bytes are copied and not kept, since the callback does not own them; with a null pointer or
// a length of 0 or -1, data stays empty.
void Collect(std::int32_t msgID, TskResult error, const std::uint8_t *data, std::int32_t len,
             void *cookie)
{
    auto *result = static_cast<CallbackResult *>(cookie);
    result->called = true;
    result->msgID = msgID;
    result->error = error;
    result->len = len;
    if (data && len > 0)
        result->data.assign(data, data + len);
}

// What a taker of a reply got: the bytes of the block it was handed, which it then frees as
// their owner (a block freed twice, or never, fails the sanitizer build).
struct TakenResult {
    bool called = false;
    std::int32_t msgID = 0;
    TskResult error = 0;
    std::int32_t len = 0;
    bool block = false;
    Bytes data;
};

// Copies the block, then frees it with its own length as the size; with no block nothing is freed
// and block records false.
void Take(std::int32_t msgID, TskResult error, std::uint8_t *data, std::int32_t len, void *cookie)
{
    auto *result = static_cast<TakenResult *>(cookie);
    result->called = true;
    result->msgID = msgID;
    result->error = error;
    result->len = len;
    result->block = data != nullptr;
    if (data) {
        result->data.assign(data, data + len);
        PoolFreeMem(data, static_cast<std::size_t>(len));
    }
}

class RequestTest : public ::testing::Test {
protected:
    // The live count is taken before the transport exists, so TearDown compares only what this
    // test created.
    void SetUp() override
    {
        liveBefore_ = TskRequest::LiveCount();
        transport_.reset(new FakeTransport);
        transport_->SetState(sksStarted);
    }
    void TearDown() override
    {
        // The transport goes first so any requests it still holds are freed before the count is
        // checked.
        transport_.reset();
        EXPECT_EQ(TskRequest::LiveCount(), liveBefore_) << "a request was leaked";
    }

    TskComponentPtr<FakeTransport> transport_;
    std::int32_t liveBefore_ = 0;
};

TEST(RequestReply, FirstPartStoresAtMostTheTotalAndLaterPartsFillTheRest)
{
    auto *request = new TskRequest(1, 0x700, nullptr, 0, 1000, skrmRequest);
    const std::uint8_t sixteen[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Arguments are message id, error, data, total and part length: 16 bytes offered against a
    // total of 10 store only 10, which completes the reply.
    EXPECT_EQ(request->StartReply(0x700, 0, sixteen, 10, 16), 0);
    EXPECT_EQ(request->ReplyLen(), 10);
    EXPECT_EQ(request->ReplyBytesRcvd(), 10);
    EXPECT_TRUE(request->ReplyComplete());
    EXPECT_EQ(std::memcmp(request->ReplyData(), sixteen, 10), 0);

    // A second first part replaces the reply (the old buffer is released, not leaked).
    EXPECT_EQ(request->StartReply(0x701, 7, sixteen, 6, 4), 0);
    EXPECT_EQ(request->ReplyMsgID(), 0x701);
    EXPECT_EQ(request->ErrorCode(), 7);
    EXPECT_FALSE(request->ReplyComplete());
    // Total 6 with 4 already stored leaves 2, so of the 8 bytes from sixteen + 8 only 9 and 10 are
    // kept.
    EXPECT_EQ(request->AddToReply(sixteen + 8, 8), 0); // only 2 more fit
    EXPECT_EQ(request->ReplyBytesRcvd(), 6);
    const std::uint8_t expected[6] = {1, 2, 3, 4, 9, 10};
    EXPECT_EQ(std::memcmp(request->ReplyData(), expected, 6), 0);
    request->Release();
}

TEST(RequestReply, LengthsAPeerCannotMeanAreRefused)
{
    const std::uint8_t bytes[8] = {};
    struct Case {
        const char *what;
        std::int32_t total;
        std::int32_t part;
    };
    const Case cases[] = {
        {"negative total", -1, 0},
        {"total above the cap", skcMaxReplyLen + 1, 8},
        {"most negative total", INT32_MIN, 8},
        {"negative part", 8, -5},
    };
    for (const Case &c : cases) {
        auto *request = new TskRequest(1, 12, nullptr, 0, 1000, skrmRequest);
        // Every such length is refused with 293 before any buffer is made, so the reply data stays
        // null.
        EXPECT_EQ(request->StartReply(12, 0, bytes, c.total, c.part), 293) << c.what;
        EXPECT_EQ(request->ReplyData(), nullptr) << c.what;
        EXPECT_FALSE(request->ReplyComplete()) << c.what;
        request->Release();
    }
    // A later part with no first part before it.
    auto *request = new TskRequest(1, 12, nullptr, 0, 1000, skrmRequest);
    EXPECT_EQ(request->AddToReply(bytes, 8), 293);
    EXPECT_EQ(request->ReplyBytesRcvd(), 0);
    request->Release();
}

TEST(RequestReply, WaitTimeAddsTheMarginAndTreatsZeroAndNegativeAsNoLimit)
{
    // The default margin is 500 ms; 0 and negative time-outs map to 0, the no-limit value.
    EXPECT_EQ(ReplyWaitTime(1000), 1500u);
    EXPECT_EQ(ReplyWaitTime(0), 0u);
    EXPECT_EQ(ReplyWaitTime(-1), 0u);
    // Worked out unsigned, 2147483647 + 500 = 2147484147 fits in 32 bits.
    EXPECT_EQ(ReplyWaitTime(INT32_MAX), static_cast<std::uint32_t>(INT32_MAX) + 500u);
    // The second argument replaces the margin, so 0 gives the plain time-out.
    EXPECT_EQ(ReplyWaitTime(1000, 0), 1000u);
}

TEST(RequestIdentity, LiveRequestsNeverShareAnIdentity)
{
    std::vector<TskRequest *> requests;
    for (int i = 0; i < 200; ++i)
        requests.push_back(new TskRequest(1, 12, nullptr, 0, 0, skrmRequest));
    std::vector<std::uint32_t> ids;
    for (TskRequest *r : requests) {
        EXPECT_NE(r->RequestID(), 0u);
        ids.push_back(r->RequestID());
    }
    // Once sorted, any shared id would sit next to its twin, so finding no equal neighbours proves
    // all 200 distinct.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    for (TskRequest *r : requests)
        r->Release();
}

TEST_F(RequestTest, ReplyWithinTheMarginSucceedsAndOneAfterItTimesOut)
{
    Script script;
    script.reply = {0xAA, 0xBB, 0xCC};
    // The delays stay well clear of the 1500 ms limit, so a loaded machine does not decide.
    script.replyDelayMs = 1250;
    transport_->SetScript(0x700, script);
    CallbackResult inTime;
    auto start = Clock::now();
    // Client 5 asks with a 1000 ms time-out, so the caller waits up to 1500 ms; the reply at 1250
    // ms comes in time.
    EXPECT_EQ(transport_->Request(0, 5, 0x700, 1000, nullptr, 0, Collect, &inTime), 0);
    EXPECT_GE(MsSince(start), 1200);
    EXPECT_TRUE(inTime.called);
    EXPECT_EQ(inTime.msgID, 0x700);
    EXPECT_EQ(inTime.data, script.reply);

    script.replyDelayMs = 1900;
    transport_->SetScript(0x701, script);
    CallbackResult late;
    start = Clock::now();
    // A reply due at 1900 ms is past the 1500 ms limit, so Request returns 288 after about 1500 ms
    // and the callback still runs with length -1 and no data.
    EXPECT_EQ(transport_->Request(0, 5, 0x701, 1000, nullptr, 0, Collect, &late), 288);
    std::int64_t waited = MsSince(start);
    EXPECT_GE(waited, 1450);
    EXPECT_LT(waited, 1850);
    EXPECT_EQ(late.msgID, 0x701);
    EXPECT_EQ(late.error, 288);
    EXPECT_EQ(late.len, -1);
    EXPECT_TRUE(late.data.empty());
    EXPECT_EQ(transport_->WaitingCount(), 0) << "a timed-out request stays waiting";

    // The late reply finds nothing and is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(transport_->LateReplies(), 1);
}

TEST_F(RequestTest, ZeroOrNegativeTimeOutWaitsWithoutLimit)
{
    Script script;
    script.reply = {1};
    // Both time-outs must give the full reply, so neither may act as a limit.
    script.replyDelayMs = 700; // beyond the 500 ms a -1 would give if taken literally
    transport_->SetScript(0x702, script);
    for (std::int32_t timeout : {0, -1}) {
        CallbackResult result;
        EXPECT_EQ(transport_->Request(0, 5, 0x702, timeout, nullptr, 0, Collect, &result), 0)
            << timeout;
        EXPECT_EQ(result.data, script.reply) << timeout;
    }
}

TEST_F(RequestTest, ReplyInPartsIsReassembledInOrder)
{
    Script script;
    for (int i = 0; i < 100; ++i)
        script.reply.push_back(static_cast<std::uint8_t>(i));
    script.partSize = 33;
    script.replyError = 8711;
    transport_->SetScript(0x600, script);
    CallbackResult result;
    // Four parts of 33, 33, 33 and 1 bytes; the reply's error becomes Request's own result as
    // well.
    EXPECT_EQ(transport_->Request(0, 5, 0x600, 2000, nullptr, 0, Collect, &result), 8711);
    EXPECT_EQ(result.error, 8711);
    EXPECT_EQ(result.data, script.reply);
}

TEST_F(RequestTest, ARequestTakingItsReplyIsHandedTheWholeReplyInOneBlockWhateverItsEnd)
{
    Bytes big(64000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    struct Case {
        const char *name;
        std::uint32_t msgID;
        Script script;
        std::int32_t timeout;
        TskResult code;
        std::int32_t len;
        Bytes data;
    };
    // Script fields in order: delay, send result, reply error, reply and part size. Parts of 24544
    // split 64000 bytes into 24544, 24544 and 14912. The never-answered case gives up after 100 +
    // 500 ms.
    const Case cases[] = {
        {"one part", 0x720, Script{0, 0, 0, big, 0}, 2000, 0, 64000, big},
        {"three parts", 0x721, Script{0, 0, 0, big, 24544}, 2000, 0, 64000, big},
        {"an error with its data",
         0x722,
         Script{0, 0, 8711, {1, 2, 3}, 0},
         2000,
         8711,
         3,
         {1, 2, 3}},
        {"no data", 0x723, Script{}, 2000, 0, 0, {}},
        {"a failed send", 0x724, Script{0, 292, 0, {}, 0}, 2000, 292, -1, {}},
        {"never answered", 0x725, Script{-1, 0, 0, {}, 0}, 100, 288, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transport_->SetScript(c.msgID, c.script);
        TakenResult result;
        EXPECT_EQ(transport_->RequestTaking(5, c.msgID, c.timeout, nullptr, 0, Take, &result),
                  c.code);
        EXPECT_TRUE(result.called);
        EXPECT_EQ(result.msgID, static_cast<std::int32_t>(c.msgID));
        EXPECT_EQ(result.error, c.code);
        EXPECT_EQ(result.len, c.len);
        EXPECT_EQ(result.block, !c.data.empty());
        EXPECT_EQ(result.data, c.data);
    }
    // Whatever the outcome, no request is left registered as waiting.
    EXPECT_EQ(transport_->WaitingCount(), 0);
}

TEST_F(RequestTest, FailedSendEndsTheRequestAtOnceWithItsResult)
{
    Script script;
    script.sendResult = 292;
    transport_->SetScript(0x703, script);
    CallbackResult result;
    auto start = Clock::now();
    EXPECT_EQ(transport_->Request(0, 5, 0x703, 5000, nullptr, 0, Collect, &result), 292);
    // The send fails at once, so the caller returns long before its 5000 ms time-out.
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(result.msgID, 0x703);
    EXPECT_EQ(transport_->WaitingCount(), 0);
}

TEST_F(RequestTest, LostConnectionFailsTheWaitingRequestOfThatClientAtOnce)
{
    Script script;
    script.replyDelayMs = -1;
    transport_->SetScript(0x704, script);
    // Polls until the request is registered as waiting, so the failure reaches a request that
    // exists.
    std::thread loser([this] {
        while (transport_->WaitingCount() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(transport_->FailFirstWaiting(99, 292)) << "another client's connection";
        EXPECT_TRUE(transport_->FailFirstWaiting(5, 292));
    });
    CallbackResult result;
    auto start = Clock::now();
    EXPECT_EQ(transport_->Request(0, 5, 0x704, 10000, nullptr, 0, Collect, &result), 292);
    EXPECT_LT(MsSince(start), 2000);
    // A request failed by a lost connection reports length 0, unlike the -1 of a time-out.
    EXPECT_EQ(result.len, 0);
    loser.join();
}

TEST_F(RequestTest, PostReturnsBeforeSendingAndPostAndWaitAfterIt)
{
    // With the gate closed a plain post returns at once and stays queued, unsent.
    transport_->Close();
    EXPECT_EQ(transport_->Post(0, 5, 0x705, "abc", 3, 1000, skrmPost), 0);
    EXPECT_EQ(transport_->SentCount(), 0);
    EXPECT_EQ(transport_->QueuedCount(), 1);
    transport_->Open();

    // A post-and-wait returns only once sent, and by then the earlier post has gone out ahead of
    // it.
    EXPECT_EQ(transport_->Post(0, 5, 0x706, "abc", 3, 1000, skrmPostAndWait), 0);
    EXPECT_EQ(transport_->SentCount(), 2) << "both posts were sent, in order";

    // A post that cannot go out before its time-out is given up with 288.
    transport_->Close();
    auto start = Clock::now();
    // The gate is closed, so this post cannot be sent within 300 ms.
    EXPECT_EQ(transport_->Post(0, 5, 0x707, nullptr, 0, 300, skrmPostAndWait), 288);
    std::int64_t waited = MsSince(start);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 700) << "a post waits its plain time-out, without the reply margin";
    transport_->Open();
    // The given-up post is released by the worker, never sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(transport_->SentCount(), 2);
}

TEST_F(RequestTest, RepliesMeetingTheTimeOutNeverLoseOrDoubleFreeARequest)
{
    // Replies placed around the end of the caller's wait (time-out 1 ms + 500 ms margin), from
    // several caller threads at once: whichever side wins, each caller sees either the whole
    // reply or 288, and every request is freed exactly once (checked by the sanitizers and
    // by the live count in TearDown).
    constexpr int kCallers = 12;
    // The caller's limit is 1 + 500 = 501 ms and the replies are due between 494 and 505 ms, so
    // they straddle it; odd callers get the reply as three 1-byte parts and even ones whole.
    for (int i = 0; i < kCallers; ++i) {
        Script script;
        script.reply = {static_cast<std::uint8_t>(i), 2, 3};
        script.replyDelayMs = 494 + i;
        script.partSize = (i % 2) ? 1 : 0;
        transport_->SetScript(0x800 + i, script);
    }
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
    std::atomic<int> wrong{0};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                CallbackResult result;
                TskResult code =
                    transport_->Request(0, 5, 0x800 + i, 1, nullptr, 0, Collect, &result);
                Bytes expected = {static_cast<std::uint8_t>(i), 2, 3};
                // Any other mix of code, length and data, such as 288 with bytes or 0 with the
                // wrong bytes, counts as wrong.
                if (code == 0 && result.data == expected)
                    ++answered;
                else if (code == 288 && result.len == -1 && result.data.empty())
                    ++timedOut;
                else
                    ++wrong;
            });
        }
        for (auto &t : callers)
            t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // 3 rounds of 12 callers make 36 calls, each counted exactly once.
    EXPECT_EQ(answered.load() + timedOut.load(), 3 * kCallers);
    // Gives late replies time to find their requests gone before the waiting list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(transport_->WaitingCount(), 0);
}

TEST_F(RequestTest, RequestsLeftBehindAreFreedWithTheTransport)
{
    // The closed gate keeps both posts queued, so they are still alive when the transport is
    // freed.
    transport_->Close();
    EXPECT_EQ(transport_->Post(0, 5, 0x708, "x", 1, 1000, skrmPost), 0);
    EXPECT_EQ(transport_->Post(0, 5, 0x709, "y", 1, 1000, skrmPost), 0);
    EXPECT_EQ(transport_->QueuedCount(), 2);
    // TearDown frees the transport and checks that nothing is left alive.
}

TEST(TransportBase, OperationsRefusedInTheWrongStateOrMode)
{
    TskComponentPtr<FakeTransport> transport(new FakeTransport);
    // Runs the action and returns the error code it threw, or 0 if it threw nothing.
    auto codeOf = [](auto &&action) -> TskResult {
        try {
            action();
        } catch (const EskServerComponentError &e) {
            return e.ErrorCode();
        }
        return 0;
    };
    // The transport was never started, so Request and Post are refused with 1286.
    EXPECT_EQ(codeOf([&] { transport->Request(0, 1, 12, 1000, nullptr, 0, nullptr, nullptr); }),
              1286);
    EXPECT_EQ(codeOf([&] { transport->Post(0, 1, 12, nullptr, 0, 1000, skrmPost); }), 1286);
    // Without a server name the check fails with 1289, and once one is set it passes.
    EXPECT_EQ(codeOf([&] { transport->RequireServerName(); }), 1289);
    EXPECT_EQ(codeOf([&] { transport->RequireListenMode(); }), 1287);
    transport->SetServerName("ALPHA@127.0.0.1");
    EXPECT_EQ(codeOf([&] { transport->RequireServerName(); }), 0);
    transport->SetMode(sktmListen);
    EXPECT_EQ(codeOf([&] { transport->RequireSendMode(); }), 1288);

    transport->SetState(sksStarted);
    // Once started, mode and server name can no longer be changed.
    EXPECT_EQ(codeOf([&] { transport->SetMode(sktmSend); }), 1285);
    EXPECT_EQ(codeOf([&] { transport->SetServerName("BETA"); }), 1285);

    // Switching a started transport off takes it down.
    transport->SetEnabled(true);
    transport->SetEnabled(false);
    EXPECT_EQ(transport->State(), sksInactive);
}

TEST(TransportBase, ConnectionLostByDefaultTellsTheDependents)
{
    // Records each notification it gets with its kind and data.
    class Listener : public TskComponent {
    public:
        using TskComponent::TskComponent;
        void DependentNotification(std::uint8_t how, TskComponent *sender,
                                   std::int32_t data) override
        {
            seen.push_back({how, data});
            (void)sender;
        }
        std::vector<std::pair<std::uint8_t, std::int32_t>> seen;
    };
    TskComponentPtr<FakeTransport> transport(new FakeTransport);
    TskComponentPtr<Listener> listener(new Listener(nullptr));
    transport->AddDependent(listener.get());
    // The data given with the lost connection reaches the dependent as is.
    transport->OnConnectionLost(transport.get(), 4242);
    ASSERT_EQ(listener->seen.size(), 1u);
    EXPECT_EQ(listener->seen[0].first, dnConnectionLost);
    EXPECT_EQ(listener->seen[0].second, 4242);
    // The listener is destroyed before the transport, so it is taken off the dependents first.
    transport->RemoveDependent(listener.get());
}

} // namespace
