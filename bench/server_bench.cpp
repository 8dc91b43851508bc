// The server over loopback: records read one at a time and in batches through a cursor,
// records inserted one at a time and in batches, and point updates by one and by many clients,
// each timed from the client's request to its reply; beside them the same batches inserted
// straight into SQLite; and the server's own part of a BLOB read. An sk2server runs in this
// process on the fixed port, so run the program inside tests/netns-run.
//
// The table is a customer-like record of about 120 bytes with three indexes (two for the
// batches); the databases live in the system's temporary folder (a real disk: inserts pay for
// durable commits).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_tables.h"
#include "dispatch/dispatcher.h"
#include "fixed_ports.h"
#include "skllprot.h"
#include "skllprotsock.h"
#include "skmsgcat.h"
#include "store/key_encoding.h"
#include "test_server.h"

namespace {

using namespace sk2server;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRows = 20000;
using bench::Customer;
using bench::Customers;

// The server with its database, made for the first of these benchmarks and kept while they
// follow one another.
struct BenchServer {
    BenchServer() : dict(Customers()), imports(bench::Imports())
    {
        // Without logins: the client logs in with an empty password.
        try {
            server.emplace(folder, quvaro_test::TestServerOptions{.name = "Bench"});
        } catch (const std::runtime_error &e) {
            throw std::runtime_error(std::string(e.what()) + " (run inside tests/netns-run)");
        }
        fill(server->Engine());
    }

    // Customers (read) and Inserts (written), Customers filled in one transaction.
    void fill(ServerEngine &engine)
    {
        OwnerId owner = engine.Connect();
        std::uint32_t dbId = 0;
        Bytes stream;
        dict->WriteToStream(stream);
        if (engine.DatabaseOpenByAlias(owner, "Bench", 1, 1, dbId) != 0)
            throw std::runtime_error("cannot open the database");
        Database *db = engine.FindDatabase(owner, dbId);
        for (const char *table : {"Customers", "Inserts"})
            if (db->TableBuild(table, stream, true, Deadline::In(std::chrono::seconds(5))) != 0)
                throw std::runtime_error("cannot build the tables");
        Bytes importStream;
        imports->WriteToStream(importStream);
        if (db->TableBuild("Imports", importStream, true, Deadline::In(std::chrono::seconds(5))) !=
            0)
            throw std::runtime_error("cannot build the tables");
        std::uint32_t cursorId = 0;
        engine.TableOpen(owner, dbId, "Customers", "", 0, 1, 1, cursorId);
        Cursor *cursor = engine.FindCursor(owner, cursorId);
        db->TransactionStart(Deadline::In(std::chrono::seconds(5)));
        for (int n = 0; n < kRows; ++n)
            cursor->RecordInsert(LockType::None, Customer(*dict, n), Deadline::Now());
        if (db->TransactionCommit() != 0)
            throw std::runtime_error("cannot fill the table");
        engine.Disconnect(owner);
    }

    quvaro_test::ServerFolder folder{{.aliases = {"Bench"}, .prefix = "sk2bench-"}};
    std::unique_ptr<TskDataDictionary> dict;
    std::unique_ptr<TskDataDictionary> imports;
    std::optional<quvaro_test::TestServer> server;
};

BenchServer &Shared()
{
    return bench::HoldFixedPorts<BenchServer>();
}

// A blocking client on one TCP connection, logged in without a password. Its socket is set up
// as the client library sets up its own (both buffers of skcSocketBufferSize bytes, Nagle's
// algorithm on), so that a batch of about 64 KB crosses as it does for Quvaro: more than the
// socket takes at once, its rest sent once the server has acknowledged the first part.
class Client {
public:
    Client()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(skcTCPPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = skcSocketBufferSize;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect");
        std::uint8_t attach[skcAttachRequestSize];
        EncodeAttachRequest("bench", 10000, attach);
        Reply reply = call(sknmAttach, Bytes(attach, attach + sizeof attach));
        TskAttachReply r;
        if (reply.error != 0 || !DecodeAttachReply(reply.body.data(), reply.body.size(), r))
            throw std::runtime_error("login refused");
        clientId_ = r.ClientID;
        BuildScrambleTable(AttachScrambleCode(r.ScrambleCode, 0, r.IsSecure), table_);
        keyed_ = true;
        if (call(sknmCheckSecure, {}).error != 0)
            throw std::runtime_error("login check refused");
    }
    ~Client() { ::close(fd_); }

