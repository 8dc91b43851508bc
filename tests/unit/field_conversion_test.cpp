// Conversions between the data dictionary and the dataset framework: field and index
// descriptions, type maps, and single values between the framework's forms and record images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "skclconv.h"
#include "skerry_units.h"
#include "sklldict.h"
#include "skstdate.h"
#include "vcl/FilterExpr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a value's bytes in host order; ValueOf turns them back into a T the same way.
template <class T> Bytes BytesOf(T value)
{
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

template <class T> T ValueOf(const Bytes &b)
{
    T value{};
    std::memcpy(&value, b.data(), sizeof value);
    return value;
}

// Zero-padded to size and cut to it; when s fills size, there is no terminating NUL.
Bytes Text(const std::string &s, std::size_t size)
{
    Bytes b(size, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), size));
    return b;
}

// Text as a conversion writes it into a buffer of Size bytes filled with 0xCC: the characters
// and a NUL, the rest untouched.
Bytes Written(const std::string &s, std::size_t size)
{
    // s must be shorter than size, so that the NUL written at s.size() stays inside the buffer.
    Bytes b(size, 0xCC);
    std::memcpy(b.data(), s.data(), s.size());
    b[s.size()] = 0;
    return b;
}

// Framework form -> record form -> framework form.
struct RoundTrip {
    unsigned type;
    // The field's length in the record, passed to both conversions. record may list fewer bytes,
    // and the rest are taken as zero.
    std::uint32_t size;
    Bytes framework; // what goes in
    Bytes record;    // the record bytes it becomes
    Bytes back;      // what comes back out
};

// Day 1 is 1 January of year 1; 693594 is 30 December 1899; 730120 is 1 January 2000.
constexpr std::int32_t kJan2000 = 730120;

