// Message blocks: the 32-byte header layout, splitting a message into parts, the keep-alive value
// and whole payloads (single user). Golden bytes are written from the block layout by hand.
#include <gtest/gtest.h>

#include <vector>

#include "skllprot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the buffer with i * 7 + 3 wrapped to a byte, so neighbouring bytes differ and a block
// copied from the wrong offset shows. For example, bytes 0, 1 and 2 are 3, 10 and 17. Because 7 is
// odd, the pattern only repeats after 256 bytes.
Bytes pattern(std::size_t size)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

// Every header field is written little-endian at a fixed offset in a 32-byte block. The last four
// bytes are single-byte fields, and the reserved byte at offset 30 must come out as 0.
TEST(MessageBlock, HeaderFieldsAtTheirOffsets)
{
    TskMsgHeader header;
    header.MsgID = 0x0701;
    header.BlockLen = 40;
    header.TotalLen = 8;
    header.ClientID = 0x11223344;
    header.RequestID = 0xA0B0C0D0;
    header.ErrorCode = 0;
    header.Timeout = 10000;
    header.FirstPart = true;
    header.LastPart = true;
    header.MsgType = skmtRequest;
    const Bytes expected = {
        0x01, 0x07, 0x00, 0x00, // MsgID
        0x28, 0x00, 0x00, 0x00, // BlockLen 40
        0x08, 0x00, 0x00, 0x00, // TotalLen 8
        0x44, 0x33, 0x22, 0x11, // ClientID
        0xD0, 0xC0, 0xB0, 0xA0, // RequestID
        0x00, 0x00, 0x00, 0x00, // ErrorCode
        0x10, 0x27, 0x00, 0x00, // Timeout 10000
        0x01, 0x01, 0x00, 0x01, // FirstPart, LastPart, reserved, MsgType request
    };
    // The output is pre-filled with 0xEE, so any of the 32 bytes that EncodeMsgHeader left
    // unwritten would fail the comparison.
    Bytes out(32, 0xEE);
    EncodeMsgHeader(header, out.data());
    EXPECT_EQ(out, expected);
}

// Decoding reads TotalLen and ErrorCode as signed and ClientID and RequestID as unsigned. It takes
// a part flag byte of 0 as false, and it must ignore whatever sits in the reserved byte.
TEST(MessageBlock, DecodesAReplyHeader)
{
    const Bytes bytes = {
        0x01, 0x07, 0x00, 0x00, // MsgID $0701
        0x20, 0x00, 0x00, 0x00, // BlockLen 32
        0xFF, 0xFF, 0xFF, 0xFF, // TotalLen -1 (signed on the wire)
        0x05, 0x00, 0x00, 0x00, // ClientID 5
        0x07, 0x00, 0x00, 0x80, // RequestID $80000007 (unsigned)
        0x02, 0x22, 0x00, 0x00, // ErrorCode 8706
        0x00, 0x00, 0x00, 0x00, // Timeout 0
        0x00, 0x01, 0x9C, 0x02, // not first, last, reserved ignored, MsgType reply
    };
    TskMsgHeader header;
    // DecodeMsgHeader takes a pointer and a byte count and reports success as a bool, filling the
    // struct only when it succeeds.
    ASSERT_TRUE(DecodeMsgHeader(bytes.data(), bytes.size(), header));
    EXPECT_EQ(header.MsgID, 0x0701u);
    EXPECT_EQ(header.BlockLen, 32);
    EXPECT_EQ(header.TotalLen, -1);
    EXPECT_EQ(header.ClientID, 5u);
    EXPECT_EQ(header.RequestID, 0x80000007u);
    EXPECT_EQ(header.ErrorCode, 8706);
    EXPECT_EQ(header.Timeout, 0);
    EXPECT_FALSE(header.FirstPart);
    EXPECT_TRUE(header.LastPart);
    EXPECT_EQ(header.MsgType, skmtReply);
}

TEST(MessageBlock, ShortHeaderIsRefusedAndLeavesTheOutputAlone)
{
    Bytes bytes(31, 0x01);
    TskMsgHeader header;
    header.MsgID = 99;
    // 31 bytes is one short of a header, so the call fails, and MsgID keeping its earlier value 99
    // shows that nothing was written on failure.
    EXPECT_FALSE(DecodeMsgHeader(bytes.data(), bytes.size(), header));
    EXPECT_EQ(header.MsgID, 99u);
    // A null pointer with a count of zero is refused in the same way as a short buffer.
    EXPECT_FALSE(DecodeMsgHeader(nullptr, 0, header));
}

