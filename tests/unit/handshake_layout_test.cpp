// The handshake's data layouts: connect record and reply, attach request (72 bytes) and reply
// (25 bytes), and the keep-alive settings a client takes from a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skllprot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes nameField(const std::string &text)
{
    Bytes field(32, 0);
    field[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), field.begin() + 1);
    return field;
}

// Joins the parts in the order given, so an expected layout can be written field by field.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The request is two copies of the user name field followed by the time-out and the client
// version, both little-endian. A 40-character name is cut to 31 characters in both fields, and an
// empty name gives two all-zero fields.
TEST(HandshakeLayout, AttachRequestCarriesTheUserNameTwice)
{
    struct Case {
        std::string userName;
        std::string sent;
    };
    const Case cases[] = {
        {"SYSDBA", "SYSDBA"},
        {"", ""},
        {std::string(40, 'u'), std::string(31, 'u')},
    };
    for (const auto &c : cases) {
        // The 0xEE fill makes any of the 72 bytes that the encoder leaves unwritten show up as a
        // mismatch.
        Bytes out(72, 0xEE);
        EncodeAttachRequest(c.userName, 10000, out.data());
        // 10000 is 0x2710 and 20500 is 0x5014, so with the low byte first they are written as 10
        // 27 00 00 and 14 50 00 00.
        const Bytes expected = concat({nameField(c.sent),
                                       nameField(c.sent),
                                       {0x10, 0x27, 0x00, 0x00},   // timeout 10000
                                       {0x14, 0x50, 0x00, 0x00}}); // clientVersion 20500
        EXPECT_EQ(out, expected) << c.userName;
    }
}

// The decoder puts the first name field into UserName and the second into UserID, then reads the
// time-out and the client version at offsets 64 and 68.
TEST(HandshakeLayout, ListenerReadsTheAttachRequest)
{
    Bytes request = concat({nameField("ignored"),
                            nameField("MANAGER"),
                            {0x88, 0x13, 0x00, 0x00},   // 5000
                            {0x14, 0x50, 0x00, 0x00}}); // 20500
    // Offset 32 is the length byte of the second field. 0xFF is cut to 31, so UserID takes all 31
    // bytes of that field: "MANAGER" followed by 24 zero bytes. That is why only the size and the
    // first 7 characters are checked.
    request[32] = 0xFF;                                 // a length byte past 31 is clamped
    TskAttachRequest decoded;
    ASSERT_TRUE(DecodeAttachRequest(request.data(), request.size(), decoded));
    EXPECT_EQ(decoded.UserName, "ignored");
    EXPECT_EQ(decoded.UserID.size(), 31u);
    EXPECT_EQ(decoded.UserID.substr(0, 7), "MANAGER");
    EXPECT_EQ(decoded.Timeout, 5000);
    EXPECT_EQ(decoded.ClientVersion, 20500);

    // Every size below 72 is refused, and the target keeps its old UserID, so a short buffer
    // writes nothing.
    for (std::size_t size : {0u, 32u, 64u, 71u}) {
        TskAttachRequest untouched;
        untouched.UserID = "keep";
        EXPECT_FALSE(DecodeAttachRequest(request.data(), size, untouched)) << size;
        EXPECT_EQ(untouched.UserID, "keep");
    }
}

