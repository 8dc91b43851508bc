// The single-user protocol between this process and a second one (su_protocol_peer): the
// partner search and connect, messages of one and many blocks both ways, hang-ups from either
// side and by a vanished peer, payloads from strangers or malformed ones, a refusing server and
// the keep-alive over window messages.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "helpers/message_blocks.h"
#include "helpers/protocol_thread.h"
#include "skerry_units.h"
#include "skllprotsu.h"
#include "skunits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the caller side of the single-user protocol in this process against a peer program in a
// child process. The test steers the peer with command words on its standard input and checks the
// report lines it prints back. PeerProcess starts the peer and waits for its "ready" line. Client
// owns a TskSingleUserProtocol on a ProtocolThread and records hang-up and lost events, log lines
// and received blocks. Each test waits for the peer's ready line before it builds the Client, so
// the peer exists when the partner search runs. kSharedCode is the scramble code that
// Client::Connect installs after each successful connect.
constexpr std::uint32_t kSharedCode = 0x5EED1234u;

// The peer program in a child process, its standard input and output on pipes.
class PeerProcess : public quvaro_test::ChildProcess {
public:
    // Argv puts the peer program's path in front, so callers pass only the peer's own arguments,
    // such as {"listen", "100", "200", "3"}.
    explicit PeerProcess(std::vector<std::string> args) : ChildProcess(Argv(std::move(args))) {}
    // A failed write fails the test, but because the ASSERT is inside this helper it returns only
    // from Write, and the calling test carries on.
    void Write(const std::string &line) { ASSERT_TRUE(ChildProcess::Write(line + "\n")); }
    // Reads lines until one equals Line; False when it did not come in time.
    bool AwaitLine(const std::string &line, int timeoutMs = 10000)
    {
        // Each ReadLine gets only the time left before the deadline, so the whole wait stays
        // within timeoutMs however many lines come in first.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            std::string got = ReadLine(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count()));
            // Lines that differ from the awaited one are read and thrown away.
            if (got == line)
                return true;
            // An empty result counts as time-out or end of output and ends the wait. An empty line
            // from the peer therefore also stops the wait.
            if (got.empty())
                return false;
        }
        return false;
    }
    // Checks only the first line the peer prints: it must start with "ready ", and whatever
    // follows is ignored.
    bool AwaitReady() { return ReadLine().rfind("ready ", 0) == 0; }

private:
    static std::vector<std::string> Argv(std::vector<std::string> args)
    {
        args.insert(args.begin(), QUVARO_SU_PEER);
        return args;
    }
};

