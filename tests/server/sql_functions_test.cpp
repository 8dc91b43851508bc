// The functions statements may call: our forms of instr, replace, trim and like, and of the
// NOCASE and RTRIM collations, answer as SQLite's own do, find in linear time what SQLite's try
// place by place, stop when their run is to stop; and only the functions offered may be called.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "sql_texts.h"
#include "store/sql_functions.h"

namespace {

using namespace sk2server;
using sk2test::SqlSpacesThen;

// A connection of its own, with our functions or with SQLite's.
class Connection {
public:
    explicit Connection(const SqlStopCheck *ours)
    {
        EXPECT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000);
        if (ours != nullptr) {
            EXPECT_TRUE(RegisterSqlFunctions(db_, ours));
        }
    }
    ~Connection() { sqlite3_close_v2(db_); }

    // "type:value" of each value of the row Sql selects, one a line, or "error:" and the message.
    std::string Value(const std::string &sql)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return std::string("error:") + sqlite3_errmsg(db_);
        std::string out;
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW) {
            out = "error:" + std::to_string(rc & 0xFF) + ":" + sqlite3_errmsg(db_);
        } else {
            static const char *const types[] = {"", "integer", "real", "text", "blob", "null"};
            for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
                out += column == 0 ? "" : "\n";
                out += types[sqlite3_column_type(stmt, column)];
                out += ":";
                const auto *text =
                    reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
                if (text != nullptr)
                    out.append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3 *db_ = nullptr;
};

