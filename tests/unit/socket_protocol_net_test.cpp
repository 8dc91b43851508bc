// The TCP/IP protocol on loopback in a private network namespace: a caller and a listener
// exchanging messages of one and many blocks, what goes on the wire, keep-alives and the sweep,
// hang-ups from either side, damaged streams, refused connects and send failures; IPX/SPX
// failing cleanly.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/message_blocks.h"
#include "helpers/protocol_thread.h"
#include "helpers/raw_socket.h"
#include "skerry_units.h"
#include "skllprotsock.h"
#include "skunits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSharedCode = 0x5EED1234u;

// The four bytes that are sent and expected as a keep-alive on the wire. The wrong-side test also
// writes them as a plain array.
std::vector<std::uint8_t> KeepAliveBytes()
{
    return {10, 0, 0, 0};
}

// A protocol on its own serving thread, with its events and log recorded.
struct Side {
    Side(bool isServer, std::int32_t keepAliveInterval = skcKeepAliveInterval,
         std::int32_t lastMsgInterval = skcLastMsgInterval,
         std::int32_t retries = skcKeepAliveRetries)
        : protocol(isServer ? "LISTENER" : "srv@127.0.0.1", isServer), log(new RecordLog(&logLines))
    {
        protocol.SetEventLog(log.get());
        protocol.SetLogEnabled(true);
        protocol.SetKeepAliveInterval(keepAliveInterval);
        protocol.SetLastMsgInterval(lastMsgInterval);
        protocol.SetKeepAliveRetries(retries);
        protocol.OnAddClient = [this](TskBaseCommsProtocol *, std::uint32_t id) {
            // The id is stored before the event line is added. So once AwaitClient sees an "add"
            // line, lastAdded already holds that id.
            lastAdded.store(id);
            events.Add("add " + std::to_string(id));
        };
        protocol.OnHangUp = [this](TskBaseCommsProtocol *, std::uint32_t id) {
            events.Add("hangup " + std::to_string(id));
        };
        protocol.OnConnectionLost = [this](TskBaseCommsProtocol *, std::uint32_t id) {
            events.Add("lost " + std::to_string(id));
        };
        protocol.OnMessageReceived = sink.Handler();
        // The start hook runs on the serving thread and calls Listen only for a listener; a caller
        // just serves.
        thread = std::make_unique<ProtocolThread>(protocol, [isServer](TskBaseCommsProtocol &p) {
            if (isServer)
                p.Listen();
        });
    }
    ~Side()
    {
        thread->Stop();
        protocol.SetEventLog(nullptr);
    }
    TskResult Connect(std::uint32_t &clientID, std::int32_t timeout = 5000)
    {
        // Unlike the single-user Client, this sets no scramble code; tests that need one set it on
        // both ends.
        return thread->Invoke(
            [&] { return protocol.ConnectToAddress("127.0.0.1", timeout, clientID); });
    }
    // Waits for the next accepted client and returns its identifier (0 when none came).
    std::uint32_t AwaitClient()
    {
        // The result of WaitUntil is ignored. On time-out the id is still 0. Because any earlier
        // "add" line also matches, a second call returns at once with the newest id.
        events.WaitUntil(
            [&](const std::vector<std::string> &lines) {
                for (const auto &l : lines) {
                    if (l.rfind("add ", 0) == 0)
                        return true;
                }
                return false;
            },
            5000);
        return lastAdded.load();
    }

    TskTCPIPProtocol protocol;
    EventRecord events;
    EventRecord logLines;
    TskComponentPtr<RecordLog> log;
    BlockSink sink;
    // Atomic because the serving thread writes it and the test thread reads it.
    std::atomic<std::uint32_t> lastAdded{0};
    std::unique_ptr<ProtocolThread> thread;
};

std::string Line(const char *what, std::uint32_t id)
{
    return std::string(what) + " " + std::to_string(id);
}

