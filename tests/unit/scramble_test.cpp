// Scrambling of blocks: the table generator, which bytes are combined with the table, the
// round trip, and the re-keying after the attach.
#include <gtest/gtest.h>

#include <vector>

#include "skllprot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An independent reading of the generator: state := state * 1664525 + 1013904223 (mod 2^32),
// seeded with the code; each step's new state gives one table byte, its top 8 bits.
Bytes referenceTable(std::uint32_t code)
{
    Bytes table;
    std::uint64_t state = code;
    for (int i = 0; i < 256; ++i) {
        state = (state * 1664525ull + 1013904223ull) % 4294967296ull;
        table.push_back(static_cast<std::uint8_t>(state / 16777216ull));
    }
    return table;
}

TEST(Scramble, TableFromTheGenerator)
{
    // Worked by hand for code $12345678:
    //   step 1: $12345678 * 1664525 + 1013904223 = $75432777 (mod 2^32) -> $75
    //   step 2: $75432777 * 1664525 + 1013904223 = $CD305E6A             -> $CD
    //   step 3: -> $25DBFAC1 -> $25;  step 4: -> $4B5C952C -> $4B
    // and for code 0: $3C6EF35F -> $3C, then $47502932 -> $47.
    TskScrambleTable table;
    BuildScrambleTable(0x12345678, table);
    EXPECT_EQ(table[0], 0x75);
    EXPECT_EQ(table[1], 0xCD);
    EXPECT_EQ(table[2], 0x25);
    EXPECT_EQ(table[3], 0x4B);
    EXPECT_EQ(Bytes(table.begin(), table.end()), referenceTable(0x12345678));

    BuildScrambleTable(0, table);
    EXPECT_EQ(table[0], 0x3C);
    EXPECT_EQ(table[1], 0x47);
    for (std::uint32_t code : {1u, 0xFFFFFFFFu, skcScrambleFallbackCode}) {
        BuildScrambleTable(code, table);
        EXPECT_EQ(Bytes(table.begin(), table.end()), referenceTable(code)) << code;
    }
}

TEST(Scramble, GoldenScrambledBlock)
{
    // A check request (MsgID 9, no data) for client 5, request 7, time-out 10000; from offset 8
    // on each byte is XORed with the table of $12345678 (75 CD 25 4B 84 E2 EA F2 ...).
    TskScrambleTable table;
    BuildScrambleTable(0x12345678, table);
    Bytes block = {
        0x09, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, // MsgID, BlockLen: in clear
        0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, // TotalLen, ClientID
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // RequestID, ErrorCode
        0x10, 0x27, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, // Timeout, flags, MsgType
    };
    Bytes scrambled = block;
    ScrambleBlock(scrambled.data(), scrambled.size(), table);
    Bytes expected(block.begin(), block.begin() + 8);
    const std::uint8_t first8[] = {0x75, 0xCD, 0x25, 0x4B, 0x84, 0xE2, 0xEA, 0xF2};
    for (int i = 0; i < 8; ++i)
        expected.push_back(block[8 + i] ^ first8[i]);
    EXPECT_EQ(Bytes(scrambled.begin(), scrambled.begin() + 16), expected);
    EXPECT_EQ(scrambled[8], 0x75);  // 00 xor 75
    EXPECT_EQ(scrambled[12], 0x81); // 05 xor 84
    const Bytes ref = referenceTable(0x12345678);
    for (std::size_t i = 8; i < block.size(); ++i)
        EXPECT_EQ(scrambled[i], block[i] ^ ref[i - 8]) << i;
    // The same operation descrambles.
    ScrambleBlock(scrambled.data(), scrambled.size(), table);
    EXPECT_EQ(scrambled, block);
}

TEST(Scramble, TableRepeatsEvery256Bytes)
{
    TskScrambleTable table;
    BuildScrambleTable(0xCAFEF00D, table);
    Bytes block(8 + 600, 0);
    block[0] = 0x01; // MsgID $0701
    block[1] = 0x07;
    ScrambleBlock(block.data(), block.size(), table);
    for (std::size_t i = 8; i < block.size(); ++i)
        ASSERT_EQ(block[i], table[(i - 8) % 256]) << i;
}

