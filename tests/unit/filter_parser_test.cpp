// The filter-text parser and the node builder: the binary expression they write, byte for byte,
// and the errors they raise.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vcl/FilterExpr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Dataset field types by ordinal, as the field-type map indexes them.
constexpr int ftString = 1, ftSmallint = 2, ftInteger = 3, ftWord = 4, ftBoolean = 5, ftFloat = 6,
              ftDate = 9, ftTime = 10, ftDateTime = 11, ftBytes = 12, ftMemo = 16;

// Each entry gives the name, the field number that field nodes carry, the type ordinal and the
// size in bytes. "Raw" with size 4 is what pads "ab" to four bytes and rejects "abcde". "Order
// Date" has a blank, so it must be written in brackets.
TFilterFieldList testFields()
{
    return TFilterFieldList({
        {"Name", 1, ftString, 21},
        {"Age", 2, ftInteger, 4},
        {"City", 3, ftString, 31},
        {"Born", 4, ftDate, 4},
        {"Active", 5, ftBoolean, 2},
        {"Salary", 6, ftFloat, 8},
        {"Small", 7, ftSmallint, 2},
        {"Memo", 8, ftMemo, 4},
        {"Stamp", 9, ftDateTime, 8},
        {"Clock", 10, ftTime, 4},
        {"Count", 11, ftWord, 2},
        {"Order Date", 12, ftDate, 4},
        {"Raw", 13, ftBytes, 4},
    });
}

// Builds a fresh field list for every call, so no case sees another's state. FilterData returns
// the whole expression: a 10-byte header, the nodes in pre-order, then the literal area.
Bytes parse(std::string_view text, TFilterOptions options = 0)
{
    TFilterFieldList fields = testFields();
    return TExprParser(fields, text, options).FilterData();
}

// Joins the parts in order, so an expected expression can be written as its header, each node and
// each literal in sequence.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Literals are stored with a terminating NUL, so the name "Name" takes 5 bytes and "Smith" takes
// 6.
Bytes text(std::string_view s)
{
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

TEST(FilterParser, StringEqualityIsBinaryNodeOfFieldAndConstant)
{
    const Bytes expected = cat({
        {0x02, 0x00, 0x3B, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x30, 0x00}, // 3 nodes, literals at 48
        {0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x0C, 0x00, 0x18, 0x00},       // @0  binary =, 12, 24
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x00, 0x00},       // @12 field 1, name at 0
        {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x06, 0x00, 0x05, 0x00}, // @24 string, 6, at 5
        text("Name"),
        text("Smith"),
    });
    // The constant sits at literal offset 5 because "Name" and its NUL come first. The literal
    // area starts at 48, which is the 10-byte header plus two 12-byte nodes and one 14-byte node.
    EXPECT_EQ(parse("Name = 'Smith'"), expected);
    // Letter case of names and surrounding blanks change nothing.
    EXPECT_EQ(parse("  name='Smith'  "), expected);
}

TEST(FilterParser, AndNotIsNullInPreOrder)
{
    const Bytes expected = cat({
        {0x02, 0x00, 0x69, 0x00, 0x07, 0x00, 0x0A, 0x00, 0x5C, 0x00}, // 105 bytes, literals at 92
        {0x02, 0, 0, 0, 0x0A, 0, 0, 0, 0x0C, 0x00, 0x32, 0x00},       // @0  and: 12, 50
        {0x02, 0, 0, 0, 0x05, 0, 0, 0, 0x18, 0x00, 0x24, 0x00},       // @12 >: 24, 36
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x02, 0x00, 0x00, 0x00},       // @24 field 2 "Age"
        {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0x06, 0x00, 0x04, 0x00, 0x04, 0x00}, // @36 i32 at 4
        {0x01, 0, 0, 0, 0x09, 0, 0, 0, 0x3C, 0x00},                         // @50 not: 60
        {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x46, 0x00},                         // @60 is blank: 70
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x03, 0x00, 0x08, 0x00},             // @70 field 3 "City"
        text("Age"),
        {0x1E, 0x00, 0x00, 0x00},
        text("City"),
    });
    // Parentheses and plain precedence give the same tree. IS NULL binds tighter than NOT, and NOT
    // binds tighter than AND. The integer 30 is stored as four little-endian bytes (0x1E) after
    // "Age" and its NUL, at literal offset 4.
    EXPECT_EQ(parse("(Age > 30) AND NOT (City IS NULL)"), expected);
    EXPECT_EQ(parse("age>30 and not city is null"), expected);
}