TEST(TcpProtocol, TheLocalAddressIsTheNetNameAndAListenerAcceptsOnIt)
{
    Side listener(true);
    // An empty StartError means the start hook's Listen succeeded.
    EXPECT_EQ(listener.thread->StartError(), "");
    EXPECT_EQ(listener.protocol.GetNetName(), "127.0.0.1");
    EXPECT_EQ(listener.protocol.GetServerName(), "LISTENER");
    EXPECT_EQ(listener.protocol.GetProtocolName(), "TCP/IP (SK)");
    EXPECT_EQ(listener.protocol.MaxMessageSize(), 24576);
    EXPECT_TRUE(TskTCPIPProtocol::Supported());
    // A plain socket is enough to be accepted and counted as a client; no block needs to be sent.
    RawSocket raw = RawSocket::Connect(skcTCPPort);
    ASSERT_TRUE(raw.Valid());
    EXPECT_NE(listener.AwaitClient(), 0u);
    EXPECT_EQ(listener.protocol.ConnectionCount(), 1);
}

TEST(TcpProtocol, CallerOnlyAndListenerOnlyOperationsRaiseOnTheWrongSide)
{
    // Neither protocol is started; the checks only need the calls to be rejected on the wrong
    // side.
    TskTCPIPProtocol caller("srv", false);
    TskTCPIPProtocol listener("srv", true);
    std::uint32_t id = 0;
    std::vector<std::string> names;
    try {
        caller.Listen();
        FAIL();
    } catch (const EskCommsException &e) {
        // A caller's Listen raises 370. Both caller-only calls made on a listener raise 369.
        EXPECT_EQ(e.ErrorCode(), 370);
        EXPECT_EQ(e.Message(), "Clients cannot issue listen requests, they only call");
    }
    for (auto call : std::vector<std::function<void()>>{
             [&] { listener.ConnectToAddress("127.0.0.1", 100, id); },
             [&] { listener.GetServerNames(&names, 100); }}) {
        try {
            call();
            FAIL();
        } catch (const EskCommsException &e) {
            EXPECT_EQ(e.ErrorCode(), 369);
        }
    }
    std::uint8_t keepAlive[4] = {10, 0, 0, 0};
    // Sending to an unknown id on a protocol that was never started returns 292 instead of
    // raising.
    EXPECT_EQ(caller.SendMsg(12345, keepAlive, 4), 292);
}

struct ExchangeCase {
    std::size_t size;
    int blocks;
};

class TcpExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(TcpExchange, MessagesCrossBothWaysWholeInTheExpectedNumberOfBlocks)
{
    Side listener(true);
    Side caller(false);
    std::uint32_t callerID = 0;
    ASSERT_EQ(caller.Connect(callerID), 0);
    const std::uint32_t listenerID = listener.AwaitClient();
    ASSERT_NE(listenerID, 0u);
    // Both ends key the connection alike, as the attach makes them do.
    caller.protocol.SetScrambleCode(callerID, kSharedCode);
    listener.protocol.SetScrambleCode(listenerID, kSharedCode);

    // Different pattern seeds (1 and 2) keep the request and the reply apart.
    const std::vector<std::uint8_t> request = Pattern(GetParam().size, 1);
    ASSERT_EQ(SendWholeMessage(caller.protocol, callerID, 0x0800, request), 0);
    auto received = listener.sink.Next(5000);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->MsgID, 0x0800u);
    EXPECT_EQ(received->ClientID, listenerID);
    // MaxMessageSize is 24576 and one block holds at most 24544 payload bytes, 32 fewer. So 24545
    // bytes need 2 blocks, 64000 need 3 and 300000 need 13 (12 × 24544 = 294528 is too few).
    EXPECT_EQ(received->Blocks, GetParam().blocks);
    EXPECT_TRUE(received->FlagsInOrder);
    EXPECT_TRUE(received->TotalLenInEvery);
    EXPECT_EQ(received->Data, request);

    const std::vector<std::uint8_t> reply = Pattern(GetParam().size, 2);
    ASSERT_EQ(SendWholeMessage(listener.protocol, listenerID, 0x0800, reply, 2), 0);
    auto answered = caller.sink.Next(5000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->Blocks, GetParam().blocks);
    EXPECT_EQ(answered->Data, reply);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TcpExchange,
                         ::testing::Values(ExchangeCase{0, 1}, ExchangeCase{1, 1},
                                           ExchangeCase{24544, 1}, ExchangeCase{24545, 2},
                                           ExchangeCase{64000, 3}, ExchangeCase{300000, 13}));

