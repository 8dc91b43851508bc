// The range stack: saved ranges pushed and popped in order, the absence of a range saved too,
// and every buffer returned to the pooled allocator with its size.
#include <cstdint>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "skcltbrg.h"
#include "skerry_units.h"
#include "skllbase.h"
#include "skunits.h"

namespace {

void *range(std::int32_t size, std::uint8_t fill)
{
    void *p = nullptr;
    PoolGetMem(p, static_cast<std::size_t>(size));
    std::memset(p, fill, static_cast<std::size_t>(size));
    return p;
}

TEST(RangeStack, PushAndPopInOrder)
{
    TskTableRangeStack stack;
    EXPECT_TRUE(stack.IsEmpty());
    EXPECT_FALSE(stack.HasCurrent());
    EXPECT_EQ(stack.CurrentSize(), -1);

    void *first = range(40, 1);
    void *second = range(3000, 2);
    stack.ReplaceCurrent(first, 40);
    stack.Push();
    EXPECT_FALSE(stack.HasCurrent());
    stack.ReplaceCurrent(second, 3000);
    stack.Push();
    EXPECT_EQ(stack.Count(), 2);

    void *buffer = nullptr;
    std::int32_t size = 0;
    stack.Pop(buffer, size);
    EXPECT_EQ(buffer, second);
    EXPECT_EQ(size, 3000);
    PoolFreeMem(buffer, 3000);
    stack.PopToCurrent(buffer, size);
    EXPECT_EQ(buffer, first);
    EXPECT_EQ(size, 40);
    EXPECT_EQ(stack.Current(), first);
    EXPECT_EQ(stack.CurrentSize(), 40);
    EXPECT_TRUE(stack.IsEmpty());

    // An empty stack pops nil and 0.
    stack.Pop(buffer, size);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0);
}

// With no current range, Push saves the absence: Pop then gives nil and -1.
TEST(RangeStack, TheAbsenceOfARangeIsSaved)
{
    TskTableRangeStack stack;
    stack.Push();
    EXPECT_FALSE(stack.IsEmpty());
    void *buffer = reinterpret_cast<void *>(1);
    std::int32_t size = 0;
    stack.Pop(buffer, size);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, -1);

    // PopToCurrent of a saved absence releases the current range and leaves none.
    stack.Push();
    stack.ReplaceCurrent(range(64, 7), 64);
    stack.PopToCurrent(buffer, size);
    EXPECT_FALSE(stack.HasCurrent());
    EXPECT_EQ(stack.CurrentSize(), -1);
}

// Every buffer goes back to its pool: in a pooled build the blocks' in-use counts fall back to
// what they were (each count taken once the thread's cache is handed back, which holds what
// the thread released); in a sanitizer build the leak checker sees any buffer left behind.
TEST(RangeStack, ClearReleasesEveryBuffer)
{
    TskTableRangeStack stack;
    void *probe = range(100, 0);
    TskMemoryPool *pool = StandardPool(SizeClassOf(100));
    auto inUse = [&] {
        PoolReleaseThreadCache();
        return pool->BlockInUse(probe);
    };
    std::uint32_t before = skPoolsBypassed ? 0 : inUse();
    for (std::uint8_t i = 0; i < 3; ++i) {
        stack.ReplaceCurrent(range(100, i), 100);
        stack.Push();
    }
    stack.ReplaceCurrent(range(100, 9), 100);
    if (!skPoolsBypassed) {
        EXPECT_EQ(inUse(), before + 4);
    }
    stack.Clear();
    EXPECT_TRUE(stack.IsEmpty());
    EXPECT_FALSE(stack.HasCurrent());
    if (!skPoolsBypassed) {
        EXPECT_EQ(inUse(), before);
    }

    // ReplaceCurrent and ClearCurrent release the range they replace.
    stack.ReplaceCurrent(range(100, 1), 100);
    stack.ReplaceCurrent(range(100, 2), 100);
    if (!skPoolsBypassed) {
        EXPECT_EQ(inUse(), before + 1);
    }
    stack.ClearCurrent();
    if (!skPoolsBypassed) {
        EXPECT_EQ(inUse(), before);
    }
    PoolFreeMem(probe, 100);

    // The destructor clears what is left.
    auto owner = std::make_unique<TskTableRangeStack>();
    owner->ReplaceCurrent(range(20000, 3), 20000);
    owner->Push();
    owner.reset();
}

} // namespace
