// Little-endian integers in byte buffers: each width against the bytes it is written as, and
// the bytes around a stored value left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "io/LittleEndian.h"

namespace {

struct Case {
    std::size_t bytes;
    std::uint64_t value;
    std::vector<std::uint8_t> layout; // least significant byte first
};

const Case kCases[] = {
    {1, 0xAB, {0xAB}},
    {2, 0x1234, {0x34, 0x12}},
    {3, 0x123456, {0x56, 0x34, 0x12}},
    {4, 0x89ABCDEF, {0xEF, 0xCD, 0xAB, 0x89}},
    {8, 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {8, 0xFFFFFFFFFFFFFFFE, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(LittleEndian, EachWidthLoadsAndStoresItsLayout)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(LoadLE(c.layout.data(), c.bytes), c.value);
        // Stored between two guard bytes, which stay as they were.
        std::vector<std::uint8_t> buffer(c.bytes + 2, 0x5A);
        StoreLE(buffer.data() + 1, c.value, c.bytes);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 1, buffer.end() - 1), c.layout);
        EXPECT_EQ(buffer.front(), 0x5A);
        EXPECT_EQ(buffer.back(), 0x5A);
        std::vector<std::uint8_t> appended = {0x77};
        AppendLE(appended, c.value, c.bytes);
        EXPECT_EQ(std::vector<std::uint8_t>(appended.begin() + 1, appended.end()), c.layout);
    }
}

TEST(LittleEndian, FixedWidthsTakeTheLowBytesOfTheValue)
{
    const std::uint8_t bytes[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(LoadLE16(bytes), 0x0708);
    EXPECT_EQ(LoadLE32(bytes), 0x05060708u);
    EXPECT_EQ(LoadLE64(bytes), 0x0102030405060708u);
    // A value wider than the field loses its high bytes, as a cast to the field's type would.
    std::uint8_t out[8] = {};
    StoreLE(out, 0xAABBCCDD, 2);
    EXPECT_EQ(LoadLE(out, 8), 0xCCDDu);
    StoreLE16(out, 0x1122);
    StoreLE32(out + 2, 0x33445566);
    EXPECT_EQ(LoadLE64(out), 0x0000334455661122u);
    StoreLE64(out, 0x8000000000000001u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[7], 0x80);
}

} // namespace
