// The data dictionary's model: field types, offsets, indexes, files, validation, record layout
// and the 691-byte index descriptor.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "sklldict.h"
#include "skllexcp.h"
#include "skunits.h"

namespace {

// Runs Action and returns the ErrorCode of the EskException it raises (0 when none).
template <class F> TskResult codeOf(F action, std::string *message = nullptr)
{
    try {
        action();
    } catch (const EskException &e) {
        // The message is only filled when an exception is raised. Exceptions other than
        // EskException are not caught here, so they fail the calling test.
        if (message)
            *message = e.Message();
        return e.ErrorCode();
    }
    return 0;
}

TEST(DictionaryModel, CreateMakesDataFileAndSequentialIndex)
{
    // A new dictionary holds one data file and one index. The file is file 0, with extension SK2
    // and the constructor's block size; the index is index 0, the sequential index.
    TskDataDictionary dict(4096);
    EXPECT_EQ(dict.FileCount(), 1);
    EXPECT_EQ(dict.FieldCount(), 0);
    EXPECT_EQ(dict.IndexCount(), 1);
    EXPECT_EQ(dict.FileDesc(0), "Data/DataDict File");
    EXPECT_EQ(dict.FileExt(0), "SK2");
    EXPECT_EQ(dict.FileBlockSize(0), 4096u);
    EXPECT_EQ(dict.FileType(0), 0);
    const TskIndexDescriptor &index = dict.Index(0);
    EXPECT_EQ(index.Name, "Sequential Access Index");
    EXPECT_EQ(index.Desc, "Sequential Access Index");
    // A FieldCount of -1 marks a user-defined key, here 8 bytes long. IndexType reports such an
    // index as 1, while a composite index reports 0.
    EXPECT_EQ(index.FieldCount, -1);
    EXPECT_EQ(index.KeyLength, 8u);
    EXPECT_FALSE(index.AllowDups);
    EXPECT_TRUE(index.Ascending);
    EXPECT_TRUE(index.CaseInsensitive);
    EXPECT_EQ(dict.IndexType(0), 1);
    // The bookmark size is the key length plus 24: 8 + 24 = 32 here, and 26 + 24 = 50 for the
    // composite key in CompositeKeyLength.
    EXPECT_EQ(dict.IndexBookmarkSize(0), 32u);
}

TEST(DictionaryModel, BlockSizes)
{
    // Only 4096, 8192, 16384, 32768 and 65536 are accepted. Any other size, including 0 and sizes
    // one byte off, makes the constructor raise 339.
    const struct {
        std::uint32_t size;
        TskResult code;
    } cases[] = {{4096, 0},   {8192, 0}, {16384, 0},  {32768, 0},   {65536, 0},
                 {2048, 339}, {0, 339},  {4097, 339}, {65537, 339}, {131072, 339}};
    for (const auto &c : cases) {
        std::string message;
        EXPECT_EQ(codeOf([&] { TskDataDictionary dict(c.size); }, &message), c.code) << c.size;
        if (c.size == 2048) {
            // The refused size is quoted in the brackets at the end of the message.
            EXPECT_EQ(message,
                      "The block size must be 4KB, 8KB, 16KB or 32KB only [size used: 2048]");
        }
    }
}

// Length, Units and Decimals by type for the values given to AddField (Units 7, Decimals 2),
// and whether a default given with the field is taken.
TEST(DictionaryModel, FieldTypeTable)
{
    // Some types get fixed Units whatever is given: booleans, chars, dates, times, date-times and
    // BLOBs, and AutoInc, which gets 10. Byte and Word16 are cut to 3 and 5, while the 32-bit
    // integers keep 7. Only the floating and currency types keep Decimals 2. String lengths follow
    // from the units: a short or null string takes 7 + 1 = 8 bytes, a wide string (7 + 1) × 2 =
    // 16, and a byte array exactly 7.
    const struct {
        TskFieldType type;
        std::uint32_t length, units, decimals;
        bool takesDefault;
        const char *display;
    } cases[] = {
        {sktBoolean, 1, 0, 0, true, "Boolean"},
        {sktChar, 1, 1, 0, true, "Char"},
        {sktWideChar, 2, 1, 0, true, "Wide Char"},
        {sktByte, 1, 3, 0, true, "Byte"},
        {sktWord16, 2, 5, 0, true, "Word16"},
        {sktWord32, 4, 7, 0, true, "Word32"},
        {sktInt8, 1, 3, 0, true, "Int8"},
        {sktInt16, 2, 5, 0, true, "Int16"},
        {sktInt32, 4, 7, 0, true, "Int32"},
        {sktAutoInc, 4, 10, 0, false, "AutoInc"},
        {sktSingle, 4, 7, 2, true, "Single"},
        {sktDouble, 8, 7, 2, true, "Double"},
        {sktExtended, 10, 7, 2, true, "Extended"},
        {sktComp, 8, 7, 2, true, "Comp"},
        {sktCurrency, 8, 7, 2, true, "Currency"},
        {sktSysToolsDate, 4, 0, 0, true, "SysTools Date"},
        {sktSysToolsTime, 4, 0, 0, true, "SysTools Time"},
        {sktDateTime, 8, 0, 0, true, "DateTime"},
        {sktBLOB, 8, 0, 0, false, "BLOB"},
        {sktBLOBMemo, 8, 0, 0, false, "BLOB Memo"},
        {sktBLOBFmtMemo, 8, 0, 0, false, "BLOB Fmt Memo"},
        {sktBLOBOLEObj, 8, 0, 0, false, "BLOB OLE Obj"},
        {sktBLOBGraphic, 8, 0, 0, false, "BLOB Graphic"},
        {sktBLOBDBSOLEObj, 8, 0, 0, false, "BLOB DBS OLE Obj"},
        {sktBLOBTypedBin, 8, 0, 0, false, "BLOB Typed Bin"},
        {sktBLOBFile, 8, 0, 0, false, "BLOB File"},
        {sktByteArray, 7, 7, 0, false, "Byte Array"},
        {sktShortString, 8, 7, 0, true, "ShortString"},
        {sktANSIShortString, 8, 7, 0, true, "ANSI ShortString"},
        {sktNullString, 8, 7, 0, true, "NullString"},
        {sktANSINullString, 8, 7, 0, true, "ANSI NullString"},
        {sktWideString, 16, 7, 0, true, "Wide String"},
    };
    TskValidityCheck check;
    check.HasDefault = true;
    // The default is 256 bytes, longer than any field here, so each field that takes a default
    // shows it cut to the field's Length.
    check.Default.assign(256, 0x5A);
    for (const auto &c : cases) {
        TskDataDictionary dict(4096);
        dict.AddField("F", "", c.type, 7, 2, true, &check);
        const TskFieldDescriptor &field = dict.Field(0);
        EXPECT_EQ(field.Length, c.length) << c.display;
        EXPECT_EQ(field.Units, c.units) << c.display;
        EXPECT_EQ(field.Decimals, c.decimals) << c.display;
        // AutoInc, BLOB and byte-array fields drop the default: they keep no validity check and
        // are not listed in DefaultFields.
        EXPECT_EQ(field.ValidityCheck != nullptr, c.takesDefault) << c.display;
        EXPECT_EQ(dict.DefaultFields().size(), c.takesDefault ? 1u : 0u) << c.display;
        // Every field is added as required, yet an AutoInc field ends up not required.
        EXPECT_EQ(field.Required, c.type != sktAutoInc) << c.display;
        EXPECT_EQ(FieldTypeDisplayName(c.type), c.display);
        if (c.takesDefault) {
            EXPECT_EQ(field.ValidityCheck->Default.size(), c.length) << c.display;
        }
    }
    // Numbers without a type still get a numbered Reserved display name rather than an error.
    EXPECT_EQ(FieldTypeDisplayName(26), "Reserved2");
    EXPECT_EQ(FieldTypeDisplayName(44), "Reserved20");
}

TEST(DictionaryModel, UnitsAboveTheFieldsLimitAreKeptOrForced)
{
    // Units above a type's limit are forced down to it. A byte holds 3 digits and a 32-bit integer
    // 10, so 7 and 11 become 3 and 10. Word16's 5 is exactly its limit and stays.
    TskDataDictionary dict(4096);
    dict.AddField("B", "", sktByte, 7, 0, false, nullptr);
    dict.AddField("W", "", sktWord16, 5, 0, false, nullptr);
    dict.AddField("I", "", sktInt32, 11, 0, false, nullptr);
    EXPECT_EQ(dict.FieldUnits(0), 3u);
    EXPECT_EQ(dict.FieldUnits(1), 5u);
    EXPECT_EQ(dict.FieldUnits(2), 10u);
}

TEST(DictionaryModel, UnknownTypesAreRefusedAndLeaveNoField)
{
    // Each number is a gap between types or past the last type. AddField raises 325 before adding
    // anything, so FieldCount and FieldsLength stay 0.
    for (unsigned type : {26u, 35u, 44u, 51u, 255u}) {
        TskDataDictionary dict(4096);
        std::string message;
        EXPECT_EQ(codeOf(
                      [&] {
                          dict.AddField("X", "", static_cast<TskFieldType>(type), 1, 0, false,
                                        nullptr);
                      },
                      &message),
                  325);
        EXPECT_EQ(message, "Unknown field type encountered in a case statement [" +
                               std::to_string(type) + "]");
        EXPECT_EQ(dict.FieldCount(), 0);
        EXPECT_EQ(dict.FieldsLength(), 0u);
    }
}

// A short string's length byte holds at most 255, and no field may be longer than the largest
// record (65536 - 36 bytes); larger units would also wrap the 32-bit length and offsets.
TEST(DictionaryModel, UnitsBeyondTheRecordAreRefused)
{
    // Every accepted maximum gives a field of at most 65500 bytes. A null string of 65499 units
    // takes 65500 bytes with its terminator, a byte array takes 65500, and a wide string takes
    // (32749 + 1) × 2 = 65500. One unit more raises 338 and adds no field.
    const struct {
        TskFieldType type;
        std::uint32_t units;
        bool accepted;
    } cases[] = {
        {sktShortString, 255, true},        {sktShortString, 256, false},
        {sktANSIShortString, 255, true},    {sktANSIShortString, 256, false},
        {sktNullString, 65499, true},       {sktNullString, 65500, false},
        {sktANSINullString, 65499, true},   {sktANSINullString, 0xFFFFFFFF, false},
        {sktByteArray, 65500, true},        {sktByteArray, 65501, false},
        {sktWideString, 32749, true},       {sktWideString, 32750, false},
        {sktWideString, 0x7FFFFFFF, false}, {sktWideString, 0xFFFFFFFF, false},
    };
    for (const auto &c : cases) {
        TskDataDictionary dict(65536);
        TskResult code =
            codeOf([&] { dict.AddField("S", "", c.type, c.units, 0, false, nullptr); });
        EXPECT_EQ(code, c.accepted ? 0 : 338) << int(c.type) << " " << c.units;
        EXPECT_EQ(dict.FieldCount(), c.accepted ? 1 : 0);
    }
}

TEST(DictionaryModel, OffsetsAndRecordLength)
{
    // Fields are laid out in the order they are added, with no padding. The Int32 takes bytes 0 to
    // 3, the 20-unit short string takes 21 bytes from 4, and the Double takes 8 bytes from 25, 33
    // bytes in all.
    TskDataDictionary dict(4096);
    dict.AddField("A", "", sktInt32, 10, 0, false, nullptr);
    dict.AddField("B", "", sktShortString, 20, 0, false, nullptr);
    dict.AddField("C", "", sktDouble, 0, 0, false, nullptr);
    EXPECT_EQ(dict.FieldOffset(0), 0u);
    EXPECT_EQ(dict.FieldOffset(1), 4u);
    EXPECT_EQ(dict.FieldOffset(2), 25u);
    EXPECT_EQ(dict.FieldsLength(), 33u);
    // There is one null bit per field, rounded up to whole bytes, and RecordLength adds those
    // bitmap bytes to LogicalRecordLength: 33 + 1 = 34.
    EXPECT_EQ(dict.NullBitmapLength(), 1u);
    EXPECT_EQ(dict.LogicalRecordLength(), 33u);
    EXPECT_EQ(dict.RecordLength(), 34u);

    TskDataDictionary small(4096);
    small.AddField("N", "", sktInt16, 0, 0, false, nullptr);
    EXPECT_EQ(small.FieldsLength(), 2u);
    // LogicalRecordLength is at least 8 even when the fields take only 2 bytes. The record is then
    // 8 + 1 = 9 bytes, with the bitmap still right after the fields, as InitRecord shows below.
    EXPECT_EQ(small.LogicalRecordLength(), 8u);
    EXPECT_EQ(small.RecordLength(), 9u);
}

TEST(DictionaryModel, NamesFoldOnlyAsciiLetters)
{
    TskDataDictionary dict(4096);
    dict.AddField("NAME", "", sktInt32, 0, 0, false, nullptr);
    std::string message;
    // Field names are compared without regard to ASCII case, so NAME and name collide with code
    // 341.
    EXPECT_EQ(codeOf([&] { dict.AddField("name", "", sktInt32, 0, 0, false, nullptr); }, &message),
              341);
    EXPECT_EQ(message, "There is a duplicate field name in the dictionary [, field name]");
    // "N\xC4ME" and "N\xE4me" are NÄME and Näme in the ANSI code page.
    dict.AddField("N\xC4ME", "", sktInt32, 0, 0, false, nullptr);
    // Letters outside ASCII are not folded, so the two spellings are different names and both are
    // added.
    EXPECT_EQ(codeOf([&] { dict.AddField("N\xE4me", "", sktInt32, 0, 0, false, nullptr); }), 0);
    EXPECT_EQ(dict.GetFieldFromName("nAmE"), 0);
    // The lookup folds only the ASCII letters M and E, so it matches the third field added. A name
    // that is not found gives -1.
    EXPECT_EQ(dict.GetFieldFromName("N\xE4ME"), 2);
    EXPECT_EQ(dict.GetFieldFromName("missing"), -1);
    // Index names are looked up the same way, including the name of the sequential index.
    EXPECT_EQ(dict.GetIndexFromName("sequential access index"), 0);
}

TEST(DictionaryModel, NamesAreCutToTheirMaximum)
{
    TskDataDictionary dict(4096);
    std::string longName(40, 'N');
    std::string longDesc(70, 'D');
    dict.AddField(longName, longDesc, sktInt32, 0, 0, false, nullptr);
    // Names keep 31 characters and descriptions 63. These are the same limits as the Name and Desc
    // slots of the index descriptor, each one length byte plus the text.
    EXPECT_EQ(dict.FieldName(0), std::string(31, 'N'));
    EXPECT_EQ(dict.FieldDesc(0), std::string(63, 'D'));
    // The dictionary stores the cut name, so looking up its first 31 characters finds the field.
    EXPECT_EQ(dict.GetFieldFromName(longName.substr(0, 31)), 0);
}

class DictionaryIndexes : public ::testing::Test {
protected:
    // The fixture's fields give a 4-byte key part for ID and a 21-byte short string for NAME.
    DictionaryIndexes() : dict(4096)
    {
        dict.AddField("ID", "", sktInt32, 10, 0, true, nullptr);
        dict.AddField("NAME", "", sktShortString, 20, 0, false, nullptr);
    }
    TskDataDictionary dict;
};

TEST_F(DictionaryIndexes, CompositeKeyLength)
{
    const std::int32_t fields[] = {0, 1};
    const std::string helpers[] = {"", "NumbersOnly"};
    // Helper names are kept per key field, in the same order as the field numbers.
    dict.AddIndex("BYBOTH", "Both", 0, 2, fields, helpers, false, true, true);
    EXPECT_EQ(dict.IndexCount(), 2);
    EXPECT_EQ(dict.IndexKeyLength(1), 26u); // 4 + 21 + 1 null byte
    EXPECT_EQ(dict.IndexBookmarkSize(1), 50u);
    EXPECT_EQ(dict.IndexType(1), 0);
    EXPECT_EQ(dict.Index(1).HelperNames[1], "NumbersOnly");
    // Number is the index's position in the dictionary, here 1, after the sequential index.
    EXPECT_EQ(dict.Index(1).Number, 1);
}

TEST_F(DictionaryIndexes, IndexRefusals)
{
    const std::int32_t good[] = {0};
    const std::int32_t badField[] = {2};
    const std::int32_t seventeen[17] = {};
    // After BYID the dictionary has two indexes, and every refused call below must leave the count
    // at two.
    dict.AddIndex("BYID", "", 0, 1, good, {}, false, true, false);
    // Duplicate names are found without regard to ASCII case, including the name of index 0. 17
    // key fields, a negative count, or a count larger than the field numbers given are refused
    // with 338. User keys must be 1 to 1024 bytes long.
    const struct {
        const char *what;
        std::function<void()> action;
        TskResult code;
    } cases[] = {
        {"duplicate name", [&] { dict.AddIndex("byid", "", 0, 1, good, {}, 0, 1, 0); }, 342},
        {"index 0's name",
         [&] { dict.AddIndex("Sequential Access Index", "", 0, 1, good, {}, 0, 1, 0); }, 342},
        {"missing file", [&] { dict.AddIndex("X", "", 1, 1, good, {}, 0, 1, 0); }, 332},
        {"missing field", [&] { dict.AddIndex("X", "", 0, 1, badField, {}, 0, 1, 0); }, 324},
        {"17 key fields", [&] { dict.AddIndex("X", "", 0, 17, seventeen, {}, 0, 1, 0); }, 338},
        {"negative count", [&] { dict.AddIndex("X", "", 0, -1, good, {}, 0, 1, 0); }, 338},
        {"fewer numbers than fields", [&] { dict.AddIndex("X", "", 0, 2, good, {}, 0, 1, 0); },
         338},
        {"user key 0", [&] { dict.AddUserIndex("U", "", 0, 0, 0, 1, 0); }, 340},
        {"user key 1025", [&] { dict.AddUserIndex("U", "", 0, 1025, 0, 1, 0); }, 340},
        {"user key 65537", [&] { dict.AddUserIndex("U", "", 0, 65537, 0, 1, 0); }, 340},
        {"user missing file", [&] { dict.AddUserIndex("U", "", 3, 10, 0, 1, 0); }, 332},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(codeOf(c.action), c.code) << c.what;
        // The count is checked after each case, so a refused call that still appended an index
        // would show up.
        EXPECT_EQ(dict.IndexCount(), 2) << c.what;
    }
    // The bounds 1 and 1024 themselves are accepted, and user keys report IndexType 1.
    dict.AddUserIndex("U1", "", 0, 1, false, true, false);
    dict.AddUserIndex("U1024", "", 0, 1024, false, true, false);
    EXPECT_EQ(dict.IndexKeyLength(3), 1024u);
    EXPECT_EQ(dict.IndexType(3), 1);
}

TEST(DictionaryModel, FileRefusals)
{
    TskDataDictionary dict(4096);
    // File 0 already owns SK2, so that extension gives 335. A second data file of type 0 gives
    // 336. An empty extension, or one with '.' or '*', gives 334, and a block size outside the
    // allowed ones gives 339.
    const struct {
        const char *ext;
        std::uint32_t blockSize;
        std::uint8_t type;
        TskResult code;
    } cases[] = {
        {"SK2", 4096, 1, 335}, {"IX1", 4096, 0, 336}, {"", 4096, 1, 334},
        {"A.B", 4096, 1, 334}, {"A*", 4096, 1, 334},  {"IX1", 1000, 1, 339},
    };
    for (const auto &c : cases)
        EXPECT_EQ(codeOf([&] { dict.AddFile("", c.ext, c.blockSize, c.type); }), c.code) << c.ext;
    // None of the refused calls added a file.
    EXPECT_EQ(dict.FileCount(), 1);

    EXPECT_EQ(dict.AddFile("Index", "IX1", 4096, 1), 1);
    // A file of type 2 becomes the BLOB file and its number is recorded; adding a second one
    // raises 330.
    EXPECT_EQ(dict.AddFile("Blobs", "BLB", 8192, 2), 2);
    EXPECT_EQ(dict.BlobFileNumber(), 2);
    EXPECT_EQ(codeOf([&] { dict.AddFile("", "BL2", 4096, 2); }), 330);
    // The extension is taken as at most three characters, and compared exactly.
    EXPECT_EQ(dict.AddFile("", "ix1x", 4096, 1), 3);
    // ix1x keeps ix1, which differs in case from IX1 and so is not a duplicate. IX1Z is cut to IX1
    // and collides with file 1.
    EXPECT_EQ(dict.FileExt(3), "ix1");
    EXPECT_EQ(codeOf([&] { dict.AddFile("", "IX1Z", 4096, 1); }), 335);
}

TEST(DictionaryModel, QueriesCheckTheirNumbers)
{
    TskDataDictionary dict(4096);
    dict.AddField("A", "", sktInt32, 0, 0, false, nullptr);
    std::string message;
    // Queries on fields, files and indexes raise 320 for numbers past the end or below 0.
    EXPECT_EQ(codeOf([&] { (void)dict.FieldName(1); }, &message), 320);
    EXPECT_EQ(message, "Field, index or file number does not exist in the dictionary [, item 1]");
    EXPECT_EQ(codeOf([&] { (void)dict.FieldType(-1); }), 320);
    EXPECT_EQ(codeOf([&] { (void)dict.FileExt(1); }), 320);
    EXPECT_EQ(codeOf([&] { (void)dict.IndexName(1); }), 320);
    // The record operations check their field numbers too.
    std::vector<std::uint8_t> record(dict.RecordLength());
    bool isNull = false;
    EXPECT_EQ(codeOf([&] { dict.SetRecordField(1, record.data(), nullptr); }), 320);
    EXPECT_EQ(codeOf([&] { dict.SetRecordFieldNull(5, record.data(), true); }), 320);
    EXPECT_EQ(codeOf([&] { dict.GetRecordField(-1, record.data(), nullptr, isNull); }), 320);
    EXPECT_EQ(codeOf([&] { (void)dict.IsRecordFieldNull(1, record.data()); }), 320);
}

TEST(DictionaryModel, InitRecordClearsEveryByteAndMarksEveryFieldNull)
{
    TskDataDictionary dict(4096);
    for (int i = 0; i < 9; ++i)
        dict.AddField("F" + std::to_string(i), "", sktBoolean, 0, 0, false, nullptr);
    ASSERT_EQ(dict.RecordLength(), 11u); // 9 field bytes + 2 bitmap bytes
    std::vector<std::uint8_t> record(dict.RecordLength(), 0xAA);
    // InitRecord zeroes every field byte and sets every bitmap bit, including the seven unused
    // bits of the second bitmap byte.
    dict.InitRecord(record.data());
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    EXPECT_EQ(record, expected);

    // Below 8 field bytes the spare bytes after the bitmap are cleared as well.
    TskDataDictionary small(4096);
    small.AddField("N", "", sktInt16, 0, 0, false, nullptr);
    std::vector<std::uint8_t> spare(small.RecordLength(), 0xAA);
    small.InitRecord(spare.data());
    // The Int16 takes bytes 0 and 1 and the bitmap byte sits at 2. Bytes 3 to 8 are the padding up
    // to the minimum logical length of 8, and they are zeroed.
    const std::vector<std::uint8_t> expectedSpare = {0, 0, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(spare, expectedSpare);
    // A null record pointer is expected to return without raising.
    small.InitRecord(nullptr);
}

TEST(DictionaryModel, RecordFieldAccess)
{
    TskDataDictionary dict(4096);
    dict.AddField("A", "", sktInt16, 0, 0, false, nullptr);
    dict.AddField("B", "", sktInt32, 0, 0, false, nullptr);
    std::vector<std::uint8_t> record(dict.RecordLength());
    dict.InitRecord(record.data());

    // The bytes are copied into the record as given, with no reordering.
    const std::uint8_t value[4] = {0x78, 0x56, 0x34, 0x12};
    dict.SetRecordField(1, record.data(), value);
    EXPECT_FALSE(dict.IsRecordFieldNull(1, record.data()));
    EXPECT_TRUE(dict.IsRecordFieldNull(0, record.data()));
    EXPECT_EQ(record[6], 0xFD); // bitmap at FieldsLength 6: bit 1 (field B) cleared
    std::uint8_t out[4] = {};
    bool isNull = true;
    dict.GetRecordField(1, record.data(), out, isNull);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(0, std::memcmp(out, value, 4));
    EXPECT_EQ(0, std::memcmp(record.data() + 2, value, 4));

    // Setting a field from a null pointer marks it null and zeroes its four bytes.
    dict.SetRecordField(1, record.data(), nullptr);
    EXPECT_TRUE(dict.IsRecordFieldNull(1, record.data()));
    EXPECT_EQ(record[2] | record[3] | record[4] | record[5], 0);

    record[0] = 0x11;
    // Clearing the null mark also zeroes the field, wiping the 0x11 written directly into the
    // record.
    dict.SetRecordFieldNull(0, record.data(), false);
    EXPECT_FALSE(dict.IsRecordFieldNull(0, record.data()));
    EXPECT_EQ(record[0], 0);
    // With no record at all, a field reads as null.
    EXPECT_TRUE(dict.IsRecordFieldNull(0, nullptr));
}

// A wide string of 200 units takes 402 bytes: its default is kept whole and written whole, and
// nothing past the field is touched.
TEST(DictionaryModel, LongDefaultsAreSizedToTheField)
{
    TskDataDictionary dict(4096);
    TskValidityCheck check;
    check.HasDefault = true;
    check.Default.assign(402, 0x41);
    // The Int32 then lies at bytes 402 to 405. It has no default, so it stays null and zero.
    dict.AddField("W", "", sktWideString, 200, 0, false, &check);
    dict.AddField("N", "", sktInt32, 0, 0, false, nullptr);
    ASSERT_EQ(dict.FieldLength(0), 402u);
    std::vector<std::uint8_t> record(dict.RecordLength());
    dict.InitRecord(record.data());
    dict.SetDefaultFieldValues(record.data());
    EXPECT_FALSE(dict.IsRecordFieldNull(0, record.data()));
    EXPECT_TRUE(dict.IsRecordFieldNull(1, record.data()));
    for (std::size_t i = 0; i < 402; ++i)
        ASSERT_EQ(record[i], 0x41) << i;
    EXPECT_EQ(record[402] | record[403] | record[404] | record[405], 0);

    // A default shorter than the field leaves zeros after it; a field that already has a value
    // keeps it.
    TskDataDictionary shortDefault(4096);
    TskValidityCheck three;
    three.HasDefault = true;
    three.Default = {1, 2, 3};
    // A short string of 5 units takes 6 bytes, and both fields share the three-byte default.
    shortDefault.AddField("S", "", sktShortString, 5, 0, false, &three);
    shortDefault.AddField("T", "", sktShortString, 5, 0, false, &three);
    std::vector<std::uint8_t> rec(shortDefault.RecordLength(), 0xEE);
    shortDefault.InitRecord(rec.data());
    const std::uint8_t kept[6] = {9, 9, 9, 9, 9, 9};
    // T already has a value, so SetDefaultFieldValues skips it because it is no longer null.
    shortDefault.SetRecordField(1, rec.data(), kept);
    shortDefault.SetDefaultFieldValues(rec.data());
    // S at 0 and T at 6, six bytes each; in the bitmap byte at 12 bits 0 and 1 are cleared, the
    // unused bits stay set.
    const std::vector<std::uint8_t> expected = {1, 2, 3, 0, 0, 0, 9, 9, 9, 9, 9, 9, 0xFC};
    EXPECT_EQ(rec, expected);
}

TEST(DictionaryModel, CheckValidRefusals)
{
    // Each of these refusals is raised by CheckValid, not when the item is added.
    TskDataDictionary empty(4096);
    std::string message;
    EXPECT_EQ(codeOf([&] { empty.CheckValid(); }, &message), 323);
    EXPECT_EQ(message, "Dictionary has no field definitions, it cannot be used until at least "
                       "one is defined []");

    // 16 short strings of 254 characters: 4080 field bytes + 2 bitmap bytes > 4096 - 36.
    TskDataDictionary tooLong(4096);
    for (int i = 0; i < 16; ++i)
        tooLong.AddField("S" + std::to_string(i), "", sktShortString, 254, 0, false, nullptr);
    EXPECT_EQ(codeOf([&] { tooLong.CheckValid(); }), 326);
    // The same record fits a block of 8192.
    TskDataDictionary big(8192);
    for (int i = 0; i < 16; ++i)
        big.AddField("S" + std::to_string(i), "", sktShortString, 254, 0, false, nullptr);
    EXPECT_EQ(codeOf([&] { big.CheckValid(); }), 0);

    // 4096 - 36 = 4060 bytes: exactly full is accepted.
    TskDataDictionary exact(4096);
    exact.AddField("B", "", sktByteArray, 4059, 0, false, nullptr); // + 1 bitmap byte
    EXPECT_EQ(codeOf([&] { exact.CheckValid(); }), 0);
    // One more field byte makes 4060 + 1 = 4061 bytes, because two fields still need only one
    // bitmap byte.
    exact.AddField("C", "", sktBoolean, 0, 0, false, nullptr);
    EXPECT_EQ(codeOf([&] { exact.CheckValid(); }), 326);

    TskDataDictionary indexes(4096);
    indexes.AddField("A", "", sktInt32, 0, 0, false, nullptr);
    // Together with index 0 this makes 256 indexes, which is accepted. One more makes CheckValid
    // raise 82.
    for (int i = 1; i < 256; ++i)
        indexes.AddUserIndex("U" + std::to_string(i), "", 0, 4, false, true, false);
    EXPECT_EQ(codeOf([&] { indexes.CheckValid(); }), 0);
    indexes.AddUserIndex("U256", "", 0, 4, false, true, false);
    EXPECT_EQ(codeOf([&] { indexes.CheckValid(); }, &message), 82);
    EXPECT_EQ(message, "The maximum number of indexes have already been added []");

    // AddUserIndex does not look for duplicate names; CheckValid does.
    TskDataDictionary dupIndex(4096);
    dupIndex.AddField("A", "", sktInt32, 0, 0, false, nullptr);
    dupIndex.AddUserIndex("KEY", "", 0, 4, false, true, false);
    dupIndex.AddUserIndex("key", "", 0, 4, false, true, false);
    EXPECT_EQ(codeOf([&] { dupIndex.CheckValid(); }, &message), 342);
    EXPECT_EQ(message, "There is a duplicate index name in the dictionary [, index key]");

    // A composite index without fields is refused when checked.
    TskDataDictionary noKeys(4096);
    noKeys.AddField("A", "", sktInt32, 0, 0, false, nullptr);
    // An index with no key fields can be added; only the check refuses it, with 337.
    noKeys.AddIndex("EMPTY", "", 0, 0, {}, {}, false, true, false);
    EXPECT_EQ(codeOf([&] { noKeys.CheckValid(); }), 337);
}

TEST(DictionaryModel, AssignRebuildsThroughTheAddOperations)
{
    // The source has a BLOB file, a field with a default, one composite and one user index, and
    // encryption set. All of these must carry over.
    TskDataDictionary source(8192);
    source.AddFile("Blobs", "BLB", 8192, 2);
    TskValidityCheck check;
    check.HasDefault = true;
    check.Default = {0x2A, 0, 0, 0};
    source.AddField("ID", "", sktInt32, 10, 0, true, &check);
    source.AddField("MEMO", "", sktBLOBMemo, 0, 0, false, nullptr);
    const std::int32_t keys[] = {0};
    source.AddIndex("BYID", "", 0, 1, keys, {}, false, false, true);
    source.AddUserIndex("USER", "", 0, 12, true, true, false);
    source.SetIsEncrypted(true);

    TskDataDictionary target(4096);
    target.AddFile("Old blobs", "OLD", 4096, 2);
    target.AddField("X", "", sktDouble, 0, 0, false, nullptr);
    // Assign replaces the target's own files and fields, so the OLD file and the Double field are
    // gone afterwards.
    target.Assign(source);

    EXPECT_TRUE(target.IsEncrypted());
    EXPECT_EQ(target.FileCount(), 2);
    EXPECT_EQ(target.BlobFileNumber(), 1);
    EXPECT_EQ(target.FileExt(1), "BLB");
    EXPECT_EQ(target.BlockSize(), 8192u);
    EXPECT_EQ(target.FieldCount(), 2);
    // The offsets are rebuilt from the source's fields: the 4-byte Int32 and then the 8-byte memo,
    // 12 bytes in all.
    EXPECT_EQ(target.FieldOffset(1), 4u);
    EXPECT_EQ(target.FieldsLength(), 12u);
    ASSERT_NE(target.FieldValidityCheck(0), nullptr);
    EXPECT_EQ(target.DefaultFields(), std::vector<std::int32_t>{0});
    EXPECT_EQ(target.IndexCount(), 3);
    // The composite key on ID is 4 + 1 = 5 bytes, with the same extra byte as in
    // CompositeKeyLength.
    EXPECT_EQ(target.IndexKeyLength(1), 5u);
    EXPECT_FALSE(target.Index(1).Ascending);
    EXPECT_EQ(target.Index(2).FieldCount, -1);
    EXPECT_EQ(target.IndexKeyLength(2), 12u);

    std::vector<std::uint8_t> record(target.RecordLength());
    target.InitRecord(record.data());
    target.SetDefaultFieldValues(record.data());
    // The copied default writes 0x2A into the first byte of ID and clears its null bit. The memo
    // has no default and stays null.
    EXPECT_EQ(record[0], 0x2A);
    EXPECT_FALSE(target.IsRecordFieldNull(0, record.data()));
    EXPECT_TRUE(target.IsRecordFieldNull(1, record.data()));
}

TEST(DictionaryModel, ClearKeepsFileZeroAndIndexZero)
{
    TskDataDictionary dict(4096);
    dict.AddFile("", "IX1", 4096, 1);
    dict.AddFile("", "BLB", 4096, 2);
    dict.AddField("A", "", sktInt32, 0, 0, false, nullptr);
    dict.AddUserIndex("U", "", 0, 4, false, true, false);
    // Clear(false) removes every file but file 0, every field, and every index but index 0, and it
    // resets the BLOB file number.
    dict.Clear(false);
    EXPECT_EQ(dict.FileCount(), 1);
    EXPECT_EQ(dict.FieldCount(), 0);
    EXPECT_EQ(dict.IndexCount(), 1);
    EXPECT_EQ(dict.FieldsLength(), 0u);
    EXPECT_EQ(dict.BlobFileNumber(), 0);
    // Clear(true) also removes file 0, yet the block size and index 0 stay.
    dict.Clear(true);
    EXPECT_EQ(dict.FileCount(), 0);
    EXPECT_EQ(dict.BlockSize(), 4096u);
    EXPECT_EQ(dict.IndexName(0), "Sequential Access Index");
}

// Offsets from the documented layout: Number 0, Name 4, Desc 36, FileNumber 100, KeyLength 104,
// FieldCount 108, FieldNumbers 112, HelperNames 176, AllowDups 688, Ascending 689,
// CaseInsensitive 690.
TEST(DictionaryModel, IndexDescriptorBytes)
{
    // Integers are stored little-endian in four bytes. Strings are stored as a length byte
    // followed by their characters, and the rest of each fixed slot is left zero. The 16 helper
    // names take 32 bytes each, so the second one starts at 176 + 32.
    TskIndexDescriptor index;
    index.Number = 3;
    index.Name = "BYNAME";
    index.Desc = "By name";
    index.FileNumber = 1;
    index.KeyLength = 0x0126;
    index.FieldCount = 2;
    index.FieldNumbers[0] = 4;
    index.FieldNumbers[1] = 0x01020304;
    index.HelperNames[1] = "NumbersOnly";
    index.AllowDups = true;
    index.Ascending = false;
    index.CaseInsensitive = true;

    std::array<std::uint8_t, 691> expected{};
    auto put = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), expected.begin() + at);
    };
    put(0, {3, 0, 0, 0});
    put(4, {6, 'B', 'Y', 'N', 'A', 'M', 'E'});
    put(36, {7, 'B', 'y', ' ', 'n', 'a', 'm', 'e'});
    put(100, {1, 0, 0, 0});
    put(104, {0x26, 0x01, 0, 0});
    put(108, {2, 0, 0, 0});
    // The second field number, 0x01020304, shows the byte order: 04 03 02 01.
    put(112, {4, 0, 0, 0, 0x04, 0x03, 0x02, 0x01});
    put(176 + 32, {11, 'N', 'u', 'm', 'b', 'e', 'r', 's', 'O', 'n', 'l', 'y'});
    // The three flags take one byte each, 1 for true and 0 for false.
    put(688, {1, 0, 1});

    EXPECT_EQ(EncodeIndexDescriptor(index), expected);
    // Decoding reads back every value, and an empty helper slot gives an empty name.
    TskIndexDescriptor back = DecodeIndexDescriptor(expected);
    EXPECT_EQ(back.Number, 3);
    EXPECT_EQ(back.Name, "BYNAME");
    EXPECT_EQ(back.Desc, "By name");
    EXPECT_EQ(back.KeyLength, 0x0126u);
    EXPECT_EQ(back.FieldNumbers[1], 0x01020304);
    EXPECT_EQ(back.HelperNames[0], "");
    EXPECT_EQ(back.HelperNames[1], "NumbersOnly");
    EXPECT_TRUE(back.AllowDups);
    EXPECT_FALSE(back.Ascending);
    EXPECT_TRUE(back.CaseInsensitive);

    // A user-defined key's field count is -1: FF FF FF FF.
    TskDataDictionary dict(4096);
    auto zero = EncodeIndexDescriptor(dict.Index(0));
    // -1 as four little-endian bytes is FF at offsets 108 through 111.
    EXPECT_EQ(zero[108], 0xFF);
    EXPECT_EQ(zero[111], 0xFF);
    EXPECT_EQ(zero[4], 23); // "Sequential Access Index"
    EXPECT_EQ(zero[689], 1);
    EXPECT_EQ(zero[690], 1);
}

