// The data dictionary's byte stream: the documented examples byte for byte, round trips for
// every field type and index option, and damaged streams refused without over-reading.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "sklldict.h"
#include "skllexcp.h"
#include "skunits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The documented example: one file, one Int32 field ID, FieldsLength 4, only index 0.
const Bytes kExample = cat({
    {0x08},       // IsEncrypted False
    {0x02, 0x01}, // 1 file
    {0x06, 0x12},
    text("Data/DataDict File"),     // Desc
    {0x06, 0x03, 0x53, 0x4B, 0x32}, // Ext "SK2"
    {0x03, 0x00, 0x10},             // BlockSize 4096
    {0x02, 0x00},                   // FileType 0
    {0x02, 0x01},                   // 1 field
    {0x06, 0x02, 0x49, 0x44},       // Name "ID"
    {0x06, 0x00},                   // Desc ""
    {0x02, 0x0A},                   // Units 10
    {0x02, 0x00},                   // Decimals 0
    {0x02, 0x00},                   // Offset 0
    {0x02, 0x04},                   // Length 4
    {0x02, 0x08},                   // FieldType 8 (Int32)
    {0x08},                         // Required False
    {0x08},                         // no validity check
    {0x02, 0x04},                   // FieldsLength 4
    {0x02, 0x01},                   // index count 1
});

// Block size 65536, a required Int32, and a user-defined key of 200 bytes.
const Bytes kUserIndex = cat({
    {0x08, 0x02, 0x01, 0x06, 0x12},
    text("Data/DataDict File"),
    {0x06, 0x03, 0x53, 0x4B, 0x32},
    {0x04, 0x00, 0x00, 0x01, 0x00}, // BlockSize 65536
    {0x02, 0x00},
    {0x02, 0x01, 0x06, 0x02, 0x49, 0x44, 0x06, 0x00, 0x02, 0x0A, 0x02, 0x00, 0x02, 0x00, 0x02, 0x04,
     0x02, 0x08},
    {0x09, 0x08}, // Required True, no check
    {0x02, 0x04}, // FieldsLength
    {0x02, 0x02}, // 2 indexes
    {0x06, 0x05},
    text("BYKEY"),
    {0x06, 0x03},
    text("Key"),
    {0x02, 0x00},       // FileNumber 0
    {0x03, 0xC8, 0x00}, // KeyLength 200
    {0x02, 0xFF},       // FieldCount -1
    {0x09, 0x08, 0x08}, // AllowDups, not Ascending, not CaseInsensitive
});

// Two short strings (10 and 20 characters) and a composite index whose second key field uses
// the helper "NumbersOnly": key length 11 + 21 + 1.
const Bytes kHelperIndex = cat({
    {0x08, 0x02, 0x01, 0x06, 0x12},
    text("Data/DataDict File"),
    {0x06, 0x03, 0x53, 0x4B, 0x32, 0x03, 0x00, 0x10, 0x02, 0x00},
    {0x02, 0x02},
    {0x06, 0x04},
    text("CODE"),
    {0x06, 0x00, 0x02, 0x0A, 0x02, 0x00, 0x02, 0x00, 0x02, 0x0B},
    {0x02, 0x2E, 0x08, 0x08},
    {0x06, 0x05},
    text("PHONE"),
    {0x06, 0x00, 0x02, 0x14, 0x02, 0x00, 0x02, 0x0B, 0x02, 0x15},
    {0x02, 0x2E, 0x08, 0x08},
    {0x02, 0x20}, // FieldsLength 32
    {0x02, 0x02},
    {0x06, 0x07},
    text("BYPHONE"),
    {0x06, 0x00},
    {0x02, 0x00, 0x02, 0x21}, // file 0, KeyLength 33
    {0x02, 0x02},             // 2 key fields
    {0x02, 0x00},             // field 0, default helper
    {0x02, 0x01, 0x06, 0x0B},
    text("NumbersOnly"),
    {0x08, 0x09, 0x09},
});

