// Quvaro's side of the PostgreSQL pairs (scripts/measure-pg-pairs runs PostgreSQL's beside it,
// interleaved): the sk2server program on loopback TCP, as PostgreSQL's server is, and clients
// through the client library.
//   BM_Pair_PointRead/1, BM_Pair_PointUpdate/1 and /16: that many client processes
//       (bench/client/pair_client.cpp) each for QUVARO_PAIR_SECONDS (default 10) locate records
//       chosen at random by key in the table "Customers" of QUVARO_PAIR_ROWS (default 100 000)
//       records with three indexes, and read them, or read each with a write lock, change it
//       and post it, its own durable commit; steps_per_second is all clients' steps together.
//       For the updates, flushes_per_second is the server's flushes (its threads' fdatasync and
//       fsync calls, counted by the kernel's syscall tracepoints where this program may read
//       them, as root: 0 elsewhere) over the same time.
//   BM_Pair_FloorRead/1, BM_Pair_FloorUpdate/1 and /16: the floor that the protocol's own
//       exchange sets to those steps: the same requests and replies, byte for byte in size and
//       one after another as the client library sends them (a locate: the search by key and the
//       record read again; an update: those, the read with a lock, the change and the record
//       read again after it), over bare loopback sockets between a thread per client and a
//       thread per connection that answers at once; the change is answered once a flush of a
//       log (a page and its frame header written, then fdatasync, on the server folder's file
//       system) covers it, the changes ready together sharing one flush, one flush at a time,
//       as the server shares them. Same counters.
//   BM_Pair_InsertBatch: QUVARO_PAIR_INSERT_ROWS (default 200 000) records appended through the
//       client library's batch insert, as the import appends, in one transaction, into the empty
//       table "Imports" with two secondary indexes (BYNAME, case-insensitive, and BYSINCE).
// QUVARO_PAIR_CSV_DIR names a folder the same rows are written to for PostgreSQL, without their
// IDs: customers.csv and imports.csv. Needs the fixed ports: run the program inside
// tests/netns-run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_tables.h"
#include "dispatch/server_engine.h"
#include "fixed_ports.h"
#include "pair_chain.h"
#include "server_program.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skmsgcat.h"
#include "skunits.h"
#include "skwire.h"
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

// The flushes (fdatasync and fsync calls) of the threads a process has now, from the kernel's
// syscall tracepoints, one counter per thread and call. Where they cannot be read (not root, no
// tracefs), none is open and the count is 0.
class FlushCounter {
public:
    explicit FlushCounter(pid_t pid)
    {
        for (const char *call : {"fdatasync", "fsync"}) {
            std::ifstream idFile(std::string("/sys/kernel/tracing/events/syscalls/sys_enter_") +
                                 call + "/id");
            unsigned long long id = 0;
            if (!(idFile >> id))
                continue;
            for (const auto &task : std::filesystem::directory_iterator(
                     "/proc/" + std::to_string(pid) + "/task", ignored_)) {
                perf_event_attr attr{};
                attr.type = PERF_TYPE_TRACEPOINT;
                attr.size = sizeof attr;
                attr.config = id;
                const long fd =
                    ::syscall(SYS_perf_event_open, &attr, std::atoi(task.path().filename().c_str()),
                              -1, -1, PERF_FLAG_FD_CLOEXEC);
                if (fd >= 0)
                    fds_.push_back(static_cast<int>(fd));
            }
        }
    }
    ~FlushCounter()
    {
        for (int fd : fds_)
            ::close(fd);
    }
    FlushCounter(const FlushCounter &) = delete;
    FlushCounter &operator=(const FlushCounter &) = delete;

