// SQL statements over a database's tables: each field type as SQL reads it and back into a
// result, result columns typed from their values, indexes serving comparisons, everything but a
// query refused (with nothing changed), parameters, the time-out, the result's cursor, and the
// table opens, transactions and catalogue changes that statements must follow.
#include "server_fixture.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "sql_texts.h"
#include "store/blobs.h"
#include "store/sql.h"
#include "win/CodePage.h"

using namespace sk2test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Types: one field of every type that is not a BLOB, and a memo and a picture.
//    0 B Boolean | 1 By Byte | 2 I8 Int8 | 3 W16 Word16 | 4 W32 Word32 | 5 I16 Int16 |
//    6 I32 Int32 | 7 A AutoInc | 8 S Single | 9 D Double | 10 E Extended | 11 Co Comp |
//   12 Cu Currency | 13 Da Date | 14 Ti Time | 15 DT DateTime | 16 Ch Char | 17 WC WideChar |
//   18 SS ShortString(10) | 19 AS ANSIShortString(10) | 20 NS NullString(10) |
//   21 AN ANSINullString(10) | 22 WS WideString(6) | 23 BA ByteArray(3) | 24 M BLOBMemo |
//   25 G BLOBGraphic
std::unique_ptr<TskDataDictionary> TypesDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    const struct {
        const char *name;
        TskFieldType type;
        std::uint32_t units;
    } fields[] = {{"B", sktBoolean, 0},       {"By", sktByte, 0},
                  {"I8", sktInt8, 0},         {"W16", sktWord16, 0},
                  {"W32", sktWord32, 0},      {"I16", sktInt16, 0},
                  {"I32", sktInt32, 0},       {"A", sktAutoInc, 0},
                  {"S", sktSingle, 0},        {"D", sktDouble, 0},
                  {"E", sktExtended, 0},      {"Co", sktComp, 0},
                  {"Cu", sktCurrency, 0},     {"Da", sktSysToolsDate, 0},
                  {"Ti", sktSysToolsTime, 0}, {"DT", sktDateTime, 0},
                  {"Ch", sktChar, 0},         {"WC", sktWideChar, 0},
                  {"SS", sktShortString, 10}, {"AS", sktANSIShortString, 10},
                  {"NS", sktNullString, 10},  {"AN", sktANSINullString, 10},
                  {"WS", sktWideString, 6},   {"BA", sktByteArray, 3},
                  {"M", sktBLOBMemo, 0},      {"G", sktBLOBGraphic, 0}};
    for (const auto &f : fields)
        d->AddField(f.name, "", f.type, f.units, 0, false, nullptr);
    return d;
}

template <class T> Bytes BytesOf(T value)
{
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

Bytes Extended(long double value)
{
    static_assert(std::numeric_limits<long double>::digits == 64);
    Bytes b(10);
    std::memcpy(b.data(), &value, 10);
    return b;
}

Bytes Short(const std::string &text, std::size_t length)
{
    Bytes b(length, 0);
    b[0] = static_cast<std::uint8_t>(text.size());
    std::memcpy(b.data() + 1, text.data(), text.size());
    return b;
}

Bytes Zero(const std::string &text, std::size_t length)
{
    Bytes b(length, 0);
    std::memcpy(b.data(), text.data(), text.size());
    return b;
}

Bytes Wide(const std::u16string &text, std::size_t length)
{
    Bytes b(length, 0);
    std::memcpy(b.data(), text.data(), text.size() * 2);
    return b;
}

// Days from 1 January 1600 of 2 January 2020; a date-time's day number of 1 January 2020.
constexpr std::int32_t kDay20200102 = 153403;
constexpr double kDateTime2020 = 737425.0;

class SqlStatementTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildFivePeople();
    }

    struct Run {
        TskResult rc = kOk;
        std::string message;
        std::unique_ptr<Cursor> cursor;
    };

    Run Query(const std::string &sql, std::int32_t timeoutMs = 0,
              Deadline deadline = Deadline::In(std::chrono::seconds(30)))
    {
        SqlStatement stmt(*db_, timeoutMs);
        Run run;
        run.rc = stmt.Prepare(sql, run.message);
        if (run.rc == kOk)
            run.rc = stmt.Execute(deadline, run.cursor, run.message);
        return run;
    }

    // Each row of a result whose fields are all strings or NULL ("<null>").
    static std::vector<std::vector<std::string>> TextRows(Cursor &c)
    {
        std::vector<std::vector<std::string>> rows;
        const TskDataDictionary &d = *c.Table().dict;
        c.SetToBegin();
        Bytes r;
        while (c.RecordGetNext(LockType::None, &r, Deadline::Now()) == kOk) {
            std::vector<std::string> row;
            for (std::int32_t f = 0; f < d.FieldCount(); ++f) {
                const std::uint8_t *p = r.data() + d.FieldOffset(f);
                if (d.IsRecordFieldNull(f, r.data()))
                    row.push_back("<null>");
                else if (d.FieldType(f) == sktShortString || d.FieldType(f) == sktANSIShortString)
                    row.emplace_back(reinterpret_cast<const char *>(p + 1), p[0]);
                else
                    row.emplace_back(reinterpret_cast<const char *>(p),
                                     strnlen(reinterpret_cast<const char *>(p), d.FieldLength(f)));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    static std::vector<std::string> Column(Cursor &c, std::size_t field = 0)
    {
        std::vector<std::string> values;
        for (auto &row : TextRows(c))
            values.push_back(row.at(field));
        return values;
    }

    // Builds Types with one record of chosen values and one of nulls; a memo and a picture in
    // the first.
    void BuildTypes()
    {
        types_ = TypesDictionary();
        auto stream = StreamOf(*types_);
        ASSERT_EQ(db_->TableBuild("Types", stream, false, Deadline::Now()), kOk);
        std::uint32_t id = 0;
        ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "Types", "", 0, 1, 1, id), kOk);
        Cursor *c = engine_->FindCursor(owner_, id);
        const TskDataDictionary &d = *types_;
        Bytes r(d.RecordLength());
        d.InitRecord(r.data());
        const Bytes values[] = {
            {1},
            {200},
            BytesOf<std::int8_t>(-5),
            BytesOf<std::uint16_t>(65535),
            BytesOf<std::uint32_t>(4000000000u),
            BytesOf<std::int16_t>(-300),
            BytesOf<std::int32_t>(-7),
            BytesOf<std::uint32_t>(9),
            BytesOf<float>(1.5f),
            BytesOf<double>(2.25),
            Extended(3.5L),
            BytesOf<std::int64_t>(-9000000000LL),
            BytesOf<std::int64_t>(123456), // 12.3456
            BytesOf<std::int32_t>(kDay20200102),
            BytesOf<std::int32_t>(13 * 3600 + 45 * 60 + 7),
            BytesOf<double>(kDateTime2020 + 0.5 + 0.25 / 86400), // 12:00:00.250
            {'x'},
            BytesOf<char16_t>(u'\u00E9'),
            Short("Z\xFCrich", d.FieldLength(18)),
            Short("\xC5re", d.FieldLength(19)),
            Zero("it's", d.FieldLength(20)),
            Zero("", d.FieldLength(21)),
            Wide(u"\u03A9mega", d.FieldLength(22)),
            {1, 2, 0},
        };
        for (std::int32_t f = 0; f < 24; ++f)
            d.SetRecordField(f, r.data(), values[f].data());
        for (std::int32_t f = 24; f < 26; ++f) {
            TskBlobNumber n{};
            ASSERT_EQ(db_->Blobs().Create(*c, n, Deadline::Now()), kOk);
            const std::string content = f == 24 ? "memo \xE6" : std::string("\x89PNG\0x", 6);
            ASSERT_EQ(
                db_->Blobs().Write(*c, n, 0,
                                   std::span(reinterpret_cast<const std::uint8_t *>(content.data()),
                                             content.size()),
                                   Deadline::Now()),
                kOk);
            d.SetRecordField(f, r.data(), &n);
        }
        ASSERT_EQ(c->RecordInsert(LockType::None, r, Deadline::Now()), kOk);
        d.InitRecord(r.data());
        // The auto-increment field takes its next value; everything else stays null.
        ASSERT_EQ(c->RecordInsert(LockType::None, r, Deadline::Now()), kOk);
        ASSERT_EQ(engine_->CursorClose(owner_, id), kOk);
    }

    std::unique_ptr<TskDataDictionary> types_;
};