TEST(FilterParser, TrailingStarIsPartialCompare)
{
    const Bytes expected = cat({
        {0x02, 0x00, 0x3C, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x34, 0x00},
        // @0 compare =, case-sensitive, partial 2, operands 16 and 28
        {0x03, 0, 0, 0, 0x03, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x1C, 0x00},
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x00, 0x00},
        {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x03, 0x00, 0x05, 0x00},
        text("Name"),
        text("Sm"),
    });
    // The star is stripped and the partial length 2 counts the characters before it. The literal
    // area moves to 52 because a compare node takes 16 bytes instead of 12.
    EXPECT_EQ(parse("Name = 'Sm*'"), expected);
}

TEST(FilterParser, CaseInsensitiveOptionMakesStringComparisonsCompareNodes)
{
    const Bytes expected = cat({
        {0x02, 0x00, 0x3F, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x34, 0x00},
        {0x03, 0, 0, 0, 0x04, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1C, 0x00},
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x03, 0x00, 0x00, 0x00},
        {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x06, 0x00, 0x05, 0x00},
        text("City"),
        text("paris"),
    });
    // Only string comparisons change kind under the option: the node becomes a compare node with
    // its case flag set to 1, while keeping the same operand layout.
    EXPECT_EQ(parse("City <> 'paris'", foCaseInsensitive), expected);
    // A number comparison stays a binary node under the same option.
    EXPECT_EQ(parse("Age = 30", foCaseInsensitive)[10], 0x02);
}

TEST(FilterParser, DateConstantIsDayCountFromYearOne)
{
    // 17 May 1990 is the platform's date 33010; plus the 693594 days before 30 December 1899.
    const Bytes expected = cat({
        {0x02, 0x00, 0x39, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x30, 0x00},
        {0x02, 0, 0, 0, 0x07, 0, 0, 0, 0x0C, 0x00, 0x18, 0x00},
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x04, 0x00, 0x00, 0x00},
        {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0x02, 0x00, 0x04, 0x00, 0x05, 0x00},
        text("Born"),
        {0x4C, 0x16, 0x0B, 0x00}, // 726604
    });
    // The ISO form and the month/day/year form must give the same day count.
    EXPECT_EQ(parse("Born >= '1990-05-17'"), expected);
    EXPECT_EQ(parse("Born >= '5/17/1990'"), expected);
    // Day 1 is 1 January of year 1, and an impossible date gives 0. 1900 is not a leap year, so 29
    // February 1900 is rejected, while 2000 is a leap year and counts.
    EXPECT_EQ(FilterDayCount(1, 1, 1), 1);
    EXPECT_EQ(FilterDayCount(1899, 12, 30), 693594);
    EXPECT_EQ(FilterDayCount(2000, 2, 29), 730179);
    EXPECT_EQ(FilterDayCount(1900, 2, 29), 0);
}

// The literal area of a one-comparison expression (field, then constant): the constant's bytes.
Bytes constantOf(const Bytes &expr, std::size_t nameLength)
{
    // Header bytes 8 and 9 hold the little-endian offset of the literal area. The constant follows
    // the field name and its NUL, so the skip is nameLength + 1.
    const std::size_t literals = expr[8] | expr[9] << 8;
    return Bytes(expr.begin() + static_cast<std::ptrdiff_t>(literals + nameLength + 1), expr.end());
}

