// Key parts built and compared by the index helpers, the helper registry, and composite keys
// with nulls, case-insensitive parts, partial keys and descending order.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "skllexcp.h"
#include "sksrixhl.h"
#include "skunits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a short-string value: a length byte, the characters, then zeros up to Length bytes; for
// example shortStr("AB", 4) gives {2, 'A', 'B', 0}. The string must be shorter than Length and no
// longer than 255 characters, or the copy runs past the buffer.
Bytes shortStr(std::string_view s, std::size_t length)
{
    Bytes b(length, 0);
    b[0] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

// Length is one more than Units because the first byte holds the character count, so a field of 10
// units takes 11 bytes.
TskFieldDescriptor shortStringField(std::uint32_t units)
{
    TskFieldDescriptor field;
    field.FieldType = sktShortString;
    field.Units = units;
    field.Length = units + 1;
    return field;
}

// An empty name finds the default helper. A missing helper throws instead of returning null, so a
// registration that is gone ends the test rather than dereferencing null.
const TskSrIndexHelper &helper(std::string_view name)
{
    const TskSrIndexHelper *found = FindIndexHelper(name);
    if (!found)
        throw std::runtime_error("helper not registered");
    return *found;
}

// Each case's expected bytes are exactly as long as the key part should be. A part of N characters
// is N + 1 bytes, and -1 takes the whole field.
TEST(KeyBuild, DefaultHelperShortStringParts)
{
    const TskFieldDescriptor field = shortStringField(10);
    const struct {
        const char *value;
        std::int32_t partLength;
        Bytes expected; // the key part, PartLength + 1 bytes (the field's Length when whole)
    } cases[] = {
        {"ABCDEF", 3, {3, 'A', 'B', 'C'}},
        // Shorter than the part: the length byte counts what the value holds, zeros follow.
        {"AB", 3, {2, 'A', 'B', 0}},
        {"", 2, {0, 0, 0}},
        // Longer than the field's units: no more than the field holds.
        {"ABCDEFGHIJ", 40, {10, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}},
        {"ABC", -1, {3, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Bytes value = shortStr(c.value, field.Length);
        // The key buffer starts as 0xEE and is exactly the expected size, so any byte the helper
        // fails to write, or writes wrongly, shows up as a mismatch.
        Bytes key(c.expected.size(), 0xEE);
        helper("").BuildKey(value.data(), key.data(), c.partLength, field);
        EXPECT_EQ(key, c.expected) << c.value << " " << c.partLength;
    }
}

// For a fixed-size field the part length counts bytes. Bytes past the part are left untouched, and
// a length past the field is cut to the field's Length.
TEST(KeyBuild, DefaultHelperFixedParts)
{
    TskFieldDescriptor field;
    field.FieldType = sktInt32;
    field.Length = 4;
    const Bytes value = {0x04, 0x03, 0x02, 0x01};
    Bytes whole(4, 0xEE);
    helper("").BuildKey(value.data(), whole.data(), -1, field);
    EXPECT_EQ(whole, value);
    Bytes two(4, 0xEE);
    helper("").BuildKey(value.data(), two.data(), 2, field);
    // Only the first two bytes are copied; the last two keep the 0xEE filler.
    EXPECT_EQ(two, (Bytes{0x04, 0x03, 0xEE, 0xEE}));
    Bytes capped(4, 0xEE);
    helper("").BuildKey(value.data(), capped.data(), 99, field); // never past the field
    EXPECT_EQ(capped, value);
}

// A partial short-string key of PartLength characters compares PartLength characters.
TEST(KeyBuild, PartialKeysCompareTheirCharacters)
{
    const TskFieldDescriptor field = shortStringField(10);
    Bytes abc = shortStr("ABCx", 11);
    Bytes abd = shortStr("ABDy", 11);
    const TskSrIndexHelper &h = helper("");
    // Two characters compare "AB" with "AB" and give 0. Three compare "ABC" with "ABD" and give
    // -1, as the whole value does. A length of 0 compares nothing and gives 0.
    EXPECT_EQ(h.CompareKey(abc.data(), abd.data(), false, 2, field), 0);
    EXPECT_EQ(h.CompareKey(abc.data(), abd.data(), false, 3, field), -1);
    EXPECT_EQ(h.CompareKey(abc.data(), abd.data(), false, -1, field), -1);
    EXPECT_EQ(h.CompareKey(abc.data(), abd.data(), false, 0, field), 0);
    Bytes lower = shortStr("abd", 11);
    // With case ignored, "abd" equals "ABD". Compared by case, lower-case 'a' sorts after 'A',
    // giving 1.
    EXPECT_EQ(h.CompareKey(lower.data(), abd.data(), true, 3, field), 0);
    EXPECT_EQ(h.CompareKey(lower.data(), abd.data(), false, 3, field), 1);

    // A key built with a partial length equals the value it came from.
    Bytes shortValue = shortStr("AB", 11);
    // Built with three characters from "AB", the key is {2, 'A', 'B', 0}. Copied over the start of
    // an empty 11-byte field, it becomes a whole value equal to the source.
    Bytes key(4, 0xEE);
    h.BuildKey(shortValue.data(), key.data(), 3, field);
    Bytes keyField = shortStr("", 11);
    std::copy(key.begin(), key.end(), keyField.begin());
    EXPECT_EQ(h.CompareKey(keyField.data(), shortValue.data(), false, -1, field), 0);
}

TEST(KeyBuild, NumbersOnlyKeepsDigits)
{
    const struct {
        const char *value;
        std::uint32_t units;
        std::int32_t partLength;
        const char *expected;
    } cases[] = {
        {"(555) 123-4567", 20, -1, "5551234567"},
        {"(555) 123-4567", 20, 4, "5551"},
        {"(555) 123-4567", 14, 40, "5551234567"},
        {"no digits", 20, -1, ""},
        {"1\xFE"
         "2x3",
         20, -1,
         "1\xFE"
         "23"},
        // A field of 4 units holds "(555"; its key keeps what the field holds.
        {"(555", 4, -1, "555"},
    };
    for (const auto &c : cases) {
        const TskFieldDescriptor field = shortStringField(c.units);
        Bytes value = shortStr(c.value, field.Length);
        // The key has room for every unit when the length is -1, otherwise for the smaller of the
        // part length and the units. For example, units 14 with a part of 40 gives a room of 14
        // and a 15-byte key. The expected value is zero-padded to that size.
        std::size_t room =
            c.partLength < 0 ? c.units : std::min<std::size_t>(c.partLength, c.units);
        Bytes key(room + 1, 0xEE);
        helper("NumbersOnly").BuildKey(value.data(), key.data(), c.partLength, field);
        Bytes expected = shortStr(c.expected, room + 1);
        EXPECT_EQ(key, expected) << c.value << " " << c.units << " " << c.partLength;
    }

    // A length byte claiming more than the field's units reads no further than the field.
    const TskFieldDescriptor field = shortStringField(4);
    // The length byte says 255 but the field holds 4 units, so only "1234" is read. The lower-case
    // lookup name also shows the registry ignores case.
    Bytes damaged = {255, '1', '2', '3', '4'};
    Bytes key(5, 0xEE);
    helper("numbersonly").BuildKey(damaged.data(), key.data(), -1, field);
    EXPECT_EQ(key, (Bytes{4, '1', '2', '3', '4'}));
}

// CountingHelper records what the registry passes to Initialize. Its counters are static so the
// test can read them after registration. They are never reset, so the Registry test expects this
// to be their only use in the process.
class CountingHelper : public TskSrIndexHelper {
public:
    using TskSrIndexHelper::TskSrIndexHelper;
    void Initialize(const void *params) override
    {
        initializedWith = params;
        ++initializeCalls;
    }
    static inline const void *initializedWith = nullptr;
    static inline int initializeCalls = 0;
};

TEST(KeyBuild, Registry)
{
    // At the start exactly two helpers are registered: the default one (empty name) and
    // NumbersOnly.
    EXPECT_EQ(IndexHelperCount(), 2);
    ASSERT_NE(FindIndexHelper(""), nullptr);
    EXPECT_EQ(FindIndexHelper("numbersONLY"), FindIndexHelper("NumbersOnly"));
    EXPECT_EQ(FindIndexHelper("Missing"), nullptr);
    EXPECT_TRUE(FindIndexHelper("")->FieldTypes().test(sktDateTime));
    EXPECT_TRUE(FindIndexHelper("")->FieldTypes().test(sktByteArray));
    EXPECT_FALSE(FindIndexHelper("")->FieldTypes().test(sktBLOB));
    EXPECT_FALSE(FindIndexHelper("")->FieldTypes().test(30));
    EXPECT_EQ(FindIndexHelper("NumbersOnly")->FieldTypes().count(), 2u);

    // Registering a name that differs only in case from an existing one throws error 343 and
    // leaves the count unchanged.
    try {
        RegisterIndexHelper<TskSrNumbersOnlyIH>("numbersonly", TskFieldTypeSet{});
        ADD_FAILURE() << "duplicate registered";
    } catch (const EskServerException &e) {
        EXPECT_EQ(e.ErrorCode(), 343);
        EXPECT_EQ(e.Message(), "Index helper [numbersonly] is already registered.");
    }
    EXPECT_EQ(IndexHelperCount(), 2);

    int params = 7;
    TskFieldTypeSet types;
    types.set(sktInt32);
    // The parameter pointer reaches Initialize unchanged, and Initialize runs once per
    // registration.
    RegisterIndexHelper<CountingHelper>("Counting", types, &params);
    EXPECT_EQ(CountingHelper::initializeCalls, 1);
    EXPECT_EQ(CountingHelper::initializedWith, &params);
    ASSERT_NE(FindIndexHelper("COUNTING"), nullptr);
    EXPECT_TRUE(FindIndexHelper("COUNTING")->FieldTypes().test(sktInt32));
    EXPECT_EQ(IndexHelperCount(), 3);
    // Unregistering a class removes its helpers and those of classes derived from it only.
    UnregisterIndexHelpers<CountingHelper>();
    EXPECT_EQ(FindIndexHelper("Counting"), nullptr);
    EXPECT_EQ(IndexHelperCount(), 2);
    // Unregistering NumbersOnly leaves the default helper. NumbersOnly is then registered again
    // with the two short-string types, so the registry matches what the earlier checks expect,
    // including a type count of 2.
    UnregisterIndexHelpers<TskSrNumbersOnlyIH>();
    EXPECT_EQ(FindIndexHelper("NumbersOnly"), nullptr);
    ASSERT_NE(FindIndexHelper(""), nullptr);
    TskFieldTypeSet shortStrings;
    shortStrings.set(sktShortString);
    shortStrings.set(sktANSIShortString);
    RegisterIndexHelper<TskSrNumbersOnlyIH>("NumbersOnly", shortStrings);
    EXPECT_EQ(IndexHelperCount(), 2);
}

// A customer table: ID, NAME (case-insensitive key part), CITY, BALANCE.
class CompositeKeys : public ::testing::Test {
protected:
    // Fields are numbered in the order they are added: ID 0, NAME 1, CITY 2, BALANCE 3, NOTES 4.
    // Indexes follow the sequential index 0: BYNAME 1, BYNAMEDESC 2, BYCITY 3. BYNAMEDESC differs
    // from BYNAME only in its second flag, and the Ordering cases show it sorts descending.
    // BYCITY's third flag, off, makes its comparisons case-sensitive.
    CompositeKeys() : dict(4096)
    {
        dict.AddField("ID", "", sktInt32, 10, 0, true, nullptr);
        dict.AddField("NAME", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("CITY", "", sktNullString, 10, 0, false, nullptr);
        dict.AddField("BALANCE", "", sktCurrency, 0, 0, false, nullptr);
        dict.AddField("NOTES", "", sktBLOBMemo, 0, 0, false, nullptr);
        const std::int32_t nameId[] = {1, 0};
        dict.AddIndex("BYNAME", "", 0, 2, nameId, {}, true, true, true);
        dict.AddIndex("BYNAMEDESC", "", 0, 2, nameId, {}, true, false, true);
        const std::int32_t cityName[] = {2, 1};
        dict.AddIndex("BYCITY", "", 0, 2, cityName, {}, true, true, false);
    }

    // After InitRecord an ID or name that is not given stays null. CITY is always set, as a
    // zero-terminated value of 11 bytes, so a city longer than 10 characters would overflow
    // cityValue.
    Bytes record(std::optional<std::int32_t> id, std::optional<std::string> name,
                 std::string city = "X")
    {
        Bytes rec(dict.RecordLength());
        dict.InitRecord(rec.data());
        if (id)
            dict.SetRecordField(0, rec.data(), &*id);
        if (name) {
            Bytes value = shortStr(*name, 21);
            dict.SetRecordField(1, rec.data(), value.data());
        }
        Bytes cityValue(11, 0);
        std::copy(city.begin(), city.end(), cityValue.begin());
        dict.SetRecordField(2, rec.data(), cityValue.data());
        return rec;
    }

    // The key buffer starts filled with 0xEE so that bytes the builder never writes are visible in
    // a comparison.
    Bytes key(const TskIndexKeyBuilder &builder, const Bytes &rec)
    {
        Bytes k(builder.KeyLength(), 0xEE);
        builder.BuildKey(rec.data(), k.data());
        return k;
    }

    TskDataDictionary dict;
};

// The key's layout: NAME's 21 bytes, ID's 4 bytes, then one byte of null bits.
TEST_F(CompositeKeys, KeyBytes)
{
    TskIndexKeyBuilder byName(dict, 1);
    // 26 bytes: NAME's 21, ID's 4, and one byte of null bits.
    ASSERT_EQ(byName.KeyLength(), 26u);
    EXPECT_EQ(byName.KeyLength(), dict.IndexKeyLength(1));
    Bytes expected = shortStr("Ab", 21);
    // The ID 0x01020304 is stored little-endian as 04 03 02 01, and the null-bit byte is 0 because
    // neither field is null.
    expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01, 0x00});
    EXPECT_EQ(key(byName, record(0x01020304, "Ab")), expected);

    // A null NAME: zeros and bit 0; a null ID: zeros and bit 1.
    Bytes nullName(21, 0);
    // Bit 0 of the last byte marks the first key field (NAME) null, and its 21 bytes are zeros.
    // The ID 7 still follows.
    nullName.insert(nullName.end(), {0x07, 0, 0, 0, 0x01});
    EXPECT_EQ(key(byName, record(7, std::nullopt)), nullName);
    Bytes nullId = shortStr("Z", 21);
    nullId.insert(nullId.end(), {0, 0, 0, 0, 0x02});
    EXPECT_EQ(key(byName, record(std::nullopt, "Z")), nullId);
}

TEST_F(CompositeKeys, Ordering)
{
    TskIndexKeyBuilder byName(dict, 1);
    TskIndexKeyBuilder byNameDesc(dict, 2);
    TskIndexKeyBuilder byCity(dict, 3);
    const struct {
        const char *what;
        const TskIndexKeyBuilder *builder;
        Bytes a, b;
        std::int32_t fieldCount, partialLength;
        int expected;
    } cases[] = {
        {"names ignore case, then the ID decides", &byName, record(1, "smith"), record(2, "SMITH"),
         -1, 0, -1},
        {"equal names and IDs", &byName, record(5, "Smith"), record(5, "sMITH"), -1, 0, 0},
        {"name decides before ID", &byName, record(9, "Adams"), record(1, "Brown"), -1, 0, -1},
        {"a null name sorts first", &byName, record(9, std::nullopt), record(1, "A"), -1, 0, -1},
        {"two null names are equal, then the ID", &byName, record(3, std::nullopt),
         record(2, std::nullopt), -1, 0, 1},
        {"a null ID sorts first", &byName, record(std::nullopt, "A"), record(-5, "A"), -1, 0, -1},
        {"negative IDs are signed", &byName, record(-5, "A"), record(5, "A"), -1, 0, -1},
        {"descending reverses names", &byNameDesc, record(9, "Adams"), record(1, "Brown"), -1, 0,
         1},
        {"descending puts nulls last", &byNameDesc, record(9, std::nullopt), record(1, "A"), -1, 0,
         1},
        {"one field: IDs ignored", &byName, record(1, "Smith"), record(2, "smith"), 1, 0, 0},
        {"no whole field, two characters", &byName, record(1, "SMall"), record(2, "smith"), 0, 2,
         0},
        {"no whole field, three characters", &byName, record(1, "SMall"), record(2, "smith"), 0, 3,
         -1},
        {"partial beyond the value", &byName, record(1, "SM"), record(2, "SMITH"), 0, 3, -1},
        {"case-sensitive index", &byCity, record(1, "A", "paris"), record(1, "A", "PARIS"), -1, 0,
         1},
        {"case-sensitive index, equal city, name", &byCity, record(1, "b", "Rome"),
         record(1, "B", "Rome"), -1, 0, 1},
    };
    // A field count of -1 compares the whole key. A count of 0 with a partial length compares only
    // that many characters of the first field.
    for (const auto &c : cases) {
        Bytes ka = key(*c.builder, c.a);
        Bytes kb = key(*c.builder, c.b);
        EXPECT_EQ(c.builder->CompareKeys(ka.data(), kb.data(), c.fieldCount, c.partialLength),
                  c.expected)
            << c.what;
        // Each case is also checked with its keys swapped and must give the negated result.
        // Comparisons must therefore return exactly -1, 0 or 1 and be antisymmetric.
        EXPECT_EQ(c.builder->CompareKeys(kb.data(), ka.data(), c.fieldCount, c.partialLength),
                  -c.expected)
            << c.what << " (swapped)";
    }
}

TEST_F(CompositeKeys, UnusableIndexesAreRefused)
{
    // Returns the error code thrown when building a key builder for the index, or 0 if
    // construction succeeds.
    auto codeOf = [&](std::int32_t indexNo) {
        try {
            TskIndexKeyBuilder builder(dict, indexNo);
        } catch (const EskException &e) {
            return e.ErrorCode();
        }
        return TskResult{0};
    };
    // The indexes added here are numbered after BYCITY: BYNOTES 4, IDDIGITS 5, MISSING 6, and the
    // user-defined index USER 7.
    const std::int32_t blobKey[] = {4};
    dict.AddIndex("BYNOTES", "", 0, 1, blobKey, {}, true, true, false);
    const std::int32_t idKey[] = {0};
    const std::string numbersOnly[] = {"NumbersOnly"};
    dict.AddIndex("IDDIGITS", "", 0, 1, idKey, numbersOnly, true, true, false);
    const std::string missing[] = {"NoSuchHelper"};
    dict.AddIndex("MISSING", "", 0, 1, idKey, missing, true, true, false);
    dict.AddUserIndex("USER", "", 0, 8, true, true, false);

    EXPECT_EQ(codeOf(0), 338); // the sequential index has a user-defined key
    EXPECT_EQ(codeOf(4), 345); // the default helper serves no BLOB type
    EXPECT_EQ(codeOf(5), 345); // NumbersOnly serves short strings only
    // The index names a helper that is not registered.
    EXPECT_EQ(codeOf(6), 344);
    // The user-defined index is refused with the same code as the sequential one.
    EXPECT_EQ(codeOf(7), 338);
    // Index 8 is past the last index in the dictionary.
    EXPECT_EQ(codeOf(8), 320);
    // The exception messages name the helper, and for a type mismatch the field type as well.
    try {
        TskIndexKeyBuilder builder(dict, 6);
    } catch (const EskServerException &e) {
        EXPECT_EQ(e.Message(), "Index helper [NoSuchHelper] is not registered.");
    }
    try {
        TskIndexKeyBuilder builder(dict, 5);
    } catch (const EskServerException &e) {
        EXPECT_EQ(e.Message(), "Index helper [NumbersOnly] does not support field type [Int32].");
    }
}

} // namespace
