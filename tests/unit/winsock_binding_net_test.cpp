// The client's Windows Sockets binding: the one-time load and the installed protocols, the
// exception a socket error becomes, the error check's ignore rules, and the address texts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "skllwsck.h"
#include "skunits.h"

namespace {

// Counts calls of the replacement start-up; the test that uses it resets the count first.
int startupCalls = 0;
// Replacement start-up that ignores the version and the data and always fails with WSASYSNOTREADY.
int FailingStartup(std::uint16_t, winsock::WSADATA *)
{
    ++startupCalls;
    return winsock::WSASYSNOTREADY;
}

TEST(WinsockLoad, LoadsOnceAsWindowsSockets2WithTCPIPInstalledAndIPXSPXNot)
{
    // Reset first, so the result does not depend on a load done by an earlier test.
    WinsockResetForTesting(nullptr);
    EXPECT_TRUE(WinsockLoad());
    // The second call returns true from the remembered result.
    EXPECT_TRUE(WinsockLoad());
    EXPECT_EQ(WinsockLoadedLevel(), 2);
    // Exactly the TCP/IP flag: no IPX/SPX flag is set.
    EXPECT_EQ(WinsockInstalledProtocols(), skwpTCPIP);
}

TEST(WinsockLoad, AFailedLoadIsRememberedAndNotTriedAgain)
{
    startupCalls = 0;
    // From here on, WinsockLoad calls FailingStartup in place of the real start-up.
    WinsockResetForTesting(&FailingStartup);
    EXPECT_FALSE(WinsockLoad());
    EXPECT_FALSE(WinsockLoad());
    // Two loads but one start-up call: the failure is remembered and the start-up is not called
    // again.
    EXPECT_EQ(startupCalls, 1);
    EXPECT_EQ(WinsockLoadedLevel(), 0);
    EXPECT_EQ(WinsockInstalledProtocols(), 0);
    // Resetting with nullptr forgets the failure and restores the real start-up, so later tests
    // can load.
    WinsockResetForTesting(nullptr);
    EXPECT_TRUE(WinsockLoad());
}

TEST(WinsockErrors, AnErrorBecomesGeneralText384WithTheErrorsOwnText)
{
    // The Windows Sockets number is carried as text while the exception's own code is 384; the
    // message gives the number in decimal and in $ hex (10061 = $274D) followed by the error's
    // text in brackets.
    EskWinsockException refused = CreateWinsockException(10061);
    EXPECT_EQ(refused.ErrorCode(), 384);
    EXPECT_EQ(refused.Message(), "Winsock communications: Unexpected Winsock error 10061/$274D "
                                 "[The attempt to connect was forcibly refused]");
    // 12345 is $3039; a number with no text of its own gets empty brackets.
    EskWinsockException unknown = CreateWinsockException(12345);
    EXPECT_EQ(unknown.Message(), "Winsock communications: Unexpected Winsock error 12345/$3039 []");
    // WinsockSocket raises this exception instead of returning INVALID_SOCKET, since the IPX
    // family cannot be created.
    EXPECT_THROW(WinsockSocket(winsock::WSA_AF_IPX, SOCK_DGRAM, winsock::NSPROTO_IPX),
                 EskWinsockException);
}

// result is the value handed to the check, error is what the last error is set to, connecting is
// the check's flag, and raises is the expected outcome.
struct CheckCase {
    int result;
    int error;
    bool connecting;
    bool raises;
};

class WinsockCheckErrorRules : public ::testing::TestWithParam<CheckCase> {};

TEST_P(WinsockCheckErrorRules, IgnoreWouldBlockAlwaysAndConnectingStatesOnlyWhileConnecting)
{
    const CheckCase &c = GetParam();
    // WinsockCheckError reads the last error, so it is set before the call.
    winsock::WSASetLastError(c.error);
    if (c.raises) {
        try {
            WinsockCheckError(c.result, c.connecting);
            FAIL() << "no exception for " << c.error;
        } catch (const EskWinsockException &e) {
            EXPECT_EQ(e.ErrorCode(), 384);
            // The message must contain the decimal error number.
            EXPECT_NE(e.Message().find(std::to_string(c.error)), std::string::npos);
        }
    } else {
        EXPECT_NO_THROW(WinsockCheckError(c.result, c.connecting));
    }
}

// A result other than SOCKET_ERROR never raises, nor does a last error of 0; WSAEWOULDBLOCK is
// ignored in both modes; WSAEALREADY, WSAEISCONN and WSAEINVAL are ignored only while connecting;
// WSAECONNREFUSED raises even while connecting.
INSTANTIATE_TEST_SUITE_P(Cases, WinsockCheckErrorRules,
                         ::testing::Values(CheckCase{0, winsock::WSAECONNRESET, false,
                                                     false}, // not SOCKET_ERROR
                                           CheckCase{-1, 0, false, false},
                                           CheckCase{-1, winsock::WSAEWOULDBLOCK, false, false},
                                           CheckCase{-1, winsock::WSAEWOULDBLOCK, true, false},
                                           CheckCase{-1, winsock::WSAEALREADY, true, false},
                                           CheckCase{-1, winsock::WSAEALREADY, false, true},
                                           CheckCase{-1, winsock::WSAEISCONN, true, false},
                                           CheckCase{-1, winsock::WSAEISCONN, false, true},
                                           CheckCase{-1, winsock::WSAEINVAL, true, false},
                                           CheckCase{-1, winsock::WSAEINVAL, false, true},
                                           CheckCase{-1, winsock::WSAECONNREFUSED, true, true}));

TEST(WinsockAddresses, DottedTextsAndTheAddressThatEqualsInaddrNone)
{
    std::uint32_t address = 0;
    // On success the address is stored in network byte order, and formatting it gives back the
    // same text.
    EXPECT_TRUE(WinsockInetAddr("10.0.0.5", address));
    EXPECT_EQ(WinsockInetNtoa(address), "10.0.0.5");
    EXPECT_EQ(address, htonl(0x0A000005u));
    // The broadcast text is refused because its value equals INADDR_NONE; the empty text, a name
    // and a five-part text are refused too, and no failure writes the output (it stays 77).
    for (const char *bad : {"255.255.255.255", "", "srv", "1.2.3.4.5"}) {
        std::uint32_t untouched = 77;
        EXPECT_FALSE(WinsockInetAddr(bad, untouched)) << bad;
        EXPECT_EQ(untouched, 77u) << bad;
    }
}

// text is parsed into a 4-byte net and a 6-byte node; net and node are checked only when ok is
// true.
struct IpxCase {
    const char *text;
    bool ok;
    std::vector<std::uint8_t> net;
    std::vector<std::uint8_t> node;
};

class WinsockIpxText : public ::testing::TestWithParam<IpxCase> {};

TEST_P(WinsockIpxText, ReadsWithinTheFieldsAndRefusesOtherCharacters)
{
    const IpxCase &c = GetParam();
    // Every byte starts as 0xEE, so a byte the parser leaves alone is easy to see.
    std::uint8_t net[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::uint8_t node[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // Guards around the fields catch any write past them.
    struct {
        // The zeroed guards sit directly before, between and after the two fields, so any write
        // beyond a field's 4 or 6 bytes changes a guard.
        std::uint8_t before[4] = {};
        std::uint8_t net[4];
        std::uint8_t between[4] = {};
        std::uint8_t node[6];
        std::uint8_t after[4] = {};
    } area;
    std::copy(net, net + 4, area.net);
    std::copy(node, node + 6, area.node);
    // The parser writes into the fields inside area, so an overrun lands on a guard rather than on
    // other stack data.
    EXPECT_EQ(WinsockStrToIPXAddr(c.text, area.net, area.node), c.ok);
    if (c.ok) {
        EXPECT_EQ(std::vector<std::uint8_t>(area.net, area.net + 4), c.net);
        EXPECT_EQ(std::vector<std::uint8_t>(area.node, area.node + 6), c.node);
    }
    // Every guard byte must still be zero, whatever the case's result.
    for (auto guard : {area.before, area.between, area.after}) {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(guard[i], 0);
    }
}

// The empty text counts as success with nothing written, so both fields keep their 0xEE fill.
const std::vector<std::uint8_t> kUntouchedNet = {0xEE, 0xEE, 0xEE, 0xEE};
const std::vector<std::uint8_t> kUntouchedNode = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// Upper- and lower-case hex are both read; a non-hex character (G) or a space in place of the
// colon fails; over-long texts succeed but keep only the first 4 net bytes and the first 6 node
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinsockIpxText,
    ::testing::Values(
        IpxCase{
            "00000001:00-A0-24-5E-3B-1C", true, {0, 0, 0, 1}, {0x00, 0xA0, 0x24, 0x5E, 0x3B, 0x1C}},
        IpxCase{
            "00000001:00-a0-24-5e-3b-1c", true, {0, 0, 0, 1}, {0x00, 0xA0, 0x24, 0x5E, 0x3B, 0x1C}},
        IpxCase{"", true, kUntouchedNet, kUntouchedNode},
        IpxCase{"0000000G:00-A0-24-5E-3B-1C", false, {}, {}},
        IpxCase{"00000001 00-A0", false, {}, {}},
        // Too many digits are read but stored nowhere outside the fields.
        IpxCase{"0102030405060708:0A-0B-0C-0D-0E-0F-10-11-12",
                true,
                {1, 2, 3, 4},
                {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        IpxCase{"010203040506070809101112131415161718:AABBCCDDEEFF00112233445566778899",
                true,
                {1, 2, 3, 4},
                {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}));

TEST(WinsockAddresses, IpxTextOfBytesReadsBackToTheSameBytes)
{
    const std::uint8_t net[4] = {0x00, 0x00, 0x00, 0x01};
    const std::uint8_t node[6] = {0x00, 0xA0, 0x24, 0x5E, 0x3B, 0x1C};
    // The format is eight hex digits for the net, a colon, then six upper-case hex pairs joined by
    // dashes.
    const std::string text = WinsockIPXAddrToStr(net, node);
    EXPECT_EQ(text, "00000001:00-A0-24-5E-3B-1C");
    std::uint8_t netBack[4] = {};
    std::uint8_t nodeBack[6] = {};
    // Parsing that text must give back the very same bytes.
    ASSERT_TRUE(WinsockStrToIPXAddr(text, netBack, nodeBack));
    EXPECT_EQ(0, std::memcmp(net, netBack, 4));
    EXPECT_EQ(0, std::memcmp(node, nodeBack, 6));
}

TEST(WinsockAddresses, ThereIsNoLocalIpxAddress)
{
    std::uint8_t net[4] = {1, 1, 1, 1};
    std::uint8_t node[6] = {};
    // No local IPX address is reported, and the output is not written (net[0] stays 1).
    EXPECT_FALSE(WinsockGetLocalIPXAddr(net, node));
    EXPECT_EQ(net[0], 1);
}

} // namespace