TEST(FieldConversion, ValuesRoundTripThroughTheRecordForm)
{
    // The record holds a date in the form StDateFromDMY returns, while the framework holds the day
    // count kJan2000. The round trip must map one to the other and back.
    const TStDate recordJan2000 = StDateFromDMY(1, 1, 2000, 0);
    // Boolean true comes back as 0xFFFF. Comp rounds half to even, 2.5 to 2 and 3.5 to 4. Currency
    // keeps four decimals as an integer, so 1.23456 becomes 12346. Time is divided by 1000 and
    // truncated, so 1999 becomes 1 and comes back as 1000. DateTime divides by 86400000, so
    // 86400000 * 2.5 becomes 2.5.
    const RoundTrip cases[] = {
        {sktBoolean, 1, BytesOf<std::uint16_t>(1), {1}, BytesOf<std::uint16_t>(0xFFFF)},
        {sktBoolean, 1, BytesOf<std::uint16_t>(0), {0}, BytesOf<std::uint16_t>(0)},
        {sktChar, 1, {'Q', 0}, {'Q'}, {'Q', 0}},
        {sktWideChar, 2, {0xE9, 0}, {0xE9, 0}, {0xE9, 0}},
        {sktByte, 1, BytesOf<std::uint16_t>(200), {200}, BytesOf<std::uint16_t>(200)},
        {sktWord16, 2, BytesOf<std::uint16_t>(65535), {0xFF, 0xFF}, BytesOf<std::uint16_t>(65535)},
        {sktInt8, 1, BytesOf<std::int16_t>(-5), {0xFB}, BytesOf<std::int16_t>(-5)},
        {sktInt16, 2, BytesOf<std::int16_t>(-300), BytesOf<std::int16_t>(-300),
         BytesOf<std::int16_t>(-300)},
        {sktInt32, 4, BytesOf<std::int32_t>(-70000), BytesOf<std::int32_t>(-70000),
         BytesOf<std::int32_t>(-70000)},
        // The unsigned 32-bit types take the framework's 64-bit integer form, so that values
        // from 2^31 up read as themselves.
        {sktWord32, 4, BytesOf<std::int64_t>(4000000000), BytesOf<std::uint32_t>(4000000000u),
         BytesOf<std::int64_t>(4000000000)},
        {sktWord32,
         4,
         BytesOf<std::int64_t>(4294967295),
         {0xFF, 0xFF, 0xFF, 0xFF},
         BytesOf<std::int64_t>(4294967295)},
        {sktAutoInc, 4, BytesOf<std::int64_t>(42), BytesOf<std::int32_t>(42),
         BytesOf<std::int64_t>(42)},
        {sktAutoInc,
         4,
         BytesOf<std::int64_t>(3000000000),
         {0x00, 0x5E, 0xD0, 0xB2},
         BytesOf<std::int64_t>(3000000000)},
        {sktSingle, 4, BytesOf<double>(1.5), BytesOf<float>(1.5f), BytesOf<double>(1.5)},
        {sktDouble, 8, BytesOf<double>(-2.25), BytesOf<double>(-2.25), BytesOf<double>(-2.25)},
        // 1.0 as an 80-bit extended: significand 8000000000000000, exponent 3FFF.
        {sktExtended,
         10,
         BytesOf<double>(1.0),
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},
         BytesOf<double>(1.0)},
        {sktExtended,
         10,
         BytesOf<double>(-0.375),
         {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFD, 0xBF},
         BytesOf<double>(-0.375)},
        {sktComp, 8, BytesOf<double>(2.5), BytesOf<std::int64_t>(2), BytesOf<double>(2.0)},
        {sktComp, 8, BytesOf<double>(3.5), BytesOf<std::int64_t>(4), BytesOf<double>(4.0)},
        {sktCurrency, 8, BytesOf<double>(1.23456), BytesOf<std::int64_t>(12346),
         BytesOf<double>(1.2346)},
        {sktSysToolsDate, 4, BytesOf<std::int32_t>(kJan2000), BytesOf<std::int32_t>(recordJan2000),
         BytesOf<std::int32_t>(kJan2000)},
        {sktSysToolsTime, 4, BytesOf<std::int32_t>(1999), BytesOf<std::int32_t>(1),
         BytesOf<std::int32_t>(1000)},
        {sktDateTime, 8, BytesOf<double>(86400000.0 * 2.5), BytesOf<double>(2.5),
         BytesOf<double>(86400000.0 * 2.5)},
        {sktBLOBMemo, 8, BytesOf<std::uint32_t>(77), BytesOf<std::uint32_t>(77),
         BytesOf<std::uint32_t>(77)},
        {sktByteArray, 3, {1, 0, 2}, {1, 0, 2}, {1, 0, 2}},
        {sktShortString, 6, Text("abc", 6), {3, 'a', 'b', 'c'}, Written("abc", 6)},
        // Longer text is cut to the field's Size - 1 characters.
        {sktShortString, 4, Text("abcdef", 7), {3, 'a', 'b', 'c'}, Written("abc", 4)},
        {sktNullString, 5, Text("hello", 6), Text("hell", 5), Written("hell", 5)},
        {sktANSINullString, 8, Text("x", 8), Text("x", 8), Written("x", 8)},
        // Wide strings travel as Windows-1252 text in the framework (é is E9).
        {sktWideString,
         8,
         Text("h\xE9y", 8),
         {'h', 0, 0xE9, 0, 'y', 0, 0, 0},
         Written("h\xE9y", 8)},
        {sktWideString, 6, Text("abcdef", 8), {'a', 0, 'b', 0, 0, 0}, Written("ab", 6)},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(FieldTypeDisplayName(c.type));
        // record starts zeroed, and expected is padded with zeros to size. A case may therefore
        // list only the bytes it cares about, like {3, 'a', 'b', 'c'} for a 6-byte short string,
        // and any stray byte written past them shows up.
        Bytes record(c.size, 0);
        ASSERT_TRUE(BDEValueToSK(c.type, c.size, c.framework.data(), record.data()));
        Bytes expected = c.record;
        expected.resize(c.size, 0);
        EXPECT_EQ(record, expected);
        // back starts as 0xCC, so bytes the conversion leaves alone stay 0xCC; the Written
        // expectations rely on this after the NUL.
        Bytes back(c.back.size(), 0xCC);
        ASSERT_TRUE(SKValueToBDE(c.type, c.size, record.data(), back.data()));
        // Currency comes back as 12346 / 10000. That value and the literal 1.2346 need not be the
        // same double, so the check allows a few units in the last place.
        if (c.type == sktCurrency)
            EXPECT_DOUBLE_EQ(ValueOf<double>(back), ValueOf<double>(c.back));
        else
            EXPECT_EQ(back, c.back);
    }
}