TEST(DictionaryModel, DamagedIndexDescriptorsAreRefused)
{
    TskIndexDescriptor index;
    index.Name = "X";
    index.FieldCount = 1;
    auto bytes = EncodeIndexDescriptor(index);
    // Input shorter than 691 bytes is refused with EReadError, and so is an empty span.
    EXPECT_THROW(DecodeIndexDescriptor(std::span(bytes).first(690)), EReadError);
    EXPECT_THROW(DecodeIndexDescriptor({}), EReadError);
    auto tooMany = bytes;
    // A field count of 17 exceeds the 16 slots of FieldNumbers.
    tooMany[108] = 17;
    EXPECT_THROW(DecodeIndexDescriptor(tooMany), EReadError);
    auto belowUser = bytes;
    // FE FF FF FF is -2, below the -1 of a user-defined key, and is refused.
    belowUser[108] = 0xFE;
    belowUser[109] = belowUser[110] = belowUser[111] = 0xFF;
    EXPECT_THROW(DecodeIndexDescriptor(belowUser), EReadError);
    // A length byte larger than its field is cut to the field, never read past it.
    auto longName = bytes;
    longName[4] = 200;
    // The name slot holds at most 31 characters after its length byte, so a length byte of 200
    // yields 31 characters.
    EXPECT_EQ(DecodeIndexDescriptor(longName).Name.size(), 31u);
}

} // namespace