    struct Reply {
        TskResult error = 0;
        Bytes body;
    };

    template <class Request> Reply Call(std::uint32_t msgId, const Request &request)
    {
        Bytes body;
        if (EncodeRequest(request, body) != 0)
            throw std::runtime_error("cannot encode a request");
        return call(msgId, body);
    }

    std::uint32_t Id(const Reply &r) const
    {
        if (r.error != 0 || r.body.size() < 4)
            throw std::runtime_error("refused: " + std::to_string(r.error));
        std::uint32_t v;
        std::memcpy(&v, r.body.data(), 4);
        return v;
    }

    // Session, database, and Table opened on its index 1.
    std::uint32_t OpenTable(const std::string &table)
    {
        std::uint32_t session = Id(Call(sknmSessionAdd, TskTimeoutRequest{10000}));
        Call(sknmSessionSetCurrent, TskSessionRequest{session});
        db = Id(Call(sknmDatabaseOpenByAlias, TskDatabaseOpenByAliasRequest{"Bench", 1, 1, 0}));
        return Id(Call(sknmTableOpen, TskTableOpenRequest{db, table, "", 1, 1, 1, 10000}));
    }

    std::uint32_t db = 0;
    // When not zero, requests go a byte at a time, this long apart.
    std::chrono::microseconds trickle{0};

private:
    Reply call(std::uint32_t msgId, const Bytes &body)
    {
        TskMsgHeader h;
        h.MsgID = msgId;
        h.ClientID = clientId_;
        h.RequestID = ++requestId_;
        h.Timeout = 10000;
        h.MsgType = skmtRequest;
        auto len = static_cast<std::int32_t>(body.size());
        out_.resize(MessageWireSize(len, skcMaxWinsockMsgSize));
        out_.resize(BuildMessage(h, body.data(), len, skcMaxWinsockMsgSize, out_.data(),
                                 keyed_ ? &table_ : nullptr));
        if (trickle.count() == 0) {
            if (::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(out_.size()))
                throw std::runtime_error("send failed");
        } else {
            for (std::size_t i = 0; i < out_.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(trickle);
                if (::send(fd_, out_.data() + i, 1, MSG_NOSIGNAL) != 1)
                    throw std::runtime_error("send failed");
            }
        }
        Reply reply;
        bool done = false;
        while (!done) {
            std::uint8_t buffer[65536];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("the server hung up");
            const std::uint8_t *p = buffer;
            std::size_t left = static_cast<std::size_t>(n);
            while (left > 0) {
                std::size_t taken = cutter_.Append(p, left);
                p += taken;
                left -= taken;
                cutter_.Cut([] {},
                            [&](std::uint8_t *block, std::int32_t blockLen) {
                                if (keyed_)
                                    ScrambleBlock(block, static_cast<std::size_t>(blockLen),
                                                  table_);
                                TskMsgHeader rh;
                                DecodeMsgHeader(block, static_cast<std::size_t>(blockLen), rh);
                                reply.error = rh.ErrorCode;
                                reply.body.insert(reply.body.end(), block + skcMsgHeaderSize,
                                                  block + blockLen);
                                done = rh.LastPart;
                                return true;
                            });
                if (cutter_.Broken() || taken == 0)
                    throw std::runtime_error("unreadable reply");
            }
        }
        return reply;
    }

