// The server answering clients of the same machine over the single-user protocol: the client
// library's transport logs in through window messages and its requests reach the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "dispatch_test_support.h"
#include "net/wire_additions.h"
#include "server_main.h"
#include "skerry_units.h"
#include "sklllgcy.h"
#include "skunits.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using quvaro_test::WaitFor;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Default time-out for Login and Call, in the same unit as the 1000 ms time-out the slow-request
// test passes; it is long enough that a working server always answers first.
constexpr std::int32_t kTimeout = 5000;

// Filled by CaptureReply through the cookie pointer; called stays false when the transport never
// invoked the callback, which Call reports as a failure.
struct Capture {
    bool called = false;
    TskResult error = 0;
    Bytes data;
};

// Reply callback handed to Request together with a Capture as cookie; it records the result and
// copies the body.
void CaptureReply(std::int32_t, TskResult error, const std::uint8_t *data, std::int32_t len,
                  void *cookie)
{
    auto *c = static_cast<Capture *>(cookie);
    c->called = true;
    c->error = error;
    // A null data pointer or a length of zero or less gives the empty range (nullptr, nullptr), so
    // data ends up empty and nothing is read through null.
    c->data.assign(data && len > 0 ? data : nullptr, data && len > 0 ? data + len : nullptr);
}

// The client library's transport on the single-user protocol. Made, used and freed on one
// thread.
class LocalPort : public RequestPort {
public:
    // The transport gets a null argument. It is switched to the single-user protocol and marked
    // started before any login; TskComponentPtr holds it for the port's lifetime.
    LocalPort() : client_(new TskLegacyTransport(nullptr))
    {
        client_->SetProtocol(ptSingleUser);
        client_->SetState(sksStarted);
    }

    // The password goes out as its ElfHash. On success the identifier the server assigns lands in
    // clientId_, and every later Call uses it. Returns the transport's result, 0 when logged in.
    TskResult Login(const std::string &user, const std::string &password,
                    std::int32_t timeout = kTimeout)
    {
        return client_->ConnectAndAttach(user, ElfHash(password), timeout, clientId_);
    }

    // Request delivers the answer through CaptureReply. The expectations check that a reply came
    // at all and that the returned code equals the error carried in the reply; the body is moved
    // into the Answer.
    Answer Call(std::uint32_t msgId, const Bytes &body, std::int32_t timeout = kTimeout) override
    {
        Capture reply;
        TskResult rc =
            client_->Request(0, clientId_, msgId, timeout, body.data(),
                             static_cast<std::int32_t>(body.size()), CaptureReply, &reply);
        EXPECT_TRUE(reply.called) << "no reply to " << msgId;
        EXPECT_EQ(rc, reply.error);
        return Answer{reply.error, std::move(reply.data)};
    }

    TskLegacyTransport &Transport() { return *client_; }
    std::uint32_t ClientId() const { return clientId_; }

private:
    TskComponentPtr<TskLegacyTransport> client_;
    std::uint32_t clientId_ = 0;
};

// Passes everything on to the dispatcher, except that a "read-only?" question waits at a gate
// while the gate is closed.
class GatedHandler : public RequestHandler {
public:
    // next_ is only referenced, so the dispatcher must outlive the gate; the fixture's TearDown
    // frees the gate before the dispatcher.
    explicit GatedHandler(RequestHandler &next) : next_(next) {}

    void ConnectionOpened(const ClientInfo &client) override { next_.ConnectionOpened(client); }
    Reply Handle(const ClientInfo &client, const IncomingRequest &request) override
    {
        // Only the read-only question is held. waiting_ is raised and announced so AwaitWaiting
        // can see the request arrive. The wait gives up after 10 s even if the gate stays shut,
        // and the request is then forwarded either way.
        if (request.msgId == sknmServerIsReadOnly) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [&] { return open_; });
            --waiting_;
        }
        return next_.Handle(client, request);
    }
    void ConnectionClosed(std::uint32_t clientId) override { next_.ConnectionClosed(clientId); }

    // True once at least count requests sit at the gate; false after 5 s.
    bool AwaitWaiting(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // No notify is needed: waiters only wake for open_ becoming true.
    void Close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }

private:
    RequestHandler &next_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    // The gate starts closed, so the first read-only question always waits for Open.
    bool open_ = false;
};

