// Round trips over loopback TCP: a raw socket ping-pong of the bytes one request block and its
// reply take on the wire, beside the same request through the client transport against a
// listening transport (each with its own thread), and a 64000-byte message each way. Needs the
// fixed port 25445, so it runs inside tests/netns-run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixed_ports.h"
#include "skllcomm.h"
#include "sklllgcy.h"
#include "skllprot.h"
#include "skunits.h"

namespace {

constexpr std::uint32_t kEcho = 0x0C10;
constexpr std::int32_t kRequestData = 64; // a small request: one block of 96 bytes
constexpr std::int32_t kLargeData = 64000;
constexpr TskWord32 kHash = 0x600DF00D;

// Answers the check request and echoes everything else.
class EchoPlugin : public TskBaseCommandPlugin {
public:
    EchoPlugin() : TskBaseCommandPlugin(nullptr) {}
    bool HandleMessage(TskTransportMessage &message) override
    {
        TskBaseTransport::ThreadReply(message.MsgID, 0, message.Data.data(),
                                      static_cast<std::int32_t>(message.Data.size()));
        return true;
    }
};

// A logged-in client transport and its listener, made for the first transport benchmark and
// kept while they follow one another.
struct TransportPair {
    TskComponentPtr<TskLegacyTransport> listener;
    TskComponentPtr<TskBaseCommandHandler> handler;
    TskComponentPtr<EchoPlugin> plugin;
    TskComponentPtr<TskLegacyTransport> client;
    std::uint32_t clientID = 0;
    bool ok = false;

    TransportPair()
    {
        skInit();
        listener.reset(new TskLegacyTransport(nullptr));
        handler.reset(new TskBaseCommandHandler(nullptr));
        plugin.reset(new EchoPlugin);
        handler->AddPlugin(plugin.get());
        listener->SetProtocol(ptTCPIP);
        listener->SetMode(sktmListen);
        listener->SetCommandHandler(handler.get());
        listener->OnAddClient = [](TskBaseTransport *, const std::string &, std::int32_t,
                                   std::int32_t, TskWord32 &hash, std::uint32_t &id,
                                   std::int32_t &error, bool &secure, std::int32_t &version) {
            static std::atomic<std::uint32_t> ids{100};
            hash = kHash;
            id = ids++;
            error = 0;
            secure = true;
            version = 20500;
        };
        listener->SetState(sksStarted);
        client.reset(new TskLegacyTransport(nullptr));
        client->SetProtocol(ptTCPIP);
        client->SetServerName("BENCH@" + listener->AddressPart());
        client->SetState(sksStarted);
        ok = client->ConnectAndAttach("bench", kHash, 5000, clientID) == 0;
    }
    ~TransportPair()
    {
        // The client hangs up before the listener stops, and the listener stops before its
        // command handler goes.
        client.reset();
        listener.reset();
    }
};

TransportPair &Pair()
{
    return bench::HoldFixedPorts<TransportPair>();
}

void Discard(std::int32_t, TskResult, const std::uint8_t *, std::int32_t, void *)
{
}

void RoundTrips(benchmark::State &state, std::int32_t size)
{
    TransportPair &pair = Pair();
    if (!pair.ok) {
        state.SkipWithError("no transport connection (run inside tests/netns-run)");
        return;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size), 0x5A);
    for (auto _ : state) {
        TskResult result = pair.client->Request(0, pair.clientID, kEcho, 5000, data.data(), size,
                                                Discard, nullptr);
        if (result != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size * 2);
}

void BM_RoundTrip_Transport(benchmark::State &state)
{
    RoundTrips(state, kRequestData);
}
BENCHMARK(BM_RoundTrip_Transport)->UseRealTime();

void BM_RoundTrip_Transport64K(benchmark::State &state)
{
    RoundTrips(state, kLargeData);
}
BENCHMARK(BM_RoundTrip_Transport64K)->UseRealTime()->MeasureProcessCPUTime();

bool ReadAll(int fd, std::uint8_t *buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, buffer + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The same bytes over a plain socket pair on loopback: the client writes a request block and
// reads the reply block; a thread on the other end answers each one.
void BM_RoundTrip_RawSocket(benchmark::State &state)
{
    const std::size_t block = skcMsgHeaderSize + kRequestData;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(server, 1) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(server);
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    std::thread echo([server, size = block] {
        int fd = ::accept(server, nullptr, nullptr);
        std::vector<std::uint8_t> buffer(size);
        while (fd >= 0 && ReadAll(fd, buffer.data(), size))
            ::send(fd, buffer.data(), size, MSG_NOSIGNAL);
        if (fd >= 0)
            ::close(fd);
    });
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
    std::vector<std::uint8_t> buffer(block, 0x5A);
    for (auto _ : state) {
        ::send(client, buffer.data(), block, MSG_NOSIGNAL);
        if (!ReadAll(client, buffer.data(), block)) {
            state.SkipWithError("echo ended");
            break;
        }
    }
    ::close(client);
    echo.join();
    ::close(server);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRequestData * 2);
    // The pair of BM_Dataset_Scan's rows_per_second: a row read in one round trip can go no
    // faster than this.
    state.counters["round_trips_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip_RawSocket)->UseRealTime();

} // namespace
