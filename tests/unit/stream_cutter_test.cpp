// The stream cutter: blocks and keep-alives cut from a byte stream by the header's length, over
// reads split anywhere, and every kind of damaged stream ending in a broken cutter (the caller
// hangs up) instead of a stall, an over-read or a crash.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "skllprot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A block laid out by hand: MsgID, BlockLen, then Size - 8 bytes; byte 8 on holds a marker so
// that blocks can be told apart.
Bytes handBlock(std::uint32_t msgID, std::uint32_t blockLen, std::size_t size,
                std::uint8_t marker = 0x5A)
{
    Bytes block(size, marker);
    for (int i = 0; i < 4; ++i) {
        if (static_cast<std::size_t>(i) < size)
            block[i] = static_cast<std::uint8_t>(msgID >> (8 * i));
        if (static_cast<std::size_t>(4 + i) < size)
            block[4 + i] = static_cast<std::uint8_t>(blockLen >> (8 * i));
    }
    return block;
}

Bytes block(std::uint32_t msgID, std::uint32_t blockLen, std::uint8_t marker = 0x5A)
{
    return handBlock(msgID, blockLen, blockLen, marker);
}

const Bytes keepAlive = {0x0A, 0x00, 0x00, 0x00};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What the receiver saw: "K" for a keep-alive, the block's bytes for a block.
struct Recorder {
    std::vector<Bytes> events;
    TskCutResult Feed(TskStreamCutter &cutter, const Bytes &bytes)
    {
        EXPECT_EQ(cutter.Append(bytes.data(), bytes.size()), bytes.size());
        return Cut(cutter);
    }
    TskCutResult Cut(TskStreamCutter &cutter)
    {
        return cutter.Cut([&] { events.push_back(Bytes{'K'}); },
                          [&](std::uint8_t *data, std::int32_t len) {
                              events.emplace_back(data, data + len);
                              return true;
                          });
    }
};

TEST(StreamCutter, KeepAliveBlockAndPartOfTheNextInOneRead)
{
    Bytes first = block(0x0701, 40, 0x11);
    Bytes next = block(0x0702, 50, 0x22);
    TskStreamCutter cutter;
    Recorder rec;
    Bytes read1 = concat({keepAlive, first, Bytes(next.begin(), next.begin() + 10)});
    EXPECT_EQ(rec.Feed(cutter, read1), TskCutResult::Ok);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0], Bytes{'K'});
    EXPECT_EQ(rec.events[1], first);
    EXPECT_EQ(cutter.FillCount(), 10u); // the 10 bytes wait for the rest

    EXPECT_EQ(rec.Feed(cutter, Bytes(next.begin() + 10, next.end())), TskCutResult::Ok);
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[2], next);
    EXPECT_EQ(cutter.FillCount(), 0u);
}

TEST(StreamCutter, SameEventsWhereverTheReadsSplitTheStream)
{
    const Bytes stream = concat({keepAlive, block(0x0701, 40, 0x11), keepAlive, keepAlive,
                                 block(0x0702, 100, 0x22), block(9, 32, 0x33), keepAlive});
    const std::vector<Bytes> expected = {Bytes{'K'}, block(0x0701, 40, 0x11),  Bytes{'K'},
                                         Bytes{'K'}, block(0x0702, 100, 0x22), block(9, 32, 0x33),
                                         Bytes{'K'}};
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        TskStreamCutter cutter;
        Recorder rec;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            std::size_t n = std::min(chunk, stream.size() - at);
            ASSERT_EQ(rec.Feed(cutter, Bytes(stream.begin() + at, stream.begin() + at + n)),
                      TskCutResult::Ok);
        }
        EXPECT_EQ(rec.events, expected) << "chunk " << chunk;
        EXPECT_EQ(cutter.FillCount(), 0u);
    }
}

