// The filter-expression evaluator: truth tables over a record of every comparable field type,
// nulls, case-insensitive and partial compares, the logical operators, field numbers corrected
// by name, malformed expressions refused, and the local filter item.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "skfltexp.h"
#include "skllcoll.h"
#include "sklldict.h"
#include "skstdate.h"
#include "skunits.h"
#include "vcl/FilterExpr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes le(std::uint64_t v, int n)
{
    Bytes out;
    for (int i = 0; i < n; ++i, v >>= 8)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}
Bytes u16(std::uint16_t v)
{
    return le(v, 2);
}
Bytes u32(std::uint32_t v)
{
    return le(v, 4);
}
Bytes f64(double d)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le(bits, 8);
}
Bytes str(std::string_view s)
{
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One node: class, operator, then its 16-bit words.
Bytes node(std::uint32_t nodeClass, std::uint32_t op, std::initializer_list<std::uint16_t> words)
{
    Bytes out = u32(nodeClass) + u32(op);
    for (std::uint16_t w : words)
        out = out + u16(w);
    return out;
}

// Header + nodes (written one after the other from offset 10) + literals.
Bytes assemble(const std::vector<Bytes> &nodes, const Bytes &literals)
{
    Bytes area;
    for (const Bytes &n : nodes)
        area = area + n;
    const std::size_t total = 10 + area.size() + literals.size();
    return u16(2) + u16(static_cast<std::uint16_t>(total)) +
           u16(static_cast<std::uint16_t>(nodes.size())) + u16(10) +
           u16(static_cast<std::uint16_t>(10 + area.size())) + area + literals;
}

// Field <op> constant as a compare node (16 bytes) at 0, the field at 16, the constant at 28.
Bytes fieldVsConst(std::uint32_t op, std::string_view name, std::uint16_t fieldNo,
                   std::uint16_t type, const Bytes &value, bool ci = false,
                   std::uint16_t partial = 0)
{
    return assemble({node(3, op, {ci ? std::uint16_t(1) : std::uint16_t(0), partial, 16, 28}),
                     node(4, 0, {fieldNo, 0}),
                     node(5, 0,
                          {type, static_cast<std::uint16_t>(value.size()),
                           static_cast<std::uint16_t>(name.size() + 1)})},
                    str(name) + value);
}

// Field <op> field as a binary node.
Bytes fieldVsField(std::uint32_t op, std::string_view a, std::uint16_t na, std::string_view b,
                   std::uint16_t nb)
{
    return assemble({node(2, op, {12, 24}), node(4, 0, {na, 0}),
                     node(4, 0, {nb, static_cast<std::uint16_t>(a.size() + 1)})},
                    str(a) + str(b));
}

Bytes unaryOverField(std::uint32_t op, std::string_view name, std::uint16_t fieldNo)
{
    return assemble({node(1, op, {10}), node(4, 0, {fieldNo, 0})}, str(name));
}

Bytes cont(std::uint16_t v)
{
    return node(7, 0, {v});
}

// The record: one field of each comparable type, plus a few for the string rules.
class FilterRecord : public ::testing::Test {
protected:
    FilterRecord() : dict(4096)
    {
        struct F {
            const char *name;
            TskFieldType type;
            std::uint32_t units;
        };
        const F fields[] = {
            {"Name", sktNullString, 20},  {"Code", sktShortString, 10},
            {"Initial", sktChar, 0},      {"Age", sktInt32, 0},
            {"Big", sktWord32, 0},        {"Tiny", sktInt8, 0},
            {"Active", sktBoolean, 0},    {"Price", sktCurrency, 0},
            {"Ratio", sktDouble, 0},      {"Ext", sktExtended, 0},
            {"Born", sktSysToolsDate, 0}, {"Alarm", sktSysToolsTime, 0},
            {"Stamp", sktDateTime, 0},    {"Wide", sktWideString, 10},
            {"Raw", sktByteArray, 4},     {"Comp", sktComp, 0},
            {"Single", sktSingle, 0},     {"Accent", sktNullString, 10},
            {"Count", sktWord16, 0},
        };
        for (const F &f : fields)
            dict.AddField(f.name, "", f.type, f.units, 0, false, nullptr);
        full.assign(dict.RecordLength(), 0);
        empty.assign(dict.RecordLength(), 0);
        dict.InitRecord(full.data());
        dict.InitRecord(empty.data());
        put("Name", str("Smith"));
        put("Code", Bytes{6, 'A', 'B', 'C', 'x', 'y', 'z'});
        put("Initial", Bytes{'q'});
        put("Age", u32(30));
        put("Big", u32(0xFFFFFFFF));
        put("Tiny", Bytes{0xFB}); // -5
        put("Active", Bytes{1});
        put("Price", le(123456, 8)); // 12.3456
        put("Ratio", f64(0.25));
        put("Ext", Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}); // 1.5
        put("Born", u32(static_cast<std::uint32_t>(StDateFromDMY(17, 5, 1990, 0))));
        put("Alarm", u32(8 * 3600 + 30 * 60));
        put("Stamp", f64(726604.5)); // 17 May 1990 12:00 on the year-1 scale
        put("Wide", Bytes{'P', 0, 'a', 0, 'r', 0, 'i', 0, 's', 0});
        put("Raw", Bytes{1, 2, 3, 4});
        put("Comp", le(static_cast<std::uint64_t>(-9000000000LL), 8));
        float single = 0.1f;
        Bytes sb(4);
        std::memcpy(sb.data(), &single, 4);
        put("Single", sb);
        put("Accent", str("\xE9mile"));
        put("Count", u16(7));
    }

    void put(const char *name, Bytes value)
    {
        const std::int32_t n = dict.GetFieldFromName(name);
        value.resize(dict.FieldLength(n), 0);
        dict.SetRecordField(n, full.data(), value.data());
    }

    std::uint16_t no(const char *name) const
    {
        return static_cast<std::uint16_t>(dict.GetFieldFromName(name) + 1);
    }

    bool matches(const Bytes &expr, const Bytes &record)
    {
        TskFilterEvaluator evaluator(expr, &dict);
        EXPECT_EQ(evaluator.Status(), 0);
        return evaluator.MatchesRecord(record.data(), record.size());
    }

    TskDataDictionary dict;
    Bytes full, empty;
};

