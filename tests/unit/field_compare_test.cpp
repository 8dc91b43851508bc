// The order of two values of every field type, from their bytes in record format.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "skllexcp.h"
#include "sktbbase.h"
#include "skunits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Raw bytes of s, with no length byte or terminator, for fields that are filled to the last byte.
Bytes str(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// A short string field of Length bytes: length byte, characters, zeros.
Bytes shortStr(std::string_view s, std::size_t length)
{
    // s must be shorter than length, or the copy past the length byte runs off the end. It must
    // also have at most 255 characters, since the count is cast to one byte.
    Bytes b(length, 0);
    b[0] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

// A NUL-terminated field of Length bytes.
Bytes nullStr(std::string_view s, std::size_t length)
{
    // When s.size() equals length, no NUL fits; the cases that need that build their bytes with
    // str instead.
    Bytes b(length, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}

// A wide string field of Length bytes (UTF-16LE, NUL-terminated when there is room).
Bytes wideStr(std::u16string_view s, std::size_t length)
{
    Bytes b(length, 0);
    // Each UTF-16 code unit is written low byte first, and only while both of its bytes fit. So
    // u"abcd" in 8 bytes fills the field with no terminator, and an odd length leaves the last
    // byte zero.
    for (std::size_t i = 0; i < s.size() && 2 * i + 1 < length; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(s[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
    }
    return b;
}

// Reduces a comparison to -1, 0 or 1, because some comparisons answer with a difference rather
// than a unit.
int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

struct CompareCase {
    const char *what;
    TskFieldType type;
    Bytes a, b;
    bool noCase;
    // Must be -1, 0 or 1; the call with the operands swapped must give its negation.
    int expected; // sign of the result
};

// Each value is a vector of exactly the field's length, so a read past it is caught by the
// address sanitizer.
TEST(FieldCompare, EveryTypeInItsOrder)
{
    // Boolean treats any nonzero byte as equal to any other. Multi-byte integers are read
    // little-endian, so {1, 2} is $0201 and beats $0102, and {0x10, 0x0E} is 3600. Currency
    // compares the whole 64-bit integer: 2^32 beats $FFFFFFFF although its first byte is lower.
    // With noCase, bytes such as $E9 and $C9 keep their unsigned order.
    const CompareCase cases[] = {
        {"Boolean 0 < 5", sktBoolean, {0}, {5}, false, -1},
        {"Boolean 7 = 1", sktBoolean, {7}, {1}, false, 0},
        {"Boolean 1 > 0", sktBoolean, {1}, {0}, false, 1},
        {"Char a > B", sktChar, {'a'}, {'B'}, false, 1},
        {"Char a < B ignoring case", sktChar, {'a'}, {'B'}, true, -1},
        {"Char a = A ignoring case", sktChar, {'a'}, {'A'}, true, 0},
        {"Char $E4 > $C4 ignoring case (only a-z fold)", sktChar, {0xE4}, {0xC4}, true, 1},
        {"Char $E9 > z (unsigned)", sktChar, {0xE9}, {'z'}, false, 1},
        {"WideChar a < b", sktWideChar, {'a', 0}, {'b', 0}, false, -1},
        {"WideChar a = A ignoring case", sktWideChar, {'a', 0}, {'A', 0}, true, 0},
        {"Byte $FF > $01", sktByte, {0xFF}, {0x01}, false, 1},
        {"Int8 $FF < $01", sktInt8, {0xFF}, {0x01}, false, -1},
        {"Int8 $80 < $7F", sktInt8, {0x80}, {0x7F}, false, -1},
        {"Word16 $8000 > $7FFF", sktWord16, {0x00, 0x80}, {0xFF, 0x7F}, false, 1},
        {"Word16 little-endian", sktWord16, {0x01, 0x02}, {0x02, 0x01}, false, 1},
        {"Int16 $8000 < $7FFF", sktInt16, {0x00, 0x80}, {0xFF, 0x7F}, false, -1},
        {"Word32 $80000000 > $7FFFFFFF",
         sktWord32,
         {0, 0, 0, 0x80},
         {0xFF, 0xFF, 0xFF, 0x7F},
         false,
         1},
        {"AutoInc unsigned", sktAutoInc, {0, 0, 0, 0x80}, {1, 0, 0, 0}, false, 1},
        {"Int32 -1 < 1", sktInt32, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, false, -1},
        {"Date -1 (none) < 0", sktSysToolsDate, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}, false, -1},
        {"Time 3600 > 59", sktSysToolsTime, {0x10, 0x0E, 0, 0}, {0x3B, 0, 0, 0}, false, 1},
        // Single 1.5 = 3FC00000, -2.0 = C0000000, -0.0 = 80000000.
        {"Single 1.5 > -2.0", sktSingle, {0, 0, 0xC0, 0x3F}, {0, 0, 0, 0xC0}, false, 1},
        {"Single -0.0 = 0.0", sktSingle, {0, 0, 0, 0x80}, {0, 0, 0, 0}, false, 0},
        // Double 2.0 = 4000000000000000, 1e300 = 7E37E43C8800759C, -3.0 = C008000000000000.
        {"Double 2.0 < 1e300",
         sktDouble,
         {0, 0, 0, 0, 0, 0, 0, 0x40},
         {0x9C, 0x75, 0x00, 0x88, 0x3C, 0xE4, 0x37, 0x7E},
         false,
         -1},
        {"DateTime -3.0 < 2.0",
         sktDateTime,
         {0, 0, 0, 0, 0, 0, 0x08, 0xC0},
         {0, 0, 0, 0, 0, 0, 0, 0x40},
         false,
         -1},
        // Extended: 64-bit significand (integer bit explicit), then sign and 15-bit exponent.
        // 1.0 = 8000000000000000 3FFF, 2.0 = 8000000000000000 4000, -1.0 = ... BFFF.
        {"Extended 1.0 < 2.0",
         sktExtended,
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x40},
         false,
         -1},
        {"Extended -1.0 < 1.0",
         sktExtended,
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xBF},
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},
         false,
         -1},
        {"Extended -2.0 < -1.0",
         sktExtended,
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0},
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xBF},
         false,
         -1},
        // 1 + 2^-63 differs from 1.0 only below a double's precision.
        {"Extended 1 + 2^-63 > 1.0",
         sktExtended,
         {1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},
         false,
         1},
        {"Extended -0 = +0",
         sktExtended,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         false,
         0},
        {"Extended denormal > 0",
         sktExtended,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         false,
         1},
        {"Extended +inf > 2.0",
         sktExtended,
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F},
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x40},
         false,
         1},
        {"Comp -1 < 1", sktComp, Bytes(8, 0xFF), {1, 0, 0, 0, 0, 0, 0, 0}, false, -1},
        {"Currency high word decides",
         sktCurrency,
         {0, 0, 0, 0, 1, 0, 0, 0},
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
         false,
         1},
        {"Byte array unsigned", sktByteArray, {1, 0xFF}, {1, 0x02}, false, 1},
        {"Byte array equal", sktByteArray, {1, 2, 3}, {1, 2, 3}, false, 0},
        {"short string abc > ABD", sktShortString, shortStr("abc", 8), shortStr("ABD", 8), false,
         1},
        {"short string abc < ABD ignoring case", sktShortString, shortStr("abc", 8),
         shortStr("ABD", 8), true, -1},
        {"short string AB < ABC", sktShortString, shortStr("AB", 8), shortStr("ABC", 8), false, -1},
        {"short string $E9 > a (unsigned)", sktShortString, shortStr("\xE9", 4), shortStr("a", 4),
         false, 1},
        {"short string $E9 and $C9 do not fold", sktShortString, shortStr("\xE9", 4),
         shortStr("\xC9", 4), true, 1},
        {"short string length byte cut to the field",
         sktShortString,
         {200, 'A', 'B', 'C'},
         {3, 'A', 'B', 'C'},
         false,
         0},
        {"null string abc < abd", sktNullString, nullStr("abc", 6), nullStr("abd", 6), false, -1},
        {"null string abc = ABC ignoring case", sktNullString, nullStr("abc", 6), nullStr("ABC", 6),
         true, 0},
        {"null string $E9 > a (unsigned)", sktNullString, nullStr("\xE9", 4), nullStr("a", 4),
         false, 1},
        {"null string ab < abc", sktNullString, nullStr("ab", 6), nullStr("abc", 6), false, -1},
        {"null string without its NUL stops at the field", sktNullString, str("ABCD"), str("ABCD"),
         false, 0},
        {"ANSI short string abc < abd", sktANSIShortString, shortStr("abc", 8), shortStr("abd", 8),
         false, -1},
        {"ANSI short string ABC = abc ignoring case", sktANSIShortString, shortStr("ABC", 8),
         shortStr("abc", 8), true, 0},
        {"ANSI short string abc > ab", sktANSIShortString, shortStr("abc", 8), shortStr("ab", 8),
         false, 1},
        {"ANSI short string cut to the field",
         sktANSIShortString,
         {9, 'a', 'b', 'X'},
         {9, 'a', 'b', 'X'},
         false,
         0},
        {"ANSI null string abc < abd", sktANSINullString, nullStr("abc", 6), nullStr("abd", 6),
         false, -1},
        {"ANSI null string ABC = abc ignoring case", sktANSINullString, nullStr("ABC", 6),
         nullStr("abc", 6), true, 0},
        {"ANSI null string without its NUL", sktANSINullString, str("abcX"), str("abcX"), false, 0},
        {"wide string ab < ac", sktWideString, wideStr(u"ab", 8), wideStr(u"ac", 8), false, -1},
        {"wide string AB = ab ignoring case", sktWideString, wideStr(u"AB", 8), wideStr(u"ab", 8),
         true, 0},
        {"wide string a < ab", sktWideString, wideStr(u"a", 8), wideStr(u"ab", 8), false, -1},
        {"wide string without its NUL", sktWideString, wideStr(u"abcd", 8), wideStr(u"abcd", 8),
         false, 0},
    };
    // Both values must have the same size, because the one length below is used for both. Each
    // pair is also compared in reverse, so a result that ignores one operand's order shows up.
    for (const CompareCase &c : cases) {
        ASSERT_EQ(c.a.size(), c.b.size()) << c.what;
        // The values are copied into vectors of exactly the field's size before each call.
        Bytes a = c.a;
        Bytes b = c.b;
        // length is the whole buffer, so for string types a length byte or a missing NUL is
        // clipped at this bound. A short string whose length byte says 200 in a 4-byte field
        // compares only 3 characters, and "ABCD" without a NUL stops after 4.
        auto length = static_cast<std::uint32_t>(a.size());
        EXPECT_EQ(sign(CompareFieldValues(a.data(), b.data(), c.type, c.noCase, length)),
                  c.expected)
            << c.what;
        EXPECT_EQ(sign(CompareFieldValues(b.data(), a.data(), c.type, c.noCase, length)),
                  -c.expected)
            << c.what << " (swapped)";
    }
}