class SingleUserServerTest : public DispatchFixture {
protected:
    // The base SetUp runs first because the gate wraps the dispatcher_ it creates.
    void SetUp() override
    {
        DispatchFixture::SetUp();
        gate_ = std::make_unique<GatedHandler>(*dispatcher_);
    }
    // The network goes first, since it still calls into the gate; the gate goes before the fixture
    // tears down the dispatcher it forwards to.
    void TearDown() override
    {
        network_.reset();
        gate_.reset();
        DispatchFixture::TearDown();
    }

    // The network, on the gate in front of the fixture's dispatcher.
    void StartServer(bool singleUser = true)
    {
        // Two accounts so two clients can log in at once. Every request passes through the gate
        // before it reaches the dispatcher.
        quvaro_test::TestServerOptions o =
            Listening("Quay", {{"alice", "secret"}, {"bob", "hunter2"}});
        o.singleUser = singleUser;
        o.handler = gate_.get();
        network_ = std::make_unique<quvaro_test::TestServer>(o);
    }

    std::unique_ptr<GatedHandler> gate_;
    std::unique_ptr<quvaro_test::TestServer> network_;
};

TEST_F(SingleUserServerTest, LogsInAndRunsRequestsThroughTheDispatcher)
{
    StartServer();
    ASSERT_NE(network_->Network().GetSingleUser(), nullptr);
    LocalPort port;
    ASSERT_EQ(port.Login("alice", "secret"), 0);
    // Never one of the TCP listener's identifiers, which count up from 1.
    EXPECT_GE(port.ClientId(), 0x80000000u);
    EXPECT_EQ(network_->Network().GetSingleUser()->ClientCount(), 1u);
    EXPECT_EQ(dispatcher_->ConnectionCount(), 1u);

    Calls calls(port);
    Answer aliases = calls.Raw(sknmAliasGetList, {});
    ASSERT_EQ(aliases.error, 0);
    // The alias list arrives as a fixed 252-byte body; the test reads the first alias name from
    // bytes 1 to 4.
    ASSERT_EQ(aliases.body.size(), 252u);
    EXPECT_EQ(std::string(aliases.body.begin() + 1, aliases.body.begin() + 5), "Main");

    // A table built and filled over the window messages, read back in key order.
    std::uint32_t db = calls.SessionAndDatabase();
    ASSERT_EQ(calls.Build(db, "People", *people_), 0);
    OpenedTable t;
    ASSERT_EQ(calls.Open(db, "People", t, 4), 0); // ByAgeDesc
    for (auto [name, age] : {std::pair{"ann", 20}, {"ben", 60}, {"cid", 40}})
        ASSERT_EQ(
            calls.Insert(t, Person(*people_, 0, name, "Rome", static_cast<std::int16_t>(age))), 0);
    // The descending age index orders ben (60), cid (40), ann (20).
    EXPECT_EQ(calls.Names(t), (std::vector<std::string>{"ben", "cid", "ann"}));
}