TEST(FilterParser, ConstantsTakeTheFieldsLogicalType)
{
    struct Case {
        const char *text;
        std::size_t nameLength;
        std::uint16_t type;
        Bytes value;
    };
    // The constant's type comes from the field, not from how it is written. '42' and 1e3 become
    // integers, and 2 becomes a double for a float field. 2147483648 does not fit Int32, so it
    // widens to UInt32, while -2147483648 still fits Int32. Time is stored as milliseconds since
    // midnight, and a doubled quote stands for one quote inside a string.
    const Case cases[] = {
        {"Small = -2", 5, fltInt16, {0xFE, 0xFF}},
        {"Count = 65535", 5, fltUInt16, {0xFF, 0xFF}},
        {"Age = '42'", 3, fltInt32, {0x2A, 0, 0, 0}},
        {"Age = 1e3", 3, fltInt32, {0xE8, 0x03, 0, 0}},
        {"Age > 2147483648", 3, fltUInt32, {0x00, 0x00, 0x00, 0x80}},
        {"Age < -2147483648", 3, fltInt32, {0x00, 0x00, 0x00, 0x80}},
        {"Salary = 1.5", 6, fltFloat, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"Salary = 2", 6, fltFloat, {0, 0, 0, 0, 0, 0, 0x00, 0x40}},
        {"Active = TRUE", 6, fltBoolean, {0x01, 0x00}},
        {"Active = 'false'", 6, fltBoolean, {0x00, 0x00}},
        {"Clock = '8:30:15.5'", 5, fltTime, {0xCC, 0x27, 0xD3, 0x01}}, // 30615500 ms
        {"Clock = '1:00 PM'", 5, fltTime, {0x80, 0x1C, 0xCA, 0x02}},   // 46800000 ms
        // 1 January of year 1 at 00:00:01: day 1 = 86400000 ms, plus 1000.
        {"Stamp = '0001-01-01 00:00:01'",
         5,
         fltTimestamp,
         {0x00, 0x00, 0x00, 0xA0, 0x7F, 0x99, 0x94, 0x41}},
        {"Raw = 'ab'", 3, fltBytes, {'a', 'b', 0, 0}},
        {"Name = 7", 4, fltString, {'7', 0}},
        {"Name = 'O''Brien'", 4, fltString, {'O', '\'', 'B', 'r', 'i', 'e', 'n', 0}},
        {"[Order Date] = '2020-01-15'", 10, fltDate, {0x9F, 0x40, 0x0B, 0x00}}, // 737439
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes expr = parse(c.text);
        // Every case needs at least three nodes and a literal, so the fixed offsets read below
        // stay within the buffer.
        ASSERT_GE(expr.size(), 48u);
        // The constant node is the third, at 10 + 24: its type at 8, its size at 10.
        EXPECT_EQ(expr[42] | expr[43] << 8, c.type);
        EXPECT_EQ(expr[44] | expr[45] << 8, c.value.size());
        EXPECT_EQ(constantOf(expr, c.nameLength), c.value);
    }
}