// The reply is six little-endian 32-bit fields and then a one-byte flag, 25 bytes in all.
TEST(HandshakeLayout, AttachReplyLayout)
{
    TskAttachReply reply;
    // 0x102 is sent with the low byte first, as 02 01 00 00.
    reply.ClientID = 0x00000102;
    reply.ServerVersion = 20500;
    reply.ScrambleCode = 0xDEADBEEF;
    // 30000 is 0x7530 and 5000 is 0x1388, giving 30 75 00 00 and 88 13 00 00.
    reply.LastMsgInterval = 30000;
    reply.KeepAliveInterval = 5000;
    reply.KeepAliveRetries = 5;
    reply.IsSecure = true;
    const Bytes expected = {
        0x02, 0x01, 0x00, 0x00, // client identifier
        0x14, 0x50, 0x00, 0x00, // serverVersion 20500
        0xEF, 0xBE, 0xAD, 0xDE, // scramble code
        0x30, 0x75, 0x00, 0x00, // LastMsgInterval 30000
        0x88, 0x13, 0x00, 0x00, // KeepAliveInterval 5000
        0x05, 0x00, 0x00, 0x00, // KeepAliveRetries 5
        0x01,                   // isSecure
    };
    Bytes out(25, 0xEE);
    EncodeAttachReply(reply, out.data());
    EXPECT_EQ(out, expected);

    // Decoding the expected bytes must return every field unchanged.
    TskAttachReply decoded;
    ASSERT_TRUE(DecodeAttachReply(expected.data(), expected.size(), decoded));
    EXPECT_EQ(decoded.ClientID, 0x102u);
    EXPECT_EQ(decoded.ServerVersion, 20500);
    EXPECT_EQ(decoded.ScrambleCode, 0xDEADBEEFu);
    EXPECT_EQ(decoded.LastMsgInterval, 30000);
    EXPECT_EQ(decoded.KeepAliveInterval, 5000);
    EXPECT_EQ(decoded.KeepAliveRetries, 5);
    EXPECT_TRUE(decoded.IsSecure);

    // Byte 24 of out still holds 0x01 from the first encode, so this checks that a false flag is
    // written as 0 rather than skipped.
    reply.IsSecure = false;
    EncodeAttachReply(reply, out.data());
    EXPECT_EQ(out[24], 0x00);
    ASSERT_TRUE(DecodeAttachReply(out.data(), out.size(), decoded));
    EXPECT_FALSE(decoded.IsSecure);
}

// Any length under 25 is refused and leaves the target as it was, so ClientID stays 77. A longer
// buffer is accepted.
TEST(HandshakeLayout, ShortAttachReplyIsRefused)
{
    Bytes reply(25, 0);
    // A nonzero first byte lets the accepted decode be seen to read ClientID 9.
    reply[0] = 9;
    for (std::size_t size : {0u, 4u, 24u}) {
        TskAttachReply decoded;
        decoded.ClientID = 77;
        EXPECT_FALSE(DecodeAttachReply(reply.data(), size, decoded)) << size;
        EXPECT_EQ(decoded.ClientID, 77u);
    }
    reply.resize(30, 0xAA); // trailing bytes are ignored
    TskAttachReply decoded;
    EXPECT_TRUE(DecodeAttachReply(reply.data(), reply.size(), decoded));
    EXPECT_EQ(decoded.ClientID, 9u);
}

// The cases set the bounds: LastMsgInterval is raised to at least 5000, KeepAliveInterval to at
// least 1000 and retries to at least 1. The intervals are capped at 3600000 and retries at 100.
TEST(HandshakeLayout, PeerKeepAliveSettingsAreClamped)
{
    struct Case {
        std::int32_t lastMsg, interval, retries;
        std::int32_t wantLastMsg, wantInterval, wantRetries;
    };
    const Case cases[] = {
        {30000, 5000, 5, 30000, 5000, 5},                            // the defaults pass unchanged
        {1, 0, 0, 5000, 1000, 1},                                    // too short, no retries
        {-1, -1, -7, 5000, 1000, 1},                                 // negative
        {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 3600000, 3600000, 100}, // absurdly long
    };
    for (const auto &c : cases) {
        TskAttachReply reply;
        reply.LastMsgInterval = c.lastMsg;
        reply.KeepAliveInterval = c.interval;
        reply.KeepAliveRetries = c.retries;
        ClampKeepAliveSettings(reply);
        EXPECT_EQ(reply.LastMsgInterval, c.wantLastMsg);
        EXPECT_EQ(reply.KeepAliveInterval, c.wantInterval);
        EXPECT_EQ(reply.KeepAliveRetries, c.wantRetries);
    }
}

