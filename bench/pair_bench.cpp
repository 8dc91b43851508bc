// Quvaro's side of the PostgreSQL pairs (scripts/measure-pg-pairs runs PostgreSQL's beside it,
// interleaved): the sk2server program on loopback TCP, as PostgreSQL's server is, and clients
// through the client library.
//   BM_Pair_PointRead/1, BM_Pair_PointUpdate/1 and /16: that many client processes
//       (bench/client/pair_client.cpp) each for QUVARO_PAIR_SECONDS (default 10) locate records
//       chosen at random by key in the table "Customers" of QUVARO_PAIR_ROWS (default 100 000)
//       records with three indexes, and read them, or read each with a write lock, change it
//       and post it, its own durable commit; steps_per_second is all clients' steps together.
//   BM_Pair_InsertBatch: QUVARO_PAIR_INSERT_ROWS (default 200 000) records appended through the
//       client library's batch insert, as the import appends, in one transaction, into the empty
//       table "Imports" with two secondary indexes (BYNAME, case-insensitive, and BYSINCE).
// QUVARO_PAIR_CSV_DIR names a folder the same rows are written to for PostgreSQL, without their
// IDs: customers.csv and imports.csv. Needs the fixed ports: run the program inside
// tests/netns-run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_tables.h"
#include "dispatch/server_engine.h"
#include "fixed_ports.h"
#include "pair_chain.h"
#include "server_program.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skunits.h"
#include "test_server.h"

extern char **environ;

