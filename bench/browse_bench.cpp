// Browsing a table through the client library, as the table window does: over the remote
// engine, the legacy transport and loopback TCP to an sk2server running in this process, on the
// sample database's 100 000 events. The grid's road reads each row with one RecordGetNext and
// one CursorGetBookmark through bare engine calls; the dataset scan reads the same rows through
// TskTable, First to Eof, and the query scan through a TskQuery of the whole table; the batch
// road reads many records per RecordGetBatch. Each reports rows per second. BM_Blob_Read reads
// a 5 MB BLOB through the dataset's BLOB stream; its pair is BM_Blob_RawRoundTrip, the bare
// socket exchange of the same shape (run both with --benchmark_filter=BM_Blob_). Needs the
// fixed port 25445, so run the program inside tests/netns-run (compare with
// BM_RoundTrip_RawSocket, the bare socket round trip, in the same run).
//
// The server listens only while one of these benchmarks runs, so that the other benchmarks of
// the program can take the port.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_session.h"
#include "skclreng.h"
#include "skdb.h"
#include "skdbblob.h"
#include "skdbdset.h"
#include "sklllgcy.h"
#include "skllprotsock.h"
#include "skunits.h"
#include "skwire.h"
#include "vcl/Classes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace bench;

constexpr const char *kTable = "Events";
constexpr std::int32_t kBlobSize = 5000000;

// A logged-in client with the table open through bare engine calls, for one benchmark run.
struct BrowseSession : BenchServer {
    TskComponentPtr<TskLegacyTransport> transport;
    TskComponentPtr<TSKRemoteServerEngine> engine;
    TskClientID client = 0;
    TskDatabaseID database = 0;
    TskCursorID cursor = 0;
    std::uint32_t bookmarkSize = 0;
    std::uint32_t recordLength = 0;

