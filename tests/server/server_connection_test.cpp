// A server connection driven without a socket: login (right, wrong and unknown user, no-login
// mode), the hang-up on every kind of protocol violation, multi-part requests and replies,
// the keep-alive sweep, and the handler's view of each client's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result_codes.h"
#include "net/connection.h"
#include "net/login_throttle.h"
#include "net/users.h"
#include "net/work_notices.h"
#include "skhash.h"
#include "skwireadd.h"
#include "users_file.h"
#include "wait_for.h"
#include "wire_test_client.h"

using namespace sk2server;
using sk2test::WireTestClient;
using Clock = ServerConnection::Clock;
using std::chrono::milliseconds;

namespace {

// The identifier the connection is created with. The attach reply and every later reply carry it.
constexpr std::uint32_t kClientId = 7;
// The attach reply carries this code XORed with the ElfHash of the password, or unchanged when no
// login is needed.
constexpr std::uint32_t kCode = 0x12345678;
constexpr std::uint32_t kDecoy = 0x0ABCDEF0;

// Appends v least significant byte first, so 0x0100 becomes 00 01 00 00.
void putLE32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads four bytes back in the same order. at() throws when the data is shorter than at + 4, so a
// short reply fails the test instead of reading past the end.
std::uint32_t getLE32(const std::vector<std::uint8_t> &in, std::size_t at)
{
    return static_cast<std::uint32_t>(in.at(at)) | static_cast<std::uint32_t>(in.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(in.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(in.at(at + 3)) << 24;
}

// Records each callback the connection makes. Handle stores the message id, a copy of the body and
// the time-out. It then answers through respond when one is set, and otherwise with kNotSupported
// and an empty body.
class RecordingHandler : public RequestHandler {
public:
    void ConnectionOpened(const ClientInfo &client) override { opened.push_back(client); }
    Reply Handle(const ClientInfo &client, const IncomingRequest &request) override
    {
        requests.push_back(request.msgId);
        bodies.emplace_back(request.body.begin(), request.body.end());
        timeouts.push_back(request.timeoutMs);
        if (respond)
            return respond(request);
        return Reply{kNotSupported, {}, 0};
    }
    void ConnectionClosed(std::uint32_t clientId) override { closed.push_back(clientId); }
    void Idle(std::uint32_t clientId, Clock::time_point) override { idle.push_back(clientId); }

    std::function<Reply(const IncomingRequest &)> respond;
    std::vector<ClientInfo> opened;
    std::vector<std::uint32_t> closed;
    std::vector<std::uint32_t> idle;
    std::vector<std::uint32_t> requests;
    std::vector<std::vector<std::uint8_t>> bodies;
    std::vector<std::int32_t> timeouts;
};

// Drives a ServerConnection with no socket: bytes go in through Send at a chosen time, and
// whatever it writes lands in wire and is fed to the WireTestClient, which decodes the replies.
// handler is declared before connection, so the connection, destroyed first, can still report its
// close to handler.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(users.Parse(quvaro_test::UsersFileText({{"alice", "secret"}}), "test", error))
            << error;
        settings.login.users = &users;
    }

    ServerConnection &Make()
    {
        // Each write counts as one call, is kept in wire and goes to the client. It reports
        // failure when writeFails is set or the client rejects the bytes, and the last tests show
        // that this ends the connection.
        connection = std::make_unique<ServerConnection>(
            kClientId, ServerConnection::Keys{kCode, kDecoy}, peer, settings, handler,
            [this](const std::uint8_t *data, std::size_t size) {
                ++writes;
                wire.insert(wire.end(), data, data + size);
                return !writeFails && client.Feed(data, size);
            },
            [this](const std::string &line) { log.push_back(line); }, t0, &hooks);
        return *connection;
    }

    bool Send(const std::vector<std::uint8_t> &bytes, milliseconds at = milliseconds(0))
    {
        // Every chunk is stamped with t0 plus at, so tests set the time of each arrival without
        // waiting.
        return connection->Receive(bytes.data(), bytes.size(), t0 + at);
    }

    // Attach and check with the given password; True when the server answered the check.
    bool Login(const std::string &user, const std::string &password)
    {
        // Creates the connection only on first use, so a test that changes settings must reset
        // connection first.
        if (!connection)
            Make();
        if (!Send(client.Attach(user)))
            return false;
        WireTestClient::Message reply;
        // The client keys itself from the attach reply and the hash of the password it is given,
        // so a wrong password here shows up only at the check.
        if (!client.PopReply(reply) || !client.ApplyAttachReply(reply, ElfHash(password)))
            return false;
        if (!Send(client.Request(sknmCheckSecure, {})))
            return false;
        // Counts as logged in only when the reply answers the check and carries no error. An
        // unanswered check leaves PopReply false.
        return client.PopReply(reply) && reply.header.MsgID == sknmCheckSecure &&
               reply.header.ErrorCode == 0;
    }

    UserTable users;
    ConnectionSettings settings;
    std::string peer = "192.0.2.1:4000";
    RecordingHandler handler;
    TestHooks hooks;
    WireTestClient client;
    Clock::time_point t0 = Clock::now();
    std::unique_ptr<ServerConnection> connection;
    std::vector<std::uint8_t> wire;
    std::vector<std::string> log;
    int writes = 0;
    bool writeFails = false;
};

TEST_F(ConnectionTest, AttachReplyHasTheDocumentedLayout)
{
    Make();
    // Attach request for "alice", written byte by byte: header, two name fields, time-out
    // 10000, client version 20500.
    std::vector<std::uint8_t> block;
    // BlockLen counts the 32-byte header plus the 72-byte body, while TotalLen counts the body
    // alone.
    putLE32(block, 15);         // MsgID sknmAttach
    putLE32(block, 32 + 72);    // BlockLen
    putLE32(block, 72);         // TotalLen
    putLE32(block, 0x00C0FFEE); // the client's provisional identifier
    putLE32(block, 0x55);       // RequestID
    putLE32(block, 0);          // ErrorCode
    putLE32(block, 10000);      // Timeout
    block.insert(block.end(), {1, 1, 0, 1});
    // Each name field is 32 bytes: a length byte, the five letters and 26 zero bytes. Two of them,
    // plus the time-out and the version, make up the 72.
    for (int field = 0; field < 2; ++field) {
        block.insert(block.end(), {5, 'a', 'l', 'i', 'c', 'e'});
        block.resize(block.size() + 26, 0);
    }
    putLE32(block, 10000);
    putLE32(block, 20500);
    ASSERT_TRUE(Send(block));

    // The reply is never scrambled: its bytes are read straight off the wire.
    ASSERT_EQ(wire.size(), 32u + 25u);
    EXPECT_EQ(getLE32(wire, 0), 15u);
    EXPECT_EQ(getLE32(wire, 4), 57u);
    EXPECT_EQ(getLE32(wire, 8), 25u);
    EXPECT_EQ(getLE32(wire, 12), 0x00C0FFEEu); // to the identifier the request came from
    EXPECT_EQ(getLE32(wire, 16), 0x55u);
    EXPECT_EQ(getLE32(wire, 20), 0u);
    EXPECT_EQ(getLE32(wire, 24), 0u);
    EXPECT_EQ(wire[28], 1);
    EXPECT_EQ(wire[29], 1);
    EXPECT_EQ(wire[31], 2); // skmtReply
    EXPECT_EQ(getLE32(wire, 32), kClientId);
    // The client version 20500 from the request comes back at this offset.
    EXPECT_EQ(getLE32(wire, 36), 20500u);
    // Offset 40 is offset 8 of the body, where the no-login test finds kCode unchanged.
    EXPECT_EQ(getLE32(wire, 40), kCode ^ ElfHash(std::string("secret")));
    EXPECT_EQ(getLE32(wire, 44), 30000u);
    EXPECT_EQ(getLE32(wire, 48), 5000u);
    EXPECT_EQ(getLE32(wire, 52), 5u);
    EXPECT_EQ(wire[56], 1); // isSecure
    EXPECT_EQ(connection->GetState(), ServerConnection::State::AwaitCheck);
}

TEST_F(ConnectionTest, LoginOutcomes)
{
    struct Case {
        const char *name;
        bool noLogin;
        std::string user;
        std::string password;
        bool loggedIn;
    };
    // "ALICE" logs in as alice, so names are matched regardless of case. The handler is still
    // given the name exactly as it was sent.
    const Case cases[] = {
        {"right password", false, "alice", "secret", true},
        {"user name in other case", false, "ALICE", "secret", true},
        {"wrong password", false, "alice", "secreT", false},
        {"empty password", false, "alice", "", false},
        {"unknown user", false, "mallory", "secret", false},
        {"empty user name", false, "", "", false},
        {"no login: anyone", true, "whoever", "anything", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Handler, client and connection are renewed for each case. noLogin is set before Login
        // makes the new connection, so that connection sees this case's setting.
        handler = RecordingHandler{};
        client = WireTestClient{};
        connection.reset();
        settings.login.noLogin = c.noLogin;
        bool loggedIn = Login(c.user, c.password);
        EXPECT_EQ(loggedIn, c.loggedIn);
        // Unknown users and wrong passwords look the same to the client: the attach is
        // answered, the check is not, the connection goes.
        EXPECT_TRUE(client.keyed);
        EXPECT_EQ(client.attach.IsSecure, !c.noLogin);
        EXPECT_EQ(connection->IsOpen(), c.loggedIn);
        EXPECT_EQ(handler.opened.size(), c.loggedIn ? 1u : 0u);
        if (c.loggedIn) {
            EXPECT_EQ(handler.opened[0].clientId, kClientId);
            EXPECT_EQ(handler.opened[0].userName, c.user);
        }
        // Destroying a logged-in connection tells the handler of the close. A failed login was
        // never opened and reports nothing.
        connection.reset();
        EXPECT_EQ(handler.closed.size(), c.loggedIn ? 1u : 0u);
    }
}

TEST_F(ConnectionTest, NoLoginSendsTheScrambleCodeAsItIs)
{
    settings.login.noLogin = true;
    Make();
    ASSERT_TRUE(Send(client.Attach("x")));
    WireTestClient::Message reply;
    ASSERT_TRUE(client.PopReply(reply));
    // The same 25-byte body as in the layout test. Byte 24 is isSecure, which is 0 here because no
    // password is checked.
    ASSERT_EQ(reply.body.size(), 25u);
    EXPECT_EQ(getLE32(reply.body, 8), kCode);
    EXPECT_EQ(reply.body[24], 0);
}

TEST_F(ConnectionTest, RefusedAttachesAnswerWithTheirCodeAndHangUp)
{
    struct Case {
        const char *name;
        std::vector<std::uint8_t> body;
        int refuseHook;
        TskResult code;
    };
    // A well-formed body of skcAttachRequestSize bytes for alice. The short case keeps only its
    // first 71 bytes.
    std::vector<std::uint8_t> good(skcAttachRequestSize);
    EncodeAttachRequest("alice", 10000, good.data());
    const Case cases[] = {
        {"short body", std::vector<std::uint8_t>(good.begin(), good.begin() + 71), 0,
         kInvalidParameter},
        {"empty body", {}, 0, kInvalidParameter},
        {"refused by the test hook", good, 1, 10036},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client = WireTestClient{};
        // The hook refuses this many attaches and counts down to 0 as it refuses them, as checked
        // below.
        hooks.refuseLogins = c.refuseHook;
        Make();
        // Send returns false because the connection hangs up right after sending the refusal.
        EXPECT_FALSE(Send(client.Request(sknmAttach, c.body)));
        WireTestClient::Message reply;
        ASSERT_TRUE(client.PopReply(reply));
        EXPECT_EQ(reply.header.MsgID, sknmAttach);
        EXPECT_EQ(reply.header.ErrorCode, c.code);
        // A refusal carries only its error code in the header and never a body.
        EXPECT_TRUE(reply.body.empty());
        EXPECT_FALSE(connection->IsOpen());
        EXPECT_EQ(hooks.refuseLogins.load(), 0);
    }
    EXPECT_TRUE(handler.opened.empty());
}

TEST_F(ConnectionTest, ProtocolViolationsHangUp)
{
    using Build = std::function<std::vector<std::uint8_t>(WireTestClient &)>;
    // Builds a raw 32-byte block, not scrambled, whose only non-zero fields are message id 0x0100
    // and the given BlockLen.
    auto badBlockLen = [](std::int32_t len) {
        return Build([len](WireTestClient &) {
            std::vector<std::uint8_t> b;
            putLE32(b, 0x0100);
            putLE32(b, static_cast<std::uint32_t>(len));
            b.resize(32, 0);
            return b;
        });
    };
    // Builds a scrambled block from the logged-in client whose header states totalLen but carries
    // partLen body bytes of 0xAB. For example, header(4, 8, true) sends 8 bytes against a total of
    // 4.
    auto header = [](std::int32_t totalLen, std::size_t partLen, bool first) {
        return Build([=](WireTestClient &c) {
            TskMsgHeader h;
            h.MsgID = 0x0100;
            h.ClientID = c.clientId;
            h.RequestID = 1;
            h.TotalLen = totalLen;
            h.BlockLen = static_cast<std::int32_t>(32 + partLen);
            h.FirstPart = first;
            h.LastPart = true;
            h.MsgType = skmtRequest;
            std::vector<std::uint8_t> b(32 + partLen, 0xAB);
            EncodeMsgHeader(h, b.data());
            ScrambleBlock(b.data(), b.size(), c.table);
            return b;
        });
    };
    struct Case {
        const char *name;
        bool loginFirst;
        Build bytes;
        bool opened; // the handler had heard of the client
    };
    const Case cases[] = {
        {"request before the attach", false,
         [](WireTestClient &c) { return c.Request(0x0100, {}); }, false},
        {"check before the attach", false,
         [](WireTestClient &c) { return c.Request(sknmCheckSecure, {}); }, false},
        {"BlockLen below 32", false, badBlockLen(31), false},
        {"BlockLen above the maximum", false, badBlockLen(skcMaxWinsockMsgSize + 1), false},
        {"negative BlockLen", false, badBlockLen(-32), false},
        {"second attach", true, [](WireTestClient &c) { return c.Attach("alice"); }, true},
        {"wrong client identifier", true,
         [](WireTestClient &c) {
             // Raising the client's own identifier makes the next request's ClientID differ from
             // kClientId.
             ++c.clientId;
             return c.Request(0x0100, {});
         },
         true},
        {"negative TotalLen", true, header(-1, 0, true), true},
        {"part longer than TotalLen", true, header(4, 8, true), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handler = RecordingHandler{};
        client = WireTestClient{};
        connection.reset();
        if (c.loginFirst)
            ASSERT_TRUE(Login("alice", "secret"));
        else
            Make();
        std::vector<std::uint8_t> bytes = c.bytes(client);
        EXPECT_FALSE(Send(bytes));
        EXPECT_FALSE(connection->IsOpen());
        EXPECT_TRUE(handler.requests.empty());
        // A client that failed before the login was never opened, so the handler hears no close.
        // One that logged in hears exactly one.
        EXPECT_EQ(handler.closed.size(), c.opened ? 1u : 0u);
        // Nothing more is taken once the connection is hung up.
        EXPECT_FALSE(Send(client.Request(0x0100, {})));
        EXPECT_EQ(handler.closed.size(), c.opened ? 1u : 0u);
    }
}

TEST_F(ConnectionTest, MultiPartRequestAndReplyRoundTrip)
{
    ASSERT_TRUE(Login("alice", "secret"));
    handler.respond = [](const IncomingRequest &r) {
        // Answers with the request body reversed plus 1000 bytes of 0x5A. The reply is then 61000
        // bytes long and also needs three blocks.
        std::vector<std::uint8_t> body(r.body.rbegin(), r.body.rend());
        body.resize(body.size() + 1000, 0x5A);
        return Reply{0, body, 0};
    };
    std::vector<std::uint8_t> body(60000);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::uint32_t requestId = 0;
    std::vector<std::uint8_t> bytes = client.Request(0x0801, body, 4321, &requestId);
    // The 60000 body bytes split as 24544 + 24544 + 10912, and each block has its own 32-byte
    // header.
    ASSERT_EQ(bytes.size(), 60000u + 3 * 32); // three blocks

    // A keep-alive between the blocks, and the stream cut at awkward places.
    std::vector<std::uint8_t> stream(bytes.begin(), bytes.begin() + 24576);
    putLE32(stream, sknmKeepAlive);
    stream.insert(stream.end(), bytes.begin() + 24576, bytes.end());
    int writesBefore = writes;
    for (std::size_t at = 0; at < stream.size();) {
        // Chunk sizes follow 1 + (at * 13) % 5000, giving 1 byte, then 14, then 196, then 2744, so
        // headers and bodies are cut at uneven places.
        std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (at * 13) % 5000);
        ASSERT_TRUE(connection->Receive(stream.data() + at, n, t0));
        at += n;
    }
    ASSERT_EQ(handler.bodies.size(), 1u);
    EXPECT_EQ(handler.bodies[0], body);
    EXPECT_EQ(handler.timeouts[0], 4321);

    WireTestClient::Message reply;
    ASSERT_TRUE(client.PopReply(reply));
    // All three blocks of the reply arrive in a single call to the write callback.
    EXPECT_EQ(writes - writesBefore, 1); // every block of the reply in one write
    EXPECT_EQ(reply.blocks, 3);          // 61000 bytes: 24544 + 24544 + 11912
    EXPECT_TRUE(reply.flagsOk);
    EXPECT_EQ(reply.header.MsgID, 0x0801u);
    EXPECT_EQ(reply.header.RequestID, requestId);
    EXPECT_EQ(reply.header.ClientID, kClientId);
    EXPECT_EQ(reply.header.MsgType, skmtReply);
    EXPECT_EQ(reply.header.Timeout, 0);
    ASSERT_EQ(reply.body.size(), 61000u);
    EXPECT_TRUE(std::equal(body.rbegin(), body.rend(), reply.body.begin()));
    // The keep-alive sent between blocks is not answered at once. The keep-alive test below shows
    // that the answer comes with the next tick.
    EXPECT_EQ(client.keepAlives, 0);
}

TEST_F(ConnectionTest, TheConnectionKnowsWhenARequestsRestIsDue)
{
    // What the client has sent: the first Size bytes of a request of 60000 bytes (three
    // blocks), of one of 100 bytes (one block), or of a keep-alive.
    enum Stream { Three, One, KeepAlive };
    struct Case {
        const char *what;
        Stream stream;
        std::size_t size;
        bool awaitsRest;
    };
    // A whole block is skcMaxWinsockMsgSize bytes, header included, as the cases below assume.
    const std::size_t block = skcMaxWinsockMsgSize;
    // 132 is one block of 32 + 100 bytes and 131 is one byte short of it. 2 * block + 1 is one
    // byte into the third block. An empty send leaves nothing awaited.
    const std::vector<Case> cases = {
        {"nothing", One, 0, false},
        {"a whole request of one block", One, 132, false},
        {"a keep-alive", KeepAlive, 4, false},
        {"three bytes of a keep-alive", KeepAlive, 3, true},
        {"the first bytes of a block header", One, 20, true},
        {"a block without its last byte", One, 131, true},
        {"the first block of three", Three, block, true},
        {"two blocks of three and a byte", Three, 2 * block + 1, true},
        {"every block of a request", Three, 60000 + 3 * 32, false},
    };
    for (const Case &c : cases) {
        connection.reset();
        client = WireTestClient{};
        ASSERT_TRUE(Login("alice", "secret")) << c.what;
        std::vector<std::uint8_t> bytes;
        if (c.stream == KeepAlive)
            putLE32(bytes, sknmKeepAlive);
        else
            bytes =
                client.Request(0x0801, std::vector<std::uint8_t>(c.stream == One ? 100 : 60000));
        ASSERT_LE(c.size, bytes.size()) << c.what;
        // Only the first size bytes are sent, and the connection must accept any such prefix
        // without hanging up.
        ASSERT_TRUE(Send({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.size)}))
            << c.what;
        EXPECT_EQ(connection->AwaitsRest(), c.awaitsRest) << c.what;
    }
}

TEST_F(ConnectionTest, RequestsBeyondTheSizeLimitAreRefusedAndTheConnectionGoesOn)
{
    // A request of exactly 1000 bytes is served below, so the limit itself is allowed.
    settings.limits.maxRequestSize = 1000;
    ASSERT_TRUE(Login("alice", "secret"));
    std::uint32_t requestId = 0;
    std::vector<std::uint8_t> big(30000, 1);
    // 30000 bytes span two blocks (24544 + 5456). The refusal is answered under this request's
    // RequestID, and the handler never sees the request.
    ASSERT_TRUE(Send(client.Request(0x0600, big, 10000, &requestId)));
    WireTestClient::Message reply;
    ASSERT_TRUE(client.PopReply(reply));
    EXPECT_EQ(reply.header.RequestID, requestId);
    EXPECT_EQ(reply.header.ErrorCode, 15446);
    EXPECT_TRUE(handler.requests.empty());
    // The second block of the refused request is dropped; the next request is served.
    EXPECT_FALSE(client.PopReply(reply));
    ASSERT_TRUE(Send(client.Request(0x0600, std::vector<std::uint8_t>(1000, 2))));
    ASSERT_TRUE(client.PopReply(reply));
    EXPECT_EQ(reply.header.ErrorCode, kNotSupported);
    EXPECT_EQ(handler.requests.size(), 1u);
}

TEST_F(ConnectionTest, HandlerFailuresBecomeErrorReplies)
{
    ASSERT_TRUE(Login("alice", "secret"));
    struct Case {
        const char *name;
        std::function<Reply(const IncomingRequest &)> respond;
        TskResult code;
    };
    // A thrown EskException passes its own code into the reply, and other exceptions map to fixed
    // codes. In every case the body is empty and the connection stays open.
    const Case cases[] = {
        {"default handler", nullptr, kNotSupported},
        {"Skerry exception",
         [](const IncomingRequest &) -> Reply { throw EskException("locked", kRecordLocked); },
         kRecordLocked},
        {"other exception",
         [](const IncomingRequest &) -> Reply { throw std::runtime_error("boom"); }, 15570},
        {"out of memory", [](const IncomingRequest &) -> Reply { throw std::bad_alloc(); },
         kOutOfMemory},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handler.respond = c.respond;
        ASSERT_TRUE(Send(client.Request(0x0C00, {})));
        WireTestClient::Message reply;
        ASSERT_TRUE(client.PopReply(reply));
        EXPECT_EQ(reply.header.ErrorCode, c.code);
        EXPECT_TRUE(reply.body.empty());
        EXPECT_TRUE(connection->IsOpen());
    }
}

TEST_F(ConnectionTest, UnsupportedHandlerAnswersEveryMessage)
{
    UnsupportedRequestHandler unsupported;
    WireTestClient c;
    // Built outside the fixture, with no log callback and no test hooks, and a write callback that
    // only feeds the local client.
    ServerConnection conn(
        kClientId, {kCode, kDecoy}, "peer", settings, unsupported,
        [&](const std::uint8_t *d, std::size_t n) { return c.Feed(d, n); }, nullptr, t0);
    std::vector<std::uint8_t> attach = c.Attach("alice");
    ASSERT_TRUE(conn.Receive(attach.data(), attach.size(), t0));
    WireTestClient::Message reply;
    ASSERT_TRUE(c.PopReply(reply));
    ASSERT_TRUE(c.ApplyAttachReply(reply, ElfHash(std::string("secret"))));
    std::vector<std::uint8_t> check = c.Request(sknmCheckSecure, {});
    ASSERT_TRUE(conn.Receive(check.data(), check.size(), t0));
    ASSERT_TRUE(c.PopReply(reply));
    // Whatever the message id, the reply echoes it with kNotSupported and no body.
    for (std::uint32_t msg : {0x000Cu, 0x0500u, 0x0B00u, 0x7777u}) {
        std::vector<std::uint8_t> request = c.Request(msg, std::vector<std::uint8_t>(10, 1));
        ASSERT_TRUE(conn.Receive(request.data(), request.size(), t0));
        ASSERT_TRUE(c.PopReply(reply));
        EXPECT_EQ(reply.header.MsgID, msg);
        EXPECT_EQ(reply.header.ErrorCode, kNotSupported);
        EXPECT_TRUE(reply.body.empty());
    }
}

TEST_F(ConnectionTest, SilentClientGetsRetriesKeepAlivesThenIsHungUp)
{
    // Once the client has been silent for 300 ms, keep-alives start. They go out every 100 ms, at
    // most three times.
    settings.login.lastMsgInterval = 300;
    settings.login.keepAliveInterval = 100;
    settings.login.keepAliveRetries = 3;
    ASSERT_TRUE(Login("alice", "secret"));
    // Ticks every 100 ms; the last message arrived at 0.
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(100)));
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(200)));
    EXPECT_EQ(client.keepAlives, 0);
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(300)));
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(400)));
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(500)));
    EXPECT_EQ(client.keepAlives, 3);
    EXPECT_TRUE(connection->IsOpen());
    // With three keep-alives unanswered, the tick at 600 hangs up, returns false and tells the
    // handler of the close.
    EXPECT_FALSE(connection->Tick(t0 + milliseconds(600)));
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_EQ(handler.closed, std::vector<std::uint32_t>{kClientId});
}