TEST_F(SqlStatementTest, EveryFieldTypeReadsAsItsSqlValue)
{
    BuildTypes();
    struct Case {
        const char *field;
        const char *first;  // quote() of the chosen value
        const char *second; // of the record that holds nulls
    };
    const Case cases[] = {
        {"B", "1", "NULL"},
        {"By", "200", "NULL"},
        {"I8", "-5", "NULL"},
        {"W16", "65535", "NULL"},
        {"W32", "4000000000", "NULL"},
        {"I16", "-300", "NULL"},
        {"I32", "-7", "NULL"},
        {"A", "9", "10"},
        {"S", "1.5", "NULL"},
        {"D", "2.25", "NULL"},
        {"E", "3.5", "NULL"},
        {"Co", "-9000000000", "NULL"},
        {"Cu", "12.3456", "NULL"},
        {"Da", "'2020-01-02'", "NULL"},
        {"Ti", "'13:45:07'", "NULL"},
        {"DT", "'2020-01-01 12:00:00.250'", "NULL"},
        {"Ch", "'x'", "NULL"},
        {"WC", "'\xC3\xA9'", "NULL"},
        {"SS", "'Z\xC3\xBCrich'", "NULL"},
        {"\"AS\"", "'\xC3\x85re'", "NULL"},
        {"NS", "'it''s'", "NULL"},
        {"AN", "''", "NULL"},
        {"WS", "'\xCE\xA9mega'", "NULL"},
        {"BA", "X'010200'", "NULL"},
        {"M", "'memo \xC3\xA6'", "NULL"},
        {"G", "X'89504E470078'", "NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        // The result's text comes back in the client's code page.
        Run run = Query(std::string("SELECT quote(") + c.field + ") FROM Types ORDER BY rowid");
        ASSERT_EQ(run.rc, kOk) << run.message;
        EXPECT_EQ(Column(*run.cursor),
                  (std::vector<std::string>{Utf8ToAnsi(c.first), Utf8ToAnsi(c.second)}));
    }
}

TEST_F(SqlStatementTest, ColumnsOfFieldsComeBackAsTheFieldsWere)
{
    BuildTypes();
    Run run = Query("SELECT * FROM Types ORDER BY A");
    ASSERT_EQ(run.rc, kOk) << run.message;
    const TskDataDictionary &result = *run.cursor->Table().dict;
    const TskDataDictionary &source = *types_;
    ASSERT_EQ(result.FieldCount(), source.FieldCount());
    for (std::int32_t f = 0; f < source.FieldCount(); ++f) {
        SCOPED_TRACE(source.FieldName(f));
        EXPECT_EQ(result.FieldName(f), source.FieldName(f));
        // An auto-increment value is a plain unsigned number in a result.
        EXPECT_EQ(result.FieldType(f),
                  source.FieldType(f) == sktAutoInc ? sktWord32 : source.FieldType(f));
        EXPECT_EQ(result.FieldLength(f), source.FieldLength(f));
    }
    // The values, byte for byte (the BLOB fields name BLOBs of the result's own).
    std::uint32_t id = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "Types", "", 0, 0, 1, id), kOk);
    Cursor *original = engine_->FindCursor(owner_, id);
    Bytes want, got;
    for (int row = 0; row < 2; ++row) {
        ASSERT_EQ(original->RecordGetNext(LockType::None, &want, Deadline::Now()), kOk);
        ASSERT_EQ(run.cursor->RecordGetNext(LockType::None, &got, Deadline::Now()), kOk);
        for (std::int32_t f = 0; f < 24; ++f) {
            SCOPED_TRACE(source.FieldName(f) + " of row " + std::to_string(row));
            EXPECT_EQ(result.IsRecordFieldNull(f, got.data()),
                      source.IsRecordFieldNull(f, want.data()));
            if (source.IsRecordFieldNull(f, want.data()))
                continue;
            if (source.FieldType(f) == sktDateTime) {
                // Kept to the millisecond.
                double a = 0, b = 0;
                std::memcpy(&a, got.data() + result.FieldOffset(f), 8);
                std::memcpy(&b, want.data() + source.FieldOffset(f), 8);
                EXPECT_NEAR(a, b, 0.0001 / 86400);
                continue;
            }
            EXPECT_EQ(Bytes(got.begin() + result.FieldOffset(f),
                            got.begin() + result.FieldOffset(f) + result.FieldLength(f)),
                      Bytes(want.begin() + source.FieldOffset(f),
                            want.begin() + source.FieldOffset(f) + source.FieldLength(f)));
        }
    }
    // The memo of the first row, read from the result's own BLOB.
    run.cursor->SetToBegin();
    ASSERT_EQ(run.cursor->RecordGetNext(LockType::None, &got, Deadline::Now()), kOk);
    const BlobId memo = BlobInField(result, 24, got);
    ASSERT_NE(memo, 0);
    Bytes text;
    ASSERT_EQ(run.cursor->Db().Blobs().Read(*run.cursor, BlobNumberOf(memo), 0, 100, text), kOk);
    EXPECT_EQ(std::string(text.begin(), text.end()), "memo \xE6");
    engine_->CursorClose(owner_, id);
}

