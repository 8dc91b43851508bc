// The client's side of the connection handshake and of its replies, against a scripted server
// on a plain socket: the bytes the client sends in the attach and check requests, how it takes
// the attach reply (identifiers, scramble code, keep-alive values), which failures count as a
// refused login, and the replies a broken or hostile server may send. Runs in a private network
// namespace; the scripted server holds the TCP port the client connects to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/transport_support.h"
#include "skerry_units.h"
#include "skllexcp.h"
#include "skllprot.h"
#include "skunits.h"

namespace {

using namespace transport_test;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Writes value low byte first. For example, 20500 (0x5014) becomes 14 50 00 00 at bytes
// offset..offset+3.
void Put32(Bytes &bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The inverse of Put32. It rebuilds a little-endian 32-bit value from four bytes.
std::uint32_t Get32(const Bytes &bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// A block written field by field from the header layout: MsgID 0, BlockLen 4, TotalLen 8,
// ClientID 12, RequestID 16, ErrorCode 20, Timeout 24, FirstPart 28, LastPart 29, MsgType 31.
struct RawBlock {
    std::uint32_t msgID = 0;
    std::int32_t totalLen = 0;
    std::uint32_t clientID = 0;
    std::uint32_t requestID = 0;
    std::int32_t errorCode = 0;
    std::int32_t timeout = 0;
    bool first = true;
    bool last = true;
    // Defaults to 2, the type the scripts use for replies. The client's requests arrive with type
    // 1.
    std::uint8_t msgType = 2;
    Bytes data;

    // BlockLen is always computed as 32 plus the data size, but totalLen is written exactly as
    // set. This lets a case send a total that disagrees with the data. Byte 30 stays zero.
    Bytes Encode() const
    {
        Bytes bytes(32 + data.size());
        Put32(bytes, 0, msgID);
        Put32(bytes, 4, static_cast<std::uint32_t>(bytes.size()));
        Put32(bytes, 8, static_cast<std::uint32_t>(totalLen));
        Put32(bytes, 12, clientID);
        Put32(bytes, 16, requestID);
        Put32(bytes, 20, static_cast<std::uint32_t>(errorCode));
        Put32(bytes, 24, static_cast<std::uint32_t>(timeout));
        bytes[28] = first ? 1 : 0;
        bytes[29] = last ? 1 : 0;
        bytes[31] = msgType;
        std::copy(data.begin(), data.end(), bytes.begin() + 32);
        return bytes;
    }
};

// The 25-byte attach reply: client id 0, server version 4, scramble code 8, LastMsgInterval 12,
// KeepAliveInterval 16, KeepAliveRetries 20, isSecure 24.
Bytes AttachReply(std::uint32_t clientID, std::uint32_t code, bool secure,
                  std::int32_t lastMsg = 30000, std::int32_t interval = 5000,
                  std::int32_t retries = 5)
{
    Bytes bytes(25);
    Put32(bytes, 0, clientID);
    Put32(bytes, 4, 20500);
    Put32(bytes, 8, code);
    Put32(bytes, 12, static_cast<std::uint32_t>(lastMsg));
    Put32(bytes, 16, static_cast<std::uint32_t>(interval));
    Put32(bytes, 20, static_cast<std::uint32_t>(retries));
    bytes[24] = secure ? 1 : 0;
    return bytes;
}

// One accepted connection of the scripted server.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Blocks after this are scrambled (both ways) with the table of Code.
    void ScrambleWith(std::uint32_t code)
    {
        BuildScrambleTable(code, table_);
        scrambled_ = true;
    }

    // The next block (keep-alives skipped), descrambled; False on time-out or close.
    bool Read(Bytes &block, RawBlock &header, int ms = 5000)
    {
        for (;;) {
            Bytes head;
            // The first four bytes are read and tested before any descrambling. A value of 10 is
            // taken as a keep-alive, and only those four bytes are consumed.
            if (!ReadExactly(head, 4, ms))
                return false;
            if (Get32(head, 0) == 10)
                continue;
            Bytes rest;
            if (!ReadExactly(rest, 28, ms))
                return false;
            head.insert(head.end(), rest.begin(), rest.end());
            std::uint32_t blockLen = Get32(head, 4);
            // A block length outside 32..24576 counts as a failure instead of reading a body of
            // that size.
            if (blockLen < 32 || blockLen > 24576)
                return false;
            Bytes data;
            if (!ReadExactly(data, blockLen - 32, ms))
                return false;
            block = head;
            block.insert(block.end(), data.begin(), data.end());
            // The block is descrambled only once it is whole, so every header field below is
            // parsed from the clear copy.
            if (scrambled_)
                ScrambleBlock(block.data(), block.size(), table_);
            header.msgID = Get32(block, 0);
            header.totalLen = static_cast<std::int32_t>(Get32(block, 8));
            header.clientID = Get32(block, 12);
            header.requestID = Get32(block, 16);
            header.errorCode = static_cast<std::int32_t>(Get32(block, 20));
            header.timeout = static_cast<std::int32_t>(Get32(block, 24));
            header.first = block[28] != 0;
            header.last = block[29] != 0;
            header.msgType = block[31];
            header.data.assign(block.begin() + 32, block.end());
            return true;
        }
    }

    // Once ScrambleWith has run, outgoing blocks are scrambled with the same table. MSG_NOSIGNAL
    // stops a send to a client that has already hung up from raising SIGPIPE in the test process.
    void Send(const RawBlock &block)
    {
        Bytes bytes = block.Encode();
        if (scrambled_)
            ScrambleBlock(bytes.data(), bytes.size(), table_);
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Answers Request with the given data and error.
    void Answer(const RawBlock &request, Bytes data, std::int32_t error = 0)
    {
        RawBlock reply;
        reply.msgID = request.msgID;
        reply.clientID = request.clientID;
        reply.requestID = request.requestID;
        reply.errorCode = error;
        reply.totalLen = static_cast<std::int32_t>(data.size());
        reply.data = std::move(data);
        Send(reply);
    }
    // True when the client closed its end within Ms.
    bool ClosedWithin(int ms)
    {
        auto start = Clock::now();
        while (MsSince(start) < ms) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            std::uint8_t buffer[256];
            if (::recv(fd_, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
        return false;
    }
    // Marking the descriptor as -1 stops the destructor from closing it a second time.
    void Close()
    {
        ::close(fd_);
        fd_ = -1;
    }

private:
    // Loops until count bytes have arrived. Each poll waits at most 10 ms, so the deadline is
    // checked between waits. It returns false on the deadline, on a close or on an error, and out
    // may then hold only part of the bytes.
    bool ReadExactly(Bytes &out, std::size_t count, int ms)
    {
        out.resize(count);
        std::size_t got = 0;
        auto start = Clock::now();
        while (got < count) {
            if (MsSince(start) > ms)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    // Zero until ScrambleWith fills it. It is only used while scrambled_ is true.
    TskScrambleTable table_{};
    bool scrambled_ = false;
};

// The scripted server: accepts one client and runs Script on its own thread.
class ScriptedServer {
public:
    // Binds the fixed client port on loopback. SO_REUSEADDR lets the next case or test bind the
    // port again straight after this one closes. bound_ records whether bind and listen both
    // worked, and tests assert it before logging in.
    explicit ScriptedServer(std::function<void(Peer &)> script) : script_(std::move(script))
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(skcTCPPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 ::listen(listen_, 5) == 0;
        // The thread waits up to 10 s for one connection and then runs the script. The Peer closes
        // the accepted socket when the script returns.
        thread_ = std::thread([this] {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return;
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            Peer peer(fd);
            script_(peer);
        });
    }
    // Joins first, so the listening socket is closed only after the thread has stopped using it.
    ~ScriptedServer()
    {
        Join();
        ::close(listen_);
    }
    bool Bound() const { return bound_; }
    // Tests call this before reading anything the script wrote, such as seen or closed. The join
    // is what makes those writes visible and complete.
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::function<void(Peer &)> script_;
    int listen_ = -1;
    bool bound_ = false;
    std::thread thread_;
};

// Builds a TCP/IP transport aimed at the scripted server on loopback. It logs errors only, into
// the capture log, and is set to started so it can connect.
TskComponentPtr<TskLegacyTransport> NewClient(CaptureLog *log)
{
    TskComponentPtr<TskLegacyTransport> client(new TskLegacyTransport(nullptr));
    client->SetProtocol(ptTCPIP);
    client->SetServerName("FAKE@127.0.0.1");
    client->SetEventLog(log);
    client->SetEventLogEnabled(true);
    client->SetEventLogOptions({sktpLogErrors});
    client->SetState(sksStarted);
    return client;
}

// kAssigned is the identifier the server hands out in the attach reply. kServerCode is the code
// both sides build their scramble table from.
constexpr std::uint32_t kAssigned = 0x00ABCDEF;
constexpr std::uint32_t kServerCode = 0x13572468;

// What the scripted server saw of a handshake.
struct Seen {
    RawBlock attach;
    RawBlock check;
    bool checkRead = false;
};

// The server's part of a good handshake; the check is answered with CheckError.
void Handshake(Peer &peer, Seen &seen, std::uint32_t code, bool secure, TskWord32 hash,
               std::int32_t checkError = 0)
{
    // If a read fails, the function returns early and leaves checkRead false, which the tests then
    // assert on.
    Bytes block;
    if (!peer.Read(block, seen.attach))
        return;
    RawBlock reply;
    reply.msgID = sknmAttach;
    reply.clientID = seen.attach.clientID;
    reply.requestID = seen.attach.requestID;
    // When secure, the code is sent XORed with the hash, and the client must undo it with its own
    // hash. For example, 0x13572468 ^ 0x5A5A1234 is sent as 0x490D365C.
    reply.data = AttachReply(kAssigned, secure ? code ^ hash : code, secure);
    reply.totalLen = 25;
    peer.Send(reply);
    // Switching only after the send keeps the attach reply in clear. Every later block, in both
    // directions, uses the table built from the plain code.
    peer.ScrambleWith(code);
    if (!peer.Read(block, seen.check))
        return;
    seen.checkRead = true;
    peer.Answer(seen.check, {}, checkError);
}

class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_.reset(new CaptureLog);
        client_ = NewClient(log_.get());
    }
    void TearDown() override
    {
        client_.reset();
        log_.reset();
    }
    // Clears clientID_ before each login. ConnectAndAttach writes the assigned identifier into it,
    // and Call then uses that identifier.
    TskResult Login(TskWord32 hash, std::int32_t timeout = 3000, const std::string &user = "ann")
    {
        clientID_ = 0;
        return client_->ConnectAndAttach(user, hash, timeout, clientID_);
    }
    // The reply is delivered through CaptureReply into reply, so its data and length can be
    // checked after the call returns.
    TskResult Call(std::uint32_t msgID, const Bytes &data, ReplyCapture &reply,
                   std::int32_t timeout = 3000)
    {
        return client_->Request(0, clientID_, msgID, timeout, data.data(),
                                static_cast<std::int32_t>(data.size()), CaptureReply, &reply);
    }

    TskComponentPtr<CaptureLog> log_;
    TskComponentPtr<TskLegacyTransport> client_;
    std::uint32_t clientID_ = 0;
};

TEST_F(HandshakeTest, AttachAndCheckCarryTheDocumentedFields)
{
    Seen seen;
    ScriptedServer server([&](Peer &peer) {
        Handshake(peer, seen, kServerCode, true, 0x5A5A1234);
        // Keeps the socket open for a short while, so the client gets the check answer before the
        // server side closes.
        peer.ClosedWithin(200);
    });
    ASSERT_TRUE(server.Bound());
    ASSERT_EQ(Login(0x5A5A1234, 4321, std::string(40, 'n')), 0);
    EXPECT_EQ(clientID_, kAssigned);
    server.Join();

    // Attach: never scrambled; the provisional identifier in the header; the user name cut to
    // 31 characters in both name fields; the time-out and the client version.
    const RawBlock &attach = seen.attach;
    EXPECT_EQ(attach.msgID, sknmAttach);
    EXPECT_EQ(attach.msgType, 1);
    // The provisional identifier is nonzero and differs from the one assigned later.
    EXPECT_NE(attach.clientID, 0u);
    EXPECT_NE(attach.clientID, kAssigned);
    EXPECT_EQ(attach.timeout, 4321);
    ASSERT_EQ(attach.data.size(), 72u);
    EXPECT_EQ(attach.totalLen, 72);
    // Both length bytes are 31 because the 40-character name was cut.
    EXPECT_EQ(attach.data[0], 31);
    EXPECT_EQ(Bytes(attach.data.begin() + 1, attach.data.begin() + 32), Bytes(31, 'n'));
    EXPECT_EQ(attach.data[32], 31);
    EXPECT_EQ(Bytes(attach.data.begin() + 33, attach.data.begin() + 64), Bytes(31, 'n'));
    EXPECT_EQ(Get32(attach.data, 64), 4321u);
    EXPECT_EQ(Get32(attach.data, 68), 20500u);

    // Check: scrambled with the server's code (the client undid the XOR with its hash), under
    // the assigned identifier, without data.
    ASSERT_TRUE(seen.checkRead);
    EXPECT_EQ(seen.check.msgID, sknmCheckSecure);
    // The server descrambled the check with the plain kServerCode. Readable fields therefore show
    // that the client arrived at the same code: (code ^ hash) ^ hash.
    EXPECT_EQ(seen.check.clientID, kAssigned);
    EXPECT_EQ(seen.check.totalLen, 0);
    EXPECT_TRUE(seen.check.data.empty());
    EXPECT_EQ(seen.check.timeout, 4321);
}

TEST_F(HandshakeTest, EmptyUserNameSendsTwoEmptyNameFields)
{
    Seen seen;
    ScriptedServer server([&](Peer &peer) { Handshake(peer, seen, kServerCode, false, 0); });
    ASSERT_TRUE(server.Bound());
    EXPECT_EQ(Login(0, 3000, ""), 0);
    server.Join();
    ASSERT_EQ(seen.attach.data.size(), 72u);
    EXPECT_EQ(seen.attach.data[0], 0);
    EXPECT_EQ(seen.attach.data[32], 0);
}

// Since the reply is not marked secure, the code is sent plain and the client's hash plays no
// part.
TEST_F(HandshakeTest, WithoutSecurityTheCodeIsTakenAsItCame)
{
    // The hash differs from anything the server knows, yet the tables agree.
    Seen seen;
    ScriptedServer server([&](Peer &peer) { Handshake(peer, seen, kServerCode, false, 0); });
    ASSERT_TRUE(server.Bound());
    EXPECT_EQ(Login(0xFFFFFFFF), 0);
    server.Join();
    EXPECT_TRUE(seen.checkRead);
    EXPECT_EQ(seen.check.clientID, kAssigned);
}

TEST_F(HandshakeTest, WrongHashScramblesTheCheckWithAnotherTable)
{
    Seen seen;
    ScriptedServer server([&](Peer &peer) {
        Bytes block;
        if (!peer.Read(block, seen.attach))
            return;
        RawBlock reply;
        reply.msgID = sknmAttach;
        reply.clientID = seen.attach.clientID;
        reply.requestID = seen.attach.requestID;
        // The client computes (kServerCode ^ 0x1111) ^ 0x2222, which is kServerCode ^ 0x3333. Its
        // table therefore differs from the server's, and the descrambled ClientID comes out wrong.
        reply.data = AttachReply(kAssigned, kServerCode ^ 0x1111, true);
        reply.totalLen = 25;
        peer.Send(reply);
        peer.ScrambleWith(kServerCode);
        // The read still succeeds because the block framing parses. Only the fields descrambled
        // with the wrong table differ.
        seen.checkRead = peer.Read(block, seen.check);
        // As a server does: the identifier does not match, so it hangs up.
        peer.Close();
    });
    ASSERT_TRUE(server.Bound());
    EXPECT_EQ(Login(0x2222), 10036);
    server.Join();
    ASSERT_TRUE(seen.checkRead);
    EXPECT_NE(seen.check.clientID, kAssigned);
    EXPECT_EQ(client_->ConnectionCount(), 0);
}

TEST_F(HandshakeTest, OnlyALostConnectionOrARefusalOfTheCheckMeansABadLogin)
{
    struct Case {
        const char *what;
        // Any other value is sent as the error code in the check reply.
        std::int32_t checkError; // -1: never answered
        TskResult expected;
    };
    const Case cases[] = {
        {"refused by the server", 10036, 10036},
        {"refused with another code", 12345, 10036},
        {"never answered: the time-out, not a bad password", -1, 288},
    };
    for (const Case &c : cases) {
        Seen seen;
        ScriptedServer server([&](Peer &peer) {
            if (c.checkError >= 0) {
                Handshake(peer, seen, kServerCode, false, 0, c.checkError);
            } else {
                Bytes block;
                RawBlock attach;
                if (!peer.Read(block, attach))
                    return;
                RawBlock reply;
                reply.msgID = sknmAttach;
                reply.clientID = attach.clientID;
                reply.requestID = attach.requestID;
                reply.data = AttachReply(kAssigned, kServerCode, false);
                reply.totalLen = 25;
                peer.Send(reply);
            }
            // Holds the connection until the client hangs up, so each case also checks that the
            // client closes. The next case then binds the same port again.
            peer.ClosedWithin(3000);
        });
        ASSERT_TRUE(server.Bound()) << c.what;
        // A 500 ms time-out keeps the unanswered case short. That case gives 288, while any error
        // on the check gives 10036.
        EXPECT_EQ(Login(0, 500), c.expected) << c.what;
        // In every case the client leaves no connection behind.
        EXPECT_EQ(client_->ConnectionCount(), 0) << c.what;
        server.Join();
    }
}

TEST_F(HandshakeTest, ShortAttachReplyFailsWith10756AndHangsUp)
{
    bool closed = false;
    ScriptedServer server([&](Peer &peer) {
        Bytes block;
        RawBlock attach;
        if (!peer.Read(block, attach))
            return;
        RawBlock reply;
        reply.msgID = sknmAttach;
        reply.clientID = attach.clientID;
        reply.requestID = attach.requestID;
        // Ten bytes is less than the 25 the attach reply needs.
        reply.data = Bytes(10, 0x77);
        reply.totalLen = 10;
        peer.Send(reply);
        closed = peer.ClosedWithin(3000);
    });
    ASSERT_TRUE(server.Bound());
    EXPECT_EQ(Login(0), 10756);
    server.Join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(client_->ConnectionCount(), 0);
}

TEST_F(HandshakeTest, ServerChosenKeepAliveValuesAreKeptWorkable)
{
    ScriptedServer server([&](Peer &peer) {
        Bytes block;
        RawBlock attach;
        if (!peer.Read(block, attach))
            return;
        RawBlock reply;
        reply.msgID = sknmAttach;
        reply.clientID = attach.clientID;
        reply.requestID = attach.requestID;
        // Sends LastMsgInterval 1, KeepAliveInterval 0 and retries 0. The checks below only
        // require the client to have raised them to at least the lower bounds.
        reply.data = AttachReply(kAssigned, kServerCode, false, 1, 0, 0);
        reply.totalLen = 25;
        peer.Send(reply);
        peer.ScrambleWith(kServerCode);
        RawBlock check;
        if (peer.Read(block, check))
            peer.Answer(check, {});
        peer.ClosedWithin(300);
    });
    ASSERT_TRUE(server.Bound());
    ASSERT_EQ(Login(0), 0);
    // The protocol object exposes the keep-alive values the client adopted from the reply.
    TskBaseCommsProtocol *protocol = client_->ProtocolObject();
    EXPECT_GE(protocol->KeepAliveRetries(), 1);
    EXPECT_GE(protocol->LastMsgInterval(), skcKeepAliveInterval);
    EXPECT_GE(protocol->KeepAliveInterval(), 1000);
    server.Join();
}

TEST_F(HandshakeTest, AttachRefusedLeavesNoConnection)
{
    bool closed = false;
    ScriptedServer server([&](Peer &peer) {
        Bytes block;
        RawBlock attach;
        if (!peer.Read(block, attach))
            return;
        // The attach is answered with error 10036 and no data. Login must return that code and the
        // client must close.
        peer.Answer(attach, {}, 10036);
        closed = peer.ClosedWithin(3000);
    });
    ASSERT_TRUE(server.Bound());
    EXPECT_EQ(Login(0), 10036);
    server.Join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(client_->ConnectionCount(), 0);
}

// After a good login the scripted server answers the next request as the case says.
struct HostileCase {
    const char *what;
    // Runs on the server thread for the first request after a good login. expected is the result
    // Call must return, and hangsUp says whether the client must drop the connection.
    std::function<void(Peer &, const RawBlock &)> answer;
    TskResult expected;
    bool hangsUp;
};

TEST_F(HandshakeTest, RepliesThatCannotBeTrueFailTheRequestAndTheConnection)
{
    const Bytes good = {1, 2, 3, 4};
    const HostileCase cases[] = {
        {"negative total length",
         [](Peer &peer, const RawBlock &request) {
             RawBlock reply;
             reply.msgID = request.msgID;
             reply.clientID = request.clientID;
             reply.requestID = request.requestID;
             // A negative total length must fail the call with 293 and close the connection.
             reply.totalLen = -8;
             reply.data = {1, 2, 3, 4};
             peer.Send(reply);
         },
         293, true},
        {"total length above any reply",
         [](Peer &peer, const RawBlock &request) {
             RawBlock reply;
             reply.msgID = request.msgID;
             reply.requestID = request.requestID;
             // A total close to 2^31 in a 1-byte part that is not the last. The call must fail at
             // once instead of waiting for bytes that will never come.
             reply.totalLen = 0x7FFFFFF0;
             reply.last = false;
             reply.data = {1};
             peer.Send(reply);
         },
         293, true},
        {"later part without a first part",
         [](Peer &peer, const RawBlock &request) {
             RawBlock reply;
             reply.msgID = request.msgID;
             reply.requestID = request.requestID;
             reply.totalLen = 4;
             // The part is marked as a continuation, but no first part came before it.
             reply.first = false;
             reply.data = {1, 2, 3, 4};
             peer.Send(reply);
         },
         293, true},
        {"last part before all the bytes",
         [](Peer &peer, const RawBlock &request) {
             RawBlock reply;
             reply.msgID = request.msgID;
             reply.requestID = request.requestID;
             // The last flag arrives after only 4 of the 100 announced bytes.
             reply.totalLen = 100;
             reply.data = {1, 2, 3, 4};
             peer.Send(reply);
         },
         293, true},
        {"a request sent to the client is dropped",
         [good](Peer &peer, const RawBlock &request) {
             RawBlock bogus;
             // Type 1 makes this a request sent to the client. It must be dropped, and "Dropped
             // msg type 1" logged, despite its huge total and open last flag. The real reply that
             // follows must still complete the call.
             bogus.msgID = 0x700;
             bogus.clientID = request.clientID;
             bogus.msgType = 1;
             bogus.totalLen = 1000000;
             bogus.last = false;
             bogus.data = {9, 9};
             peer.Send(bogus);
             peer.Answer(request, good);
         },
         0, false},
        {"a reply for no request is dropped",
         [good](Peer &peer, const RawBlock &request) {
             RawBlock stray = request;
             // No request waits for this identifier, so the reply is dropped and "Could not find
             // Request" is logged before the real answer arrives.
             stray.requestID = request.requestID + 1000;
             stray.msgType = 2;
             stray.data = {5};
             stray.totalLen = 1;
             peer.Send(stray);
             peer.Answer(request, good);
         },
         0, false},
        {"a reply in two parts",
         [good](Peer &peer, const RawBlock &request) {
             // Two parts of 2 bytes under a total of 4 must be joined into {1, 2, 3, 4}.
             RawBlock part;
             part.msgID = request.msgID;
             part.clientID = request.clientID;
             part.requestID = request.requestID;
             part.totalLen = 4;
             part.last = false;
             part.data = {1, 2};
             peer.Send(part);
             part.first = false;
             part.last = true;
             part.data = {3, 4};
             peer.Send(part);
         },
         0, false},
    };
    for (const HostileCase &c : cases) {
        bool closed = false;
        ScriptedServer server([&](Peer &peer) {
            Seen seen;
            Handshake(peer, seen, kServerCode, false, 0);
            Bytes block;
            RawBlock request;
            if (!peer.Read(block, request))
                return;
            c.answer(peer, request);
            // Cases that should hang up get up to 3 s to close. The others are watched for 300 ms
            // and must stay open.
            closed = peer.ClosedWithin(c.hangsUp ? 3000 : 300);
        });
        ASSERT_TRUE(server.Bound()) << c.what;
        ASSERT_EQ(Login(0), 0) << c.what;
        ReplyCapture reply;
        auto start = Clock::now();
        EXPECT_EQ(Call(0x0C10, {7}, reply), c.expected) << c.what;
        // The limit is well under the 3000 ms call time-out, so a failure here must come from the
        // reply being refused.
        EXPECT_LT(MsSince(start), 2000) << c.what << ": failed at once, not by the time-out";
        if (c.expected == 0)
            EXPECT_EQ(reply.data, good) << c.what;
        else
            EXPECT_EQ(reply.len, -1) << c.what;
        server.Join();
        EXPECT_EQ(closed, c.hangsUp) << c.what;
        if (c.hangsUp) {
            EXPECT_EQ(client_->ConnectionCount(), 0) << c.what;
        }
        // Ends any connection left over, so the next case logs in afresh on a new server.
        client_->TerminateConnection(clientID_);
    }
    // Checked after the loop, because only the two dropped-block cases write these lines.
    EXPECT_TRUE(log_->Contains("Could not find Request"));
    EXPECT_TRUE(log_->Contains("Dropped msg type 1"));
}

} // namespace