// The client side: a caller protocol on its own serving thread.
struct Client {
    // The defaults are the protocol's own constants. The keep-alive test passes 100, 200 and 3 to
    // match the arguments it gives the peer.
    explicit Client(std::int32_t keepAliveInterval = skcKeepAliveInterval,
                    std::int32_t lastMsgInterval = skcLastMsgInterval,
                    std::int32_t retries = skcKeepAliveRetries)
        : protocol("Local", false), log(new RecordLog(&logLines))
    {
        // The log is attached before the serving thread starts, so anything logged from then on
        // lands in logLines.
        protocol.SetEventLog(log.get());
        protocol.SetLogEnabled(true);
        protocol.SetKeepAliveInterval(keepAliveInterval);
        protocol.SetLastMsgInterval(lastMsgInterval);
        protocol.SetKeepAliveRetries(retries);
        // Events are recorded as "hangup <id>" and "lost <id>", the same form Line builds, so
        // tests can wait for an exact string.
        protocol.OnHangUp = [this](TskBaseCommsProtocol *, std::uint32_t id) {
            events.Add("hangup " + std::to_string(id));
        };
        protocol.OnConnectionLost = [this](TskBaseCommsProtocol *, std::uint32_t id) {
            events.Add("lost " + std::to_string(id));
        };
        protocol.OnMessageReceived = sink.Handler();
        // Created last, after the callbacks and the log are in place, so the protocol never serves
        // without them.
        thread = std::make_unique<ProtocolThread>(protocol);
    }
    ~Client()
    {
        // Stops the thread first, then detaches the log. The members log and logLines are
        // destroyed before protocol, so the protocol must not keep pointing at them.
        thread->Stop();
        protocol.SetEventLog(nullptr);
    }
    TskResult Connect(std::uint32_t &id, std::int32_t timeout = 5000)
    {
        // The connect runs on the serving thread through Invoke, and its result comes back here.
        // The address is empty because the partner is found by the search.
        TskResult result =
            thread->Invoke([&] { return protocol.ConnectToAddress("", timeout, id); });
        // Only a successful connect (result 0) gets the shared scramble code; on failure id is not
        // touched again.
        if (result == 0)
            protocol.SetScrambleCode(id, kSharedCode);
        return result;
    }
    bool LogHas(const std::string &prefix) const
    {
        // A prefix match, so log lines with a variable tail, such as an error number, still count.
        for (const auto &line : logLines.Lines()) {
            if (line.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }

    TskSingleUserProtocol protocol;
    EventRecord events;
    EventRecord logLines;
    TskComponentPtr<RecordLog> log;
    BlockSink sink;
    std::unique_ptr<ProtocolThread> thread;
};

// Builds the event and report form, e.g. Line("lost", 7) gives "lost 7".
std::string Line(const char *what, std::uint32_t id)
{
    return std::string(what) + " " + std::to_string(id);
}

TEST(SingleUserProtocol, NamesAndTheOneServerItLists)
{
    TskSingleUserProtocol protocol("Local", false);
    EXPECT_EQ(protocol.GetProtocolName(), "Single User (SK)");
    EXPECT_EQ(protocol.MaxMessageSize(), 65536);
    EXPECT_EQ(protocol.GetNetName(), "Local");
    EXPECT_TRUE(TskSingleUserProtocol::Supported());
    EXPECT_NE(protocol.ConnectMessage(), 0u);
    EXPECT_NE(protocol.PartnerSearchMessage(), protocol.ConnectMessage());
    std::vector<std::string> names{"a", "b"};
    // GetServerNames replaces what the vector held: "a" and "b" are gone and only the one local
    // server is listed.
    protocol.GetServerNames(&names, 10000);
    EXPECT_EQ(names, std::vector<std::string>{"Local server"});
}

struct ExchangeCase {
    std::size_t size;
    int blocks;
};

class SingleUserExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(SingleUserExchange, MessagesCrossBothWaysWholeInTheExpectedNumberOfBlocks)
{
    PeerProcess peer({"listen"});
    ASSERT_TRUE(peer.AwaitReady());
    Client client;
    std::uint32_t id = 0;
    ASSERT_EQ(client.Connect(id), 0);
    EXPECT_EQ(peer.ReadLine(), Line("client", id)); // the server keys the client as offered

    // The request size comes from the test parameter. The payload for a 65536-byte MaxMessageSize
    // is at most 65504 bytes per block, so 65505 bytes need 2 blocks and 200000 bytes need 4 (3 ×
    // 65504 = 196512 is too few).
    const std::vector<std::uint8_t> request = Pattern(GetParam().size, 21);
    // SendWholeMessage splits the request into blocks; the listening peer echoes it back as its
    // reply.
    ASSERT_EQ(SendWholeMessage(client.protocol, id, 0x0800, request), 0);
    auto reply = client.sink.Next(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Blocks, GetParam().blocks);
    EXPECT_TRUE(reply->FlagsInOrder);
    EXPECT_TRUE(reply->TotalLenInEvery);
    EXPECT_EQ(reply->Data, request);
    // The peer confirms how many bytes it echoed. This is read only after the reply has arrived
    // here.
    EXPECT_EQ(peer.ReadLine(), "echoed " + std::to_string(GetParam().size) + " 0");
    // The reply crossed the request's last block: neither side may have waited for the other.
    EXPECT_FALSE(client.LogHas("Single User (SK): Error "));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SingleUserExchange,
                         ::testing::Values(ExchangeCase{0, 1}, ExchangeCase{100, 1},
                                           ExchangeCase{65504, 1}, ExchangeCase{65505, 2},
                                           ExchangeCase{200000, 4}));

// No listener in this process and no other process taking part in window messages: nothing
// could answer the search, so the connect fails at once instead of waiting out its time-out.
TEST(SingleUserProtocol, WithNoServerAnywhereTheConnectFailsAtOnce)
{
    // No peer process is started, so no window anywhere can answer the partner search.
    Client client;
    std::uint32_t id = 0;
    const auto start = Clock::now();
    // 11278 is the result every failed connect in this file expects, whatever the cause.
    EXPECT_EQ(client.Connect(id, 1500), 11278);
    // Well inside the 1500 ms time-out, which shows the search gave up at once instead of waiting.
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_TRUE(client.LogHas("Single User (SK): No single-user server on this machine."));
    EXPECT_EQ(client.protocol.ConnectionCount(), 0);
}

// Another process's window that is no server (another client's) may still answer later: the
// search goes on until its time-out.
TEST(SingleUserProtocol, WithOnlyWindowsThatAnswerNothingTheConnectEndsAtItsTimeOut)
{
    // The "deaf" peer only provides a window that answers nothing.
    PeerProcess peer({"deaf"});
    ASSERT_TRUE(peer.AwaitReady());
    Client client;
    std::uint32_t id = 0;
    const auto start = Clock::now();
    EXPECT_EQ(client.Connect(id, 1500), 11278);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 2000ms); // the caller of a connect waits its time-out plus 500 ms
    // A window existed, so the "no server" message must not appear, unlike the test with no peer
    // at all.
    EXPECT_FALSE(client.LogHas("Single User (SK): No single-user server on this machine."));
    EXPECT_EQ(client.protocol.ConnectionCount(), 0);
}

TEST(SingleUserProtocol, ARefusingServerFailsTheConnectAfterAskingTwice)
{
    // The "refuse" peer answers the search but turns the connect down.
    PeerProcess peer({"refuse"});
    ASSERT_TRUE(peer.AwaitReady());
    Client client;
    std::uint32_t id = 0;
    EXPECT_EQ(client.Connect(id, 3000), 11278);
    EXPECT_TRUE(client.LogHas("Single User (SK): Error "));
    EXPECT_EQ(client.protocol.ConnectionCount(), 0);
}

TEST(SingleUserProtocol, AHangUpByThePeerIsReportedAtOnceAsALostConnection)
{
    PeerProcess peer({"listen"});
    ASSERT_TRUE(peer.AwaitReady());
    Client client;
    std::uint32_t id = 0;
    ASSERT_EQ(client.Connect(id), 0);
    ASSERT_EQ(peer.ReadLine(), Line("client", id));
    // Tells the peer to hang up its end of the connection.
    peer.Write("hangup");
    // A hang-up by the far side is reported here as "lost", not "hangup".
    ASSERT_TRUE(client.events.WaitFor(Line("lost", id), 3000));
    EXPECT_EQ(client.protocol.ConnectionCount(), 0);
    // The peer reports its own hang-up of the same connection id.
    EXPECT_EQ(peer.ReadLine(), Line("hangup", id));
}

TEST(SingleUserProtocol, AHangUpHereIsAnnouncedToThePeer)
{
    PeerProcess peer({"listen"});
    ASSERT_TRUE(peer.AwaitReady());
    Client client;
    std::uint32_t id = 0;
    ASSERT_EQ(client.Connect(id), 0);
    ASSERT_EQ(peer.ReadLine(), Line("client", id));
    // Called directly from the test thread. The "hangup" event is checked with Contains, not
    // WaitFor, so it must already be recorded when this returns.
    client.protocol.HangUpByClientID(id);
    EXPECT_TRUE(client.events.Contains(Line("hangup", id)));
    // On the peer's side, a hang-up from here is reported as "lost".
    EXPECT_EQ(peer.ReadLine(), Line("lost", id));
}

TEST(SingleUserProtocol, ASendToAVanishedPeerFailsAt292AndHangsUpHere)
{
    auto peer = std::make_unique<PeerProcess>(std::vector<std::string>{"listen"});
    ASSERT_TRUE(peer->AwaitReady());
    Client client;
    std::uint32_t id = 0;
    ASSERT_EQ(client.Connect(id), 0);
    // The peer dies without announcing a hang-up, so only the next send can find out.
    peer->Kill();
    // A single block built by hand is sent directly with SendMsg instead of through
    // SendWholeMessage.
    const std::vector<std::uint8_t> block = HandBlock(0x0701, Pattern(50, 22), id);
    const auto start = Clock::now();
    EXPECT_EQ(client.protocol.SendMsg(id, block.data(), static_cast<std::int32_t>(block.size())),
              292);
    EXPECT_LT(Clock::now() - start, 1000ms);
    // The local hang-up may be reported after SendMsg returns, so this waits for it.
    EXPECT_TRUE(client.events.WaitFor(Line("hangup", id), 3000));
    EXPECT_TRUE(client.LogHas("Single User (SK): Error "));
    EXPECT_EQ(client.protocol.ConnectionCount(), 0);
}

TEST(SingleUserProtocol, BlocksAndHangUpsFromAnyWindowButThePartnerAreIgnored)
{
    PeerProcess peer({"listen"});
    ASSERT_TRUE(peer.AwaitReady());
    Client client;
    std::uint32_t id = 0;
    ASSERT_EQ(client.Connect(id), 0);
    // A second window in this process plays the stranger. It sends WM_COPYDATA to the client's
    // notify window, with the real connection id as wParam, once as data and once as a hang-up.
    HWND stranger =
        AllocateHWnd([](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); });
    const std::vector<std::uint8_t> forged = HandBlock(15, Pattern(10, 23), id, 2);
    for (std::uintptr_t kind : {sksuData, sksuHangUp}) {
        COPYDATASTRUCT copyData;
        copyData.dwData = kind;
        // The hang-up message carries no payload: zero length and a null pointer.
        copyData.cbData = kind == sksuData ? static_cast<std::uint32_t>(forged.size()) : 0;
        copyData.lpData = kind == sksuData ? const_cast<std::uint8_t *>(forged.data()) : nullptr;
        LRESULT answer = 0;
        ASSERT_TRUE(SendMessageTimeoutFrom(stranger, client.protocol.NotifyWindow(), WM_COPYDATA,
                                           id, reinterpret_cast<LPARAM>(&copyData), SMTO_BLOCK,
                                           5000, &answer));
    }
    // Both sends have returned before the window is freed and the checks run.
    DeallocateHWnd(stranger);
    EXPECT_EQ(client.sink.BlockCount(), 0);
    // The forged hang-up was ignored, so the connection is still there.
    EXPECT_EQ(client.protocol.ConnectionCount(), 1);
    EXPECT_TRUE(client.logLines.Contains("Single User (SK): Block for client " +
                                         std::to_string(id) + " from another window dropped."));
    // The partner itself is still heard.
    ASSERT_EQ(SendWholeMessage(client.protocol, id, 0x0800, Pattern(10, 24)), 0);
    EXPECT_TRUE(client.sink.Next(5000));
}

