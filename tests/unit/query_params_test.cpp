// The query's statement text and parameters without a server: parameters found in the text and
// replaced by question marks (literals, quoted names and doubled colons left alone), values kept
// by name across edits, the text sent as written without ParamCheck, and the values packed in
// the parameters request's layout, refused when they have no form the server takes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "error_code_of.h"
#include "skdbquery.h"
#include "skerry_units.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> NamesOf(const TParams &params)
{
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < params.Count(); ++i)
        names.push_back(params.Items(i)->Name());
    return names;
}

TEST(QueryParseSql, ParametersBecomeQuestionMarksAndEverythingElseStays)
{
    struct Case {
        const char *text;
        const char *parsed;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"SELECT * FROM T WHERE A = :a AND B = :b",
         "SELECT * FROM T WHERE A = ? AND B = ?",
         {"a", "b"}},
        {"SELECT ':x', \":y\", `:z` FROM T WHERE C = :c",
         "SELECT ':x', \":y\", `:z` FROM T WHERE C = ?",
         {"c"}},
        {"SELECT A::INT FROM T", "SELECT A::INT FROM T", {}},
        {"SELECT * FROM T WHERE N = :\"the name\" AND X = 1",
         "SELECT * FROM T WHERE N = ? AND X = 1",
         {"the name"}},
        {"SELECT * FROM T WHERE Id = :id", "SELECT * FROM T WHERE Id = ?", {"id"}},
        {"SELECT * FROM T WHERE Id IN (:a,:b);", "SELECT * FROM T WHERE Id IN (?,?);", {"a", "b"}},
        {"SELECT * FROM T WHERE A=:a\tAND B=:b\r\nAND C=:c\n",
         "SELECT * FROM T WHERE A=?\tAND B=?\r\nAND C=?\n",
         {"a", "b", "c"}},
        // A literal ends at its own quote only: another kind of quote inside it is text.
        {"SELECT 'O\"Brien' FROM T WHERE Id = :id",
         "SELECT 'O\"Brien' FROM T WHERE Id = ?",
         {"id"}},
        {"SELECT \"it's\" FROM T WHERE Id = :id", "SELECT \"it's\" FROM T WHERE Id = ?", {"id"}},
        // A doubled quote stands for itself.
        {"SELECT 'it''s :no' FROM T WHERE Id = :id",
         "SELECT 'it''s :no' FROM T WHERE Id = ?",
         {"id"}},
        {"SELECT 'unended :x", "SELECT 'unended :x", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TParams params;
        std::string parsed = "unchanged";
        TskQuery::ParseSQL(c.text, true, parsed, &params);
        EXPECT_EQ(parsed, c.parsed);
        EXPECT_EQ(NamesOf(params), c.names);
    }
    std::string parsed = "unchanged";
    TskQuery::ParseSQL("", true, parsed, nullptr);
    EXPECT_EQ(parsed, "unchanged");
}

class QueryTest : public ::testing::Test {
protected:
    TComponentPtr<TskQuery> query{new TskQuery(nullptr)};
};

TEST_F(QueryTest, EditingTheTextKeepsTheValuesOfParametersThatStay)
{
    query->SQL().SetText("SELECT * FROM T WHERE A = :a AND B = :b");
    // The list's text ends each line with a line break.
    EXPECT_EQ(query->ParsedSQL(), "SELECT * FROM T WHERE A = ? AND B = ?\r\n");
    query->ParamByName("a")->SetAsInteger(5);
    query->ParamByName("b")->SetAsString("x");
    query->SQL().SetText("SELECT * FROM T WHERE B = :b AND A = :a AND C = :c");
    EXPECT_EQ(NamesOf(query->Params()), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(query->ParamByName("a")->AsInteger(), 5);
    EXPECT_EQ(query->ParamByName("b")->AsString(), "x");
    EXPECT_TRUE(query->ParamByName("c")->IsNull());
    EXPECT_EQ(query->ParamCount(), 3);

    // Without ParamCheck the text goes as written and the parameters stay as they were.
    query->SetParamCheck(false);
    query->SQL().SetText("SELECT * FROM T WHERE D = :d");
    EXPECT_EQ(query->ParsedSQL(), "SELECT * FROM T WHERE D = :d\r\n");
    EXPECT_EQ(NamesOf(query->Params()), (std::vector<std::string>{"b", "a", "c"}));

    // A result is never live.
    query->SetRequestLive(true);
    EXPECT_FALSE(query->RequestLive());
}

TEST_F(QueryTest, ValuesArePackedInTheRequestsLayout)
{
    query->SQL().SetText("SELECT :i, :s, :d, :b, :f, :m, :n");
    query->ParamByName("i")->SetAsInteger(7);
    query->ParamByName("s")->SetAsString("ab");
    query->ParamByName("d")->SetAsDate(43832.0); // 2 January 2020
    query->ParamByName("b")->SetAsBoolean(true);
    query->ParamByName("f")->SetAsFloat(2.5);
    query->ParamByName("m")->SetAsCurrency(12.3456);
    std::vector<TskSqlParamDesc> descs;
    Bytes data;
    query->PackParams(descs, data);
    ASSERT_EQ(descs.size(), 7u);
    struct Want {
        const char *name;
        std::uint8_t type;
        Bytes value;
    };
    // Skerry forms: Int32; NUL-terminated text of the value's size; days from 1 January 1600;
    // Boolean byte; Double; Currency as a 64-bit count of ten-thousandths.
    const Want want[] = {
        {"i", sktInt32, {7, 0, 0, 0}},
        {"s", sktNullString, {'a', 'b', 0}},
        {"d", sktSysToolsDate, {0x3B, 0x57, 0x02, 0x00}}, // 153403
        {"b", sktBoolean, {1}},
        {"f", sktDouble, {0, 0, 0, 0, 0, 0, 4, 0x40}},
        {"m", sktCurrency, {0x40, 0xE2, 0x01, 0, 0, 0, 0, 0}}, // 123456
    };
    std::size_t offset = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(descs[i].Number, i + 1);
        EXPECT_EQ(descs[i].Name, want[i].name);
        EXPECT_EQ(descs[i].FieldType, want[i].type);
        EXPECT_EQ(descs[i].IsNull, 0);
        EXPECT_EQ(descs[i].Offset, offset);
        ASSERT_EQ(descs[i].Length, want[i].value.size());
        EXPECT_EQ(Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + descs[i].Length)),
                  want[i].value);
        offset += descs[i].Length;
    }
    // A null takes no bytes and is flagged, whatever its type.
    EXPECT_EQ(descs[6].IsNull, 1);
    EXPECT_EQ(descs[6].Length, 0);
    EXPECT_EQ(data.size(), offset);
}

TEST_F(QueryTest, AValueWithoutAFormTheServerTakesIsRefusedNotSentWrong)
{
    struct Case {
        const char *what;
        void (*set)(TParam &);
    };
    const Case cases[] = {
        {"a date before 1600", [](TParam &p) { p.SetAsDate(-150000.0); }},
        {"a date after 3999", [](TParam &p) { p.SetAsDate(800000.0); }},
        {"a memo", [](TParam &p) { p.SetAsMemo("long text"); }},
        {"a BLOB", [](TParam &p) { p.SetAsBlob("bytes"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        query->SQL().SetText("SELECT :v");
        c.set(*query->ParamByName("v"));
        std::vector<TskSqlParamDesc> descs;
        Bytes data;
        EXPECT_EQ(quvaro_test::CodeOf([&] { query->PackParams(descs, data); }), 54585);
    }
}

} // namespace