    int fd_ = -1;
    std::uint32_t clientId_ = 0x00C0FFEE;
    std::uint32_t requestId_ = 0;
    bool keyed_ = false;
    TskScrambleTable table_{};
    TskStreamCutter cutter_{skcMaxWinsockMsgSize};
    Bytes out_;
};

// One record per request, with its bookmark size and record length, forward through the
// index of the customers' names; back to the start at the end.
void BM_Server_ReadNext(benchmark::State &state)
{
    BenchServer &server = Shared();
    Client client;
    std::uint32_t cursor = client.OpenTable("Customers");
    const std::uint32_t rl = server.dict->RecordLength();
    const std::uint32_t bs = server.dict->IndexBookmarkSize(1);
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto r = client.Call(sknmRecordGetNext, TskRecordReadRequest{cursor, rl, bs, 0});
        if (r.error == 0) {
            ++rows;
            benchmark::DoNotOptimize(r.body.data());
        } else {
            client.Call(sknmCursorSetToBegin, TskCursorRequest{cursor});
        }
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Server_ReadNext)->UseRealTime()->MeasureProcessCPUTime();

// A client that sends each request a byte at a time, the bytes 30 µs apart (a slow link, or a
// peer that means harm): one record read per iteration, as in BM_Server_ReadNext. Its counter
// server_processors is the processor time all the process's other threads (the server's) took
// while it ran, in processors: a connection thread that woke for each byte and slept again takes
// a small part of one; one that kept watching between the bytes would take a whole one.
void BM_Server_TrickledRequest(benchmark::State &state)
{
    BenchServer &server = Shared();
    Client client;
    std::uint32_t cursor = client.OpenTable("Customers");
    client.trickle = std::chrono::microseconds(30);
    // The pauses as asked for, not stretched by the system's default slack of 50 µs.
    const int slack = ::prctl(PR_GET_TIMERSLACK);
    ::prctl(PR_SET_TIMERSLACK, 1);
    const std::uint32_t rl = server.dict->RecordLength();
    const std::uint32_t bs = server.dict->IndexBookmarkSize(1);
    auto cpu = [](clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double process = cpu(CLOCK_PROCESS_CPUTIME_ID);
    const double thread = cpu(CLOCK_THREAD_CPUTIME_ID);
    const auto begun = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto r = client.Call(sknmRecordGetNext, TskRecordReadRequest{cursor, rl, bs, 0});
        if (r.error != 0)
            client.Call(sknmCursorSetToBegin, TskCursorRequest{cursor});
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const double others =
        (cpu(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpu(CLOCK_THREAD_CPUTIME_ID) - thread);
    ::prctl(PR_SET_TIMERSLACK, slack);
    state.counters["server_processors"] = others / elapsed;
}
BENCHMARK(BM_Server_TrickledRequest)->UseRealTime();

// As many records as one request may carry (65500 bytes of them).
void BM_Server_ReadBatch(benchmark::State &state)
{
    BenchServer &server = Shared();
    Client client;
    std::uint32_t cursor = client.OpenTable("Customers");
    const std::uint32_t rl = server.dict->RecordLength();
    const std::uint32_t wanted = skcMaxBatchBytes / rl;
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto r = client.Call(sknmRecordGetBatch, TskRecordGetBatchRequest{cursor, rl, wanted});
        if (r.error != 0 || r.body.size() < 8)
            state.SkipWithError("batch refused");
        std::uint32_t n = 0;
        std::memcpy(&n, r.body.data(), 4);
        rows += n;
        if (n < wanted)
            client.Call(sknmCursorSetToBegin, TskCursorRequest{cursor});
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    state.counters["rows/request"] = wanted;
}
BENCHMARK(BM_Server_ReadBatch)->UseRealTime();

// One record per request. Argument: records per transaction (1: each insert is its own
// durable commit; more: one commit for that many inserts).
void BM_Server_Insert(benchmark::State &state)
{
    BenchServer &server = Shared();
    Client client;
    std::uint32_t cursor = client.OpenTable("Inserts");
    const int perCommit = static_cast<int>(state.range(0));
    int n = 0, inTransaction = 0;
    for (auto _ : state) {
        if (perCommit > 1 && inTransaction == 0)
            client.Call(sknmTransactionStart, TskTransactionStartRequest{client.db, true});
        Bytes record = Customer(*server.dict, n++);
        auto r = client.Call(sknmRecordInsert,
                             TskRecordInsertRequest{cursor, 0, 0, TskByteView(record)});
        if (r.error != 0)
            state.SkipWithError("insert refused");
        if (perCommit > 1 && ++inTransaction == perCommit) {
            client.Call(sknmTransactionEnd, TskTransactionEndRequest{client.db, true});
            inTransaction = 0;
        }
    }
    if (inTransaction > 0)
        client.Call(sknmTransactionEnd, TskTransactionEndRequest{client.db, true});
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Server_Insert)->Arg(1)->Arg(100)->UseRealTime();

// What a table edit sends for one record: find it by key (BYID), read it with a write lock,
// modify it (which releases the lock); each modify is its own durable commit. With N client
// threads, each on its own connection and records of its own (so no record lock is contended),
// all writing to one database; items_per_second is the updates of all threads together.
void BM_Server_PointUpdate(benchmark::State &state)
{
    BenchServer &server = Shared();
    Client client;
    std::uint32_t cursor = client.OpenTable("Customers");
    const TskDataDictionary &d = *server.dict;
    const std::uint32_t rl = d.RecordLength();
    const std::uint32_t bs = d.IndexBookmarkSize(1);
    Bytes key(rl);
    std::uint32_t n = static_cast<std::uint32_t>(state.thread_index());
    const std::uint32_t step = static_cast<std::uint32_t>(state.threads());
    for (auto _ : state) {
        // The sample's IDs run from 1 to kRows.
        const std::uint32_t id = 1 + n % kRows;
        n += step;
        d.InitRecord(key.data());
        d.SetRecordField(0, key.data(), &id);
        auto found =
            client.Call(sknmRecordGetForKey,
                        TskRecordGetForKeyRequest{cursor, false, 1, 0, rl, bs, TskByteView(key)});
        auto read = client.Call(sknmRecordGet, TskRecordReadRequest{cursor, rl, bs, 2});
        if (found.error != 0 || read.error != 0 || read.body.size() < rl) {
            state.SkipWithError(("find or locked read refused: " + std::to_string(found.error) +
                                 " " + std::to_string(read.error))
                                    .c_str());
            break;
        }
        std::int64_t balance = static_cast<std::int64_t>(n) * 100;
        d.SetRecordField(4, read.body.data(), &balance);
        read.body.resize(rl);
        auto posted = client.Call(sknmRecordModify,
                                  TskRecordModifyRequest{cursor, bs, true, TskByteView(read.body)});
        if (posted.error != 0) {
            state.SkipWithError(("modify refused: " + std::to_string(posted.error)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Server_PointUpdate)->Threads(1)->Threads(16)->UseRealTime()->MeasureProcessCPUTime();

// What an import sends: batches of as many records as one request may carry (65500 bytes of
// them), all inside one transaction (committed after the timed loop), into an empty table with
// two indexes. It and its SQLite counterparts (BM_Sqlite_Insert, the records as a program of its
// own would keep them; BM_Sqlite_InsertKeyed, the floor of a server on SQLite) run the same
// number of batches, so that all end with tables of the same size.
int BatchRecords(const TskDataDictionary &d)
{
    return static_cast<int>(skcMaxBatchBytes / d.RecordLength());
}
constexpr int kDistinctBatches = 20;
constexpr int kImportBatches = 400;

// The records of the batches, made once: batch i holds the records from i times the batch's
// count on.
const std::vector<Bytes> &ImportBatches(const TskDataDictionary &d)
{
    static const std::vector<Bytes> batches = [&] {
        std::vector<Bytes> all;
        const int perBatch = BatchRecords(d);
        for (int b = 0; b < kDistinctBatches; ++b) {
            Bytes batch;
            for (int i = 0; i < perBatch; ++i) {
                Bytes r = Customer(d, b * perBatch + i);
                batch.insert(batch.end(), r.begin(), r.end());
            }
            all.push_back(std::move(batch));
        }
        return all;
    }();
    return batches;
}

void BM_Server_InsertBatch(benchmark::State &state)
{
    BenchServer &server = Shared();
    Client client;
    std::uint32_t cursor = client.OpenTable("Imports");
    const std::uint32_t rl = server.imports->RecordLength();
    const std::vector<Bytes> &batches = ImportBatches(*server.imports);
    const int perBatch = BatchRecords(*server.imports);
    if (client.Call(sknmTableEmpty, TskTableEmptyRequest{client.db, cursor, "Imports"}).error != 0)
        state.SkipWithError("cannot empty the table");
    if (client.Call(sknmTransactionStart, TskTransactionStartRequest{client.db, true}).error != 0)
        state.SkipWithError("no transaction");
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes &batch = batches[next++ % batches.size()];
        auto r =
            client.Call(sknmRecordInsertBatch,
                        TskRecordInsertBatchRequest{
                            cursor, rl, static_cast<std::uint32_t>(perBatch), TskByteView(batch)});
        if (r.error != 0 || r.body != Bytes(4 * static_cast<std::size_t>(perBatch), 0))
            state.SkipWithError("batch refused");
    }
    if (client.Call(sknmTransactionEnd, TskTransactionEndRequest{client.db, true}).error != 0)
        state.SkipWithError("commit failed");
    // Closed before the next repetition empties the table, which an open cursor would refuse.
    client.Call(sknmCursorClose, TskCursorRequest{cursor});
    state.SetItemsProcessed(state.iterations() * perBatch);
}
BENCHMARK(BM_Server_InsertBatch)->Iterations(kImportBatches)->UseRealTime();

// The timed frame of the SQLite floors: a fresh file at Path, set up by Setup, and in one
// transaction the rows of Batches (a batch an iteration, round again) through one prepared
// statement InsertSql, each row's values bound by Bind, a row per step; committed after the loop.
template <typename Row, typename BindRow>
void TimeSqliteInserts(benchmark::State &state, const std::string &path, const char *setup,
                       const char *insertSql, const std::vector<std::vector<Row>> &batches,
                       BindRow bind)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, (std::string(setup) + "BEGIN").c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, insertSql, -1, &insert, nullptr);
    std::size_t next = 0;
    for (auto _ : state) {
        for (const Row &row : batches[next++ % batches.size()]) {
            bind(insert, row);
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            sqlite3_reset(insert);
        }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        state.SkipWithError("commit failed");
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

// The same records straight into SQLite, as a program of its own would keep them: a column
// per field, the two indexes on the same fields, one prepared statement, one transaction, the
// server's durability settings (WAL, synchronous=FULL).
void BM_Sqlite_Insert(benchmark::State &state)
{
    BenchServer &server = Shared();
    const TskDataDictionary &d = *server.imports;
    const int perBatch = BatchRecords(d);
    struct Row {
        std::string name, city, phone, note;
        std::int64_t balance = 0;
        std::int32_t since = 0;
    };
    std::vector<std::vector<Row>> batches;
    for (const Bytes &images : ImportBatches(d)) {
        std::vector<Row> rows;
        for (int i = 0; i < perBatch; ++i) {
            const std::uint8_t *r = images.data() + static_cast<std::size_t>(i) * d.RecordLength();
            auto text = [&](int field) {
                const std::uint8_t *p = r + d.FieldOffset(field);
                return std::string(reinterpret_cast<const char *>(p + 1), p[0]);
            };
            Row row{text(1), text(2), text(3), text(6)};
            std::memcpy(&row.balance, r + d.FieldOffset(4), 8);
            std::memcpy(&row.since, r + d.FieldOffset(5), 4);
            rows.push_back(std::move(row));
        }
        batches.push_back(std::move(rows));
    }
    TimeSqliteInserts(state, server.folder.Path() + "/plain.db",
                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                      "CREATE TABLE customers(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, "
                      "city TEXT, phone TEXT, balance INTEGER, since INTEGER, note TEXT);"
                      "CREATE INDEX by_name ON customers(name COLLATE NOCASE, city COLLATE NOCASE);"
                      "CREATE INDEX by_since ON customers(since);",
                      "INSERT INTO customers(name, city, phone, balance, since, note) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                      batches, [](sqlite3_stmt *insert, const Row &row) {
                          sqlite3_bind_text(insert, 1, row.name.data(),
                                            static_cast<int>(row.name.size()), SQLITE_STATIC);
                          sqlite3_bind_text(insert, 2, row.city.data(),
                                            static_cast<int>(row.city.size()), SQLITE_STATIC);
                          sqlite3_bind_text(insert, 3, row.phone.data(),
                                            static_cast<int>(row.phone.size()), SQLITE_STATIC);
                          sqlite3_bind_int64(insert, 4, row.balance);
                          sqlite3_bind_int(insert, 5, row.since);
                          sqlite3_bind_text(insert, 6, row.note.data(),
                                            static_cast<int>(row.note.size()), SQLITE_STATIC);
                      });
    state.SetItemsProcessed(state.iterations() * perBatch);
}
BENCHMARK(BM_Sqlite_Insert)->Iterations(kImportBatches)->UseRealTime();

// The floor of a server that keeps its tables in SQLite: the same records straight into a table
// laid out as the server lays out Imports (the record image and one key column per index, each
// holding the server's own encoding of the record's key, indexed with the record number), with
// the server's file settings (WAL, synchronous=FULL, incremental auto-vacuum, the page cache of
// a write transaction): one prepared statement, a row per step, one transaction. The keys and
// the record numbers of the auto-increment field are made before the timed loop. Its pair is
// BM_Server_InsertBatch.
void BM_Sqlite_InsertKeyed(benchmark::State &state)
{
    BenchServer &server = Shared();
    const TskDataDictionary &d = *server.imports;
    const std::uint32_t length = d.RecordLength();
    std::vector<KeyPlan> plans(static_cast<std::size_t>(d.IndexCount()));
    for (std::int32_t i = 1; i < d.IndexCount(); ++i)
        if (KeyPlan::Make(d, i, plans[static_cast<std::size_t>(i)]) != 0) {
            state.SkipWithError("no key plan");
            return;
        }
    struct Row {
        Bytes image;
        std::string byName, bySince;
    };
    std::vector<std::vector<Row>> batches;
    std::uint32_t id = 0;
    for (const Bytes &images : ImportBatches(d)) {
        std::vector<Row> rows;
        for (std::size_t at = 0; at < images.size(); at += length) {
            Row row;
            row.image.assign(images.begin() + static_cast<std::ptrdiff_t>(at),
                             images.begin() + static_cast<std::ptrdiff_t>(at + length));
            ++id;
            d.SetRecordField(0, row.image.data(), &id);
            row.byName = plans[1].EncodeRecord(row.image);
            row.bySince = plans[2].EncodeRecord(row.image);
            rows.push_back(std::move(row));
        }
        batches.push_back(std::move(rows));
    }
    TimeSqliteInserts(state, server.folder.Path() + "/keyed.db",
                      "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL;"
                      "PRAGMA synchronous=FULL; PRAGMA cache_size=-32768;"
                      "CREATE TABLE t(recno INTEGER PRIMARY KEY AUTOINCREMENT, rec BLOB NOT NULL, "
                      "k1 BLOB NOT NULL, k2 BLOB NOT NULL);"
                      "CREATE INDEX t_k1 ON t(k1, recno);"
                      "CREATE INDEX t_k2 ON t(k2, recno);",
                      "INSERT INTO t(rec, k1, k2) VALUES(?1, ?2, ?3)", batches,
                      [](sqlite3_stmt *insert, const Row &row) {
                          sqlite3_bind_blob(insert, 1, row.image.data(),
                                            static_cast<int>(row.image.size()), SQLITE_STATIC);
                          sqlite3_bind_blob(insert, 2, row.byName.data(),
                                            static_cast<int>(row.byName.size()), SQLITE_STATIC);
                          sqlite3_bind_blob(insert, 3, row.bySince.data(),
                                            static_cast<int>(row.bySince.size()), SQLITE_STATIC);
                      });
    state.SetItemsProcessed(state.iterations() * BatchRecords(d));
}
BENCHMARK(BM_Sqlite_InsertKeyed)->Iterations(kImportBatches)->UseRealTime();

// The server's own part of reading a BLOB, without the network: one piece of 64000 bytes (what a
// client asks for at a time) per iteration, answered by the dispatcher as a connection's thread
// has it answered (the request decoded, the bytes read from the file, the reply encoded),
// through a BLOB of 5 MB and round again. Its bytes per second are what the storage path could
// serve if the network cost nothing (compare with BM_Blob_Read's).
void BM_Server_BlobRead(benchmark::State &state)
{
    constexpr std::uint32_t kPiece = 64000;
    constexpr std::uint32_t kSize = 5000000;
    BenchServer &server = Shared();
    Dispatcher &dispatcher = server.server->GetDispatcher();
    const ClientInfo client{.clientId = 0x0B10B, .userName = "bench", .peerAddress = "bench"};
    dispatcher.ConnectionOpened(client);
    auto call = [&](std::uint32_t msgId, const auto &request) {
        Bytes body;
        if (EncodeRequest(request, body) != 0)
            throw std::runtime_error("cannot encode a request");
        return dispatcher.Handle(client, IncomingRequest{msgId, 1, 10000, body});
    };
    auto id = [](const Reply &r) {
        if (r.errorCode != 0 || r.body.size() < 4)
            throw std::runtime_error("refused: " + std::to_string(r.errorCode));
        std::uint32_t v;
        std::memcpy(&v, r.body.data(), 4);
        return v;
    };
    try {
        TskDataDictionary dict(4096);
        dict.AddFile("BLOB File", "BLB", 4096, skftBLOB);
        dict.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("Body", "", sktBLOB, 0, 0, false, nullptr);
        Bytes stream;
        dict.WriteToStream(stream);
        const std::uint32_t session = id(call(sknmSessionAdd, TskTimeoutRequest{10000}));
        call(sknmSessionSetCurrent, TskSessionRequest{session});
        const std::uint32_t db =
            id(call(sknmDatabaseOpenByAlias, TskDatabaseOpenByAliasRequest{"Bench", 1, 1, 10000}));
        if (call(sknmTableBuild, TskTableBuildRequest{db, true, "Docs", TskByteView(stream)})
                .errorCode != 0)
            throw std::runtime_error("cannot build the table");
        const std::uint32_t cursor =
            id(call(sknmTableOpen, TskTableOpenRequest{db, "Docs", "", 0, 1, 1, 10000}));
        const Reply made = call(sknmBlobCreate, TskCursorRequest{cursor});
        if (made.errorCode != 0 || made.body.size() != 8)
            throw std::runtime_error("cannot make a BLOB");
        TskBlobNumber number;
        std::memcpy(number.Words.data(), made.body.data(), 8);
        Bytes piece(kPiece);
        for (std::uint32_t at = 0; at < kSize; at += kPiece) {
            for (std::uint32_t i = 0; i < kPiece; ++i)
                piece[i] = static_cast<std::uint8_t>((at + i) * 7 + ((at + i) >> 12));
            const std::uint32_t n = std::min(kPiece, kSize - at);
            if (call(sknmBlobWrite,
                     TskBlobWriteRequest{cursor, number, at, TskByteView(piece.data(), n)})
                    .errorCode != 0)
                throw std::runtime_error("cannot write the BLOB");
        }
        Bytes record(dict.RecordLength());
        dict.InitRecord(record.data());
        dict.SetRecordField(1, record.data(), number.Words.data());
        if (call(sknmRecordInsert, TskRecordInsertRequest{cursor, 0, 0, TskByteView(record)})
                .errorCode != 0)
            throw std::runtime_error("cannot insert the record");
        std::uint32_t offset = 0;
        for (auto _ : state) {
            const Reply r = call(sknmBlobRead, TskBlobReadRequest{cursor, number, offset, kPiece});
            if (r.errorCode != 0 || r.body.size() != 4 + std::min(kPiece, kSize - offset)) {
                state.SkipWithError("read refused");
                break;
            }
            offset += kPiece;
            if (offset >= kSize) {
                offset = 0;
                call(sknmBlobFree, TskBlobFreeRequest{cursor, number, true});
            }
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
    dispatcher.ConnectionClosed(client.clientId);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_Server_BlobRead)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
