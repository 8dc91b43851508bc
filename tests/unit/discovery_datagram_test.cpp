// Discovery datagrams: the 4-byte request, the 68-byte reply, the checks a reply passes before
// it becomes an entry, and the "name@address" entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skllprot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A reply laid out by hand: the value 7, then two 32-byte name fields.
Bytes handReply(std::uint8_t nameLen, const std::string &name, std::uint8_t netLen,
                const std::string &net)
{
    // The reply is 68 zeroed bytes: byte 0 holds the value 7, byte 4 starts a name field of one
    // length byte plus 31 text bytes (4..35), and byte 36 starts the net-name field (36..67). The
    // text is capped at 31 bytes but the length byte is stored as given, so tests can claim
    // lengths the text does not fill.
    Bytes reply(68, 0);
    reply[0] = 7;
    reply[4] = nameLen;
    for (std::size_t i = 0; i < name.size() && i < 31; ++i)
        reply[5 + i] = static_cast<std::uint8_t>(name[i]);
    reply[36] = netLen;
    for (std::size_t i = 0; i < net.size() && i < 31; ++i)
        reply[37 + i] = static_cast<std::uint8_t>(net[i]);
    return reply;
}

TEST(DiscoveryDatagram, RequestIsTheBareValueSix)
{
    // Prefilling with 0xFF shows that all four bytes are written, not only the first.
    std::uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EncodeServerNameRequest(out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x06, 0x00, 0x00, 0x00}));

    struct Case {
        Bytes datagram;
        bool isRequest;
    };
    // Only a datagram of exactly 4 bytes holding the value six counts: longer, shorter, empty, the
    // reply value 7 and a nonzero high byte are all refused.
    const Case cases[] = {
        {{6, 0, 0, 0}, true},     // the request
        {{6, 0, 0, 0, 0}, false}, // exactly 4 bytes only
        {{6, 0, 0}, false},       // short
        {{7, 0, 0, 0}, false},    // a reply
        {{6, 0, 0, 1}, false},    // another value
        {{}, false},              // empty
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsServerNameRequest(c.datagram.data(), c.datagram.size()), c.isRequest);
}

TEST(DiscoveryDatagram, ReplyLayout)
{
    // Filling with 0xEE and comparing against the zero-filled hand reply shows that the encoder
    // clears every unused byte.
    Bytes out(68, 0xEE);
    EncodeServerNameReply("ALPHA", "10.0.0.7", out.data());
    EXPECT_EQ(out, handReply(5, "ALPHA", 8, "10.0.0.7"));

    // A 40-character name is cut to 31 characters with length byte 31, and an empty net name gives
    // length byte 0.
    EncodeServerNameReply(std::string(40, 'S'), "", out.data());
    EXPECT_EQ(out, handReply(31, std::string(31, 'S'), 0, ""));
}

TEST(DiscoveryDatagram, ReplyChecks)
{
    struct Case {
        const char *what;
        Bytes datagram;
        bool accepted;
        std::string name;
    };
    // These three start from the good reply: a wrong first value, and sizes of 128 and 67, which
    // show that a reply must be exactly 68 bytes.
    Bytes wrongId = handReply(5, "ALPHA", 8, "10.0.0.7");
    wrongId[0] = 6;
    Bytes padded = handReply(5, "ALPHA", 8, "10.0.0.7");
    padded.resize(128, 0);
    Bytes shortReply = handReply(5, "ALPHA", 8, "10.0.0.7");
    shortReply.resize(67);
    Bytes highBit = handReply(4, "CAF\xC9", 0, "");
    // Length bytes 200 and 32 are accepted and read as the field's 31 characters. Length 6 over
    // "ALPHA" takes in a NUL and is refused. Bytes above 127 pass, while '@' in either field,
    // control characters and 127 are refused.
    const Case cases[] = {
        {"good", handReply(5, "ALPHA", 8, "10.0.0.7"), true, "ALPHA"},
        {"4 bytes", {7, 0, 0, 0}, false, ""},
        {"67 bytes", shortReply, false, ""},
        {"128 bytes", padded, false, ""},
        {"first value not 7", wrongId, false, ""},
        {"length byte 200", handReply(200, std::string(31, 'N'), 0, ""), true,
         std::string(31, 'N')},
        {"length byte 32", handReply(32, std::string(31, 'N'), 0, ""), true, std::string(31, 'N')},
        {"at sign in the name", handReply(17, "ALPHA@203.0.113.9", 8, "10.0.0.7"), false, ""},
        {"at sign in the net name", handReply(5, "ALPHA", 3, "a@b"), false, ""},
        {"control character", handReply(5, "AL\nHA", 0, ""), false, ""},
        {"delete character", handReply(5, "AL\x7FHA", 0, ""), false, ""},
        {"NUL inside the length", handReply(6, "ALPHA", 0, ""), false, ""},
        {"character above 127", highBit, true, "CAF\xC9"},
        {"empty name", handReply(0, "", 0, ""), true, ""},
    };
    for (const auto &c : cases) {
        TskServerNameReply reply;
        // The preset value shows that a refused reply leaves the output unchanged.
        reply.ServerName = "untouched";
        bool accepted = DecodeServerNameReply(c.datagram.data(), c.datagram.size(), reply);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        EXPECT_EQ(reply.ServerName, c.accepted ? c.name : "untouched") << c.what;
    }
}