// Sets only the fields a caller chooses. BlockLen, TotalLen and the part flags are left to the
// builders, and the tests compare what the builders write for them.
TskMsgHeader requestHeader()
{
    TskMsgHeader header;
    header.MsgID = 0x0802;
    header.ClientID = 0x01020304;
    header.RequestID = 0x0A0B0C0D;
    header.Timeout = 10000;
    header.MsgType = skmtRequest;
    return header;
}

TEST(MessageBlock, EmptyMessageIsOneBareHeaderWithBothFlags)
{
    Bytes block(skcMaxWinsockMsgSize);
    // The arguments run header, data, data length, offset into the data, block maximum and output.
    // The result is the number of bytes written to the block.
    std::int32_t blockLen =
        BuildMessageBlock(requestHeader(), nullptr, 0, 0, skcMaxWinsockMsgSize, block.data());
    // An empty message still needs one block, so the result is the bare 32-byte header, with
    // TotalLen 0 and both FirstPart and LastPart set.
    ASSERT_EQ(blockLen, 32);
    const Bytes expected = {
        0x02, 0x08, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x00, 0x00,
        0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01,
    };
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 32), expected);
    EXPECT_EQ(MessageBlockCount(0, skcMaxWinsockMsgSize), 1);
    // The wire size of an empty message is one header: 32 bytes.
    EXPECT_EQ(MessageWireSize(0, skcMaxWinsockMsgSize), 32u);
}

// Each block carries at most the maximum less the 32-byte header. The cases imply a maximum of
// 24576, so each block holds 24544 data bytes. For 64000 bytes, two full blocks take 49088, and
// the remaining 14912 plus a header give 14944.
TEST(MessageBlock, SplitsAtTheSocketMaximum)
{
    struct Case {
        std::int32_t dataLen;
        std::vector<std::int32_t> blockLens;
    };
    // Each boundary is tested on both sides. 24544 bytes fit one block exactly, while 24545 push a
    // single byte into a 33-byte second block.
    const Case cases[] = {
        {1, {33}},
        {24544, {24576}},
        {24545, {24576, 33}},
        {49088, {24576, 24576}},
        {49089, {24576, 24576, 33}},
        {64000, {24576, 24576, 14944}},
    };
    for (const auto &c : cases) {
        Bytes data = pattern(static_cast<std::size_t>(c.dataLen));
        std::vector<std::int32_t> seen;
        Bytes buffer(skcMaxWinsockMsgSize);
        // SendMessageBlocks builds each block in turn into the caller's buffer and hands it to the
        // callback. A callback result of 0 lets it go on to the next block.
        TskResult result =
            SendMessageBlocks(requestHeader(), data.data(), c.dataLen, skcMaxWinsockMsgSize,
                              buffer.data(), [&](const std::uint8_t *block, std::int32_t blockLen) {
                                  seen.push_back(blockLen);
                                  return TskResult{0};
                              });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(seen, c.blockLens) << c.dataLen;
        // The block count must agree with the number of blocks actually sent.
        EXPECT_EQ(MessageBlockCount(c.dataLen, skcMaxWinsockMsgSize),
                  static_cast<std::int32_t>(c.blockLens.size()));
        // The wire size is the sum of the block lengths, which is the data length plus 32 for each
        // block.
        std::size_t wire = 0;
        for (auto len : c.blockLens)
            wire += static_cast<std::size_t>(len);
        EXPECT_EQ(MessageWireSize(c.dataLen, skcMaxWinsockMsgSize), wire);
    }
}

