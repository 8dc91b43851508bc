// The message queue: reassembly of message parts, the order complete messages come out in,
// the limits on what a peer can make it hold, and bundle replies unpacked from golden bytes
// written from the bundle layout (empty and malformed bundles included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "skdtmsgq.h"
#include "skerry_units.h"
#include "skunits.h"
#include "win/Sync.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given into one buffer, which is how the bundle bodies below are
// laid out piece by piece; an empty list gives an empty buffer.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Little-endian, low byte first: each cast keeps the low 8 bits of the shifted value, so 0x0801
// gives {0x01, 0x08, 0x00, 0x00}.
Bytes le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The 16-bit form of le32, low byte first: 0x2202 gives {0x02, 0x22}.
Bytes le16(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Copies the message body into a vector so EXPECT_EQ can compare it with a literal and print both
// sides on failure.
Bytes BodyOf(const TskDataMessage &m)
{
    return Bytes(m.Body().begin(), m.Body().end());
}

// Owns one heap queue for the length of a test and hands it back through Free rather than delete;
// tests pass it by reference and reach the queue through operator->.
struct Queue {
    TskDataMessageQueue *q = new TskDataMessageQueue;
    ~Queue() { q->Free(); }
    TskDataMessageQueue *operator->() const { return q; }
};

// One whole message put in as a reply is put in by the proxy client.
TskDataMessage *PutWhole(Queue &q, std::uint32_t msgID, const Bytes &body, TskResult error = 0)
{
    // Part length equals total length, so the message is complete in its first part and goes
    // straight to the completed list, never to the pending ones. It is put in with client 7,
    // request 0 and no time-out, which is why replies unpacked from a bundle are expected with
    // client 7 and request 0.
    return q->AddFirstPart(msgID, 7, 0, 0, error, body.data(),
                           static_cast<std::int32_t>(body.size()),
                           static_cast<std::int32_t>(body.size()));
}

// ---- Reassembly ------------------------------------------------------------------------------

struct FirstPartCase {
    // Used as the test's name suffix by the INSTANTIATE lambda below.
    const char *name;
    // Length of the first part handed to AddFirstPart; -1 is the time-out form.
    std::int32_t partLen;
    std::int32_t totalLen;
    // Whether AddFirstPart is expected to return a completed message rather than keep it pending.
    bool complete;
    // Expected DataLen of the completed message; unused when complete is false.
    std::int32_t dataLen;
};

class FirstPartTest : public ::testing::TestWithParam<FirstPartCase> {};

TEST_P(FirstPartTest, CompletesOnlyWhenThePartCarriesTheWholeMessage)
{
    const FirstPartCase &c = GetParam();
    Queue q;
    // A negative part length is clamped to 0 for the buffer size, so the timedOut case builds an
    // empty buffer rather than a huge one.
    Bytes data(static_cast<std::size_t>(std::max(c.partLen, 0)), 0xAB);
    TskDataMessage *m = q->AddFirstPart(0x801, 7, 3, 1000, 0, data.data(), c.partLen, c.totalLen);
    // A completed message is counted by Count and a partial one by PendingCount, never both.
    EXPECT_EQ(m != nullptr, c.complete);
    EXPECT_EQ(q->Count(), c.complete ? 1 : 0);
    EXPECT_EQ(q->PendingCount(), c.complete ? 0 : 1);
    if (m) {
        EXPECT_EQ(m->DataLen, c.dataLen);
        // Data is null for the empty and timed-out cases and set only when there are bytes.
        EXPECT_EQ(m->Data != nullptr, c.dataLen > 0);
        EXPECT_EQ(m->MsgID, 0x801u);
        EXPECT_EQ(m->ClientID, 7u);
        EXPECT_EQ(m->RequestID, 3u);
    }
}

// Each instance is named after its case, so a failure reads as
// Parts/FirstPartTest.CompletesOnly...ThePartCarriesTheWholeMessage/overlong.
INSTANTIATE_TEST_SUITE_P(Parts, FirstPartTest,
                         ::testing::Values(FirstPartCase{"whole", 10, 10, true, 10},
                                           FirstPartCase{"empty", 0, 0, true, 0},
                                           // The transport's form of a request that timed out.
                                           FirstPartCase{"timedOut", -1, -1, true, -1},
                                           // A part longer than its message completes it with the
                                           // message's bytes (it would otherwise wait for ever).
                                           FirstPartCase{"overlong", 12, 10, true, 10},
                                           FirstPartCase{"partial", 4, 10, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The total is 8: parts a and b give 6 bytes, so of c's 5 bytes only 7 and 8 are taken and both
// 0xEE bytes are left out.
TEST(ReplyQueue, ReassemblesPartsInOrderAndTakesOnlyTheMissingBytes)
{
    Queue q;
    Bytes a = {1, 2, 3}, b = {4, 5, 6}, c = {7, 8, 9, 0xEE, 0xEE};
    EXPECT_EQ(q->AddFirstPart(0x801, 7, 3, 0, 0, a.data(), 3, 8), nullptr);
    EXPECT_EQ(q->AddNextPart(0x801, 7, 3, b.data(), 3), nullptr);
    // Five bytes offered, two missing: only the two are taken.
    TskDataMessage *m = q->AddNextPart(0x801, 7, 3, c.data(), 5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(BodyOf(*m), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(q->PendingCount(), 0);
    EXPECT_EQ(q->PendingBytes(), 0);
    EXPECT_EQ(q->Count(), 1);
}

// The pending message is keyed on message id, client and request together, and a part matching
// none of them is neither stored nor counted as complete.
TEST(ReplyQueue, APartMatchingNoPendingMessageIsDropped)
{
    Queue q;
    Bytes a = {1, 2};
    ASSERT_EQ(q->AddFirstPart(0x801, 7, 3, 0, 0, a.data(), 2, 4), nullptr);
    // Another message id, client or request: no match.
    EXPECT_EQ(q->AddNextPart(0x802, 7, 3, a.data(), 2), nullptr);
    EXPECT_EQ(q->AddNextPart(0x801, 8, 3, a.data(), 2), nullptr);
    EXPECT_EQ(q->AddNextPart(0x801, 7, 4, a.data(), 2), nullptr);
    EXPECT_EQ(q->Count(), 0);
    EXPECT_EQ(q->PendingCount(), 1);
}

// Y is completed first although X was started first, so Pop follows completion order, not the
// order of first parts.
TEST(ReplyQueue, MessagesDifferingOnlyInRequestIDAreKeptApart)
{
    Queue q;
    Bytes x1 = {0x11}, x2 = {0x12}, y1 = {0x21}, y2 = {0x22};
    q->AddFirstPart(0x801, 7, 1, 0, 0, x1.data(), 1, 2);
    q->AddFirstPart(0x801, 7, 2, 0, 0, y1.data(), 1, 2);
    TskDataMessage *y = q->AddNextPart(0x801, 7, 2, y2.data(), 1);
    TskDataMessage *x = q->AddNextPart(0x801, 7, 1, x2.data(), 1);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(BodyOf(*x), (Bytes{0x11, 0x12}));
    EXPECT_EQ(BodyOf(*y), (Bytes{0x21, 0x22}));
    // Completed order: Y first.
    EXPECT_EQ(q->Pop()->RequestID, 2u);
    EXPECT_EQ(q->Pop()->RequestID, 1u);
    EXPECT_EQ(q->Pop(), nullptr);
}

// The limit is checked on the declared total at the first part, so nothing is kept pending and the
// refusal is counted in DroppedCount.
TEST(ReplyQueue, RefusesAMessageLongerThanItsLimit)
{
    Queue q;
    Bytes a = {1};
    EXPECT_EQ(q->AddFirstPart(1, 7, 1, 0, 0, a.data(), 1, TskDataMessageQueue::kMaxMessageLen + 1),
              nullptr);
    EXPECT_EQ(q->PendingCount(), 0);
    EXPECT_EQ(q->DroppedCount(), 1);
    // Its next parts find nothing.
    EXPECT_EQ(q->AddNextPart(1, 7, 1, a.data(), 1), nullptr);
}

// AddWhole takes a pool block as the body; the pointer check shows the queue keeps that very block
// rather than copying it.
TEST(ReplyQueue, AWholeMessageKeepsTheBlockItIsGivenRatherThanACopy)
{
    Queue q;
    std::uint8_t *block = nullptr;
    PoolGetMem(block, 3);
    const Bytes body = {1, 2, 3};
    std::copy(body.begin(), body.end(), block);
    TskDataMessage *taken = q->AddWhole(0x0C10, 7, 8711, block, 3);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Data, block);
    // A timed-out reply has no body; one longer than the limit is dropped, its block freed.
    EXPECT_NE(q->AddWhole(0x0C11, 7, 288, nullptr, -1), nullptr);
    std::uint8_t *tooLong = nullptr;
    PoolGetMem(tooLong, TskDataMessageQueue::kMaxMessageLen + 1);
    EXPECT_EQ(q->AddWhole(0x0C12, 7, 0, tooLong, TskDataMessageQueue::kMaxMessageLen + 1), nullptr);
    EXPECT_EQ(q->DroppedCount(), 1);

    // Pop hands back ownership; the dropped message does not come out, so the order is 0x0C10 then
    // the timed-out one.
    TskDataMessagePtr first = q->Pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->MsgID, 0x0C10u);
    EXPECT_EQ(first->ClientID, 7u);
    EXPECT_EQ(first->ErrorCode, 8711);
    EXPECT_EQ(BodyOf(*first), body);
    TskDataMessagePtr timedOut = q->Pop();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->DataLen, -1);
    EXPECT_TRUE(timedOut->Body().empty());
    EXPECT_EQ(timedOut->ErrorCode, 288);
    EXPECT_EQ(q->Pop(), nullptr);
}

// fits is integer division of the pending-byte limit by one maximal message. Each message holds
// only one received byte, yet the next one is refused, so the limit counts the declared totals.
// Distinct request ids keep the messages from matching each other.
TEST(ReplyQueue, PendingMessagesTogetherStayWithinTheirLimit)
{
    Queue q;
    Bytes a = {1};
    const std::int32_t big = TskDataMessageQueue::kMaxMessageLen;
    const std::int64_t fits = TskDataMessageQueue::kMaxPendingBytes / big;
    for (std::int64_t i = 0; i < fits; ++i)
        q->AddFirstPart(1, 7, static_cast<std::uint32_t>(i), 0, 0, a.data(), 1, big);
    EXPECT_EQ(q->PendingCount(), fits);
    EXPECT_EQ(q->AddFirstPart(1, 7, 999, 0, 0, a.data(), 1, big), nullptr);
    EXPECT_EQ(q->PendingCount(), fits);
    EXPECT_EQ(q->DroppedCount(), 1);
    // A message complete in its first part still goes through.
    EXPECT_NE(PutWhole(q, 2, {1, 2}), nullptr);
}

TEST(ReplyQueue, PendingMessagesExpireWithTheirTimeOut)
{
    // Starting 256 ticks before the 32-bit wrap puts the first message's expiry at 0xFFFFFF00 +
    // 500, which wraps to 0x000000F4, so the comparison must work across the wrap.
    win::ScopedTickCount ticks(0xFFFFFF00u); // across the 2^32 wrap
    Queue q;
    Bytes a = {1, 2, 3};
    q->AddFirstPart(1, 7, 1, 500, 0, a.data(), 1, 4); // expires
    q->AddFirstPart(1, 7, 2, 0, 0, a.data(), 1, 4);   // no time-out: stays
    ticks.Advance(499);
    // At 499 ticks nothing has expired; at exactly 500 the first message goes, so expiry is
    // inclusive.
    EXPECT_EQ(q->DropExpired(win::GetTickCount()), 0);
    ticks.Advance(1);
    EXPECT_EQ(q->DropExpired(win::GetTickCount()), 1);
    EXPECT_EQ(q->PendingCount(), 1);
    // Once expired, request 1's next part finds nothing, while request 2 completes with 1 + 3 = 4
    // bytes.
    EXPECT_EQ(q->AddNextPart(1, 7, 1, a.data(), 3), nullptr);
    EXPECT_NE(q->AddNextPart(1, 7, 2, a.data(), 3), nullptr);
}

// The two messages with total length 1 complete at once, so client 7 has one pending and one
// completed message, and RemoveClient clears both lists.
TEST(ReplyQueue, RemoveClientDropsItsPendingAndCompleteMessages)
{
    Queue q;
    Bytes a = {1};
    q->AddFirstPart(1, 7, 1, 0, 0, a.data(), 1, 4);
    q->AddFirstPart(1, 8, 1, 0, 0, a.data(), 1, 4);
    q->AddFirstPart(2, 7, 2, 0, 0, a.data(), 1, 1);
    q->AddFirstPart(2, 8, 2, 0, 0, a.data(), 1, 1);
    q->RemoveClient(7);
    EXPECT_EQ(q->PendingCount(), 1);
    EXPECT_EQ(q->Count(), 1);
    EXPECT_EQ(q->Pop()->ClientID, 8u);
}

// a, b and c are completed in that order; after c and b are removed, a is the head that
// RemoveFirst takes, leaving only message 4.
TEST(ReplyQueue, RemoveAndRemoveFirstKeepTheListWhole)
{
    Queue q;
    TskDataMessage *a = PutWhole(q, 1, {1});
    TskDataMessage *b = PutWhole(q, 2, {2});
    TskDataMessage *c = PutWhole(q, 3, {3});
    (void)a;
    // The last one out: the tail must follow, or the next append is lost.
    TskDataMessagePtr taken = q->Remove(c, false);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->MsgID, 3u);
    // With true the removal returns null instead of handing the message back.
    EXPECT_EQ(q->Remove(b, true), nullptr);
    PutWhole(q, 4, {4});
    q->RemoveFirst();
    EXPECT_EQ(q->Count(), 1);
    EXPECT_EQ(q->Pop()->MsgID, 4u);
    EXPECT_TRUE(q->IsEmpty());
    q->RemoveFirst(); // nothing to remove
    EXPECT_EQ(q->Count(), 0);
}

// ---- Bundles ---------------------------------------------------------------------------------

// A sub-record: MsgID, Length (head included), ErrorCode u16, Kind u8, one byte, the body.
Bytes sub(std::uint32_t msgID, std::uint16_t error, std::uint8_t kind, const Bytes &body)
{
    // The head is 4 (id) + 4 (length) + 2 (error) + 1 (kind) + 1 filler = 12 bytes, so a body of
    // {1, 2, 3} gives a length field of 15.
    return cat({le32(msgID),
                le32(static_cast<std::uint32_t>(12 + body.size())),
                le16(error),
                {kind, 0xCC},
                body});
}

TEST(ReplyQueueBundle, ThreeRepliesComeOutInBundleOrderAheadOfLaterMessages)
{
    Queue q;
    // Message id 255 marks a bundle; it is put in before 0x0700, so the queue holds two entries.
    PutWhole(
        q, 255,
        cat({sub(0x0801, 0, 0, {1, 2, 3}), sub(0x0703, 0, 0, {4, 5}), sub(0x0801, 0, 0, {6})}));
    PutWhole(q, 0x0700, {});
    EXPECT_EQ(q->Count(), 2);

    // Popping the bundle unpacks it in place: of its three replies one is returned, so two remain
    // ahead of 0x0700, three entries in all.
    TskDataMessagePtr first = q->Pop();
    ASSERT_NE(first, nullptr);
    // Two replies more than the bundle was.
    EXPECT_EQ(q->Count(), 3);
    EXPECT_EQ(first->MsgID, 0x0801u);
    EXPECT_EQ(first->ClientID, 7u);
    // Client comes from the bundle and request 0 from PutWhole, since sub-records carry neither.
    EXPECT_EQ(first->RequestID, 0u);
    EXPECT_EQ(BodyOf(*first), (Bytes{1, 2, 3}));
    TskDataMessagePtr second = q->Pop();
    EXPECT_EQ(second->MsgID, 0x0703u);
    EXPECT_EQ(BodyOf(*second), (Bytes{4, 5}));
    EXPECT_EQ(BodyOf(*q->Pop()), (Bytes{6}));
    EXPECT_EQ(q->Pop()->MsgID, 0x0700u);
    EXPECT_EQ(q->Pop(), nullptr);
}

TEST(ReplyQueueBundle, AFailedFirstReplyIsTheOnlyOneTaken)
{
    Queue q;
    // An error in the first sub-record ends the walk, so the 0x0703 reply after it is never
    // queued.
    PutWhole(q, 255, cat({sub(0x0801, 0x2202, 0, {}), sub(0x0703, 0, 0, {4})}));
    TskDataMessagePtr m = q->Pop();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ErrorCode, 0x2202);
    // A failed head-only record is delivered with DataLen 0.
    EXPECT_EQ(m->DataLen, 0);
    EXPECT_EQ(q->Pop(), nullptr);
}

TEST(ReplyQueueBundle, ALaterFailureDoesNotStopTheWalk)
{
    Queue q;
    // Unlike a failed first record, a failure in the middle still lets the records after it
    // through.
    PutWhole(q, 255,
             cat({sub(0x0801, 0, 0, {1}), sub(0x0801, 0x2202, 0, {}), sub(0x0703, 0, 0, {2})}));
    EXPECT_EQ(q->Pop()->ErrorCode, 0);
    EXPECT_EQ(q->Pop()->ErrorCode, 0x2202);
    EXPECT_EQ(q->Pop()->MsgID, 0x0703u);
}

TEST(ReplyQueueBundle, AHeadOnlySubRecordHasNoBodyAndAnyKindIsBytes)
{
    Queue q;
    PutWhole(q, 255, cat({sub(0x0700, 0, 0, {}), sub(0x0801, 0, 1, {9, 8})}));
    TskDataMessagePtr empty = q->Pop();
    EXPECT_EQ(empty->DataLen, 0);
    // A head-only record has a zero length body and a null Data, the same as an empty whole
    // message.
    EXPECT_EQ(empty->Data, nullptr);
    // A non-zero kind is delivered as plain bytes, which is what every reader expects.
    EXPECT_EQ(BodyOf(*q->Pop()), (Bytes{9, 8}));
}

struct BadBundleCase {
    const char *name;
    Bytes body;
};

class BadBundleTest : public ::testing::TestWithParam<BadBundleCase> {};

TEST_P(BadBundleTest, IsDroppedWithAnErrorAndNeverYieldsAnotherReply)
{
    Queue q;
    PutWhole(q, 255, GetParam().body);
    TskResult error = 0;
    EXPECT_EQ(q->Pop(&error), nullptr);
    // The bundle's fault is reported through Pop's out-parameter as 9986 and none of its records
    // are delivered.
    EXPECT_EQ(error, 9986);
    EXPECT_EQ(q->Count(), 0);

    // With a message queued after it, that message comes out, and only it.
    PutWhole(q, 255, GetParam().body);
    PutWhole(q, 0x0700, {5});
    error = 0;
    TskDataMessagePtr next = q->Pop(&error);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->MsgID, 0x0700u);
    // The error is set even though Pop returns the message queued after the bad bundle.
    EXPECT_EQ(error, 9986);
    EXPECT_EQ(q->Count(), 0);
}

// lengthZero and lengthBelowHead give lengths under the 12-byte head; pastTheEnd claims 20 bytes
// of a 14-byte body; truncatedHead stops after 9 head bytes; goodThenBad ends in an 8-byte partial
// head, and its good first record is not delivered either; nested puts a bundle (id 255) inside a
// bundle.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BadBundleTest,
    ::testing::Values(
        BadBundleCase{"empty", {}},
        BadBundleCase{"lengthZero", cat({le32(0x0801), le32(0), le16(0), {0, 0}})},
        BadBundleCase{"lengthBelowHead", cat({le32(0x0801), le32(11), le16(0), {0, 0}, {1}})},
        BadBundleCase{"pastTheEnd", cat({le32(0x0801), le32(20), le16(0), {0, 0}, {1, 2}})},
        BadBundleCase{"truncatedHead", cat({le32(0x0801), le32(12), {0}})},
        BadBundleCase{"goodThenBad", cat({sub(0x0801, 0, 0, {1}), le32(0x0703), le32(5)})},
        BadBundleCase{"nested", sub(255, 0, 0, sub(0x0801, 0, 0, {1}))}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
