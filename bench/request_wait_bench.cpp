// How long a request that its server never answers keeps its caller waiting. A client (the
// program sk2_wait_client, a process of its own as a user's Quvaro is) sends one request with a
// time-out of 2 s to a listening transport that never answers it, and that either says nothing
// meanwhile (BM_Request_Unanswered_Silent) or, once the client has been quiet for a second,
// sends it the bare keep-alive value every second, as a server does after its spell of quiet
// (BM_Request_Unanswered_KeepAlives). The time is the client's own measure of its wait; a wait
// still going after 60 s is cut there (the client is killed, counter "cut" 1). baseline:1 runs,
// in place of this build's client, the one named by QUVARO_BASELINE_WAIT_CLIENT (the same source
// built against another revision of the library), and is skipped without it. Needs the fixed
// port 25445: run inside tests/netns-run,
//   tests/netns-run build/release/bin/sk2_bench --benchmark_filter=Request_Unanswered
//       --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixed_ports.h"
#include "skllcomm.h"
#include "sklllgcy.h"
#include "skllprotbase.h"
#include "skunits.h"

extern char **environ;

namespace {

constexpr std::uint32_t kNeverAnswered = 0x0C12; // sk2_wait_client's request
constexpr TskWord32 kHash = 0x600DF00D;
constexpr std::int32_t kTimeout = 2000;
constexpr int kCutMs = 60000;

// Answers the check request and everything else but the request the client times.
class NeverAnswer : public TskBaseCommandPlugin {
public:
    NeverAnswer() : TskBaseCommandPlugin(nullptr) {}
    bool HandleMessage(TskTransportMessage &message) override
    {
        if (message.MsgID != kNeverAnswered)
            TskBaseTransport::ThreadReply(message.MsgID, 0, nullptr, 0);
        return true;
    }
};

// The listening transport on the fixed port; with KeepAlives it sends a quiet client the
// keep-alive value every second from its first second of quiet on, for ever.
template <bool KeepAlives> struct Listener {
    TskComponentPtr<TskLegacyTransport> transport;
    TskComponentPtr<TskBaseCommandHandler> handler;
    TskComponentPtr<NeverAnswer> plugin;

    Listener()
    {
        skInit();
        transport.reset(new TskLegacyTransport(nullptr));
        handler.reset(new TskBaseCommandHandler(nullptr));
        plugin.reset(new NeverAnswer);
        handler->AddPlugin(plugin.get());
        transport->SetProtocol(ptTCPIP);
        transport->SetMode(sktmListen);
        transport->SetCommandHandler(handler.get());
        transport->OnAddClient = [](TskBaseTransport *, const std::string &, std::int32_t,
                                    std::int32_t, TskWord32 &hash, std::uint32_t &id,
                                    std::int32_t &error, bool &secure, std::int32_t &version) {
            static std::uint32_t ids = 100;
            hash = kHash;
            id = ids++;
            error = 0;
            secure = true;
            version = 20500;
        };
        if (KeepAlives) {
            transport->SetState(sksInitializing);
            transport->ProtocolObject()->SetKeepAliveInterval(1000);
            transport->ProtocolObject()->SetLastMsgInterval(1000);
            transport->ProtocolObject()->SetKeepAliveRetries(1000000);
        }
        transport->SetState(sksStarted);
    }
    ~Listener() { transport.reset(); }
};

// Runs Program against Address; the milliseconds its request waited, or -1 (Why says why).
// A wait that reaches kCutMs is ended there by killing the client (Cut).
double TimeClient(const std::string &program, const std::string &address, bool &cut,
                  std::string &why)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why = "no pipe";
        return -1;
    }
    std::string timeout = std::to_string(kTimeout);
    std::string addressArg = address;
    std::string programArg = program;
    char *argv[] = {programArg.data(), addressArg.data(), timeout.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        why = "cannot start " + program;
        return -1;
    }
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    cut = false;
    for (;;) {
        const auto left =
            std::chrono::milliseconds(kCutMs) - (std::chrono::steady_clock::now() - start);
        const int leftMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (leftMs <= 0) {
            cut = true;
            break;
        }
        pollfd readable{out[0], POLLIN, 0};
        if (::poll(&readable, 1, leftMs) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos)
            break;
    }
    if (cut)
        ::kill(pid, SIGKILL);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (cut)
        return kCutMs;
    int code = 0;
    long long waited = 0;
    if (std::sscanf(line.c_str(), "%d %lld", &code, &waited) != 2) {
        why = "the client ended without its figure";
        return -1;
    }
    if (code != 288) {
        why = "the request ended with " + std::to_string(code) + ", not 288";
        return -1;
    }
    return static_cast<double>(waited);
}

template <bool KeepAlives> void Unanswered(benchmark::State &state)
{
    std::string program;
    if (state.range(0) == 0) {
        program =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sk2_wait_client")
                .string();
    } else if (const char *baseline = std::getenv("QUVARO_BASELINE_WAIT_CLIENT")) {
        program = baseline;
    } else {
        state.SkipWithError("no QUVARO_BASELINE_WAIT_CLIENT");
        return;
    }
    Listener<KeepAlives> &listener = bench::HoldFixedPorts<Listener<KeepAlives>>();
    const std::string address = "BENCH@" + listener.transport->AddressPart();
    bool cut = false;
    for (auto _ : state) {
        std::string why;
        const double ms = TimeClient(program, address, cut, why);
        if (ms < 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(ms / 1000);
    }
    state.counters["cut"] = cut ? 1 : 0;
}

void BM_Request_Unanswered_Silent(benchmark::State &state)
{
    Unanswered<false>(state);
}
void BM_Request_Unanswered_KeepAlives(benchmark::State &state)
{
    Unanswered<true>(state);
}
BENCHMARK(BM_Request_Unanswered_Silent)
    ->ArgName("baseline")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Request_Unanswered_KeepAlives)
    ->ArgName("baseline")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