TEST_F(SingleUserServerTest, AConnectionGetsTheWireAdditionsItAskedForAndNoOtherDoes)
{
    StartServer();
    // Two rounds on the same server: first with wire additions granted, then with the hook
    // refusing them.
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused by the switch" : "granted");
        network_->Hooks().refuseWireAdditions = refuse;
        LocalPort asking, plain;
        ASSERT_EQ(asking.Login("alice", "secret"), 0);
        ASSERT_EQ(plain.Login("bob", "hunter2"), 0);
        // Every bit is asked for; what comes back is exactly what the server offers.
        const Answer a = Calls(asking).Raw(sknmWireAdditions, EncodeWireAdditions(0xFFFFFFFFu));
        TskWireAdditions granted = 0;
        if (refuse) {
            EXPECT_EQ(a.error, kNotSupported);
            EXPECT_TRUE(a.body.empty());
        } else {
            ASSERT_EQ(a.error, 0);
            ASSERT_TRUE(DecodeWireAdditions(a.body, granted));
            EXPECT_EQ(granted, kOfferedWireAdditions);
        }
        // A read that gives a buffer and the bookmark size: the record and its bookmark for the
        // connection granted that, the record alone for the other.
        Calls calls(asking), others(plain);
        const std::uint32_t db = calls.SessionAndDatabase();
        // Only the first round builds and fills the table. The refused round opens the same table
        // and reads the record inserted earlier.
        if (!refuse) {
            ASSERT_EQ(calls.Build(db, "People", *people_), 0);
        }
        OpenedTable t, u;
        ASSERT_EQ(calls.Open(db, "People", t), 0);
        ASSERT_EQ(others.Open(others.SessionAndDatabase(), "People", u), 0);
        if (!refuse) {
            ASSERT_EQ(calls.Insert(t, Person(*people_, 0, "ann", "Rome", 20)), 0);
        }
        // Each connection reads the first record with room for a bookmark. Only the asking
        // connection, and only in the granted round, expects the bookmark appended.
        for (auto [port, table, bookmark] :
             {std::tuple{&calls, &t, !refuse}, std::tuple{&others, &u, false}}) {
            ASSERT_EQ(port->Simple(sknmCursorSetToBegin, table->cursor), 0);
            const Answer read = port->Raw(
                sknmRecordGetNext, BodyOf(TskRecordReadRequest{table->cursor, table->RecordLength(),
                                                               table->BookmarkSize(), 0}));
            ASSERT_EQ(read.error, 0);
            EXPECT_EQ(read.body.size(),
                      table->RecordLength() + (bookmark ? table->BookmarkSize() : 0u));
        }
    }
}

TEST_F(SingleUserServerTest, WrongPasswordAndUnknownUserAreRefusedWith10036)
{
    StartServer();
    struct Case {
        const char *user;
        const char *password;
        TskResult result;
    };
    // The password is compared case-sensitively, and an unknown user or an empty password is
    // refused with 10036. The user name "BOB" still logs in as bob, so names match regardless of
    // case.
    const Case cases[] = {{"alice", "Secret", 10036},
                          {"mallory", "secret", 10036},
                          {"bob", "", 10036},
                          {"BOB", "hunter2", 0}};
    for (const Case &c : cases) {
        LocalPort port;
        EXPECT_EQ(port.Login(c.user, c.password), c.result) << c.user << "/" << c.password;
        if (c.result == 0)
            EXPECT_EQ(Calls(port).Raw(sknmAliasGetList, {}).error, 0);
        else
            EXPECT_EQ(port.Transport().ConnectionCount(), 0);
    }
    // Refused logins leave nothing behind, neither in the endpoint nor in the dispatcher.
    EXPECT_TRUE(WaitFor([&] {
        // Release may trail the refusal, so the counts are polled instead of read once.
        return dispatcher_->ConnectionCount() == 0 &&
               network_->Network().GetSingleUser()->ClientCount() == 0;
    }));
}

TEST_F(SingleUserServerTest, AWaitingRequestDoesNotHoldUpAnotherClient)
{
    StartServer();
    std::atomic<bool> slowDone{false};
    Answer slow;
    // LocalPort must stay on one thread, so the slow client is made and used entirely inside this
    // one. Its 15000 time-out outlasts the gate's 10 s limit.
    std::thread slowClient([&] {
        LocalPort port;
        if (port.Login("alice", "secret") != 0) {
            ADD_FAILURE() << "the slow client could not log in";
            return;
        }
        slow = Calls(port).Raw(sknmServerIsReadOnly, {}, 15000);
        slowDone = true;
    });
    bool waiting = gate_->AwaitWaiting(1);
    EXPECT_TRUE(waiting);
    if (waiting) {
        LocalPort other;
        EXPECT_EQ(other.Login("bob", "hunter2"), 0);
        Answer aliases = Calls(other).Raw(sknmAliasGetList, {});
        EXPECT_EQ(aliases.error, 0);
        EXPECT_EQ(aliases.body.size(), 252u);
        // Still false means bob's login and request were served while alice's request was held at
        // the gate.
        EXPECT_FALSE(slowDone.load()) << "the first client's request was not held at the gate";
    }
    // Opening the gate lets the held request through to the dispatcher, which answers with a
    // one-byte body of 0.
    gate_->Open();
    slowClient.join();
    EXPECT_TRUE(slowDone.load());
    EXPECT_EQ(slow.error, 0);
    EXPECT_EQ(slow.body, Bytes{0});
}

