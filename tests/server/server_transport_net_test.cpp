// The server's network layer over real sockets (run inside a private network namespace):
// discovery, login, keep-alive, multi-block requests and replies, hang-ups, limits, shut-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/result_codes.h"
#include "server_main.h"
#include "skhash.h"
#include "skllprotsock.h"
#include "skmsgcat.h"
#include "tcp_counters.h"
#include "test_server.h"
#include "wait_for.h"
#include "wire_test_client.h"

using namespace sk2server;
using sk2test::WireTestClient;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

constexpr std::uint32_t kEcho = 0x7E01;
constexpr std::uint32_t kStall = 0x7E02;

// Echoes message kEcho; holds message kStall until Release, whatever else happens; answers
// everything else 12289. Remembers who came and went.
class EchoHandler : public RequestHandler {
public:
    void ConnectionOpened(const ClientInfo &client) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_.insert(client.clientId);
    }
    Reply Handle(const ClientInfo &, const IncomingRequest &request) override
    {
        if (request.msgId == kStall) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++stalled_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            return Reply{0, {}, 0};
        }
        if (request.msgId != kEcho)
            return Reply{kNotSupported, {}, 0};
        return Reply{0, {request.body.begin(), request.body.end()}, 0};
    }
    bool WaitStalled(int count, Ms timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return stalled_ >= count; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void ConnectionClosed(std::uint32_t clientId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_.insert(clientId);
        changed_.notify_all();
    }

    bool WaitClosed(std::size_t count, Ms timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_.size() >= count; });
    }
    std::set<std::uint32_t> Opened()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }
    std::set<std::uint32_t> Closed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::uint32_t> opened_, closed_;
    int stalled_ = 0;
    bool released_ = false;
};

// A client over a real TCP socket, speaking through WireTestClient.
class SocketClient {
public:
    ~SocketClient()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool Connect(std::uint16_t port = skcTCPPort)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0 && ConnectSocket(port);
    }

    // Connects with the client library's socket settings: both buffers of
    // skcSocketBufferSize bytes and Nagle's algorithm on. A message of about 64 KB is then more
    // than the socket takes at once: its rest waits for the server's acknowledgement.
    bool ConnectAsTheClient(std::uint16_t port = skcTCPPort)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int size = skcSocketBufferSize;
        return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
               ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 &&
               ConnectSocket(port);
    }

    bool ConnectSocket(std::uint16_t port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }

    // Every byte sent has been acknowledged by the peer: the socket's send queue is empty.
    bool AllAcknowledged() const
    {
        int queued = -1;
        return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
    }

    bool Send(const std::vector<std::uint8_t> &bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Reads until Done() holds, the server closes, or the time is up.
    template <class Done> bool ReadUntil(Done done, Ms timeout = 3000ms)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (closed)
                return false;
            auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::uint8_t buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                closed = true;
            else
                wire.Feed(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool Reply(WireTestClient::Message &message, Ms timeout = 3000ms)
    {
        return ReadUntil([&] { return !wire.replies.empty(); }, timeout) && wire.PopReply(message);
    }

    bool WaitClosed(Ms timeout = 3000ms)
    {
        ReadUntil([&] { return closed; }, timeout);
        return closed;
    }

    bool Login(const std::string &user, const std::string &password)
    {
        WireTestClient::Message reply;
        if (!Send(wire.Attach(user)) || !Reply(reply) ||
            !wire.ApplyAttachReply(reply, ElfHash(password)))
            return false;
        return Send(wire.Request(sknmCheckSecure, {})) && Reply(reply) &&
               reply.header.MsgID == sknmCheckSecure && reply.header.ErrorCode == 0;
    }

    bool Echo(const std::vector<std::uint8_t> &body, WireTestClient::Message &reply)
    {
        return Send(wire.Request(kEcho, body)) && Reply(reply);
    }

    int fd = -1;
    bool closed = false;
    WireTestClient wire;
};

class ServerTransportNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        usersFile_ = scratch_.Path() + "/users";
        quvaro_test::WriteUsersFile(usersFile_, {{"alice", "secret"}});
    }
    void TearDown() override { server.reset(); }

    // The network layer is what these tests try, so they make its server themselves, each with
    // the options it needs.
    NetworkOptions Options()
    {
        NetworkOptions o;
        o.serverName = "Quay";
        o.usersFile = usersFile_;
        o.discovery = false;
        o.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        };
        return o;
    }

    void Start(const NetworkOptions &o)
    {
        server = std::make_unique<Server>(o, handler);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }

    bool Logged(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const std::string &line : log_)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    EchoHandler handler;
    std::unique_ptr<Server> server;

