// Someone guesses a user's password from one address; the real user logs in from another
// address at once, while the guesser's next attempt is held back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dispatch_test_support.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;

class LoginGuessingTest : public DispatchFixture {
protected:
    quvaro_test::TestServerOptions ServerOptions() override
    {
        quvaro_test::TestServerOptions o = Listening("Guessed", {{"alice", "secret"}});
        // Two failures are free; after them an answer waits a minute, far longer than any
        // client waits for one.
        o.network = [](NetworkOptions &network) {
            network.loginThrottle.freeFailures = 2;
            network.loginThrottle.freeAddressFailures = 2;
            network.loginThrottle.firstDelay = 60s;
            network.loginThrottle.maxDelay = 60s;
        };
        return o;
    }
};

TEST_F(LoginGuessingTest, TheRealUserIsNotHeldBackByAGuesserElsewhere)
{
    constexpr const char *kGuesser = "127.0.0.2";
    for (int i = 0; i < 3; ++i) {
        SocketPort guess;
        ASSERT_TRUE(guess.Connect(skcTCPPort, kGuesser));
        EXPECT_FALSE(guess.Login("alice", "guess" + std::to_string(i)));
    }
    // The guesser's next attempt is held back.
    SocketPort held;
    ASSERT_TRUE(held.Connect(skcTCPPort, kGuesser));
    ASSERT_TRUE(held.Send(held.wire.Attach("alice")));

    // The real user, from an address that has not failed, gets in at once and works.
    SocketPort real;
    ASSERT_TRUE(real.Connect());
    ASSERT_TRUE(real.Login("alice", "secret"));
    Calls calls(real);
    EXPECT_NE(calls.SessionAndDatabase(), 0u);
    WireTestClient::Message reply;
    EXPECT_FALSE(held.NextReply(reply, 0ms));
    EXPECT_FALSE(held.closed);
}

} // namespace
} // namespace sk2test