TEST(SqlFunctions, OurFormsAnswerAsSqlitesOwn)
{
    const char *const expressions[] = {
        // instr: characters in texts, bytes in two BLOBs, numbers as their texts
        "instr('abc', '')",
        "instr('', '')",
        "instr('', 'a')",
        "instr(NULL, 'a')",
        "instr('a', NULL)",
        "instr('abcabc', 'ca')",
        "instr('aébc', 'b')",
        "instr('aébé', 'é')",
        "instr(x'610062', x'0062')",
        "instr(x'61e962', 'b')",
        "instr(12345, 34)",
        "instr(1.5, '.')",
        "instr('abc', 'abcd')",
        "instr(x'', x'')",
        // a needle that begins inside a character matches only at the text's first byte
        "instr(CAST(x'a9c3a9' AS TEXT), CAST(x'a9' AS TEXT))",
        "instr('Ã©Ã©', CAST(x'a9' AS TEXT))",
        "instr('Ã©Ã©', CAST(x'a9c3' AS TEXT))",
        "instr(CAST(x'a961a962' AS TEXT), CAST(x'a962' AS TEXT))",
        "instr(CAST(x'a961a962' AS TEXT), 'a')",
        // the RTRIM collation: trailing spaces left out, then bytes and lengths
        "'a  ' = 'a' COLLATE RTRIM",
        "'' = '   ' COLLATE RTRIM",
        "' a' = 'a' COLLATE RTRIM",
        "'a' < 'a b' COLLATE RTRIM",
        "'a	' > 'a' COLLATE RTRIM",
        "'b ' > 'a    ' COLLATE RTRIM",
        "x'6100' = x'61' COLLATE RTRIM",
        // replace: from the left, without overlaps
        "replace('aaa', 'aa', 'b')",
        "replace('abc', '', 'x')",
        "replace(NULL, 'a', 'b')",
        "replace('abc', 'b', NULL)",
        "replace(123, 2, 9)",
        "replace(x'6162', 'a', 'c')",
        "replace('ééé', 'é', 'e')",
        "replace('abab', 'ab', '')",
        "replace('', 'a', 'b')",
        "typeof(replace(x'6162', 'a', 'c'))",
        "replace('a.b.c', '.', '::')",
        // trim, ltrim, rtrim: spaces, or the characters given
        "trim('  ab  ')",
        "trim('xxabxx', 'x')",
        "trim('abc', '')",
        "trim(NULL)",
        "trim('ab', NULL)",
        "ltrim('éaéb', 'é')",
        "rtrim('abéé', 'é')",
        "trim('aab', 'ab')",
        "typeof(trim(x'2061'))",
        "ltrim('  a  ')",
        "rtrim('  a  ')",
        "trim(12.50, '0')",
        "trim('', 'x')",
        "ltrim('yxxy', 'xy')",
        "rtrim('abc', 'c\xc3\xa9')",
        // like: letter case of 'a' to 'z' only, '%', '_', ESCAPE, no BLOBs, NULLs
        "'abc' LIKE 'a%'",
        "'abc' LIKE 'A_C'",
        "'abc' LIKE '%c'",
        "'abc' LIKE '%b'",
        "'ÄB' LIKE 'äb'",
        "'AB' LIKE 'ab'",
        "'é' LIKE '_'",
        "'éa' LIKE '_A'",
        "'' LIKE '%'",
        "'' LIKE '_'",
        "'a' LIKE '%%%'",
        "'abc' LIKE 'a!'",
        "'a!' LIKE 'a!' ESCAPE '!'",
        "'a%' LIKE 'a!%' ESCAPE '!'",
        "'ab' LIKE 'a!%' ESCAPE '!'",
        "'a_' LIKE 'a!_' ESCAPE '!'",
        "'abc' LIKE 'a!bc' ESCAPE '!'",
        "'%' LIKE '%%' ESCAPE '%'",
        "'x' LIKE '%%' ESCAPE '%'",
        "'abc' LIKE 'a%' ESCAPE NULL",
        "'abc' LIKE 'a%' ESCAPE ''",
        "'abc' LIKE 'a%' ESCAPE 'xy'",
        "NULL LIKE 'a'",
        "'a' LIKE NULL",
        "x'61' LIKE 'a'",
        "'a' LIKE x'61'",
        "5 LIKE 5",
        "'abcabcabd' LIKE '%abd'",
        "'mississippi' LIKE '%iss%ppi'",
        "'aaa' LIKE '%a%a%a%a'",
        "'x%y' LIKE 'x\\%y' ESCAPE '\\'",
        "'abc' NOT LIKE '%B%'",
        "'a\nb' LIKE 'a_b'",
        // printf and format: SQLite's own
        "printf('%5.2f|%-6d|%x|%c|%.3s|%q|%Q|%w|%,d|%!.3g', 3.14159, 42, 255, 'Ã©"
        "a', "
        "'abcdef', 'it''s', NULL, 'a\"b', 1234567, 1.5)",
        "format('%*d|%-*d|%.*f', 5, 3, -4, 7, 2, 2.555)",
        "printf('%.*c|%5c|%-3c|', 3, 'Ã©', 'x', 'y')",
        "printf()",
        "printf(NULL, 1)",
        "printf('%d %s')",
        "printf('%z|%s|%Q', 'a', NULL, NULL)",
        "printf('%n%%|%5%|%y %d', 1)",
        "printf('%lld %llx %lu %p', 5, 255, 7, 16)",
        "printf('%.2000000000s', 'abc')",
        "printf('%0*.*e', 12, 3, -1.5e-7)",
        "printf('%#o %#x %+d % d', 8, 255, 4, 4)",
        "printf(12, 3)",
        "typeof(printf(x'2564', 4))",
        "format('%s', x'616263')",
        "printf('%*s', 4294967301, 'a')",
        // NOCASE: 'A' to 'Z' folded to 'a' to 'z' (so after '[' and '_'), then the shorter first
        "'abc' = 'ABC' COLLATE NOCASE",
        "'[' < 'a' COLLATE NOCASE",
        "'[' < 'A' COLLATE NOCASE",
        "'ab' < 'AB ' COLLATE NOCASE",
        "'\xc3\x84' = '\xc3\xa4' COLLATE NOCASE",
        "(SELECT group_concat(column1, ',') FROM (SELECT column1 FROM (VALUES ('b'), ('A'), "
        "('_'), ('a'), ('B'), ('\xc3\xa9'), ('[')) ORDER BY column1 COLLATE NOCASE, column1))",
        "(SELECT count(DISTINCT column1 COLLATE NOCASE) FROM (VALUES ('b'), ('A'), ('a'), "
        "('B')))",
    };
    const SqlStopCheck never = [] { return false; };
    Connection ours(&never), theirs(nullptr);
    for (const char *expression : expressions) {
        const std::string sql = std::string("SELECT ") + expression;
        EXPECT_EQ(ours.Value(sql), theirs.Value(sql)) << sql;
    }
    // Patterns and texts of a few characters from a small alphabet, every way they can meet.
    std::mt19937 random(20240611);
    auto word = [&](const char *alphabet, std::size_t letters) {
        std::string w;
        for (std::size_t n = random() % 7; n > 0; --n)
            w += alphabet[random() % letters];
        return w;
    };
    for (int i = 0; i < 3000; ++i) {
        const std::string text = word("aAb%_!", 6), pattern = word("aAb%_!", 6);
        for (const char *escape : {"", " ESCAPE '!'"}) {
            const std::string sql =
                "SELECT '" + text + "' LIKE '" + pattern + "'" + escape + ", instr('" + text +
                "', '" + pattern + "'), replace('" + text + "', '" + pattern + "', 'xy'), trim('" +
                text + "', '" + pattern + "'), '" + text + "' < '" + pattern +
                "' COLLATE NOCASE, '" + text + "' = '" + pattern + "' COLLATE NOCASE";
            ASSERT_EQ(ours.Value(sql), theirs.Value(sql)) << sql;
        }
        const std::string spaced = word("a  b", 4), other = word("a  b", 4);
        const std::string sql = "SELECT '" + spaced + "' < '" + other + "' COLLATE RTRIM, '" +
                                spaced + "' = '" + other + "' COLLATE RTRIM";
        ASSERT_EQ(ours.Value(sql), theirs.Value(sql)) << sql;
    }
    // Both refuse a pattern longer than the limit.
    const std::string tooLong = "SELECT 'a' LIKE '" + std::string(1001, '%') + "'";
    EXPECT_EQ(ours.Value(tooLong), theirs.Value(tooLong));
    EXPECT_EQ(ours.Value(tooLong).rfind("error:", 0), 0u);
}

