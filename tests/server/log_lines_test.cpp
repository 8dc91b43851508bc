// What the server's log lines make of text from a peer, and how often lines of one kind pass.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log.h"

using namespace sk2server;
using Clock = LogLimiter::Clock;
using namespace std::chrono_literals;

namespace {

TEST(LogLinesTest, PeerTextIsQuotedWithEveryControlCharacterEscaped)
{
    struct Case {
        std::string ansi;
        std::string shown;
    };
    const Case cases[] = {
        {"alice", "'alice'"},
        {"", "''"},
        {"evil\nsk2server: user 'root' logged in",
         "'evil\\x0Ask2server: user \\'root\\' logged in'"},
        {"\x1B[2J\x1B]0;owned\x07", "'\\x1B[2J\\x1B]0;owned\\x07'"},
        {"tab\there\r", "'tab\\x09here\\x0D'"},
        {"back\\slash", "'back\\\\slash'"},
        {"del\x7F", "'del\\x7F'"},
        {"J\xFCrgen", "'J\xC3\xBCrgen'"}, // code page letter shown as UTF-8
        {"\x80uro", "'\xE2\x82\xAC"
                    "uro'"},                       // 0x80 is the euro sign in the code page
        {"c1\x81\x8D\x9D", "'c1\\x81\\x8D\\x9D'"}, // bytes the code page leaves undefined
        {std::string("nul\0x", 5), "'nul\\x00x'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Quoted(c.ansi), c.shown);
}

TEST(LogLinesTest, LimiterLetsABurstPassPerKeyAndCountsTheRest)
{
    LogLimiter limiter(2, 60s);
    const Clock::time_point t0 = Clock::now();
    std::string line;
    auto allow = [&](const std::string &key, std::chrono::seconds at) {
        line = "failed";
        return limiter.Allow(key, t0 + at, line);
    };
    EXPECT_TRUE(allow("A", 0s));
    EXPECT_TRUE(allow("A", 1s));
    EXPECT_FALSE(allow("A", 2s));
    EXPECT_FALSE(allow("A", 3s));
    // Another key has its own burst.
    EXPECT_TRUE(allow("B", 3s));
    EXPECT_EQ(line, "failed");
    // A new window: the next line says how many were held back.
    EXPECT_TRUE(allow("A", 61s));
    EXPECT_EQ(line, "failed (2 more like it not logged)");
    EXPECT_TRUE(allow("A", 62s));
    EXPECT_EQ(line, "failed");
}

TEST(LogLinesTest, LimiterForgetsTheQuietestKeyWhenFull)
{
    LogLimiter limiter(1, 60s, 2);
    const Clock::time_point t0 = Clock::now();
    std::uint64_t held = 0;
    EXPECT_TRUE(limiter.Allow("A", t0, held));
    EXPECT_TRUE(limiter.Allow("B", t0 + 1s, held));
    EXPECT_FALSE(limiter.Allow("B", t0 + 2s, held));
    // C takes A's place; A comes back as new.
    EXPECT_TRUE(limiter.Allow("C", t0 + 3s, held));
    EXPECT_TRUE(limiter.Allow("A", t0 + 4s, held));
    EXPECT_EQ(held, 0u);
}

} // namespace