TEST(FilterParser, NullAndLoneStarBecomeBlankTests)
{
    // A unary node over the field: 10 + 12 bytes of nodes, the name after them.
    auto blankTest = [](std::uint8_t op) {
        // The header counts 2 nodes with literals at 32, which is 10 + 10 + 12. Operator 1 tests
        // for a blank field and operator 2 for a non-blank one.
        return cat({{0x02, 0x00, 0x25, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x20, 0x00},
                    {0x01, 0, 0, 0, op, 0, 0, 0, 0x0A, 0x00},
                    {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x00, 0x00},
                    text("Name")});
    };
    EXPECT_EQ(parse("Name IS NULL"), blankTest(1));
    // Equality with NULL means the same as IS NULL, and NULL may stand on either side of the
    // comparison.
    EXPECT_EQ(parse("Name = NULL"), blankTest(1));
    EXPECT_EQ(parse("Name IS NOT NULL"), blankTest(2));
    EXPECT_EQ(parse("NULL <> Name"), blankTest(2));
    // A lone star matches any value, so = '*' tests for a non-blank field and <> '*' tests for a
    // blank one.
    EXPECT_EQ(parse("Name = '*'"), blankTest(2));
    EXPECT_EQ(parse("Name <> '*'"), blankTest(1));
    // Without partial compares the star is an ordinary character.
    const Bytes literal = parse("Name = 'Sm*'", foNoPartialCompare);
    // Byte 10 is the kind of the root node: 0x02 is a plain binary node, not a compare node.
    EXPECT_EQ(literal[10], 0x02);
    EXPECT_EQ(constantOf(literal, 4), text("Sm*"));
    // And a star on a non-equality comparison is one too.
    EXPECT_EQ(constantOf(parse("Name > 'Sm*'"), 4), text("Sm*"));
}