// A value the field cannot hold is refused and the record keeps its bytes.
TEST(FieldConversion, ValuesTheFieldCannotHoldAreRefusedWithoutWriting)
{
    // Currency 1e15 scaled by 10000 is 1e19, above the 64-bit maximum of about 9.22e18; Comp
    // 9.3e18 is above it directly. AutoInc refuses -2^31 although it fits a signed 32-bit integer,
    // while 3000000000 round-trips in the test above.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        unsigned type;
        std::uint32_t size;
        Bytes framework;
        const char *why;
    } cases[] = {
        {sktCurrency, 8, BytesOf<double>(1e15), "beyond the 64-bit scaled range"},
        {sktCurrency, 8, BytesOf<double>(nan), "not a number"},
        {sktComp, 8, BytesOf<double>(9.3e18), "beyond 64 bits"},
        {sktComp, 8, BytesOf<double>(-std::numeric_limits<double>::infinity()), "infinite"},
        {sktSingle, 4, BytesOf<double>(1e300), "beyond a 32-bit float"},
        {sktByte, 1, BytesOf<std::uint16_t>(256), "above a byte"},
        {sktInt8, 1, BytesOf<std::int16_t>(-129), "below a signed byte"},
        {sktInt8, 1, BytesOf<std::int16_t>(128), "above a signed byte"},
        {sktWord32, 4, BytesOf<std::int64_t>(-1), "below an unsigned 32-bit integer"},
        {sktWord32, 4, BytesOf<std::int64_t>(4294967296), "above an unsigned 32-bit integer"},
        {sktAutoInc, 4, BytesOf<std::int64_t>(-2147483648LL), "a negative auto-increment"},
        {sktAutoInc, 4, BytesOf<std::int64_t>(1LL << 40), "beyond 32 bits"},
        {sktSysToolsDate, 4, BytesOf<std::int32_t>(kJan2000 - 150000), "before 1600"},
        {sktSysToolsDate, 4, BytesOf<std::int32_t>(kJan2000 + 800000), "after 3999"},
        {26, 4, BytesOf<std::int32_t>(1), "a reserved type"},
        {51, 4, BytesOf<std::int32_t>(1), "an unknown type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The record is filled with 0xAB, so the equality below proves a refused value writes
        // nothing, not even part of a value.
        Bytes record(c.size, 0xAB);
        EXPECT_FALSE(BDEValueToSK(c.type, c.size, c.framework.data(), record.data()));
        EXPECT_EQ(record, Bytes(c.size, 0xAB));
    }
}

TEST(FieldConversion, RecordValuesWithoutAFrameworkFormAreRefused)
{
    // 80-bit extended 1e4000: exponent 16383 + 13288, far beyond a double.
    const Bytes hugeExtended = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xE8, 0x73};
    const struct {
        unsigned type;
        Bytes record;
        const char *why;
    } cases[] = {
        {sktSysToolsDate, BytesOf<std::int32_t>(-1), "no date"},
        {sktSysToolsDate, BytesOf<std::int32_t>(100000000), "a damaged day number"},
        {sktSysToolsTime, BytesOf<std::int32_t>(-1), "no time"},
        {sktSysToolsTime, BytesOf<std::int32_t>(2147483647), "a damaged time"},
        {sktExtended, hugeExtended, "beyond a double"},
        {40, BytesOf<std::int32_t>(0), "a reserved type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // out has 8 bytes, the size of a double, and starts as 0xAB, so a refusal is seen to leave
        // it unchanged.
        Bytes out(8, 0xAB);
        EXPECT_FALSE(SKValueToBDE(c.type, static_cast<std::uint32_t>(c.record.size()),
                                  c.record.data(), out.data()));
        EXPECT_EQ(out, Bytes(8, 0xAB));
    }
}