TEST_F(FilterRecord, ComparisonsOfEachFamily)
{
    struct Case {
        const char *field;
        std::uint32_t op;
        std::uint16_t type;
        Bytes value;
        bool ci;
        std::uint16_t partial;
        bool expected;
    };
    const Case cases[] = {
        // Integers, each constant type; 32-bit unsigned values taken unsigned.
        {"Age", fopEqual, fltInt32, u32(30), false, 0, true},
        {"Age", fopGreater, fltInt16, u16(29), false, 0, true},
        {"Age", fopLess, fltUInt16, u16(30), false, 0, false},
        {"Age", fopGreaterEqual, fltUInt32, u32(30), false, 0, true},
        {"Age", fopNotEqual, fltInt32, u32(30), false, 0, false},
        {"Age", fopLessEqual, fltInt32, u32(29), false, 0, false},
        {"Big", fopGreater, fltUInt32, u32(2147483648u), false, 0, true},
        {"Big", fopEqual, fltUInt32, u32(4294967295u), false, 0, true},
        // The dataset shows a 32-bit unsigned field as a signed one: its constants, typed
        // signed, hold the field's 32 bits.
        {"Big", fopEqual, fltInt32, u32(0xFFFFFFFF), false, 0, true},
        {"Big", fopGreater, fltInt32, u32(0x7FFFFFFF), false, 0, true},
        {"Age", fopGreater, fltInt32, u32(0xFFFFFFFF), false, 0, true}, // signed: 30 > -1
        {"Tiny", fopLess, fltInt16, u16(0), false, 0, true},
        {"Tiny", fopEqual, fltInt32, u32(static_cast<std::uint32_t>(-5)), false, 0, true},
        {"Comp", fopLess, fltInt32, u32(static_cast<std::uint32_t>(-1)), false, 0, true},
        {"Count", fopEqual, fltUInt16, u16(7), false, 0, true},
        // Booleans: any non-zero constant is True; False < True.
        {"Active", fopEqual, fltBoolean, u16(1), false, 0, true},
        {"Active", fopEqual, fltBoolean, u16(0xFFFF), false, 0, true},
        {"Active", fopEqual, fltBoolean, u16(0), false, 0, false},
        {"Active", fopGreater, fltBoolean, u16(0), false, 0, true},
        // Floats: currency scaled, extended read from its 10 bytes, compared at the precision of
        // the less precise side so a typed constant equals the stored value.
        {"Price", fopEqual, fltFloat, f64(12.3456), false, 0, true},
        {"Price", fopLess, fltFloat, f64(12.3457), false, 0, true},
        {"Ratio", fopLess, fltFloat, f64(0.5), false, 0, true},
        {"Ext", fopEqual, fltExtended, Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}, false, 0,
         true},
        {"Ext", fopGreater, fltFloat, f64(1.25), false, 0, true},
        {"Single", fopEqual, fltFloat, f64(0.1), false, 0, true},
        // Dates and times on the year-1 scale.
        {"Born", fopEqual, fltDate, u32(726604), false, 0, true},
        {"Born", fopLess, fltDate, u32(726605), false, 0, true},
        {"Born", fopGreater, fltDate, u32(726603), false, 0, true},
        {"Alarm", fopEqual, fltTime, u32(30600000), false, 0, true},
        {"Stamp", fopGreater, fltDate, u32(726604), false, 0, true},
        {"Stamp", fopEqual, fltTimestamp, f64(726604.5 * 86400000.0), false, 0, true},
        {"Born", fopLess, fltTimestamp, f64(726604.5 * 86400000.0), false, 0, true},
        // Strings: case, partial length, prefixes.
        {"Name", fopEqual, fltString, str("Smith"), false, 0, true},
        {"Name", fopEqual, fltString, str("smith"), false, 0, false},
        {"Name", fopEqual, fltString, str("smith"), true, 0, true},
        {"Name", fopGreater, fltString, str("Smirk"), false, 0, true},
        {"Name", fopEqual, fltString, str("Sm"), false, 2, true},
        {"Name", fopEqual, fltString, str("Sm"), false, 0, false},
        {"Name", fopLess, fltString, str("Smithy"), false, 0, true},
        {"Code", fopEqual, fltString, str("ABC"), false, 3, true},
        {"Code", fopEqual, fltString, str("ABCxyz"), false, 0, true},
        {"Code", fopLess, fltString, str("ABD"), false, 0, true},
        {"Code", fopEqual, fltString, str("abcXYZ"), true, 0, true},
        {"Initial", fopEqual, fltString, str("q"), false, 0, true},
        {"Initial", fopEqual, fltString, str("Q"), false, 0, false},
        {"Initial", fopEqual, fltString, str("Q"), true, 0, true},
        // Only 'a' to 'z' fold.
        {"Accent", fopEqual, fltString, str("\xC9mile"), true, 0, false},
        {"Accent", fopEqual, fltString, str("\xE9MILE"), true, 0, true},
        // Wide strings compare as text through the code page.
        {"Wide", fopEqual, fltString, str("Paris"), false, 0, true},
        {"Wide", fopEqual, fltString, str("paris"), true, 0, true},
        {"Wide", fopGreater, fltString, str("Pa"), false, 0, true},
        // Bytes, over the shorter size.
        {"Raw", fopEqual, fltBytes, Bytes{1, 2, 3, 4}, false, 0, true},
        {"Raw", fopLess, fltBytes, Bytes{1, 2, 4, 0}, false, 0, true},
        {"Raw", fopEqual, fltBytes, Bytes{1, 2}, false, 0, true},
        // Numbers of different families compare by value.
        {"Age", fopGreater, fltFloat, f64(29.5), false, 0, true},
        {"Age", fopEqual, fltFloat, f64(30.0), false, 0, true},
        // Operators that are not comparisons give False.
        {"Age", fopNot, fltInt32, u32(30), false, 0, false},
        {"Age", 12, fltInt32, u32(30), false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " op " + std::to_string(c.op) + " type " +
                     std::to_string(c.type));
        EXPECT_EQ(
            matches(fieldVsConst(c.op, c.field, no(c.field), c.type, c.value, c.ci, c.partial),
                    full),
            c.expected);
    }
}

