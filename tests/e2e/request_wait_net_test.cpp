// How long the data access components wait for sk2server's answer: a server that keeps the
// connection alive but answers nothing is given the request's time-out, however many
// keep-alives cross meanwhile, and only the server's word that it works on the request holds a
// request longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client_tree.h"
#include "keep_alive_tap.h"
#include "skdbbase.h"
#include "skllexcp.h"
#include "skmsgcat.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The result code a data access call raised; 0 when it raised nothing.
template <class F> TskResult CodeOf(F &&call)
{
    try {
        call();
    } catch (const EskDatabaseError &e) {
        return e.ErrorCode();
    } catch (const EskException &e) {
        return e.ErrorCode();
    }
    return 0;
}

class RequestWaitTest : public ::testing::Test {
protected:
    // The sample database under the name Demo; the server says a word to a quiet client after
    // 300 ms and then on every tick of 100 ms (a hundred times before it gives up on it).
    RequestWaitTest()
        : folder({.demo = sk2server::DemoSize{200, 10, 10, 0},
                  .users = {{kUser, kPassword}},
                  .prefix = "sk2wait-"})
    {
        quvaro_test::TestServerOptions options;
        options.root = folder.Root();
        options.usersFile = folder.UsersFile();
        options.network = [](sk2server::NetworkOptions &network) {
            network.keepAliveInterval = 100;
            network.lastMsgInterval = 300;
            network.keepAliveRetries = 100;
        };
        server = std::make_unique<TestServer>(options);
    }

    // The chain to the Demo database through Tap, each request given TimeoutMs.
    std::unique_ptr<Tree> Client(const quvaro_test::KeepAliveTap &tap, std::int32_t timeoutMs)
    {
        auto tree = std::make_unique<Tree>("Waiting", "Demo");
        tree->engine->SetServerName(tap.ServerName(kServerName));
        tree->engine->SetTimeOut(timeoutMs);
        return tree;
    }

    quvaro_test::ServerFolder folder;
    std::unique_ptr<TestServer> server;
};

TEST_F(RequestWaitTest, KeepAlivesAfterAQuietSpellDoNotHoldACountTheServerNeverAnswers)
{
    // The client ticks every 5 s, the server every 100 ms: while the count waits, the server
    // says a word ten times a second and the client answers on its tick. A count the server
    // takes but never answers still fails at the time-out and the margin.
    quvaro_test::KeepAliveTap tap;
    std::unique_ptr<Tree> client = Client(tap, 6000);
    TComponentPtr<TskTable> table(new TskTable(nullptr));
    table->SetSessionName(client->SessionName());
    table->SetDatabaseName(client->DatabaseName());
    table->SetTableName("Customers");
    table->Open();
    ASSERT_EQ(table->RecordCount(), 200);
    ASSERT_TRUE(PumpUntil([&] { return tap.FromServer() >= 3; }, 3000)) << "no quiet spell";

    server->Hooks().dropReplies = true;
    std::atomic<bool> ended{false};
    // Should the wait outlast any time-out, the network goes and ends it.
    std::thread watchdog([&] {
        const auto start = Clock::now();
        while (!ended.load() && MsSince(start) < 20000)
            std::this_thread::sleep_for(10ms);
        if (!ended.load())
            tap.Cut();
    });
    const int fromServer = tap.FromServer();
    const int fromClient = tap.FromClients();
    const auto start = Clock::now();
    EXPECT_EQ(CodeOf([&] { table->RecordCount(); }), 288);
    const std::int64_t waited = MsSince(start);
    ended = true;
    EXPECT_GE(tap.FromServer() - fromServer, 30);
    EXPECT_GE(tap.FromClients() - fromClient, 1);
    watchdog.join();
    server->Hooks().dropReplies = false;
    EXPECT_GE(waited, 6450);
    EXPECT_LT(waited, 8000);
    table->Close();
}

TEST_F(RequestWaitTest, ACommitTheServerWorksOnPastItsTimeOutIsDoneOnlyWhereNoticesWereGranted)
{
    // The server takes three times the time-out of 1000 ms over a commit, saying meanwhile that
    // it works on it. A login granted work notices waits and hears that the commit is done; one
    // refused the additions (as by a server built to the protocol alone, which sends bare
    // keep-alives) gives up at the time-out and the margin and cannot tell the outcome.
    struct Case {
        const char *name;
        bool refused;
        TskResult code; // 0: committed
        std::int64_t atLeastMs;
        std::int64_t belowMs;
    };
    const Case cases[] = {
        {"notices granted", false, 0, 3000, 5000},
        {"additions refused", true, 288, 1450, 2500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server->Hooks().refuseWireAdditions = c.refused;
        Tree tree("Commit", "Demo");
        tree.engine->SetTimeOut(1000);
        tree.database->Open();
        tree.database->StartTransaction();
        server->ObserveRequests(
            [this](std::uint32_t, std::uint32_t msgId, std::span<const std::uint8_t>) {
                server->Hooks().replyDelayMs = msgId == sknmTransactionEnd ? 3000 : 0;
            });
        TskResult code = 0;
        bool unknown = false;
        const auto start = Clock::now();
        try {
            tree.database->Commit();
        } catch (const EskCommitOutcomeUnknown &e) {
            unknown = true;
            code = e.ErrorCode();
        } catch (const EskDatabaseError &e) {
            code = e.ErrorCode();
        }
        const std::int64_t waited = MsSince(start);
        server->ObserveRequests(nullptr);
        server->Hooks().replyDelayMs = 0;
        server->Hooks().refuseWireAdditions = false;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(unknown, c.code != 0);
        EXPECT_FALSE(tree.database->InTransaction());
        EXPECT_GE(waited, c.atLeastMs);
        EXPECT_LT(waited, c.belowMs);
    }
}

TEST_F(RequestWaitTest, TheIdentifierClientAddGaveEndsAWaitFromAnotherThread)
{
    // The server holds every request for half a minute. Another thread gives the login up by
    // the identifier ClientAdd returned: the waiting request ends at once with 292, the engine
    // learns of the loss once its thread serves its messages, and the login is gone.
    ClientSide client;
    TskClientID id = 0;
    ASSERT_EQ(client.Login(id), 0);
    server->Hooks().replyDelayMs = 30000;
    std::thread other([&] {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(client.engine->ClientAbandon(id), 0);
    });
    TskSessionID session = 0;
    const auto start = Clock::now();
    EXPECT_EQ(client.engine->SessionAdd(id, 10000, session), 292);
    const std::int64_t waited = MsSince(start);
    other.join();
    server->Hooks().replyDelayMs = 0;
    EXPECT_GE(waited, 400);
    EXPECT_LT(waited, 1500);
    EXPECT_TRUE(PumpUntil([&] { return client.engine->ClientSetTimeout(id, 1000) == 9990; }, 3000));
    EXPECT_EQ(client.engine->ClientAbandon(id), 9990);
}

} // namespace
} // namespace e2e