TEST_F(SingleUserServerTest, ARequestLongerThanItsTimeOutIsWaitedForByAClientTakingWorkNotices)
{
    // The server works three times the request's time-out of 1000 ms before it answers. A
    // client that asked for work notices hears meanwhile that the server works on its request,
    // and waits for the answer; one that did not ask is sent keep-alives, which hold nothing:
    // it gives up at the time-out and the margin.
    StartServer();
    for (const bool notices : {true, false}) {
        SCOPED_TRACE(notices ? "asked for work notices" : "did not ask");
        // The previous round left the gate open, so it is shut again here.
        gate_->Close();
        std::atomic<bool> slowDone{false};
        Answer slow;
        std::int64_t waitedMs = 0;
        std::thread slowClient([&] {
            LocalPort port;
            if (port.Login("alice", "secret") != 0) {
                ADD_FAILURE() << "the slow client could not log in";
                return;
            }
            if (notices) {
                const Answer granted =
                    Calls(port).Raw(sknmWireAdditions, EncodeWireAdditions(skwaWorkNotices));
                EXPECT_EQ(granted.body, EncodeWireAdditions(skwaWorkNotices));
                // The client turns on work notices only after the server has granted them in the
                // reply just checked.
                port.Transport().AcceptWorkNotices(port.ClientId());
            }
            const auto began = Clock::now();
            slow = Calls(port).Raw(sknmServerIsReadOnly, {}, 1000);
            waitedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            slowDone = true;
        });
        EXPECT_TRUE(gate_->AwaitWaiting(1));
        const auto since = Clock::now();
        // Up to 3 s: without notices the client gives up after its 1000 ms time-out plus a margin,
        // while with notices it is still waiting when the 3 s end.
        WaitFor([&] { return slowDone.load() || Clock::now() - since >= 3s; });
        EXPECT_EQ(slowDone.load(), !notices);
        gate_->Open();
        slowClient.join();
        ASSERT_TRUE(slowDone.load());
        if (notices) {
            EXPECT_EQ(slow.error, 0);
            EXPECT_EQ(slow.body, Bytes{0});
        } else {
            // The client's own time-out error. The 1450 to 2500 ms window covers the time-out plus
            // the margin, with room for a loaded machine.
            EXPECT_EQ(slow.error, 288);
            EXPECT_GE(waitedMs, 1450);
            EXPECT_LT(waitedMs, 2500);
        }
    }
}

TEST_F(SingleUserServerTest, AClientThatGoesAwayReleasesEverything)
{
    StartServer();
    {
        LocalPort port;
        ASSERT_EQ(port.Login("alice", "secret"), 0);
        Calls calls(port);
        std::uint32_t db = calls.SessionAndDatabase();
        ASSERT_EQ(calls.Build(db, "People", *people_), 0);
        OpenedTable t;
        ASSERT_EQ(calls.Open(db, "People", t), 0);
        ASSERT_EQ(dispatcher_->ConnectionCount(), 1u);
        // The client ends the connection itself; the port is freed at the end of this block, and
        // the server must let go of the open table and the session.
        port.Transport().TerminateConnection(port.ClientId());
    }
    EXPECT_TRUE(WaitFor([&] {
        return dispatcher_->ConnectionCount() == 0 &&
               network_->Network().GetSingleUser()->ClientCount() == 0;
    }));

    // A client still logged in when the server stops is released as well.
    LocalPort stays;
    ASSERT_EQ(stays.Login("bob", "hunter2"), 0);
    ASSERT_EQ(dispatcher_->ConnectionCount(), 1u);
    // Stop releases a client that is still logged in before it returns, so the count is checked at
    // once without polling.
    network_->Stop();
    EXPECT_EQ(dispatcher_->ConnectionCount(), 0u);
}

TEST_F(SingleUserServerTest, TurnedOffNobodyAnswers)
{
    // With single-user turned off there is no endpoint, so a login is never answered and fails
    // after its 1000 time-out.
    StartServer(false);
    EXPECT_EQ(network_->Network().GetSingleUser(), nullptr);
    LocalPort port;
    EXPECT_NE(port.Login("alice", "secret", 1000), 0);
    EXPECT_EQ(dispatcher_->ConnectionCount(), 0u);
}

} // namespace
} // namespace sk2test