// A hand-played server on 127.0.0.1:25445 and a caller connected to it.
class TcpAgainstRawServer : public ::testing::Test {
protected:
    // The caller's connect can complete before Accept, since the kernel finishes the handshake
    // with the listening socket. Accept then takes the waiting connection within 5000 ms.
    void Connect(Side &caller)
    {
        ASSERT_TRUE(server_.Ok());
        ASSERT_EQ(caller.Connect(callerID_), 0);
        peer_ = server_.Accept(5000);
        ASSERT_TRUE(peer_.Valid());
    }
    // The raw listener binds the port when the fixture is built, before the test creates any Side.
    RawListener server_{skcTCPPort};
    RawSocket peer_;
    std::uint32_t callerID_ = 0;
};

TEST_F(TcpAgainstRawServer, BlocksLeaveScrambledFromOffset8AttachBlocksAndKeepAlivesInClear)
{
    Side caller(false);
    Connect(caller);
    // Set after the connect and before the first send, so all three sends below happen with the
    // code in place.
    caller.protocol.SetScrambleCode(callerID_, kSharedCode);
    TskScrambleTable table;
    BuildScrambleTable(kSharedCode, table);

    const std::vector<std::uint8_t> block = HandBlock(0x0701, Pattern(600, 3), callerID_);
    const std::vector<std::uint8_t> attach = HandBlock(15, Pattern(72, 4), callerID_);
    ASSERT_EQ(
        caller.protocol.SendMsg(callerID_, block.data(), static_cast<std::int32_t>(block.size())),
        0);
    ASSERT_EQ(
        caller.protocol.SendMsg(callerID_, attach.data(), static_cast<std::int32_t>(attach.size())),
        0);
    ASSERT_EQ(caller.protocol.SendMsg(callerID_, KeepAliveBytes().data(), 4), 0);

    // Expected wire form: the first 8 bytes in clear, then each byte XORed with the table from its
    // start. For example, offset 8 uses table[0], offset 263 uses table[255] and offset 264 wraps
    // back to table[0].
    std::vector<std::uint8_t> expected = block;
    for (std::size_t i = 8; i < expected.size(); ++i)
        expected[i] ^= table[(i - 8) % 256];
    EXPECT_EQ(peer_.Read(block.size(), 5000), expected);
    // The attach block (message 15) and the keep-alive go out unscrambled, even though a code is
    // set.
    EXPECT_EQ(peer_.Read(attach.size(), 5000), attach);
    EXPECT_EQ(peer_.Read(4, 5000), KeepAliveBytes());
}

TEST_F(TcpAgainstRawServer, ASilentPeerGetsRetriesKeepAlivesAnAnswerRestartsTheCount)
{
    // Sweep every 100 ms, silence counts after 200 ms, three unanswered keep-alives allowed.
    Side caller(false, 100, 200, 3);
    Connect(caller);
    int keepAlives = 0;
    // With the peer silent, two keep-alives are read before it answers.
    for (; keepAlives < 2; ++keepAlives)
        ASSERT_EQ(peer_.Read(4, 3000), KeepAliveBytes()) << keepAlives;
    // One keep-alive from the peer: answered on the next tick, and three more allowed after.
    ASSERT_TRUE(peer_.Send(KeepAliveBytes()));
    // Reads until Read returns nothing, either at the caller's close or at time-out. Every piece
    // that does arrive must be a keep-alive.
    for (;;) {
        std::vector<std::uint8_t> next = peer_.Read(4, 3000);
        if (next.empty())
            break;
        ASSERT_EQ(next, KeepAliveBytes());
        ++keepAlives;
    }
    // 2 keep-alives before the peer's answer plus 3 after it.
    EXPECT_EQ(keepAlives, 5);
    // After the last unanswered keep-alive the caller closes the socket.
    EXPECT_TRUE(peer_.WaitForEnd(3000));
    EXPECT_TRUE(caller.events.WaitFor(Line("hangup", callerID_), 3000));
    // The silent peer is hung up from this side, so the event is "hangup" and not "lost".
    EXPECT_FALSE(caller.events.Contains(Line("lost", callerID_)));
    EXPECT_EQ(caller.protocol.ConnectionCount(), 0);
}

