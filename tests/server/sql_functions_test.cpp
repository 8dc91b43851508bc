// The functions statements may call: our forms of instr, replace, trim and like answer as
// SQLite's own do, find in linear time what SQLite's try place by place, stop when their run is
// to stop; and only the functions offered may be called.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "store/sql_functions.h"

namespace {

using namespace sk2server;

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
            const std::string sql = "SELECT '" + text + "' LIKE '" + pattern + "'" + escape +
                                    ", instr('" + text + "', '" + pattern + "'), replace('" + text +
                                    "', '" + pattern + "', 'xy'), trim('" + text + "', '" +
                                    pattern + "')";
            ASSERT_EQ(ours.Value(sql), theirs.Value(sql)) << sql;
        }
    }
    // Both refuse a pattern longer than the limit.
    const std::string tooLong = "SELECT 'a' LIKE '" + std::string(1001, '%') + "'";
    EXPECT_EQ(ours.Value(tooLong), theirs.Value(tooLong));
    EXPECT_EQ(ours.Value(tooLong).rfind("error:", 0), 0u);
}

TEST(SqlFunctions, TextsAreFoundInLinearTime)
{
    // Texts on which trying every place costs the square of their length: a few million
    // characters would take SQLite's own forms minutes; ours answer at once.
    const SqlStopCheck never = [] { return false; };
    Connection ours(&never);
    struct Case {
        const char *sql;
        const char *value;
    };
    const Case cases[] = {
        {"SELECT instr(printf('%8000000s', 'b'), printf('%4000000s', 'c'))", "integer:0"},
        {"SELECT instr(printf('%8000000s', 'b'), printf('%4000000s', 'b'))", "integer:4000001"},
        {"SELECT length(replace(printf('%8000000s', 'b'), printf('%4000000s', 'c'), 'x'))",
         "integer:8000000"},
        {"SELECT trim(printf('%4000000s', 'b'), printf('%4000000s', 'c'))", "text:b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ours.Value(c.sql), c.value) << c.sql;
}

TEST(SqlFunctions, ALongMatchStopsWhenItsRunIsToStop)
{
    // '%' followed by a long run that fails only at its end, over megabytes: the matcher works
    // for long, and polls the stop check as it goes.
    std::atomic<int> polls{0};
    const SqlStopCheck stopAtOnce = [&] {
        ++polls;
        return true;
    };
    Connection ours(&stopAtOnce);
    const std::string sql =
        "SELECT printf('%8000000s', 'b') LIKE '%' || printf('%998s', 'c') || '%'";
    const auto started = std::chrono::steady_clock::now();
    const std::string value = ours.Value(sql);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(value.rfind("error:" + std::to_string(SQLITE_INTERRUPT), 0), 0u) << value;
    EXPECT_EQ(polls.load(), 1);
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