TEST(FieldConversion, ADamagedShortStringLengthReadsNoFurtherThanTheField)
{
    // A 4-byte field (3 characters) whose length byte claims 200.
    Bytes record = {200, 'a', 'b', 'c', 'X', 'X'};
    // Only 4 bytes are passed as the field size, so the length byte 200 is clamped to 3 characters
    // and the two 'X' bytes past the field are never read. The output is "abc", a NUL and one
    // untouched 0xCC.
    Bytes out(4, 0xCC);
    ASSERT_TRUE(SKValueToBDE(sktShortString, 4, record.data(), out.data()));
    EXPECT_EQ(out, Written("abc", 4));
}

TEST(FieldConversion, FieldTypesMapToDescriptionTypes)
{
    // String types map to ZString with a length one less than the size: 31 gives 30 and 8192 gives
    // 8191. The 8193-byte wide string becomes a memo blob instead. Word32 and AutoInc widen to an
    // 8-byte Int64, Byte becomes UInt16, and Extended becomes an 8-byte Float. Every BLOB has
    // length 4 and differs only by subtype.
    const struct {
        unsigned type;
        std::uint32_t size;
        std::uint16_t bdeType, length, subType;
        TFieldType fieldType;
    } cases[] = {
        {sktBoolean, 1, bdeBool, 2, 0, ftBoolean},
        {sktWideChar, 2, bdeZString, 1, 0, ftString},
        {sktByte, 1, bdeUInt16, 2, 0, ftWord},
        {sktWord32, 4, bdeInt64, 8, 0, ftLargeint},
        {sktInt8, 1, bdeInt16, 2, 0, ftSmallint},
        {sktAutoInc, 4, bdeInt64, 8, bdeSubAutoInc, ftAutoInc},
        {sktInt32, 4, bdeInt32, 4, 0, ftInteger},
        {sktExtended, 10, bdeFloat, 8, 0, ftFloat},
        {sktCurrency, 8, bdeFloat, 8, bdeSubMoney, ftCurrency},
        {sktSysToolsDate, 4, bdeDate, 4, 0, ftDate},
        {sktSysToolsTime, 4, bdeTime, 4, 0, ftTime},
        {sktDateTime, 8, bdeTimeStamp, 8, 0, ftDateTime},
        {sktBLOBFile, 8, bdeBlob, 4, bdeSubBinary, ftBlob},
        {sktBLOBMemo, 8, bdeBlob, 4, bdeSubMemo, ftMemo},
        {sktBLOBFmtMemo, 8, bdeBlob, 4, bdeSubFmtMemo, ftFmtMemo},
        {sktBLOBOLEObj, 8, bdeBlob, 4, bdeSubOleObj, ftParadoxOle},
        {sktBLOBGraphic, 8, bdeBlob, 4, bdeSubGraphic, ftGraphic},
        {sktBLOBDBSOLEObj, 8, bdeBlob, 4, bdeSubDBSOleObj, ftDBaseOle},
        {sktBLOBTypedBin, 8, bdeBlob, 4, bdeSubTypedBinary, ftTypedBinary},
        {sktByteArray, 12, bdeBytes, 12, 0, ftBytes},
        {sktANSIShortString, 31, bdeZString, 30, 0, ftString},
        {sktNullString, 8192, bdeZString, 8191, 0, ftString},
        {sktWideString, 8193, bdeBlob, 4, bdeSubMemo, ftMemo},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(FieldTypeDisplayName(c.type));
        // subType starts at 99, so the expected 0 proves MapSKTypeToBDE writes a subtype even for
        // types that have none. BDETypeToFieldType must then turn the written pair into the
        // framework type.
        std::uint16_t type = 0, length = 0, subType = 99;
        MapSKTypeToBDE(c.type, c.size, type, length, subType);
        EXPECT_EQ(type, c.bdeType);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(subType, c.subType);
        EXPECT_EQ(BDETypeToFieldType(type, subType), c.fieldType);
    }
    // Each of these numbers is refused with an EskClientException of code 1008, which the loop
    // catches to check the code and message.
    for (unsigned reserved : {26u, 44u, 51u, 200u}) {
        std::uint16_t type = 0, length = 0, subType = 0;
        try {
            MapSKTypeToBDE(reserved, 4, type, length, subType);
            ADD_FAILURE() << reserved << " mapped";
        } catch (const EskClientException &e) {
            EXPECT_EQ(e.ErrorCode(), 1008);
            EXPECT_EQ(e.Message(), "Invalid Parameter");
        }
    }
}