TEST_F(TcpAgainstRawServer, ASendRefusedByAResetConnectionFailsWith292AndHangsUpHere)
{
    Side caller(false);
    Connect(caller);
    const std::vector<std::uint8_t> block = HandBlock(0x0701, Pattern(100, 5), callerID_);
    // The caller's thread is kept busy while the reset arrives, so the send meets it before
    // any notification does.
    TskResult result = caller.thread->Invoke([&] {
        // The reset and the send both run inside one Invoke, so the serving thread cannot handle a
        // notification of the reset first.
        peer_.Reset();
        std::this_thread::sleep_for(200ms);
        return caller.protocol.SendMsg(callerID_, block.data(),
                                       static_cast<std::int32_t>(block.size()));
    });
    EXPECT_EQ(result, 292);
    EXPECT_TRUE(caller.logLines.Contains("TCP/IP (SK): Unhandled Winsock Exception   10054"));
    EXPECT_TRUE(caller.events.WaitFor(Line("hangup", callerID_), 3000));
    // After the hang-up the connection is gone, so a second send also fails with 292.
    EXPECT_EQ(
        caller.protocol.SendMsg(callerID_, block.data(), static_cast<std::int32_t>(block.size())),
        292);
}

TEST(TcpProtocol, AHangUpByThePeerIsReportedAtOnce)
{
    Side listener(true);
    Side caller(false);
    std::uint32_t callerID = 0;
    ASSERT_EQ(caller.Connect(callerID), 0);
    const std::uint32_t listenerID = listener.AwaitClient();
    const auto start = Clock::now();
    listener.protocol.HangUpByClientID(listenerID); // from this thread: carried out on its own
    // The hang-up is recorded before HangUpByClientID returns, so Contains is enough here.
    EXPECT_TRUE(listener.events.Contains(Line("hangup", listenerID)));
    EXPECT_EQ(listener.protocol.ConnectionCount(), 0);
    ASSERT_TRUE(caller.events.WaitFor(Line("lost", callerID), 5000));
    EXPECT_LT(Clock::now() - start, 2s); // well before any keep-alive could have noticed
    EXPECT_EQ(caller.protocol.ConnectionCount(), 0);
    // The far side sees only "lost", never "hangup".
    EXPECT_FALSE(caller.events.Contains(Line("hangup", callerID)));
}

TEST(TcpProtocol, BytesSentJustBeforeThePeerClosesAreStillDelivered)
{
    Side listener(true);
    RawSocket raw = RawSocket::Connect(skcTCPPort);
    ASSERT_TRUE(raw.Valid());
    const std::uint32_t listenerID = listener.AwaitClient();
    // The raw end puts id 77 in its block. The sink holds only the payload, so HandBlock rebuilds
    // the full block for the comparison.
    const std::vector<std::uint8_t> attach = HandBlock(15, Pattern(72, 6), 77);
    ASSERT_TRUE(raw.Send(attach));
    // Closed right after the send, so the data and the close may reach the listener together.
    raw.Close();
    ASSERT_TRUE(listener.events.WaitFor(Line("lost", listenerID), 5000));
    // The block was delivered before the "lost" event, so Next needs no waiting time.
    auto received = listener.sink.Next(0);
    ASSERT_TRUE(received);
    EXPECT_EQ(HandBlock(15, received->Data, 77), attach);
}

