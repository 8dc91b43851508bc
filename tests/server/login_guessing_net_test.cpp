// Someone guesses a user's password, from one address or from thousands of them (loopback is all
// of 127.0.0.0/8: each guess binds its socket to an address of its own); the real user logs in
// from an address where they logged in before at once, while the guesses are held back or
// refused. A name that exists and one that does not are held back alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_test_support.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr TskResult kTooManyConnections = 15522;

// What became of one login attempt with a wrong password.
enum class Guess {
    Tried,   // the server took the guess and checked it (and refused it)
    Held,    // no answer within the short wait the guesser gives it
    Refused, // refused at once, the password never tried
};

const char *NameOf(Guess g)
{
    return g == Guess::Tried ? "tried" : g == Guess::Held ? "held" : "refused";
}

// One wrong login as User from the loopback address Source.
Guess GuessOnce(const std::string &source, const std::string &user,
                std::chrono::milliseconds wait = 300ms)
{
    SocketPort port;
    if (!port.Connect(skcTCPPort, source.c_str())) {
        ADD_FAILURE() << "cannot connect from " << source;
        return Guess::Refused;
    }
    WireTestClient::Message reply;
    if (!port.Send(port.wire.Attach(user)) || !port.NextReply(reply, wait))
        return Guess::Held;
    if (reply.header.ErrorCode != 0) {
        EXPECT_EQ(reply.header.ErrorCode, kTooManyConnections) << source;
        return Guess::Refused;
    }
    // The check under a wrong password's table: the server hangs up.
    EXPECT_TRUE(port.wire.ApplyAttachReply(reply, ElfHash(std::string("guess"))));
    EXPECT_TRUE(port.Send(port.wire.Request(sknmCheckSecure, {})));
    EXPECT_TRUE(port.WaitClosed());
    return Guess::Tried;
}

// The N-th of many loopback addresses, none of them 127.0.0.1.
std::string Address(int n)
{
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

class LoginGuessingTest : public DispatchFixture {
protected:
    quvaro_test::TestServerOptions ServerOptions() override
    {
        quvaro_test::TestServerOptions o = Listening("Guessed", {{"alice", "secret"}});
        // Two failures are free; after them an answer waits a minute, far longer than any
        // client waits for one, and a name guessed at answers once per 20 s from addresses
        // where it never logged in.
        o.network = [this](NetworkOptions &network) {
            LoginThrottleSettings &t = network.loginThrottle;
            t.freeFailures = 2;
            t.freeAddressFailures = 10;
            t.firstDelay = 60s;
            t.maxDelay = 60s;
            t.nameTurn = 20s;
            t.freeServerFailures = freeServerFailures_;
            t.serverWindow = 600s;
            t.serverTurn = 10s;
        };
        return o;
    }

    int freeServerFailures_ = 1000;
};

TEST_F(LoginGuessingTest, TheRealUserIsNotHeldBackByAGuesserElsewhere)
{
    constexpr const char *kGuesser = "127.0.0.2";
    constexpr const char *kHome = "127.0.0.3";
    {
        SocketPort before;
        ASSERT_TRUE(before.Connect(skcTCPPort, kHome));
        ASSERT_TRUE(before.Login("alice", "secret"));
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(GuessOnce(kGuesser, "alice"), Guess::Tried) << i;
    // The guesser's next attempt is held back.
    SocketPort held;
    ASSERT_TRUE(held.Connect(skcTCPPort, kGuesser));
    ASSERT_TRUE(held.Send(held.wire.Attach("alice")));

    // The real user, from where they logged in before, gets in at once and works.
    SocketPort real;
    ASSERT_TRUE(real.Connect(skcTCPPort, kHome));
    ASSERT_TRUE(real.Login("alice", "secret"));
    Calls calls(real);
    EXPECT_NE(calls.SessionAndDatabase(), 0u);
    WireTestClient::Message reply;
    EXPECT_FALSE(held.NextReply(reply, 0ms));
    EXPECT_FALSE(held.closed);
}

TEST_F(LoginGuessingTest, NamesThatExistAndNamesThatDoNotAreHeldBackAlike)
{
    // From an address of its own, each name is guessed three times, and then once more; then
    // once from a fresh address. What each attempt meets must not tell which name exists.
    const std::vector<std::string> names = {"alice", "nobody"};
    std::vector<std::vector<Guess>> met(names.size());
    for (int step = 0; step < 5; ++step) {
        for (std::size_t n = 0; n < names.size(); ++n) {
            const std::string from =
                step < 4 ? "127.0.2." + std::to_string(n + 1) : "127.0.3." + std::to_string(n + 1);
            met[n].push_back(GuessOnce(from, names[n]));
        }
    }
    auto text = [](const std::vector<Guess> &guesses) {
        std::string s;
        for (Guess g : guesses)
            s += std::string(NameOf(g)) + " ";
        return s;
    };
    EXPECT_EQ(text(met[0]), text(met[1]));
    EXPECT_EQ(text(met[0]), "tried tried tried held held ");
}

TEST_F(LoginGuessingTest, GuessesFromThousandsOfAddressesAreBoundedWhileTheUserLogsIn)
{
    // Once 4 failures are in, the server as a whole answers once per 10 s as well.
    freeServerFailures_ = 4;
    struct Case {
        const char *what;
        bool oneName; // every guess as alice; else a name of its own per address
    };
    const Case cases[] = {
        {"one user guessed at from 4300 addresses", true},
        {"4300 names from 4300 addresses", false},
    };
    constexpr int kAddresses = 4300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server (and throttle) for each case.
        server_->Stop();
        server_->Start();
        {
            SocketPort before;
            ASSERT_TRUE(before.Connect(skcTCPPort, "127.0.0.1"));
            ASSERT_TRUE(before.Login("alice", "secret"));
        }
        // Eight guessers at once, each taking the next address.
        std::atomic<int> next{0}, tried{0}, held{0}, refused{0};
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> guessers;
        for (int g = 0; g < 8; ++g)
            guessers.emplace_back([&] {
                for (int i = next++; i < kAddresses; i = next++) {
                    const std::string user = c.oneName ? "alice" : "user" + std::to_string(i);
                    switch (GuessOnce(Address(i), user, 100ms)) {
                    case Guess::Tried:
                        ++tried;
                        break;
                    case Guess::Held:
                        ++held;
                        break;
                    case Guess::Refused:
                        ++refused;
                        break;
                    }
                }
            });
        // Meanwhile the real user, from where they logged in before, is never held back.
        for (int round = 1; round <= 4; ++round) {
            while (next.load() < round * 1000)
                std::this_thread::sleep_for(10ms);
            SocketPort real;
            ASSERT_TRUE(real.Connect(skcTCPPort, "127.0.0.1"));
            EXPECT_TRUE(real.Login("alice", "secret")) << "after " << next.load() << " guesses";
        }
        for (std::thread &t : guessers)
            t.join();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        // The free failures, the guesses already on their way when the last of them came in
        // (one per guesser), then one turn per 10 s at most (the server's), and a turn that was
        // free when the run began.
        EXPECT_LE(tried.load(), 5 + 8 + static_cast<int>(seconds / 10) + 1)
            << tried.load() << " guesses tried in " << seconds << " s";
        EXPECT_EQ(tried + held + refused, kAddresses);
    }
}

} // namespace
} // namespace sk2test