// A short string of 3 characters with a validity check holding Min and Default but not Max:
// exactly two raw blocks of 4 bytes follow the flags.
const Bytes kMinAndDefault = cat({
    {0x08, 0x02, 0x01, 0x06, 0x12},
    text("Data/DataDict File"),
    {0x06, 0x03, 0x53, 0x4B, 0x32, 0x03, 0x00, 0x10, 0x02, 0x00},
    {0x02, 0x01},
    {0x06, 0x01, 'S', 0x06, 0x00, 0x02, 0x03, 0x02, 0x00, 0x02, 0x00, 0x02, 0x04, 0x02, 0x2E},
    {0x08, 0x09}, // not required, has a check
    {0x06, 0x03},
    text("AAA"),             // Picture
    {0x09, 0x08, 0x09},      // HasMin, not HasMax, HasDefault
    {0x01, 'A', 0x00, 0x00}, // Min 'A'
    {0x03, 'A', 'B', 'C'},   // Default 'ABC'
    {0x02, 0x04},
    {0x02, 0x01},
});

Bytes written(TskDataDictionary &dict)
{
    Bytes out;
    dict.WriteToStream(out);
    return out;
}

TEST(DictionaryStream, WorkedExampleWrittenByteForByte)
{
    ASSERT_EQ(kExample.size(), 57u);
    TskDataDictionary dict(4096);
    dict.AddField("ID", "", sktInt32, 10, 0, false, nullptr);
    EXPECT_EQ(written(dict), kExample);
}

TEST(DictionaryStream, WorkedExampleRead)
{
    TskDataDictionary dict(8192);
    dict.AddField("OLD", "", sktDouble, 0, 0, false, nullptr);
    EXPECT_EQ(dict.ReadFromStream(kExample), 57u);
    EXPECT_FALSE(dict.IsEncrypted());
    EXPECT_EQ(dict.FileCount(), 1);
    EXPECT_EQ(dict.FileDesc(0), "Data/DataDict File");
    EXPECT_EQ(dict.BlockSize(), 4096u);
    ASSERT_EQ(dict.FieldCount(), 1);
    EXPECT_EQ(dict.FieldName(0), "ID");
    EXPECT_EQ(dict.FieldType(0), sktInt32);
    EXPECT_EQ(dict.FieldUnits(0), 10u);
    EXPECT_EQ(dict.FieldLength(0), 4u);
    EXPECT_FALSE(dict.FieldRequired(0));
    EXPECT_EQ(dict.FieldValidityCheck(0), nullptr);
    EXPECT_EQ(dict.FieldsLength(), 4u);
    EXPECT_EQ(dict.IndexCount(), 1); // only index 0, as Create made it
    EXPECT_EQ(dict.IndexName(0), "Sequential Access Index");
    EXPECT_EQ(dict.IndexKeyLength(0), 8u);
}

TEST(DictionaryStream, UserIndexAndLargeBlockSize)
{
    TskDataDictionary dict(65536);
    dict.AddField("ID", "", sktInt32, 10, 0, true, nullptr);
    dict.AddUserIndex("BYKEY", "Key", 0, 200, true, false, false);
    EXPECT_EQ(written(dict), kUserIndex);

    TskDataDictionary back(4096);
    EXPECT_EQ(back.ReadFromStream(kUserIndex), kUserIndex.size());
    EXPECT_EQ(back.BlockSize(), 65536u);
    EXPECT_TRUE(back.FieldRequired(0));
    ASSERT_EQ(back.IndexCount(), 2);
    EXPECT_EQ(back.IndexName(1), "BYKEY");
    EXPECT_EQ(back.Index(1).Desc, "Key");
    EXPECT_EQ(back.IndexKeyLength(1), 200u);
    EXPECT_EQ(back.IndexType(1), 1);
    EXPECT_TRUE(back.Index(1).AllowDups);
    EXPECT_FALSE(back.Index(1).Ascending);
    EXPECT_FALSE(back.Index(1).CaseInsensitive);
}