// The system's own "contains" compare operator: the server's cursor filters find a text anywhere
// in a field's; a client's local filter knows no such operator and takes it as False.
TEST_F(FilterRecord, ContainsIsTheServersOperatorAlone)
{
    struct Case {
        const char *field;
        Bytes value;
        bool ci;
        bool expected;
    };
    const Case cases[] = {
        {"Name", str("mit"), false, true},
        {"Name", str("Smith"), false, true},
        {"Name", str("S"), false, true},
        {"Name", str("h"), false, true},
        {"Name", str("MIT"), false, false},
        {"Name", str("MIT"), true, true},
        {"Name", str("Smithy"), false, false},
        // The empty text occurs nowhere.
        {"Name", str(""), false, false},
        {"Code", str("Cxy"), false, true},
        {"Code", str("cXY"), true, true},
        {"Initial", str("q"), false, true},
        {"Wide", str("ari"), false, true},
        {"Wide", str("ARI"), true, true},
        // Only 'a' to 'z' fold; the code page's letters are bytes like any other.
        {"Accent", str("\xE9mi"), false, true},
        {"Accent", str("\xC9MI"), true, false},
        {"Accent", str("\xE9MI"), true, true},
        // Other families hold no text.
        {"Age", str("3"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " contains \"" +
                     std::string(c.value.begin(), c.value.end() - 1) + "\"");
        const Bytes expr =
            fieldVsConst(fopContains, c.field, no(c.field), fltString, c.value, c.ci);
        TskFilterEvaluator server(expr, &dict, true);
        EXPECT_EQ(server.MatchesRecord(full.data(), full.size()), c.expected);
        EXPECT_FALSE(matches(expr, full));
    }
    // A null field holds no text.
    TskFilterEvaluator server(fieldVsConst(fopContains, "Name", no("Name"), fltString, str("S")),
                              &dict, true);
    EXPECT_FALSE(server.MatchesRecord(empty.data(), empty.size()));
}

TEST(FilterContains, FindsWhatATryAtEveryPlaceFindsInLinearTime)
{
    auto constant = [](const std::string &text) {
        TskFilterValue v;
        v.Type = fltString;
        v.Size = static_cast<std::uint16_t>(text.size() + 1);
        v.Value = reinterpret_cast<const std::uint8_t *>(text.c_str());
        v.IsConstant = true;
        return v;
    };
    // Texts and needles of a few letters from a small alphabet, every way they can meet.
    std::mt19937 random(38);
    auto word = [&](std::size_t most) {
        std::string w;
        for (std::size_t n = random() % (most + 1); n > 0; --n)
            w += "abAB"[random() % 4];
        return w;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string hay = word(12), needle = word(5);
        for (bool ci : {false, true}) {
            auto fold = [ci](char c) { return ci ? static_cast<char>(std::toupper(c)) : c; };
            const bool tried =
                !needle.empty() &&
                std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                            [&](char a, char b) { return fold(a) == fold(b); }) != hay.end();
            ASSERT_EQ(ContainsText(constant(hay), constant(needle), ci), tried)
                << hay << " contains " << needle << (ci ? " (any case)" : "");
        }
    }
    // A needle of 20 000 characters that matches every place of a text of 60 000 but for its
    // last character: trying every place compares a billion bytes; this search, a few times
    // the text.
    const std::string hay(60000, 'a'), needle = std::string(19999, 'a') + "b";
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(ContainsText(constant(hay), constant(needle), i % 2 == 0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(FilterRecord, BinaryNodesCompareWholeValuesCaseSensitively)
{
    auto binary = [&](std::uint32_t op, const char *field, std::uint16_t type, const Bytes &v) {
        return assemble({node(2, op, {12, 24}), node(4, 0, {no(field), 0}),
                         node(5, 0,
                              {type, static_cast<std::uint16_t>(v.size()),
                               static_cast<std::uint16_t>(std::strlen(field) + 1)})},
                        str(field) + v);
    };
    EXPECT_TRUE(matches(binary(fopEqual, "Name", fltString, str("Smith")), full));
    EXPECT_FALSE(matches(binary(fopEqual, "Name", fltString, str("smith")), full));
    EXPECT_FALSE(matches(binary(fopEqual, "Name", fltString, str("Sm")), full));
    EXPECT_TRUE(matches(binary(fopLessEqual, "Age", fltInt32, u32(30)), full));
    EXPECT_FALSE(matches(binary(99, "Age", fltInt32, u32(30)), full));
}

TEST_F(FilterRecord, NullsSortFirst)
{
    struct Case {
        std::uint32_t op;
        bool onNull, onFull;
    };
    const Case cases[] = {
        {fopEqual, false, true},    {fopNotEqual, true, false}, {fopLess, true, false},
        {fopGreater, false, false}, {fopLessEqual, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        const Bytes expr = fieldVsConst(c.op, "Age", no("Age"), fltInt32, u32(30));
        EXPECT_EQ(matches(expr, empty), c.onNull);
        EXPECT_EQ(matches(expr, full), c.onFull);
    }
    // Two null fields are equal; with values, 30 > -5.
    EXPECT_TRUE(matches(fieldVsField(fopEqual, "Age", no("Age"), "Tiny", no("Tiny")), empty));
    EXPECT_FALSE(matches(fieldVsField(fopEqual, "Age", no("Age"), "Tiny", no("Tiny")), full));
    EXPECT_TRUE(matches(fieldVsField(fopGreater, "Age", no("Age"), "Tiny", no("Tiny")), full));

    EXPECT_TRUE(matches(unaryOverField(fopIsBlank, "Name", no("Name")), empty));
    EXPECT_FALSE(matches(unaryOverField(fopNotBlank, "Name", no("Name")), empty));
    EXPECT_FALSE(matches(unaryOverField(fopIsBlank, "Name", no("Name")), full));
    EXPECT_TRUE(matches(unaryOverField(fopNotBlank, "Name", no("Name")), full));
    // Any other unary operator over a value is False; over a false condition only NOT is True.
    EXPECT_FALSE(matches(unaryOverField(fopNot, "Name", no("Name")), full));
    EXPECT_FALSE(matches(unaryOverField(fopEqual, "Name", no("Name")), full));
}

TEST_F(FilterRecord, LogicalOperators)
{
    // Continue nodes give fixed truth values.
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            SCOPED_TRACE(std::to_string(a) + " " + std::to_string(b));
            const Bytes conj = assemble({node(2, fopAnd, {12, 22}), cont(a), cont(b)}, {});
            const Bytes disj = assemble({node(2, fopOr, {12, 22}), cont(a), cont(b)}, {});
            EXPECT_EQ(matches(conj, full), a && b);
            EXPECT_EQ(matches(disj, full), a || b);
        }
        const Bytes negation = assemble({node(1, fopNot, {10}), cont(a)}, {});
        EXPECT_EQ(matches(negation, full), !a);
    }
    // A continue operand of any non-zero value is True.
    EXPECT_TRUE(matches(assemble({cont(700)}, {}), full));

    // NOT over a comparison on a null field.
    const Bytes notEqual = assemble({node(1, fopNot, {10}), node(3, fopEqual, {0, 0, 26, 38}),
                                     node(4, 0, {no("Age"), 0}), node(5, 0, {fltInt32, 4, 4})},
                                    str("Age") + u32(30));
    EXPECT_TRUE(matches(notEqual, empty));
    EXPECT_FALSE(matches(notEqual, full));
}

TEST_F(FilterRecord, NodesThatAreNotConditions)
{
    // Unknown classes evaluate False, so NOT over one is True.
    EXPECT_FALSE(matches(assemble({node(6, 0, {})}, {}), full));
    EXPECT_TRUE(matches(assemble({node(1, fopNot, {10}), node(6, 0, {})}, {}), full));
    // A field or a constant where a condition is expected has nothing to decide: False.
    EXPECT_FALSE(matches(assemble({node(4, 0, {no("Active"), 0})}, str("Active")), full));
    EXPECT_FALSE(matches(assemble({node(5, 0, {fltBoolean, 2, 0})}, u16(1)), full));
    const Bytes andOfField =
        assemble({node(2, fopAnd, {12, 24}), node(4, 0, {no("Age"), 0}), cont(1)}, str("Age"));
    EXPECT_FALSE(matches(andOfField, full));
}

TEST_F(FilterRecord, FieldNumberIsCorrectedByName)
{
    // The node says field Age by number but "name" by name: the name wins, case ignored.
    const Bytes expr = fieldVsConst(fopEqual, "name", no("Age"), fltString, str("Smith"));
    TskFilterEvaluator evaluator(expr, &dict);
    EXPECT_TRUE(evaluator.MatchesRecord(full.data(), full.size()));
    // The correction holds for the next records; the copy itself is never written to.
    EXPECT_EQ(evaluator.Expression(), expr);
    EXPECT_TRUE(evaluator.MatchesRecord(full.data(), full.size()));
    EXPECT_FALSE(evaluator.MatchesRecord(empty.data(), empty.size()));

    // A number beyond the fields is looked up by name as well.
    EXPECT_TRUE(matches(fieldVsConst(fopEqual, "AGE", 500, fltInt32, u32(30)), full));
    // A name no field has: no match, number left alone.
    TskFilterEvaluator unknown(fieldVsConst(fopEqual, "Nobody", no("Age"), fltInt32, u32(30)),
                               &dict);
    EXPECT_FALSE(unknown.MatchesRecord(full.data(), full.size()));
    EXPECT_EQ(unknown.Expression()[34], no("Age"));
    // Without a dictionary no field can be read.
    TskFilterEvaluator noDict(fieldVsConst(fopEqual, "Age", no("Age"), fltInt32, u32(30)), nullptr);
    EXPECT_FALSE(noDict.MatchesRecord(full.data(), full.size()));
}

// A field node whose number is corrected by name must not change what the other nodes are. Here
// node X lies inside the field node F, its class word made of F's number (9) and name offset (0):
// an unknown class, a leaf. Were F's number rewritten to the corrected 2 (Code), X would become a
// comparison whose two operands are the root, and every record would cost 2^1024 visits.
TEST_F(FilterRecord, CorrectedFieldNumberNeverRewritesOtherNodes)
{
    ASSERT_EQ(no("Code"), 2);
    ASSERT_NE(std::string(dict.FieldName(8)), "Code");
    const Bytes nodeArea = node(2, fopAnd, {12, 36}) +         // 0  root: P and X
                           node(3, fopEqual, {0, 0, 28, 48}) + // 12 P: F = K
                           node(4, 0, {9, 0}) +                // 28 F; X at 36 overlaps it
                           u32(fopEqual) + u16(0) + u16(0) +   // 40 what X would read beyond F
                           node(5, 0, {fltString, 7, 5});      // 48 K
    const Bytes literals = str("Code") + str("ABCxyz") + Bytes(21, 0x20);
    const Bytes expr = u16(2) + u16(105) + u16(5) + u16(10) +
                       u16(static_cast<std::uint16_t>(10 + nodeArea.size())) + nodeArea + literals;
    ASSERT_EQ(expr.size(), 105u);
    ASSERT_EQ(ValidateFilterExpression(expr), 0);

    TskFilterEvaluator evaluator(expr, &dict);
    EXPECT_EQ(evaluator.NodeCount(), 5u); // R, P, F, K and X, a leaf of R
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(evaluator.MatchesRecord(full.data(), full.size())); // P holds, X is False
        EXPECT_FALSE(evaluator.MatchesRecord(empty.data(), empty.size()));
    }
    EXPECT_EQ(evaluator.Expression(), expr);
    // P alone holds on the full record: the field was found by its name.
    EXPECT_TRUE(matches(fieldVsConst(fopEqual, "Code", 9, fltString, str("ABCxyz")), full));
}

TEST_F(FilterRecord, RecordShorterThanTheLayoutIsNotReadPastItsEnd)
{
    const Bytes expr = fieldVsConst(fopEqual, "Name", no("Name"), fltString, str("Smith"));
    // Exactly sized copies, so the sanitizer sees any read beyond them.
    const Bytes noNullBitmap(full.begin(), full.begin() + dict.FieldsLength());
    const Bytes tiny(full.begin(), full.begin() + 3);
    EXPECT_FALSE(matches(expr, noNullBitmap));
    EXPECT_FALSE(matches(expr, tiny));
    EXPECT_TRUE(matches(expr, full));
    TskFilterEvaluator evaluator(expr, &dict);
    EXPECT_FALSE(evaluator.MatchesRecord(nullptr, 0));
}

TEST(FilterValidation, MalformedExpressionsAreRefused)
{
    const Bytes good = fieldVsConst(fopEqual, "Name", 1, fltString, str("Smith")); // 63 bytes
    ASSERT_EQ(good.size(), 63u);
    ASSERT_EQ(ValidateFilterExpression(good), 0);

    auto with = [&](std::size_t at, std::uint16_t value) {
        Bytes b = good;
        b[at] = static_cast<std::uint8_t>(value);
        b[at + 1] = static_cast<std::uint8_t>(value >> 8);
        return b;
    };
    // The field node (at 10 + 16) names literal 5, "Smith", whose NUL is then overwritten.
    Bytes unterminatedName = with(10 + 16 + 10, 5);
    unterminatedName.back() = 'x';
    const Bytes cutNode = u16(2) + u16(18) + u16(1) + u16(10) + u16(18) + u32(1) + u32(fopNot);
    struct Case {
        const char *what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"shorter than the header", Bytes(good.begin(), good.begin() + 9)},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"total size below the header", with(2, 9)},
        {"total size beyond the bytes", with(2, 64)},
        {"node area beyond the end", with(6, 63)},
        {"node area inside the header", with(6, 4)},
        {"literal area beyond the end", with(8, 64)},
        {"operand beyond the end", with(10 + 12, 60)},
        {"field name without NUL", unterminatedName},
        {"constant value beyond the end", with(10 + 28 + 10, 7)},
        {"constant shorter than its type", with(10 + 28 + 8, fltExtended)},
        {"node cut by the end", cutNode},
        {"node refers to itself", assemble({node(1, fopNot, {0})}, {})},
        {"node shared by two operands", assemble({node(2, fopAnd, {12, 12}), cont(1)}, {})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes &bytes = c.bytes;
        EXPECT_EQ(ValidateFilterExpression(bytes), skerrFilterHandleInvalid);
        TskDataDictionary dict(4096);
        dict.AddField("Name", "", sktNullString, 20, 0, false, nullptr);
        Bytes record(dict.RecordLength(), 0);
        TskFilterEvaluator evaluator(bytes, &dict);
        EXPECT_EQ(evaluator.Status(), skerrFilterHandleInvalid);
        EXPECT_FALSE(evaluator.MatchesRecord(record.data(), record.size()));
    }

    // Bytes after the total size are not part of the expression.
    EXPECT_EQ(ValidateFilterExpression(good + Bytes{0xEE, 0xEE}), 0);
    EXPECT_EQ(TskFilterEvaluator(good + Bytes{0xEE}, nullptr).Expression(), good);
}