TEST(SingleUserProtocol, MalformedPayloadsFromThePartnerAreDroppedAndTheConnectionGoesOn)
{
    PeerProcess peer({"listen"});
    ASSERT_TRUE(peer.AwaitReady());
    Client client;
    std::uint32_t id = 0;
    ASSERT_EQ(client.Connect(id), 0);
    ASSERT_EQ(peer.ReadLine(), Line("client", id));
    // Tells the peer to send its malformed payloads followed by one good block holding "after".
    peer.Write("malformed");
    ASSERT_EQ(peer.ReadLine(), "malformed-sent");
    auto received = client.sink.Next(5000);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->Data, (std::vector<std::uint8_t>{'a', 'f', 't', 'e', 'r'}));
    // Only the good block reached the sink; the five bad ones were dropped.
    EXPECT_EQ(client.sink.BlockCount(), 1);
    const std::string prefix = "Single User (SK): Malformed block of ";
    const std::string suffix = " bytes from client " + std::to_string(id) + " dropped.";
    // Each bad payload size must appear in its own drop message.
    for (const char *size : {"10", "31", "4", "52", "0"})
        EXPECT_TRUE(client.logLines.Contains(prefix + size + suffix)) << size;
    EXPECT_EQ(client.protocol.ConnectionCount(), 1);
}