TEST_F(ConnectionTest, ClientTrafficRestartsTheKeepAliveCount)
{
    settings.login.lastMsgInterval = 300;
    settings.login.keepAliveInterval = 100;
    settings.login.keepAliveRetries = 2;
    ASSERT_TRUE(Login("alice", "secret"));
    // The client has been silent for 300 ms at the first tick, so the ticks at 300 and 400 each
    // send a keep-alive.
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(300)));
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(400)));
    // The count now equals keepAliveRetries. Without the client's answer below, the next tick
    // would hang up, as in the test above.
    EXPECT_EQ(connection->KeepAliveCount(), 2);
    // The client's keep-alive answers: the count starts again and the server answers it on
    // the next tick, once.
    std::vector<std::uint8_t> keepAlive;
    putLE32(keepAlive, sknmKeepAlive);
    // The keep-alive arrives at 450 ms and restarts both the count and the silence.
    ASSERT_TRUE(Send(keepAlive, milliseconds(450)));
    EXPECT_EQ(connection->KeepAliveCount(), 0);
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(500)));
    EXPECT_EQ(client.keepAlives, 3);
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(600)));
    // At 600 ms the client has been silent for only 150 ms since 450.
    EXPECT_EQ(client.keepAlives, 3); // silent again, but not for 300 ms yet
    // A request resets it too.
    ASSERT_TRUE(Send(client.Request(0x0C00, {}), milliseconds(700)));
    EXPECT_EQ(connection->KeepAliveCount(), 0);
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(800)));
    // The last traffic was at 700, so these ticks see 100 and 200 ms of silence, both under the
    // 300 ms limit.
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(900)));
    EXPECT_EQ(client.keepAlives, 3);
    EXPECT_TRUE(connection->IsOpen());
}