TEST(FilterValidation, DepthIsBounded)
{
    // N NOT nodes over a continue node: depth N + 1.
    auto chain = [](int n) {
        std::vector<Bytes> nodes;
        for (int i = 0; i < n; ++i)
            nodes.push_back(node(1, fopNot, {static_cast<std::uint16_t>(10 * (i + 1))}));
        nodes.push_back(cont(1));
        return assemble(nodes, {});
    };
    EXPECT_EQ(ValidateFilterExpression(chain(FilterExprMaxDepth - 1)), 0);
    EXPECT_EQ(ValidateFilterExpression(chain(FilterExprMaxDepth)), skerrFilterHandleInvalid);
    TskFilterEvaluator even(chain(FilterExprMaxDepth - 1), nullptr); // 1023 NOTs over True
    EXPECT_FALSE(even.MatchesRecord("", 1));
    TskFilterEvaluator odd(chain(FilterExprMaxDepth - 2), nullptr);
    EXPECT_TRUE(odd.MatchesRecord("", 1));
}

TEST(FilterValidation, EmptyExpressionMatchesEverything)
{
    TskFilterEvaluator evaluator(EmptyFilterExpression(), nullptr);
    EXPECT_EQ(evaluator.Status(), 0);
    EXPECT_TRUE(evaluator.IsEmpty());
    EXPECT_TRUE(evaluator.MatchesRecord(nullptr, 0));
}