TEST_F(SqlStatementTest, ColumnsOfExpressionsTakeTheTypeTheirValuesNeed)
{
    struct Case {
        const char *sql;
        TskFieldType type;
        std::uint32_t units;
    };
    const Case cases[] = {
        {"SELECT count(*) FROM People", sktInt32, 0},
        {"SELECT 5000000000", sktComp, 0},
        {"SELECT sum(Age) / 2.0 FROM People", sktDouble, 0},
        {"SELECT 1 UNION ALL SELECT 2.5", sktDouble, 0},
        {"SELECT 'abc' UNION ALL SELECT 12345", sktNullString, 5},
        {"SELECT printf('%300s', 'x')", sktBLOBMemo, 0},
        {"SELECT x'00ff'", sktBLOB, 0},
        {"SELECT NULL", sktInt32, 0},
        // A field's column keeps its field while every value fits it, and no longer.
        {"SELECT Name FROM People", sktShortString, 12},
        {"SELECT Name FROM People UNION ALL SELECT 'a name longer than twelve'", sktNullString, 25},
        {"SELECT Age FROM People UNION ALL SELECT 100000", sktInt32, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        Run run = Query(c.sql);
        ASSERT_EQ(run.rc, kOk) << run.message;
        const TskDataDictionary &d = *run.cursor->Table().dict;
        ASSERT_EQ(d.FieldCount(), 1);
        EXPECT_EQ(d.FieldType(0), c.type);
        if (c.units != 0) {
            EXPECT_EQ(d.FieldUnits(0), c.units);
        }
    }
    Run names = Query("SELECT Name, Name, Age AS \"\", 1 AS name FROM People");
    ASSERT_EQ(names.rc, kOk) << names.message;
    const TskDataDictionary &d = *names.cursor->Table().dict;
    ASSERT_EQ(d.FieldCount(), 4);
    EXPECT_EQ(d.FieldName(0), "Name");
    EXPECT_EQ(d.FieldName(1), "Name_2");
    EXPECT_EQ(d.FieldName(2), "COLUMN3");
    EXPECT_EQ(d.FieldName(3), "name_3");
}

TEST_F(SqlStatementTest, IndexesServeComparisonsOnTheirFirstFieldWithTheSameRows)
{
    struct Case {
        const char *where;
        const char *plain; // the same comparison in a form no index serves
        int plan;          // the table's plan: kind + 8 * index number
    };
    const Case cases[] = {
        {"Id = 3", "+Id = 3", 2 + 8 * 1},
        {"Id = 2.5", "+Id = 2.5", 2 + 8 * 1},
        {"Id = '3'", "CAST(Id AS INTEGER) = '3'", 2 + 8 * 1},
        {"Id BETWEEN 2 AND 4", "+Id BETWEEN 2 AND 4", 5 + 8 * 1},
        {"Id > 3", "+Id > 3", 3 + 8 * 1},
        {"Id <= 2", "+Id <= 2", 4 + 8 * 1},
        {"Name = 'alice'", "+Name = 'alice'", 2 + 8 * 2},
        {"Name = 'ALICE' COLLATE NOCASE", "+Name = 'ALICE' COLLATE NOCASE", 2 + 8 * 2},
        {"City = 'Oslo'", "+City = 'Oslo'", 2 + 8 * 3},
        {"Age = 30", "+Age = 30", 2 + 8 * 4},
        // A descending index serves no range, a comparison that ignores trailing spaces no
        // equality.
        {"Age > 25", "+Age > 25", 0},
        {"City = 'Oslo ' COLLATE RTRIM", "+City = 'Oslo ' COLLATE RTRIM", 0},
        {"rowid = 2", "+rowid = 2", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        Run plan = Query(std::string("EXPLAIN QUERY PLAN SELECT * FROM People WHERE ") + c.where);
        ASSERT_EQ(plan.rc, kOk) << plan.message;
        const auto rows = TextRows(*plan.cursor);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_NE(rows[0].back().find("VIRTUAL TABLE INDEX " + std::to_string(c.plan) + ":"),
                  std::string::npos)
            << rows[0].back();
        Run indexed = Query(std::string("SELECT Name FROM People WHERE ") + c.where);
        Run plain = Query(std::string("SELECT Name FROM People WHERE ") + c.plain);
        ASSERT_EQ(indexed.rc, kOk) << indexed.message;
        ASSERT_EQ(plain.rc, kOk) << plain.message;
        auto a = Column(*indexed.cursor), b = Column(*plain.cursor);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
    // The index gives both letter cases; the comparison keeps the exact one.
    EXPECT_EQ(Column(*Query("SELECT Name FROM People WHERE Name = 'alice'").cursor),
              std::vector<std::string>{"alice"});
}

TEST_F(SqlStatementTest, EverythingButAQueryIsRefusedAndChangesNothing)
{
    struct Case {
        const char *sql;
        TskResult code;
    };
    const Case cases[] = {
        {"INSERT INTO People(Name) VALUES('x')", kSqlNoInsert},
        {"REPLACE INTO People(Name) VALUES('x')", kSqlNoInsert},
        {"UPDATE People SET Age = 1", kSqlNoUpdate},
        {"DELETE FROM People", kSqlNoDelete},
        {"WITH x AS (SELECT 1) DELETE FROM People", kSqlNoDelete},
        {"DROP TABLE People", kSqlNoDefinition},
        {"CREATE TABLE t(a)", kSqlNoDefinition},
        {"CREATE TEMP TABLE t(a)", kSqlNoDefinition},
        {"CREATE TEMP VIEW v AS SELECT 1", kSqlNoDefinition},
        {"ALTER TABLE People RENAME TO Folk", kSqlNoDefinition},
        {"BEGIN", kSqlNoTransaction},
        {"SAVEPOINT s", kSqlNoTransaction},
        {"ATTACH 'other.db' AS other", kSqlOnlySelect},
        {"PRAGMA writable_schema = 1", kSqlOnlySelect},
        {"SELECT load_extension('libother')", kSqlOnlySelect},
        // Functions that reach into the server, or work too long within one step: the address
        // of a tokenizer inside the server's SQL library, and the form that installs one.
        {"SELECT fts3_tokenizer('simple')", kSqlInvalidStatement},
        {"SELECT fts3_tokenizer('mine', x'4141414141414141')", kSqlInvalidStatement},
        {"SELECT sqlite_version()", kSqlInvalidStatement},
        {"SELECT zeroblob(1000000000)", kSqlInvalidStatement},
        {"SELECT randomblob(1000000000)", kSqlInvalidStatement},
        {"SELECT Name FROM People WHERE Name GLOB '*a*'", kSqlInvalidStatement},
        {"SELECT json_extract('{}', '$.a')", kSqlInvalidStatement},
        {"SELECT '{}' -> 'a'", kSqlInvalidStatement},
        {"SELECT count(*) FROM People WHERE Name MATCH 'a'", kSqlInvalidStatement},
        {"CREATE VIRTUAL TABLE temp.f USING fts3(a)", kSqlNoDefinition},
        {"VACUUM", kSqlOnlySelect},
        {"SELECT * FROM sqlite_temp_master", kSqlUnknownTable},
        {"SELECT * FROM sqlite_master", kSqlUnknownTable},
        {"SELECT * FROM pragma_table_list", kSqlUnknownTable},
        {"SELECT * FROM main.People", kSqlUnknownTable},
        {"SELECT * FROM Nobody", kSqlUnknownTable},
        {"SELECT Missing FROM People", kSqlUnknownColumn},
        {"SELECT 1; DELETE FROM People", kSqlMultipleStatements},
        {"SELECT 1; SELECT 2", kSqlMultipleStatements},
        {"SELEC 1", kSqlSyntaxError},
        {"SELECT 'unfinished", kSqlSyntaxError},
        {"", kSqlInvalidStatement},
        {"  -- only a comment", kSqlInvalidStatement},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        SqlStatement stmt(*db_, 0);
        std::string message;
        EXPECT_EQ(stmt.Prepare(c.sql, message), c.code);
        EXPECT_FALSE(message.empty());
        EXPECT_FALSE(stmt.Prepared());
        std::unique_ptr<Cursor> cursor;
        EXPECT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(5)), cursor, message),
                  kSqlNotPrepared);
        EXPECT_EQ(cursor, nullptr);
    }
    // The table as it was, its records untouched.
    std::vector<std::string> names;
    ASSERT_EQ(db_->TableGetList("", names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"People"});
    Cursor *c = Open(2);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"Alice", "alice", "bob", "carol", "Dave"}));
}