TEST(SqlFunctions, TextsAreFoundInLinearTime)
{
    // Texts on which trying every place costs the square of their length: a few million
    // characters would take SQLite's own forms minutes; ours answer at once. So does instr with
    // a needle that begins inside a character, which matches at every other byte but at no
    // character's start.
    const SqlStopCheck never = [] { return false; };
    Connection ours(&never);
    struct Case {
        std::string sql;
        const char *value;
    };
    const Case cases[] = {
        {"SELECT instr(" + SqlSpacesThen(8000000, "b") + ", " + SqlSpacesThen(4000000, "c") + ")",
         "integer:0"},
        {"SELECT instr(" + SqlSpacesThen(8000000, "b") + ", " + SqlSpacesThen(4000000, "b") + ")",
         "integer:4000001"},
        {"SELECT length(replace(" + SqlSpacesThen(8000000, "b") + ", " +
             SqlSpacesThen(4000000, "c") + ", 'x'))",
         "integer:8000001"},
        {"SELECT trim(" + SqlSpacesThen(4000000, "b") + ", " + SqlSpacesThen(4000000, "c") + ")",
         "text:b"},
        {"WITH t(x) AS (SELECT replace(printf('%400000s', ''), ' ', char(233))) "
         "SELECT instr(x, CAST(substr(CAST(x AS BLOB), 2, 400001) AS TEXT)) FROM t",
         "integer:0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ours.Value(c.sql), c.value) << c.sql;
}

TEST(SqlFunctions, ALongMatchStopsWhenItsRunIsToStop)
{
    // '%' followed by a long run that fails only at its end, over megabytes: the matcher works
    // for long, and polls the stop check as it goes. (Every function of ours looks at it as it
    // starts: the second look stops the run.)
    std::atomic<int> polls{0};
    const SqlStopCheck stopOnTheSecondLook = [&] { return ++polls > 1; };
    Connection ours(&stopOnTheSecondLook);
    const std::string sql = "SELECT 'b' || hex(zeroblob(4000000)) LIKE "
                            "'%' || hex(zeroblob(498)) || 'c%'";
    const auto started = std::chrono::steady_clock::now();
    const std::string value = ours.Value(sql);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(value.rfind("error:" + std::to_string(SQLITE_INTERRUPT), 0), 0u) << value;
    EXPECT_EQ(polls.load(), 2);
}

TEST(SqlFunctions, NoCaseAndRtrimComparisonsStopWhileTheirRunIsToStop)
{
    // Texts of 8 MB that differ in their last byte, or in their first before 8 MB of spaces: a
    // comparison looks at the stop check once it has compared 4 MB, and while the run is to
    // stop takes the texts as equal. The connection's next run compares them whole again.
    struct Case {
        const char *sql;
        const char *whole;
    };
    const Case cases[] = {
        {"SELECT z || 'a' = z || 'A' COLLATE NOCASE, z || 'a' = z || 'b' COLLATE NOCASE FROM t",
         "integer:1\ninteger:0"},
        {"SELECT z || 'a' = z || 'b' COLLATE RTRIM, 'a' || s = 'b' || s COLLATE RTRIM FROM t",
         "integer:0\ninteger:0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        std::atomic<bool> stop{false};
        std::atomic<int> polls{0};
        const SqlStopCheck check = [&] {
            ++polls;
            return stop.load();
        };
        Connection ours(&check);
        ours.Value("CREATE TABLE t AS SELECT hex(zeroblob(4000000)) AS z, m||m||m||m||m||m||m||m "
                   "AS s FROM (SELECT printf('%1000000s', '') AS m)");
        stop = true;
        polls = 0;
        EXPECT_EQ(ours.Value(c.sql), "integer:1\ninteger:1");
        EXPECT_EQ(polls.load(), 2);
        stop = false;
        EXPECT_EQ(ours.Value(c.sql), c.whole);
    }
}

TEST(SqlFunctions, PrintfTakesWidthsAndPrecisionsUpToItsBoundTogether)
{
    // Within the bound SQLite's printf answers; beyond it the call is refused at once as too
    // large (SQLite's own would pad one character at a time, for a minute past the length
    // limit), however the numbers are written: digits, stars (negative ones too) or several
    // conversions together. A text's precision only cuts it short and is not counted.
    const SqlStopCheck never = [] { return false; };
    Connection ours(&never);
    struct Case {
        const char *sql;
        const char *value; // nullptr: refused as too large
    };
    const Case cases[] = {
        {"SELECT length(printf('%1000000s', 'a'))", "integer:1000000"},
        {"SELECT length(format('%.*c', 1000000, 'x'))", "integer:1000000"},
        {"SELECT length(printf('%500000s%.500000d', 'a', 1))", "integer:1000000"},
        {"SELECT printf('%.2000000000s|%.*q', 'abc', 2147483647, 'd')", "text:abc|d"},
        {"SELECT printf('%.*c', 2147483647, 'x')", nullptr},
        {"SELECT format('%.*c', 1000001, 'x')", nullptr},
        {"SELECT printf('%1000001s', 'a')", nullptr},
        {"SELECT printf('%2147483647.2147483647f', 1.5)", nullptr},
        {"SELECT printf('%*d', -2147483648, 1)", nullptr},
        {"SELECT printf('%*d', -1000001, 1)", nullptr},
        {"SELECT printf('%600000s%600000s', 'a', 'b')", nullptr},
        {"SELECT printf('%d%*.*e', 1, 700000, 300001, 1.5)", nullptr},
        {"SELECT printf('%99999999999999999999c', 'x')", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        const auto started = std::chrono::steady_clock::now();
        const std::string value = ours.Value(c.sql);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        if (c.value != nullptr)
            EXPECT_EQ(value, c.value);
        else
            EXPECT_EQ(value.rfind("error:" + std::to_string(SQLITE_TOOBIG) + ":", 0), 0u) << value;
    }
}

TEST(SqlFunctions, OnlyTheFunctionsOfferedMayBeCalled)
{
    const char *const offered[] = {"count",      "SUM",      "Avg",    "instr",
                                   "like",       "substr",   "printf", "strftime",
                                   "row_number", "coalesce", "round",  "upper"};
    const char *const refused[] = {"fts3_tokenizer",
                                   "load_extension",
                                   "sqlite_version",
                                   "zeroblob",
                                   "randomblob",
                                   "glob",
                                   "json_extract",
                                   "match",
                                   "changes",
                                   "last_insert_rowid",
                                   "sqlite_compileoption_get",
                                   "",
                                   "count2",
                                   "->"};
    for (const char *name : offered)
        EXPECT_TRUE(IsOfferedSqlFunction(name)) << name;
    for (const char *name : refused)
        EXPECT_FALSE(IsOfferedSqlFunction(name)) << name;
}

} // namespace