TEST_F(FilterRecord, ParsedTextsDecideTheRecord)
{
    // The dataset's view of the record: dataset field types by ordinal.
    constexpr int ftString = 1, ftInteger = 3, ftWord = 4, ftBoolean = 5, ftFloat = 6,
                  ftCurrency = 7, ftDate = 9, ftTime = 10, ftDateTime = 11;
    const TFilterFieldList fields({
        {"Name", no("Name"), ftString, 21},
        {"Age", no("Age"), ftInteger, 4},
        {"Active", no("Active"), ftBoolean, 2},
        {"Price", no("Price"), ftCurrency, 8},
        {"Ratio", no("Ratio"), ftFloat, 8},
        {"Born", no("Born"), ftDate, 4},
        {"Alarm", no("Alarm"), ftTime, 4},
        {"Stamp", no("Stamp"), ftDateTime, 8},
        {"Count", no("Count"), ftWord, 2},
        {"Wide", no("Wide"), ftString, 21},
    });
    struct Case {
        const char *text;
        TFilterOptions options;
        bool onFull, onEmpty;
    };
    const Case cases[] = {
        {"Name = 'Sm*'", 0, true, false},
        {"Name = 'Jo*'", 0, false, false},
        {"Name <> 'Jo*'", 0, true, true},
        {"Name = 'Sm*'", foNoPartialCompare, false, false},
        {"Name = 'sm*'", foCaseInsensitive, true, false},
        {"Name = 'SMITH'", foCaseInsensitive, true, false},
        {"Name = 'SMITH'", 0, false, false},
        {"Name = '*'", 0, true, false},
        {"(Age > 29) AND NOT (Price IS NULL)", 0, true, false},
        {"Age < 100 OR Name IS NULL", 0, true, true},
        {"NOT Age = 30", 0, false, true},
        {"Born = '1990-05-17'", 0, true, false},
        {"Stamp > '1990-05-17 11:59'", 0, true, false},
        {"Stamp = '5/17/1990 12:00 PM'", 0, true, false},
        {"Alarm = '8:30'", 0, true, false},
        {"Active = TRUE", 0, true, false},
        {"Price = 12.3456", 0, true, false},
        {"Ratio < 0.3", 0, true, true}, // a null sorts first
        {"Count = 7", 0, true, false},
        {"Wide = 'Paris'", 0, true, false},
        {"'Smith' = Name", 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes expr = TExprParser(fields, c.text, c.options).FilterData();
        EXPECT_EQ(matches(expr, full), c.onFull);
        EXPECT_EQ(matches(expr, empty), c.onEmpty);
    }
}

TEST_F(FilterRecord, FilterListItem)
{
    TskCollection list;
    int calls = 0;
    void *seenData = nullptr;
    std::int32_t seenReserved = -1;
    std::uint16_t answer = 0;
    auto callback = [&](void *clientData, void *, std::int32_t reserved) -> std::uint16_t {
        ++calls;
        seenData = clientData;
        seenReserved = reserved;
        return answer;
    };
    int marker = 0;
    Bytes expr = fieldVsConst(fopEqual, "Name", no("Name"), fltString, str("Smith"));
    auto *item = new TskFilterListItem(&list, callback, expr, &marker, &dict);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_FALSE(item->Active());
    // Inactive: accepts without asking the callback.
    EXPECT_TRUE(item->MatchesRecord(empty.data()));
    EXPECT_EQ(calls, 0);

    item->SetActive(true);
    EXPECT_FALSE(item->MatchesRecord(full.data())); // the callback says 0
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenData, &marker);
    EXPECT_EQ(seenReserved, 0);
    answer = 1;
    EXPECT_TRUE(item->MatchesRecord(full.data()));
    EXPECT_FALSE(item->MatchesRecord(empty.data())); // then the expression decides
    EXPECT_FALSE(item->MatchesRecord(nullptr));

    // The item holds its own copy.
    std::fill(expr.begin(), expr.end(), 0);
    EXPECT_TRUE(item->MatchesRecord(full.data()));
    EXPECT_EQ(item->ExpressionSize(), 63);
    EXPECT_EQ(item->ExpressionStatus(), 0);

    // An item without expression or callback accepts; one with a malformed expression rejects.
    auto *plain = new TskFilterListItem(&list, nullptr, {}, nullptr, &dict);
    plain->SetActive(true);
    EXPECT_EQ(plain->Expression(), nullptr);
    EXPECT_TRUE(plain->MatchesRecord(empty.data()));
    const Bytes broken = {2, 0, 9, 0, 1, 0, 10, 0, 10, 0};
    auto *bad = new TskFilterListItem(&list, nullptr, broken, nullptr, &dict);
    bad->SetActive(true);
    EXPECT_EQ(bad->ExpressionStatus(), skerrFilterHandleInvalid);
    EXPECT_FALSE(bad->MatchesRecord(full.data()));

    delete plain;
    EXPECT_EQ(list.Count(), 2); // the collection frees the others
}

} // namespace
