// Clients and comms engines against a real server: the server search without a login, the login
// with its prompts (retries, cancel, empty answers) and the log-off when the client closes.
#include "e2e_support.h"

#include "skdb.h"
#include "skerry_units.h"

namespace {

using namespace e2e;

// A login site that answers from a script and records what it was asked.
class ScriptedSite : public TskLoginSite {
public:
    struct Answer {
        bool accept;
        std::string user;
        std::string password;
    };
    std::vector<Answer> answers;
    std::vector<std::string> shownUsers; // the user name each prompt was shown
    int serverChoices = 0;

    void ChooseServer(std::string &serverName) override
    {
        ++serverChoices;
        serverName = std::string(kServerName) + "@127.0.0.1";
    }
    void DoLogin(std::string &userName, std::string &password, bool &accepted) override
    {
        shownUsers.push_back(userName);
        std::size_t i = shownUsers.size() - 1;
        // Past the script: cancel, so a runaway loop ends instead of hanging.
        if (i >= answers.size()) {
            accepted = false;
            return;
        }
        accepted = answers[i].accept;
        userName = answers[i].user;
        password = answers[i].password;
    }
    int Prompts() const { return static_cast<int>(shownUsers.size()); }
};

class ClientLoginE2E : public DiscoverableServerTest {
protected:
    // A comms engine on TCP/IP naming the test server, open but not connected.
    TskComponentPtr<TskCommsEngine> MakeEngine(const std::string &serverName)
    {
        TskComponentPtr<TskCommsEngine> e(new TskCommsEngine(nullptr));
        e->SetAutoClientName(true);
        e->SetProtocol(ptTCPIP);
        e->SetServerName(serverName);
        e->SetTimeOut(kTimeout);
        e->Open();
        return e;
    }

    // Connects E through Site: 0, the code the connection was refused with, or kAborted when
    // the log-on was ended by the user before any password reached the server (the silent
    // abort, never a refused password).
    static constexpr TskResult kAborted = -2;
    static TskResult Connect(TskCommsEngine &e, ScriptedSite &site)
    {
        try {
            e.OpenConnection(site);
        } catch (const EskDatabaseError &ex) {
            return ex.ErrorCode();
        } catch (const EAbort &) {
            return kAborted;
        }
        return 0;
    }
};

TEST_F(ClientLoginE2E, UnconnectedCommsEngineListsTheServerWithoutEngineLeftBehind)
{
    auto e = MakeEngine("");
    std::vector<std::string> names{"stale"};
    e->GetServerNames(&names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], std::string(kServerName) + "@127.0.0.1");
    EXPECT_EQ(e->ServerEngine(), nullptr);
    EXPECT_FALSE(e->IsConnected());
    EXPECT_EQ(server->Connections(), 0u);

    // A closed client may not search.
    e->Close();
    try {
        e->GetServerNames(&names);
        FAIL() << "a closed client searched";
    } catch (const EskDatabaseError &ex) {
        EXPECT_EQ(ex.ErrorCode(), 54543);
    }
}

TEST_F(ClientLoginE2E, LoginAsksFirstThenLogsInAndCloseLogsOff)
{
    auto e = MakeEngine(std::string(kServerName) + "@127.0.0.1");
    e->Close();
    e->SetUserName(kUser);
    e->Open();
    ScriptedSite site;
    site.answers = {{true, kUser, kPassword}};
    e->OpenConnection(site);
    EXPECT_TRUE(e->IsConnected());
    // No built-in credentials: the first attempt already carries the typed password, and the
    // prompt is shown the configured user name.
    ASSERT_EQ(site.Prompts(), 1);
    EXPECT_EQ(site.shownUsers[0], kUser);
    EXPECT_EQ(site.serverChoices, 0);
    ASSERT_NE(e->ServerEngine(), nullptr);
    EXPECT_TRUE(e->OwnsServerEngine());
    EXPECT_EQ(server->Connections(), 1u);

    // Connected: a second call changes nothing and asks nothing.
    TskClientID id = e->ClientID();
    e->OpenConnection(site);
    EXPECT_EQ(e->ClientID(), id);
    EXPECT_EQ(site.Prompts(), 1);

    e->Close();
    EXPECT_FALSE(e->IsConnected());
    EXPECT_TRUE(WaitConnections(0)) << server->Connections();

    // The engine and transport stay for the next connection, which works again.
    ScriptedSite again;
    again.answers = {{true, kUser, kPassword}};
    e->Open();
    e->OpenConnection(again);
    EXPECT_TRUE(e->IsConnected());
    EXPECT_EQ(server->Connections(), 1u);

    // Freeing a connected client logs it off and frees what it made.
    e.reset();
    EXPECT_TRUE(WaitConnections(0)) << server->Connections();
}