TEST(DictionaryStream, HelperNamesFollowTheirKeyField)
{
    TskDataDictionary dict(4096);
    dict.AddField("CODE", "", sktShortString, 10, 0, false, nullptr);
    dict.AddField("PHONE", "", sktShortString, 20, 0, false, nullptr);
    const std::int32_t keys[] = {0, 1};
    const std::string helpers[] = {"", "NumbersOnly"};
    dict.AddIndex("BYPHONE", "", 0, 2, keys, helpers, false, true, true);
    EXPECT_EQ(written(dict), kHelperIndex);

    TskDataDictionary back(4096);
    back.ReadFromStream(kHelperIndex);
    const TskIndexDescriptor &index = back.Index(1);
    EXPECT_EQ(index.FieldCount, 2);
    EXPECT_EQ(index.FieldNumbers[0], 0);
    EXPECT_EQ(index.FieldNumbers[1], 1);
    EXPECT_EQ(index.HelperNames[0], "");
    EXPECT_EQ(index.HelperNames[1], "NumbersOnly");
    EXPECT_EQ(index.KeyLength, 33u);
    EXPECT_TRUE(index.CaseInsensitive);
}

// The reader accepts any Integer form, and strings with tag 12 and a 4-byte length, also for a
// helper name.
TEST(DictionaryStream, ReaderAcceptsLongerForms)
{
    Bytes stream = kHelperIndex;
    // "NumbersOnly" with tag 12: 0C 0B 00 00 00.
    const Bytes shortForm = cat({{0x06, 0x0B}, text("NumbersOnly")});
    const Bytes longForm = cat({{0x0C, 0x0B, 0x00, 0x00, 0x00}, text("NumbersOnly")});
    auto at = std::search(stream.begin(), stream.end(), shortForm.begin(), shortForm.end());
    ASSERT_NE(at, stream.end());
    stream.erase(at, at + shortForm.size());
    stream.insert(at, longForm.begin(), longForm.end());
    // The field count 2 as a 4-byte Integer: 04 02 00 00 00.
    const Bytes fieldCount = {0x02, 0x02, 0x06, 0x04, 'C'};
    at = std::search(stream.begin(), stream.end(), fieldCount.begin(), fieldCount.end());
    ASSERT_NE(at, stream.end());
    stream.erase(at, at + 2);
    const Bytes wide = {0x04, 0x02, 0x00, 0x00, 0x00};
    stream.insert(at, wide.begin(), wide.end());

    TskDataDictionary dict(4096);
    EXPECT_EQ(dict.ReadFromStream(stream), stream.size());
    EXPECT_EQ(dict.FieldCount(), 2);
    EXPECT_EQ(dict.Index(1).HelperNames[1], "NumbersOnly");
    // Written back in the shortest forms.
    EXPECT_EQ(written(dict), kHelperIndex);
}

TEST(DictionaryStream, MinAndDefaultBlocks)
{
    TskDataDictionary dict(4096);
    EXPECT_EQ(dict.ReadFromStream(kMinAndDefault), kMinAndDefault.size());
    const TskValidityCheck *check = dict.FieldValidityCheck(0);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->Picture, "AAA");
    EXPECT_TRUE(check->HasMin);
    EXPECT_FALSE(check->HasMax);
    EXPECT_TRUE(check->HasDefault);
    EXPECT_EQ(check->Min, (Bytes{0x01, 'A', 0, 0}));
    EXPECT_EQ(check->Default, (Bytes{0x03, 'A', 'B', 'C'}));
    ASSERT_EQ(dict.DefaultFields().size(), 1u);
    EXPECT_EQ(written(dict), kMinAndDefault);

    std::vector<std::uint8_t> record(dict.RecordLength());
    dict.InitRecord(record.data());
    dict.SetDefaultFieldValues(record.data());
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), (Bytes{0x03, 'A', 'B', 'C'}));

    // A copy takes the whole check, Min and Picture included, and writes the same bytes.
    TskDataDictionary copy(4096);
    copy.Assign(dict);
    ASSERT_NE(copy.FieldValidityCheck(0), nullptr);
    EXPECT_TRUE(copy.FieldValidityCheck(0)->HasMin);
    EXPECT_EQ(copy.FieldValidityCheck(0)->Picture, "AAA");
    EXPECT_EQ(written(copy), kMinAndDefault);
}

