// What sk2server's limits hold against a client that pushes them, measured in figures:
//   BM_Login_GuessesFromManyAddresses  wrong passwords for one user from 4 300 loopback
//       addresses (two rounds of 20 s at most, eight guessers at once, each waiting for its
//       answer as long as a client would) against the sk2server program: the
//       guesses whose password was tried per second in the second round, and the slowest login
//       of the real user (from an address where they logged in before) meanwhile. Arg 0 is the
//       program of this build; Arg 1 the program QUVARO_BASELINE_SK2SERVER names (an earlier
//       build, for the figure before a change), skipped without one.
//   BM_Log_LargestWhileStatementsOverlap  one writer and three clients running 7-second SQL
//       statements in turn, each starting before the one before it ends, for 60 s: the
//       database's log at its largest and after the readers have gone, against its bound. Arg 0
//       with the bound as it ships; Arg 1 with the bound switched off (the checkpoints alone).
// Run with tests/netns-run (the first takes the fixed ports); interleave the pairs with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixed_ports.h"
#include "server/wire_test_client.h"
#include "server_program.h"
#include "skhash.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// One connection to the server from a loopback address of its own, speaking raw blocks.
class Peer {
public:
    explicit Peer(const std::string &source)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(skcTCPPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
              ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool Send(const Bytes &bytes)
    {
        return ok_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(bytes.size());
    }
    // The next reply within Wait; false when none came (or the server hung up).
    bool Next(sk2test::WireTestClient::Message &reply, std::chrono::milliseconds wait)
    {
        const Clock::time_point end = Clock::now() + wait;
        while (wire.replies.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0 || !wire.Feed(buffer, static_cast<std::size_t>(n)))
                return false;
        }
        return wire.PopReply(reply);
    }
    // A login as User with Password: whether it got in.
    bool Login(const std::string &user, const std::string &password)
    {
        sk2test::WireTestClient::Message reply;
        if (!Send(wire.Attach(user)) || !Next(reply, 10s) || reply.header.ErrorCode != 0 ||
            !wire.ApplyAttachReply(reply, ElfHash(password)))
            return false;
        return Send(wire.Request(sknmCheckSecure, {})) && Next(reply, 10s) &&
               reply.header.ErrorCode == 0;
    }

    sk2test::WireTestClient wire;

private:
    int fd_ = -1;
    bool ok_ = false;
};