TEST_F(ConnectionTest, TheHandlerHearsOfIdleLoggedInClientsOnly)
{
    Make();
    // Before the login, a tick does not call Idle.
    ASSERT_TRUE(connection->Tick(t0 + milliseconds(100)));
    EXPECT_TRUE(handler.idle.empty());
    ASSERT_TRUE(Login("alice", "secret"));
    ASSERT_TRUE(connection->Tick(t0 + milliseconds(200)));
    // After the login, the tick at 200 ms reports the client to Idle once.
    EXPECT_EQ(handler.idle, std::vector<std::uint32_t>{kClientId});
}

TEST_F(ConnectionTest, LoginMustEndInTime)
{
    // The login time-out is counted from t0, the time Make gives the connection.
    settings.loginTimeout = 1000;
    Make();
    ASSERT_TRUE(Send(client.Attach("alice")));
    EXPECT_TRUE(connection->Tick(t0 + milliseconds(999)));
    // The limit is reached at exactly 1000 ms: the tick at 999 still passes, and the tick at 1000
    // hangs up.
    EXPECT_FALSE(connection->Tick(t0 + milliseconds(1000)));
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_TRUE(handler.opened.empty());
}

TEST_F(ConnectionTest, FailedLoginsHoldBackLaterAnswersByAddressNameAndTurn)
{
    // The first failure is free; from the second on the next answers wait 400 ms, then 800; a
    // name with more than one failure answers addresses it never logged in from in turns of
    // 500 ms.
    LoginThrottleSettings limits{1, milliseconds(400), milliseconds(800)};
    limits.freeAddressFailures = 1;
    LoginThrottle throttle(limits);
    settings.throttle = &throttle;
    // Each attempt gets a new client and connection from the given peer, so whatever carries over
    // between attempts is kept by the throttle.
    auto fresh = [&](const std::string &from) {
        client = WireTestClient{};
        connection.reset();
        peer = from;
        Make();
    };
    // Alice logged in from home before anyone guessed.
    fresh("198.51.100.7:4000");
    // A success from this address ties it to alice, which later lets the home case through with no
    // wait.
    ASSERT_TRUE(Login("alice", "secret"));
    for (int i = 0; i < 2; ++i) {
        // Two failures from one address: the first is free, and the second sets that address's
        // wait to 400 ms.
        fresh("192.0.2.1:4000");
        EXPECT_FALSE(Login("alice", "wrong"));
    }
    // Another address fails once, for a name that exists nowhere.
    fresh("203.0.113.9:4000");
    // One failure from this address for mallory. As a first failure it holds nothing back.
    EXPECT_FALSE(Login("mallory", "wrong"));

    struct Case {
        const char *name;
        std::string from;
        std::string user;
        milliseconds wait;
    };
    // In this order, all at once: the turns of a name follow each other.
    const Case cases[] = {
        {"same address, same user", "192.0.2.1:5000", "alice", milliseconds(400)},
        {"same address, unknown user", "192.0.2.1:5001", "mallory", milliseconds(400)},
        // The real user at home is not held back by the guesser.
        {"home, same user", "198.51.100.7:4001", "ALICE", milliseconds(0)},
        // Elsewhere the name guessed at waits for its turn, whoever asks.
        {"other address, same user", "198.51.100.8:4000", "alice", milliseconds(500)},
        {"other address, other user", "198.51.100.8:4001", "mallory", milliseconds(0)},
        {"failing address, other user", "203.0.113.9:4001", "bob", milliseconds(0)},
    };
    // Every case is sent at t0. When a wait applies, no reply goes out at the attach. Due one
    // millisecond early still sends nothing, and Due at the wait releases the reply.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.from);
        ASSERT_TRUE(Send(client.Attach(c.user)));
        if (c.wait.count() > 0) {
            EXPECT_TRUE(client.replies.empty());
            EXPECT_EQ(connection->NextDue(), t0 + c.wait);
            EXPECT_TRUE(connection->Due(t0 + c.wait - milliseconds(1)));
            EXPECT_TRUE(client.replies.empty());
            EXPECT_TRUE(connection->Due(t0 + c.wait));
        }
        WireTestClient::Message reply;
        ASSERT_TRUE(client.PopReply(reply));
        EXPECT_EQ(reply.header.ErrorCode, 0);
        EXPECT_EQ(connection->GetState(), ServerConnection::State::AwaitCheck);
    }
    // A turn further off than the longest wait is refused at once, its password never tried.
    fresh("198.51.100.10:4000");
    EXPECT_FALSE(Send(client.Attach("alice")));
    WireTestClient::Message reply;
    ASSERT_TRUE(client.PopReply(reply));
    EXPECT_EQ(reply.header.ErrorCode, 15522);
    EXPECT_FALSE(connection->IsOpen());

    // The right password still gets in, after the wait and its turn: asked half a second
    // later, the turn 1000 ms after the start is near enough.
    fresh("192.0.2.1:6000");
    // Asked at 500 ms, the turn at 1000 is 500 ms away, within the 800 ms limit, so the attach is
    // held until 1000 instead of refused.
    ASSERT_TRUE(Send(client.Attach("alice"), milliseconds(500)));
    EXPECT_EQ(connection->NextDue(), t0 + milliseconds(1000));
    ASSERT_TRUE(connection->Due(t0 + milliseconds(1000)));
    ASSERT_TRUE(client.PopReply(reply));
    ASSERT_TRUE(client.ApplyAttachReply(reply, ElfHash(std::string("secret"))));
    ASSERT_TRUE(Send(client.Request(sknmCheckSecure, {}), milliseconds(1000)));
    // The right password gets in after the wait and leaves the connection Ready.
    EXPECT_EQ(connection->GetState(), ServerConnection::State::Ready);
    // From there on only the user's own mistakes there hold them back: one is free, the second
    // makes the next answer wait.
    for (int i = 0; i < 2; ++i) {
        fresh("192.0.2.1:7000");
        EXPECT_FALSE(Login("alice", "wrong again"));
    }
    fresh("192.0.2.1:7001");
    ASSERT_TRUE(Send(client.Attach("alice")));
    EXPECT_EQ(connection->NextDue(), t0 + milliseconds(400));
}

