// TskQuery against the real server on the sample database: parameterised statements and joins
// give exactly the rows the same statements give on a plain SQLite copy of the data made here
// through ordinary tables; null and date parameters; the server's message in a rejected
// statement's error; a runaway statement stopped by its time-out; a prepared statement used
// again; a detail query following its master; Locate, Lookup and bookmarks over a result.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "client_tree.h"
#include "demo.h"
#include "error_code_of.h"
#include "skdbquery.h"
#include "win/CodePage.h"

namespace {

using namespace e2e;
using Rows = std::vector<std::vector<std::string>>;

// The codes the library raises, compared with what quvaro_test::CodeOf reports for a failed call.
constexpr TskResult kPreparationFailed = 54586;
constexpr TskResult kExecutionFailed = 54584;
constexpr TskResult kMustBeClosed = 54583;

// A TDateTime (days since 30 December 1899) as the SQL texts of dates and date-times.
std::string DateText(double dateTime, bool withTime)
{
    // The count is shifted to start on 1 March of year 0, so a leap day falls at the end of its
    // year. Worked for 42370 (1 January 2016): 42370 - 25569 = 16801 days after 1970, z = 736269,
    // era 5, doe 5784, yoe 15, doy 306, mp 10, day 1, month 1, year 15 + 2000 + 1 = 2016, giving
    // "2016-01-01".
    long long z = static_cast<long long>(std::floor(dateTime)) - 25569 + 719468; // from 1970
    // Each era is 400 years, or 146097 days. Subtracting 146096 first makes the division round
    // down for days before the shifted start.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2);
    char text[64]; // room for any long long, though dates need 10
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", y, m, d);
    if (!withTime)
        return text;
    // The fraction of the day is rounded to whole milliseconds before it is split, so a value a
    // hair below a second still shows that second; 0.5 gives 43200000 ms, or "12:00:00".
    const long long ms = std::llround((dateTime - std::floor(dateTime)) * 86400000.0);
    char time[64];
    std::snprintf(time, sizeof time, " %02lld:%02lld:%02lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60);
    return std::string(text) + time;
}

std::string TimeText(double dateTime)
{
    // Rounds to whole seconds, so 0.75 gives 64800 s, or "18:00:00".
    const long long s = std::llround((dateTime - std::floor(dateTime)) * 86400.0);
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// A value as both sides are compared: numbers with four decimals, texts in the ANSI code page.
std::string FieldText(const TField *field)
{
    if (field->IsNull())
        return "NULL";
    switch (field->DataType()) {
    case ftString:
    case ftMemo:
        return field->AsString();
    case ftFloat:
    case ftCurrency: {
        char text[64];
        std::snprintf(text, sizeof text, "%.4f", field->AsFloat());
        return text;
    }
    case ftBoolean:
        return field->AsBoolean() ? "1" : "0";
    case ftDate:
        return DateText(field->AsDateTime(), false);
    case ftDateTime:
        return DateText(field->AsDateTime(), true);
    case ftTime:
        return TimeText(field->AsDateTime());
    // Integer fields and any type not listed above are read as a 64-bit integer.
    default:
        return std::to_string(field->AsLargeInt());
    }
}

std::string ColumnText(sqlite3_stmt *stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
        return "NULL";
    case SQLITE_INTEGER:
        return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: {
        char text[64];
        std::snprintf(text, sizeof text, "%.4f", sqlite3_column_double(stmt, column));
        return text;
    }
    default:
        return Utf8ToAnsi(reinterpret_cast<const char *>(sqlite3_column_text(stmt, column)));
    }
}

// Reads every row from the first. It leaves the dataset at its end, so callers that want another
// position must move it again.
Rows QueryRows(TDataSet &query)
{
    Rows rows;
    for (query.First(); !query.Eof(); query.Next()) {
        std::vector<std::string> row;
        for (TField *field : query.Fields())
            row.push_back(FieldText(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// A plain SQLite database holding the sample tables as ordinary tables, their fields as
// columns in the forms SQL reads them in (dates as texts, Booleans as 0 and 1).
class PlainCopy {
public:
    // The copy lives in memory only and disappears with the object.
    PlainCopy() { sqlite3_open(":memory:", &db_); }
    // sqlite3_close refuses to close a connection while any prepared statement on it is still
    // unfinalized.
    ~PlainCopy()
    {
        // A test that failed half-way may leave a statement behind.
        while (sqlite3_stmt *stmt = sqlite3_next_stmt(db_, nullptr))
            sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    PlainCopy(const PlainCopy &) = delete;
    PlainCopy &operator=(const PlainCopy &) = delete;

    // Copies one table: a column per field, typed by DeclaredType, and one INSERT statement reused
    // for every record. The table's cursor is left at its end.
    void Add(TDataSet &table, const std::string &name)
    {
        std::string create = "CREATE TABLE \"" + name + "\"(";
        std::string insert = "INSERT INTO \"" + name + "\" VALUES(";
        const std::int32_t count = table.Fields().Count();
        for (std::int32_t i = 0; i < count; ++i) {
            const TField *field = table.Fields()[i];
            create += (i ? ", \"" : "\"") + field->FieldName() + "\" " + DeclaredType(field);
            insert += i ? ", ?" : "?";
        }
        Exec(create + ")");
        sqlite3_stmt *stmt = nullptr;
        // An ASSERT here returns from Add, leaving the table created but empty.
        ASSERT_EQ(sqlite3_prepare_v2(db_, (insert + ")").c_str(), -1, &stmt, nullptr), SQLITE_OK);
        for (table.First(); !table.Eof(); table.Next()) {
            for (std::int32_t i = 0; i < count; ++i)
                Bind(stmt, i + 1, table.Fields()[i]);
            EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            // Reset lets the same statement take the next record. The old bindings are all
            // overwritten, because every column is bound again.
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
    }

    // The statement with each question mark bound to the value of the query's parameter in
    // the same place.
    Rows Run(const std::string &sql, const TParams &params)
    {
        sqlite3_stmt *stmt = nullptr;
        // The connection holds UTF-8, while the statement text is in ANSI like the rest of the
        // client.
        EXPECT_EQ(sqlite3_prepare_v2(db_, Utf8(sql).c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
        for (std::int32_t i = 0; i < params.Count(); ++i) {
            const TParam *p = params.Items(i);
            const int n = i + 1;
            if (p->IsNull())
                sqlite3_bind_null(stmt, n);
            else if (p->DataType() == ftDate)
                sqlite3_bind_text(stmt, n, DateText(p->AsDateTime(), false).c_str(), -1,
                                  SQLITE_TRANSIENT);
            else if (p->DataType() == ftString)
                sqlite3_bind_text(stmt, n, Utf8(p->AsString()).c_str(), -1, SQLITE_TRANSIENT);
            else if (p->DataType() == ftFloat)
                sqlite3_bind_double(stmt, n, p->AsFloat());
            else
                sqlite3_bind_int64(stmt, n, p->AsInteger());
        }
        Rows rows;
        // Stops at the first step that is not a row, which covers both the end of the result and
        // an error.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                row.push_back(ColumnText(stmt, c));
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return rows;
    }

private:
    static std::string Utf8(const std::string &ansi) { return AnsiToUtf8(ansi); }

    // With these declared types SQLite gives DATE, TIMESTAMP, TIME and BOOLEAN columns numeric
    // affinity. The date and time texts bound to them do not read as numbers, so they stay texts.
    static const char *DeclaredType(const TField *field)
    {
        switch (field->DataType()) {
        case ftString:
        case ftMemo:
            return "TEXT";
        case ftFloat:
        case ftCurrency:
            return "REAL";
        case ftDate:
            return "DATE";
        case ftDateTime:
            return "TIMESTAMP";
        case ftTime:
            return "TIME";
        case ftBoolean:
            return "BOOLEAN";
        default:
            return "INTEGER";
        }
    }

    void Bind(sqlite3_stmt *stmt, int n, const TField *field)
    {
        if (field->IsNull()) {
            sqlite3_bind_null(stmt, n);
            return;
        }
        switch (field->DataType()) {
        case ftString:
        case ftMemo:
            // SQLITE_TRANSIENT makes SQLite copy the text, since the converted string is a
            // temporary that dies at the end of the statement.
            sqlite3_bind_text(stmt, n, Utf8(field->AsString()).c_str(), -1, SQLITE_TRANSIENT);
            break;
        case ftFloat:
        case ftCurrency:
            sqlite3_bind_double(stmt, n, field->AsFloat());
            break;
        case ftBoolean:
            sqlite3_bind_int(stmt, n, field->AsBoolean() ? 1 : 0);
            break;
        case ftDate:
        case ftDateTime:
            sqlite3_bind_text(
                stmt, n, DateText(field->AsDateTime(), field->DataType() == ftDateTime).c_str(), -1,
                SQLITE_TRANSIENT);
            break;
        case ftTime:
            sqlite3_bind_text(stmt, n, TimeText(field->AsDateTime()).c_str(), -1, SQLITE_TRANSIENT);
            break;
        default:
            sqlite3_bind_int64(stmt, n, field->AsLargeInt());
            break;
        }
    }

    void Exec(const std::string &sql)
    {
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        // error is set only on failure, and sqlite3_free does nothing with a null pointer.
        sqlite3_free(error);
    }

    sqlite3 *db_ = nullptr;
};

class QueryE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sixty customers and 400 orders; later tests count on exactly these numbers.
        sk2server::DemoSize size;
        size.customers = 60;
        size.products = 10;
        size.orders = 400;
        size.events = 10;
        std::string error;
        ASSERT_TRUE(sk2server::CreateDemo(root.Root(), error, {}, size)) << error;
        // keepRequests keeps every message the server receives, which Prepares counts.
        server = std::make_unique<TestServer>(root,
                                              quvaro_test::TestServerOptions{.keepRequests = true});
        tree = std::make_unique<Tree>("Q", "Demo");
        tree->database->Open();
    }
    void TearDown() override
    {
        // The datasets go before the tree whose session and database they name. Only then can the
        // server see its connection close and every statement freed.
        datasets.clear();
        tree.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        EXPECT_EQ(server->Engine().OpenStatementCount(), 0u);
        server.reset();
    }

    template <class T> T *Make()
    {
        // Created without an owner; the datasets vector frees it at tear-down.
        auto *dataset = new T(nullptr);
        datasets.emplace_back(dataset);
        dataset->SetSessionName(tree->SessionName());
        dataset->SetDatabaseName(tree->DatabaseName());
        return dataset;
    }

    TskQuery *Query(const std::string &sql)
    {
        auto *query = Make<TskQuery>();
        query->SQL().SetText(sql);
        return query;
    }

    TskTable *Table(const std::string &name)
    {
        auto *table = Make<TskTable>();
        table->SetTableName(name);
        // Opened at once, so the caller can read records straight away.
        table->Open();
        return table;
    }

    // The sample's customers and orders in a plain SQLite database.
    void CopyTables()
    {
        for (const char *name : {"Customers", "Orders"}) {
            TskTable *table = Table(name);
            copy.Add(*table, name);
            // Closed once copied, so the copy leaves no cursor open on the server.
            table->Close();
        }
    }

    std::size_t Prepares() const
    {
        std::size_t n = 0;
        for (const auto &[client, msg] : server->Requests())
            n += msg == sknmSQLPrepare;
        return n;
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> tree;
    std::vector<TComponentPtr<TDataSet>> datasets;
    // Filled only by tests that call CopyTables.
    PlainCopy copy;
};

TEST_F(QueryE2E, StatementsGiveTheRowsOfTheSameStatementsOnAPlainCopy)
{
    CopyTables();
    struct Case {
        const char *sql;
        // A captureless lambda, so it converts to this plain function pointer.
        void (*set)(TskQuery &);
    };
    const Case cases[] = {
        // A date and a text parameter.
        {"SELECT CustNo, Company, City, Since, Active, CreditLimit FROM Customers "
         "WHERE Since >= :since AND Country <> :country ORDER BY Since, CustNo",
         [](TskQuery &q) {
             q.ParamByName("since")->SetAsDate(42370.0); // 1 January 2016
             q.ParamByName("country")->SetAsString("Norway");
         }},
        // Two tables joined, in an order of both.
        {"SELECT c.Company, o.OrderNo, o.Quantity, o.Total, o.OrderDate "
         "FROM Orders o JOIN Customers c ON c.CustNo = o.CustNo "
         "WHERE o.Quantity >= :q ORDER BY c.Company DESC, o.OrderNo",
         [](TskQuery &q) { q.ParamByName("q")->SetAsInteger(15); }},
        // Null parameters: nothing equals them, and they are null.
        {"SELECT count(*), :a IS NULL FROM Customers WHERE City = :b OR :c IS NULL",
         [](TskQuery &q) {
             q.ParamByName("a")->Clear();
             q.ParamByName("b")->Clear();
             q.ParamByName("c")->Clear();
         }},
        {"SELECT count(*) FROM Customers WHERE City = :nothing",
         [](TskQuery &q) { q.ParamByName("nothing")->Clear(); }},
        // Grouped over a range of dates.
        {"SELECT c.Country, count(*), sum(o.Total) FROM Orders o "
         "JOIN Customers c ON c.CustNo = o.CustNo "
         "WHERE o.OrderDate BETWEEN :from AND :to GROUP BY c.Country ORDER BY c.Country",
         [](TskQuery &q) {
             q.ParamByName("from")->SetAsDate(43862.0); // 1 February 2020
             q.ParamByName("to")->SetAsDate(44196.0);   // 31 December 2020
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        TskQuery *query = Query(c.sql);
        c.set(*query);
        ASSERT_NO_THROW(query->Open());
        const Rows got = QueryRows(*query);
        // The copy is given the statement exactly as the query parsed it, with the parameter
        // values the query actually sent.
        const Rows want = copy.Run(query->ParsedSQL(), query->Params());
        // Guards against two empty results passing as equal. The count cases always yield one row.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got, want);
        EXPECT_EQ(query->RecordCount(), static_cast<std::int32_t>(want.size()));
        query->Close();
    }
}

TEST_F(QueryE2E, ARejectedStatementRaisesWithTheServersMessage)
{
    TskQuery *query = Query("SELECT Missing FROM Customers");
    std::string message;
    EXPECT_EQ(quvaro_test::CodeOf([&] { query->Open(); }, &message), kPreparationFailed);
    EXPECT_NE(message.find("Query preparation failed: \r\nno such column: Missing"),
              std::string::npos)
        << message;
    // A failed Open leaves no half-prepared statement behind, neither flagged nor holding a
    // handle.
    EXPECT_FALSE(query->Prepared());
    EXPECT_EQ(query->StmtHandle(), 0u);

    query->SQL().SetText("DELETE FROM Customers");
    // The same code is raised when only preparing, for a statement the server refuses to run.
    EXPECT_EQ(quvaro_test::CodeOf([&] { query->Prepare(); }, &message), kPreparationFailed);
    EXPECT_NE(message.find("DELETE statements are not allowed"), std::string::npos) << message;
}

TEST_F(QueryE2E, ARunawayStatementIsStoppedAndTheQueryCanRunAnother)
{
    // The recursion has no limit, so only the time-out ends the statement.
    TskQuery *query = Query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                            "SELECT count(*) FROM n");
    query->SetTimeout(1000);
    std::string message;
    EXPECT_EQ(quvaro_test::CodeOf([&] { query->Open(); }, &message), kExecutionFailed);
    EXPECT_NE(message.find("Query execution failed: \r\n"), std::string::npos) << message;
    // After the failure the same query takes new text and runs. Its count of 60 comes from the
    // sample size set up above.
    EXPECT_FALSE(query->Active());
    query->SQL().SetText("SELECT count(*) FROM Customers");
    query->Open();
    EXPECT_EQ(query->Fields()[0]->AsInteger(), 60);
}

TEST_F(QueryE2E, APreparedStatementRunsAgainWithNewValuesAndIsFreedByAChangeOfText)
{
    TskQuery *query = Query("SELECT count(*) FROM Orders WHERE Quantity > :q");
    query->ParamByName("q")->SetAsInteger(0);
    query->Open();
    // All 400 sample orders have a quantity above zero.
    EXPECT_EQ(query->Fields()[0]->AsInteger(), 400);
    EXPECT_TRUE(query->Prepared());
    // Unpreparing is refused while the result is open.
    EXPECT_EQ(quvaro_test::CodeOf([&] { query->Unprepare(); }), kMustBeClosed);
    query->Close();
    query->ParamByName("q")->SetAsInteger(100);
    query->Open();
    EXPECT_EQ(query->Fields()[0]->AsInteger(), 0);
    // The new value ran on the statement prepared for the first Open, so only one prepare request
    // reached the server. The statement stays open there while the query is closed.
    EXPECT_EQ(Prepares(), 1u);
    EXPECT_EQ(server->Engine().OpenStatementCount(), 1u);

    // Its database closed and opened again while the query was closed: the statement went with
    // it, and the query prepares it anew.
    query->Close();
    tree->database->Close();
    EXPECT_EQ(server->Engine().OpenStatementCount(), 0u);
    tree->database->Open();
    query->Open();
    EXPECT_EQ(query->Fields()[0]->AsInteger(), 0);
    EXPECT_EQ(Prepares(), 2u);

    // A result is read-only.
    EXPECT_FALSE(query->CanModify());
    // Edit throws on a result that cannot be changed.
    EXPECT_ANY_THROW(query->Edit());

    // A change of text closes the query and frees its statement on the server.
    query->SQL().SetText("SELECT 1");
    EXPECT_FALSE(query->Active());
    EXPECT_FALSE(query->Prepared());
    EXPECT_EQ(server->Engine().OpenStatementCount(), 0u);
}

TEST_F(QueryE2E, ADetailQueryFollowsItsMaster)
{
    CopyTables();
    TskTable *customers = Table("Customers");
    TComponentPtr<TDataSource> source(new TDataSource(nullptr));
    source->SetDataSet(customers);
    TskQuery *orders = Query("SELECT OrderNo, Quantity FROM Orders WHERE CustNo = :CustNo "
                             "ORDER BY OrderNo");
    // The query takes :CustNo from the current record of customers through this source.
    orders->SetDataSource(source.get());
    orders->Open();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(customers->FieldByName("CustNo")->AsInteger());
        TParams params;
        // The same value is built by hand for the copy, from the customer now under the cursor.
        params.CreateParam(ftInteger, "CustNo", ptInput)
            ->SetAsInteger(customers->FieldByName("CustNo")->AsInteger());
        EXPECT_EQ(QueryRows(*orders), copy.Run(orders->ParsedSQL(), params));
        // Moving the master refreshes the detail before the next comparison.
        customers->Next();
    }
    // A query may not take its values from itself.
    TComponentPtr<TDataSource> own(new TDataSource(nullptr));
    own->SetDataSet(orders);
    // The refused call keeps the earlier source, as the next check shows.
    EXPECT_EQ(quvaro_test::CodeOf([&] { orders->SetDataSource(own.get()); }), 54576);
    EXPECT_EQ(orders->DataSource(), source.get());
    // Detached before either dataset is closed.
    orders->SetDataSource(nullptr);
    orders->Close();
    customers->Close();
}

TEST_F(QueryE2E, LocateLookupAndBookmarksWorkOnAResult)
{
    CopyTables();
    TskQuery *query = Query("SELECT CustNo, Company, City FROM Customers ORDER BY Company");
    query->Open();
    const Rows rows = QueryRows(*query);
    ASSERT_EQ(rows.size(), 60u);
    // The first row of the result with that city, as the result's order has it.
    const std::string city = rows[30][2];
    std::size_t first = 0;
    while (rows[first][2] != city)
        ++first;
    query->First();
    ASSERT_TRUE(query->Locate("City", Variant(city), 0));
    EXPECT_EQ(query->FieldByName("Company")->AsString(), rows[first][1]);
    const TBookmark mark = query->GetBookmark();
    // The length a bookmark on a query result is checked to have.
    EXPECT_EQ(mark.size(), 24u);
    EXPECT_FALSE(query->Locate("City", Variant(std::string("Atlantis")), 0));

    // Lookup finds the CustNo of row 5 and returns that row's Company.
    const Variant company = query->Lookup("CustNo", Variant(std::stoi(rows[5][0])), "Company");
    EXPECT_EQ(company.AsString(), rows[5][1]);

    // Moving to the end first shows that GotoBookmark really moves back to the located row.
    query->Last();
    query->GotoBookmark(mark);
    EXPECT_EQ(query->FieldByName("Company")->AsString(), rows[first][1]);
}

} // namespace
