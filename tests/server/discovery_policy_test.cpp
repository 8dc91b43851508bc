// Who the server's discovery answers, and how often.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/discovery.h"

using namespace sk2server;
using std::chrono::milliseconds;

namespace {

std::uint32_t ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

TEST(DiscoveryPolicyTest, AskerMayConnect)
{
    // This machine: loopback, 192.168.1.10/24 and 10.0.0.5/8.
    const std::vector<LocalNetwork> nets = {
        {ip("127.0.0.1"), ip("255.0.0.0")},
        {ip("192.168.1.10"), ip("255.255.255.0")},
        {ip("10.0.0.5"), ip("255.0.0.0")},
    };
    struct Case {
        const char *asker;
        const char *listen;
        bool answered;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", true},
        {"192.168.1.20", "127.0.0.1", false}, // a loopback server cannot be reached from there
        // This machine asking from its own LAN address (its broadcasts leave by the default
        // route): every server here is reachable, a loopback one through loopback.
        {"192.168.1.10", "127.0.0.1", true},
        {"10.0.0.5", "127.0.0.1", true},
        {"10.0.0.5", "192.168.1.10", true},
        {"192.168.1.10", "0.0.0.0", true},
        {"192.168.1.20", "0.0.0.0", true},
        {"10.200.3.4", "0.0.0.0", true},
        {"192.168.2.20", "0.0.0.0", false}, // not a local network
        {"8.8.8.8", "0.0.0.0", false},
        {"192.168.1.20", "192.168.1.10", true},
        {"10.200.3.4", "192.168.1.10", false}, // local, but not where the listener is
        {"127.0.0.1", "192.168.1.10", true},
        {"192.168.1.0", "0.0.0.0", false},   // the network's own number
        {"192.168.1.255", "0.0.0.0", false}, // its broadcast address
        {"0.0.0.0", "0.0.0.0", false},
        {"255.255.255.255", "0.0.0.0", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AskerMayConnect(ip(c.asker), ip(c.listen), nets), c.answered)
            << c.asker << " asking a server on " << c.listen;
}

TEST(DiscoveryPolicyTest, RateLimiterBurstAndRefill)
{
    DiscoveryRateLimits limits;
    limits.perAskerBurst = 3;
    limits.perAskerPerSecond = 10; // one more every 100 ms
    limits.totalBurst = 5;
    limits.totalPerSecond = 10;
    DiscoveryRateLimiter limiter(limits);
    auto t0 = DiscoveryRateLimiter::Clock::now();
    const std::uint32_t a = 1, b = 2, c = 3;

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.Allow(a, t0)) << i;
    EXPECT_FALSE(limiter.Allow(a, t0)); // a's burst is spent
    EXPECT_TRUE(limiter.Allow(b, t0));
    EXPECT_TRUE(limiter.Allow(b, t0));
    EXPECT_FALSE(limiter.Allow(c, t0)); // all five of the total are spent
    EXPECT_FALSE(limiter.Allow(a, t0 + milliseconds(50)));
    EXPECT_TRUE(limiter.Allow(a, t0 + milliseconds(110)));
    EXPECT_FALSE(limiter.Allow(a, t0 + milliseconds(120)));
    // After a long pause each bucket is full again, but no fuller.
    auto later = t0 + std::chrono::seconds(60);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.Allow(a, later)) << i;
    EXPECT_FALSE(limiter.Allow(a, later));
}

TEST(DiscoveryPolicyTest, RateLimiterForgetsIdleAskersToStayBounded)
{
    DiscoveryRateLimits limits;
    limits.perAskerBurst = 1;
    limits.perAskerPerSecond = 0.001;
    limits.totalBurst = 1e9;
    limits.totalPerSecond = 1e9;
    limits.maxAskers = 4;
    DiscoveryRateLimiter limiter(limits);
    auto t0 = DiscoveryRateLimiter::Clock::now();
    for (std::uint32_t asker = 1; asker <= 4; ++asker)
        EXPECT_TRUE(limiter.Allow(asker, t0 + milliseconds(asker)));
    EXPECT_FALSE(limiter.Allow(4, t0 + milliseconds(10)));
    // A fifth asker pushes out the one idle longest (1), which then starts afresh.
    EXPECT_TRUE(limiter.Allow(5, t0 + milliseconds(11)));
    EXPECT_TRUE(limiter.Allow(1, t0 + milliseconds(12)));
    EXPECT_FALSE(limiter.Allow(5, t0 + milliseconds(13)));
}

} // namespace