// Only 'a' to 'z' fold, and the fixed-order types answer exactly -1, 0 or 1.
TEST(FieldCompare, ResultsAreMinusOneZeroOrOne)
{
    // small is $80000000, the lowest Int32, and large is $7FFFFFFF, the highest. Their difference
    // overflows 32 bits, so an exact -1 and 1 show the answer comes from a comparison, not a
    // subtraction.
    const std::uint8_t small[4] = {0, 0, 0, 0x80};
    const std::uint8_t large[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(CompareFieldValues(small, large, sktInt32, false, 4), -1);
    EXPECT_EQ(CompareFieldValues(large, small, sktInt32, false, 4), 1);
    EXPECT_EQ(CompareFieldValues(large, large, sktInt32, false, 4), 0);
    // "A" against "zzzz" also gives exactly -1, not the character difference 'A' - 'z'.
    Bytes a = shortStr("A", 5);
    Bytes z = shortStr("zzzz", 5);
    EXPECT_EQ(CompareFieldValues(a.data(), z.data(), sktShortString, false, 5), -1);
}

TEST(FieldCompare, BlobsAndUnknownTypesAreRefused)
{
    const std::uint8_t value[8] = {};
    // Every BLOB type is refused with the same server exception, code 178, and the same message.
    for (TskFieldType type : {sktBLOB, sktBLOBMemo, sktBLOBFmtMemo, sktBLOBOLEObj, sktBLOBGraphic,
                              sktBLOBDBSOLEObj, sktBLOBTypedBin, sktBLOBFile}) {
        try {
            CompareFieldValues(value, value, type, false, 8);
            ADD_FAILURE() << int(type) << " compared";
        } catch (const EskServerException &e) {
            EXPECT_EQ(e.ErrorCode(), 178);
            EXPECT_EQ(e.Message(), "Cannot compare BLOB fields in a table");
        }
    }
    // These numbers are outside the known types. Each is refused with code 325, and the message
    // gives the number back in brackets, e.g. "[26]".
    for (unsigned type : {26u, 44u, 51u, 200u}) {
        try {
            CompareFieldValues(value, value, static_cast<TskFieldType>(type), false, 8);
            ADD_FAILURE() << type << " compared";
        } catch (const EskServerException &e) {
            EXPECT_EQ(e.ErrorCode(), 325);
            EXPECT_EQ(e.Message(), "Unknown field type encountered in a case statement [" +
                                       std::to_string(type) + "]");
        }
    }
}

// The key-part comparisons: the partial length replaces the length, descending negates, and a
// NUL-terminated comparison answers with the difference of the first differing characters.
TEST(FieldCompare, KeyPartComparisons)
{
    // Both are 10-byte short strings, and Length 9 covers the characters after the length byte.
    // They first differ at the third character, C against D, so the result is -1.
    Bytes abc = shortStr("ABCx", 10);
    Bytes abd = shortStr("ABDy", 10);
    TskCompareInfo info;
    info.Length = 9;
    EXPECT_EQ(KeyCompareShortStr(abc.data(), abd.data(), info), -1);
    // PartialLength 2 limits the comparison to "AB", so the keys are equal. With 3 and Ascend
    // false, the -1 for C against D is negated to 1.
    info.PartialLength = 2;
    EXPECT_EQ(KeyCompareShortStr(abc.data(), abd.data(), info), 0);
    info.PartialLength = 3;
    info.Ascend = false;
    EXPECT_EQ(KeyCompareShortStr(abc.data(), abd.data(), info), 1);

    Bytes x = nullStr("abc", 4);
    Bytes y = nullStr("abe", 4);
    TskCompareInfo nullInfo;
    nullInfo.Length = 4;
    // KeyCompareNullStr returns the byte difference at the first mismatch: 'c' - 'e' is -2, and
    // descending turns it into 2.
    EXPECT_EQ(KeyCompareNullStr(x.data(), y.data(), nullInfo), 'c' - 'e');
    nullInfo.Ascend = false;
    EXPECT_EQ(KeyCompareNullStr(x.data(), y.data(), nullInfo), 'e' - 'c');
    Bytes high = nullStr("\x80", 2);
    Bytes low = nullStr("A", 2);
    TskCompareInfo highInfo;
    highInfo.Length = 2;
    // 0x80 - 'A' is 63, a positive value, so characters are read unsigned; a signed byte would
    // have made 0x80 negative.
    EXPECT_EQ(KeyCompareNullStr(high.data(), low.data(), highInfo), 0x80 - 'A');

    Bytes b1 = {1, 2, 3, 4};
    Bytes b2 = {1, 2, 9, 0};
    TskCompareInfo bytesInfo;
    bytesInfo.Length = 4;
    // b1 and b2 first differ at index 2, 3 against 9. With PartialLength 2, only {1, 2} is
    // compared.
    EXPECT_EQ(KeyCompareBytes(b1.data(), b2.data(), bytesInfo), -1);
    bytesInfo.PartialLength = 2;
    EXPECT_EQ(KeyCompareBytes(b1.data(), b2.data(), bytesInfo), 0);

    Bytes w1 = wideStr(u"abX", 6);
    Bytes w2 = wideStr(u"abY", 6);
    TskCompareInfo wideInfo;
    wideInfo.Length = 3;
    // Length 3 with 6-byte values: the expected -1 for X against Y, the third code unit, shows
    // that Length counts wide characters here, not bytes.
    EXPECT_EQ(KeyCompareWideStr(w1.data(), w2.data(), wideInfo), -1);
    wideInfo.PartialLength = 2;
    EXPECT_EQ(KeyCompareWideStr(w1.data(), w2.data(), wideInfo), 0);
}

} // namespace