private:
    quvaro_test::ScratchDir scratch_;
    std::string usersFile_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// A UDP socket on the client's discovery port, and the broadcast of one datagram.
struct DiscoveryClient {
    DiscoveryClient()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(skcUDPClientPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~DiscoveryClient() { ::close(fd); }

    void Broadcast(const std::vector<std::uint8_t> &datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(skcUDPServerPort);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }

    // Discovery entries ("name@address") of the replies that come within Wait, or until
    // Expected have come (a loaded machine may answer late; it must not fail the test).
    std::vector<std::string> Collect(Ms wait, std::size_t expected = SIZE_MAX)
    {
        std::vector<std::string> entries;
        auto end = std::chrono::steady_clock::now() + wait;
        while (entries.size() < expected) {
            auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return entries;
            std::uint8_t buffer[128];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto *source = reinterpret_cast<sockaddr *>(&from);
            ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, source, &len);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::string entry;
            if (n > 0 && DiscoveryEntryFromReply(buffer, static_cast<std::size_t>(n), text, entry))
                entries.push_back(entry + "|" + netName(buffer));
        }
        return entries;
    }

    static std::string netName(const std::uint8_t *reply)
    {
        TskServerNameReply r;
        DecodeServerNameReply(reply, skcServerNameReplySize, r);
        return r.NetName;
    }

    int fd = -1;
    bool bound = false;
};

TEST_F(ServerTransportNetTest, DiscoveryAnswersTheBroadcastWithEveryName)
{
    NetworkOptions o = Options();
    o.discovery = true;
    o.discoveryNames = {"Alpha", "Beta"};
    Start(o);
    DiscoveryClient asker;
    ASSERT_TRUE(asker.bound);

    std::vector<std::uint8_t> request = {6, 0, 0, 0};
    asker.Broadcast(request);
    std::vector<std::string> entries = asker.Collect(5000ms, 2);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"Alpha@127.0.0.1|127.0.0.1", "Beta@127.0.0.1|127.0.0.1"}));
    EXPECT_TRUE(asker.Collect(200ms).empty()) << "one answer per name";

    // Only exactly four bytes holding 6 are a request.
    for (const std::vector<std::uint8_t> &other : std::vector<std::vector<std::uint8_t>>{
             {6, 0, 0, 0, 0}, {6, 0, 0}, {7, 0, 0, 0}, {6, 0, 0, 1}})
        asker.Broadcast(other);
    auto end = std::chrono::steady_clock::now() + 5000ms;
    while (server->GetDiscovery()->RequestsIgnored() < 4u && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->GetDiscovery()->RequestsIgnored(), 4u);
    EXPECT_TRUE(asker.Collect(300ms).empty());
    EXPECT_EQ(server->GetDiscovery()->RepliesSent(), 2u);
}

TEST_F(ServerTransportNetTest, DiscoveryIsRateLimited)
{
    NetworkOptions o = Options();
    o.discovery = true;
    o.discoveryLimits.perAskerBurst = 2;
    o.discoveryLimits.perAskerPerSecond = 0.01;
    Start(o);
    DiscoveryClient asker;
    for (int i = 0; i < 5; ++i)
        asker.Broadcast({6, 0, 0, 0});
    EXPECT_EQ(asker.Collect(2000ms, 3).size(), 2u);
}