// The connect request is a single 32-byte name field holding the address, and decoding needs all
// 32 bytes. The connect reply is the 4-byte identifier, low byte first.
TEST(HandshakeLayout, ConnectRecordAndReply)
{
    Bytes out(32, 0xEE);
    EncodeConnectRequest("127.0.0.1", out.data());
    EXPECT_EQ(out, nameField("127.0.0.1"));
    std::string address;
    ASSERT_TRUE(DecodeConnectRequest(out.data(), out.size(), address));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_FALSE(DecodeConnectRequest(out.data(), 31, address));

    std::uint8_t reply[4];
    EncodeConnectReply(0x89ABCDEF, reply);
    EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0xEF, 0xCD, 0xAB, 0x89}));
    std::uint32_t clientID = 0;
    ASSERT_TRUE(DecodeConnectReply(reply, 4, clientID));
    EXPECT_EQ(clientID, 0x89ABCDEFu);
    clientID = 1;
    // A 3-byte reply is refused and clientID keeps its earlier value of 1.
    EXPECT_FALSE(DecodeConnectReply(reply, 3, clientID));
    EXPECT_EQ(clientID, 1u);
}

TEST(HandshakeLayout, AttachGoesInClearAndTheCheckRequestScrambled)
{
    // The attach request travels under the provisional identifier and is never scrambled; the
    // check request after it carries the assigned identifier and is scrambled with the
    // re-keyed table.
    TskScrambleTable table;
    // The same table is passed for the attach block, yet that block comes out in clear. This shows
    // that the builder does not scramble the attach.
    BuildScrambleTable(0x12345678, table);
    Bytes body(72);
    EncodeAttachRequest("SYSDBA", 10000, body.data());
    TskMsgHeader attach;
    attach.MsgID = sknmAttach;
    attach.ClientID = 0xC0000001; // provisional
    attach.RequestID = 3;
    attach.Timeout = 10000;
    attach.MsgType = skmtRequest;
    Bytes block(104);
    // The return value is the block length: a 32-byte header plus the 72-byte body gives 104.
    ASSERT_EQ(
        BuildMessageBlock(attach, body.data(), 72, 0, skcMaxWinsockMsgSize, block.data(), &table),
        104);
    // Header bytes: MsgID 0F. BlockLen 0x68 (104). TotalLen 0x48 (72). ClientID C0000001, low byte
    // first. RequestID 3. ErrorCode 0. Timeout 10000 (10 27). First and last flags 1, a zero byte,
    // and MsgType 1.
    const Bytes attachHeader = {
        0x0F, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0xC0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01,
    };
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 32), attachHeader);
    EXPECT_EQ(Bytes(block.begin() + 32, block.end()), body);

    TskMsgHeader check;
    check.MsgID = sknmCheckSecure;
    check.ClientID = 0x102; // assigned
    check.RequestID = 4;
    check.Timeout = 10000;
    check.MsgType = skmtRequest;
    // With no body the block is just the 32-byte header.
    ASSERT_EQ(BuildMessageBlock(check, nullptr, 0, 0, skcMaxWinsockMsgSize, block.data(), &table),
              32);
    // ClientID $102 at offsets 12..15 XOR table entries 4..7 (84 E2 EA F2).
    EXPECT_EQ(block[12], 0x02 ^ 0x84);
    EXPECT_EQ(block[13], 0x01 ^ 0xE2);
    EXPECT_EQ(block[14], 0x00 ^ 0xEA);
    EXPECT_EQ(block[15], 0x00 ^ 0xF2);
    // The MsgID byte (0x09) and the BlockLen byte (0x20, which is 32) come out unchanged, while
    // the ClientID bytes are scrambled.
    EXPECT_EQ(block[0], 0x09);
    EXPECT_EQ(block[4], 0x20);
}

} // namespace