TEST_F(SqlStatementTest, ParametersBindTheirValuesByNumber)
{
    SqlStatement stmt(*db_, 0);
    std::string message;
    ASSERT_EQ(
        stmt.Prepare("SELECT Name, ? IS NULL, ? FROM People WHERE City = ? ORDER BY Name", message),
        kOk)
        << message;
    std::unique_ptr<Cursor> cursor;
    // No values yet.
    EXPECT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(5)), cursor, message),
              kSqlInvalidParameter);
    EXPECT_FALSE(message.empty());

    Bytes data = BytesOf<std::int32_t>(kDay20200102);
    Bytes city = Short("Bergen", 11);
    data.insert(data.end(), city.begin(), city.end());
    std::vector<TskSqlParamDesc> params = {
        {1, "gone", 0, 0, 0, 1},
        {2, "day", sktSysToolsDate, 0, 4, 0},
        {3, "city", sktShortString, 4, 11, 0},
    };
    ASSERT_EQ(stmt.SetParams(params, data, message), kOk) << message;
    ASSERT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(5)), cursor, message), kOk) << message;
    const TskDataDictionary &d = *cursor->Table().dict;
    EXPECT_EQ(d.FieldType(2), sktNullString);
    EXPECT_EQ(TextRows(*cursor),
              (std::vector<std::vector<std::string>>{{"Alice", "\x01", "2020-01-02"},
                                                     {"Dave", "\x01", "2020-01-02"}}));

    struct Bad {
        const char *what;
        std::vector<TskSqlParamDesc> params;
    };
    const Bad bad[] = {
        {"too few", {params[0], params[1]}},
        {"numbered twice", {params[0], params[1], params[1]}},
        {"numbered beyond", {params[0], params[1], {4, "x", sktInt32, 0, 4, 0}}},
        {"a BLOB", {params[0], params[1], {3, "x", sktBLOBMemo, 0, 8, 0}}},
        {"a reserved type", {params[0], params[1], {3, "x", 44, 0, 0, 0}}},
        {"of the wrong length", {params[0], params[1], {3, "x", sktInt32, 0, 2, 0}}},
        {"beyond the data", {params[0], params[1], {3, "x", sktShortString, 10, 11, 0}}},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        message.clear();
        EXPECT_EQ(stmt.SetParams(b.params, data, message), kSqlInvalidParameter);
        EXPECT_FALSE(message.empty());
    }
    // The values set before stay.
    ASSERT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(5)), cursor, message), kOk);
    EXPECT_EQ(Column(*cursor), (std::vector<std::string>{"Alice", "Dave"}));
}