TEST_F(ServerTransportNetTest, LoginOverTcp)
{
    Start(Options());
    struct Case {
        const char *user;
        const char *password;
        bool loggedIn;
    };
    const Case cases[] = {
        {"alice", "secret", true},
        {"alice", "wrong", false},
        {"nobody", "secret", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        SocketClient client;
        ASSERT_TRUE(client.Connect());
        EXPECT_EQ(client.Login(c.user, c.password), c.loggedIn);
        if (c.loggedIn) {
            WireTestClient::Message reply;
            ASSERT_TRUE(client.Echo({1, 2, 3}, reply));
            EXPECT_EQ(reply.body, (std::vector<std::uint8_t>{1, 2, 3}));
            EXPECT_TRUE(handler.Opened().count(client.wire.clientId));
        } else {
            // The check is never answered: the server hangs up, as the client expects.
            EXPECT_TRUE(client.WaitClosed());
        }
    }
    EXPECT_EQ(handler.Opened().size(), 1u);
    EXPECT_TRUE(Logged("Hanging up due to bad client password"));
    EXPECT_TRUE(Logged("unknown user 'nobody'"));
}

TEST_F(ServerTransportNetTest, KeepAliveIsAnsweredAndSilentClientsAreSwept)
{
    NetworkOptions o = Options();
    o.keepAliveInterval = 50;
    o.lastMsgInterval = 1000;
    o.keepAliveRetries = 3;
    Start(o);

    SocketClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Login("alice", "secret"));
    EXPECT_EQ(client.wire.attach.KeepAliveInterval, 50);
    EXPECT_EQ(client.wire.attach.LastMsgInterval, 1000);
    EXPECT_EQ(client.wire.attach.KeepAliveRetries, 3);

    // A keep-alive from the client is answered on the server's next tick, long before the
    // server's own silence limit (a loaded machine may delay the tick a good deal).
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send({10, 0, 0, 0}));
    ASSERT_TRUE(client.ReadUntil([&] { return client.wire.keepAlives >= 1; }, 1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 800ms);

    // Then silence: the answer counts as the first of the three keep-alives the server sends
    // before it gives up and hangs up.
    EXPECT_TRUE(client.WaitClosed(3000ms));
    EXPECT_EQ(client.wire.keepAlives, 3);
    EXPECT_TRUE(handler.WaitClosed(1, 1000ms));
    EXPECT_TRUE(handler.Closed().count(client.wire.clientId));
    EXPECT_TRUE(Logged("no answer to 3 keep-alives"));
}

TEST_F(ServerTransportNetTest, ManyBlockRequestAndReply)
{
    Start(Options());
    SocketClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Login("alice", "secret"));
    std::vector<std::uint8_t> body(200000);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    WireTestClient::Message reply;
    ASSERT_TRUE(client.Echo(body, reply));
    EXPECT_EQ(reply.blocks, 9); // 200000 bytes in parts of at most 24544
    EXPECT_TRUE(reply.flagsOk);
    EXPECT_EQ(reply.header.ErrorCode, 0);
    EXPECT_EQ(reply.body, body);

    // Unknown messages get the default answer, with an empty body.
    ASSERT_TRUE(client.Send(client.wire.Request(0x0500, std::vector<std::uint8_t>(100, 9))));
    ASSERT_TRUE(client.Reply(reply));
    EXPECT_EQ(reply.header.ErrorCode, kNotSupported);
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(ServerTransportNetTest, APartOfARequestIsAcknowledgedAtOnce)
{
    // A request of about 64 KB (an import's batch) from a client whose socket takes less: the
    // client sends what its socket takes, and the rest only once the server has acknowledged
    // that. The server cannot answer before the rest is in, so it acknowledges the part it read
    // at once; held back for a reply, the acknowledgement would leave only on the kernel's
    // delayed-acknowledgement timer, and every such request would wait for it. The namespace
    // the test runs in counts those timer acknowledgements.
    constexpr int kRequests = 20;
    Start(Options());
    SocketClient client;
    ASSERT_TRUE(client.ConnectAsTheClient());
    ASSERT_TRUE(client.Login("alice", "secret"));
    const std::int64_t before = quvaro_test::TcpExtCounter("DelayedACKs");
    ASSERT_GE(before, 0) << "no TCP counters to read";

    const std::vector<std::uint8_t> batch(skcMaxBatchBytes, 0x42);
    for (int i = 0; i < kRequests; ++i) {
        // Three blocks, answered at once as a batch stored in memory would be.
        const std::vector<std::uint8_t> request = client.wire.Request(0x0500, batch);
        const std::size_t part = 2 * skcMaxWinsockMsgSize;
        ASSERT_TRUE(client.Send({request.begin(), request.begin() + part}));
        ASSERT_TRUE(quvaro_test::WaitFor([&] { return client.AllAcknowledged(); }))
            << "the part was never acknowledged";
        ASSERT_TRUE(client.Send({request.begin() + part, request.end()}));
        WireTestClient::Message reply;
        ASSERT_TRUE(client.Reply(reply));
        EXPECT_EQ(reply.header.ErrorCode, kNotSupported);
    }
    const std::int64_t delayed = quvaro_test::TcpExtCounter("DelayedACKs") - before;
    // A loaded machine may keep an acknowledgement back now and then (a reply that takes long
    // to make); a part that waits for its acknowledgement does so every time.
    EXPECT_LT(delayed, kRequests / 4);
}

