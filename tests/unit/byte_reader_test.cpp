// The bounded byte reader and writer: little-endian values, name fields, and the sticky failure
// on short input or a full buffer.
#include <gtest/gtest.h>

#include <vector>

#include "io/ByteReader.h"

namespace {

// Each read advances by its own size, so 1 + 2 + 4 + 4 + 8 = 19 of the 23 bytes are consumed and 4
// remain.
TEST(ByteReader, ReadsLittleEndianValuesInOrder)
{
    const std::uint8_t bytes[] = {0xAB,                                           // U8
                                  0x34, 0x12,                                     // U16
                                  0x78, 0x56, 0x34, 0x12,                         // U32
                                  0xFE, 0xFF, 0xFF, 0xFF,                         // I32 -2
                                  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // U64
                                  0x00, 0x00, 0xF0, 0x3F};                        // left over
    TskByteReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.U8(), 0xAB);
    EXPECT_EQ(reader.U16(), 0x1234);
    EXPECT_EQ(reader.U32(), 0x12345678u);
    EXPECT_EQ(reader.I32(), -2);
    EXPECT_EQ(reader.U64(), 0x0102030405060708ull);
    EXPECT_EQ(reader.Remaining(), 4u);
    EXPECT_TRUE(reader.Ok());
}

TEST(ByteReader, FloatsAreIeeeLittleEndian)
{
    // 1.0f is 3F800000; 1.0 is 3FF0000000000000.
    const std::uint8_t bytes[] = {0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    TskByteReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.F32(), 1.0f);
    EXPECT_EQ(reader.F64(), 1.0);
    // 4 + 8 = 12 bytes consumed the whole buffer.
    EXPECT_TRUE(reader.AtEnd());
}

// A read that does not fit consumes nothing but fails the reader. From then on Remaining reports 0
// even though the position is still 0.
TEST(ByteReader, ShortInputFailsAndStaysFailed)
{
    const std::uint8_t bytes[] = {1, 2, 3};
    TskByteReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.U32(), 0u); // needs 4, has 3: nothing read
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.Position(), 0u);
    EXPECT_EQ(reader.Remaining(), 0u);
    // Even a read that would fit now reads nothing.
    EXPECT_EQ(reader.U8(), 0);
    EXPECT_TRUE(reader.Bytes(1).empty());
    EXPECT_EQ(reader.ShortString(), "");
}

// On failure Read returns false and zeroes the whole destination, so none of the earlier 7s
// survive.
TEST(ByteReader, ReadFailureZeroFillsDestination)
{
    const std::uint8_t bytes[] = {9, 9};
    TskByteReader reader(bytes, sizeof bytes);
    std::uint8_t dest[4] = {7, 7, 7, 7};
    EXPECT_FALSE(reader.Read(dest, sizeof dest));
    EXPECT_EQ(std::vector<std::uint8_t>(dest, dest + 4), std::vector<std::uint8_t>(4, 0));
}

// After one byte three remain. A count of SIZE_MAX must be refused, not wrapped back into range.
TEST(ByteReader, HugeCountDoesNotWrapAround)
{
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    TskByteReader reader(bytes, sizeof bytes);
    reader.U8();
    EXPECT_TRUE(reader.Bytes(SIZE_MAX).empty());
    EXPECT_TRUE(reader.Failed());
}

// A null pointer is taken as an empty buffer whatever size is passed.
TEST(ByteReader, NullDataIsEmpty)
{
    TskByteReader reader(nullptr, 100);
    EXPECT_EQ(reader.Size(), 0u);
    EXPECT_EQ(reader.U8(), 0);
    EXPECT_TRUE(reader.Failed());
}