TEST(LoginThrottleTest, ItsMemoryStaysBoundedWhateverAddressesAndNamesCome)
{
    LoginThrottleSettings limits;
    limits.maxKeys = 64;
    LoginThrottle throttle(limits);
    const auto t0 = LoginThrottle::Clock::now();
    // Each of the 5000 rounds uses a new address and a new name, so nothing repeats. For example,
    // i = 300 gives 10.0.1.44.
    for (int i = 0; i < 5000; ++i) {
        const std::string address = "10." + std::to_string(i / 65536) + "." +
                                    std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        const auto now = t0 + milliseconds(i);
        throttle.Admit(address, "name" + std::to_string(i), now);
        throttle.Failed(address, "name" + std::to_string(i), now);
        throttle.Succeeded(address, "user" + std::to_string(i), now);
    }
    // However many keys arrive, what the throttle tracks stays within four times maxKeys, here
    // 256.
    EXPECT_LE(throttle.Tracked(), 4 * limits.maxKeys);
}

TEST(LoginThrottleTest, OneNamesLoginsNeverPushOutAnotherNamesTrustedAddresses)
{
    LoginThrottleSettings limits;
    limits.maxKeys = 64;
    LoginThrottle throttle(limits);
    const auto t0 = LoginThrottle::Clock::now();
    const std::string home = "198.51.100.7";
    // demo succeeds once from home before anything else happens.
    throttle.Succeeded(home, "demo", t0);
    // Another name logs in from far more addresses than the table holds, each time later.
    for (int i = 0; i < 300; ++i)
        throttle.Succeeded("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                           "roaming", t0 + milliseconds(1 + i));
    // Then demo's name is guessed at from elsewhere until its turns are taken for seconds.
    const auto t1 = t0 + milliseconds(1000);
    // Eight failures for demo from one address come first. Then ten admits there take turns, until
    // the eleventh admit is refused.
    for (int i = 0; i < 8; ++i)
        throttle.Failed("192.0.2.1", "demo", t1);
    for (int i = 0; i < 10; ++i)
        throttle.Admit("192.0.2.1", "demo", t1);
    EXPECT_TRUE(throttle.Admit("192.0.2.1", "demo", t1).refused);
    // From home demo is still known, and let in at once.
    const LoginThrottle::Admission admitted = throttle.Admit(home, "DEMO", t1);
    EXPECT_FALSE(admitted.refused);
    EXPECT_EQ(admitted.delay, milliseconds(0));
    EXPECT_LE(throttle.Tracked(), 4 * limits.maxKeys);
}

TEST_F(ConnectionTest, UserNamesReachTheLogEscaped)
{
    // Names as an attacker would send them (at most 31 characters travel).
    const std::string names[] = {"x\nsk2server: 'root' logged in", "\x1B[2J\x1B]0;owned\x07",
                                 "back\\slash\r"};
    for (const std::string &name : names) {
        // Each case is traced by its Quoted form, the same form the name must take in the log.
        SCOPED_TRACE(Quoted(name));
        client = WireTestClient{};
        connection.reset();
        log.clear();
        EXPECT_FALSE(Login(name, "whatever"));
        ASSERT_FALSE(log.empty());
        bool named = false;
        // No log line may hold a byte below 0x20 or the byte 0x7F, and at least one line must hold
        // the name as Quoted writes it.
        for (const std::string &line : log) {
            for (char c : line)
                EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
            named = named || line.find(Quoted(name)) != std::string::npos;
        }
        EXPECT_TRUE(named);
    }
}

TEST_F(ConnectionTest, LinesBeforeTheLoginAreLimitedPerAddress)
{
    // Allows three pre-login lines here within a 60-second span.
    LogLimiter limiter(3, std::chrono::seconds(60));
    settings.preLoginLog = &limiter;
    for (int i = 0; i < 10; ++i) {
        client = WireTestClient{};
        connection.reset();
        // All ten failures come from the fixture's default peer, so only three of their lines
        // reach the log.
        EXPECT_FALSE(Login("alice", "wrong"));
    }
    EXPECT_EQ(log.size(), 3u);
    // Another address has lines of its own; a logged-in client's lines are not limited.
    peer = "198.51.100.7:4000";
    client = WireTestClient{};
    connection.reset();
    EXPECT_TRUE(Login("alice", "secret"));
    // The new address's login line is logged, making four lines in all.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_NE(log.back().find("logged in"), std::string::npos);
    connection->PeerClosed(true);
    // After the login the close is logged too, beyond the limit of three.
    EXPECT_EQ(log.size(), 5u);
}

TEST_F(ConnectionTest, DetachAndFailedWritesEndTheClient)
{
    ASSERT_TRUE(Login("alice", "secret"));
    // A detach ends the connection without ever being passed to Handle, but the handler is still
    // told of the close.
    EXPECT_FALSE(Send(client.Request(sknmClientDetach, {})));
    EXPECT_EQ(handler.closed, std::vector<std::uint32_t>{kClientId});
    EXPECT_TRUE(handler.requests.empty());

    handler = RecordingHandler{};
    client = WireTestClient{};
    connection.reset();
    ASSERT_TRUE(Login("alice", "secret"));
    // From here on every write reports failure, so the reply to the next request cannot go out and
    // the connection closes.
    writeFails = true;
    EXPECT_FALSE(Send(client.Request(0x0C00, {})));
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_EQ(handler.closed, std::vector<std::uint32_t>{kClientId});
}

TEST_F(ConnectionTest, TestHooksShapeTheReplies)
{
    ASSERT_TRUE(Login("alice", "secret"));
    std::vector<std::uint32_t> seen;
    // onRequest sees every request, including one the hooks stop before the handler runs.
    hooks.onRequest = [&](std::uint32_t id, std::uint32_t msg, std::span<const std::uint8_t>) {
        seen.push_back(msg);
    };
    WireTestClient::Message reply;

    hooks.wrongReplyMsgId = true;
    ASSERT_TRUE(Send(client.Request(0x0C00, {})));
    ASSERT_TRUE(client.PopReply(reply));
    // The reply arrives, but under a different message id.
    EXPECT_NE(reply.header.MsgID, 0x0C00u);
    hooks.wrongReplyMsgId = false;

    hooks.dropReplies = true;
    ASSERT_TRUE(Send(client.Request(0x0C01, {})));
    // The request is handled, but its reply is dropped.
    EXPECT_FALSE(client.PopReply(reply));
    hooks.dropReplies = false;

    // The hang-up comes with 0x0C02, before the handler runs and with no reply sent.
    hooks.hangUpAfterRequests = 3;
    EXPECT_FALSE(Send(client.Request(0x0C02, {})));
    EXPECT_FALSE(client.PopReply(reply));
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x0C00, 0x0C01, 0x0C02}));
    EXPECT_EQ(handler.requests, (std::vector<std::uint32_t>{0x0C00, 0x0C01}));
}

