// Server discovery over TCP/IP with the real broadcast and the fixed ports, inside a private
// network namespace: listeners answering and being listed, hostile or malformed answers
// dropped, the listener's answering rules, the length of the wait, and a second query at once.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/protocol_thread.h"
#include "helpers/raw_socket.h"
#include "io/ByteReader.h"
#include "netns_shape.h"
#include "skerry_units.h"
#include "skllprotsock.h"
#include "skunits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quvaro_test::NetnsAddress;
using quvaro_test::NetnsShape;

// A protocol on its serving thread; a listener also receives datagrams.
struct Peer {
    Peer(const std::string &name, bool isServer) : protocol(name, isServer)
    {
        thread = std::make_unique<ProtocolThread>(protocol, [isServer](TskBaseCommsProtocol &p) {
            if (isServer)
                p.ReceiveDatagrams();
        });
    }
    ~Peer() { thread->Stop(); }
    TskTCPIPProtocol protocol;
    std::unique_ptr<ProtocolThread> thread;
};

std::vector<std::string> Discover(Peer &caller, std::int32_t timeout = 10000)
{
    std::vector<std::string> names{"stale entry"};
    caller.protocol.GetServerNames(&names, timeout);
    return names;
}

// A reply datagram written from the documented layout: 7, then two name fields.
std::vector<std::uint8_t> Reply(const std::string &name, const std::string &netName,
                                std::uint32_t first = 7)
{
    std::vector<std::uint8_t> d(68, 0);
    StoreLE32(d.data(), first);
    d[4] = static_cast<std::uint8_t>(name.size());
    std::memcpy(d.data() + 5, name.data(), std::min<std::size_t>(name.size(), 31));
    d[36] = static_cast<std::uint8_t>(netName.size());
    std::memcpy(d.data() + 37, netName.data(), std::min<std::size_t>(netName.size(), 31));
    return d;
}

// A UDP socket on 0.0.0.0:Port; SO_REUSEADDR when Shared.
int UdpSocket(std::uint16_t port, bool shared)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (shared)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for one datagram; its bytes and sender, or nothing when none came in time.
bool ReceiveDatagram(int fd, int timeoutMs, std::vector<std::uint8_t> &bytes, sockaddr_in &from)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    bytes.resize(2048);
    socklen_t length = sizeof from;
    ssize_t n =
        ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0)
        return false;
    bytes.resize(static_cast<std::size_t>(n));
    return true;
}

TEST(Discovery, ListenersAnswerTheBroadcastAndAreListedSortedAsNameAtAddress)
{
    Peer charlie("Charlie", true);
    Peer alpha("ALPHA", true);
    Peer bravo("bravo", true);
    // The answers come from the address the broadcast left by.
    const std::string here = NetnsAddress();
    Peer bare(here, true); // a name equal to its address is listed alone
    for (Peer *p : {&charlie, &alpha, &bravo, &bare})
        ASSERT_EQ(p->thread->StartError(), "");
    Peer caller("", false);
    EXPECT_EQ(Discover(caller), (std::vector<std::string>{here, "ALPHA@" + here, "bravo@" + here,
                                                          "Charlie@" + here}));
    EXPECT_FALSE(caller.protocol.ReceivingDatagrams());
    // A second query asks again.
    EXPECT_EQ(Discover(caller).size(), 4u);
}

TEST(Discovery, MalformedAndHostileAnswersAreDropped)
{
    int responder = UdpSocket(skcUDPServerPort, true);
    ASSERT_GE(responder, 0);
    std::atomic<bool> answered{false};
    std::thread answering([&] {
        std::vector<std::uint8_t> request;
        sockaddr_in from{};
        if (!ReceiveDatagram(responder, 5000, request, from) || request.size() != 4)
            return;
        from.sin_port = htons(skcUDPClientPort);
        std::vector<std::vector<std::uint8_t>> answers = {
            Reply("GOOD", "10.1.2.3"),
            Reply("GOOD", "10.1.2.3"),              // the same server again
            Reply("good", "10.1.2.3"),              // the same again in other letters
            Reply("EVIL@203.0.113.9", "127.0.0.1"), // would redirect the connection
            Reply("NETAT", "a@b"),                  // '@' in the network name
            Reply("BA\x01D", "127.0.0.1"),          // a control character
            Reply("WRONG", "127.0.0.1", 8),         // not a reply
            std::vector<std::uint8_t>{7, 0, 0, 0},  // far too short
        };
        std::vector<std::uint8_t> shortReply = Reply("SHORT", "127.0.0.1");
        shortReply.pop_back();
        std::vector<std::uint8_t> longReply = Reply("LONG", "127.0.0.1");
        longReply.push_back(0);
        std::vector<std::uint8_t> huge = Reply("HUGE", "127.0.0.1");
        huge.resize(300, 'x');
        std::vector<std::uint8_t> overLong = Reply(std::string(31, 'X'), "127.0.0.1");
        overLong[4] = 40; // a length beyond the name field
        for (auto *d : {&shortReply, &longReply, &huge, &overLong})
            answers.push_back(*d);
        for (const auto &d : answers)
            ::sendto(responder, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     sizeof from);
        answered.store(true);
    });
    Peer caller("", false);
    EventRecord logLines;
    TskComponentPtr<RecordLog> log(new RecordLog(&logLines));
    caller.protocol.SetEventLog(log.get());
    caller.protocol.SetLogEnabled(true);
    std::vector<std::string> names = Discover(caller);
    answering.join();
    ::close(responder);
    caller.protocol.SetEventLog(nullptr);
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(names, std::vector<std::string>{"GOOD@" + NetnsAddress()});
    EXPECT_TRUE(logLines.Contains("TCP/IP (SK): Oversized datagram dropped."));
    EXPECT_EQ(
        logLines.Count("TCP/IP (SK): Bad server name reply from " + NetnsAddress() + " dropped."),
        8u);
}

