// Sessions against a real server: opening the first session connects and logs its client in
// (with the login prompt on a rejection, at most PasswordRetries times), a server is chosen by
// the search when none is named, aliases are listed, and closing or freeing the nodes in any
// order leaves nothing open on either side.
#include "e2e_support.h"

#include <algorithm>

#include "error_code_of.h"
#include "skdb.h"
#include "skerry_units.h"

namespace {

using quvaro_test::CodeOf;

using namespace e2e;

const std::string kAddress = std::string(kServerName) + "@127.0.0.1";

class SessionE2E : public DiscoverableServerTest {
protected:
    void TearDown() override
    {
        LoginPrompt = nullptr;
        LoginBeep = nullptr;
        ServerPrompt = nullptr;
        session.reset();
        engine.reset();
        EXPECT_TRUE(WaitConnections(0)) << server->Connections();
        EXPECT_EQ(server->Engine().OpenDatabaseCount(), 0u);
        DiscoverableServerTest::TearDown();
    }

    // A comms engine on TCP/IP (naming the test server unless ServerName is empty) with a
    // session of its own.
    void Make(const std::string &serverName = kAddress)
    {
        engine.reset(new TskCommsEngine(nullptr));
        engine->SetCommsEngineName("Tavik");
        engine->SetProtocol(ptTCPIP);
        engine->SetServerName(serverName);
        engine->SetTimeOut(kTimeout);
        engine->SetUserName(kUser);
        session.reset(new TskSession(nullptr));
        session->SetCommsEngineName("Tavik");
        session->SetSessionName("Tavik_S");
    }