TEST(FieldConversion, FrameworkTypesMapToSkerryTypes)
{
    const struct {
        unsigned fieldType;
        std::int32_t size;
        std::uint8_t skType;
        std::uint32_t length;
    } cases[] = {
        {ftString, 20, sktNullString, 20},
        {ftGuid, 38, sktNullString, 38},
        {ftSmallint, 0, sktInt16, 2},
        {ftWord, 0, sktWord16, 2},
        {ftBoolean, 0, sktBoolean, 1},
        {ftBCD, 4, sktCurrency, 8},
        {ftVarBytes, 256, sktShortString, 256},
        {ftVarBytes, 257, sktReserved20, 0},
        {ftAutoInc, 0, sktAutoInc, 4},
        {ftDBaseOle, 0, sktBLOBDBSOLEObj, 4},
        {ftWideString, 10, sktWideString, 10},
        {ftLargeint, 0, sktReserved20, 0},
        // The ordinal counts modulo 128.
        {128 + ftInteger, 0, sktInt32, 4},
    };
    for (const auto &c : cases) {
        std::uint8_t type = 0;
        // length starts at 99, so the 0 for unsupported types proves it is written; those types
        // come back as sktReserved20. ftVarBytes fits a short string up to 256 bytes, and 257 is
        // one too many.
        std::uint32_t length = 99;
        MapVCLTypeToSK(c.fieldType, c.size, type, length);
        EXPECT_EQ(type, c.skType) << c.fieldType;
        EXPECT_EQ(length, c.length) << c.fieldType;
    }
}