TEST(StreamCutter, DamagedStreamsBreakTheCutter)
{
    struct Case {
        const char *what;
        Bytes stream;
        TskCutResult result;
        std::size_t delivered; // events before the damage
        std::int32_t badLen;
    };
    const Case cases[] = {
        {"zero length", handBlock(0x0701, 0, 32), TskCutResult::BadBlockLen, 0, 0},
        {"length 31", handBlock(0x0701, 31, 31), TskCutResult::BadBlockLen, 0, 31},
        {"length 1 in 8 bytes", handBlock(0x0701, 1, 8), TskCutResult::BadBlockLen, 0, 1},
        {"negative length", handBlock(0x0701, 0xFFFFFFF0, 40), TskCutResult::BadBlockLen, 0, -16},
        {"one over the maximum", handBlock(0x0701, 24577, 100), TskCutResult::BadBlockLen, 0,
         24577},
        {"huge length", handBlock(0x0701, 0x7FFFFFFF, 100), TskCutResult::BadBlockLen, 0,
         0x7FFFFFFF},
        {"garbage after a good block",
         concat({block(0x0701, 40), keepAlive, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x00, 0x00, 0x00}}),
         TskCutResult::BadBlockLen, 2, 1},
        // Not damage: a header still incomplete just waits for more.
        {"short header", handBlock(0x0701, 40, 6), TskCutResult::Ok, 0, 0},
        {"partial keep-alive", {0x0A, 0x00}, TskCutResult::Ok, 0, 0},
        {"nothing", {}, TskCutResult::Ok, 0, 0},
    };
    for (const auto &c : cases) {
        TskStreamCutter cutter;
        Recorder rec;
        EXPECT_EQ(rec.Feed(cutter, c.stream), c.result) << c.what;
        EXPECT_EQ(rec.events.size(), c.delivered) << c.what;
        EXPECT_EQ(cutter.BadBlockLen(), c.badLen) << c.what;
        EXPECT_EQ(cutter.Broken(), c.result != TskCutResult::Ok) << c.what;
        if (c.result == TskCutResult::Ok)
            continue;
        // Broken for good: a good block that follows is never delivered.
        EXPECT_EQ(rec.Feed(cutter, Bytes{}), c.result) << c.what;
        cutter.Append(keepAlive.data(), 0);
        EXPECT_EQ(rec.Cut(cutter), c.result) << c.what;
        EXPECT_EQ(rec.events.size(), c.delivered) << c.what;
    }
}

TEST(StreamCutter, BadLengthIsSeenBeforeTheRestOfTheHeader)
{
    // Only 8 bytes have come; waiting for 24 more behind a length of 3 could wait for ever.
    TskStreamCutter cutter;
    Recorder rec;
    EXPECT_EQ(rec.Feed(cutter, handBlock(0x0701, 3, 8)), TskCutResult::BadBlockLen);
}

TEST(StreamCutter, BlocksOfTheLargestSizeNeverStallAFullBuffer)
{
    // Three maximum blocks and keep-alives, read as a socket would: at most FreeCount() a time.
    const Bytes stream = concat({block(0x0701, 24576, 1), keepAlive, block(0x0702, 24576, 2),
                                 block(0x0703, 24576, 3), keepAlive});
    TskStreamCutter cutter;
    Recorder rec;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t n = std::min(cutter.FreeCount(), stream.size() - at);
        ASSERT_GT(n, 0u) << "no room to read at " << at;
        std::copy_n(stream.begin() + at, n, cutter.FreeSpace());
        cutter.Commit(n);
        at += n;
        ASSERT_EQ(rec.Cut(cutter), TskCutResult::Ok);
    }
    ASSERT_EQ(rec.events.size(), 5u);
    EXPECT_EQ(rec.events[2], block(0x0702, 24576, 2));
    EXPECT_EQ(cutter.FillCount(), 0u);
}

TEST(StreamCutter, MaximumIsAParameter)
{
    TskStreamCutter cutter(skcMaxSUPMsgSize);
    Recorder rec;
    EXPECT_EQ(rec.Feed(cutter, block(0x0701, 65536)), TskCutResult::Ok);
    EXPECT_EQ(rec.events.size(), 1u);
    TskStreamCutter small(64);
    EXPECT_EQ(rec.Feed(small, handBlock(0x0701, 65, 64)), TskCutResult::BadBlockLen);
}