TEST(FilterParser, EmptyTextGivesTheEmptyExpression)
{
    // The header alone: total size 10, no nodes, and a literal offset of 0.
    const Bytes empty = {0x02, 0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(parse(""), empty);
    EXPECT_EQ(parse("   "), empty);
    EXPECT_EQ(EmptyFilterExpression(), empty);
}

TEST(FilterParser, ErrorsNameThePosition)
{
    struct Case {
        std::string text;
        int position;
        const char *message;
    };
    // Positions count characters from 1 and point at the offending token, or one past the end when
    // the text stops early. For example, "(Name = 'x'" has 11 characters, so the error is reported
    // at 12.
    const Case cases[] = {
        {"Nme = 'x'", 1, "field 'Nme' not found"},
        {"Name = 'Smith", 8, "unterminated string"},
        {"Age > 'abc'", 7, "is not a valid integer"},
        {"Age > 4294967296", 7, "out of range"},
        {"Small = 1.5", 9, "is not a valid integer"},
        {"Count = -1", 9, "out of range"},
        {"(Name = 'x'", 12, "')' expected"},
        {"Name = 'x' AND", 15, "field or constant expected"},
        {"Name 'x'", 6, "comparison expected"},
        {"Born = '1990-02-30'", 8, "is not a valid date"},
        {"Clock = '25:00'", 9, "is not a valid time"},
        {"Memo = 'x'", 1, "cannot be used"},
        {"Name = 'x' #", 12, "unexpected character '#'"},
        {"Name = 'x' Age", 12, "unexpected 'Age'"},
        {"Name IS 'x'", 9, "NULL expected"},
        {"NULL = NULL", 6, "NULL cannot be compared with NULL"},
        {"Age > NULL", 5, "only be compared with = or <>"},
        {"[Name = 'x'", 1, "missing ']'"},
        {"Age = 12abc", 7, "invalid number"},
        {"Raw = 'abcde'", 7, "longer than the field"},
        {"Active = 'maybe'", 10, "is not a valid boolean"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            ADD_FAILURE() << "no error";
        } catch (const EFilterExprError &e) {
            // The position must be given both by Position() and inside the message text.
            EXPECT_EQ(e.Position(), c.position);
            EXPECT_THAT(e.Message(), ::testing::HasSubstr(c.message));
            EXPECT_THAT(e.Message(),
                        ::testing::HasSubstr("at position " + std::to_string(c.position)));
        }
    }
}

TEST(FilterParser, RefusesExpressionsTooDeepOrTooLarge)
{
    // Both 300 parentheses and 300 NOTs go past the nesting limit, even though each expression is
    // well formed.
    const std::string nested = std::string(300, '(') + "Age = 1" + std::string(300, ')');
    EXPECT_THROW(parse(nested), EFilterExprError);
    std::string nots;
    for (int i = 0; i < 300; ++i)
        nots += "NOT ";
    EXPECT_THROW(parse(nots + "Age = 1"), EFilterExprError);

    // A long AND chain nests one level per term.
    std::string chain = "Age = 1";
    // 1100 ANDs are refused, while the 500 ORs below are accepted, so the depth limit lies between
    // the two.
    for (int i = 0; i < 1100; ++i)
        chain += " AND Age = 1";
    try {
        parse(chain);
        ADD_FAILURE() << "no error";
    } catch (const EFilterExprError &e) {
        EXPECT_THAT(e.Message(), ::testing::HasSubstr("nested too deeply"));
    }

    try {
        // A constant of 70000 bytes cannot fit, because the header and node sizes and offsets are
        // 16-bit values.
        parse("Name = '" + std::string(70000, 'x') + "'");
        ADD_FAILURE() << "no error";
    } catch (const EFilterExprError &e) {
        EXPECT_THAT(e.Message(), ::testing::HasSubstr("too large"));
    }
    // Within the limits a long chain is fine.
    std::string ok = "Age = 1";
    for (int i = 0; i < 500; ++i)
        ok += " OR Age = 1";
    // Each comparison makes three nodes (operator, field and constant), and 500 OR nodes join
    // them. With 501 comparisons this gives 1503 + 500 = 2003 nodes, read from header bytes 4 and
    // 5.
    EXPECT_EQ(parse(ok)[4] | parse(ok)[5] << 8, 501 * 3 + 500);
}

TEST(FilterBuilder, LocateEqualityOfTwoFieldsWithPartialLastKey)
{
    // The builder's options make both comparisons compare nodes with the case flag set. The
    // explicit partial flag on the second key still gives it partial length 2, despite
    // foNoPartialCompare.
    TFilterExpr builder(foCaseInsensitive | foNoPartialCompare);
    const TFilterField city{"City", 3, ftString, 31}, name{"Name", 1, ftString, 21};
    TExprNode *first =
        builder.NewFieldCompareNode(city, fopEqual, TFilterValue::Str("Paris"), false);
    // The literal offsets run in order of creation: "City" at 0, "Paris" at 5, "Name" at 11 and
    // "Sm" at 16.
    TExprNode *last = builder.NewFieldCompareNode(name, fopEqual, TFilterValue::Str("Sm"), true);
    const Bytes expected = cat({
        {0x02, 0x00, 0x7D, 0x00, 0x07, 0x00, 0x0A, 0x00, 0x6A, 0x00},
        {0x02, 0, 0, 0, 0x0A, 0, 0, 0, 0x0C, 0x00, 0x36, 0x00},                         // @0 and
        {0x03, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x28, 0x00}, // @12
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x03, 0x00, 0x00, 0x00},                         // @28
        {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x06, 0x00, 0x05, 0x00},             // @40
        {0x03, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x46, 0x00, 0x52, 0x00}, // @54
        {0x04, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x0B, 0x00},                         // @70
        {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0x00, 0x03, 0x00, 0x10, 0x00},             // @82
        text("City"),
        text("Paris"),
        text("Name"),
        text("Sm"),
    });
    // GetFilterData lays the nodes out in pre-order from the root it is given. That is why the AND
    // node, made last, comes first at offset 0.
    EXPECT_EQ(builder.GetFilterData(builder.NewBinaryNode(fopAnd, first, last)), expected);
}