// A Skerry dataset's 64-bit integer fields are its Word32 fields: filters give them the unsigned
// 32-bit type, which the evaluator reads against the field's unsigned value, where the platform's
// own map names a 64-bit type it does not evaluate.
TEST(FieldConversion, FiltersTakeAWord32FieldForTheUnsigned32BitTypeItIs)
{
    // The Skerry map must match the platform's FilterFieldTypeMap entry for entry, except at
    // ftLargeint, which becomes fltUInt32.
    const std::span<const std::uint8_t> map = SkerryFilterFieldTypes();
    ASSERT_EQ(map.size(), std::size(FilterFieldTypeMap));
    for (std::size_t i = 0; i < map.size(); ++i)
        EXPECT_EQ(map[i], i == ftLargeint ? std::uint8_t{fltUInt32} : FilterFieldTypeMap[i]) << i;

    const TFilterFieldList fields({{"W", 1, ftLargeint, 8}});
    // With the Skerry map, the parser stores the constant as four bytes; 4294967295 is the largest
    // unsigned 32-bit value, so all four are FF.
    const std::vector<std::uint8_t> expression =
        TExprParser(fields, "W = 4294967295", 0, map).FilterData();
    // The constant, last in the literal area: 4294967295 as an unsigned 32-bit value.
    ASSERT_GE(expression.size(), 4u);
    EXPECT_EQ(Bytes(expression.end() - 4, expression.end()), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    // -1 and 2^32 lie outside the unsigned 32-bit range and must fail to parse. Without the map
    // argument, even "W = 1" fails under the platform's own map.
    for (const char *outside : {"W = -1", "W = 4294967296"})
        EXPECT_THROW(TExprParser(fields, outside, 0, map), EFilterExprError) << outside;
    EXPECT_THROW(TExprParser(fields, "W = 1", 0), EFilterExprError) << "the platform's own map";
}

TEST(FieldConversion, FieldDescriptionsKeepOrMapTheSkerryType)
{
    // As the checks below show, AddField's fourth argument ends up as Units1, its fifth as Units2,
    // and its sixth as ValidityCheck.
    TskDataDictionary d(4096);
    d.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d.AddField("Name", "", sktShortString, 20, 0, true, nullptr);
    d.AddField("Price", "", sktCurrency, 0, 2, false, nullptr);
    TskBDEFieldDesc physical, logical;
    // Field(1) is the second field, Name, and the description numbers fields from 1, so
    // FieldNumber is 2. The physical Length of 21 is the 20 characters plus the short string's
    // length byte.
    SKFieldDescToBDE(d.Field(1), physical);
    EXPECT_EQ(+physical.FieldNumber, 2);
    EXPECT_STREQ(physical.Name, "Name");
    EXPECT_EQ(+physical.FieldType, sktShortString);
    EXPECT_EQ(+physical.Units1, 20);
    EXPECT_EQ(+physical.Offset, d.FieldOffset(1));
    EXPECT_EQ(+physical.Length, 21);
    EXPECT_EQ(+physical.ValidityCheck, 1u); // required
    // The logical description turns the short string into a ZString of 20, and its Offset is 0
    // rather than the record offset.
    SKFieldDefToBDE(physical, logical);
    EXPECT_EQ(+logical.FieldNumber, 2);
    EXPECT_STREQ(logical.Name, "Name");
    EXPECT_EQ(+logical.FieldType, bdeZString);
    EXPECT_EQ(+logical.Length, 20);
    EXPECT_EQ(+logical.Units1, 20);
    EXPECT_EQ(+logical.Offset, 0);

    // Price's two decimals come through as Units2. It was added as not required, so ValidityCheck
    // is 0, and its logical form has the Money subtype with Units1 0.
    SKFieldDescToBDE(d.Field(2), physical);
    EXPECT_EQ(+physical.Units2, 2);
    EXPECT_EQ(+physical.ValidityCheck, 0u);
    SKFieldDefToBDE(physical, logical);
    EXPECT_EQ(+logical.SubType, bdeSubMoney);
    EXPECT_EQ(+logical.Units1, 0);
}

TEST(FieldConversion, IndexDescriptions)
{
    // Field numbers are 0-based here and 1-based in KeyFields, so 0 and 3 become 1 and 4. Unique
    // is the negation of AllowDups, and Descending is the negation of Ascending.
    TskIndexDescriptor index;
    index.Number = 3;
    index.Name = "ByCountryCity";
    index.FieldCount = 2;
    index.FieldNumbers[0] = 0;
    index.FieldNumbers[1] = 3;
    index.KeyLength = 52;
    index.AllowDups = false;
    index.Ascending = false;
    index.CaseInsensitive = true;
    TskBDEIndexDesc desc;
    SKIndexDescToBDE(index, desc);
    EXPECT_STREQ(desc.Name, "ByCountryCity");
    EXPECT_EQ(+desc.IndexNumber, 3);
    EXPECT_STREQ(desc.Format, "BTREE");
    EXPECT_EQ(+desc.Unique, bdeTrue);
    EXPECT_EQ(+desc.Descending, bdeTrue);
    EXPECT_EQ(+desc.Maintained, bdeTrue);
    EXPECT_EQ(+desc.Primary, 0);
    EXPECT_EQ(+desc.ExpressionIndex, 0);
    EXPECT_EQ(+desc.FieldCount, 2);
    EXPECT_EQ(+desc.KeyFields[0], 1);
    EXPECT_EQ(+desc.KeyFields[1], 4);
    EXPECT_EQ(+desc.KeyFields[2], 0);
    EXPECT_EQ(+desc.KeyLength, 52);
    EXPECT_EQ(+desc.CaseInsensitive, bdeTrue);

    // user sets only some members, so its defaults must give ascending order and no case folding.
    // FieldCount -1 marks an expression index, which reports 0 key fields. desc is reused from the
    // first call, and the KeyFields[0] of 0 shows the old entries are cleared.
    TskIndexDescriptor user;
    user.Name = "Sequential";
    user.FieldCount = -1;
    user.KeyLength = 8;
    user.AllowDups = true;
    SKIndexDescToBDE(user, desc);
    EXPECT_EQ(+desc.ExpressionIndex, bdeTrue);
    EXPECT_EQ(+desc.FieldCount, 0);
    EXPECT_EQ(+desc.KeyFields[0], 0);
    EXPECT_EQ(+desc.Unique, 0);
    EXPECT_EQ(+desc.Descending, 0);
    EXPECT_EQ(+desc.CaseInsensitive, 0);
}

} // namespace