TEST(Discovery, AListenerAnswersOnlyAFourByteRequestWithItsNameAndNetName)
{
    Peer listener("ALPHA@somewhere", true);
    int asker = UdpSocket(skcUDPClientPort, false);
    ASSERT_GE(asker, 0);
    sockaddr_in to = RawSocket::Loopback(skcUDPServerPort);
    auto send = [&](std::vector<std::uint8_t> d) {
        ::sendto(asker, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    };
    std::vector<std::uint8_t> answer;
    sockaddr_in from{};
    send({6, 0, 0, 0, 0});
    send({7, 0, 0, 0});
    send({6, 0, 0});
    EXPECT_FALSE(ReceiveDatagram(asker, 300, answer, from));
    send({6, 0, 0, 0});
    ASSERT_TRUE(ReceiveDatagram(asker, 3000, answer, from));
    // Its network name is the address of this machine's first interface, loopback last.
    EXPECT_EQ(answer, Reply("ALPHA", NetnsAddress()));
    ::close(asker);
}

struct WaitCase {
    std::int32_t timeout;
    int atLeastMs;
    int belowMs;
};

class DiscoveryWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DiscoveryWait, LastsTheSmallerOfTheTimeOutAnd500Ms)
{
    Peer caller("", false);
    const auto start = Clock::now();
    Discover(caller, GetParam().timeout);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(elapsed, GetParam().atLeastMs);
    EXPECT_LT(elapsed, GetParam().belowMs);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, DiscoveryWait,
                         ::testing::Values(WaitCase{10000, 500, 2000}, WaitCase{200, 200, 480},
                                           WaitCase{0, 500, 2000}));

TEST(Discovery, ASecondQueryAtTheSameTimeCannotHaveTheReplyPort)
{
    Peer first("", false);
    Peer second("", false);
    first.thread->Invoke([&] { first.protocol.ReceiveDatagrams(); });
    std::vector<std::string> names;
    try {
        second.protocol.GetServerNames(&names, 100);
        FAIL();
    } catch (const EskWinsockException &e) {
        EXPECT_EQ(e.ErrorCode(), 384);
        EXPECT_NE(e.Message().find("10048"), std::string::npos);
    }
    EXPECT_FALSE(second.protocol.ReceivingDatagrams());
    first.protocol.StopReceivingDatagrams();
    EXPECT_NO_THROW(second.protocol.GetServerNames(&names, 100));
}

// Offline the broadcast has no route: it goes to each network of this machine instead, and the
// listeners here still answer. Elsewhere the broadcast itself goes out.
TEST(Discovery, ABroadcastWithoutARouteStillReachesTheListenersOfThisMachine)
{
    Peer listener("HERE", true);
    ASSERT_EQ(listener.thread->StartError(), "");
    Peer caller("", false);
    EventRecord logLines;
    TskComponentPtr<RecordLog> log(new RecordLog(&logLines));
    caller.protocol.SetEventLog(log.get());
    caller.protocol.SetLogEnabled(true);
    EXPECT_EQ(Discover(caller), std::vector<std::string>{"HERE@" + NetnsAddress()});
    caller.protocol.SetEventLog(nullptr);
    const bool rerouted = logLines.Contains(
        "TCP/IP (SK): No route for the broadcast (10051): sent to each network of this machine.");
    EXPECT_EQ(rerouted, NetnsShape() == "offline");
}

} // namespace
