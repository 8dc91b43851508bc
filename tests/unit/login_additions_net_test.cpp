// The login's request for the wire additions against a server built to the protocol alone (a
// listening transport of this process, on loopback inside a private network namespace): one
// that answers it as it answers every message it does not know, one that never answers it and
// one that hangs up on it. Each login stands, takes no addition, and its next request is
// answered; a login waits for the request a couple of seconds at most, whatever its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "helpers/transport_support.h"
#include "skclreng.h"
#include "skunits.h"

namespace {

using namespace transport_test;
using Clock = std::chrono::steady_clock;

class LoginAdditions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skInit();
        listener = new TestListener(ptTCPIP);
        listener->transport->SetServerName("QUVTEST");
        listener->transport->SetState(sksStarted);
    }
    static void TearDownTestSuite()
    {
        delete listener;
        listener = nullptr;
        skFinish();
    }
    void TearDown() override { listener->plugin->additions = AdditionsAnswer::Unknown; }

    static TestListener *listener;
};
TestListener *LoginAdditions::listener = nullptr;

TEST_F(LoginAdditions, ALoginStandsAndIsAnsweredWhateverTheServerDoesWithTheRequest)
{
    // The client's own time-out is long: a login that waited for it would wait 20 s.
    constexpr std::int32_t kClientTimeout = 20000;
    struct Case {
        const char *name;
        AdditionsAnswer answer;
        int logins; // attaches the listener sees
    };
    const Case cases[] = {
        {"answered as unknown", AdditionsAnswer::Unknown, 1},
        {"never answered", AdditionsAnswer::Silent, 1},
        // Logged on again, without asking this time.
        {"hung up on", AdditionsAnswer::HangUp, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        listener->plugin->additions = c.answer;
        const int asked = listener->plugin->additionsAsked.load();
        const std::size_t attaches = listener->Attaches();

        TskComponentPtr<TskLegacyTransport> transport(new TskLegacyTransport(nullptr));
        TskComponentPtr<TSKRemoteServerEngine> engine(new TSKRemoteServerEngine(nullptr));
        transport->SetProtocol(ptTCPIP);
        transport->SetServerName("QUVTEST@" + listener->transport->AddressPart());
        engine->SetTransport(transport.get());
        transport->SetState(sksStarted);
        engine->SetState(sksStarted);

        TskClientID clientID = 0;
        TskWord32 hash = kPasswordHash;
        const auto start = Clock::now();
        ASSERT_EQ(engine->ClientAdd(clientID, "alice", "alice", kClientTimeout, hash), 0);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Well before the client's own time-out (the bound is 2 s).
        EXPECT_LT(waited, kClientTimeout / 2);
        EXPECT_EQ(listener->plugin->additionsAsked.load(), asked + 1);
        EXPECT_EQ(listener->Attaches(), attaches + c.logins);

        TSKProxyClient *client = nullptr;
        ASSERT_EQ(engine->CheckClientHandle(clientID, client), 0);
        EXPECT_EQ(client->WireAdditions(), 0u);
        const std::vector<std::uint8_t> sent = {1, 2, 3};
        TskDataMessagePtr reply;
        EXPECT_EQ(client->SendAndWait(kEcho, 5000, sent.data(), 3, 0, reply), 0);
        ASSERT_TRUE(reply);
        const auto body = reply->Body();
        EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.end()), sent);
        EXPECT_EQ(engine->ClientRemove(clientID), 0);
        engine.reset();
        transport.reset();
    }
}

} // namespace
