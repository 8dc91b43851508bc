// SQL statements on the server's engine (no network): instr and LIKE over long texts, ours
// against SQLite's own on a plain connection with the same texts; what large results and many
// prepared statements over many tables cost in memory (resident growth of the process and the
// budget's count, as counters), with what is left after they are freed; the statements and
// filters that once outlasted their time-outs, memory or disk, each against its bounds (the
// time it took against its time-out, the peak resident growth against the budget, the bytes
// written to temporary files), with the time sixteen of them take to stop when the server does;
// and a sort past the statement's memory against SQLite's own.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "base/result_codes.h"
#include "dispatch/server_engine.h"
#include "resident_memory.h"
#include "server/filter_images.h"
#include "store/sql.h"
#include "test_server.h"

namespace {

using namespace sk2server;

constexpr double kMiB = 1024.0 * 1024.0;

using bench::ResidentMiB;

quvaro_test::ServerFolderOptions MainAlias()
{
    quvaro_test::ServerFolderOptions options;
    options.aliases = {"Main"};
    options.prefix = "sk2sql-";
    return options;
}

// The server's engine alone, without its network.
quvaro_test::TestServerOptions EngineAlone(const quvaro_test::ServerFolder &folder)
{
    quvaro_test::TestServerOptions options;
    options.root = folder.Root();
    options.listen = false;
    return options;
}

// An engine (no network) over a scratch root with one open database, removed at the end.
struct Engine {
    explicit Engine(int tables = 0) : folder(MainAlias()), server(EngineAlone(folder))
    {
        engine = &server.Engine();
        owner = engine->Connect();
        if (engine->DatabaseOpenByAlias(owner, "Main", 1, 1, dbId) != kOk)
            throw std::runtime_error("no database");
        Database &db = *engine->FindDatabase(owner, dbId);
        TskDataDictionary dict(4096);
        dict.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("City", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        std::vector<std::uint8_t> stream;
        dict.WriteToStream(stream);
        const Deadline wait = Deadline::In(std::chrono::minutes(5));
        db.TransactionStart(wait);
        for (int t = 0; t < tables; ++t)
            if (db.TableBuild("T" + std::to_string(t), stream, false, wait) != kOk)
                throw std::runtime_error("no table");
        db.TransactionCommit();
    }
    ~Engine() { engine->Disconnect(owner); }
    Database &Db() { return *engine->FindDatabase(owner, dbId); }

    quvaro_test::ServerFolder folder;
    quvaro_test::TestServer server;
    ServerEngine *engine = nullptr;
    OwnerId owner = 0;
    std::uint32_t dbId = 0;
};

std::string InstrOf(std::int64_t length)
{
    return "SELECT instr(printf('%" + std::to_string(length) + "s', 'b'), printf('%" +
           std::to_string(length / 2) + "s', 'c'))";
}

std::string LikeOf(std::int64_t length)
{
    return "SELECT printf('%" + std::to_string(length) + "s', 'b') LIKE '%' || printf('%" +
           std::to_string(length / 1000) + "s', 'c') || '%'";
}

// The statement on the server's SQL.
void RunOurs(benchmark::State &state, const std::string &sql)
{
    Engine e;
    for (auto _ : state) {
        SqlStatement stmt(e.Db(), 0, e.engine->Sql());
        std::string message;
        std::unique_ptr<Cursor> cursor;
        if (stmt.Prepare(sql, message) != kOk ||
            stmt.Execute(Deadline::In(std::chrono::minutes(5)), cursor, message) != kOk)
            state.SkipWithError(message.c_str());
    }
}

// The same statement on a plain SQLite connection, SQLite's own functions.
void RunSqlites(benchmark::State &state, const std::string &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    for (auto _ : state) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        if (sqlite3_step(stmt) != SQLITE_ROW)
            state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

void BM_Sql_Instr(benchmark::State &state)
{
    RunOurs(state, InstrOf(state.range(0)));
}
BENCHMARK(BM_Sql_Instr)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond);

void BM_Sqlite_Instr(benchmark::State &state)
{
    RunSqlites(state, InstrOf(state.range(0)));
}
BENCHMARK(BM_Sqlite_Instr)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Sql_Like(benchmark::State &state)
{
    RunOurs(state, LikeOf(state.range(0)));
}
BENCHMARK(BM_Sql_Like)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Sqlite_Like(benchmark::State &state)
{
    RunSqlites(state, LikeOf(state.range(0)));
}
BENCHMARK(BM_Sqlite_Like)->Arg(100000)->Unit(benchmark::kMillisecond);

// Four large results kept open at once (as many as the budget lets through), then closed:
// resident growth at the peak and after, against what the budget counted.
void BM_Sql_FourLargeResults(benchmark::State &state)
{
    Engine e;
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
        "SELECT i, printf('%250d', i) FROM n";
    double peak = 0, left = 0, counted = 0, kept = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double before = ResidentMiB();
        std::vector<std::unique_ptr<Cursor>> results;
        for (int i = 0; i < 4; ++i) {
            SqlStatement stmt(e.Db(), 0, e.engine->Sql());
            std::string message;
            std::unique_ptr<Cursor> cursor;
            if (stmt.Prepare(sql, message) == kOk &&
                stmt.Execute(Deadline::In(std::chrono::minutes(5)), cursor, message) == kOk)
                results.push_back(std::move(cursor));
        }
        kept = static_cast<double>(results.size());
        peak = ResidentMiB() - before;
        counted = static_cast<double>(e.engine->Sql().Budget().Used()) / kMiB;
        results.clear();
        left = ResidentMiB() - before;
    }
    state.counters["kept"] = kept;
    state.counters["resident_peak_MiB"] = peak;
    state.counters["counted_MiB"] = counted;
    state.counters["resident_after_close_MiB"] = left;
}
BENCHMARK(BM_Sql_FourLargeResults)->Unit(benchmark::kMillisecond)->Iterations(1);

// Prepared statements, each naming 100 of 3000 tables, until the budget refuses one (at most
// 256): their resident cost, and what freeing them leaves.
void BM_Sql_PreparedStatements(benchmark::State &state)
{
    Engine e(3000);
    std::string sql = "SELECT count(*) FROM (";
    for (int t = 0; t < 100; ++t)
        sql += (t == 0 ? "" : " UNION ALL ") + std::string("SELECT Name FROM T") +
               std::to_string(t * 29);
    sql += ")";
    double peak = 0, left = 0, prepared = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double before = ResidentMiB();
        std::vector<std::unique_ptr<SqlStatement>> statements;
        for (int i = 0; i < 256; ++i) {
            auto stmt = std::make_unique<SqlStatement>(e.Db(), 0, e.engine->Sql());
            std::string message;
            if (stmt->Prepare(sql, message) != kOk)
                break;
            statements.push_back(std::move(stmt));
        }
        prepared = static_cast<double>(statements.size());
        peak = ResidentMiB() - before;
        statements.clear();
        left = ResidentMiB() - before;
    }
    state.counters["prepared"] = prepared;
    state.counters["resident_peak_MiB"] = peak;
    state.counters["resident_after_free_MiB"] = left;
}
BENCHMARK(BM_Sql_PreparedStatements)->Unit(benchmark::kMillisecond)->Iterations(1);

