// Browsing a table through the client library, as the table window does: over the remote
// engine, the legacy transport and loopback TCP to an sk2server running in this process. The
// grid's road reads each row with one RecordGetNext and one CursorGetBookmark; the batch road
// reads many records per RecordGetBatch. Both report rows per second. Needs the fixed port
// 25445, so run the program inside tests/netns-run (compare with BM_RoundTrip_RawSocket, the
// bare socket round trip, in the same run).
//
// The server listens only while one of these benchmarks runs, so that the other benchmarks of
// the program can take the port.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_tables.h"
#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "server_main.h"
#include "skclreng.h"
#include "sklllgcy.h"
#include "skunits.h"
#include "vcl/Classes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kRows = 20000;
constexpr std::int32_t kTimeout = 10000;

using bench::Customer;
using bench::Customers;

// The server root with its filled table, made once for the program.
struct BrowseData {
    BrowseData()
    {
        skInit();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sk2browse-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
        std::filesystem::create_directory(root + "/Browse");
        std::string error;
        auto engine = sk2server::ServerEngine::Create(root, error);
        if (!engine)
            throw std::runtime_error(error);
        auto dict = Customers();
        recordLength = dict->RecordLength();
        Bytes stream;
        dict->WriteToStream(stream);
        sk2server::OwnerId owner = engine->Connect();
        std::uint32_t dbId = 0;
        if (engine->DatabaseOpenByAlias(owner, "Browse", 1, 1, dbId) != 0)
            throw std::runtime_error("cannot open the database");
        sk2server::Database *db = engine->FindDatabase(owner, dbId);
        auto deadline = sk2server::Deadline::In(std::chrono::seconds(30));
        if (db->TableBuild("Customers", stream, true, deadline) != 0)
            throw std::runtime_error("cannot build the table");
        std::uint32_t cursorId = 0;
        engine->TableOpen(owner, dbId, "Customers", "", 0, 1, 1, cursorId);
        sk2server::Cursor *cursor = engine->FindCursor(owner, cursorId);
        db->TransactionStart(deadline);
        for (int n = 0; n < kRows; ++n)
            cursor->RecordInsert(sk2server::LockType::None, Customer(*dict, n),
                                 sk2server::Deadline::Now());
        if (db->TransactionCommit() != 0)
            throw std::runtime_error("cannot fill the table");
        engine->Disconnect(owner);
    }

    std::string root;
    std::uint32_t recordLength = 0;
};

BrowseData &Data()
{
    // Kept until the program ends.
    static BrowseData *data = new BrowseData;
    return *data;
}

// The server and a logged-in client with the table open, for one benchmark run.
struct BrowseSession {
    std::unique_ptr<sk2server::ServerEngine> serverEngine;
    std::unique_ptr<sk2server::Dispatcher> dispatcher;
    std::unique_ptr<sk2server::Server> server;
    TskComponentPtr<TskLegacyTransport> transport;
    TskComponentPtr<TSKRemoteServerEngine> engine;
    TskClientID client = 0;
    TskDatabaseID database = 0;
    TskCursorID cursor = 0;
    std::uint32_t bookmarkSize = 0;
    std::string error;

    BrowseSession()
    {
        BrowseData &data = Data();
        serverEngine = sk2server::ServerEngine::Create(data.root, error);
        if (!serverEngine)
            return;
        dispatcher = std::make_unique<sk2server::Dispatcher>(*serverEngine);
        sk2server::NetworkOptions options;
        options.noLogin = true;
        options.discovery = false;
        options.serverName = "Browse";
        options.log = [](const std::string &) {};
        server = std::make_unique<sk2server::Server>(options, *dispatcher);
        if (!server->Start(error)) {
            error += " (run inside tests/netns-run)";
            return;
        }
        transport.reset(new TskLegacyTransport(nullptr));
        transport->SetProtocol(ptTCPIP);
        transport->SetServerName("Browse@127.0.0.1");
        engine.reset(new TSKRemoteServerEngine(nullptr));
        engine->SetTransport(transport.get());
        transport->SetState(sksStarted);
        engine->SetState(sksStarted);
        TskWord32 hash = 0;
        TskSessionID session = 0;
        TMemoryStream stream;
        if (engine->ClientAdd(client, "", "bench", kTimeout, hash) != 0 ||
            engine->SessionAdd(client, kTimeout, session) != 0 ||
            engine->DatabaseOpenByAlias(client, "Browse", 0, 1, kTimeout, database) != 0 ||
            engine->TableOpen(database, "Customers", false, "", 0, 0, 1, kTimeout, cursor,
                              &stream) != 0 ||
            engine->CursorGetBookmarkSize(cursor, bookmarkSize) != 0) {
            error = "cannot open the table through the client";
            return;
        }
    }
    ~BrowseSession()
    {
        engine.reset();
        transport.reset();
        if (server)
            server->Stop();
        server.reset();
        dispatcher.reset();
    }
};

void BM_Browse_GridRoad(benchmark::State &state)
{
    BrowseSession session;
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    TSKRemoteServerEngine &e = *session.engine;
    Bytes record(Data().recordLength), bookmark(session.bookmarkSize);
    std::int64_t rows = 0;
    e.CursorSetToBegin(session.cursor);
    for (auto _ : state) {
        TskResult result = e.RecordGetNext(session.cursor, 0, record.data());
        if (result == 8706) { // at the end: round again
            e.CursorSetToBegin(session.cursor);
            continue;
        }
        if (result != 0 || e.CursorGetBookmark(session.cursor, bookmark.data()) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        ++rows;
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Browse_GridRoad)->UseRealTime();

void BM_Browse_Batch(benchmark::State &state)
{
    BrowseSession session;
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    TSKRemoteServerEngine &e = *session.engine;
    const std::uint32_t length = Data().recordLength;
    // As many records as one reply may carry.
    const std::uint32_t wanted = static_cast<std::uint32_t>(state.range(0));
    Bytes records(static_cast<std::size_t>(wanted) * length);
    std::int64_t rows = 0;
    e.CursorSetToBegin(session.cursor);
    for (auto _ : state) {
        std::uint32_t returned = 0;
        TskResult batchError = 0;
        TskResult result =
            e.RecordGetBatch(session.cursor, wanted, length, returned, records.data(), batchError);
        if (result != 0) {
            state.SkipWithError("batch read failed");
            break;
        }
        rows += returned;
        if (returned < wanted)
            e.CursorSetToBegin(session.cursor);
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Browse_Batch)->Arg(50)->Arg(500)->UseRealTime();

} // namespace