TEST_F(SqlStatementTest, ARunawayQueryStopsAtItsTimeOutAndTheStatementStaysUsable)
{
    const char *runaway =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
    // By the statement's own time-out, and by the request's deadline.
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "the statement's time-out" : "the request's deadline");
        SqlStatement stmt(*db_, own ? 200 : 0);
        std::string message;
        ASSERT_EQ(stmt.Prepare(runaway, message), kOk) << message;
        std::unique_ptr<Cursor> cursor;
        const Deadline deadline = Deadline::In(std::chrono::milliseconds(own ? 60000 : 200));
        EXPECT_EQ(stmt.Execute(deadline, cursor, message), kSqlTimedOut);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(cursor, nullptr);
        ASSERT_EQ(stmt.Prepare("SELECT count(*) FROM People", message), kOk);
        ASSERT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(30)), cursor, message), kOk);
        std::uint32_t count = 0;
        ASSERT_EQ(cursor->GetRecordCount(count), kOk);
        EXPECT_EQ(count, 1u);
    }
}

TEST_F(SqlStatementTest, LongWorkWithinOneStepEndsWithinTwiceTheTimeOut)
{
    // Work within one call of a function, each call one step of SQL, between which the time-out
    // is looked at: texts of megabytes on which trying every place costs the square of their
    // length, a needle that starts inside a character, padding and repetitions by the billion,
    // and a trimming set of tens of millions of characters. And work before the first step:
    // common table expressions that each use the one before twice, which SQL folds into one
    // expression of 2^22 terms as it prepares the statement.
    enum class Ends {
        Soon,     // in far less than the time-out (on a busy machine it may still not), done,
                  // stopped or refused as too large
        TimedOut, // only the time-out ends it
        Folded,   // the time-out, or the statement's memory where a quick machine folds the
                  // expression that far before its time-out comes
        TooLarge  // refused at once
    };
    struct Case {
        std::string sql;
        Ends ends;
    };
    // 60 000 two-byte characters, and a needle of 30 000 of them that begins with the second
    // byte of one: it matches at every other byte that is not a character's start.
    const std::string inside =
        "WITH t(x) AS (SELECT replace(printf('%60000s', ''), ' ', char(233))) "
        "SELECT instr(x, CAST(substr(CAST(x AS BLOB), 2, 60001) AS TEXT)) FROM t";
    // Three hundred functions of a 16 MB text in one row, with no step between them: the work
    // of one row leaves room for values far shorter than the text, which is refused at once.
    std::string columns = "WITH t(x) AS (SELECT " + SqlSpacesThen(16000000, "b") + ") SELECT ";
    for (int i = 0; i < 300; ++i)
        columns +=
            (i == 0 ? "" : ", ") + std::string("length(upper(x || '") + std::to_string(i) + "'))";
    columns += " FROM t";
    std::string doubling = "WITH a0(x) AS (SELECT 1)";
    for (int i = 1; i <= 22; ++i)
        doubling +=
            ", a" + std::to_string(i) + "(x) AS (SELECT x + x FROM a" + std::to_string(i - 1) + ")";
    doubling += " SELECT x FROM a22";
    // 1900 terms over two texts of 16 MB in one row: work of SQL's own, term after term, that
    // allocates nothing and never looks at the clock. Such rows take values far shorter.
    auto straight = [](const std::string &term) {
        std::string sql = "SELECT ";
        for (int i = 0; i < 1900; ++i)
            sql += (i == 0 ? "" : ", ") + term;
        return sql + " FROM (SELECT " + SqlSpacesThen(16000000, "b") + " AS x, " +
               SqlSpacesThen(16000000, "c") + " AS y)";
    };
    const Case cases[] = {
        {"SELECT instr(" + SqlSpacesThen(4000000, "b") + ", " + SqlSpacesThen(2000000, "c") + ")",
         Ends::Soon},
        {"SELECT instr(" + SqlSpacesThen(800000, "b") + ", " + SqlSpacesThen(400000, "c") + ")",
         Ends::Soon},
        {"SELECT length(replace(" + SqlSpacesThen(4000000, "b") + ", " +
             SqlSpacesThen(2000000, "c") + ", 'x'))",
         Ends::Soon},
        {inside, Ends::Soon},
        // A result of one long memo: converted and stored within the time-out too.
        {"SELECT " + SqlSpacesThen(4000000, "b") + " AS Long, " + SqlSpacesThen(4000000, "c") +
             " AS Longer",
         Ends::Soon},
        {"SELECT length(trim('abc', replace(printf('%30s', ''), ' ', "
         "replace(printf('%1000000s', ''), ' ', char(233)))))",
         Ends::Soon},
        {"SELECT length(printf('%.*c', 2147483647, 'x'))", Ends::TooLarge},
        {"SELECT length(format('%2147483647.2147483647d', 1))", Ends::TooLarge},
        {"SELECT " + SqlSpacesThen(4000000, "b") + " LIKE '%' || printf('%998s', 'c') || '%'",
         Ends::TimedOut},
        {columns, Ends::TooLarge},
        {straight("x = y COLLATE NOCASE"), Ends::TooLarge},
        {straight("x = y"), Ends::TooLarge},
        {straight("length(x)"), Ends::TooLarge},
        {straight("x + 0"), Ends::TooLarge},
        {straight("CAST(x AS REAL)"), Ends::TooLarge},
        {"SELECT count(*) FROM People WHERE " + SqlSpacesThen(4000000, "' || Name || '") +
             " LIKE '%' || printf('%998s', 'c') || '%'",
         Ends::TimedOut},
        {doubling, Ends::Folded},
    };
    constexpr std::int32_t kTimeoutMs = 1000;
    // What SQLite does between two looks at the time-out (formatting and copying megabytes)
    // runs several times slower under the sanitizers, and the bound with it: still far below
    // the minutes such work took before it was stopped.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 300));
        SqlStatement stmt(*db_, kTimeoutMs);
        std::string message;
        std::unique_ptr<Cursor> cursor;
        const auto started = std::chrono::steady_clock::now();
        TskResult rc = stmt.Prepare(c.sql, message, Deadline::In(std::chrono::seconds(60)));
        if (rc == kOk)
            rc = stmt.Execute(Deadline::In(std::chrono::seconds(60)), cursor, message);
        EXPECT_LT(std::chrono::steady_clock::now() - started,
                  std::chrono::milliseconds(2 * kTimeoutMs * kSanitizerSlowdown));
        switch (c.ends) {
        case Ends::Soon:
            // Done, stopped, or refused a value longer than its time-out allows, whichever the
            // build's speed reaches first.
            EXPECT_TRUE(rc == kOk || rc == kSqlTimedOut || rc == kSqlResultTooLarge)
                << rc << " " << message;
            break;
        case Ends::TimedOut:
            EXPECT_EQ(rc, kSqlTimedOut) << message;
            break;
        case Ends::Folded:
            EXPECT_TRUE(rc == kSqlTimedOut || rc == kOutOfMemory) << rc << " " << message;
            break;
        case Ends::TooLarge:
            EXPECT_EQ(rc, kSqlResultTooLarge) << message;
            break;
        }
        EXPECT_EQ(cursor != nullptr, rc == kOk);
    }
}