// The reply to a table open carries the dictionary between a cursor identifier and an index
// number: the reader stops right after the dictionary.
TEST(DictionaryStream, ReaderLeavesThePositionAfterTheDictionary)
{
    Bytes reply = cat({{0x11, 0x22, 0x33, 0x44}, kExample, {0x01, 0x00, 0x00, 0x00}});
    TskDataDictionary dict(4096);
    std::size_t position = 4;
    dict.ReadFromStream(reply, position);
    EXPECT_EQ(position, 4 + kExample.size());
}

// Every field type, a validity check with all three values, and indexes with every option.
TEST(DictionaryStream, EveryFieldTypeAndIndexOptionRoundTrips)
{
    TskDataDictionary dict(65536);
    dict.SetIsEncrypted(true);
    dict.AddFile("Index file", "IX1", 8192, 1);
    dict.AddFile("BLOB file", "BLB", 16384, 2);
    std::vector<std::int32_t> numbers;
    int n = 0;
    for (unsigned type = 0; type < skFieldTypeCount; ++type) {
        if (!IsKnownFieldType(type))
            continue;
        TskValidityCheck check;
        check.HasDefault = true;
        check.Default.assign(300, static_cast<std::uint8_t>(type));
        dict.AddField("F" + std::to_string(type), "Field of type " + std::to_string(type),
                      static_cast<TskFieldType>(type), 150, 3, type % 2 == 0, &check);
        numbers.push_back(n++);
    }
    // Full validity checks, as another dictionary holds them, through Assign.
    TskDataDictionary withChecks(65536);
    withChecks.Assign(dict);

    int indexNo = 0;
    for (bool allowDups : {false, true}) {
        for (bool ascending : {false, true}) {
            for (bool caseInsensitive : {false, true}) {
                std::string name = "C" + std::to_string(indexNo++);
                const std::int32_t keys[] = {numbers[indexNo], numbers[indexNo + 20]};
                const std::string helpers[] = {"NumbersOnly", ""};
                withChecks.AddIndex(name, "composite", indexNo % 3, 2, keys, helpers, allowDups,
                                    ascending, caseInsensitive);
                withChecks.AddUserIndex("U" + name, "user", 1, 100 + indexNo, allowDups, ascending,
                                        caseInsensitive);
            }
        }
    }
    std::vector<std::int32_t> sixteen(numbers.begin(), numbers.begin() + 16);
    std::vector<std::string> helpers(16, "H");
    withChecks.AddIndex("ALL16", "", 0, 16, sixteen, helpers, false, true, false);

    Bytes first = written(withChecks);
    TskDataDictionary back(4096);
    EXPECT_EQ(back.ReadFromStream(first), first.size());
    EXPECT_EQ(written(back), first);

    EXPECT_TRUE(back.IsEncrypted());
    ASSERT_EQ(back.FieldCount(), withChecks.FieldCount());
    for (std::int32_t i = 0; i < back.FieldCount(); ++i) {
        const TskFieldDescriptor &a = withChecks.Field(i);
        const TskFieldDescriptor &b = back.Field(i);
        EXPECT_EQ(b.Name, a.Name);
        EXPECT_EQ(b.Desc, a.Desc);
        EXPECT_EQ(b.FieldType, a.FieldType);
        EXPECT_EQ(b.Units, a.Units);
        EXPECT_EQ(b.Decimals, a.Decimals);
        EXPECT_EQ(b.Offset, a.Offset);
        EXPECT_EQ(b.Length, a.Length);
        EXPECT_EQ(b.Required, a.Required);
        ASSERT_EQ(b.ValidityCheck != nullptr, a.ValidityCheck != nullptr) << a.Name;
        if (a.ValidityCheck) {
            EXPECT_EQ(b.ValidityCheck->Default, a.ValidityCheck->Default) << a.Name;
        }
    }
    EXPECT_EQ(back.DefaultFields(), withChecks.DefaultFields());
    ASSERT_EQ(back.IndexCount(), withChecks.IndexCount());
    for (std::int32_t i = 0; i < back.IndexCount(); ++i) {
        const TskIndexDescriptor &a = withChecks.Index(i);
        const TskIndexDescriptor &b = back.Index(i);
        EXPECT_EQ(EncodeIndexDescriptor(b), EncodeIndexDescriptor(a)) << a.Name;
    }
    EXPECT_EQ(back.BlobFileNumber(), 2);
    EXPECT_EQ(back.FileBlockSize(2), 16384u);
}