// NameField(32) is a length byte plus 31 bytes of text. The length is clamped to 31, and the whole
// 32-byte field is always skipped, as the 0x5A read after it shows.
TEST(ByteReader, NameFieldClampsLengthAndSkipsWholeField)
{
    struct Case {
        std::uint8_t lengthByte;
        std::string expected;
    };
    const Case cases[] = {
        {0, ""},
        {3, "ABC"},
        {31, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
        {32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},  // clamped to 31
        {255, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"}, // clamped to 31
    };
    for (const auto &c : cases) {
        std::vector<std::uint8_t> field = {c.lengthByte};
        for (char ch : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"))
            field.push_back(static_cast<std::uint8_t>(ch));
        field.push_back(0x5A); // the next value after the 32-byte field
        TskByteReader reader(field.data(), field.size());
        EXPECT_EQ(reader.NameField(32), c.expected) << int(c.lengthByte);
        EXPECT_EQ(reader.U8(), 0x5A);
        EXPECT_TRUE(reader.Ok());
    }
}

// 31 bytes cannot hold a 32-byte field, so it fails even though the stored length of 2 would fit.
TEST(ByteReader, NameFieldShortOfItsSizeFails)
{
    const std::uint8_t bytes[31] = {2, 'A', 'B'};
    TskByteReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.NameField(32), "");
    EXPECT_TRUE(reader.Failed());
}

// All five characters are consumed but only three are kept, so the following 0x77 is read in
// place. A length that runs past the data fails instead.
TEST(ByteReader, ShortStringConsumesAllCharactersButKeepsAtMostMaxLen)
{
    const std::uint8_t bytes[] = {5, 'H', 'E', 'L', 'L', 'O', 0x77};
    TskByteReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.ShortString(3), "HEL");
    EXPECT_EQ(reader.U8(), 0x77);

    const std::uint8_t truncated[] = {5, 'H', 'E'};
    TskByteReader shortReader(truncated, sizeof truncated);
    EXPECT_EQ(shortReader.ShortString(), "");
    EXPECT_TRUE(shortReader.Failed());
}

// Capacity 7 over an 8-byte buffer lets byte 7 show nothing is written past the stated size. After
// 2 + 4 = 6 bytes only one is left, too few for a U16.
TEST(ByteWriter, WritesLittleEndianAndRefusesOverflow)
{
    std::uint8_t buffer[8] = {};
    TskByteWriter writer(buffer, 7);
    writer.U16(0x1234);
    writer.I32(-2);
    EXPECT_TRUE(writer.Ok());
    writer.U16(0xBEEF); // one byte left: refused whole
    EXPECT_TRUE(writer.Failed());
    writer.U8(0x11); // sticky
    const std::uint8_t expected[8] = {0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8),
              std::vector<std::uint8_t>(expected, expected + 8));
    EXPECT_EQ(writer.Position(), 6u);
}

// The 40 characters are cut to 31 under a length byte of 31. The writer advances exactly 32,
// leaving byte 32 untouched.
TEST(ByteWriter, NameFieldCutsAndZeroPads)
{
    std::uint8_t buffer[33];
    std::fill(std::begin(buffer), std::end(buffer), 0xCC);
    TskByteWriter writer(buffer, sizeof buffer);
    writer.NameField(std::string(40, 'x'), 32);
    EXPECT_EQ(writer.Position(), 32u);
    EXPECT_EQ(buffer[0], 31);
    EXPECT_EQ(buffer[31], 'x');
    EXPECT_EQ(buffer[32], 0xCC); // nothing past the field

    // A short name is zero-padded out to the field size.
    std::fill(std::begin(buffer), std::end(buffer), 0xCC);
    TskByteWriter shortWriter(buffer, sizeof buffer);
    shortWriter.NameField("ab", 32);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(buffer[2], 'b');
    for (int i = 3; i < 32; ++i)
        EXPECT_EQ(buffer[i], 0) << i;
}

// A 31-byte buffer cannot take a 32-byte field, so nothing at all is written and the writer fails.
TEST(ByteWriter, NameFieldThatDoesNotFitWritesNothing)
{
    std::uint8_t buffer[31];
    std::fill(std::begin(buffer), std::end(buffer), 0xCC);
    TskByteWriter writer(buffer, sizeof buffer);
    writer.NameField("abc", 32);
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(buffer[0], 0xCC);
}

} // namespace