TEST_F(ServerTransportNetTest, MalformedBlockHangsUpOnlyItsConnection)
{
    Start(Options());
    SocketClient good, bad;
    ASSERT_TRUE(good.Connect());
    ASSERT_TRUE(bad.Connect());
    ASSERT_TRUE(good.Login("alice", "secret"));
    ASSERT_TRUE(bad.Login("alice", "secret"));

    std::vector<std::uint8_t> block(32, 0);
    block[0] = 0x01;
    block[6] = 0x01; // BlockLen 65536: above the largest block
    ASSERT_TRUE(bad.Send(block));
    EXPECT_TRUE(bad.WaitClosed());
    EXPECT_TRUE(handler.WaitClosed(1, 1000ms));
    EXPECT_EQ(handler.Closed(), std::set<std::uint32_t>{bad.wire.clientId});

    WireTestClient::Message reply;
    ASSERT_TRUE(good.Echo({4, 5, 6}, reply));
    EXPECT_EQ(reply.body, (std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_TRUE(Logged("too large"));
}

TEST_F(ServerTransportNetTest, PortInUseIsAClearError)
{
    Start(Options());
    EchoHandler other;
    Server second(Options(), other);
    std::string error;
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("TCP port 25445 on 127.0.0.1 is already in use"), std::string::npos)
        << error;
    // The program's entry point reports it and exits non-zero.
    EXPECT_EQ(RunServer(Options(), other), 1);
    // The first server is untouched.
    SocketClient client;
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.Login("alice", "secret"));
}

TEST_F(ServerTransportNetTest, LoginsBeyondTheLimitAreRefused)
{
    NetworkOptions o = Options();
    o.maxConnections = 2;
    Start(o);
    SocketClient a, b, c;
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    ASSERT_TRUE(a.Login("alice", "secret"));
    ASSERT_TRUE(b.Login("alice", "secret"));
    // The third is answered "Too many connections" at its attach, then hung up.
    ASSERT_TRUE(c.Connect());
    WireTestClient::Message refusal;
    ASSERT_TRUE(c.Send(c.wire.Attach("alice")) && c.Reply(refusal));
    EXPECT_EQ(refusal.header.MsgID, static_cast<std::uint32_t>(sknmAttach));
    EXPECT_EQ(refusal.header.ErrorCode, 15522);
    EXPECT_TRUE(c.WaitClosed());
    WireTestClient::Message reply;
    EXPECT_TRUE(a.Echo({1}, reply));

    // Once a client leaves, there is room again.
    ::close(a.fd);
    a.fd = -1;
    ASSERT_TRUE(handler.WaitClosed(1, 2000ms));
    bool admitted = false;
    for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
        SocketClient d;
        admitted = d.Connect() && d.Login("alice", "secret");
        if (!admitted)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
}

