// The body of the request for the wire additions and of its reply, written from its layout, and
// what a client takes as granted from each kind of answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "skwireadd.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decoding the body 0x02 gives skwaCountSlices, so that flag is bit 1, beside the bits 0, 2 and 3
// that the encoded body shows for the other three flags.
TEST(WireAdditions, TheBodyIsTheVersionTheWordCountAndTheBits)
{
    // +0 version 1, +2 one word, +4 the bits 0, 2 and 3.
    EXPECT_EQ(EncodeWireAdditions(skwaRecordBookmark | skwaFilterContains | skwaWorkNotices),
              (Bytes{1, 0, 1, 0, 0x0D, 0, 0, 0}));
    TskWireAdditions read = 0;
    ASSERT_TRUE(DecodeWireAdditions(Bytes{1, 0, 1, 0, 0x02, 0, 0, 0}, read));
    EXPECT_EQ(read, skwaCountSlices);
}

// A head of version 2 with a count of 2 is accepted. Only the first word is read, so the all-ones
// second word adds none of its bits to the result.
TEST(WireAdditions, ALaterVersionWithMoreWordsReadsItsFirstWord)
{
    TskWireAdditions read = 0;
    ASSERT_TRUE(
        DecodeWireAdditions(Bytes{2, 0, 2, 0, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, read));
    EXPECT_EQ(read, skwaRecordBookmark);
}

TEST(WireAdditions, ABodyOfAnyOtherShapeIsRefused)
{
    // Every case must be refused, and it must also leave read at 0 although read starts at 0xFF,
    // so a refusal clears the output rather than leaving it untouched.
    const struct {
        const char *what;
        Bytes body;
    } cases[] = {
        {"empty", {}},
        {"the head alone", {1, 0, 1, 0}},
        {"a word cut short", {1, 0, 1, 0, 1, 0, 0}},
        {"a byte too many", {1, 0, 1, 0, 1, 0, 0, 0, 0}},
        {"version 0", {0, 0, 1, 0, 1, 0, 0, 0}},
        {"no word", {1, 0, 0, 0}},
        {"nine words", Bytes(4 + 9 * 4, 0)},
        {"a bare record count", {7, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body = c.body;
        // Only the "nine words" case is 40 bytes long (a 4-byte head and nine 4-byte words, all
        // zero), so setting bytes 0 and 2 makes it version 1 with a count of 9. That count is
        // refused even though all nine words are present.
        if (body.size() == 40) // "nine words": version 1, count 9
            body[0] = 1, body[2] = 9;
        TskWireAdditions read = 0xFF;
        EXPECT_FALSE(DecodeWireAdditions(body, read));
        EXPECT_EQ(read, 0u);
    }
}

TEST(WireAdditions, AClientTakesOnlyWhatAWellFormedAnswerGrantsOfWhatItAsked)
{
    // Two flags are asked for. A nonzero error code grants nothing, whatever the body holds, and
    // so does a body that fails to decode. A grant that names a flag outside what was asked yields
    // 0, not the overlap with what was asked.
    const TskWireAdditions asked = skwaRecordBookmark | skwaCountSlices;
    const struct {
        const char *what;
        std::int32_t errorCode;
        Bytes body;
        TskWireAdditions granted;
    } cases[] = {
        {"granted as asked", 0, EncodeWireAdditions(asked), asked},
        {"granted in part", 0, EncodeWireAdditions(skwaCountSlices), skwaCountSlices},
        {"refused with an error code", 12289, EncodeWireAdditions(asked), 0},
        {"answered with no body", 0, {}, 0},
        {"answered with another body", 0, {1, 0, 0, 0}, 0},
        {"granted what was not asked", 0, EncodeWireAdditions(asked | skwaFilterContains), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GrantedWireAdditions(asked, c.errorCode, c.body), c.granted);
    }
}

} // namespace
