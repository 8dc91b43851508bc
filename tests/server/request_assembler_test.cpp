// Reassembly of multi-part requests on the server: parts matched by message identifier and
// request identity, and the limits on what one client may keep pending.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "net/request_assembler.h"

using namespace sk2server;
using Outcome = RequestAssembler::Outcome;

namespace {

// Every part carries Timeout 777, so a Complete outcome can be checked for passing the header's
// time-out through to the message.
TskMsgHeader part(std::uint32_t msgId, std::uint32_t requestId, std::int32_t totalLen, bool first)
{
    TskMsgHeader h;
    h.MsgID = msgId;
    h.RequestID = requestId;
    h.TotalLen = totalLen;
    h.FirstPart = first;
    h.Timeout = 777;
    return h;
}

// Values run upward from start and wrap modulo 256, so different slices differ byte for byte:
// bytes(10, 100) gives 100 to 109.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t start)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

// Each case runs on a fresh assembler. Limits read as {largest message, pending bytes, pending
// requests}, as PendingLimits bears out with its count of 2 and its 1000 bytes.
TEST(RequestAssemblerTest, SinglePartOutcomes)
{
    struct Case {
        const char *name;
        std::int32_t totalLen;
        std::size_t partLen;
        bool first;
        Outcome outcome;
    };
    const Case cases[] = {
        {"empty message", 0, 0, true, Outcome::Complete},
        {"whole message in one part", 10, 10, true, Outcome::Complete},
        {"first of several parts", 10, 4, true, Outcome::Pending},
        {"announced beyond the limit", 1001, 10, true, Outcome::TooLarge},
        {"negative TotalLen", -1, 0, true, Outcome::Malformed},
        {"part longer than the message", 4, 5, true, Outcome::Malformed},
        {"later part of nothing pending", 10, 4, false, Outcome::Dropped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestAssembler assembler({1000, 5000, 4});
        RequestAssembler::Message m;
        std::vector<std::uint8_t> data = bytes(c.partLen, 1);
        // Message 0x0800, request 9 each time; only TooLarge and Complete are expected to fill in
        // the message's identity, the other outcomes are checked by their value alone.
        EXPECT_EQ(assembler.Add(part(0x0800, 9, c.totalLen, c.first), data, m), c.outcome);
        if (c.outcome == Outcome::Complete) {
            EXPECT_EQ(m.body, data);
            EXPECT_EQ(m.timeout, 777);
        }
        if (c.outcome == Outcome::TooLarge || c.outcome == Outcome::Complete) {
            EXPECT_EQ(m.msgId, 0x0800u);
            EXPECT_EQ(m.requestId, 9u);
        }
        // Only Pending leaves an entry behind; a TooLarge first part keeps nothing even though
        // more parts were announced.
        EXPECT_EQ(assembler.PendingCount(), c.outcome == Outcome::Pending ? 1u : 0u);
    }
}

TEST(RequestAssemblerTest, InterleavedRequestsDifferingOnlyInIdentityStaySeparate)
{
    RequestAssembler assembler;
    RequestAssembler::Message m;
    std::vector<std::uint8_t> a = bytes(10, 0), b = bytes(10, 100);
    // Request 1 has 6 of its 10 bytes and request 2 has 3; since the request identifier is part of
    // the key, request 2's 7 further bytes complete 3 + 7 = 10 without touching request 1.
    EXPECT_EQ(assembler.Add(part(0x0800, 1, 10, true), {a.data(), 6}, m), Outcome::Pending);
    EXPECT_EQ(assembler.Add(part(0x0800, 2, 10, true), {b.data(), 3}, m), Outcome::Pending);
    EXPECT_EQ(assembler.Add(part(0x0800, 2, 10, false), {b.data() + 3, 7}, m), Outcome::Complete);
    EXPECT_EQ(m.requestId, 2u);
    EXPECT_EQ(m.body, b);
    // Same identity, other message: not a continuation.
    EXPECT_EQ(assembler.Add(part(0x0801, 1, 10, false), {a.data() + 6, 4}, m), Outcome::Dropped);
    // Request 1 survived the dropped part, so its last 4 bytes complete 6 + 4 = 10.
    EXPECT_EQ(assembler.Add(part(0x0800, 1, 10, false), {a.data() + 6, 4}, m), Outcome::Complete);
    EXPECT_EQ(m.body, a);
    EXPECT_EQ(assembler.PendingCount(), 0u);
    EXPECT_EQ(assembler.PendingBytes(), 0u);
}

TEST(RequestAssemblerTest, OverlongLastPartGivesOnlyTheMissingBytes)
{
    RequestAssembler assembler;
    RequestAssembler::Message m;
    std::vector<std::uint8_t> data = bytes(20, 0);
    // TotalLen 12 with 8 bytes in: the second part brings 12 but only the missing 4 are taken, so
    // the body is data[0..12) and the other 8 are ignored.
    EXPECT_EQ(assembler.Add(part(5, 1, 12, true), {data.data(), 8}, m), Outcome::Pending);
    EXPECT_EQ(assembler.Add(part(5, 1, 12, false), {data.data() + 8, 12}, m), Outcome::Complete);
    EXPECT_EQ(m.body, std::vector<std::uint8_t>(data.begin(), data.begin() + 12));
}

TEST(RequestAssemblerTest, RepeatedFirstPartStartsTheRequestAgain)
{
    RequestAssembler assembler;
    RequestAssembler::Message m;
    std::vector<std::uint8_t> old = bytes(8, 50), fresh = bytes(10, 0);
    EXPECT_EQ(assembler.Add(part(5, 1, 10, true), {old.data(), 8}, m), Outcome::Pending);
    // A second first part for message 5, request 1 throws away the 8 bytes held, so pending bytes
    // fall to the new 4, and 4 + 6 = 10 gives exactly fresh.
    EXPECT_EQ(assembler.Add(part(5, 1, 10, true), {fresh.data(), 4}, m), Outcome::Pending);
    EXPECT_EQ(assembler.PendingBytes(), 4u);
    EXPECT_EQ(assembler.Add(part(5, 1, 10, false), {fresh.data() + 4, 6}, m), Outcome::Complete);
    EXPECT_EQ(m.body, fresh);
}

TEST(RequestAssemblerTest, PendingLimits)
{
    RequestAssembler::Message m;
    std::vector<std::uint8_t> data = bytes(600, 0);
    {
        SCOPED_TRACE("too many unfinished requests");
        RequestAssembler assembler({1000, 100000, 2});
        EXPECT_EQ(assembler.Add(part(5, 1, 10, true), {data.data(), 1}, m), Outcome::Pending);
        EXPECT_EQ(assembler.Add(part(5, 2, 10, true), {data.data(), 1}, m), Outcome::Pending);
        // Two unfinished requests fill the count limit of 2, so a third is refused.
        EXPECT_EQ(assembler.Add(part(5, 3, 10, true), {data.data(), 1}, m), Outcome::Overloaded);
        // A request that completes in its first part needs no room.
        EXPECT_EQ(assembler.Add(part(5, 4, 1, true), {data.data(), 1}, m), Outcome::Complete);
    }
    {
        SCOPED_TRACE("too many pending bytes");
        RequestAssembler assembler({1000, 1000, 8});
        // With a limit of 1000 pending bytes, 600 + 300 = 900 are held; a part of 200 would make
        // 1100 and is refused, yet request 1 stays pending, and a part of 100 reaching exactly
        // 1000 is allowed.
        EXPECT_EQ(assembler.Add(part(5, 1, 1000, true), {data.data(), 600}, m), Outcome::Pending);
        EXPECT_EQ(assembler.Add(part(5, 2, 1000, true), {data.data(), 300}, m), Outcome::Pending);
        EXPECT_EQ(assembler.Add(part(5, 1, 1000, false), {data.data(), 200}, m),
                  Outcome::Overloaded);
        EXPECT_EQ(assembler.Add(part(5, 1, 1000, false), {data.data(), 100}, m), Outcome::Pending);
        EXPECT_EQ(assembler.PendingBytes(), 1000u);
    }
}

} // namespace

TEST(RequestAssemblerShared, AllConnectionsTogetherStayWithinTheSharedBudget)
{
    // Both assemblers draw on one budget of 10000 through limits.shared.
    PendingBudget budget(10000);
    AssemblerLimits limits;
    limits.shared = &budget;
    RequestAssembler::Message m;
    auto a = std::make_unique<RequestAssembler>(limits);
    RequestAssembler b(limits);
    // A holds a request of 8000 bytes, of which 4000 have come: its body may grow to 8000.
    ASSERT_EQ(a->Add(part(1, 1, 8000, true), bytes(4000, 0), m), Outcome::Pending);
    EXPECT_GE(budget.Used(), 4000u);
    EXPECT_LE(budget.Used(), 8000u);
    // B asks for more than is left: refused, its request named, nothing kept.
    std::size_t used = budget.Used();
    // At least 4000 are already used, leaving at most 6000, less than the 7000 bytes sent. The
    // shared budget refuses with NoMemory, where an assembler's own limits give Overloaded.
    ASSERT_EQ(b.Add(part(2, 9, 9000, true), bytes(7000, 0), m), Outcome::NoMemory);
    EXPECT_EQ(m.msgId, 2u);
    EXPECT_EQ(m.requestId, 9u);
    EXPECT_EQ(b.PendingCount(), 0u);
    EXPECT_EQ(budget.Used(), used);
    // A later part that finds no room ends its request too; its further parts are dropped.
    ASSERT_EQ(b.Add(part(3, 1, 6000, true), bytes(1000, 0), m), Outcome::Pending);
    // A's request completes (4000 + 4000), then a new one holds 8000; with B's 1000 that uses at
    // least 9000, leaving at most 1000 for B's next part of 5000.
    ASSERT_EQ(a->Add(part(1, 1, 8000, false), bytes(4000, 0), m), Outcome::Complete);
    ASSERT_EQ(a->Add(part(4, 1, 9000, true), bytes(8000, 0), m), Outcome::Pending);
    // A message of its own, so the msgId checked below can only come from this call.
    RequestAssembler::Message refused;
    EXPECT_EQ(b.Add(part(3, 1, 6000, false), bytes(5000, 0), refused), Outcome::NoMemory);
    EXPECT_EQ(refused.msgId, 3u);
    // NoMemory ended request 3, so a further part finds nothing pending, as a later part of
    // nothing does in SinglePartOutcomes.
    EXPECT_EQ(b.Add(part(3, 1, 6000, false), bytes(10, 0), m), Outcome::Dropped);
    // Whatever is still pending goes back when its connection ends.
    a.reset();
    // B is still alive but holds nothing after its refusal, so releasing A alone brings the budget
    // back to 0.
    EXPECT_EQ(budget.Used(), 0u);
}