// The bytes this process has handed to write() and its kin (temporary files included), in MiB.
double WrittenMiB()
{
    unsigned long long written = 0;
    if (FILE *io = std::fopen("/proc/self/io", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, io) != nullptr)
            if (std::sscanf(line, "wchar: %llu", &written) == 1)
                break;
        std::fclose(io);
    }
    return static_cast<double>(written) / kMiB;
}

void ResetPeakResident()
{
    if (FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string SpacesThen(std::size_t spaces, const std::string &tail)
{
    return "(replace(printf('%" + std::to_string(spaces / 1000) +
           "s', ''), ' ', printf('%1000s', '')) || '" + tail + "')";
}

std::string ThreeHundredFunctions()
{
    std::string sql = "WITH t(x) AS (SELECT " + SpacesThen(16000000, "b") + ") SELECT ";
    for (int i = 0; i < 300; ++i)
        sql +=
            (i == 0 ? "" : ", ") + std::string("length(upper(x || '") + std::to_string(i) + "'))";
    return sql + " FROM t";
}

// Common table expressions, each using the one before twice: SQL folds them into one expression
// of 2^22 terms as it prepares the statement.
std::string DoublingTables()
{
    std::string sql = "WITH a0(x) AS (SELECT 1)";
    for (int i = 1; i <= 22; ++i)
        sql +=
            ", a" + std::to_string(i) + "(x) AS (SELECT x + x FROM a" + std::to_string(i - 1) + ")";
    return sql + " SELECT x FROM a22";
}

// 1900 columns of Term over one text of 16 MB in one row: work of SQL's own, term after term
// with no step of SQL in between, that allocates nothing.
std::string StraightWork(const std::string &term)
{
    std::string sql = "SELECT ";
    for (int i = 0; i < 1900; ++i)
        sql += (i == 0 ? "" : ", ") + term;
    return sql + " FROM (SELECT " + SpacesThen(16000000, "b") + " AS x, " +
           SpacesThen(16000000, "c") + " AS y)";
}

// One statement with a time-out of TimeoutMs: its time against the time-out, the process's
// peak resident growth against the budget of every connection, what it wrote to files, and
// the code it ended with.
void RunBounded(benchmark::State &state, const std::string &sql, std::int32_t timeoutMs)
{
    Engine e;
    double seconds = 0, peak = 0, written = 0, code = 0;
    for (auto _ : state) {
        malloc_trim(0);
        ResetPeakResident();
        const double before = ResidentMiB();
        const double wrote = WrittenMiB();
        const auto start = std::chrono::steady_clock::now();
        {
            SqlStatement stmt(e.Db(), timeoutMs, e.engine->Sql());
            std::string message;
            std::unique_ptr<Cursor> cursor;
            TskResult rc = stmt.Prepare(sql, message);
            if (rc == kOk)
                rc = stmt.Execute(Deadline::In(std::chrono::minutes(5)), cursor, message);
            code = rc;
        }
        seconds = SecondsSince(start);
        peak = bench::PeakResidentMiB() - before;
        written = WrittenMiB() - wrote;
    }
    state.counters["time_s"] = seconds;
    state.counters["time_per_timeout"] = seconds / (timeoutMs / 1000.0);
    state.counters["peak_resident_MiB"] = peak;
    state.counters["peak_per_budget"] =
        peak / (static_cast<double>(e.engine->Sql().Budget().Limits().total) / kMiB);
    state.counters["written_MiB"] = written;
    state.counters["code"] = code;
}

// With a time-out of a second.
void BM_Sql_Bounded(benchmark::State &state, const std::string &sql)
{
    RunBounded(state, sql, 1000);
}

// With the time-out in milliseconds the benchmark's argument gives: for work SQLite does in one
// step only once what comes before it is done, which a short time-out stops first.
void BM_Sql_BoundedBy(benchmark::State &state, const std::string &sql)
{
    RunBounded(state, sql, static_cast<std::int32_t>(state.range(0)));
}
// A needle of 1 MB that begins with the second byte of a character, over 1 000 000 two-byte
// characters: it matches at every other byte, never at a character's start.
BENCHMARK_CAPTURE(BM_Sql_Bounded, instr_needle_inside_a_character,
                  std::string("WITH t(x) AS (SELECT replace(printf('%1000000s', ''), ' ', "
                              "char(233))) SELECT instr(x, CAST(substr(CAST(x AS BLOB), 2, "
                              "1000001) AS TEXT)) FROM t"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, printf_precision_2e31,
                  std::string("SELECT length(printf('%.*c', 2147483647, 'x'))"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, format_width_1e6,
                  std::string("SELECT length(format('%1000000d', 1))"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, trim_set_of_60_MB,
                  std::string("SELECT length(trim('abc', replace(printf('%30s', ''), ' ', "
                              "replace(printf('%1000000s', ''), ' ', char(233)))))"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, three_hundred_functions_of_16_MB_in_one_row,
                  ThreeHundredFunctions())
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, common_tables_doubling_22_times, DoublingTables())
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, straight_nocase_comparisons_of_16_MB,
                  StraightWork("x = y COLLATE NOCASE"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, straight_binary_comparisons_of_16_MB, StraightWork("x = y"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, straight_lengths_of_16_MB, StraightWork("length(x)"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, straight_numbers_of_16_MB, StraightWork("x + 0"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, straight_casts_of_16_MB, StraightWork("CAST(x AS REAL)"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// A few terms over the same texts: the values such a row may hold stay long.
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, straight_few_terms_of_16_MB,
                  "SELECT length(x), x = y COLLATE NOCASE, x + 0 FROM (SELECT " +
                      SpacesThen(16000000, "b") + " AS x, " + SpacesThen(16000000, "c") + " AS y)")
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// 150 000 rows whose key begins with the same 1000 characters, sorted in memory in one step of
// SQL (within the budget of one connection) after they are all made: the time-out that lets
// them all be made before it ends is the one the sort can outlast most.
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, sort_of_equal_prefix_rows,
                  std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 150000), t(x) AS MATERIALIZED (SELECT printf('%1000s', "
                              "'a')) SELECT i FROM n, t ORDER BY x COLLATE NOCASE, i"))
    ->DenseRange(600, 1600, 200)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The same compared byte for byte.
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, sort_of_equal_prefix_rows_binary,
                  std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 150000), t(x) AS MATERIALIZED (SELECT printf('%1000s', "
                              "'a')) SELECT i FROM n, t ORDER BY x, i"))
    ->DenseRange(600, 1000, 200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The same with three keys of 1000 characters to a row, each compared without case: the rows
// take three times the memory, and each comparison of two of them three times the time.
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, sort_of_equal_prefix_rows_by_three_keys,
                  std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 70000), t(x) AS MATERIALIZED (SELECT printf('%1000s', "
                              "'a')) SELECT i FROM n, t ORDER BY x COLLATE NOCASE, x || 'b' "
                              "COLLATE NOCASE, x || 'c' COLLATE NOCASE, i"))
    ->DenseRange(600, 1800, 200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// A value in a long list, and the distinct values of many long rows with one prefix: each row
// searches a temporary index.
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, distinct_of_equal_prefix_rows,
                  std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 150000), t(x) AS MATERIALIZED (SELECT printf('%1000s', "
                              "'a')) SELECT count(DISTINCT x || i) FROM n, t"))
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// 6 000 texts of 32 768 spaces, which RTRIM compares by walking back over every space: sorted,
// grouped and a window's order, each sorted a few megabytes at a time and merged from files.
const std::string kSpaces = "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                            "LIMIT 6000) SELECT printf('%.*c', 32768, ' ') AS x FROM c)";
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, sort_of_spaces_rtrim,
                  "SELECT length(x) FROM " + kSpaces + " ORDER BY x COLLATE RTRIM")
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, group_by_spaces_rtrim,
                  "SELECT count(*) FROM " + kSpaces + " GROUP BY x COLLATE RTRIM")
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_BoundedBy, window_order_of_spaces_rtrim,
                  "SELECT count(*) OVER (ORDER BY x COLLATE RTRIM) FROM " + kSpaces)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Distinct values and groups of 300 MB: more than a connection's share of the budget.
BENCHMARK_CAPTURE(BM_Sql_Bounded, distinct_of_300_MB,
                  std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 3000000) SELECT count(DISTINCT printf('%100d', i)) "
                              "FROM n"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sql_Bounded, group_by_of_300_MB,
                  std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 3000000) SELECT count(*) FROM (SELECT printf('%100d', "
                              "i) AS t FROM n GROUP BY t)"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A sort of 200 MB, more than a connection's share of memory, that spills to temporary files:
// the server's statement, and SQLite's own on a plain connection (temporary files as it keeps
// them by default). Interleave them: --benchmark_enable_random_interleaving=true.
const std::string kSortPastMemory =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
    "SELECT count(*) FROM (SELECT printf('%400d', i) AS t FROM n ORDER BY t)";
void BM_Sql_SortPastMemory(benchmark::State &state)
{
    const double wrote = WrittenMiB();
    RunOurs(state, kSortPastMemory);
    state.counters["written_MiB_per_run"] =
        (WrittenMiB() - wrote) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Sql_SortPastMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_Sqlite_SortPastMemory(benchmark::State &state)
{
    RunSqlites(state, kSortPastMemory);
}
BENCHMARK(BM_Sqlite_SortPastMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A table of 20 records of 60 000 characters, read through a filter of 800 contains tests of a
// needle of 20 000 characters that matches every place but for its last character (63 KB of
// image, the most one can hold).
struct LongTexts {
    static constexpr std::size_t kLength = 60000;
    static constexpr std::int32_t kRecords = 20;

    LongTexts()
    {
        TskDataDictionary dict(65536);
        dict.AddField("Id", "", sktInt32, 0, 0, false, nullptr);
        dict.AddField("Body", "", sktNullString, kLength, 0, false, nullptr);
        std::vector<std::uint8_t> stream;
        dict.WriteToStream(stream);
        const Deadline wait = Deadline::In(std::chrono::minutes(5));
        if (e.Db().TableBuild("Texts", stream, false, wait) != kOk)
            throw std::runtime_error("no table");
        Cursor *c = Open();
        e.Db().TransactionStart(wait);
        for (std::int32_t id = 1; id <= kRecords; ++id) {
            std::vector<std::uint8_t> r(dict.RecordLength());
            dict.InitRecord(r.data());
            dict.SetRecordField(0, r.data(), &id);
            std::vector<std::uint8_t> body(kLength, 'a');
            body.push_back(0);
            dict.SetRecordField(1, r.data(), body.data());
            if (c->RecordInsert(LockType::None, r, wait) != kOk)
                throw std::runtime_error("no record");
        }
        e.Db().TransactionCommit();
    }
    Cursor *Open()
    {
        std::uint32_t id = 0;
        if (e.engine->TableOpen(e.owner, e.dbId, "Texts", "", 0, 1, 1, id) != kOk)
            throw std::runtime_error("no cursor");
        return e.engine->FindCursor(e.owner, id);
    }
    static std::vector<std::uint8_t> Filter()
    {
        return sk2test::ManyContains(800, "Body", 2, std::string(kLength / 3 - 1, 'a') + "b");
    }

    Engine e;
};

// The work one filter may do on one record: the whole table read with no time-out, per record.
void BM_Filter_ManyContainsPerRecord(benchmark::State &state)
{
    LongTexts t;
    Cursor *c = t.Open();
    c->SetFilter(LongTexts::Filter(), 0, true);
    for (auto _ : state) {
        c->SetToBegin();
        std::vector<std::uint8_t> r;
        if (c->RecordGetNext(LockType::None, &r, Deadline::In(std::chrono::minutes(5))) != kAtEnd)
            state.SkipWithError("a record matched");
    }
    state.counters["records"] = LongTexts::kRecords;
    state.SetItemsProcessed(state.iterations() * LongTexts::kRecords);
}
BENCHMARK(BM_Filter_ManyContainsPerRecord)->Unit(benchmark::kMillisecond)->Iterations(2);

// Reads with the filter's time-out of a second: the longest a read took against it.
void BM_Filter_ManyContainsTimeOut(benchmark::State &state)
{
    LongTexts t;
    Cursor *c = t.Open();
    constexpr std::int32_t kTimeoutMs = 1000;
    c->SetFilter(LongTexts::Filter(), kTimeoutMs, true);
    double longest = 0, reads = 0;
    for (auto _ : state) {
        c->SetToBegin();
        std::vector<std::uint8_t> r;
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            const TskResult rc =
                c->RecordGetNext(LockType::None, &r, Deadline::In(std::chrono::minutes(5)));
            longest = std::max(longest, SecondsSince(start));
            ++reads;
            if (rc != kFilterTimedOut)
                break;
        }
    }
    state.counters["longest_read_s"] = longest;
    state.counters["longest_per_timeout"] = longest / (kTimeoutMs / 1000.0);
    state.counters["reads"] = reads;
}
BENCHMARK(BM_Filter_ManyContainsTimeOut)->Unit(benchmark::kMillisecond)->Iterations(1);

// Sixteen connections' work with no time-out at all (eight long LIKEs, eight filtered reads of
// the long records), and the server stopping: how long until every one has ended.
void BM_Sql_StopWhileSixteenRun(benchmark::State &state)
{
    double seconds = 0;
    for (auto _ : state) {
        LongTexts t;
        ServerEngine &engine = *t.e.engine;
        const std::string like =
            "SELECT " + SpacesThen(8000000, "b") + " LIKE '%' || printf('%998s', 'c') || '%'";
        std::vector<std::thread> threads;
        for (int k = 0; k < 16; ++k) {
            threads.emplace_back([&, k] {
                // A connection of its own, as each client has.
                const OwnerId owner = engine.Connect();
                std::uint32_t db = 0;
                if (engine.DatabaseOpenByAlias(owner, "Main", 1, 1, db) == kOk) {
                    if (k < 8) {
                        SqlStatement stmt(*engine.FindDatabase(owner, db), 0, engine.Sql());
                        std::string message;
                        std::unique_ptr<Cursor> cursor;
                        if (stmt.Prepare(like, message) == kOk)
                            stmt.Execute(Deadline::Never(), cursor, message);
                    } else {
                        std::uint32_t id = 0;
                        if (engine.TableOpen(owner, db, "Texts", "", 0, 1, 1, id) == kOk) {
                            Cursor *c = engine.FindCursor(owner, id);
                            std::vector<std::uint8_t> r;
                            c->SetFilter(LongTexts::Filter(), 0, true);
                            c->RecordGetNext(LockType::None, &r, Deadline::Never());
                        }
                    }
                }
                engine.Disconnect(owner);
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto start = std::chrono::steady_clock::now();
        engine.Shutdown();
        for (std::thread &thread : threads)
            thread.join();
        seconds = SecondsSince(start);
    }
    state.counters["stop_s"] = seconds;
}
BENCHMARK(BM_Sql_StopWhileSixteenRun)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