TEST_F(ServerTransportNetTest, HangUpAndListenerRestart)
{
    Start(Options());
    SocketClient a, b;
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    ASSERT_TRUE(a.Login("alice", "secret"));
    ASSERT_TRUE(b.Login("alice", "secret"));

    EXPECT_TRUE(server->GetListener()->HangUp(a.wire.clientId));
    EXPECT_FALSE(server->GetListener()->HangUp(0xFFFFFFF0u));
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(handler.WaitClosed(1, 1000ms));

    server->GetListener()->StopListening();
    SocketClient refused;
    EXPECT_FALSE(refused.Connect());
    WireTestClient::Message reply;
    EXPECT_TRUE(b.Echo({7}, reply)); // existing connections stay
    std::string error;
    ASSERT_TRUE(server->GetListener()->StartListening(error)) << error;
    SocketClient again;
    ASSERT_TRUE(again.Connect());
    EXPECT_TRUE(again.Login("alice", "secret"));
    EXPECT_NE(again.wire.clientId, a.wire.clientId);
    EXPECT_NE(again.wire.clientId, b.wire.clientId);
}

TEST_F(ServerTransportNetTest, StopReleasesEveryClient)
{
    Start(Options());
    SocketClient a, b, c;
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(a.Login("alice", "secret"));
    ASSERT_TRUE(b.Login("alice", "secret"));
    ASSERT_TRUE(c.Send(c.wire.Attach("alice"))); // half-way through its login
    WireTestClient::Message reply;
    ASSERT_TRUE(c.Reply(reply));

    server->Stop();
    EXPECT_EQ(handler.Closed(), (std::set<std::uint32_t>{a.wire.clientId, b.wire.clientId}));
    EXPECT_EQ(server->GetListener()->ConnectionCount(), 0u);
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTransportNetTest, AStopWithinABoundLeavesOnlyTheRequestsThatDoNotEnd)
{
    Start(Options());
    SocketClient busy, idle;
    ASSERT_TRUE(busy.Connect());
    ASSERT_TRUE(idle.Connect());
    ASSERT_TRUE(busy.Login("alice", "secret"));
    ASSERT_TRUE(idle.Login("alice", "secret"));
    ASSERT_TRUE(busy.Send(busy.wire.Request(kStall, {}, 0)));
    ASSERT_TRUE(handler.WaitStalled(1, 3000ms));

    // The request ignores the stop: the wait for it ends at the bound, the idle client's
    // connection is closed and released all the same.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(server->Stop(Deadline::In(300ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms);
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_EQ(handler.Closed(), (std::set<std::uint32_t>{idle.wire.clientId}));

    // Once it ends, its connection goes too, and the server can be done away with.
    handler.Release();
    EXPECT_TRUE(busy.WaitClosed());
    EXPECT_TRUE(handler.WaitClosed(2, 3000ms));
    server.reset();
}

TEST_F(ServerTransportNetTest, NoLoginOnlyOnLoopback)
{
    NetworkOptions o = Options();
    o.noLogin = true;
    o.usersFile.clear();
    o.listenAddress = "0.0.0.0";
    Server wide(o, handler);
    std::string error;
    EXPECT_FALSE(wide.Start(error));
    EXPECT_NE(error.find("loopback"), std::string::npos) << error;

    o.listenAddress = "127.0.0.1";
    Start(o);
    SocketClient client;
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.Login("anyone", "anything"));
    EXPECT_FALSE(client.wire.attach.IsSecure);
}

TEST_F(ServerTransportNetTest, SigtermEndsRunServerCleanly)
{
    BlockShutdownSignals();
    NetworkOptions o = Options();
    std::atomic<int> exitCode{-1};
    std::thread run([&] { exitCode = RunServer(o, handler); });

    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        SocketClient probe;
        connected = probe.Connect();
        if (!connected)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(connected);
    SocketClient client;
    bool loggedIn = connected && client.Connect() && client.Login("alice", "secret");
    EXPECT_TRUE(loggedIn);

    // The signal goes to the process; only the server's waiting thread takes it.
    EXPECT_EQ(::kill(::getpid(), SIGTERM), 0);
    run.join();
    EXPECT_EQ(exitCode.load(), 0);
    if (loggedIn) {
        EXPECT_TRUE(handler.Closed().count(client.wire.clientId));
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_TRUE(Logged("shutting down"));
}

} // namespace