// A wide string of 200 units (402 bytes) with a default: the raw block is the field's whole
// length and is kept whole.
TEST(DictionaryStream, LongDefaultsAreKeptWhole)
{
    TskDataDictionary dict(4096);
    TskValidityCheck check;
    check.HasDefault = true;
    check.Default.assign(402, 0x77);
    dict.AddField("W", "", sktWideString, 200, 0, false, &check);
    Bytes stream = written(dict);
    TskDataDictionary back(4096);
    back.ReadFromStream(stream);
    ASSERT_NE(back.FieldValidityCheck(0), nullptr);
    EXPECT_EQ(back.FieldValidityCheck(0)->Default, Bytes(402, 0x77));
}

TEST(DictionaryStream, WriteChecksFirstAndWritesNothingOnFailure)
{
    TskDataDictionary dict(4096);
    Bytes out = {0xAB};
    try {
        dict.WriteToStream(out);
        FAIL() << "no fields accepted";
    } catch (const EskException &e) {
        EXPECT_EQ(e.ErrorCode(), 323);
    }
    EXPECT_EQ(out, Bytes{0xAB});
}

// Every proper prefix of a valid stream is refused, and the dictionary keeps what it held.
TEST(DictionaryStream, TruncatedStreamsAreRefused)
{
    for (const Bytes *stream : {&kExample, &kUserIndex, &kHelperIndex, &kMinAndDefault}) {
        for (std::size_t length = 0; length < stream->size(); ++length) {
            TskDataDictionary dict(4096);
            dict.AddField("KEEP", "", sktInt16, 0, 0, false, nullptr);
            Bytes prefix(stream->begin(), stream->begin() + length);
            std::size_t position = 0;
            EXPECT_THROW(dict.ReadFromStream(prefix, position), EReadError) << length;
            EXPECT_EQ(position, 0u);
            EXPECT_EQ(dict.FieldCount(), 1);
            EXPECT_EQ(dict.FieldName(0), "KEEP");
        }
    }
}

// Replaces Count bytes at Offset of Stream with Replacement.
Bytes patched(const Bytes &stream, std::size_t offset, std::size_t count, Bytes replacement)
{
    Bytes out = stream;
    out.erase(out.begin() + offset, out.begin() + offset + count);
    out.insert(out.begin() + offset, replacement.begin(), replacement.end());
    return out;
}

