// The legacy transport over TCP/IP on loopback, inside a private network namespace: a client
// transport against a listening transport of the same process, each on its own thread. Connect
// and login, requests and replies of one and of many blocks, keep-alives, a peer that hangs up
// or stops answering, the start and stop of the transport thread, and IPX/SPX, which this
// system does not have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/raw_socket.h"
#include "helpers/transport_support.h"
#include "io/ByteReader.h"
#include "keep_alive_tap.h"
#include "skllexcp.h"
#include "skllprot.h"
#include "skllthrd.h"
#include "skunits.h"

namespace {

using namespace transport_test;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kTimeout = 5000;

// One listener serves the whole program: its port stays bound from the first test to the last.
class ListenerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        skInit();
        listener = new TestListener(ptTCPIP);
        listener->transport->SetServerName("QUVTEST");
        listener->transport->SetRespondToBroadcasts(true);
        listener->transport->SetState(sksInitializing);
        // A fast keep-alive tick, so that the keep-alive tests take a second, not a minute.
        listener->transport->ProtocolObject()->SetKeepAliveInterval(100);
        listener->transport->SetState(sksStarted);
    }
    void TearDown() override
    {
        delete listener;
        listener = nullptr;
        skFinish();
    }
    static TestListener *listener;
};
TestListener *ListenerEnvironment::listener = nullptr;
const auto *const environment = ::testing::AddGlobalTestEnvironment(new ListenerEnvironment);

TestListener &Listener()
{
    return *ListenerEnvironment::listener;
}

// ServerName empty: the listener's own address.
TskComponentPtr<TskLegacyTransport> NewClient(std::int32_t keepAliveTickMs = 0,
                                              const std::string &serverName = {})
{
    TskComponentPtr<TskLegacyTransport> client(new TskLegacyTransport(nullptr));
    client->SetProtocol(ptTCPIP);
    client->SetServerName(!serverName.empty() ? serverName
                                              : "QUVTEST@" + Listener().transport->AddressPart());
    if (keepAliveTickMs > 0) {
        client->SetState(sksInitializing);
        client->ProtocolObject()->SetKeepAliveInterval(keepAliveTickMs);
    }
    client->SetState(sksStarted);
    return client;
}

// A client logged in to the listener.
struct Session {
    TskComponentPtr<TskLegacyTransport> client;
    std::uint32_t clientID = 0;

    explicit Session(std::int32_t keepAliveTickMs = 0, const std::string &serverName = {})
        : client(NewClient(keepAliveTickMs, serverName))
    {
        TskResult result = client->ConnectAndAttach("alice", kPasswordHash, kTimeout, clientID);
        EXPECT_EQ(result, 0);
    }

    TskResult Call(std::uint32_t msgID, const std::vector<std::uint8_t> &data, ReplyCapture &reply,
                   std::int32_t timeout = kTimeout)
    {
        return client->Request(0, clientID, msgID, timeout, data.data(),
                               static_cast<std::int32_t>(data.size()), CaptureReply, &reply);
    }
};

TskResult ComponentErrorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const EskServerComponentError &e) {
        return e.ErrorCode();
    } catch (const EskException &e) {
        return e.ErrorCode();
    }
    return 0;
}

TEST(TransportTcp, ConnectsAndLogsInUnderTheServersIdentifier)
{
    int checksBefore = Listener().plugin->checks.load();
    Session session;
    EXPECT_GE(session.clientID, 7001u);
    EXPECT_TRUE(session.client->IsConnected());
    EXPECT_EQ(session.client->ConnectionCount(), 1);
    EXPECT_EQ(session.client->GetConnectionID(0), session.clientID);
    // The check request reached the listener under the identifier it assigned: it was
    // scrambled with the table both sides derived.
    EXPECT_EQ(Listener().plugin->checks.load(), checksBefore + 1);
    EXPECT_EQ(Listener().plugin->lastCheckClient.load(), session.clientID);
    EXPECT_EQ(Listener().LastUser(), "alice");
}