TEST_F(ClientLoginE2E, EmptyServerNameIsChosenThroughTheSite)
{
    auto e = MakeEngine("");
    ScriptedSite site;
    site.answers = {{true, kUser, kPassword}};
    e->OpenConnection(site);
    EXPECT_EQ(site.serverChoices, 1);
    EXPECT_TRUE(e->IsConnected());
}

TEST_F(ClientLoginE2E, RejectedLoginsAskAtMostPasswordRetriesTimesAfterTheFirst)
{
    const ScriptedSite::Answer wrong{true, kUser, "wrong"};
    const ScriptedSite::Answer right{true, kUser, kPassword};
    struct Case {
        const char *what;
        std::int32_t retries;
        std::vector<ScriptedSite::Answer> answers;
        int prompts;
        bool connected;
        TskResult code;
    };
    const Case cases[] = {
        {"every attempt rejected", 3, {wrong, wrong, wrong, wrong, right}, 4, false, 10036},
        {"third retry right", 3, {wrong, wrong, wrong, right}, 4, true, 0},
        {"no retries", 0, {wrong, right}, 1, false, 10036},
        {"cancelled after a rejection", 3, {wrong, {false, kUser, kPassword}}, 2, false, 10036},
        {"cancelled before any attempt", 3, {{false, kUser, kPassword}}, 1, false, kAborted},
        // Empty answers are never sent; each uses up a prompt.
        {"empty password then right", 3, {{true, kUser, ""}, right}, 2, true, 0},
        {"empty user then right", 3, {{true, "", kPassword}, right}, 2, true, 0},
        {"only empty answers", 1, {{true, "", ""}, {true, kUser, ""}, right}, 2, false, kAborted},
        {"empty answer, then cancelled after a rejection",
         3,
         {wrong, {true, kUser, ""}, {false, kUser, kPassword}},
         3,
         false,
         10036},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto e = MakeEngine(std::string(kServerName) + "@127.0.0.1");
        e->SetPasswordRetries(c.retries);
        ScriptedSite site;
        site.answers = c.answers;
        EXPECT_EQ(Connect(*e, site), c.code);
        EXPECT_EQ(site.Prompts(), c.prompts);
        EXPECT_EQ(e->IsConnected(), c.connected);
        if (!c.connected) {
            EXPECT_EQ(e->ClientID(), 0u);
        }
        e.reset();
        EXPECT_TRUE(WaitConnections(0)) << server->Connections();
    }
}

TEST_F(ClientLoginE2E, PromptSiteUsesTheInstalledLoginPrompt)
{
    auto e = MakeEngine(std::string(kServerName) + "@127.0.0.1");
    int asked = 0;
    LoginPrompt = [&](std::string &user, std::string &password) {
        ++asked;
        user = kUser;
        password = asked == 1 ? "wrong" : kPassword;
        return true;
    };
    TskPromptLoginSite site(e.get());
    e->OpenConnection(site);
    LoginPrompt = nullptr;
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(e->IsConnected());

    // Without a prompt installed the login is cancelled, never sent empty.
    auto other = MakeEngine(std::string(kServerName) + "@127.0.0.1");
    TskPromptLoginSite none(other.get());
    EXPECT_THROW(other->OpenConnection(none), EAbort);
    EXPECT_FALSE(other->IsConnected());
}

