// The index key encoding: byte order of encoded keys against the field comparison, partial keys
// as prefixes, the raw key layout, and the encoding's documented bytes.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "sklldict.h"
#include "sksrixhl.h"
#include "sktbbase.h"
#include "store/key_encoding.h"
#include "win/CodePage.h"

using namespace sk2server;

namespace {

class KeyEncodingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sksrixhlInitialize(); }
    static void TearDownTestSuite() { sksrixhlFinalize(); }
};

// Maps any int to -1, 0 or 1, so results from std::string::compare, CompareFieldValues and
// CompareKeys can be checked for equality whatever their size; for example 7 gives 1 and -3 gives
// -1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

// std::string::compare goes through char_traits<char>, which compares characters as unsigned char,
// so 0xFF sorts above 0x01. This is the byte order a range scan over encoded keys uses.
int memSign(const std::string &a, const std::string &b)
{
    return sign(a.compare(b));
}

// For these four types the expected order comes from codePoints rather than from
// CompareFieldValues or the client's key builder.
bool isLocaleType(TskFieldType t)
{
    return t == sktWideChar || t == sktANSIShortString || t == sktANSINullString ||
           t == sktWideString;
}

// The declared order of the locale types: code points (after FoldCodePoint when ignoring case),
// compared one by one, a shorter text first. PartialLength cuts as the field comparison does.
std::u32string codePoints(TskFieldType type, const std::uint8_t *p, std::uint32_t length, bool fold,
                          std::uint32_t partial)
{
    // std::u32string::compare later orders these code points one by one, so a shorter text that is
    // a prefix of a longer one comes first.
    std::u32string out;
    auto add = [&](char32_t c) { out.push_back(fold ? FoldCodePoint(c) : c); };
    switch (type) {
    case sktWideChar:
        // A wide char is one little-endian UTF-16 unit and is never paired with a surrogate.
        add(static_cast<char32_t>(p[0] | p[1] << 8));
        break;
    case sktANSIShortString: {
        // The length byte is capped at the length-1 data bytes that follow it, so a length byte of
        // 9 in a 6-byte field gives 5 characters.
        std::uint32_t n = std::min<std::uint32_t>(p[0], length - 1);
        // Here the partial length counts characters.
        if (partial > 0)
            n = std::min(n, partial);
        for (std::uint32_t i = 0; i < n; ++i)
            add(AnsiCharToWide(p[1 + i]));
        break;
    }
    case sktANSINullString: {
        std::uint32_t limit = partial > 0 ? std::min(partial, length) : length;
        // The text ends at the first NUL or at the limit, whichever comes first, so a field
        // without a NUL is read whole.
        for (std::uint32_t i = 0; i < limit && p[i] != 0; ++i)
            add(AnsiCharToWide(p[i]));
        break;
    }
    default: { // wide string: partial lengths count bytes
        std::uint32_t units = length / 2;
        // The partial length counts bytes and is halved to units, so a partial of 3 keeps 1 unit.
        std::uint32_t limit = partial > 0 ? std::min(units, partial / 2) : units;
        for (std::uint32_t i = 0; i < limit;) {
            char32_t u = static_cast<char32_t>(p[2 * i] | p[2 * i + 1] << 8);
            if (u == 0)
                break;
            ++i;
            // A high surrogate followed by a low one inside the field becomes one code point. For
            // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Unpaired
            // surrogates pass through unchanged.
            if (u >= 0xD800 && u <= 0xDBFF && i < units) {
                char32_t low = static_cast<char32_t>(p[2 * i] | p[2 * i + 1] << 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            add(u);
        }
        break;
    }
    }
    return out;
}

// The expected order of two raw keys of Plan's index: each key field in turn, nulls first; the
// locale types by their declared order, every other type by the field comparison.
int referenceCompare(const KeyPlan &plan, const std::vector<std::uint8_t> &a,
                     const std::vector<std::uint8_t> &b, int fieldCount = -1,
                     std::uint32_t partial = 0)
{
    const auto &segs = plan.Segments();
    const int n = static_cast<int>(segs.size());
    // A negative or too-large field count means every segment. When a partial length is given and
    // a segment remains, last adds that one segment. For example, with 2 segments, fieldCount 1
    // and partial 3, the second segment is compared cut to 3.
    const int whole = fieldCount < 0 || fieldCount > n ? n : fieldCount;
    const int last = whole < n && partial > 0 ? whole + 1 : whole;
    // The null bits sit in the last (n+7)/8 bytes of the raw key. With 2 segments that is the
    // single byte at KeyLength-1.
    const std::uint32_t nullBits = plan.KeyLength() - (n + 7) / 8;
    for (int i = 0; i < last; ++i) {
        const KeySegment &s = segs[i];
        // Bit i%8 of byte i/8 is set when field i is null.
        bool na = (a[nullBits + i / 8] >> (i % 8)) & 1;
        bool nb = (b[nullBits + i / 8] >> (i % 8)) & 1;
        int c;
        // Only the segment after the whole ones is cut; the whole segments get 0, meaning no cut.
        std::uint32_t part = i < whole ? 0 : partial;
        if (na || nb) {
            // A null sorts below any value. Two nulls tie, and the loop moves on to the next
            // field.
            c = na == nb ? 0 : (na ? -1 : 1);
        } else if (isLocaleType(s.type)) {
            auto ca =
                codePoints(s.type, a.data() + s.keyOffset, s.length, plan.CaseInsensitive(), part);
            auto cb =
                codePoints(s.type, b.data() + s.keyOffset, s.length, plan.CaseInsensitive(), part);
            c = sign(ca.compare(cb));
        } else {
            std::uint32_t length = s.length;
            if (part > 0) {
                bool shortString = s.type == sktShortString || s.type == sktANSIShortString;
                // The cut covers the partial characters plus the length byte for short strings,
                // capped at the segment length. For example, a partial of 3 on a short string
                // compares 4 bytes.
                length = std::min<std::uint32_t>(part + (shortString ? 1 : 0), s.length);
            }
            c = sign(CompareFieldValues(a.data() + s.keyOffset, b.data() + s.keyOffset, s.type,
                                        plan.CaseInsensitive(), length));
        }
        // The first field that differs decides. A descending index flips the sign.
        if (c != 0)
            return plan.Descending() ? -c : c;
    }
    return 0;
}

// One field of every type an index can hold, small enough that equal values and prefixes are
// common, and a signed byte to make composite keys with.
struct FieldSpec {
    const char *name;
    TskFieldType type;
    // The length for byte arrays and strings. It is 0 for types whose size follows from the type.
    std::uint32_t units;
};

// Each entry's position is its field number in allTypesDictionary. Tie must stay last because kTie
// is taken from the count.
const FieldSpec kFields[] = {
    {"FBoolean", sktBoolean, 0},
    {"FChar", sktChar, 0},
    {"FWideChar", sktWideChar, 0},
    {"FByte", sktByte, 0},
    {"FWord16", sktWord16, 0},
    {"FWord32", sktWord32, 0},
    {"FInt8", sktInt8, 0},
    {"FInt16", sktInt16, 0},
    {"FInt32", sktInt32, 0},
    {"FAutoInc", sktAutoInc, 0},
    {"FSingle", sktSingle, 0},
    {"FDouble", sktDouble, 0},
    {"FExtended", sktExtended, 0},
    {"FComp", sktComp, 0},
    {"FCurrency", sktCurrency, 0},
    {"FDate", sktSysToolsDate, 0},
    {"FTime", sktSysToolsTime, 0},
    {"FDateTime", sktDateTime, 0},
    {"FBytes", sktByteArray, 3},
    {"FShort", sktShortString, 5},
    {"FAnsiShort", sktANSIShortString, 5},
    {"FNull", sktNullString, 5},
    {"FAnsiNull", sktANSINullString, 5},
    {"FWide", sktWideString, 4},
    {"Tie", sktInt8, 0},
};
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];
constexpr int kTie = kFieldCount - 1;

class ValueMaker {
public:
    // The seed is fixed, so every run sees the same values and a failure reproduces.
    explicit ValueMaker(unsigned seed) : rng_(seed) {}

    // Returns a value in 0..n-1; n must be positive.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    // A value of the field's type in record format, Length bytes; edge values often.
    std::vector<std::uint8_t> Value(TskFieldType type, std::uint32_t length)
    {
        // The vector starts zero-filled, so bytes a branch does not write stay zero.
        std::vector<std::uint8_t> v(length, 0);
        // Writes x little-endian, cut to the field length and to at most 8 bytes. For example,
        // 0x8000 in a 1-byte field leaves 0x00.
        auto put = [&](std::uint64_t x) {
            for (std::uint32_t i = 0; i < length && i < 8; ++i)
                v[i] = static_cast<std::uint8_t>(x >> (8 * i));
        };
        // These 15 entries match Pick(15) below.
        static const std::uint64_t intEdges[] = {0,
                                                 1,
                                                 2,
                                                 0x7F,
                                                 0x80,
                                                 0xFF,
                                                 0x7FFF,
                                                 0x8000,
                                                 0xFFFF,
                                                 0x7FFFFFFF,
                                                 0x80000000u,
                                                 0xFFFFFFFFu,
                                                 0x7FFFFFFFFFFFFFFFull,
                                                 0x8000000000000000ull,
                                                 ~0ull};
        // NUL is last, so someChar can return it only when Pick(3) is 0; otherwise it picks among
        // the first 23 entries.
        static const std::uint8_t chars[] = {'a',  'A',  'b',  'B',  'z',  'Z',  '[',  '_',
                                             '`',  '{',  '0',  '9',  0x01, 0x7F, 0x80, 0x8A,
                                             0x9A, 0x9F, 0xC9, 0xDE, 0xE9, 0xFE, 0xFF, 0x00};
        // These 18 entries end in NUL, so Pick(17) draws only non-NUL units. Lone surrogate halves
        // are included.
        static const char16_t units[] = {u'a',   u'A',   u'b',   u'Z',   0x00E9, 0x00C9,
                                         0x03A3, 0x03C3, 0x03C2, 0x0416, 0x0436, 0xFF21,
                                         0xFF41, 0xD83D, 0xDE00, 0xE000, 0xFFFF, 0x0000};
        auto someChar = [&] { return chars[Pick(sizeof chars - (Pick(3) == 0 ? 0 : 1))]; };
        switch (type) {
        case sktBoolean:
            // Bytes 2 and 255 test boolean values other than 0 and 1.
            v[0] = static_cast<std::uint8_t>(std::array<int, 4>{0, 1, 2, 255}[Pick(4)]);
            break;
        case sktChar:
            v[0] = someChar();
            break;
        case sktWideChar: {
            // One time in four the unit is any 16-bit value; otherwise it comes from the table.
            char16_t u = Pick(4) == 0 ? static_cast<char16_t>(rng_()) : units[Pick(18)];
            v[0] = static_cast<std::uint8_t>(u);
            v[1] = static_cast<std::uint8_t>(u >> 8);
            break;
        }
        case sktSingle: {
            static const float edges[] = {0.0f,
                                          -0.0f,
                                          1.0f,
                                          -1.0f,
                                          1.5f,
                                          -1.5f,
                                          std::numeric_limits<float>::infinity(),
                                          -std::numeric_limits<float>::infinity(),
                                          FLT_MIN / 4,
                                          -FLT_MIN / 4,
                                          FLT_MAX,
                                          -FLT_MAX};
            // Half the values are edge cases and half are Gaussian.
            float f = Pick(2) ? edges[Pick(12)] : static_cast<float>(Gauss());
            std::memcpy(v.data(), &f, 4);
            break;
        }
        case sktDouble:
        // A DateTime is filled as an 8-byte double, like sktDouble.
        case sktDateTime: {
            static const double edges[] = {0.0,
                                           -0.0,
                                           1.0,
                                           -1.0,
                                           1e-310,
                                           -1e-310,
                                           DBL_MAX,
                                           -DBL_MAX,
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()};
            double d = Pick(2) ? edges[Pick(10)] : Gauss();
            std::memcpy(v.data(), &d, 8);
            break;
        }
        case sktExtended: {
            static const long double edges[] = {0.0L,
                                                -0.0L,
                                                1.0L,
                                                -1.0L,
                                                1.0L + LDBL_EPSILON,
                                                LDBL_MIN / 8,
                                                -LDBL_MIN / 8,
                                                LDBL_MAX,
                                                -LDBL_MAX,
                                                std::numeric_limits<long double>::infinity(),
                                                -std::numeric_limits<long double>::infinity()};
            long double e = Pick(2) ? edges[Pick(11)] : static_cast<long double>(Gauss());
            // The value goes through a buffer of the long double's own size, and the field takes
            // only its first 10 bytes.
            std::uint8_t bytes[sizeof(long double)] = {};
            std::memcpy(bytes, &e, sizeof e);
            std::memcpy(v.data(), bytes, 10);
            break;
        }
        case sktByteArray:
            for (auto &b : v)
                b = std::array<std::uint8_t, 5>{0, 1, 0x7F, 0x80, 0xFF}[Pick(5)];
            break;
        case sktShortString:
        case sktANSIShortString:
            // The length byte may claim more than the field holds: it is cut on comparing.
            v[0] = static_cast<std::uint8_t>(Pick(static_cast<int>(length) + 2));
            for (std::uint32_t i = 1; i < length; ++i)
                v[i] = someChar();
            break;
        case sktNullString:
        case sktANSINullString: {
            // n ranges over 0..length. When n equals length, the field has no terminator.
            std::uint32_t n = static_cast<std::uint32_t>(Pick(static_cast<int>(length) + 1));
            for (std::uint32_t i = 0; i < length; ++i) {
                std::uint8_t c = someChar();
                // Before n, a NUL is replaced by 'x'; at n, the terminator goes in. Bytes after it
                // are arbitrary, and the comparison must ignore them.
                v[i] = i < n ? (c == 0 ? 'x' : c) : (i == n ? 0 : c);
            }
            break;
        }
        case sktWideString: {
            std::uint32_t count = length / 2;
            std::uint32_t n = static_cast<std::uint32_t>(Pick(static_cast<int>(count) + 1));
            for (std::uint32_t i = 0; i < count; ++i) {
                // Units before n are never NUL. The unit at n is the terminator, and the rest may
                // be anything.
                char16_t u = i < n ? units[Pick(17)] : (i == n ? 0 : units[Pick(18)]);
                v[2 * i] = static_cast<std::uint8_t>(u);
                v[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
            }
            break;
        }
        default: // integers, Date, Time, Comp, Currency
            // Half the values are edges. Otherwise, seven in eight fall in 0..4 so that equal keys
            // are common, and the rest are a full random draw.
            put(Pick(2) ? intEdges[Pick(15)] : (rng_() % 8 == 0 ? rng_() : rng_() % 5));
            break;
        }
        return v;
    }

private:
    double Gauss()
    {
        // A spread of 1 or 1e6, so values either cluster or scatter.
        std::normal_distribution<double> d(0.0, Pick(2) ? 1.0 : 1e6);
        return d(rng_);
    }

    std::mt19937 rng_;
};

std::unique_ptr<TskDataDictionary> allTypesDictionary()
{
    auto dict = std::make_unique<TskDataDictionary>(4096);
    // Field numbers follow the order of kFields.
    for (const FieldSpec &f : kFields)
        dict->AddField(f.name, "", f.type, f.units, 0, false, nullptr);
    return dict;
}

std::vector<std::uint8_t> randomRecord(const TskDataDictionary &dict, ValueMaker &maker)
{
    std::vector<std::uint8_t> record(dict.RecordLength());
    dict.InitRecord(record.data());
    // Fields start null after InitRecord, and one in eight is left that way.
    for (std::int32_t f = 0; f < dict.FieldCount(); ++f) {
        if (maker.Pick(8) == 0)
            continue; // stays null
        auto value = maker.Value(dict.FieldType(f), dict.FieldLength(f));
        dict.SetRecordField(f, record.data(), value.data());
    }
    return record;
}

std::vector<std::uint8_t> rawKey(const KeyPlan &plan, const std::vector<std::uint8_t> &record)
{
    // The key is sized to the plan's KeyLength before BuildRawKey fills it.
    std::vector<std::uint8_t> key(plan.KeyLength());
    plan.BuildRawKey(record, 0, key);
    return key;
}

bool isStringField(TskFieldType t)
{
    // Relies on the types from sktShortString to sktWideString being contiguous in the enum.
    return t == sktByteArray || (t >= sktShortString && t <= sktWideString);
}

// Every type, as the only key field and in composite keys on either side of another field,
// ascending and descending, with and without case: the byte order of the encoded keys is the
// order of the keys, and the raw key is the one the client's key builder makes.
TEST_F(KeyEncodingTest, ByteOrderOfEncodedKeysIsTheKeyOrderForEveryType)
{
    ValueMaker maker(12345);
    int checked = 0;
    for (int field = 0; field < kTie; ++field) {
        const TskFieldType type = kFields[field].type;
        // Only the two short-string types get the fourth, helper shape.
        const bool helped = type == sktShortString || type == sktANSIShortString;
        // Shapes: the field alone, before and after another field, and (short strings) with
        // the "NumbersOnly" helper.
        for (int shape = 0; shape < (helped ? 4 : 3); ++shape) {
            // Bit 0 selects a descending index and bit 1 case-insensitivity.
            for (int flags = 0; flags < 4; ++flags) {
                // A fresh dictionary each time makes the index just added number 1, the one Make
                // and the builder are given.
                auto dict = allTypesDictionary();
                std::vector<std::int32_t> fields{field};
                if (shape == 1)
                    fields = {field, kTie};
                if (shape == 2)
                    fields = {kTie, field};
                std::vector<std::string> helpers;
                if (shape == 3)
                    helpers.push_back("NumbersOnly");
                const bool descending = flags & 1, noCase = flags & 2;
                dict->AddIndex("IX", "", 0, static_cast<std::int32_t>(fields.size()), fields,
                               helpers, true, !descending, noCase);
                SCOPED_TRACE(std::string(kFields[field].name) + " shape " + std::to_string(shape) +
                             " flags " + std::to_string(flags));
                KeyPlan plan;
                ASSERT_EQ(KeyPlan::Make(*dict, 1, plan), kOk);
                TskIndexKeyBuilder builder(*dict, 1);
                // The plan's raw key must have the client builder's length before the bytes can be
                // compared.
                ASSERT_EQ(plan.KeyLength(), builder.KeyLength());

                std::vector<std::vector<std::uint8_t>> keys;
                for (int i = 0; i < 40; ++i) {
                    auto record = randomRecord(*dict, maker);
                    auto key = rawKey(plan, record);
                    std::vector<std::uint8_t> expected(builder.KeyLength());
                    builder.BuildKey(record.data(), expected.data());
                    // The server's raw key must be byte-for-byte the client's.
                    ASSERT_EQ(key, expected) << "raw key differs from the client's";
                    keys.push_back(std::move(key));
                }
                const bool locale = isLocaleType(kFields[field].type);
                for (const auto &a : keys) {
                    std::string ea = plan.EncodeFull(a);
                    for (const auto &b : keys) {
                        // For locale types the expected order is code point order. For every other
                        // type it is the client's CompareKeys, which must also agree with
                        // referenceCompare.
                        int expected = locale ? referenceCompare(plan, a, b)
                                              : sign(builder.CompareKeys(a.data(), b.data()));
                        if (!locale) {
                            ASSERT_EQ(expected, referenceCompare(plan, a, b));
                        }
                        // The property under test: comparing the encoded bytes gives the same sign
                        // as comparing the keys.
                        ASSERT_EQ(memSign(ea, plan.EncodeFull(b)), expected);
                        ++checked;
                    }
                }
            }
        }
    }
    // Expect 22 types × 3 shapes + 2 × 4 = 74 shapes, times 4 flags and 40 × 40 pairs, giving
    // 473,600 comparisons.
    EXPECT_GT(checked, 100000);
}

// A key of N whole fields and the first P characters of the next is a byte prefix of exactly
// the keys that agree with it that far, and sorts below (above) every key that is smaller
// (greater) than it that far: a range scan over the prefix finds just those keys.
TEST_F(KeyEncodingTest, PartialKeysArePrefixBoundsOfTheMatchingKeys)
{
    ValueMaker maker(777);
    int matches = 0;
    for (int field = 0; field < kTie; ++field) {
        // Only byte arrays and strings can be given as partial keys.
        if (!isStringField(kFields[field].type))
            continue;
        for (int shape = 0; shape < 2; ++shape) {
            for (int flags = 0; flags < 4; ++flags) {
                auto dict = allTypesDictionary();
                // Shape 0 puts the field alone; shape 1 puts it after Tie.
                std::vector<std::int32_t> fields = shape == 0
                                                       ? std::vector<std::int32_t>{field}
                                                       : std::vector<std::int32_t>{kTie, field};
                dict->AddIndex("IX", "", 0, static_cast<std::int32_t>(fields.size()), fields, {},
                               true, !(flags & 1), (flags & 2) != 0);
                KeyPlan plan;
                ASSERT_EQ(KeyPlan::Make(*dict, 1, plan), kOk);
                SCOPED_TRACE(std::string(kFields[field].name) + " flags " + std::to_string(flags));
                std::vector<std::vector<std::uint8_t>> keys;
                for (int i = 0; i < 40; ++i)
                    keys.push_back(rawKey(plan, randomRecord(*dict, maker)));
                // whole is 0 when the field stands alone and 1 when Tie leads, so the cut always
                // falls on the string field.
                const int whole = shape; // the Tie field, when it leads, is given whole
                for (const auto &a : keys) {
                    // A partial of 1..7 may exceed the field, which then compares as if whole.
                    std::uint32_t partial = 1 + maker.Pick(7);
                    std::string prefix = plan.Encode(a, whole, partial);
                    for (const auto &b : keys) {
                        std::string full = plan.EncodeFull(b);
                        int expected = referenceCompare(plan, a, b, whole, partial);
                        // b must start with the prefix exactly when the reference finds the keys
                        // equal that far.
                        bool starts = full.compare(0, prefix.size(), prefix) == 0;
                        ASSERT_EQ(starts, expected == 0) << "partial " << partial;
                        if (!starts) {
                            // Otherwise the prefix must sort on the same side of b's full key as
                            // the reference order, which is what bounds a range scan.
                            ASSERT_EQ(memSign(prefix, full), expected);
                        }
                        matches += starts;
                    }
                }
            }
        }
    }
    EXPECT_GT(matches, 1000);
}

// The bytes the encoding is documented to give.
TEST_F(KeyEncodingTest, EncodedBytesFollowTheDocumentedLayout)
{
    auto dict = std::make_unique<TskDataDictionary>(4096);
    dict->AddField("I16", "", sktInt16, 0, 0, false, nullptr);
    dict->AddField("S", "", sktShortString, 4, 0, false, nullptr);
    dict->AddField("D", "", sktDouble, 0, 0, false, nullptr);
    dict->AddField("W", "", sktWord32, 0, 0, false, nullptr);
    std::vector<std::int32_t> all{0, 1, 2, 3};
    // Index 1 is all four fields, ascending and case-insensitive. Index 2 is I16 alone, descending
    // and case-sensitive.
    dict->AddIndex("Asc", "", 0, 4, all, {}, true, true, true);
    dict->AddIndex("Desc", "", 0, 1, std::vector<std::int32_t>{0}, {}, true, false, false);

    std::vector<std::uint8_t> record(dict->RecordLength());
    dict->InitRecord(record.data());
    const std::uint8_t i16[] = {0xFE, 0xFF};        // -2
    const std::uint8_t s[] = {3, 'a', 0, 'Z', 'q'}; // "a", NUL, "Z"; 'q' is past the length
    const double minusOne = -1.0;
    std::uint8_t d[8];
    std::memcpy(d, &minusOne, 8); // BF F0 00 .. 00
    dict->SetRecordField(0, record.data(), i16);
    dict->SetRecordField(1, record.data(), s);
    dict->SetRecordField(2, record.data(), d);
    // W stays null.

    KeyPlan asc, desc;
    ASSERT_EQ(KeyPlan::Make(*dict, 1, asc), kOk);
    ASSERT_EQ(KeyPlan::Make(*dict, 2, desc), kOk);
    // The explicit length, 20 bytes, is needed because the literal holds NULs. Each present field
    // starts with 01, and the null W is the single byte 00.
    const std::string expected("\x01\x7F\xFE" // -2, sign bit flipped
                               "\x01"
                               "A\x00\xFF"
                               "Z\x00\x00"                            // folded, 00 escaped, end
                               "\x01\x40\x0F\xFF\xFF\xFF\xFF\xFF\xFF" // -1.0: every bit inverted
                               "\x00",                                // null
                               1 + 2 + 1 + 6 + 1 + 8 + 1);
    EXPECT_EQ(asc.EncodeRecord(record), expected);
    // For the same field, each byte of the descending key is the complement of the ascending
    // key's: 01 7F FE becomes FE 80 01.
    EXPECT_EQ(desc.EncodeRecord(record), std::string("\xFE\x80\x01", 3));
}

TEST_F(KeyEncodingTest, NaNSortsAboveInfinityAndNegativeZeroEqualsZero)
{
    auto dict = std::make_unique<TskDataDictionary>(4096);
    dict->AddField("D", "", sktDouble, 0, 0, false, nullptr);
    dict->AddIndex("IX", "", 0, 1, std::vector<std::int32_t>{0}, {}, true, true, false);
    KeyPlan plan;
    ASSERT_EQ(KeyPlan::Make(*dict, 1, plan), kOk);
    // Builds a record with only D set and returns its encoded key.
    auto keyOf = [&](double v) {
        std::vector<std::uint8_t> record(dict->RecordLength());
        dict->InitRecord(record.data());
        std::uint8_t bytes[8];
        std::memcpy(bytes, &v, 8);
        dict->SetRecordField(0, record.data(), bytes);
        return plan.EncodeRecord(record);
    };
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(keyOf(-0.0), keyOf(0.0));
    // NaNs with different payloads and signs encode to one key.
    EXPECT_EQ(keyOf(std::nan("1")), keyOf(-std::nan("2")));
    EXPECT_GT(keyOf(std::nan("1")), keyOf(inf));
    EXPECT_LT(keyOf(-inf), keyOf(-DBL_MAX));
}

TEST_F(KeyEncodingTest, FoldCodePointTable)
{
    struct Case {
        char32_t in, out;
    };
    // Each case pairs a code point with its folded form. The second check below folds the output
    // again to see that nothing changes.
    const Case cases[] = {
        {U'A', U'a'},       {U'z', U'z'},    {U'[', U'['},   {0xC9, 0xE9},     // É é
        {0xD7, 0xD7},       {0xDF, 0xDF},    {0xB5, 0x3BC},  {0x178, 0xFF},    // × ß µ Ÿ
        {0x160, 0x161},     {0x17D, 0x17E},  {0x152, 0x153}, {0x139, 0x13A},   // Š Ž Œ Ĺ
        {0x130, 0x130},     {0x131, 0x131},  {0x17F, U's'},  {0x3A3, 0x3C3},   // İ ı ſ Σ
        {0x3C2, 0x3C3},     {0x386, 0x3AC},  {0x38F, 0x3CE}, {0x401, 0x451},   // ς Ά Ώ Ё
        {0x416, 0x436},     {0x460, 0x461},  {0x1E9E, 0xDF}, {0xFF21, 0xFF41}, // Ж Ѡ ẞ Ａ
        {0x1F600, 0x1F600}, {0xD800, 0xD800}};
    for (const Case &c : cases) {
        EXPECT_EQ(FoldCodePoint(c.in), c.out) << std::hex << static_cast<unsigned>(c.in);
        EXPECT_EQ(FoldCodePoint(c.out), c.out) << "fold is not idempotent";
    }
}

TEST_F(KeyEncodingTest, PlansRefuseKeysNoIndexCanHold)
{
    struct Case {
        const char *what;
        TskFieldType type;
        const char *helper;
        TskResult expected;
    };
    // The last case shows helper names are matched without regard to case.
    const Case cases[] = {
        {"a BLOB field", sktBLOBMemo, "", kInvalidParameter},
        {"an unknown helper", sktShortString, "Soundex", kInvalidParameter},
        {"NumbersOnly on a number", sktInt32, "NumbersOnly", kInvalidParameter},
        {"NumbersOnly on an ANSI short string", sktANSIShortString, "numbersonly", kOk},
    };
    for (const Case &c : cases) {
        auto dict = std::make_unique<TskDataDictionary>(4096);
        // Every case uses a length of 10, which only string types use.
        dict->AddField("F", "", c.type, 10, 0, false, nullptr);
        std::vector<std::string> helpers{c.helper};
        dict->AddIndex("IX", "", 0, 1, std::vector<std::int32_t>{0}, helpers, true, true, false);
        KeyPlan plan;
        EXPECT_EQ(KeyPlan::Make(*dict, 1, plan), c.expected) << c.what;
    }
    auto dict = std::make_unique<TskDataDictionary>(4096);
    dict->AddField("F", "", sktInt32, 0, 0, false, nullptr);
    // Index 0 is record-number order and gives a sequential plan. Index 1, the user index, is
    // refused, and index 2 does not exist.
    dict->AddUserIndex("User", "", 0, 16, true, true, false);
    KeyPlan plan;
    EXPECT_EQ(KeyPlan::Make(*dict, 0, plan), kOk);
    EXPECT_TRUE(plan.Sequential());
    EXPECT_EQ(KeyPlan::Make(*dict, 1, plan), kNotSupported);
    EXPECT_EQ(KeyPlan::Make(*dict, 2, plan), kIndexNotFound);
}

TEST_F(KeyEncodingTest, PrefixSuccessorBoundsEveryExtension)
{
    EXPECT_EQ(PrefixSuccessor(std::string("ab")), "ac");
    // Trailing FF bytes are dropped and the last remaining byte is incremented, so "a FF FF" gives
    // "b".
    EXPECT_EQ(PrefixSuccessor(std::string("a\xFF\xFF", 3)), "b");
    // An all-FF or empty prefix has no successor, and the empty result stands for no upper bound.
    EXPECT_EQ(PrefixSuccessor(std::string("\xFF", 1)), "");
    EXPECT_EQ(PrefixSuccessor(""), "");
    std::string p("k\x7F", 2);
    std::string s = PrefixSuccessor(p);
    // Every extension of p sorts below its successor, so the successor is an exclusive upper bound
    // for a range scan over p.
    EXPECT_LT(p + std::string("\xFF\xFF\xFF", 3), s);
    EXPECT_GT(s, p);
}

} // namespace
