// Bundle replies (message 255): the replies they carry, in order, and the damaged bundles that
// must be refused rather than walked.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "skmsgcat.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// A sub-record head: MsgID, Length (head included), ErrorCode u16, Kind, one unread byte.
Bytes head(std::uint32_t msgID, std::uint32_t length, std::uint16_t error = 0,
           std::uint8_t kind = 0)
{
    return cat(
        {le32(msgID),
         le32(length),
         {static_cast<std::uint8_t>(error), static_cast<std::uint8_t>(error >> 8), kind, 0xEE}});
}

const Bytes kRecord = {1, 2, 3, 4, 5};
const Bytes kBookmark = {0xB1, 0xB2, 0xB3};

TEST(MessageBundle, CarriesRepliesInBundleOrder)
{
    const Bytes bundle = cat({head(sknmRecordGetNext, 17), kRecord, head(sknmCursorGetBookmark, 15),
                              kBookmark, head(sknmCursorSetToBegin, 12)});
    std::vector<TskBundledReply> replies;
    ASSERT_EQ(UnpackBundle(bundle, replies), 0);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], (TskBundledReply{sknmRecordGetNext, 0, 0, kRecord}));
    EXPECT_EQ(replies[1], (TskBundledReply{sknmCursorGetBookmark, 0, 0, kBookmark}));
    // A sub-record of exactly 12 bytes is a reply without a body.
    EXPECT_EQ(replies[2].MsgID, sknmCursorSetToBegin);
    EXPECT_TRUE(replies[2].Body.empty());

    TskMessageBody encoded;
    ASSERT_EQ(EncodeBundle(replies, encoded), 0);
    Bytes expected = bundle;
    for (std::size_t at : {11u, 11u + 17u, 11u + 17u + 15u})
        expected[at] = 0; // the unread byte is written as 0
    EXPECT_EQ(encoded, expected);
}

TEST(MessageBundle, AFailedFirstReplyIsTheOnlyOneTaken)
{
    // 8706 ($2202) "At end of table." on the first reply: the rest is not walked, so even a
    // damaged tail does not matter.
    const Bytes first = cat({head(sknmRecordGetNext, 12, 8706), head(sknmCursorGetBookmark, 3)});
    std::vector<TskBundledReply> replies;
    ASSERT_EQ(UnpackBundle(first, replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].ErrorCode, 8706);

    // A failure in a later reply does not stop the walk; the 16-bit code is read unsigned.
    const Bytes later = cat({head(sknmRecordGetNext, 17), kRecord,
                             head(sknmCursorGetBookmark, 12, 0xD501), head(sknmCursorClose, 12)});
    ASSERT_EQ(UnpackBundle(later, replies), 0);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1].ErrorCode, 0xD501);
}

TEST(MessageBundle, ANonZeroKindIsDeliveredAsPlainBytes)
{
    const Bytes bundle = cat({head(sknmSQLPrepare, 17, 0, 1), kRecord});
    std::vector<TskBundledReply> replies;
    ASSERT_EQ(UnpackBundle(bundle, replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Kind, 1);
    EXPECT_EQ(replies[0].Body, TskByteView(kRecord));
}

TEST(MessageBundle, DamagedBundlesAreRefusedWhole)
{
    const Bytes good = cat({head(sknmRecordGetNext, 17), kRecord});
    struct Case {
        const char *what;
        Bytes bundle;
    };
    const Case cases[] = {
        {"empty", {}},
        {"length 0 (would never advance)", cat({good, head(sknmCursorClose, 0)})},
        {"length below the head", cat({good, head(sknmCursorClose, 11)})},
        {"length past the body", cat({good, head(sknmCursorClose, 13)})},
        {"huge length", cat({good, head(sknmCursorClose, 0xFFFFFFFF)})},
        {"truncated head", cat({good, {0x01, 0x07, 0x00}})},
        {"nested bundle", cat({head(sknmBundle, 12)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TskBundledReply> replies = {TskBundledReply{1, 0, 0, {}}};
        EXPECT_EQ(UnpackBundle(c.bundle, replies), skcInvalidParameter);
        EXPECT_EQ(replies.size(), 1u); // left as it was
    }
}

TEST(MessageBundle, EncodingRefusesWhatTheLayoutCannotCarry)
{
    TskMessageBody body;
    EXPECT_EQ(EncodeBundle({}, body), skcInvalidParameter);
    const TskBundledReply cases[] = {
        {sknmBundle, 0, 0, {}},
        {sknmCursorClose, 65536, 0, {}},
        {sknmCursorClose, -1, 0, {}},
    };
    for (const TskBundledReply &reply : cases) {
        EXPECT_EQ(EncodeBundle(std::span(&reply, 1), body), skcInvalidParameter);
        EXPECT_TRUE(body.empty());
    }
}

} // namespace