    TskComponentPtr<TskCommsEngine> engine;
    TskComponentPtr<TskSession> session;
};

TEST_F(SessionE2E, OpeningTheFirstSessionLogsItsClientInAndClosingKeepsTheLogin)
{
    Make();
    int logins = 0;
    session->OnLogin = [&](TskSession *s, std::string &user, std::string &password, bool &ok) {
        ++logins;
        EXPECT_EQ(s, session.get());
        EXPECT_EQ(user, kUser);
        password = kPassword;
        ok = true;
    };
    session->Open();
    EXPECT_TRUE(engine->Active());
    EXPECT_TRUE(engine->IsConnected());
    EXPECT_NE(session->SessionID(), 0u);
    EXPECT_EQ(session->CachedServerEngine(), engine->ServerEngine());
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(server->Connections(), 1u);

    // A second session of the same client reuses the login.
    TskComponentPtr<TskSession> second(new TskSession(nullptr));
    second->SetCommsEngineName("tavik");
    second->SetSessionName("Tavik_2");
    second->Open();
    EXPECT_NE(second->SessionID(), session->SessionID());
    EXPECT_EQ(logins, 1);

    session->Close();
    second.reset();
    EXPECT_TRUE(engine->IsConnected());
    EXPECT_EQ(session->SessionID(), 0u);
    EXPECT_EQ(session->CachedServerEngine(), nullptr);
    engine->Close();
    EXPECT_TRUE(WaitConnections(0));
}

TEST_F(SessionE2E, RejectedPasswordsBringThePromptAtMostPasswordRetriesTimes)
{
    struct Answer {
        bool ok;
        std::string user, password;
    };
    const Answer wrong{true, kUser, "wrong"};
    const Answer right{true, kUser, kPassword};
    const Answer noPassword{true, kUser, ""};
    const Answer noUser{true, "", kPassword};
    const Answer cancel{false, kUser, kPassword};
    struct Case {
        const char *what;
        std::int32_t retries;
        std::vector<Answer> answers;
        int prompts;
        TskResult code; // -1: logged in
        int beeps;      // a comms engine beeps from the second prompt after a rejection on
    };
    const Case cases[] = {
        {"right at once", 3, {right}, 1, -1, 0},
        {"right after two rejections", 3, {wrong, wrong, right}, 3, -1, 1},
        {"every answer rejected", 2, {wrong, wrong, wrong, right}, 3, 10036, 1},
        {"no retries", 0, {wrong, right}, 1, 10036, 0},
        {"empty answers are never sent and use up their try",
         2,
         {noPassword, noUser, right},
         3,
         -1,
         1},
        // Nothing reached the server: no password was refused, the user stopped (-2).
        {"cancelled first", 3, {cancel, right}, 1, -2, 0},
        {"cancelled after a rejection", 3, {wrong, cancel, right}, 2, 10036, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        engine->SetPasswordRetries(c.retries);
        // No OnLogin: the session asks the application's login prompt.
        int prompts = 0;
        LoginPrompt = [&](std::string &user, std::string &password) {
            if (prompts == 0) {
                EXPECT_EQ(user, kUser);
            }
            const Answer &a = c.answers.at(prompts++);
            user = a.user;
            password = a.password;
            return a.ok;
        };
        int beeps = 0;
        LoginBeep = [&] { ++beeps; };
        TskResult code = -2;
        try {
            code = CodeOf([&] { session->Open(); });
        } catch (const EAbort &) {
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(prompts, c.prompts);
        EXPECT_EQ(beeps, c.beeps);
        EXPECT_EQ(session->Active(), c.code == -1);
        EXPECT_EQ(engine->IsConnected(), c.code == -1);
        session.reset();
        engine.reset();
        EXPECT_TRUE(WaitConnections(0));
    }
}

TEST_F(SessionE2E, WithoutAServerNameTheSearchChoosesTheOnlyServer)
{
    Make("");
    std::vector<bool> finding;
    session->OnFindServers = [&](TskSession *, bool starting) { finding.push_back(starting); };
    int choices = 0;
    session->OnChooseServer = [&](TskSession *, const std::vector<std::string> &, std::string &,
                                  bool &) { ++choices; };
    session->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
        password = kPassword;
        ok = true;
    };
    session->Open();
    EXPECT_TRUE(engine->IsConnected());
    EXPECT_EQ(finding, (std::vector<bool>{true, false}));
    // Exactly one server answered: taken without asking.
    EXPECT_EQ(choices, 0);
}

TEST_F(SessionE2E, ASessionListsTheServersAliasesAndTheirPaths)
{
    Make();
    session->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
        password = kPassword;
        ok = true;
    };
    // Closed session of a closed client: both open for the list and close again.
    std::vector<std::string> aliases{"stale"};
    session->GetAliasNames(&aliases);
    EXPECT_EQ(aliases, (std::vector<std::string>{"Main", "Second"}));
    EXPECT_FALSE(session->Active());
    EXPECT_FALSE(engine->Active());
    EXPECT_TRUE(WaitConnections(0));

    session->Open();
    EXPECT_TRUE(session->IsAlias("second"));
    EXPECT_FALSE(session->IsAlias("Third"));
    std::string path;
    session->GetAliasPath("Main", path);
    EXPECT_EQ(path, std::filesystem::canonical(root.Root() + "/Main").string());
    session->GetAliasPath("Third", path);
    EXPECT_EQ(path, "");
    EXPECT_TRUE(session->Active());
}

// Every order of freeing a client, its session and a database (all open, a transaction
// running): nothing stays open on the server, no proxy is left, nothing leaks.
TEST_F(SessionE2E, FreeingTheNodesInAnyOrderLeavesNoServerObjectOpen)
{
    std::vector<int> order = {0, 1, 2};
    do {
        SCOPED_TRACE(::testing::PrintToString(order));
        Make();
        session->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
            password = kPassword;
            ok = true;
        };
        auto *database = new TskDatabase(nullptr);
        database->SetSessionName("Tavik_S");
        database->SetDatabaseName("Work");
        database->SetAliasName("Main");
        database->Open();
        database->StartTransaction();
        ASSERT_EQ(server->Engine().OpenDatabaseCount(), 1u);
        std::vector<TskComponent *> nodes = {engine.release(), session.release(), database};
        for (int i : order)
            nodes[i]->Free();
        EXPECT_TRUE(WaitConnections(0));
        EXPECT_EQ(server->Engine().OpenDatabaseCount(), 0u);
        EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    } while (std::next_permutation(order.begin(), order.end()));
}

} // namespace
