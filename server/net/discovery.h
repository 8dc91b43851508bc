// The server's answer to discovery: a UDP socket on the request port that answers each
// well-formed request from a client that could reach the listener, at a bounded rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skwire.h"

namespace sk2server {

// An IPv4 network of this machine (address and mask in host byte order).
struct LocalNetwork {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
};

// The IPv4 networks of this machine's interfaces that are up.
std::vector<LocalNetwork> LocalNetworks();

// Whether a client at Asker could connect to a listener on ListenAddress (host byte order;
// 0 = every address): a client on this machine (a loopback asker, or one asking from any of
// the machine's own addresses) always can; any other only on a network the listener is
// reachable on, so a loopback-only server answers this machine alone.
bool AskerMayConnect(std::uint32_t asker, std::uint32_t listenAddress,
                     const std::vector<LocalNetwork> &networks);

struct DiscoveryRateLimits {
    double perAskerBurst = 10;
    double perAskerPerSecond = 5;
    double totalBurst = 100;
    double totalPerSecond = 50;
    std::size_t maxAskers = 4096; // askers remembered; the longest idle make room
};

// Token buckets, one per asker and one for all: a flood of requests (from anyone, or with
// forged senders) cannot turn the server into a source of traffic.
class DiscoveryRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit DiscoveryRateLimiter(const DiscoveryRateLimits &limits = {}) : limits_(limits) {}
    // True when a request from Asker at Now may be answered (and counts it).
    bool Allow(std::uint32_t asker, Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };
    static void refill(Bucket &bucket, double burst, double perSecond, Clock::time_point now);

    DiscoveryRateLimits limits_;
    Bucket total_;
    bool totalStarted_ = false;
    std::map<std::uint32_t, Bucket> askers_;
};

struct DiscoverySettings {
    // One reply per name (a test program may give several).
    std::vector<std::string> names;
    // The network name in the reply: the address clients connect to.
    std::string netName;
    // The TCP listener's address ("0.0.0.0" for all): who gets an answer, and the address
    // the answer comes from.
    std::string listenAddress = "127.0.0.1";
    std::uint16_t requestPort = skcUDPServerPort;
    std::uint16_t replyPort = skcUDPClientPort;
    DiscoveryRateLimits limits;
};

class DiscoveryResponder {
public:
    using Logger = std::function<void(const std::string &line)>;

    DiscoveryResponder(DiscoverySettings settings, Logger logger);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder &) = delete;
    DiscoveryResponder &operator=(const DiscoveryResponder &) = delete;

    // Opens the request socket and answers on a thread of its own; False with a message.
    bool Start(std::string &error);
    void Stop();

    std::uint64_t RepliesSent() const { return repliesSent_; }
    std::uint64_t RequestsIgnored() const { return ignored_; }

private:
    void loop();
    void handle(const std::uint8_t *data, std::size_t size, std::uint32_t asker);

    DiscoverySettings settings_;
    Logger logger_;
    std::uint32_t listenAddress_ = 0; // host byte order
    int socket_ = -1;                 // receives requests
    int replySocket_ = -1;            // sends replies (from the listener's address)
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    DiscoveryRateLimiter limiter_;
    std::vector<LocalNetwork> networks_;
    std::chrono::steady_clock::time_point networksRead_;
    std::atomic<std::uint64_t> repliesSent_{0};
    std::atomic<std::uint64_t> ignored_{0};
};

// The network name a server listening on Address gives in discovery: that address, or for
// 0.0.0.0 the first address of an interface that is up and not loopback (127.0.0.1 if none).
std::string DiscoveryNetName(const std::string &listenAddress);

} // namespace sk2server