// Offsets in kExample: file count 1, BlockSize 28, field count 33, Units 41, Offset 45, Length
// 47, FieldType 49, FieldsLength 53, index count 55. In kHelperIndex: key field count 95, key
// field numbers 97 and 99. In kUserIndex: FileNumber 71, KeyLength 73 (3 bytes), FieldCount 76.
TEST(DictionaryStream, InconsistentStreamsAreRefused)
{
    const struct {
        const char *what;
        const char *reason;
        Bytes stream;
    } cases[] = {
        {"integer with a string tag", "an integer was expected",
         patched(kExample, 33, 2, {0x06, 0x01})},
        {"integer with an unknown tag", "an integer was expected",
         patched(kExample, 33, 2, {0x05, 0x01})},
        {"string with an integer tag", "a string was expected",
         patched(kExample, 35, 2, {0x02, 0x02})},
        {"negative field count", "impossible field count", patched(kExample, 33, 2, {0x02, 0xFF})},
        {"field count beyond the bytes left", "impossible field count",
         patched(kExample, 33, 2, {0x04, 0, 0, 0, 0x40})},
        {"no file", "no data file", patched(kExample, 1, 2, {0x02, 0x00})},
        {"file count beyond the bytes", "impossible file count",
         patched(kExample, 1, 2, {0x04, 0xFF, 0xFF, 0xFF, 0x7F})},
        {"bad block size", "block size", patched(kExample, 28, 3, {0x03, 0x00, 0x08})},
        {"reserved field type 26", "unknown field type", patched(kExample, 49, 2, {0x02, 0x1A})},
        {"field type 51", "unknown field type", patched(kExample, 49, 2, {0x02, 0x33})},
        {"Int32 of length 2", "does not match its type",
         patched(patched(kExample, 53, 2, {0x02, 0x02}), 47, 2, {0x02, 0x02})},
        {"Int32 of length 300", "does not match its type",
         patched(kExample, 47, 2, {0x03, 0x2C, 0x01})},
        {"gap before the field", "offset", patched(kExample, 45, 2, {0x02, 0x01})},
        {"FieldsLength too short", "FieldsLength", patched(kExample, 53, 2, {0x02, 0x03})},
        {"FieldsLength too long", "FieldsLength", patched(kExample, 53, 2, {0x03, 0x00, 0x40})},
        {"index count 0", "index count", patched(kExample, 55, 2, {0x02, 0x00})},
        {"index count 300", "index count", patched(kExample, 55, 2, {0x03, 0x2C, 0x01})},
        {"index count beyond the bytes", "index count", patched(kExample, 55, 2, {0x02, 0x02})},
        {"key field beyond the fields", "key field does not exist",
         patched(kHelperIndex, 99, 2, {0x02, 0x02})},
        {"negative key field", "key field does not exist",
         patched(kHelperIndex, 97, 2, {0x02, 0xFF})},
        {"17 key fields", "number of key fields", patched(kHelperIndex, 95, 2, {0x02, 0x11})},
        {"no key fields", "number of key fields", patched(kHelperIndex, 95, 2, {0x02, 0x00})},
        {"key count below -1", "number of key fields", patched(kUserIndex, 76, 2, {0x02, 0xFE})},
        {"user key length 0", "key length", patched(kUserIndex, 73, 3, {0x02, 0x00})},
        {"user key length 2000", "key length", patched(kUserIndex, 73, 3, {0x03, 0xD0, 0x07})},
        {"index in a missing file", "index file", patched(kUserIndex, 71, 2, {0x02, 0x01})},
    };
    for (const auto &c : cases) {
        TskDataDictionary dict(4096);
        try {
            dict.ReadFromStream(c.stream);
            ADD_FAILURE() << c.what << " accepted";
        } catch (const EReadError &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << c.what << ": " << e.what();
        }
        EXPECT_EQ(dict.FieldCount(), 0) << c.what;
        EXPECT_EQ(dict.IndexCount(), 1) << c.what;
    }
}