    // The calls so far (a thread that has ended keeps its count).
    double Count() const
    {
        std::uint64_t sum = 0;
        for (int fd : fds_) {
            std::uint64_t value = 0;
            if (::read(fd, &value, sizeof value) == sizeof value)
                sum += value;
        }
        return static_cast<double>(sum);
    }

private:
    std::error_code ignored_;
    std::vector<int> fds_;
};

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
    double steps = 0, slowest = 0, refused = 0, flushes = 0;
    for (auto _ : state) {
        for (int i = 0; i < clients; ++i)
            started.push_back(StartClient({mode, std::to_string(PairSeconds()),
                                           std::to_string(1000 + i), std::to_string(PairRows())}));
        for (const Client &c : started)
            if (ReadLine(c).rfind("ready", 0) != 0)
                failure = "a client did not log in";
        // Every client has its connection thread now.
        const FlushCounter flushed(Shared().server->Pid());
        const double flushedBefore = flushed.Count();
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
        }
        // Each client has given its figures: what the server flushes from now on is not theirs.
        flushes += flushed.Count() - flushedBefore;
        for (const Client &c : started) {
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
    state.counters["flushes_per_second"] = flushes / slowest;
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

// The floor: the same exchange over bare sockets.

// One request and its reply, their sizes on the wire; Durable: the reply waits for the flush of
// a change.
struct Exchange {
    std::size_t request = 0;
    std::size_t reply = 0;
    bool durable = false;
};

// The requests of one step, as the client library sends them for a record of "Customers" read
// on its index BYID (the size of each reply and request from the protocol's own encoders).
std::vector<Exchange> StepExchanges(bool update)
{
    const std::unique_ptr<TskDataDictionary> dict = bench::Customers();
    const std::uint32_t length = dict->RecordLength();
    const std::uint32_t bookmarkSize = dict->IndexBookmarkSize(1);
    const std::vector<std::uint8_t> record(length), bookmark(bookmarkSize);
    // A message's bytes on the wire: its header and its body (the code says which encoder).
    auto onWire = [](TskResult rc, const TskMessageBody &body) {
        if (rc != 0)
            throw std::runtime_error("a message of the floor could not be encoded");
        return static_cast<std::size_t>(skcMsgHeaderSize) + body.size();
    };
    TskMessageBody body;
    const std::size_t recordReply =
        onWire(EncodeReply(TskRecordReply{record, bookmark}, body), body);
    auto request = [&](const auto &message) { return onWire(EncodeRequest(message, body), body); };
    // The record read again at the cursor, and the read with a lock.
    const Exchange read{request(TskRecordReadRequest{1, length, bookmarkSize, 0}), recordReply};
    const Exchange lockedRead{request(TskRecordReadRequest{1, length, bookmarkSize, 2}),
                              recordReply};
    const Exchange byKey{
        request(TskRecordGetForKeyRequest{1, false, 1, 0, length, bookmarkSize, record}),
        recordReply};
    if (!update)
        return {byKey, read};
    const Exchange change{request(TskRecordModifyRequest{1, 0, true, record}),
                          onWire(EncodeReply(TskNoBody{}, body), body), true};
    return {byKey, read, lockedRead, change, read};
}

bool SendAll(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int fd, std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The log of the floor's changes: a frame (a page and its header, as the server's log has them)
// written at the next place of a file used again from its start once it holds 1 000 frames (as
// a log restarted after its checkpoint), and made durable by flushes that cover every frame
// written before them, one flush at a time.
class FloorLog {
public:
    explicit FloorLog(const std::string &path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), path_(path)
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot make " + path);
    }
    ~FloorLog()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // Returns once the frame written for this change is on disk.
    bool Commit()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::vector<std::uint8_t> frame(kFrame, 0x5A);
        const auto at = static_cast<off_t>(kHeader + written_ % kFrames * kFrame);
        if (::pwrite(fd_, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size()))
            return false;
        const std::uint64_t mine = ++written_;
        while (durable_ < mine) {
            if (flushing_) {
                flushEnded_.wait(lock);
                continue;
            }
            flushing_ = true;
            const std::uint64_t covers = written_;
            lock.unlock();
            const bool flushed = ::fdatasync(fd_) == 0;
            lock.lock();
            flushing_ = false;
            ++flushes_;
            if (flushed)
                durable_ = covers;
            flushEnded_.notify_all();
            if (!flushed)
                return false;
        }
        return true;
    }
    double Flushes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<double>(flushes_);
    }