TEST_F(SqlStatementTest, SortsOfManyLongRowsEndAtTheTimeOutAndAtOnceWhenTheServerStops)
{
    // 6 000 texts of 32 768 spaces, which RTRIM compares by walking back over every space: one
    // sort of them in memory is one step of seconds. Sorted, grouped, and a window's order.
    const std::string rows = "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                             "LIMIT 6000) SELECT printf('%.*c', 32768, ' ') AS x FROM c)";
    const std::string sorts[] = {
        "SELECT length(x) FROM " + rows + " ORDER BY x COLLATE RTRIM",
        "SELECT count(*) FROM " + rows + " GROUP BY x COLLATE RTRIM",
        "SELECT count(*) OVER (ORDER BY x COLLATE RTRIM) FROM " + rows,
    };
    using namespace std::chrono;
    constexpr std::int32_t kTimeoutMs = 1000;
    for (const std::string &sql : sorts) {
        SCOPED_TRACE(sql);
        // At the statement's time-out.
        auto started = steady_clock::now();
        Run run = Query(sql, kTimeoutMs, Deadline::In(seconds(60)));
        EXPECT_EQ(run.rc, kSqlTimedOut) << run.message;
        EXPECT_LT(steady_clock::now() - started, milliseconds(2 * kTimeoutMs * kSanitizerSlowdown));
        // At once when the server stops, with no time-out.
        SqlServices services;
        SqlStatement stmt(*db_, 0, services);
        ASSERT_EQ(stmt.Prepare(sql, run.message), kOk) << run.message;
        steady_clock::time_point stopped;
        std::thread stopper([&] {
            std::this_thread::sleep_for(milliseconds(300));
            stopped = steady_clock::now();
            services.Watchdog().StopAll();
        });
        run.rc = stmt.Execute(Deadline::Never(), run.cursor, run.message);
        const auto ended = steady_clock::now();
        stopper.join();
        EXPECT_EQ(run.rc, kSqlTimedOut) << run.message;
        EXPECT_LT(ended - stopped, milliseconds(500));
    }
}