    BrowseSession()
    {
        if (!error.empty())
            return;
        transport.reset(new TskLegacyTransport(nullptr));
        transport->SetProtocol(ptTCPIP);
        transport->SetServerName(std::string(kServerName) + "@127.0.0.1");
        engine.reset(new TSKRemoteServerEngine(nullptr));
        engine->SetTransport(transport.get());
        transport->SetState(sksStarted);
        engine->SetState(sksStarted);
        TskWord32 hash = 0;
        TskSessionID session = 0;
        TMemoryStream stream;
        TSKProxyCursor *proxy = nullptr;
        if (engine->ClientAdd(client, "", "bench", kTimeout, hash) != 0 ||
            engine->SessionAdd(client, kTimeout, session) != 0 ||
            engine->DatabaseOpenByAlias(client, "Demo", 0, 1, kTimeout, database) != 0 ||
            engine->TableOpen(database, kTable, false, "", 0, 0, 1, kTimeout, cursor, &stream) !=
                0 ||
            engine->CursorGetBookmarkSize(cursor, bookmarkSize) != 0 ||
            engine->CheckCursorHandle(cursor, proxy) != 0) {
            error = "cannot open the table through the client";
            return;
        }
        recordLength = proxy->RecordLength();
    }
    ~BrowseSession()
    {
        engine.reset();
        transport.reset();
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
    Bytes record(session.recordLength), bookmark(session.bookmarkSize);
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

// The same rows as the grid's road, First to Eof through the dataset (one row per iteration),
// each in one request: the record read brings the record's bookmark with it. Its pair is
// BM_RoundTrip_RawSocket's round_trips_per_second. With additions:0 the login asks for none of
// the wire additions, as one a server refuses them is served: the record comes alone and the
// dataset asks for its bookmark apart.
void BM_Dataset_Scan(benchmark::State &state)
{
    struct Asked {
        explicit Asked(bool additions) { SetWireAdditionsAskedFor(additions ? skwaClientUses : 0); }
        ~Asked() { SetWireAdditionsAskedFor(skwaClientUses); }
    } asked(state.range(0) != 0);
    DatasetSession session(kTable);
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    TskTable &table = *session.table;
    std::int64_t rows = 0;
    try {
        table.First();
        for (auto _ : state) {
            table.Next();
            if (table.Eof()) { // at the end: round again
                table.First();
                continue;
            }
            ++rows;
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dataset_Scan)
    ->ArgName("additions")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same rows through a query: each iteration runs SELECT * over the table (the server keeps
// the result as a table of its own) and reads it First to Eof. Compare its rows per second with
// BM_Dataset_Scan's.
void BM_Query_Scan(benchmark::State &state)
{
    QuerySession session(std::string("SELECT * FROM ") + kTable);
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    TskQuery &query = *session.query;
    std::int64_t rows = 0;
    try {
        for (auto _ : state) {
            query.Open();
            for (query.First(); !query.Eof(); query.Next())
                ++rows;
            query.Close();
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Query_Scan)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Browse_Batch(benchmark::State &state)
{
    BrowseSession session;
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    TSKRemoteServerEngine &e = *session.engine;
    const std::uint32_t length = session.recordLength;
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

// Makes the Docs table: one record whose Body holds a BLOB of kBlobSize bytes.
bool MakeDocs(DatasetSession &session, std::string &error)
{
    TskDataDictionary dict(4096);
    dict.AddFile("BLOB File", "BLB", 4096, skftBLOB);
    dict.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    dict.AddField("Body", "", sktBLOB, 0, 0, false, nullptr);
    auto *engine = session.comms->ServerEngine();
    if (engine->TableBuild(session.database->DatabaseID(), true, "Docs", false, dict) != 0) {
        error = "cannot build the Docs table";
        return false;
    }
    session.table->Close();
    session.table->SetTableName("Docs");
    session.table->Open();
    session.table->Append();
    std::string content(kBlobSize, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + (i >> 12));
    session.table->FieldByName("Body")->SetAsString(content);
    session.table->Post();
    return true;
}

// A 5 MB BLOB through the dataset's BLOB stream: one record's BLOB read whole per iteration.
void BM_Blob_Read(benchmark::State &state)
{
    DatasetSession session(kTable);
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    Bytes content(kBlobSize);
    std::int64_t rows = 0;
    try {
        std::string error;
        if (!Data().docsMade && !MakeDocs(session, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        Data().docsMade = true;
        TskTable &table = *session.table;
        table.Close();
        table.SetTableName("Docs");
        table.Open();
        TField *body = table.FieldByName("Body");
        for (auto _ : state) {
            std::unique_ptr<TStream> stream = table.CreateBlobStream(body, bmRead);
            if (stream->Read(content.data(), kBlobSize) != kBlobSize) {
                state.SkipWithError("short read");
                break;
            }
            ++rows;
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
    state.SetBytesProcessed(rows * kBlobSize);
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Blob_Read)->UseRealTime()->MeasureProcessCPUTime();

bool Exchange(int fd, std::uint8_t *buffer, std::size_t size, std::size_t most, bool sending)
{
    for (std::size_t done = 0; done < size;) {
        const std::size_t part = std::min(size - done, most);
        const ssize_t n = sending ? ::send(fd, buffer + done, part, MSG_NOSIGNAL)
                                  : ::recv(fd, buffer + done, part, 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The floor of a BLOB read: what one piece of it costs on the wire alone. A plain socket pair on
// loopback, one exchange at a time: the client sends a request block of 96 bytes and reads a
// reply of 64000 bytes (a piece as the BLOB stream asks for it) in reads of at most one block
// (24576 bytes), its socket set up as the client library sets up its own (both buffers of 32 KB,
// Nagle's algorithm on); the other end answers as sk2server's sockets do (TCP_NODELAY, the
// system's buffers), the whole reply in one send. Its bytes per second are BM_Blob_Read's pair.
void BM_Blob_RawRoundTrip(benchmark::State &state)
{
    constexpr std::size_t kRequest = 96;
    constexpr std::size_t kReply = 64000;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(server, 1) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (server >= 0)
            ::close(server);
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    std::thread answer([server] {
        const int fd = ::accept(server, nullptr, nullptr);
        if (fd < 0)
            return;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Bytes request(kRequest), reply(kReply, 0x5A);
        while (Exchange(fd, request.data(), kRequest, kRequest, false) &&
               Exchange(fd, reply.data(), kReply, kReply, true)) {
        }
        ::close(fd);
    });
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = skcSocketBufferSize;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    Bytes request(kRequest, 0x5A), reply(kReply);
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect on loopback");
    } else {
        for (auto _ : state) {
            if (!Exchange(client, request.data(), kRequest, kRequest, true) ||
                !Exchange(client, reply.data(), kReply, skcMaxWinsockMsgSize, false)) {
                state.SkipWithError("the exchange ended");
                break;
            }
        }
    }
    ::close(client);
    ::shutdown(server, SHUT_RDWR); // an accept still waiting (no connection came) returns
    answer.join();
    ::close(server);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kReply));
}
BENCHMARK(BM_Blob_RawRoundTrip)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