// Build a stream by hand from the documented items, to describe fields the add operations
// would never make.
class StreamBuilder {
public:
    StreamBuilder &Int(std::int32_t v)
    {
        if (v >= -128 && v <= 127) {
            b.push_back(2);
            b.push_back(static_cast<std::uint8_t>(v));
        } else {
            b.push_back(4);
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
        }
        return *this;
    }
    StreamBuilder &Str(std::string_view s)
    {
        b.push_back(6);
        b.push_back(static_cast<std::uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    StreamBuilder &Bool(bool v)
    {
        b.push_back(v ? 9 : 8);
        return *this;
    }
    StreamBuilder &Raw(std::size_t count, std::uint8_t value)
    {
        b.insert(b.end(), count, value);
        return *this;
    }
    StreamBuilder &Header() { return Bool(false).Int(1).Str("D").Str("SK2").Int(4096).Int(0); }
    StreamBuilder &Field(std::string_view name, std::int32_t units, std::int32_t offset,
                         std::int32_t length, std::int32_t type)
    {
        return Str(name).Str("").Int(units).Int(0).Int(offset).Int(length).Int(type).Bool(false);
    }
    Bytes b;
};

TEST(DictionaryStream, FieldsThatWouldEscapeTheRecordAreRefused)
{
    const struct {
        const char *what;
        std::int32_t units, length, type;
    } cases[] = {
        {"short string of 300 units", 300, 301, sktShortString},
        {"short string whose length is not its units", 10, 20, sktShortString},
        {"wide string whose length is not its units", 10, 11, sktWideString},
        {"wide string wrapping to a small length", 0x7FFFFFFF, 0, sktWideString},
        {"null string units wrapping", -1, 0, sktNullString},
        {"byte array larger than any record", 70000, 70000, sktByteArray},
        {"negative length", 0, -4, sktInt32},
    };
    for (const auto &c : cases) {
        StreamBuilder s;
        s.Header().Int(1).Field("F", c.units, 0, c.length, c.type).Bool(false);
        s.Int(c.length).Int(1);
        TskDataDictionary dict(4096);
        EXPECT_THROW(dict.ReadFromStream(s.b), EReadError) << c.what;
    }
}

// A validity block larger than the old fixed 256-byte buffers is read into a value of the
// field's length; one that claims more bytes than the stream holds is refused.
TEST(DictionaryStream, ValidityBlocksAreBoundedByTheStream)
{
    StreamBuilder good;
    good.Header().Int(1).Field("W", 299, 0, 600, sktWideString).Bool(true);
    good.Str("").Bool(true).Bool(true).Bool(true).Raw(600, 1).Raw(600, 2).Raw(600, 3);
    good.Int(600).Int(1);
    TskDataDictionary dict(4096);
    EXPECT_EQ(dict.ReadFromStream(good.b), good.b.size());
    EXPECT_EQ(dict.FieldValidityCheck(0)->Max, Bytes(600, 2));

    StreamBuilder shortBlock;
    shortBlock.Header().Int(1).Field("W", 299, 0, 600, sktWideString).Bool(true);
    shortBlock.Str("").Bool(false).Bool(false).Bool(true).Raw(599, 3);
    EXPECT_THROW(dict.ReadFromStream(shortBlock.b), EReadError);
    EXPECT_EQ(dict.FieldValidityCheck(0)->Max, Bytes(600, 2));
}

// A field with a default on a type that takes none (a BLOB) reads, but its default is not
// applied to new records: that would share one BLOB number between them.
TEST(DictionaryStream, BlobDefaultsAreNotApplied)
{
    StreamBuilder s;
    s.Header().Int(1).Field("B", 0, 0, 8, sktBLOB).Bool(true);
    s.Str("").Bool(false).Bool(false).Bool(true).Raw(8, 0x42).Int(8).Int(1);
    TskDataDictionary dict(4096);
    dict.ReadFromStream(s.b);
    EXPECT_TRUE(dict.FieldValidityCheck(0)->HasDefault);
    EXPECT_TRUE(dict.DefaultFields().empty());
    std::vector<std::uint8_t> record(dict.RecordLength());
    dict.InitRecord(record.data());
    dict.SetDefaultFieldValues(record.data());
    EXPECT_TRUE(dict.IsRecordFieldNull(0, record.data()));
}

TEST(DictionaryStream, DuplicateNamesAndOverlongRecordsAreRefused)
{
    StreamBuilder dupFields;
    dupFields.Header().Int(2).Field("A", 0, 0, 4, sktInt32).Bool(false);
    dupFields.Field("a", 0, 4, 4, sktInt32).Bool(false).Int(8).Int(1);
    TskDataDictionary dict(4096);
    EXPECT_THROW(dict.ReadFromStream(dupFields.b), EReadError);

    // 4096 - 36 bytes at most: a byte array of 4060 bytes plus its bitmap byte is too long.
    StreamBuilder tooLong;
    tooLong.Header().Int(1).Field("B", 4060, 0, 4060, sktByteArray).Bool(false);
    tooLong.Int(4060).Int(1);
    EXPECT_THROW(dict.ReadFromStream(tooLong.b), EReadError);
    StreamBuilder fits;
    fits.Header().Int(1).Field("B", 4059, 0, 4059, sktByteArray).Bool(false);
    fits.Int(4059).Int(1);
    EXPECT_EQ(dict.ReadFromStream(fits.b), fits.b.size());
}

} // namespace