TEST(SingleUserProtocol, KeepAlivesHoldAQuietConnectionAndASilentPartnerIsHungUpAndTold)
{
    {
        // The peer gets the same keep-alive settings the Client gets below: sweep 100 ms, silence
        // after 200 ms, 3 retries.
        PeerProcess peer({"listen", "100", "200", "3"});
        ASSERT_TRUE(peer.AwaitReady());
        Client client(100, 200, 3);
        std::uint32_t id = 0;
        ASSERT_EQ(client.Connect(id), 0);
        std::this_thread::sleep_for(1500ms); // far beyond 200 ms of silence and 3 retries
        EXPECT_EQ(client.protocol.ConnectionCount(), 1);
        EXPECT_TRUE(client.events.Lines().empty());
        // The keep-alive count stays under the 3 retries, which shows the peer's answers keep
        // resetting it.
        EXPECT_LT(client.protocol.FindConnection(id)->KeepAliveCount(), 3);
    }
    // The first peer and client were destroyed at the end of the block above. This "mute" peer
    // never answers keep-alives.
    PeerProcess mute({"mute"});
    ASSERT_TRUE(mute.AwaitReady());
    Client client(100, 200, 3);
    std::uint32_t id = 0;
    ASSERT_EQ(client.Connect(id), 0);
    EXPECT_TRUE(client.events.WaitFor(Line("hangup", id), 3000));
    // The peer reports that the hang-up reached it as a notice for this connection id.
    EXPECT_TRUE(mute.AwaitLine(Line("hangup-notice", id), 3000));
}

} // namespace