TEST(TcpProtocol, ABlockCutAcrossSeveralReadsIsDeliveredWhole)
{
    Side listener(true);
    RawSocket raw = RawSocket::Connect(skcTCPPort);
    const std::uint32_t listenerID = listener.AwaitClient();
    const std::vector<std::uint8_t> attach = HandBlock(15, Pattern(5000, 7), 1);
    std::vector<std::uint8_t> bytes = KeepAliveBytes();
    bytes.insert(bytes.end(), attach.begin(), attach.end());
    // Pieces: inside the keep-alive, inside the header, just past it, the rest.
    std::size_t from = 0;
    // The bytes are 4 for the keep-alive and then the attach block. Cut 3 falls inside the
    // keep-alive. Cut 14 is 10 bytes into the block header. Cut 40 is 4 bytes past a 32-byte
    // header, the margin that MaxMessageSize has over one block's payload.
    for (std::size_t cut : {std::size_t{3}, std::size_t{14}, std::size_t{40}, bytes.size()}) {
        ASSERT_TRUE(raw.Send(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from),
                                                       bytes.begin() + static_cast<long>(cut))));
        from = cut;
        // The pause makes it likely that each piece arrives in a read of its own.
        std::this_thread::sleep_for(30ms);
    }
    auto received = listener.sink.Next(5000);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->Blocks, 1);
    EXPECT_EQ(HandBlock(15, received->Data, 1), attach);
    EXPECT_EQ(listener.sink.BlockCount(), 1);
    EXPECT_EQ(listener.protocol.ConnectionCount(), 1);
    EXPECT_FALSE(listener.events.Contains(Line("lost", listenerID)));
}

struct DamageCase {
    std::uint32_t blockLen;
    const char *logLine;
};

class TcpDamagedStream : public ::testing::TestWithParam<DamageCase> {};

TEST_P(TcpDamagedStream, EndsInACleanHangUpAfterTheGoodBlocksBeforeIt)
{
    Side listener(true);
    RawSocket raw = RawSocket::Connect(skcTCPPort);
    const std::uint32_t listenerID = listener.AwaitClient();
    const std::vector<std::uint8_t> good = HandBlock(15, Pattern(40, 8), 1);
    std::vector<std::uint8_t> bad = HandBlock(15, Pattern(64, 9), 1);
    // Overwrites the 32-bit little-endian length field at offset 4 of the second block with the
    // case's value.
    StoreLE32(bad.data() + 4, GetParam().blockLen);
    std::vector<std::uint8_t> bytes = good;
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    // The good block and the damaged one go out in a single send.
    ASSERT_TRUE(raw.Send(bytes));

    ASSERT_TRUE(listener.events.WaitFor(Line("lost", listenerID), 5000));
    EXPECT_TRUE(listener.logLines.Contains(GetParam().logLine));
    EXPECT_TRUE(raw.WaitForEnd(5000));
    EXPECT_EQ(listener.protocol.ConnectionCount(), 0);
    auto received = listener.sink.Next(0);
    ASSERT_TRUE(received);
    // The good block before the damage is still delivered, and it is the only block delivered.
    EXPECT_EQ(HandBlock(15, received->Data, 1), good);
    EXPECT_EQ(listener.sink.BlockCount(), 1);
}

// 0 and 31 are below the 32-byte header, and 24577 is one past MaxMessageSize. 0x7FFFFFFF is
// logged as too large, while 0xFFFFFFFF is read as signed -1 and logged as too small.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TcpDamagedStream,
    ::testing::Values(DamageCase{0, "TCP/IP (SK): Message size 0 too small."},
                      DamageCase{31, "TCP/IP (SK): Message size 31 too small."},
                      DamageCase{24577, "TCP/IP (SK): Message size 24577 too large."},
                      DamageCase{0x7FFFFFFFu, "TCP/IP (SK): Message size 2147483647 too large."},
                      DamageCase{0xFFFFFFFFu, "TCP/IP (SK): Message size -1 too small."}));