TEST(StreamCutter, ABufferOfSeveralBlocksTakesThemInOneReadButNoLargerBlock)
{
    // Room for four of the largest blocks: one read takes three of them and keep-alives whole,
    // yet a block one byte over the largest is refused as with a buffer of one block.
    TskStreamCutter cutter(skcMaxWinsockMsgSize, 4 * skcMaxWinsockMsgSize);
    EXPECT_EQ(cutter.MaxMessageSize(), skcMaxWinsockMsgSize);
    EXPECT_EQ(cutter.FreeCount(), 4u * skcMaxWinsockMsgSize);
    const Bytes stream = concat({block(0x0701, 24576, 1), keepAlive, block(0x0702, 24576, 2),
                                 block(0x0703, 14944, 3), keepAlive});
    Recorder rec;
    EXPECT_EQ(rec.Feed(cutter, stream), TskCutResult::Ok);
    ASSERT_EQ(rec.events.size(), 5u);
    EXPECT_EQ(rec.events[3], block(0x0703, 14944, 3));
    EXPECT_EQ(cutter.FillCount(), 0u);

    EXPECT_EQ(rec.Feed(cutter, handBlock(0x0704, 24577, 24577)), TskCutResult::BadBlockLen);
    EXPECT_EQ(cutter.BadBlockLen(), 24577);
    EXPECT_EQ(rec.events.size(), 5u);
    // A buffer asked smaller than the largest block still holds one.
    EXPECT_EQ(TskStreamCutter(64, 16).FreeCount(), 64u);
}

TEST(StreamCutter, AppendNeverOverfills)
{
    TskStreamCutter cutter(64);
    Bytes big(100, 0x01);
    EXPECT_EQ(cutter.Append(big.data(), big.size()), 64u);
    EXPECT_EQ(cutter.FreeCount(), 0u);
    cutter.Commit(10); // nothing more fits
    EXPECT_EQ(cutter.FillCount(), 64u);
}

TEST(StreamCutter, BlockNotTakenBreaksTheCutterAndStaysUnconsumed)
{
    TskStreamCutter cutter;
    Bytes stream = concat({block(0x0701, 40, 0x11), block(0x0702, 40, 0x22)});
    cutter.Append(stream.data(), stream.size());
    int offered = 0;
    TskCutResult result = cutter.Cut([] {},
                                     [&](std::uint8_t *, std::int32_t) {
                                         ++offered;
                                         return offered == 1; // the second is refused
                                     });
    EXPECT_EQ(result, TskCutResult::Refused);
    EXPECT_EQ(offered, 2);
    EXPECT_EQ(cutter.FillCount(), 40u); // the taken block was removed, the refused one kept
    EXPECT_EQ(cutter.Cut([] {}, [&](std::uint8_t *, std::int32_t) { return ++offered > 0; }),
              TskCutResult::Refused);
    EXPECT_EQ(offered, 2); // never offered again
}

TEST(StreamCutter, ReceiverThatThrowsBreaksTheCutter)
{
    TskStreamCutter cutter;
    Bytes stream = concat({keepAlive, block(0x0701, 40), block(0x0702, 40)});
    cutter.Append(stream.data(), stream.size());
    int keepAlives = 0;
    EXPECT_THROW(cutter.Cut([&] { ++keepAlives; },
                            [](std::uint8_t *, std::int32_t) -> bool {
                                throw std::runtime_error("no memory");
                            }),
                 std::runtime_error);
    EXPECT_EQ(keepAlives, 1);
    EXPECT_EQ(cutter.Status(), TskCutResult::Refused);
    EXPECT_EQ(cutter.FillCount(), 80u); // the keep-alive before it was consumed
}

TEST(StreamCutter, ReceiverDescramblesInPlace)
{
    TskScrambleTable table;
    BuildScrambleTable(0x12345678, table);
    TskMsgHeader header;
    header.MsgID = 0x0701;
    header.ClientID = 77;
    header.RequestID = 5;
    header.MsgType = skmtReply;
    const Bytes data = {1, 2, 3, 4, 5};
    Bytes wire(MessageWireSize(5, skcMaxWinsockMsgSize));
    BuildMessage(header, data.data(), 5, skcMaxWinsockMsgSize, wire.data(), &table);

    TskStreamCutter cutter;
    cutter.Append(wire.data(), wire.size());
    TskMsgHeader got;
    Bytes body;
    EXPECT_EQ(cutter.Cut([] {},
                         [&](std::uint8_t *block, std::int32_t len) {
                             ScrambleBlock(block, static_cast<std::size_t>(len), table);
                             EXPECT_TRUE(DecodeMsgHeader(block, len, got));
                             body.assign(block + 32, block + len);
                             return true;
                         }),
              TskCutResult::Ok);
    EXPECT_EQ(got.ClientID, 77u);
    EXPECT_EQ(got.TotalLen, 5);
    EXPECT_EQ(body, data);
}

} // namespace