private:
    static constexpr std::size_t kHeader = 32, kFrame = 24 + 4096, kFrames = 1000;
    const int fd_;
    const std::string path_;
    std::mutex mutex_;
    std::condition_variable flushEnded_;
    std::uint64_t written_ = 0, durable_ = 0, flushes_ = 0;
    bool flushing_ = false;
};

// Clients threads take turns with a thread each on the other end of a loopback socket, each
// for the pair's seconds; sets the steps a second of them all and the log's flushes a second.
void RunFloor(benchmark::State &state, bool update, int clients)
{
    const std::vector<Exchange> step = StepExchanges(update);
    const char *tmp = std::getenv("TMPDIR");
    FloorLog log(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sk2floor-" +
                 std::to_string(::getpid()) + ".log");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressLength = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
        ::listen(listener, clients) ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &addressLength)) {
        if (listener >= 0)
            ::close(listener);
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    const auto seconds = std::chrono::duration<double>(PairSeconds());
    std::atomic<long long> steps{0};
    std::atomic<bool> failed{false};
    double took = 0, flushes = 0;
    for (auto _ : state) {
        // The server's side: a thread per connection, both sides with TCP_NODELAY as the
        // server and the client library have it.
        std::vector<std::thread> threads;
        std::vector<int> sockets;
        for (int i = 0; i < clients; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0 ||
                ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                failed = true;
                if (client >= 0)
                    ::close(client);
                break;
            }
            const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (served < 0) {
                failed = true;
                ::close(client);
                break;
            }
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            sockets.push_back(client);
            sockets.push_back(served);
            threads.emplace_back([&, served] {
                std::vector<std::uint8_t> buffer(256);
                for (;;)
                    for (const Exchange &e : step) {
                        buffer.resize(std::max(e.request, e.reply));
                        if (!ReceiveAll(served, buffer.data(), e.request))
                            return;
                        if (e.durable && !log.Commit()) {
                            failed = true;
                            return;
                        }
                        if (!SendAll(served, buffer.data(), e.reply))
                            return;
                    }
            });
        }
        const double flushedBefore = log.Flushes();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < sockets.size(); i += 2)
            callers.emplace_back([&, client = sockets[i]] {
                std::vector<std::uint8_t> buffer(256);
                const auto end = std::chrono::steady_clock::now() + seconds;
                long long done = 0;
                while (std::chrono::steady_clock::now() < end && !failed) {
                    for (const Exchange &e : step) {
                        buffer.resize(std::max(e.request, e.reply));
                        if (!SendAll(client, buffer.data(), e.request) ||
                            !ReceiveAll(client, buffer.data(), e.reply)) {
                            failed = true;
                            break;
                        }
                    }
                    ++done;
                }
                steps += done;
            });
        for (std::thread &t : callers)
            t.join();
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        flushes = log.Flushes() - flushedBefore;
        // The callers' ends hang up; each server thread then sees its stream end.
        for (std::size_t i = 0; i < sockets.size(); i += 2)
            ::shutdown(sockets[i], SHUT_RDWR);
        for (std::thread &t : threads)
            t.join();
        for (int fd : sockets)
            ::close(fd);
    }
    ::close(listener);
    if (failed || took <= 0) {
        state.SkipWithError("the floor's exchange failed");
        return;
    }
    state.counters["steps_per_second"] = static_cast<double>(steps) / took;
    state.counters["flushes_per_second"] = flushes / took;
    state.counters["clients"] = clients;
}

void BM_Pair_FloorRead(benchmark::State &state)
{
    RunFloor(state, false, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Pair_FloorRead)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Pair_FloorUpdate(benchmark::State &state)
{
    RunFloor(state, true, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Pair_FloorUpdate)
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
