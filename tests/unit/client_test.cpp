// Clients and the comms engine: unique names, the default and automatic client, properties that
// need a closed client, and the log-off and time-out sent through the server engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "error_code_of.h"
#include "skclreng.h"
#include "skdb.h"
#include "skerry_units.h"
#include "skunits.h"

namespace {

using quvaro_test::CodeOf;

using Log = std::vector<std::string>;

// Answers the login operations itself and records them.
class FakeEngine : public TSKRemoteServerEngine {
public:
    explicit FakeEngine(Log &log) : TSKRemoteServerEngine(nullptr), log_(log) {}
    // The result ClientRemove returns; a test sets it non-zero to make the log-off fail.
    TskResult removeResult = 0;

    // Each call is recorded in the shared log, so tests can check what was sent and in what order.
    TskResult ClientRemove(TskClientID id) override
    {
        log_.push_back("remove " + std::to_string(id));
        return removeResult;
    }
    TskResult ClientSetTimeout(TskClientID id, std::int32_t timeout) override
    {
        log_.push_back("timeout " + std::to_string(id) + " " + std::to_string(timeout));
        return 0;
    }

private:
    // The log is held by reference and must outlive the engine.
    Log &log_;
};

// A client whose login is given by the test, as a connection would leave it.
class LoggedClient : public TskClient {
public:
    using TskClient::TskClient;
    // Sets the client id as a completed login would; a non-zero id is what makes the client count
    // as connected.
    void LogIn(TskClientID id) { SetClientID(id); }
};

// A session-level node under a client.
class SessionNode : public TskDBListItem {
public:
    SessionNode(const std::string &name, const std::string &client) : TskDBListItem(nullptr)
    {
        // Level 2 marks a session. The owner name picks the client that FindOwner binds when the
        // session opens.
        SetLevel(2);
        SetNameLabel("SessionName");
        SetDBName(name);
        SetOwnerName(client);
    }

protected:
    TskDBListItem *FindOwner(const std::string &name) override
    {
        // An empty owner name binds the default client, and any other name is looked up among the
        // clients.
        return name.empty() ? FindDefaultClient() : FindClientByName(name);
    }
};

// The automatic client exists before any test creates clients, and name lookup ignores case. An
// empty name finds no client.
TEST(Client, AutomaticClientIsTheDefaultFromStartUp)
{
    TskBaseClient *automatic = FindAutomaticClient();
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->ClientName(), "[automatic]");
    EXPECT_EQ(FindClientByName("[AUTOMATIC]"), automatic);
    EXPECT_EQ(GetDefaultClient(), automatic);
    EXPECT_EQ(FindClientByName(""), nullptr);
    EXPECT_EQ(automatic->TimeOut(), 10000);
    EXPECT_EQ(automatic->PasswordRetries(), 3);
    EXPECT_EQ(automatic->Level(), 1);
    EXPECT_TRUE(automatic->Standalone());
}