namespace {

using namespace pair_bench;

int EnvInt(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::max(1, std::atoi(value)) : fallback;
}

int PairRows()
{
    return EnvInt("QUVARO_PAIR_ROWS", 100000);
}

int InsertRows()
{
    return EnvInt("QUVARO_PAIR_INSERT_ROWS", 200000);
}

double PairSeconds()
{
    const char *value = std::getenv("QUVARO_PAIR_SECONDS");
    return value != nullptr && *value != '\0' ? std::max(0.1, std::atof(value)) : 10.0;
}

// The customers straight into the server's store, in one transaction; their IDs run from 1.
void BuildTable(sk2server::ServerEngine &engine, const std::string &name, TskDataDictionary &dict,
                int rows)
{
    std::vector<std::uint8_t> stream;
    dict.WriteToStream(stream);
    sk2server::OwnerId owner = engine.Connect();
    std::uint32_t dbId = 0;
    if (engine.DatabaseOpenByAlias(owner, kAlias, 1, 1, dbId) != 0)
        throw std::runtime_error("cannot open the database");
    sk2server::Database *db = engine.FindDatabase(owner, dbId);
    auto deadline = sk2server::Deadline::In(std::chrono::minutes(30));
    if (db->TableBuild(name, stream, true, deadline) != 0)
        throw std::runtime_error("cannot build the table " + name);
    if (rows > 0) {
        std::uint32_t cursorId = 0;
        engine.TableOpen(owner, dbId, name, "", 0, 1, 1, cursorId);
        sk2server::Cursor *cursor = engine.FindCursor(owner, cursorId);
        db->TransactionStart(deadline);
        for (int n = 0; n < rows; ++n)
            cursor->RecordInsert(sk2server::LockType::None, PairCustomer(dict, n),
                                 sk2server::Deadline::Now());
        if (db->TransactionCommit() != 0)
            throw std::runtime_error("cannot fill the table " + name);
    }
    engine.Disconnect(owner);
}

void WriteCsv(const std::string &path, int rows)
{
    std::ofstream out(path, std::ios::binary);
    for (int n = 0; n < rows; ++n)
        out << PairCustomerCsv(n);
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The server program on its folder, with "Customers" filled and "Imports" empty.
struct PairServer {
    PairServer()
    {
        folder.emplace(quvaro_test::ServerFolderOptions{.aliases = {kAlias}, .prefix = "sk2pair-"});
        {
            std::string error;
            auto engine = sk2server::ServerEngine::Create(folder->Root(), error);
            if (!engine)
                throw std::runtime_error(error);
            BuildTable(*engine, "Customers", *bench::Customers(), PairRows());
            BuildTable(*engine, "Imports", *bench::Imports(), 0);
        }
        if (const char *dir = std::getenv("QUVARO_PAIR_CSV_DIR"); dir != nullptr && *dir != '\0') {
            WriteCsv(std::string(dir) + "/customers.csv", PairRows());
            WriteCsv(std::string(dir) + "/imports.csv", InsertRows());
        }
        server = std::make_unique<quvaro_test::ServerProgram>();
        if (!server->Start(quvaro_test::ServeArguments(folder->Root(), "", kServerName)) ||
            !server->WaitListening())
            throw std::runtime_error("sk2server did not start (run inside tests/netns-run)");
        skInit();
    }

    // Declared first: goes last, after the server has stopped.
    std::optional<quvaro_test::ServerFolder> folder;
    std::unique_ptr<quvaro_test::ServerProgram> server;
};

PairServer &Shared()
{
    return bench::HoldFixedPorts<PairServer>();
}

// A client process: its input takes the start line, its output gives "ready" and its result.
struct Client {
    pid_t pid = -1;
    FILE *in = nullptr;
    FILE *out = nullptr;
};

Client StartClient(const std::vector<std::string> &args)
{
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sk2_pair_client")
            .string();
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    Client client;
    const int rc =
        posix_spawn(&client.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::runtime_error("cannot start " + program);
    }
    client.in = fdopen(toChild[1], "w");
    client.out = fdopen(fromChild[0], "r");
    return client;
}

// The next line a client writes; empty when it ended without one.
std::string ReadLine(const Client &client)
{
    char line[256];
    return std::fgets(line, sizeof line, client.out) != nullptr ? std::string(line) : std::string();
}

// Clients clients run Mode at once; sets the steps a second of them all together.
void RunClients(benchmark::State &state, const char *mode, int clients)
{
    Shared();
    std::vector<Client> started;
    std::string failure;
    double steps = 0, slowest = 0, refused = 0;
    for (auto _ : state) {
        for (int i = 0; i < clients; ++i)
            started.push_back(StartClient({mode, std::to_string(PairSeconds()),
                                           std::to_string(1000 + i), std::to_string(PairRows())}));
        for (const Client &c : started)
            if (ReadLine(c).rfind("ready", 0) != 0)
                failure = "a client did not log in";
        // All at once: each starts its clock at this line.
        for (const Client &c : started) {
            std::fputs(failure.empty() ? "go\n" : "", c.in);
            std::fclose(c.in);
        }
        for (const Client &c : started) {
            long long done = 0, lost = 0;
            double took = 0;
            const std::string result = ReadLine(c);
            if (std::sscanf(result.c_str(), "%lld %lf %lld", &done, &took, &lost) != 3) {
                if (failure.empty())
                    failure = "a client ended without its figures";
            }
            steps += static_cast<double>(done);
            refused += static_cast<double>(lost);
            slowest = std::max(slowest, took);
            std::fclose(c.out);
            int status = 0;
            waitpid(c.pid, &status, 0);
        }
    }
    if (!failure.empty() || slowest <= 0) {
        state.SkipWithError(failure.empty() ? "no figures" : failure.c_str());
        return;
    }
    state.counters["steps_per_second"] = steps / slowest;
    state.counters["refused"] = refused;
    state.counters["clients"] = clients;
}

void BM_Pair_PointRead(benchmark::State &state)
{
    RunClients(state, "read", static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Pair_PointRead)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Pair_PointUpdate(benchmark::State &state)
{
    RunClients(state, "update", static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Pair_PointUpdate)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Pair_InsertBatch(benchmark::State &state)
{
    Shared();
    const int rows = InsertRows();
    try {
        PairChain chain;
        TComponentPtr<TskTable> table(PairChain::NewTable("Imports"));
        table->Open();
        if (table->RecordCount() != 0)
            table->EmptyTable();
        TField *name = table->FieldByName("NAME"), *city = table->FieldByName("CITY"),
               *phone = table->FieldByName("PHONE"), *balance = table->FieldByName("BALANCE"),
               *since = table->FieldByName("SINCE"), *note = table->FieldByName("NOTE");
        for (auto _ : state) {
            chain.database->StartTransaction();
            table->BeginBatchAppend();
            for (int n = 0; n < rows; ++n) {
                name->SetAsString("Customer " +
                                  std::to_string(static_cast<long long>(n) * 7919 % 100000));
                city->SetAsString("City " + std::to_string(n % 97));
                phone->SetAsString("+47 " + std::to_string(10000000 + n));
                balance->SetAsFloat(static_cast<double>(n) * 1234 / 100);
                since->SetAsInteger(40000 + n % 9000);
                note->SetAsString("note");
                if (table->PostToBatch())
                    table->SendBatch();
            }
            table->FlushBatch();
            table->EndBatchAppend(false);
            chain.database->Commit();
        }
        if (table->RecordCount() != rows)
            state.SkipWithError("not every record was stored");
        table->Close();
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pair_InsertBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