TEST(MessageBlock, TwoPartMessageHeadersAndData)
{
    const std::int32_t dataLen = 24545;
    Bytes data = pattern(dataLen);
    // MessageWireSize sizes one buffer for all the blocks laid back to back. For 24545 bytes that
    // is a full block plus 33.
    Bytes wire(MessageWireSize(dataLen, skcMaxWinsockMsgSize));
    ASSERT_EQ(wire.size(), 24576u + 33u);
    // BuildMessage writes every block into that buffer and returns the total it wrote, which must
    // fill the buffer exactly.
    ASSERT_EQ(
        BuildMessage(requestHeader(), data.data(), dataLen, skcMaxWinsockMsgSize, wire.data()),
        wire.size());
    // First block: BlockLen 24576 ($6000), TotalLen 24545 ($5FE1), first 1, last 0.
    const Bytes first = {
        0x02, 0x08, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0xE1, 0x5F, 0x00,
        0x00, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x00, 0x00,
        0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01,
    };
    // Every block repeats the whole message's TotalLen. Only BlockLen and the two part flags
    // change from block to block.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 32), first);
    // The first block's body is the first 24544 data bytes: the block length less its header.
    EXPECT_EQ(Bytes(wire.begin() + 32, wire.begin() + 24576),
              Bytes(data.begin(), data.begin() + 24544));
    // Second block: BlockLen 33, the same TotalLen, first 0, last 1, the one remaining byte.
    const Bytes second = {
        0x02, 0x08, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0xE1, 0x5F, 0x00,
        0x00, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x00, 0x00,
        0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
    };
    // The second block begins right after the first, at 24576, with no padding between them.
    EXPECT_EQ(Bytes(wire.begin() + 24576, wire.begin() + 24576 + 32), second);
    // The last wire byte is the one data byte left over for the second block.
    EXPECT_EQ(wire.back(), data.back());
}

TEST(MessageBlock, MaximumIsAParameter)
{
    // Over single user the part is 65504 bytes: one block of 65536, one byte more gives two.
    EXPECT_EQ(MessageBlockCount(65504, skcMaxSUPMsgSize), 1);
    EXPECT_EQ(MessageBlockCount(65505, skcMaxSUPMsgSize), 2);
    Bytes data = pattern(65505);
    Bytes buffer(skcMaxSUPMsgSize);
    std::vector<std::int32_t> seen;
    // The same splitting is run with a larger maximum. The buffer is sized to that maximum because
    // each block is built whole in it before being handed on.
    SendMessageBlocks(requestHeader(), data.data(), 65505, skcMaxSUPMsgSize, buffer.data(),
                      [&](const std::uint8_t *, std::int32_t blockLen) {
                          seen.push_back(blockLen);
                          return TskResult{0};
                      });
    EXPECT_EQ(seen, (std::vector<std::int32_t>{65536, 33}));
}

TEST(MessageBlock, LaterPartsCarryTheFlagsOfTheirPosition)
{
    // A request resumed at a later offset starts with FirstPart 0.
    Bytes data = pattern(100);
    Bytes block(64);
    // An offset of 32 with a maximum of 64 gives a full 64-byte block holding data[32..63]. It is
    // not first because the offset is not 0, and it is not last because 32 + 32 is still short of
    // 100.
    ASSERT_EQ(BuildMessageBlock(requestHeader(), data.data(), 100, 32, 64, block.data()), 64);
    EXPECT_EQ(block[skoFirstPart], 0);
    EXPECT_EQ(block[skoLastPart], 0);
    // The body starts with the byte at the offset, not with data[0].
    EXPECT_EQ(block[32], data[32]);
    // At offset 96 only 4 bytes remain, so the block is 32 + 4 = 36 bytes and LastPart is set.
    ASSERT_EQ(BuildMessageBlock(requestHeader(), data.data(), 100, 96, 64, block.data()), 36);
    EXPECT_EQ(block[skoFirstPart], 0);
    EXPECT_EQ(block[skoLastPart], 1);
}

TEST(MessageBlock, SendStopsAtTheFirstFailure)
{
    // 49090 bytes split as 24544 + 24544 + 2, so three blocks would be needed.
    Bytes data = pattern(24545 * 2);
    Bytes buffer(skcMaxWinsockMsgSize);
    int calls = 0;
    TskResult result =
        SendMessageBlocks(requestHeader(), data.data(), 24545 * 2, skcMaxWinsockMsgSize,
                          buffer.data(), [&](const std::uint8_t *, std::int32_t) {
                              ++calls;
                              // The callback fails on its second call. SendMessageBlocks must
                              // return that code unchanged and make no further calls.
                              return calls == 2 ? TskResult{292} : TskResult{0};
                          });
    EXPECT_EQ(result, 292);
    EXPECT_EQ(calls, 2); // the third part is never sent
}