TEST(DiscoveryDatagram, BytesAfterTheTextAreNotRead)
{
    // With name length 2, offset 7 is the first byte after "AB", and with net length 1, offset 38
    // is the first byte after "X". These bytes would be refused if read, so a successful decode
    // shows that only counted bytes are checked.
    Bytes reply = handReply(2, "AB", 1, "X");
    reply[4 + 1 + 2] = '@'; // junk after the name's text
    reply[36 + 1 + 1] = 0x01;
    TskServerNameReply decoded;
    ASSERT_TRUE(DecodeServerNameReply(reply.data(), reply.size(), decoded));
    EXPECT_EQ(decoded.ServerName, "AB");
    EXPECT_EQ(decoded.NetName, "X");
}

TEST(DiscoveryDatagram, EntriesFromReplies)
{
    struct Case {
        Bytes datagram;
        std::string sender;
        bool accepted;
        std::string entry;
    };
    // An entry joins the reply's server name with the sender argument, so the net name the reply
    // carries never appears in it. A refused reply leaves the entry as "none".
    const Case cases[] = {
        {handReply(5, "ALPHA", 8, "10.0.0.7"), "10.0.0.7", true, "ALPHA@10.0.0.7"},
        // A server named after its own address is listed by that name alone.
        {handReply(9, "127.0.0.1", 9, "127.0.0.1"), "127.0.0.1", true, "127.0.0.1"},
        // The entry uses the sender's address, not the address the reply claims.
        {handReply(4, "BETA", 8, "10.9.9.9"), "127.0.0.1", true, "BETA@127.0.0.1"},
        {handReply(17, "ALPHA@203.0.113.9", 0, ""), "10.0.0.66", false, ""},
    };
    for (const auto &c : cases) {
        std::string entry = "none";
        EXPECT_EQ(DiscoveryEntryFromReply(c.datagram.data(), c.datagram.size(), c.sender, entry),
                  c.accepted)
            << c.entry;
        EXPECT_EQ(entry, c.accepted ? c.entry : "none");
    }
}

TEST(DiscoveryDatagram, NetAddressesJoinAndSplitAtTheFirstAtSign)
{
    EXPECT_EQ(MakeNetAddress("srv", "10.0.0.5"), "srv@10.0.0.5");
    EXPECT_EQ(MakeNetAddress("srv", "srv"), "srv");
    // Each part is cut to 31 characters: 40 + 40 becomes 31 + "@" + 31, which is 63 characters.
    std::string joined = MakeNetAddress(std::string(40, 'n'), std::string(40, 'a'));
    EXPECT_EQ(joined, std::string(31, 'n') + "@" + std::string(31, 'a'));
    EXPECT_EQ(joined.size(), 63u);

    struct Case {
        std::string text, name, address;
    };
    // Text splits at its first '@'. Text without one gives that text as both name and address, and
    // each part is cut to 31 characters.
    const Case cases[] = {
        {"srv@10.0.0.5", "srv", "10.0.0.5"},
        {"srv", "srv", "srv"},
        {"@x", "", "x"},
        {"a@b@c", "a", "b@c"},
        {"", "", ""},
        {std::string(40, 'n'), std::string(31, 'n'), std::string(31, 'n')},
    };
    for (const auto &c : cases) {
        std::string name, address;
        SplitNetName(c.text, name, address);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
}

} // namespace
