// SQL statements on the server's engine (no network): instr and LIKE over long texts, ours
// against SQLite's own on a plain connection with the same texts; and what large results and
// many prepared statements over many tables cost in memory (resident growth of the process and
// the budget's count, as counters), with what is left after they are freed.
#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "base/result_codes.h"
#include "dispatch/server_engine.h"
#include "resident_memory.h"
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

} // namespace