TEST_F(SqlStatementTest, TypicalStatementsTakeLongValuesWithinASecond)
{
    // The longest value each may hold with a time-out of a second, from the work one row of
    // its program may do.
    struct Case {
        const char *sql;
        std::uint32_t atLeast;
    };
    constexpr std::uint32_t kMB = 1000000;
    const Case cases[] = {
        {"SELECT Name, City FROM People WHERE Age > 26", 8 * kMB},
        {"SELECT upper(Name) || ', ' || City, Age * 2 FROM People ORDER BY Name", 4 * kMB},
        {"SELECT City, count(*), max(Age), group_concat(Name) FROM People GROUP BY City "
         "ORDER BY 2",
         1 * kMB},
        {"SELECT Name, row_number() OVER (PARTITION BY City ORDER BY Age), sum(Age) OVER "
         "(ORDER BY Name ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM People",
         kMB / 2},
        {"SELECT Name FROM People WHERE City IN (SELECT City FROM People WHERE Age > 30)", 2 * kMB},
        {"SELECT Name, (SELECT max(Age) FROM People p2 WHERE p2.City = p1.City) FROM People p1",
         4 * kMB},
        {"WITH old(n, c) AS (SELECT Name, City FROM People WHERE Age >= 30) SELECT DISTINCT c "
         "FROM old ORDER BY c COLLATE NOCASE",
         1 * kMB},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
         "SELECT i, Name FROM n, People WHERE Age = 20 + i",
         1 * kMB},
        {"SELECT length(x), x = y COLLATE NOCASE FROM (SELECT 'a' AS x, 'b' AS y)", 16 * kMB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        SqlStatement stmt(*db_, 1000);
        std::string message;
        ASSERT_EQ(stmt.Prepare(c.sql, message), kOk) << message;
        const std::uint32_t bound = stmt.ValueBound(Deadline::In(std::chrono::seconds(60)));
        EXPECT_GE(bound, c.atLeast);
        // Without a time-out, and with no deadline, any value may be as long as ever.
        SqlStatement unbounded(*db_, 0);
        ASSERT_EQ(unbounded.Prepare(c.sql, message), kOk) << message;
        EXPECT_EQ(unbounded.ValueBound(Deadline::Never()), kSqlMaxValueLength);
    }
}

TEST_F(SqlStatementTest, AValueLongerThanTheRowsWorkAllowsIsRefusedAsTooLarge)
{
    // A parameter in three thousand comparisons of one row (each with its own text: SQL
    // computes a term over parameters only once), and the same statement with one.
    std::string many = "SELECT CAST(length(?1) AS TEXT)";
    for (int column = 0; column < 30; ++column) {
        many += ", 0";
        for (int i = 0; i < 100; ++i)
            many += " + (?1 = 'a" + std::to_string(column * 100 + i) + "')";
    }
    struct Case {
        std::string sql;
        std::int32_t timeoutMs;
        std::size_t length; // of the parameter
        TskResult rc;
    };
    const Case cases[] = {
        {many, 1000, 60000, kSqlResultTooLarge},
        // A text of printf's longer than the statement may take fails it (SQLite's own printf
        // would make it NULL).
        {many + ", printf('%50000s', 'a')", 1000, 10, kSqlResultTooLarge},
        {many, 1000, 1000, kOk},
        // No time-out: the request's deadline of 30 s leaves room for it.
        {many, 0, 60000, kOk},
        {"SELECT CAST(length(?1) AS TEXT), ?1 = 'a'", 1000, 60000, kOk},
        // A few terms over a text of 16 MB, computed anew where each term reads it (the
        // sanitizers slow the making of the texts, not the bound).
        {"SELECT CAST(length(x) AS TEXT), x = y COLLATE NOCASE, x + 0 FROM (SELECT " +
             SqlSpacesThen(16000000, "b") + " AS x, " + SqlSpacesThen(16000000, "B") + " AS y)",
         5000 * kSanitizerSlowdown, 0, kOk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 100) + " " + std::to_string(c.timeoutMs) + " ms, " +
                     std::to_string(c.length) + " bytes");
        SqlStatement stmt(*db_, c.timeoutMs);
        std::string message;
        ASSERT_EQ(stmt.Prepare(c.sql, message), kOk) << message;
        if (c.length > 0) {
            Bytes data(c.length + 1, 'a');
            data.back() = 0;
            const std::vector<TskSqlParamDesc> params = {
                {1, "p", sktNullString, 0, static_cast<std::uint16_t>(data.size()), 0}};
            ASSERT_EQ(stmt.SetParams(params, data, message), kOk) << message;
        }
        std::unique_ptr<Cursor> cursor;
        EXPECT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(30)), cursor, message), c.rc)
            << message;
        if (c.rc == kSqlResultTooLarge) {
            // The user learns why.
            EXPECT_NE(message.find("time-out"), std::string::npos) << message;
            EXPECT_EQ(cursor, nullptr);
        } else if (cursor) {
            const std::vector<std::vector<std::string>> rows = TextRows(*cursor);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0][0], std::to_string(c.length > 0 ? c.length : 16000001));
        }
    }
}

