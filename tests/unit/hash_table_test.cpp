// The chained hash table (add, find, remove, growth, disposal) and the ELF hash.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "skhash.h"

namespace {

TEST(HashTable, AddGetRemove)
{
    auto *table = new TskHash;
    EXPECT_TRUE(table->Add(10, 100));
    EXPECT_TRUE(table->Add(69, 690)); // 69 mod 59 = 10: the same bucket as key 10
    EXPECT_FALSE(table->Add(10, 999));
    EXPECT_EQ(table->Get(10), 100u);
    EXPECT_EQ(table->Get(69), 690u);
    EXPECT_EQ(table->Get(11), 0u);
    EXPECT_EQ(table->Count(), 2);

    std::int32_t bucket = -1;
    TskHashNode *node = nullptr;
    EXPECT_TRUE(table->Find(69, bucket, node));
    EXPECT_EQ(bucket, 10);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Value, 690u);
    EXPECT_FALSE(table->Find(128, bucket, node));
    EXPECT_EQ(bucket, 10);
    EXPECT_EQ(node, nullptr);

    EXPECT_TRUE(table->Remove(10));
    EXPECT_FALSE(table->Remove(10));
    EXPECT_EQ(table->Get(69), 690u);
    EXPECT_EQ(table->Count(), 1);
    table->Free();
}

TEST(HashTable, DisposalEventRunsOncePerLeavingNode)
{
    std::vector<std::uintptr_t> disposed;
    TskHash table;
    table.OnDisposeData = [&](TskBaseHashTable *sender, std::uintptr_t value) {
        EXPECT_EQ(sender, &table);
        disposed.push_back(value);
    };
    table.Add(1, 11);
    table.Add(2, 22);
    table.Add(3, 33);
    EXPECT_FALSE(table.Remove(4));
    EXPECT_TRUE(disposed.empty());
    EXPECT_TRUE(table.Remove(2));
    EXPECT_EQ(disposed, (std::vector<std::uintptr_t>{22}));
    table.Clear();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(disposed.size(), 3u);
    EXPECT_EQ(table.Get(1), 0u);
}

TEST(HashTable, GrowsPastFourPerBucketAndKeepsEveryKey)
{
    TskHash table(0);
    EXPECT_EQ(table.BucketCount(), 59);
    for (std::uintptr_t k = 0; k < 236; ++k)
        table.Add(k * 7919, k);
    EXPECT_EQ(table.BucketCount(), 59);
    table.Add(236 * 7919, 236); // Count 237 > 4 x 59
    EXPECT_EQ(table.BucketCount(), 127);
    EXPECT_EQ(table.SizeIndex(), 1);
    for (std::uintptr_t k = 0; k <= 236; ++k)
        ASSERT_EQ(table.Get(k * 7919), k) << k;
    EXPECT_EQ(table.Count(), 237);
}

TEST(HashTable, SizeIndexAndGrowthPastTheTable)
{
    TskHash large(20);
    EXPECT_EQ(large.SizeIndex(), 15);
    EXPECT_EQ(large.BucketCount(), 2157587);
    EXPECT_EQ(TskBaseHashTable::BucketCountOf(0), 59);
    EXPECT_EQ(TskBaseHashTable::BucketCountOf(15), 2157587);

    // 2 x 2157587 + 1 = 4315175, not divisible by 3.
    EXPECT_EQ(TskBaseHashTable::GrownBucketCount(2157587), 4315175);
    // 2 x 4 + 1 = 9 is divisible by 3: 11. 2 x 7 + 1 = 15: 17.
    EXPECT_EQ(TskBaseHashTable::GrownBucketCount(4), 11);
    EXPECT_EQ(TskBaseHashTable::GrownBucketCount(7), 17);
}

// Object references at or above 2^31 (and anywhere in a 64-bit address space) must land in a
// bucket inside the table.
TEST(HashTable, HighKeysHashIntoRange)
{
    TskHash table;
    const std::uintptr_t keys[] = {0x80000000u, 0xFFFFFFFFu, ~std::uintptr_t(0),
                                   std::uintptr_t(1) << (sizeof(std::uintptr_t) * 8 - 1)};
    for (std::uintptr_t k : keys) {
        EXPECT_TRUE(table.Add(k, k ^ 1));
        std::int32_t bucket = -1;
        TskHashNode *node = nullptr;
        EXPECT_TRUE(table.Find(k, bucket, node));
        EXPECT_GE(bucket, 0);
        EXPECT_LT(bucket, table.BucketCount());
        EXPECT_EQ(bucket, static_cast<std::int32_t>(k % 59));
    }
    for (std::uintptr_t k : keys)
        EXPECT_EQ(table.Get(k), k ^ 1);
}

// h := (h shl 4) + b; g := h and $F0000000; if g <> 0 then h := h xor (g shr 24); h := h and
// not g.
//   ""   -> 0
//   "A"  -> $41 = 65
//   "AB" -> $410 + $42 = $452 = 1106
//   "ABCDEFGH": $41, $452, $4563, $45674, $456785, $4567896,
//     'G': $45678960 + $47 = $456789A7, g = $40000000: xor $40 -> $456789E7, and not g
//          -> $056789E7
//     'H': $56789E70 + $48 = $56789EB8, g = $50000000: xor $50 -> $56789EE8, and not g
//          -> $06789EE8
//   "\xFF" -> $FF = 255 (bytes are unsigned)
TEST(ElfHash, KnownValues)
{
    EXPECT_EQ(ElfHash(""), 0u);
    EXPECT_EQ(ElfHash(nullptr, 0), 0u);
    EXPECT_EQ(ElfHash("A"), 65u);
    EXPECT_EQ(ElfHash("AB"), 1106u);
    EXPECT_EQ(ElfHash("ABCDEFGH"), 0x06789EE8u);
    EXPECT_EQ(ElfHash("\xFF"), 255u);
    // The top four bits always end clear.
    EXPECT_EQ(ElfHash("a long password that goes on") & 0xF0000000u, 0u);
}

} // namespace