TEST_F(ConnectionTest, ALongRequestIsNoticedThroughTheNoticeWriterUntilItIsAnswered)
{
    // A client that asked for work notices gets, for each, the block that names the request
    // (the header alone, of type 3, scrambled as every block); any other client the bare
    // keep-alive value, which a client built to the protocol alone takes as a keep-alive.
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked for notices" : "did not ask");
        WorkNotices notices(5000);
        settings.workNotices = &notices;
        Make();
        std::mutex noticesLock;
        std::vector<std::uint8_t> noticed;
        std::atomic<int> noticeCount{0};
        // The handler below blocks inside Receive until notices arrive, so they are written from
        // another thread. For that reason the writer keeps them under a mutex and counts them
        // atomically.
        connection->SetNoticeWriter([&](const std::uint8_t *data, std::size_t size) {
            std::lock_guard<std::mutex> lock(noticesLock);
            noticed.insert(noticed.end(), data, data + size);
            ++noticeCount;
            return true;
        });
        ASSERT_TRUE(Login("alice", "secret"));
        WireTestClient::Message reply;
        if (asked) {
            // Version 1, one word: bit 3.
            const std::vector<std::uint8_t> body = {1, 0, 1, 0, 0x08, 0, 0, 0};
            ASSERT_TRUE(Send(client.Request(sknmWireAdditions, body)));
            ASSERT_TRUE(client.PopReply(reply));
            ASSERT_EQ(reply.body, body);
        }
        handler.respond = [&](const IncomingRequest &request) {
            // The long one works until the client has heard three times that it does.
            if (request.msgId == 0x0C01) {
                EXPECT_TRUE(quvaro_test::WaitFor([&] { return noticeCount.load() >= 3; }));
            }
            return Reply{0, {4, 2}, 0};
        };
        // A request that is answered at once draws no notice, even with a 60000 ms time-out.
        ASSERT_TRUE(Send(client.Request(0x0C00, {}, 60000)));
        ASSERT_TRUE(client.PopReply(reply));
        EXPECT_EQ(noticeCount.load(), 0); // a quick request says nothing more than its reply

        std::uint32_t requestId = 0;
        // This request's handler waits for three notices before it answers, so the notices must go
        // out while it is still running.
        ASSERT_TRUE(Send(client.Request(0x0C01, {}, 300, &requestId)));
        ASSERT_TRUE(client.PopReply(reply));
        EXPECT_EQ(reply.body, (std::vector<std::uint8_t>{4, 2}));
        const int count = noticeCount.load();
        std::vector<std::uint8_t> one = {10, 0, 0, 0};
        if (asked) {
            // The expected notice header when asked: MsgID 0x0C01, BlockLen 32 and TotalLen 0,
            // then the client and request identifiers, zero ErrorCode and Timeout, and the flag
            // bytes 1, 1, 0, 3, where 3 is the type.
            one = {0x01, 0x0C, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
            for (int shift = 0; shift < 32; shift += 8)
                one.push_back(static_cast<std::uint8_t>(kClientId >> shift));
            for (int shift = 0; shift < 32; shift += 8)
                one.push_back(static_cast<std::uint8_t>(requestId >> shift));
            one.insert(one.end(), {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 3});
        }
        std::vector<std::uint8_t> expected;
        for (int i = 0; i < count; ++i)
            expected.insert(expected.end(), one.begin(), one.end());
        std::lock_guard<std::mutex> lock(noticesLock);
        if (asked)
            for (std::size_t at = 0; at + skcMsgHeaderSize <= noticed.size();
                 at += skcMsgHeaderSize)
                ScrambleBlock(noticed.data() + at, skcMsgHeaderSize, client.table);
        EXPECT_EQ(noticed, expected);
        handler.respond = nullptr;
        // The connection is destroyed while notices, a local of this pass that settings still
        // points at, still exists.
        connection.reset();
        client = WireTestClient();
    }
}

TEST_F(ConnectionTest, HangingUpAfterHandlingDoesTheWorkAndAnswersNothing)
{
    ASSERT_TRUE(Login("alice", "secret"));
    // The hook names 0x0C01, so other requests are answered as usual.
    hooks.hangUpAfterHandling = 0x0C01;
    WireTestClient::Message reply;
    ASSERT_TRUE(Send(client.Request(0x0C00, {})));
    EXPECT_TRUE(client.PopReply(reply));
    EXPECT_FALSE(Send(client.Request(0x0C01, {})));
    EXPECT_FALSE(client.PopReply(reply));
    EXPECT_FALSE(connection->IsOpen());
    // Both requests reached the handler. Only the reply to 0x0C01 is withheld, and the connection
    // closes after handling it.
    EXPECT_EQ(handler.requests, (std::vector<std::uint32_t>{0x0C00, 0x0C01}));
    EXPECT_EQ(handler.closed, std::vector<std::uint32_t>{kClientId});
    // The hook clears itself once it has been used.
    EXPECT_EQ(hooks.hangUpAfterHandling.load(), 0u);
}

} // namespace