TEST_F(SqlStatementTest, AResultReadsLikeATableAndOutlivesItsStatement)
{
    Run run = Query("SELECT Name, Age FROM People ORDER BY Age DESC, Name");
    ASSERT_EQ(run.rc, kOk) << run.message;
    Cursor &c = *run.cursor;
    EXPECT_EQ(c.BookmarkSize(), 24u);
    std::uint32_t count = 0;
    ASSERT_EQ(c.GetRecordCount(count), kOk);
    EXPECT_EQ(count, 5u);
    Bytes r;
    ASSERT_EQ(c.RecordGetNext(LockType::None, &r, Deadline::Now()), kOk);
    ASSERT_EQ(c.RecordGetNext(LockType::None, &r, Deadline::Now()), kOk);
    Bytes second;
    ASSERT_EQ(c.GetBookmark(second), kOk);
    EXPECT_EQ(second.size(), 24u);
    ASSERT_EQ(c.RecordGetNext(LockType::None, &r, Deadline::Now()), kOk);
    Bytes third;
    ASSERT_EQ(c.GetBookmark(third), kOk);
    std::int32_t order = 0;
    ASSERT_EQ(c.CompareBookmarks(second, third, order), kOk);
    EXPECT_LT(order, 0);
    ASSERT_EQ(c.SetToBookmark(second), kOk);
    ASSERT_EQ(c.RecordGet(LockType::None, &r, Deadline::Now()), kOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data()) + 1, r[0]), "alice");
    // Nothing can be written.
    EXPECT_EQ(c.RecordModify(r, false, Deadline::Now()), kReadOnly);
    EXPECT_EQ(c.RecordInsert(LockType::None, r, Deadline::Now()), kReadOnly);
    EXPECT_EQ(c.RecordDelete(nullptr, Deadline::Now()), kReadOnly);

    // Registered, cloned, and the original closed: the clone still reads the result.
    const std::uint32_t id = engine_->AddCursor(owner_, dbId_, std::move(run.cursor));
    std::uint32_t cloneId = 0;
    ASSERT_EQ(engine_->CursorClone(owner_, id, 0, cloneId), kOk);
    ASSERT_EQ(engine_->CursorClose(owner_, id), kOk);
    Cursor *clone = engine_->FindCursor(owner_, cloneId);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->BookmarkSize(), 24u);
    EXPECT_EQ(Column(*clone), (std::vector<std::string>{"Dave", "alice", "bob", "Alice", "carol"}));
    // Closing the database closes its results.
    ASSERT_EQ(engine_->DatabaseClose(owner_, dbId_), kOk);
    EXPECT_EQ(engine_->FindCursor(owner_, cloneId), nullptr);
    db_ = nullptr;
}

TEST_F(SqlStatementTest, ATableHeldExclusivelyIsRefused)
{
    auto [other, otherDb] = SecondConnection();
    std::uint32_t id = 0;
    ASSERT_EQ(engine_->TableOpen(other, otherDb, "People", "", 0, 0, 0, id), kOk);
    Run run = Query("SELECT count(*) FROM People");
    EXPECT_EQ(run.rc, kTableBusy);
    EXPECT_NE(run.message.find("People"), std::string::npos) << run.message;
    // A statement that reads only other things is not affected.
    EXPECT_EQ(Query("SELECT 1").rc, kOk);
    ASSERT_EQ(engine_->CursorClose(other, id), kOk);
    EXPECT_EQ(Query("SELECT count(*) FROM People").rc, kOk);
    engine_->Disconnect(other);
}

TEST_F(SqlStatementTest, StatementsSeeTheirOwnTransactionAndOnlyCommittedWorkOfOthers)
{
    auto count = [&] {
        Run run = Query("SELECT count(*) FROM People");
        EXPECT_EQ(run.rc, kOk) << run.message;
        Bytes r;
        EXPECT_EQ(run.cursor->RecordGetNext(LockType::None, &r, Deadline::Now()), kOk);
        std::int32_t n = -1;
        std::memcpy(&n, r.data(), 4);
        return n;
    };
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    Cursor *c = Open();
    Insert(c, "eve", "Oslo", 20);
    EXPECT_EQ(count(), 6);
    ASSERT_EQ(db_->TransactionRollback(), kOk);
    EXPECT_EQ(count(), 5);

    auto [other, otherDb] = SecondConnection();
    Database *theirs = engine_->FindDatabase(other, otherDb);
    ASSERT_EQ(theirs->TransactionStart(Deadline::Now()), kOk);
    Cursor *their = Open(0, other, otherDb);
    Insert(their, "frank", "Oslo", 50);
    EXPECT_EQ(count(), 5);
    ASSERT_EQ(theirs->TransactionCommit(), kOk);
    EXPECT_EQ(count(), 6);
    engine_->Disconnect(other);
}

TEST_F(SqlStatementTest, APreparedStatementFollowsATableThatWasReplaced)
{
    SqlStatement stmt(*db_, 0);
    std::string message;
    ASSERT_EQ(stmt.Prepare("SELECT * FROM People", message), kOk);
    std::unique_ptr<Cursor> cursor;
    ASSERT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(5)), cursor, message), kOk);
    EXPECT_EQ(cursor->Table().dict->FieldCount(), 6);
    cursor.reset();

    // Replaced by a table of the same name with a field more and one record.
    cursorIds_.clear();
    ASSERT_EQ(db_->TableDelete("People", Deadline::Now()), kOk);
    auto wider = PeopleDictionary();
    wider->AddField("Extra", "", sktInt32, 0, 0, false, nullptr);
    auto stream = StreamOf(*wider);
    ASSERT_EQ(db_->TableBuild("People", stream, false, Deadline::Now()), kOk);
    std::uint32_t id = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "", 0, 1, 1, id), kOk);
    Bytes r(wider->RecordLength());
    wider->InitRecord(r.data());
    ASSERT_EQ(engine_->FindCursor(owner_, id)->RecordInsert(LockType::None, r, Deadline::Now()),
              kOk);
    ASSERT_EQ(engine_->CursorClose(owner_, id), kOk);

    ASSERT_EQ(stmt.Execute(Deadline::In(std::chrono::seconds(5)), cursor, message), kOk) << message;
    EXPECT_EQ(cursor->Table().dict->FieldCount(), 7);
    std::uint32_t count = 0;
    ASSERT_EQ(cursor->GetRecordCount(count), kOk);
    EXPECT_EQ(count, 1u);
}

} // namespace