TEST(TransportTcp, RequestsAndRepliesOfOneAndOfManyBlocks)
{
    Session session;
    // Over sockets a block carries at most 24544 bytes of data.
    for (std::size_t size : {0u, 1u, 24544u, 24545u, 100000u}) {
        std::vector<std::uint8_t> data = Pattern(size);
        ReplyCapture reply;
        EXPECT_EQ(session.Call(kEcho, data, reply), 0) << size;
        EXPECT_EQ(reply.msgID, static_cast<std::int32_t>(kEcho)) << size;
        EXPECT_EQ(reply.len, static_cast<std::int32_t>(size)) << size;
        EXPECT_EQ(reply.data, data) << size;
    }
    // A large reply to a small request.
    std::uint32_t n = 64000;
    std::vector<std::uint8_t> request(4);
    std::memcpy(request.data(), &n, 4);
    ReplyCapture reply;
    EXPECT_EQ(session.Call(kSized, request, reply), 0);
    EXPECT_EQ(reply.data, Pattern(n));

    // A server's error code comes back with its data.
    ReplyCapture refused;
    EXPECT_EQ(session.Call(kRefused, {1, 2, 3}, refused), 8711);
    EXPECT_EQ(refused.error, 8711);
    EXPECT_EQ(refused.data, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Several threads share one client transport: each request goes out from its caller's thread
// or, when another is sending at that moment, from the transport's thread, and every caller gets
// the reply to its own request.
TEST(TransportTcp, CallersOnSeveralThreadsEachGetTheirOwnReply)
{
    Session session;
    constexpr int kThreads = 4;
    constexpr int kCalls = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Sizes of one and of two blocks, so that both kinds meet.
                std::size_t size = (i % 5 == 0) ? 30000 : 16 + t;
                std::vector<std::uint8_t> data = Pattern(size);
                data[0] = static_cast<std::uint8_t>(t);
                data[1] = static_cast<std::uint8_t>(i);
                ReplyCapture reply;
                if (session.Call(kEcho, data, reply) != 0 || reply.data != data)
                    ++wrong;
            }
        });
    }
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(session.client->QueuedCount(), 0);
    EXPECT_EQ(session.client->WaitingCount(), 0);
}

TEST(TransportTcp, ListenerWithAThreadPoolAnswersFromItsThreads)
{
    TskComponentPtr<TskThreadPool> pool(new TskThreadPool(nullptr));
    Listener().transport->SetThreadPool(pool.get());
    int handledBefore = Listener().plugin->handled.load();
    {
        Session session;
        for (std::size_t size : {3u, 30000u}) {
            std::vector<std::uint8_t> data = Pattern(size);
            ReplyCapture reply;
            EXPECT_EQ(session.Call(kEcho, data, reply), 0) << size;
            EXPECT_EQ(reply.data, data) << size;
        }
    }
    Listener().transport->SetThreadPool(nullptr);
    // The check request and the two echoes were handled, by threads the pool made for them.
    EXPECT_EQ(Listener().plugin->handled.load(), handledBefore + 3);
    EXPECT_GT(pool->IdleCount() + pool->BusyCount(), 0);
}

std::set<std::uint32_t> ListenerConnectionIDs()
{
    std::set<std::uint32_t> ids;
    TskLegacyTransport &listener = *Listener().transport;
    for (std::int32_t i = 0; i < listener.ConnectionCount(); ++i)
        ids.insert(listener.GetConnectionID(i));
    return ids;
}

// One block written by hand from the block layout, scrambled when a table is given.
std::vector<std::uint8_t> RequestBlock(std::uint32_t msgID, std::uint32_t clientID,
                                       std::uint32_t requestID,
                                       const std::vector<std::uint8_t> &data,
                                       const TskScrambleTable *table)
{
    std::vector<std::uint8_t> block(32 + data.size(), 0);
    StoreLE32(block.data() + 0, msgID);
    StoreLE32(block.data() + 4, static_cast<std::uint32_t>(block.size()));
    StoreLE32(block.data() + 8, static_cast<std::uint32_t>(data.size()));
    StoreLE32(block.data() + 12, clientID);
    StoreLE32(block.data() + 16, requestID);
    StoreLE32(block.data() + 24, static_cast<std::uint32_t>(kTimeout));
    block[28] = 1;
    block[29] = 1;
    block[31] = 1;
    std::copy(data.begin(), data.end(), block.begin() + 32);
    if (table)
        ScrambleBlock(block.data(), block.size(), *table);
    return block;
}

// Reads one block (its header says how long it is); empty when none came.
std::vector<std::uint8_t> ReadBlock(RawSocket &peer)
{
    std::vector<std::uint8_t> block = peer.Read(32, kTimeout);
    if (block.size() < 32)
        return {};
    std::uint32_t length = LoadLE32(block.data() + 4);
    if (length < 32 || length > 65536)
        return {};
    std::vector<std::uint8_t> rest = peer.Read(length - 32, kTimeout);
    block.insert(block.end(), rest.begin(), rest.end());
    return block.size() == length ? block : std::vector<std::uint8_t>{};
}