TEST_F(ClientLoginE2E, AServerThatChecksNoPasswordIsLoggedInToWithoutAsking)
{
    server.reset();
    // No users file: the server checks no password (sk2server --no-login).
    server = std::make_unique<TestServer>(
        quvaro_test::TestServerOptions{.root = root.Root(), .discovery = true});
    auto e = MakeEngine(std::string(kServerName) + "@127.0.0.1");
    ScriptedSite site; // every prompt would be cancelled
    e->OpenConnection(site);
    EXPECT_TRUE(e->IsConnected());
    EXPECT_EQ(site.Prompts(), 0);
    // Nothing was typed, so nothing is kept.
    EXPECT_TRUE(e->LoginCredentials().Empty());
    EXPECT_EQ(server->Connections(), 1u);
    e.reset();
    EXPECT_TRUE(WaitConnections(0)) << server->Connections();
}

TEST_F(ClientLoginE2E, OfferedCredentialsLogInAndTheUserIsAskedOnlyWhenTheyAreRefused)
{
    const ScriptedSite::Answer right{true, kUser, kPassword};
    struct Case {
        const char *what;
        TskLoginCredentials offered;
        std::vector<ScriptedSite::Answer> answers;
        int prompts;
        TskResult code;
        std::string keptPassword; // empty: not connected
    };
    const Case cases[] = {
        {"accepted", {kUser, kPassword}, {}, 0, 0, kPassword},
        // The users file changed since: asked once, showing the name that was refused.
        {"refused, then typed", {kUser, "stale"}, {right}, 1, 0, kPassword},
        {"refused, then cancelled", {kUser, "stale"}, {{false, kUser, kPassword}}, 1, 10036, ""},
        // Nothing offered: the server checks passwords, so the user types one at once.
        {"nothing offered", {}, {right}, 1, 0, kPassword},
        {"nothing offered, cancelled", {}, {{false, kUser, kPassword}}, 1, kAborted, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto e = MakeEngine(std::string(kServerName) + "@127.0.0.1");
        e->OfferLogin(c.offered);
        ScriptedSite site;
        site.answers = c.answers;
        EXPECT_EQ(Connect(*e, site), c.code);
        EXPECT_EQ(site.Prompts(), c.prompts);
        if (c.prompts > 0 && !c.offered.Empty()) {
            EXPECT_EQ(site.shownUsers[0], c.offered.UserName());
        }
        EXPECT_EQ(e->IsConnected(), !c.keptPassword.empty());
        EXPECT_EQ(e->LoginCredentials().Password(), c.keptPassword);
        if (!c.keptPassword.empty()) {
            EXPECT_EQ(e->LoginCredentials().UserName(), kUser);
            // Another client logs in with them without asking.
            auto other = MakeEngine(std::string(kServerName) + "@127.0.0.1");
            other->OfferLogin(e->LoginCredentials());
            ScriptedSite none;
            other->OpenConnection(none);
            EXPECT_TRUE(other->IsConnected());
            EXPECT_EQ(none.Prompts(), 0);
        }

        // The login ends and its password goes; an offer served one login only.
        e->Close();
        EXPECT_TRUE(e->LoginCredentials().Empty());
        e->Open();
        ScriptedSite again;
        again.answers = {right};
        e->OpenConnection(again);
        EXPECT_EQ(again.Prompts(), 1);
        e.reset();
        EXPECT_TRUE(WaitConnections(0)) << server->Connections();
    }
}

TEST_F(ClientLoginE2E, ALostConnectionTakesTheKeptPasswordAlong)
{
    auto e = MakeEngine(std::string(kServerName) + "@127.0.0.1");
    e->OnConnectionLost = [](TskBaseClient *, void *, bool, bool &retry) { retry = false; };
    TskComponentPtr<TskSession> session(new TskSession(nullptr));
    session->SetAutoSessionName(true);
    session->SetClientName(e->ClientName());
    session->OnLogin = [](TskSession *, std::string &user, std::string &password, bool &ok) {
        user = kUser;
        password = kPassword;
        ok = true;
    };
    session->Open();
    ASSERT_TRUE(e->IsConnected());
    EXPECT_EQ(e->LoginCredentials().Password(), kPassword);

    server.reset();
    EXPECT_TRUE(PumpUntil([&] { return !e->IsConnected(); }, 5000));
    EXPECT_TRUE(e->LoginCredentials().Empty());
    EXPECT_FALSE(session->Active());
}

} // namespace