TEST(Scramble, WhichBlocksAreLeftInClear)
{
    TskScrambleTable table;
    BuildScrambleTable(42, table);
    struct Case {
        const char *what;
        Bytes block;
        bool scrambled;
    };
    Bytes attach(72 + 32, 0x33);
    attach[0] = 15;
    attach[1] = attach[2] = attach[3] = 0;
    Bytes request(40, 0x33);
    request[0] = 12;
    request[1] = request[2] = request[3] = 0;
    const Case cases[] = {
        {"attach", attach, false},
        {"ordinary block", request, true},
        {"exactly 8 bytes", Bytes(request.begin(), request.begin() + 8), false},
        {"7 bytes", Bytes(request.begin(), request.begin() + 7), false},
        {"keep-alive", {0x0A, 0, 0, 0}, false},
        {"empty", {}, false},
    };
    for (const auto &c : cases) {
        Bytes copy = c.block;
        ScrambleBlock(copy.data(), copy.size(), table);
        EXPECT_EQ(copy != c.block, c.scrambled) << c.what;
        EXPECT_EQ(IsScrambledBlock(c.block.data(), c.block.size()),
                  c.scrambled || c.block.size() == 8)
            << c.what;
        EXPECT_EQ(
            Bytes(copy.begin(), copy.begin() + std::min<std::size_t>(8, copy.size())),
            Bytes(c.block.begin(), c.block.begin() + std::min<std::size_t>(8, c.block.size())))
            << c.what << ": MsgID and BlockLen stay in clear";
    }
}

TEST(Scramble, CopyLeavesTheSourceUnchanged)
{
    TskScrambleTable table;
    BuildScrambleTable(7, table);
    Bytes block(100, 0x44);
    block[0] = 0x01;
    block[1] = 0x07;
    block[2] = block[3] = 0;
    const Bytes original = block;
    Bytes copy(100);
    ScrambleBlockCopy(block.data(), block.size(), table, copy.data());
    EXPECT_EQ(block, original);
    Bytes inPlace = block;
    ScrambleBlock(inPlace.data(), inPlace.size(), table);
    EXPECT_EQ(copy, inPlace);
}

TEST(Scramble, BuildingWithATableScramblesEveryBlock)
{
    TskScrambleTable table;
    BuildScrambleTable(0x0BADF00D, table);
    TskMsgHeader header;
    header.MsgID = 0x0803;
    header.MsgType = skmtRequest;
    Bytes data(30000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    Bytes plain(MessageWireSize(30000, skcMaxWinsockMsgSize));
    Bytes scrambled(plain.size());
    BuildMessage(header, data.data(), 30000, skcMaxWinsockMsgSize, plain.data());
    BuildMessage(header, data.data(), 30000, skcMaxWinsockMsgSize, scrambled.data(), &table);
    // Each block is scrambled on its own, from its own offset 8.
    ScrambleBlock(plain.data(), 24576, table);
    ScrambleBlock(plain.data() + 24576, plain.size() - 24576, table);
    EXPECT_EQ(scrambled, plain);
}

TEST(Scramble, CodesAndReKeying)
{
    EXPECT_EQ(ScrambleCodeFromTick(123456), 123456u);
    EXPECT_EQ(ScrambleCodeFromTick(0), skcScrambleFallbackCode);
    EXPECT_NE(skcScrambleFallbackCode, 0u);
    // Secure: the listener's code XOR the password hash; otherwise the code unchanged, whatever
    // the hash.
    EXPECT_EQ(AttachScrambleCode(0x12345678, 0x0F0F0F0F, true), 0x1D3B5977u);
    EXPECT_EQ(AttachScrambleCode(0x12345678, 0x0F0F0F0F, false), 0x12345678u);
    // Applied twice (server sends code XOR hash, client XORs its own hash) gives the code back.
    std::uint32_t wire = AttachScrambleCode(0xA5A5A5A5, 0x00C0FFEE, true);
    EXPECT_EQ(AttachScrambleCode(wire, 0x00C0FFEE, true), 0xA5A5A5A5u);
}

TEST(Scramble, AnotherTableGarblesTheHeader)
{
    // How a wrong password shows: the listener descrambles with its own table and reads another
    // ClientID than the one the client sent.
    TskScrambleTable client, server;
    BuildScrambleTable(AttachScrambleCode(1000, 0x1111, true), client);
    BuildScrambleTable(AttachScrambleCode(1000, 0x2222, true), server);
    TskMsgHeader header;
    header.MsgID = sknmCheckSecure;
    header.ClientID = 5;
    header.MsgType = skmtRequest;
    Bytes block(32);
    BuildMessageBlock(header, nullptr, 0, 0, skcMaxWinsockMsgSize, block.data(), &client);
    ScrambleBlock(block.data(), block.size(), server);
    TskMsgHeader seen;
    ASSERT_TRUE(DecodeMsgHeader(block.data(), block.size(), seen));
    EXPECT_EQ(seen.MsgID, sknmCheckSecure);
    EXPECT_EQ(seen.BlockLen, 32);
    EXPECT_NE(seen.ClientID, 5u);
}

} // namespace