TEST(MessageBlock, ImpossibleArgumentsSendNothing)
{
    Bytes buffer(64);
    int calls = 0;
    auto count = [&](const std::uint8_t *, std::int32_t) {
        ++calls;
        return TskResult{0};
    };
    // A negative data length is refused with 293 before any block is built.
    EXPECT_EQ(SendMessageBlocks(requestHeader(), nullptr, -5, 64, buffer.data(), count), 293);
    // A maximum of 32 leaves no room for data after the header, so the call is refused with 293 in
    // the same way.
    EXPECT_EQ(SendMessageBlocks(requestHeader(), nullptr, 0, 32, buffer.data(), count), 293);
    EXPECT_EQ(calls, 0);
    // An offset equal to a non-zero data length leaves nothing to send, so no block is built and
    // the result is 0. Contrast the empty message, where offset 0 with length 0 gives a 32-byte
    // block.
    EXPECT_EQ(BuildMessageBlock(requestHeader(), buffer.data(), 10, 10, 64, buffer.data()), 0);
    // A non-zero length with no data pointer builds nothing.
    EXPECT_EQ(BuildMessageBlock(requestHeader(), nullptr, 10, 0, 64, buffer.data()), 0);
    // A negative data length has no wire size.
    EXPECT_EQ(MessageWireSize(-1, 64), 0u);
}

TEST(MessageBlock, KeepAliveIsTheBareValueTen)
{
    std::uint8_t out[4] = {};
    // The keep-alive is the 32-bit value 10 written little-endian, with no header.
    EncodeKeepAlive(out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x0A, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(IsKeepAlive(out, 4));
    const Bytes eight = {0x0A, 0, 0, 0, 0x0A, 0, 0, 0};
    // IsKeepAlive needs exactly four bytes, so two keep-alive values sent together are not one.
    EXPECT_FALSE(IsKeepAlive(eight.data(), 8));
}

// Writes only MsgID at bytes 0 to 3 and BlockLen at bytes 4 to 7, both little-endian, and leaves
// the rest zero. The bounds checks let a block shorter than 8 bytes hold part of those fields.
Bytes handBlock(std::uint32_t msgID, std::uint32_t blockLen, std::size_t size)
{
    Bytes block(size, 0);
    for (int i = 0; i < 4; ++i) {
        if (static_cast<std::size_t>(i) < size)
            block[i] = static_cast<std::uint8_t>(msgID >> (8 * i));
        if (static_cast<std::size_t>(4 + i) < size)
            block[4 + i] = static_cast<std::uint8_t>(blockLen >> (8 * i));
    }
    return block;
}

// ClassifyPayload takes a pointer, size and maximum. Four bytes holding 10 are a keep-alive. A
// block needs at least 32 bytes and a BlockLen equal to the payload size, and that BlockLen, read
// signed, must be neither negative nor above the maximum. 0xFFFFFFFF reads as -1, so it is
// refused, while 65536 is accepted and 65537 is not.
TEST(MessageBlock, WholePayloadsAreClassifiedBeforeUse)
{
    struct Case {
        const char *what;
        Bytes payload;
        TskPayloadKind kind;
    };
    const Case cases[] = {
        {"keep-alive", {0x0A, 0, 0, 0}, TskPayloadKind::KeepAlive},
        {"4 bytes not 10", {0x0B, 0, 0, 0}, TskPayloadKind::Malformed},
        {"empty", {}, TskPayloadKind::Malformed},
        {"31 bytes", handBlock(0x0701, 31, 31), TskPayloadKind::Malformed},
        {"bare header", handBlock(0x0701, 32, 32), TskPayloadKind::Block},
        {"longer than BlockLen", handBlock(0x0701, 32, 40), TskPayloadKind::Malformed},
        {"shorter than BlockLen", handBlock(0x0701, 40, 32), TskPayloadKind::Malformed},
        {"negative BlockLen", handBlock(0x0701, 0xFFFFFFFF, 32), TskPayloadKind::Malformed},
        {"largest", handBlock(0x0701, 65536, 65536), TskPayloadKind::Block},
        {"too large", handBlock(0x0701, 65537, 65537), TskPayloadKind::Malformed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ClassifyPayload(c.payload.data(), c.payload.size(), skcMaxSUPMsgSize), c.kind)
            << c.what;
}

} // namespace