// One name space spans clients and comms engines and ignores case. Even renaming a client to its
// own name in other case is refused, while the exact own name is accepted.
TEST(Client, NamesAreUniqueIgnoringLetterCase)
{
    TskComponentPtr<TskClient> one(new TskClient(nullptr));
    TskComponentPtr<TskCommsEngine> two(new TskCommsEngine(nullptr));
    one->SetClientName("Alpha");
    struct Case {
        const char *what;
        std::function<void()> rename;
        TskResult code; // -1: accepted
        const char *message;
    };
    const Case cases[] = {
        {"another client's name in other case", [&] { two->SetCommsEngineName("ALPHA"); }, 0,
         "Client name [ALPHA] already exists"},
        {"own name in other case", [&] { one->SetClientName("alpha"); }, 0,
         "Client name [alpha] already exists"},
        {"the automatic client's name", [&] { two->SetClientName("[Automatic]"); }, 0,
         "already exists"},
        {"own name exactly", [&] { one->SetClientName("Alpha"); }, -1, ""},
        {"a free name", [&] { two->SetClientName("Beta"); }, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(CodeOf(c.rename, &message), c.code);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // Refused renames leave the earlier names in place.
    EXPECT_EQ(one->ClientName(), "Alpha");
    EXPECT_EQ(two->CommsEngineName(), "Beta");
    EXPECT_EQ(FindClientByName("beta"), two.get());
}

// Each listed setter is refused with 54544 while the client is active, and the client stays
// active. After Close, CheckActive reports 54543.
TEST(Client, PropertiesOfAnOpenClientAreRefused)
{
    TskComponentPtr<TskCommsEngine> c(new TskCommsEngine(nullptr));
    c->SetClientName("Open");
    c->Open();
    Log log;
    TskComponentPtr<FakeEngine> engine(new FakeEngine(log));
    const std::pair<const char *, std::function<void()>> changes[] = {
        {"name", [&] { c->SetClientName("Other"); }},
        {"automatic name", [&] { c->SetAutoClientName(true); }},
        {"user name", [&] { c->SetUserName("u"); }},
        {"server engine", [&] { c->SetServerEngine(engine.get()); }},
        {"protocol", [&] { c->SetProtocol(ptTCPIP); }},
        {"server name", [&] { c->SetServerName("srv"); }},
    };
    for (const auto &[what, change] : changes) {
        SCOPED_TRACE(what);
        std::string message;
        EXPECT_EQ(CodeOf(change, &message), 54544);
        EXPECT_NE(message.find("must be inactive"), std::string::npos) << message;
        EXPECT_TRUE(c->Active());
    }
    EXPECT_EQ(c->ClientName(), "Open");
    EXPECT_FALSE(c->AutoClientName());
    EXPECT_EQ(c->ServerEngine(), nullptr);
    c->Close();
    EXPECT_EQ(CodeOf([&] { c->CheckActive(); }), 54543);
}

// The user name is cut to 31 characters and the server name to 63. The automatic name is
// "SKClient_" followed by the object's address in decimal, and it is registered for lookup like
// any other name.
TEST(Client, ValuesAreCutToTheirMaximumAndDefaultsHold)
{
    TskComponentPtr<TskCommsEngine> c(new TskCommsEngine(nullptr));
    EXPECT_EQ(c->Protocol(), ptSingleUser);
    EXPECT_EQ(c->UserName(), "");
    c->SetUserName(std::string(40, 'u'));
    EXPECT_EQ(c->UserName(), std::string(31, 'u'));
    c->SetServerName(std::string(70, 's'));
    EXPECT_EQ(c->ServerName(), std::string(63, 's'));
    c->SetAutoClientName(true);
    EXPECT_EQ(c->ClientName(),
              "SKClient_" + std::to_string(reinterpret_cast<std::uintptr_t>(c.get())));
    EXPECT_EQ(FindClientByName(c->ClientName()), c.get());
}

// Only one client is default at a time. Clearing the flag, or freeing the default client, hands it
// back to the automatic client, which cannot clear its own flag.
TEST(Client, DefaultFlagMovesAndFallsBackToTheAutomaticClient)
{
    TskBaseClient *automatic = FindAutomaticClient();
    {
        TskComponentPtr<TskClient> mine(new TskClient(nullptr));
        mine->SetClientName("Mine");
        EXPECT_FALSE(mine->IsDefault());
        mine->SetIsDefault(true);
        EXPECT_TRUE(mine->IsDefault());
        EXPECT_FALSE(automatic->IsDefault());
        EXPECT_EQ(GetDefaultClient(), mine.get());
        mine->SetIsDefault(false);
        EXPECT_TRUE(automatic->IsDefault());
        mine->SetIsDefault(true);
    } // freeing the default client gives the flag back
    EXPECT_TRUE(automatic->IsDefault());
    automatic->SetIsDefault(false);
    EXPECT_TRUE(automatic->IsDefault());
    EXPECT_EQ(GetDefaultClient(), automatic);
}

// Time-out and log-off reach the engine only while the client has a non-zero id. An unchanged
// time-out is not sent, the time-out goes before the remove, and Close resets the id to 0.
TEST(Client, LogOffAndTimeOutGoToTheServerOnlyWhenLoggedIn)
{
    Log log;
    TskComponentPtr<FakeEngine> engine(new FakeEngine(log));
    TskComponentPtr<LoggedClient> c(new LoggedClient(nullptr));
    c->SetClientName("Logged");
    c->SetServerEngine(engine.get());
    EXPECT_TRUE(engine->HasDependent(c.get()));
    c->Open();
    c->SetTimeOut(5000);
    c->Close(); // never logged in: nothing sent
    EXPECT_TRUE(log.empty());

    c->Open();
    c->LogIn(77);
    EXPECT_TRUE(c->IsConnected());
    c->SetTimeOut(7000);
    c->SetTimeOut(7000); // unchanged: nothing sent
    c->Close();
    EXPECT_EQ(log, (Log{"timeout 77 7000", "remove 77"}));
    EXPECT_EQ(c->ClientID(), 0u);

    // A refused log-off is reported, and the login is gone on this side all the same.
    c->Open();
    c->LogIn(78);
    engine->removeResult = 10036;
    EXPECT_EQ(CodeOf([&] { c->Close(); }), 10036);
    EXPECT_EQ(c->ClientID(), 0u);
    engine->removeResult = 0;
    c->Close();
}

// The engine and client are freed by hand, so each order can be tried. Freeing the engine closes
// the client and its session and unlinks it. Freeing the client logs it off, closes the session,
// and detaches from the engine. Either way the name is unregistered.
TEST(Client, FreeingEngineOrClientInEitherOrderLeavesNoDanglingLink)
{
    for (bool engineFirst : {true, false}) {
        SCOPED_TRACE(engineFirst ? "engine first" : "client first");
        Log log;
        auto *engine = new FakeEngine(log);
        auto *c = new LoggedClient(nullptr);
        c->SetClientName("Pair");
        c->SetServerEngine(engine);
        // The owner name "pair" binds the client named "Pair", since lookup ignores case.
        TskComponentPtr<SessionNode> session(new SessionNode("S", "pair"));
        session->Open();
        c->LogIn(5);
        if (engineFirst) {
            engine->Free();
            EXPECT_FALSE(c->Active());
            EXPECT_FALSE(session->Active());
            EXPECT_EQ(c->ServerEngine(), nullptr);
            c->Free();
        } else {
            c->Free();
            EXPECT_EQ(log, (Log{"remove 5"}));
            EXPECT_FALSE(session->Active());
            EXPECT_EQ(session->GetOwner(), nullptr);
            EXPECT_EQ(engine->DependentCount(), 0);
            engine->Free();
        }
        EXPECT_EQ(FindClientByName("Pair"), nullptr);
    }
}

// Opening a session with no owner name binds the automatic client and opens it. Closing that
// client then closes the session as well.
TEST(Client, SessionWithoutOwnerNameBindsTheDefaultClient)
{
    TskComponentPtr<SessionNode> session(new SessionNode("S", ""));
    session->Open();
    EXPECT_EQ(session->GetOwner(), FindAutomaticClient());
    EXPECT_TRUE(FindAutomaticClient()->Active());
    // Next to the automatic session.
    TskBaseClient *automatic = FindAutomaticClient();
    ASSERT_EQ(automatic->SessionCount(), 2);
    EXPECT_TRUE(automatic->Sessions(0) == session.get() || automatic->Sessions(1) == session.get());
    FindAutomaticClient()->Close();
    EXPECT_FALSE(session->Active());
}

} // namespace