TEST(FilterBuilder, ParsedTextJoinsBuiltNodesUnderItsOwnOptions)
{
    const TFilterFieldList fields = testFields();
    struct Case {
        const char *text;
        TFilterOptions options;
    };
    // A builder made for case-insensitive whole-value matches: the texts keep their own options.
    const Case cases[] = {
        {"Name = 'Smith'", 0},
        {"Name = 'Sm*'", 0},
        {"Name = 'Sm*'", foNoPartialCompare},
        {"City <> 'paris' OR NOT Age > 30", foCaseInsensitive},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TFilterExpr builder(foCaseInsensitive | foNoPartialCompare);
        // Parsed nodes keep the options passed with the text, not the builder's own options.
        EXPECT_EQ(builder.GetFilterData(builder.NewParsedNodes(fields, c.text, c.options)),
                  parse(c.text, c.options));
    }

    // Joined with other nodes, a text's nodes are what the parser makes of the whole.
    TFilterExpr builder(0);
    TExprNode *text = builder.NewParsedNodes(fields, "Age > 30 OR Name = 'Sm*'", 0);
    TExprNode *more = builder.NewParsedNodes(fields, "City = 'Paris'", 0);
    // Joining the two parsed trees under AND gives the same bytes as parsing the combined text
    // with the first part in parentheses.
    EXPECT_EQ(builder.GetFilterData(builder.NewBinaryNode(fopAnd, text, more)),
              parse("(Age > 30 OR Name = 'Sm*') AND City = 'Paris'"));
    // Blank text gives no node at all.
    EXPECT_EQ(builder.NewParsedNodes(fields, "   ", 0), nullptr);
    try {
        builder.NewParsedNodes(fields, "Age >", 0);
        ADD_FAILURE() << "an unfinished text was taken";
    } catch (const EFilterExprError &e) {
        // "Age >" is 5 characters long, so the missing operand is reported at 6.
        EXPECT_EQ(e.Position(), 6);
    }
}

TEST(FilterBuilder, KeyValuesOfOtherKinds)
{
    TFilterExpr builder(foNoPartialCompare);
    const TFilterField age{"Age", 2, ftInteger, 4}, born{"Born", 4, ftDate, 4};
    // A null key value tests for a blank field.
    const Bytes blank = builder.GetFilterData(
        builder.NewFieldCompareNode(age, fopEqual, TFilterValue::Null(), false));
    // The null key gives a unary node (byte 10), and its operator at byte 14 is the blank test.
    EXPECT_EQ(blank[10], 0x01);
    EXPECT_EQ(blank[14], 0x01);
    // Partial on a non-string field changes nothing.
    const Bytes whole = builder.GetFilterData(
        builder.NewFieldCompareNode(age, fopEqual, TFilterValue::Int(7), true));
    // Bytes 20 and 21 of the first node are where a compare node holds its partial length, and
    // here that length is zero.
    EXPECT_EQ(whole[20] | whole[21] << 8, 0);
    // A date-time key: 17 May 1990 12:00 is the platform's 33010.5.
    const Bytes date = builder.GetFilterData(
        builder.NewFieldCompareNode(born, fopEqual, TFilterValue::DateTime(33010.5), false));
    // The fraction of the date-time is dropped for a date field. 33010 + 693594 gives day 726604,
    // the same as the parsed date.
    EXPECT_EQ(constantOf(date, 4), Bytes({0x4C, 0x16, 0x0B, 0x00}));
    EXPECT_THROW(builder.NewFieldCompareNode(age, fopEqual, TFilterValue::Str("x"), false),
                 EFilterExprError);
    // A null root gives the same bytes as the empty expression.
    EXPECT_EQ(builder.GetFilterData(nullptr), EmptyFilterExpression());
}

TEST(FilterBuilder, ExtendedFloatLayout)
{
    struct Case {
        double value;
        Bytes bytes;
    };
    // The 80-bit extended layout is an 8-byte mantissa with an explicit integer bit, followed by 2
    // bytes of sign and exponent. In it, 1.5 has mantissa 0xC0 in the top byte and exponent
    // 0x3FFF.
    const Case cases[] = {
        {1.5, {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}},
        {-2.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
        {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1.0 / 0.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
    };
    for (const Case &c : cases) {
        std::uint8_t out[10];
        DoubleToExtended(c.value, out);
        EXPECT_EQ(Bytes(out, out + 10), c.bytes) << c.value;
        // Converting back must return exactly the original double, infinity included.
        EXPECT_EQ(static_cast<double>(ExtendedToLongDouble(c.bytes.data())), c.value);
    }
}

} // namespace