// The fastest client there is: it sends its check request and its first request the moment
// the attach reply is in, while the listener answers the attach on a pool thread and reads on
// meanwhile. Whatever the timing, the listener knows the connection by its new identifier
// before the client can use it, and the reply to the attach still names the connection as it
// was known until then.
TEST(TransportTcp, RequestsRightAfterTheAttachReplyAreNeverRefused)
{
    TskComponentPtr<TskThreadPool> pool(new TskThreadPool(nullptr));
    Listener().transport->SetThreadPool(pool.get());
    struct PoolReset {
        ~PoolReset() { Listener().transport->SetThreadPool(nullptr); }
    } poolReset;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(skcTCPPort);
    ::inet_pton(AF_INET, Listener().transport->AddressPart().c_str(), &address.sin_addr);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::set<std::uint32_t> before = ListenerConnectionIDs();
        RawSocket peer(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(::connect(peer.Fd(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // The listener's own identifier of the new connection, once it has accepted it.
        std::uint32_t provisional = 0;
        for (auto start = Clock::now(); provisional == 0 && MsSince(start) < kTimeout;) {
            for (std::uint32_t id : ListenerConnectionIDs())
                if (before.count(id) == 0)
                    provisional = id;
            if (provisional == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(provisional, 0u);

        std::vector<std::uint8_t> attach(skcAttachRequestSize);
        EncodeAttachRequest("quick", kTimeout, attach.data());
        ASSERT_TRUE(peer.Send(RequestBlock(sknmAttach, 0x5150, 1, attach, nullptr)));
        std::vector<std::uint8_t> replyBlock = ReadBlock(peer);
        ASSERT_EQ(replyBlock.size(), 32u + skcAttachReplySize);
        EXPECT_EQ(LoadLE32(replyBlock.data() + 0), sknmAttach);
        EXPECT_EQ(LoadLE32(replyBlock.data() + 12), provisional);
        EXPECT_EQ(LoadLE32(replyBlock.data() + 20), 0u);
        TskAttachReply reply;
        ASSERT_TRUE(DecodeAttachReply(replyBlock.data() + 32, skcAttachReplySize, reply));
        EXPECT_NE(reply.ClientID, provisional);

        TskScrambleTable table;
        BuildScrambleTable(AttachScrambleCode(reply.ScrambleCode, kPasswordHash, reply.IsSecure),
                           table);
        std::vector<std::uint8_t> both =
            RequestBlock(sknmCheckSecure, reply.ClientID, 2, {}, &table);
        std::vector<std::uint8_t> echo = RequestBlock(
            kEcho, reply.ClientID, 3, {7, 8, static_cast<std::uint8_t>(round)}, &table);
        both.insert(both.end(), echo.begin(), echo.end());
        ASSERT_TRUE(peer.Send(both));

        // Both are answered (the pool may answer them in either order).
        std::map<std::uint32_t, std::vector<std::uint8_t>> answers;
        for (int i = 0; i < 2; ++i) {
            std::vector<std::uint8_t> block = ReadBlock(peer);
            ASSERT_FALSE(block.empty()) << "the listener dropped the client";
            ScrambleBlock(block.data(), block.size(), table);
            EXPECT_EQ(LoadLE32(block.data() + 12), reply.ClientID);
            EXPECT_EQ(LoadLE32(block.data() + 20), 0u);
            answers[LoadLE32(block.data() + 16)] =
                std::vector<std::uint8_t>(block.begin() + 32, block.end());
        }
        EXPECT_EQ(answers.count(2), 1u);
        EXPECT_EQ(answers[3], (std::vector<std::uint8_t>{7, 8, static_cast<std::uint8_t>(round)}));
    }
}

TEST(TransportTcp, WrongPasswordIsRefusedAndLeavesNoConnection)
{
    auto client = NewClient();
    std::uint32_t clientID = 0;
    EXPECT_EQ(client->ConnectAndAttach("mallory", kPasswordHash ^ 1, kTimeout, clientID), 10036);
    EXPECT_EQ(client->ConnectionCount(), 0);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(Listener().log->Contains("Hanging up due to bad client password"));
}

TEST(TransportTcp, WithoutSecurityTheHashDoesNotMatter)
{
    Listener().secure = false;
    auto client = NewClient();
    std::uint32_t clientID = 0;
    EXPECT_EQ(client->ConnectAndAttach("bob", 0x12345678, kTimeout, clientID), 0);
    Listener().secure = true;
    ReplyCapture reply;
    EXPECT_EQ(client->Request(0, clientID, kEcho, kTimeout, "hi", 2, CaptureReply, &reply), 0);
    EXPECT_EQ(reply.data, (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST(TransportTcp, AttachRefusedByTheServerGivesItsCodeAndNoConnection)
{
    Listener().refuseWith = 11265;
    auto client = NewClient();
    std::uint32_t clientID = 0;
    EXPECT_EQ(client->ConnectAndAttach("carol", kPasswordHash, kTimeout, clientID), 11265);
    Listener().refuseWith = 0;
    EXPECT_EQ(client->ConnectionCount(), 0);
}

TEST(TransportTcp, UserNamesAreCutTo31Characters)
{
    struct Case {
        std::string sent;
        std::string seen;
    };
    const Case cases[] = {
        {std::string(40, 'u'), std::string(31, 'u')},
        {"", ""},
    };
    for (const Case &c : cases) {
        auto client = NewClient();
        std::uint32_t clientID = 0;
        EXPECT_EQ(client->ConnectAndAttach(c.sent, kPasswordHash, kTimeout, clientID), 0);
        EXPECT_EQ(Listener().LastUser(), c.seen);
    }
}

TEST(TransportTcp, HangUpByThePeerFailsTheWaitingRequestAtOnce)
{
    Session session;
    std::vector<std::uint32_t> lost;
    session.client->OnConnectionLost = [&](TskBaseTransport *, std::uint32_t clientID) {
        lost.push_back(clientID);
    };
    ReplyCapture reply;
    auto start = Clock::now();
    EXPECT_EQ(session.Call(kHangUp, {}, reply, 10000), 292);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_EQ(reply.error, 292);
    // The notice reaches the creating thread only once it serves its messages again.
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(PumpUntil([&] { return !lost.empty(); }, 2000));
    EXPECT_EQ(lost, std::vector<std::uint32_t>{session.clientID});
    EXPECT_FALSE(session.client->IsConnected());
}

TEST(TransportTcp, HangUpHereIsNotALostConnection)
{
    Session session;
    int lost = 0;
    session.client->OnConnectionLost = [&](TskBaseTransport *, std::uint32_t) { ++lost; };
    int removedBefore = Listener().removed.load();
    session.client->TerminateConnection(session.clientID);
    EXPECT_FALSE(session.client->IsConnected());
    PumpMessagesFor(300);
    EXPECT_EQ(lost, 0);
    // The listener sees the client go.
    EXPECT_TRUE(PumpUntil([&] { return Listener().removed.load() > removedBefore; }, 2000));
    ReplyCapture reply;
    EXPECT_EQ(session.Call(kEcho, {1}, reply, 1000), 292);
}

TEST(TransportTcp, ClientThatDetachesIsRemovedOnceAtTheListener)
{
    Session session;
    int removedBefore = Listener().removed.load();
    EXPECT_EQ(session.client->Post(0, session.clientID, sknmClientDetach, nullptr, 0, 1000,
                                   skrmPostAndWait),
              0);
    EXPECT_TRUE(PumpUntil([&] { return Listener().removed.load() > removedBefore; }, 2000));
    // Its hang-up afterwards is not a second removal.
    session.client->TerminateConnection(session.clientID);
    PumpMessagesFor(300);
    EXPECT_EQ(Listener().removed.load(), removedBefore + 1);
}

// A request sent ahead is answered while its caller goes on, as a request waited for at once
// is; one given up before its answer leaves nothing behind, and its late answer reaches nobody.
TEST(TransportTcp, ARequestSentAheadIsAnsweredLaterOrGivenUp)
{
    Session session;
    auto begin = [&](std::uint32_t msgID, const std::vector<std::uint8_t> &data,
                     std::int32_t timeout = kTimeout) {
        return session.client->BeginRequest(session.clientID, msgID, timeout, data.data(),
                                            static_cast<std::int32_t>(data.size()));
    };
    const std::vector<std::uint8_t> big = Pattern(100000);
    std::unique_ptr<TskPendingReply> ahead = begin(kEcho, big);
    ASSERT_TRUE(ahead);
    ReplyCapture meanwhile;
    EXPECT_EQ(session.Call(kEcho, {7}, meanwhile), 0);
    EXPECT_EQ(meanwhile.data, (std::vector<std::uint8_t>{7}));
    ReplyCapture reply;
    EXPECT_EQ(ahead->Finish(CaptureReply, &reply), 0);
    EXPECT_EQ(reply.data, big);

    for (int i = 0; i < 20; ++i)
        begin(kEcho, Pattern(i % 2 == 0 ? 30000 : 16)).reset();
    ReplyCapture after;
    EXPECT_EQ(session.Call(kEcho, {8}, after), 0);
    EXPECT_EQ(after.data, (std::vector<std::uint8_t>{8}));
    EXPECT_EQ(session.client->QueuedCount(), 0);
    EXPECT_EQ(session.client->WaitingCount(), 0);

    // A silent server ends the wait by the time-out, counted from the wait.
    std::unique_ptr<TskPendingReply> silent = begin(kSilent, {}, 1000);
    ASSERT_TRUE(silent);
    ReplyCapture none;
    EXPECT_EQ(silent->Finish(CaptureReply, &none), 288);
    EXPECT_EQ(none.len, -1);
}

TEST(TransportTcp, PeerThatStopsAnsweringEndsTheRequestByItsTimeOut)
{
    Session session;
    ReplyCapture reply;
    auto start = Clock::now();
    EXPECT_EQ(session.Call(kSilent, {}, reply, 1000), 288);
    std::int64_t waited = MsSince(start);
    EXPECT_GE(waited, 1450);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(reply.msgID, static_cast<std::int32_t>(kSilent));
    EXPECT_EQ(reply.len, -1);
    // The connection itself is fine.
    ReplyCapture echo;
    EXPECT_EQ(session.Call(kEcho, {9}, echo), 0);
}

TEST(TransportTcp, OnlyWorkNoticesForTheRequestHoldItPastItsTimeOut)
{
    // The listener works three times the request's time-out of 1000 ms, signalling every
    // 200 ms. Keep-alives, and notices that are not for this request or that the client never
    // asked for, leave the request to end at its time-out and the margin of 500 ms; notices for
    // it, to a client that takes them, hold it until it is answered, or until the time-out after
    // the last one.
    Session plain;
    Session taking;
    taking.client->AcceptWorkNotices(taking.clientID);
    struct Case {
        const char *name;
        Session &session;
        WorkSignal signal;
        std::uint32_t workMs;
        bool answer;
        TskResult expected;
        std::int64_t atLeastMs;
        std::int64_t belowMs;
    };
    const Case cases[] = {
        {"keep-alives", taking, WorkSignal::KeepAlive, 3000, true, 288, 1450, 2500},
        {"notices for another request", taking, WorkSignal::OtherNotice, 3000, true, 288, 1450,
         2500},
        {"notices naming another connection", taking, WorkSignal::OtherClient, 3000, true, 288,
         1450, 2500},
        {"notices naming another message", taking, WorkSignal::OtherMessage, 3000, true, 288, 1450,
         2500},
        {"notices to a client that did not ask", plain, WorkSignal::Notice, 3000, true, 288, 1450,
         2500},
        {"notices until the answer", taking, WorkSignal::Notice, 3000, true, 0, 3000, 4500},
        {"notices, then silence", taking, WorkSignal::Notice, 2000, false, 288, 2000 + 1500 - 200,
         2000 + 1500 + 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> body = WorkRequest(c.workMs, 200, c.answer, c.signal);
        ReplyCapture reply;
        auto start = Clock::now();
        EXPECT_EQ(c.session.Call(kWorking, body, reply, 1000), c.expected);
        const std::int64_t waited = MsSince(start);
        EXPECT_GE(waited, c.atLeastMs);
        EXPECT_LT(waited, c.belowMs);
        if (c.expected == 0)
            EXPECT_EQ(reply.data, body);
        else
            EXPECT_EQ(reply.len, -1);
        // Answered once the listener is done with the work.
        ReplyCapture echo;
        EXPECT_EQ(c.session.Call(kEcho, {9}, echo), 0);
    }
}

TEST(TransportTcp, KeepAlivesAfterAQuietSpellDoNotHoldAnUnansweredRequest)
{
    // Both ends tick every 100 ms, and every tick finds half a minute of quiet (the tick count
    // moves on by that much every 50 ms): each sends a keep-alive on every tick, and the other
    // takes it. A request the listener never answers still ends at its time-out and the
    // margin, as one made right after the login.
    quvaro_test::KeepAliveTap tap;
    Session session(100, tap.ServerName("QUVTEST"));
    ASSERT_NE(session.clientID, 0u);
    win::ScopedTickCount tick(win::GetTickCount());
    std::atomic<bool> ended{false};
    std::thread quiet([&] {
        const auto start = Clock::now();
        while (!ended.load()) {
            tick.Advance(skcLastMsgInterval);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // A wait that outlives any time-out is ended by hand: the connection goes.
            if (MsSince(start) > 8000)
                session.client->TerminateConnection(session.clientID);
        }
    });
    ASSERT_TRUE(PumpUntil([&] { return tap.FromServer() >= 3 && tap.FromClients() >= 3; }, 3000));

    const int fromServer = tap.FromServer();
    const int fromClient = tap.FromClients();
    ReplyCapture reply;
    auto start = Clock::now();
    EXPECT_EQ(session.Call(kSilent, {}, reply, 1000), 288);
    const std::int64_t waited = MsSince(start);
    const int talkedServer = tap.FromServer() - fromServer;
    const int talkedClient = tap.FromClients() - fromClient;
    ended = true;
    quiet.join();
    EXPECT_GE(waited, 1450);
    EXPECT_LT(waited, 2500);
    EXPECT_EQ(reply.len, -1);
    // The talk went on while the request waited.
    EXPECT_GE(talkedServer, 5);
    EXPECT_GE(talkedClient, 5);
}

TEST(TransportTcp, WorkNoticesForEverHoldARequestOnlyWhileTheyAreHeeded)
{
    // A listener that says for ever that it works: its notices hold the request while they are
    // heeded, skcWorkNoticeLimit from the start of the wait (the tick count jumps there after
    // two seconds), and the request then ends at its time-out and the margin.
    Session session;
    session.client->AcceptWorkNotices(session.clientID);
    win::ScopedTickCount tick(win::GetTickCount());
    std::atomic<bool> ended{false};
    std::thread limit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        EXPECT_FALSE(ended.load()) << "the notices did not hold the request";
        tick.Advance(skcWorkNoticeLimit);
    });
    ReplyCapture reply;
    auto start = Clock::now();
    EXPECT_EQ(session.Call(kWorking, WorkRequest(0, 100, false, WorkSignal::Notice), reply, 500),
              288);
    ended = true;
    const std::int64_t waited = MsSince(start);
    limit.join();
    EXPECT_GE(waited, 2000);
    EXPECT_LT(waited, 2000 + 1000 + 500);
    EXPECT_EQ(reply.len, -1);
}

TEST(TransportTcp, AWaitEndsWhenItsWatchSaysStopOrItsConnectionIsTerminated)
{
    // Requests a listener keeps busy (notices for ever) or never answers while the caller waits
    // without limit: each ends at once with 292 when the caller's wait watch says stop (the
    // connection is given up and its loss announced, as a lost connection's is) or another
    // thread terminates the connection (nothing announced: that side knows).
    struct Case {
        const char *name;
        std::uint32_t msgID;
        std::vector<std::uint8_t> body;
        std::int32_t timeout;
        bool watched;
        int announced;
    };
    const Case cases[] = {
        {"watch, notices for ever", kWorking, WorkRequest(0, 100, false, WorkSignal::Notice), 1000,
         true, 1},
        {"watch, no time-out", kSilent, {}, 0, true, 1},
        {"terminated, notices for ever", kWorking, WorkRequest(0, 100, false, WorkSignal::Notice),
         1000, false, 0},
        {"terminated, no time-out", kSilent, {}, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.client->AcceptWorkNotices(session.clientID);
        int announced = 0;
        session.client->OnConnectionLost = [&](TskBaseTransport *, std::uint32_t clientID) {
            EXPECT_EQ(clientID, session.clientID);
            ++announced;
        };
        int watchCalls = 0;
        std::optional<win::ScopedWaitWatch> watch;
        std::thread terminator;
        if (c.watched) {
            watch.emplace([&](std::uint32_t waitedMs) {
                ++watchCalls;
                return waitedMs < 500;
            });
        } else {
            terminator = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                session.client->TerminateConnection(session.clientID);
            });
        }
        ReplyCapture reply;
        auto start = Clock::now();
        EXPECT_EQ(session.Call(c.msgID, c.body, reply, c.timeout), 292);
        const std::int64_t waited = MsSince(start);
        if (terminator.joinable())
            terminator.join();
        watch.reset();
        EXPECT_GE(waited, 400);
        EXPECT_LT(waited, 1400);
        EXPECT_FALSE(session.client->IsConnected());
        EXPECT_EQ(session.client->WaitingCount(), 0);
        if (c.watched) {
            EXPECT_GE(watchCalls, 10); // called all along the wait
        }
        PumpMessagesFor(100);
        EXPECT_EQ(announced, c.announced);
    }
}

// A plain socket as a peer of the listener: it sees what the listener sends.
class RawPeer {
public:
    RawPeer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(skcTCPPort);
        ::inet_pton(AF_INET, Listener().transport->AddressPart().c_str(), &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const std::vector<std::uint8_t> &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until the peer closes or Ms pass; False when it was still open.
    bool ReadUntilClosed(std::vector<std::uint8_t> &bytes, int ms)
    {
        auto start = Clock::now();
        while (MsSince(start) < ms) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            std::uint8_t buffer[256];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(TransportTcp, SilentPeerGetsKeepAlivesAndIsHungUp)
{
    auto *protocol = Listener().transport->ProtocolObject();
    protocol->SetLastMsgInterval(300);
    protocol->SetKeepAliveRetries(3);
    RawPeer peer;
    ASSERT_TRUE(peer.Connected());
    std::vector<std::uint8_t> received;
    EXPECT_TRUE(peer.ReadUntilClosed(received, 4000));
    protocol->SetLastMsgInterval(skcLastMsgInterval);
    protocol->SetKeepAliveRetries(skcKeepAliveRetries);
    // Exactly the retries, each a bare value 10, then the hang-up.
    std::vector<std::uint8_t> keepAlive = {10, 0, 0, 0};
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), keepAlive.begin(), keepAlive.end());
    EXPECT_EQ(received, expected);
}

TEST(TransportTcp, KeepAliveFromAPeerIsAnswered)
{
    RawPeer peer;
    ASSERT_TRUE(peer.Connected());
    peer.Send({10, 0, 0, 0});
    std::vector<std::uint8_t> received;
    peer.ReadUntilClosed(received, 600);
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(received.begin(), received.begin() + 4),
              (std::vector<std::uint8_t>{10, 0, 0, 0}));
}

TEST(TransportTcp, ClientAnswersKeepAlivesAndSoKeepsItsConnection)
{
    // The listener probes a silent client after 300 ms and hangs up after three unanswered
    // keep-alives (see SilentPeerGetsKeepAlivesAndIsHungUp); this client answers them.
    auto *protocol = Listener().transport->ProtocolObject();
    protocol->SetLastMsgInterval(300);
    protocol->SetKeepAliveRetries(3);
    Session session(100);
    int removedBefore = Listener().removed.load();
    PumpMessagesFor(2500);
    EXPECT_TRUE(session.client->IsConnected());
    EXPECT_EQ(Listener().removed.load(), removedBefore);
    // The client's own probing of a quiet server is answered as well.
    session.client->ProtocolObject()->SetLastMsgInterval(300);
    session.client->ProtocolObject()->SetKeepAliveRetries(3);
    PumpMessagesFor(1500);
    EXPECT_TRUE(session.client->IsConnected());
    ReplyCapture reply;
    EXPECT_EQ(session.Call(kEcho, {4, 2}, reply), 0);
    protocol->SetLastMsgInterval(skcLastMsgInterval);
    protocol->SetKeepAliveRetries(skcKeepAliveRetries);
}

TEST(TransportTcp, NoServerAtTheAddressGives11278)
{
    TskComponentPtr<TskLegacyTransport> client(new TskLegacyTransport(nullptr));
    client->SetProtocol(ptTCPIP);
    client->SetServerName("NOBODY@127.0.0.2");
    client->SetState(sksStarted);
    std::uint32_t clientID = 0;
    auto start = Clock::now();
    EXPECT_EQ(client->ConnectAndAttach("alice", kPasswordHash, 2000, clientID), 11278);
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(client->ConnectionCount(), 0);
}

TEST(TransportTcp, OperationsRefusedBeforeStartInListeningModeOrWithoutAServerName)
{
    TskComponentPtr<TskLegacyTransport> transport(new TskLegacyTransport(nullptr));
    transport->SetProtocol(ptTCPIP);
    std::uint32_t id = 0;
    EXPECT_EQ(ComponentErrorOf([&] { transport->SetState(sksStarted); }), 1289);
    EXPECT_EQ(transport->State(), sksInactive);
    transport->SetServerName("QUVTEST@127.0.0.1");
    EXPECT_EQ(ComponentErrorOf([&] { transport->ConnectAndAttach("a", 0, 1000, id); }), 1286);
    EXPECT_EQ(ComponentErrorOf(
                  [&] { transport->Request(0, 1, kEcho, 1000, nullptr, 0, nullptr, nullptr); }),
              1286);
    transport->SetMode(sktmListen);
    EXPECT_EQ(ComponentErrorOf([&] { transport->ConnectAndAttach("a", 0, 1000, id); }), 1288);
}

TEST(TransportTcp, ProtocolThatCannotStartReports291AndTheThreadEnds)
{
    // A second listener cannot bind the port the first one holds.
    TestListener second(ptTCPIP);
    auto start = Clock::now();
    TskResult code = ComponentErrorOf([&] { second.transport->SetState(sksStarted); });
    EXPECT_EQ(code, 291);
    EXPECT_LT(MsSince(start), 2500);
    EXPECT_EQ(second.transport->State(), sksInactive);
    EXPECT_EQ(second.transport->ProtocolObject(), nullptr);
}

TEST(TransportTcp, StoppingReturnsOnceTheThreadHasEnded)
{
    Session session;
    auto start = Clock::now();
    session.client->SetState(sksInactive);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(session.client->ProtocolObject(), nullptr);
    EXPECT_FALSE(session.client->IsConnected());
    // And it starts again.
    session.client->SetState(sksStarted);
    std::uint32_t id = 0;
    EXPECT_EQ(session.client->ConnectAndAttach("alice", kPasswordHash, kTimeout, id), 0);
}

TEST(TransportTcp, ServerNameQueryStartsAndStopsAnIdleTransport)
{
    TskComponentPtr<TskLegacyTransport> transport(new TskLegacyTransport(nullptr));
    transport->SetProtocol(ptTCPIP);
    std::vector<std::string> names = {"stale entry"};
    transport->GetServerNames(&names, 500);
    EXPECT_EQ(transport->State(), sksInactive);
    EXPECT_TRUE(transport->ServerNameRequired());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("QUVTEST", 0), 0u) << names[0];
}

TEST(TransportIpx, IsUnsupportedListsNothingAndCannotLogIn)
{
    TskComponentPtr<TskLegacyTransport> transport(new TskLegacyTransport(nullptr));
    transport->SetProtocol(ptIPXSPX);
    EXPECT_EQ(transport->State(), sksUnsupported);
    EXPECT_FALSE(transport->Supported());
    EXPECT_EQ(transport->GetProtocolName(), "IPX/SPX (SK)");
    std::vector<std::string> names = {"stale entry"};
    transport->GetServerNames(&names, 500);
    EXPECT_TRUE(names.empty());
    transport->SetServerName("ALPHA");
    transport->SetState(sksStarted);
    EXPECT_EQ(transport->State(), sksUnsupported);
    std::uint32_t id = 0;
    EXPECT_EQ(ComponentErrorOf([&] { transport->ConnectAndAttach("a", 0, 1000, id); }), 1286);
}

TEST(TransportSettings, SingleUserNeedsNoServerNameAndIsCalledLocal)
{
    TskComponentPtr<TskLegacyTransport> transport(new TskLegacyTransport(nullptr));
    EXPECT_EQ(transport->Protocol(), ptRegistry);
    transport->SetProtocol(ptSingleUser);
    EXPECT_EQ(transport->ServerName(), "Local");
    EXPECT_FALSE(transport->ServerNameRequired());
    transport->SetProtocol(ptTCPIP);
    EXPECT_FALSE(transport->ServerNameRequired()) << "required again only by a new transport";
    EXPECT_EQ(transport->GetProtocolName(), "TCP/IP (SK)");
    transport->SetServerName("ALPHA@10.0.0.7");
    EXPECT_EQ(transport->ServerNamePart(), "ALPHA");
    EXPECT_EQ(transport->AddressPart(), "10.0.0.7");
}

} // namespace