TEST(TcpProtocol, AReceiverThatHangsUpInsideItsHandlerStopsTheRestOfTheRead)
{
    Side listener(true);
    // Replaces the sink's handler. It records the block, hangs up from inside the callback and
    // returns false.
    listener.protocol.OnMessageReceived = [&](TskBaseCommsProtocol *sender, std::uint32_t id,
                                              std::uint8_t *data, std::int32_t length) {
        listener.sink.Add(id, std::vector<std::uint8_t>(data, data + length));
        sender->HangUpByClientID(id);
        return false;
    };
    RawSocket raw = RawSocket::Connect(skcTCPPort);
    const std::uint32_t listenerID = listener.AwaitClient();
    // Three blocks are sent together; only the first one may reach the handler.
    std::vector<std::uint8_t> bytes = HandBlock(15, Pattern(100, 10), 1);
    const std::vector<std::uint8_t> second = HandBlock(15, Pattern(100, 11), 1);
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_TRUE(raw.Send(bytes));
    EXPECT_TRUE(raw.WaitForEnd(5000));
    ASSERT_TRUE(listener.events.WaitFor(Line("hangup", listenerID), 5000));
    // Exactly one hang-up, and no "lost" event, although the read had more bytes pending.
    EXPECT_EQ(listener.events.Count(Line("hangup", listenerID)), 1u);
    EXPECT_FALSE(listener.events.Contains(Line("lost", listenerID)));
    EXPECT_EQ(listener.sink.BlockCount(), 1);
}

TEST(TcpProtocol, ARefusedConnectFailsAtOnceAndAnEmptyAddressAtAll)
{
    // No listener is running, so the connect is refused.
    Side caller(false);
    std::uint32_t id = 0;
    const auto start = Clock::now();
    EXPECT_EQ(caller.Connect(id, 5000), 11278);
    // Refused well before its 5000 ms time-out.
    EXPECT_LT(Clock::now() - start, 1500ms);
    // An empty address also fails with 11278.
    EXPECT_EQ(caller.thread->Invoke([&] { return caller.protocol.ConnectToAddress("", 5000, id); }),
              11278);
    EXPECT_EQ(caller.protocol.ConnectionCount(), 0);
}

TEST(TcpProtocol, ANewConnectionHasTcpNoDelayClearedAndBothBuffersSet)
{
    TskTCPIPProtocol protocol("srv", false);
    RawListener server(skcTCPPort);
    ASSERT_TRUE(server.Ok());
    // The raw socket has TCP_NODELAY turned on before it is wrapped. The checks show the
    // TskWinsockConnection constructor turns it off and enlarges both buffers.
    TSocket socket = WinsockSocket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    WinsockSetSockOpt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr = RawSocket::Loopback(skcTCPPort);
    ASSERT_EQ(winsock::connect(socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    auto connection = std::make_shared<TskWinsockConnection>(&protocol, socket, skfTCPIP, "");
    int noDelay = 1;
    int length = sizeof noDelay;
    WinsockGetSockOpt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_EQ(noDelay, 0);
    EXPECT_GE(connection->ReceiveBufferSize(), skcSocketBufferSize);
    EXPECT_GE(connection->SendBufferSize(), skcSocketBufferSize);
    // A connection that was just made is not marked as hung up locally.
    EXPECT_FALSE(connection->LocalHangUp());
}

TEST(IpxSpxProtocol, IsUnsupportedFailsToStartCleanlyAndDiscoversNothing)
{
    EXPECT_FALSE(TskIPXSPXProtocol::Supported());
    EXPECT_EQ(TskIPXSPXProtocol::Class()->ProtocolName(), "IPX/SPX (SK)");
    // Created through the class object, in the same way as any other protocol.
    auto protocol = TskIPXSPXProtocol::Class()->Create("srv", false);
    try {
        protocol->Startup();
        FAIL();
    } catch (const EskWinsockException &e) {
        EXPECT_EQ(e.ErrorCode(), 387);
        EXPECT_EQ(e.Message(), "Winsock communications: Cannot retrieve local address information");
    }
    // A failed start leaves the protocol not started and with no notify window.
    EXPECT_FALSE(protocol->Started());
    EXPECT_EQ(protocol->NotifyWindow(), 0u);
    std::vector<std::string> names{"stale"};
    // The stale entry is cleared even though nothing is found.
    protocol->GetServerNames(&names, 1000);
    EXPECT_TRUE(names.empty());

    // Started on a serving thread, as a transport would, it fails the same way.
    ProtocolThread thread(*protocol);
    // The same startup failure comes back as the thread's start error text instead of an
    // exception.
    EXPECT_EQ(thread.StartError(),
              "Winsock communications: Cannot retrieve local address information");
}

} // namespace
