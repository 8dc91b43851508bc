// One request that its server never answers, timed (bench/request_wait_bench.cpp starts it beside
// a listening transport): connects a client transport to ADDRESS (name@ip), attaches, sends one
// request of message $0C12 with a time-out of TIMEOUT milliseconds and prints the request's
// result code and the milliseconds until its wait ended. It uses nothing of the client library
// that an earlier build lacks, so that the same file built against that build's library gives
// the figures of its wait (QUVARO_BASELINE_WAIT_CLIENT).
// Usage: sk2_wait_client ADDRESS TIMEOUT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sklllgcy.h"
#include "skunits.h"

namespace {

constexpr std::uint32_t kNeverAnswered = 0x0C12;
constexpr TskWord32 kHash = 0x600DF00D;

void Discard(std::int32_t, TskResult, const std::uint8_t *, std::int32_t, void *)
{
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sk2_wait_client ADDRESS TIMEOUT\n");
        return 2;
    }
    const std::int32_t timeout = std::atoi(argv[2]);
    try {
        skInit();
        TskComponentPtr<TskLegacyTransport> client(new TskLegacyTransport(nullptr));
        client->SetProtocol(ptTCPIP);
        client->SetServerName(argv[1]);
        client->SetState(sksStarted);
        std::uint32_t clientID = 0;
        if (const TskResult code = client->ConnectAndAttach("bench", kHash, 5000, clientID)) {
            std::fprintf(stderr, "sk2_wait_client: cannot attach (%d)\n", code);
            return 1;
        }
        const std::uint8_t body[4] = {};
        const auto start = std::chrono::steady_clock::now();
        const TskResult code = client->Request(0, clientID, kNeverAnswered, timeout, body,
                                               sizeof body, Discard, nullptr);
        const auto waited = std::chrono::steady_clock::now() - start;
        std::printf("%d %lld\n", code,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        std::fflush(stdout);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sk2_wait_client: %s\n", e.what());
        return 1;
    }
}