std::string GuesserAddress(int n)
{
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

void BM_Login_GuessesFromManyAddresses(benchmark::State &state)
{
    std::string program = quvaro_test::ServerProgram::DefaultProgram();
    if (state.range(0) == 1) {
        const char *baseline = std::getenv("QUVARO_BASELINE_SK2SERVER");
        if (baseline == nullptr || *baseline == 0) {
            state.SkipWithError("QUVARO_BASELINE_SK2SERVER names no program");
            return;
        }
        program = baseline;
    }
    constexpr int kAddresses = 4300;
    constexpr int kGuessers = 8;
    double triedPerSecond = 0, tried = 0, realMs = 0;
    for (auto _ : state) {
        bench::ReleaseFixedPorts();
        quvaro_test::ServerFolder folder(
            {.aliases = {"Main"}, .users = {{"alice", "secret"}}, .prefix = "sk2bench-login-"});
        quvaro_test::ServerProgram server({}, program);
        if (!server.Start(quvaro_test::ServeArguments(folder)) || !server.WaitListening()) {
            state.SkipWithError("the server program does not start");
            return;
        }
        {
            Peer home("127.0.0.1");
            if (!home.Login("alice", "secret")) {
                state.SkipWithError("the real user cannot log in");
                return;
            }
        }
        std::atomic<int> triedInRound{0};
        double slowest = 0;
        Clock::time_point roundStart;
        for (int round = 0; round < 2; ++round) {
            std::atomic<int> next{0};
            triedInRound = 0;
            roundStart = Clock::now();
            // A round ends when every address has guessed, or after 20 s: a throttled round
            // would take hours.
            const Clock::time_point roundEnd = roundStart + 20s;
            std::vector<std::thread> guessers;
            for (int g = 0; g < kGuessers; ++g)
                guessers.emplace_back([&] {
                    for (int i = next++; i < kAddresses && Clock::now() < roundEnd; i = next++) {
                        Peer guess(GuesserAddress(i));
                        sk2test::WireTestClient::Message reply;
                        // A patient guesser: it waits as long as a client would.
                        if (!guess.Send(guess.wire.Attach("alice")) || !guess.Next(reply, 10s) ||
                            reply.header.ErrorCode != 0)
                            continue; // held back or refused: no password tried
                        guess.wire.ApplyAttachReply(reply, ElfHash(std::string("guess")));
                        guess.Send(guess.wire.Request(sknmCheckSecure, {}));
                        if (!guess.Next(reply, 5s) || reply.header.ErrorCode != 0)
                            ++triedInRound;
                    }
                });
            // The real user logs in four times in the second round.
            for (int n = 1; round == 1 && n <= 4; ++n) {
                while (next.load() < n * kAddresses / 5 && Clock::now() < roundStart + n * 4s)
                    std::this_thread::sleep_for(5ms);
                const Clock::time_point at = Clock::now();
                Peer home("127.0.0.1");
                if (!home.Login("alice", "secret"))
                    state.SkipWithError("the real user was refused");
                slowest = std::max(
                    slowest, std::chrono::duration<double, std::milli>(Clock::now() - at).count());
            }
            for (std::thread &t : guessers)
                t.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - roundStart).count();
        tried = triedInRound.load();
        triedPerSecond = tried / seconds;
        realMs = slowest;
        server.Stop();
    }
    state.counters["tried_per_s"] = triedPerSecond;
    state.counters["tried_round2"] = tried;
    state.counters["real_login_max_ms"] = realMs;
}
BENCHMARK(BM_Login_GuessesFromManyAddresses)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

void BM_Log_LargestWhileStatementsOverlap(benchmark::State &state)
{
    using namespace sk2server;
    constexpr int kStatementMs = 7000;
    constexpr auto kRun = 60s;
    double largestMiB = 0, afterMiB = 0, boundMiB = 0, records = 0;
    for (auto _ : state) {
        quvaro_test::ServerFolder folder({.aliases = {"Main"}, .prefix = "sk2bench-log-"});
        EngineOptions options;
        options.log = [](const std::string &) {};
        if (state.range(0) == 1)
            options.logLimits.boundPages = INT_MAX;
        boundMiB = LogLimits{}.boundPages * 4096.0 / (1 << 20);
        std::string error;
        std::unique_ptr<ServerEngine> engine = ServerEngine::Create(folder.Root(), error, options);
        if (!engine) {
            state.SkipWithError(error.c_str());
            return;
        }
        const std::string logFile = folder.Root() + "/Main/skerry.db-wal";
        auto logMiB = [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(logFile, ec);
            return ec ? 0.0 : static_cast<double>(size) / (1 << 20);
        };
        // The table: a number and a text of 200 characters, keyed by both.
        TskDataDictionary dict(4096);
        dict.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("Text", "", sktShortString, 200, 0, false, nullptr);
        dict.AddIndex("ById", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
        dict.AddIndex("ByText", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, false);
        Bytes stream;
        dict.WriteToStream(stream);
        OwnerId owner = engine->Connect();
        std::uint32_t dbId = 0, cursorId = 0;
        engine->DatabaseOpenByAlias(owner, "Main", 1, 1, dbId);
        Database &db = *engine->FindDatabase(owner, dbId);
        db.TableBuild("Rows", stream, true, Deadline::In(5s));
        engine->TableOpen(owner, dbId, "Rows", "", 0, 1, 1, cursorId);
        Cursor &rows = *engine->FindCursor(owner, cursorId);

        std::atomic<bool> stop{false}, readersStop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            Bytes r(dict.RecordLength());
            for (int i = 0; !stop; ++i) {
                dict.InitRecord(r.data());
                Bytes text(dict.FieldLength(1), 0);
                const std::string value =
                    std::to_string(i * 7919 % 1000003) + std::string(190, 'x');
                text[0] = static_cast<std::uint8_t>(value.size());
                std::copy(value.begin(), value.end(), text.begin() + 1);
                dict.SetRecordField(1, r.data(), text.data());
                if (rows.RecordInsert(LockType::None, r, Deadline::In(20s)) == 0)
                    ++written;
            }
        });
        std::vector<std::thread> readers;
        for (int n = 0; n < 3; ++n)
            readers.emplace_back([&, n] {
                std::this_thread::sleep_for(std::chrono::milliseconds(n * kStatementMs / 3));
                OwnerId own = engine->Connect();
                std::uint32_t id = 0;
                engine->DatabaseOpenByAlias(own, "Main", 0, 1, id);
                Database &mine = *engine->FindDatabase(own, id);
                while (!readersStop) {
                    SqlStatement stmt(mine, kStatementMs, engine->Sql());
                    std::string message;
                    std::unique_ptr<Cursor> result;
                    if (stmt.Prepare("SELECT count(*) FROM Rows, (WITH RECURSIVE c(x) AS (SELECT "
                                     "1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)",
                                     message) == 0)
                        stmt.Execute(Deadline::In(30s), result, message);
                }
                engine->Disconnect(own);
            });
        double largest = 0;
        const Clock::time_point end = Clock::now() + kRun;
        while (Clock::now() < end) {
            largest = std::max(largest, logMiB());
            std::this_thread::sleep_for(10ms);
        }
        readersStop = true;
        for (std::thread &t : readers)
            t.join();
        // The writer goes on alone for a few seconds: a log that can start again does.
        std::this_thread::sleep_for(5s);
        largest = std::max(largest, logMiB());
        afterMiB = logMiB();
        stop = true;
        writer.join();
        engine->Disconnect(owner);
        largestMiB = largest;
        records = written.load();
    }
    state.counters["log_largest_MiB"] = largestMiB;
    state.counters["log_after_MiB"] = afterMiB;
    state.counters["bound_MiB"] = boundMiB;
    state.counters["records_written"] = records;
}
BENCHMARK(BM_Log_LargestWhileStatementsOverlap)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

} // namespace
