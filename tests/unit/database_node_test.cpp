// Sessions and databases against a server engine that keeps its objects: opening by alias or
// path, transactions and the flag that follows them, the table list, server tasks and their
// status, time-outs, the login site of a session, a lost connection, and freeing the nodes in
// any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "helpers/session_engine_fake.h"
#include "skerry_units.h"

namespace {

using namespace session_test;

// Each test gets a fresh fake server, a fake client named "Node", session "S" on that client and
// database "Main" on that session. The nodes are linked through these names rather than through
// pointers.
class DatabaseNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.reset(new FakeServer);
        client.reset(new FakeClient(server.get(), "Node"));
        session.reset(new TskSession(nullptr));
        session->SetClientName("Node");
        session->SetSessionName("S");
        session->Client();
        db.reset(new TskDatabase(nullptr));
        db->SetSessionName("S");
        db->SetDatabaseName("Main");
    }
    // Freed in reverse order of creation. The server must then hold no open objects, and its
    // request log is printed if any remain.
    void TearDown() override
    {
        db.reset();
        session.reset();
        client.reset();
        EXPECT_EQ(server->OpenObjects(), 0u) << ::testing::PrintToString(server->log);
        server.reset();
    }

    TskComponentPtr<FakeServer> server;
    TskComponentPtr<FakeClient> client;
    TskComponentPtr<TskSession> session;
    TskComponentPtr<TskDatabase> db;
};

// A name with a backslash, a slash or a colon, or made only of "." or "..", is opened as a path;
// anything else, "..." included, is opened as an alias. In the logged request the first flag digit
// becomes 0 when the open is read-only and the second when it is exclusive: "x:" read-only gives
// 01 and "." exclusive gives 10.
TEST_F(DatabaseNode, NamesWithASeparatorAColonOrOnlyDotsOpenByPath)
{
    struct Case {
        std::string name;
        std::string alias;
        bool readOnly, exclusive;
        std::string request; // "" when the open is refused before any request
    };
    // A name of 219 characters opens, while 220 characters ("C:\" plus 217) is refused with 9986
    // before any request is sent; a plain 32-character name is refused the same way.
    const Case cases[] = {
        {"Second", "", false, false, "open alias Second 11"},
        {"main.old", "", false, false, "open alias main.old 11"},
        {"C:\\data", "", false, false, "open path C:\\data 11"},
        {"data\\sub", "", false, false, "open path data\\sub 11"},
        {"/srv/main", "", false, false, "open path /srv/main 11"},
        {"x:", "", true, false, "open path x: 01"},
        {".", "", false, true, "open path . 10"},
        {"..", "", true, true, "open path .. 00"},
        {"...", "", false, false, "open alias ... 11"},
        // The alias wins over the database name.
        {"C:\\data", "Main", false, false, "open alias Main 11"},
        // Too long to travel without being cut into another name.
        {"C:\\" + std::string(217, 'p'), "", false, false, ""},
        {std::string(32, 'a'), "", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TskComponentPtr<TskDatabase> d(new TskDatabase(nullptr));
        d->SetSessionName("S");
        d->SetDatabaseName(c.name);
        d->SetAliasName(c.alias);
        d->SetReadOnly(c.readOnly);
        d->SetExclusive(c.exclusive);
        server->log.clear();
        if (c.request.empty()) {
            EXPECT_EQ(CodeOf([&] { d->Open(); }), 9986);
            EXPECT_FALSE(d->Active());
        } else {
            // The open may succeed or fail as an unknown alias; either way only the logged request
            // is checked. Its last field is the time-out, 10000 in this fixture.
            TskResult code = CodeOf([&] { d->Open(); });
            EXPECT_TRUE(code == -1 || code == kUnknownAlias) << code;
            auto it = std::find_if(server->log.begin(), server->log.end(),
                                   [](const auto &l) { return l.rfind("open ", 0) == 0; });
            ASSERT_NE(it, server->log.end());
            EXPECT_EQ(*it, c.request + " 10000");
        }
        // The server keeps a database object only while d is active, so a refused or failed open
        // leaves none behind.
        EXPECT_EQ(server->databases.size(), d->Active() ? 1u : 0u);
    }
    // Exactly 219 characters still go.
    TskComponentPtr<TskDatabase> d(new TskDatabase(nullptr));
    d->SetSessionName("S");
    d->SetDatabaseName("C:\\" + std::string(216, 'p'));
    d->Open();
    EXPECT_NE(d->DatabaseID(), 0u);
}

// While the database is open, each change to its open mode is refused with 54551 and the database
// stays open. The session refuses its own auto-name change with 54546 because it is open as well.
TEST_F(DatabaseNode, PropertiesOfTheOpenModeNeedAClosedDatabase)
{
    db->Open();
    struct Case {
        const char *what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"AliasName", [&] { db->SetAliasName("Second"); }},
        {"ReadOnly", [&] { db->SetReadOnly(true); }},
        {"Exclusive", [&] { db->SetExclusive(true); }},
        {"AutoDatabaseName", [&] { db->SetAutoDatabaseName(true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CodeOf(c.change), 54551);
        EXPECT_TRUE(db->Active());
    }
    EXPECT_EQ(CodeOf([&] { session->SetAutoSessionName(true); }), 54546);
    db->Close();
    // Once closed, the auto name takes effect and produces a name beginning with "SKDB_".
    // Transaction calls on a closed database are each refused with 54552.
    db->SetAutoDatabaseName(true);
    EXPECT_EQ(db->DatabaseName().rfind("SKDB_", 0), 0u);
    for (const char *op : {"start", "commit", "rollback"}) {
        SCOPED_TRACE(op);
        TskResult code = CodeOf([&] {
            std::string o = op;
            if (o == "start")
                db->StartTransaction();
            else if (o == "commit")
                db->Commit();
            else
                db->Rollback();
        });
        EXPECT_EQ(code, 54552);
    }
}

// A dataset that closes its proxy again when told the proxy closed, as a table does.
class ClosingDataset : public StandInDataset {
public:
    TskTableProxy *proxy = nullptr;
    void ProxyClosed() override
    {
        StandInDataset::ProxyClosed();
        proxy->Close();
    }
};

// The proxies find the database through the session and database names, which is why TableCount
// counts both.
TEST_F(DatabaseNode, ReadOnlyAndExclusivePassToTheTablesOnlyWhenSet)
{
    StandInDataset first, second;
    std::vector<TskComponentPtr<TskTableProxy>> proxies;
    for (StandInDataset *d : {&first, &second}) {
        proxies.emplace_back(new TskTableProxy(nullptr));
        proxies.back()->SetDataset(d);
        proxies.back()->SetSessionName("S");
        proxies.back()->SetDatabaseName("Main");
        proxies.back()->SetTableName("people");
        ASSERT_EQ(proxies.back()->Database(), db.get());
    }
    EXPECT_EQ(db->TableCount(), 2);
    // Setting either mode to true on the database copies it to every table; setting it back to
    // false leaves the tables' values unchanged.
    db->SetReadOnly(true);
    EXPECT_TRUE(first.readOnly && second.readOnly);
    EXPECT_FALSE(first.exclusive || second.exclusive);
    db->SetExclusive(true);
    EXPECT_TRUE(first.exclusive && second.exclusive);
    // Clearing them leaves the tables' own values.
    db->SetReadOnly(false);
    db->SetExclusive(false);
    EXPECT_TRUE(first.readOnly && first.exclusive);
    // Opened read-only and exclusive, the database asks for both modes.
    db->SetReadOnly(true);
    db->SetExclusive(true);
    server->log.clear();
    // Opened with both modes set, the request carries 00.
    db->Open();
    EXPECT_EQ(server->log.back(), "open alias Main 00 10000");
    db->Close();
}

// Opening the proxy opens the whole chain down to the database. Closing the database closes the
// proxy, tells the dataset exactly once despite the re-entrant close, and drops the cached engine.
TEST_F(DatabaseNode, AProxyClosedByItsDatabaseTellsItsDatasetOnce)
{
    ClosingDataset dataset;
    TskComponentPtr<TskTableProxy> proxy(new TskTableProxy(nullptr));
    dataset.proxy = proxy.get();
    proxy->SetDataset(&dataset);
    proxy->SetSessionName("S");
    proxy->SetDatabaseName("Main");
    proxy->SetTableName("people");
    proxy->Open();
    EXPECT_TRUE(db->Active());
    EXPECT_EQ(proxy->CachedServerEngine(), server.get());
    // An open proxy refuses what needs it closed, a closed one what needs it open.
    EXPECT_EQ(CodeOf([&] { proxy->CheckInactive(false); }), 54557);
    db->Close();
    EXPECT_FALSE(proxy->Active());
    EXPECT_EQ(dataset.closedNotices, 1);
    EXPECT_EQ(proxy->CachedServerEngine(), nullptr);
    EXPECT_EQ(CodeOf([&] { proxy->CheckActive(); }), 54558);
}

// InTransaction mirrors the server: a second start is refused with 10256 and the first transaction
// keeps running.
TEST_F(DatabaseNode, TransactionsFollowTheServerAndEndWithTheDatabase)
{
    db->Open();
    db->StartTransaction();
    EXPECT_TRUE(db->InTransaction());
    // A second start is refused here and leaves the first running.
    EXPECT_EQ(CodeOf([&] { db->StartTransaction(); }), 10256);
    EXPECT_TRUE(db->InTransaction());
    EXPECT_EQ(server->transactions.size(), 1u);
    db->Commit();
    EXPECT_FALSE(db->InTransaction());
    EXPECT_TRUE(server->transactions.empty());
    // Without a transaction the server answers with its own code.
    EXPECT_EQ(CodeOf([&] { db->Rollback(); }), kNoTransaction);

    // A failed commit leaves the flag set.
    db->StartTransaction();
    // The fake server is made to refuse the commit, so the transaction is still open on both sides
    // and the flag stays set until the rollback succeeds.
    server->failures["TransactionCommit"] = 10258;
    EXPECT_EQ(CodeOf([&] { db->Commit(); }), 10258);
    EXPECT_TRUE(db->InTransaction());
    server->failures.clear();
    db->Rollback();
    EXPECT_FALSE(db->InTransaction());

    // Closing the database, directly or with its session, ends the transaction on both sides.
    using Closer = std::function<void()>;
    // Closing the database, its session or its client each ends the transaction on the server as
    // well. The reopen, commit and close at the end of each round leave everything closed for the
    // next closer.
    const Closer closers[] = {[&] { db->Close(); }, [&] { session->Close(); },
                              [&] { client->Close(); }};
    for (const Closer &close : closers) {
        db->Open();
        db->StartTransaction();
        close();
        EXPECT_FALSE(db->Active());
        EXPECT_FALSE(db->InTransaction());
        EXPECT_TRUE(server->transactions.empty());
        db->Open();
        db->StartTransaction();
        db->Commit();
        db->Close();
    }
}

// The notice's data value is a client id, and the client reacts only to its own. The handler is
// called twice, first with starting true and then with false; refusing the retry leaves the whole
// tree closed.
TEST_F(DatabaseNode, ALostConnectionMarksTheTreeClosedAndEndsTheTransaction)
{
    db->Open();
    db->StartTransaction();
    TskClientID id = client->ClientID();
    std::vector<bool> asked;
    client->OnConnectionLost = [&](TskBaseClient *, void *, bool starting, bool &retry) {
        asked.push_back(starting);
        retry = false;
    };
    // Another client's loss is not this one's.
    server->NotifyDependentsEx(dnConnectionLost, static_cast<std::int32_t>(id + 1));
    EXPECT_TRUE(db->Active());
    EXPECT_TRUE(asked.empty());

    // The server's objects are gone with the login: nothing is sent for them.
    server->logins.clear();
    server->sessions.clear();
    server->databases.clear();
    server->transactions.clear();
    server->log.clear();
    server->NotifyDependentsEx(dnConnectionLost, static_cast<std::int32_t>(id));
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
    EXPECT_TRUE(server->log.empty()) << ::testing::PrintToString(server->log);
    EXPECT_FALSE(client->Active());
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(session->Active());
    EXPECT_EQ(session->SessionID(), 0u);
    EXPECT_FALSE(db->Active());
    EXPECT_EQ(db->DatabaseID(), 0u);
    EXPECT_FALSE(db->InTransaction());

    // The database opens again (with a new login) and can start a transaction.
    db->Open();
    db->StartTransaction();
    EXPECT_TRUE(db->InTransaction());
    db->Rollback();
}

// With the retry accepted the client logs in again under a new id and reopens the session and
// database that were open. The database that had never been opened stays closed, and the
// transaction is not restarted.
TEST_F(DatabaseNode, ALostConnectionWithRetryReopensWhatWasOpen)
{
    db->Open();
    db->StartTransaction();
    TskComponentPtr<TskDatabase> closed(new TskDatabase(nullptr));
    closed->SetSessionName("S");
    closed->SetDatabaseName("Second");
    closed->Session();
    client->OnConnectionLost = [](TskBaseClient *, void *, bool, bool &retry) { retry = true; };
    TskClientID id = client->ClientID();
    server->logins.clear();
    server->sessions.clear();
    server->databases.clear();
    server->transactions.clear();
    server->NotifyDependentsEx(dnConnectionLost, static_cast<std::int32_t>(id));
    EXPECT_TRUE(client->IsConnected());
    EXPECT_NE(client->ClientID(), id);
    EXPECT_TRUE(session->Active());
    EXPECT_TRUE(db->Active());
    EXPECT_FALSE(closed->Active());
    // The transaction did not survive the connection.
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(server->sessions.size(), 1u);
    EXPECT_EQ(server->databases.size(), 1u);
}

// On a closed chain, GetTableNames opens client, session and database, appends the names after
// what the vector already holds, and closes everything again.
TEST_F(DatabaseNode, TableNamesOpenAndCloseTheChainAgainAlsoOnFailure)
{
    std::vector<std::string> names{"kept"};
    db->GetTableNames(&names);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "people", "orders"}));
    EXPECT_FALSE(db->Active());
    EXPECT_FALSE(session->Active());
    EXPECT_FALSE(client->Active());
    EXPECT_EQ(server->OpenObjects(), 0u);

    // A refused list leaves the vector untouched and still closes the chain it opened.
    server->failures["TableGetList"] = 11010;
    EXPECT_EQ(CodeOf([&] { db->GetTableNames(&names); }), 11010);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_FALSE(db->Active());
    EXPECT_FALSE(client->Active());
    EXPECT_EQ(server->OpenObjects(), 0u);

    // What was open stays open.
    server->failures.clear();
    // Only what the call itself opened is closed again: the session opened beforehand stays open,
    // while the database is closed afterwards.
    session->Open();
    names.clear();
    db->GetTableNames(&names);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(session->Active());
    EXPECT_FALSE(db->Active());
}

// The server lists "MAIN" in addition to Main and Second, yet the alias appears once, so names are
// matched without regard to case. GetAliasNames replaces the vector's contents, while the Ex form
// with false keeps existing entries and adds only the missing ones.
TEST_F(DatabaseNode, AliasesAreListedOnceAndThePathAskedOnlyForAnAlias)
{
    server->aliases.push_back({"MAIN", "/srv/other"});
    std::vector<std::string> aliases{"stale"};
    session->GetAliasNames(&aliases);
    EXPECT_EQ(aliases, (std::vector<std::string>{"Main", "Second"}));
    EXPECT_FALSE(session->Active());
    EXPECT_FALSE(client->Active());
    aliases = {"Second"};
    EXPECT_EQ(session->GetAliasNamesEx(&aliases, false), 0);
    EXPECT_EQ(aliases, (std::vector<std::string>{"Second", "Main"}));

    std::string path = "stale";
    // Looked up without regard to case; an unknown alias sets the path to an empty string.
    session->GetAliasPath("second", path);
    EXPECT_EQ(path, "/srv/second");
    session->GetAliasPath("Nowhere", path);
    EXPECT_EQ(path, "");
    EXPECT_TRUE(session->IsAlias("MAIN"));
    EXPECT_FALSE(session->IsAlias(""));
    EXPECT_FALSE(SessionHasAlias(nullptr, "Main"));

    // A refused list is returned, not raised, and makes nothing an alias.
    server->failures["AliasGetList"] = 10036;
    EXPECT_EQ(session->GetAliasNamesEx(&aliases, true), 10036);
    EXPECT_TRUE(aliases.empty());
    EXPECT_FALSE(session->IsAlias("Main"));
    EXPECT_EQ(CodeOf([&] { session->GetAliasNames(&aliases); }), 10036);
    EXPECT_FALSE(client->Active());
}

TEST_F(DatabaseNode, TasksStartAndArePolledToTheirEnd)
{
    // The fake hands out task ids 40, then 41. The logged reindex request shows the table, an
    // empty field in brackets and the mode passed in.
    std::int32_t task = 0;
    ASSERT_EQ(db->PackTable("people", task), 0);
    EXPECT_EQ(task, 40);
    ASSERT_EQ(db->ReIndexTable("people", 2, task), 0);
    EXPECT_EQ(task, 41);
    EXPECT_EQ(server->log.back(), "reindex people [] 2");

    TskRebuildStatus running{};
    running.PercentDone = 50;
    TskRebuildStatus done{};
    done.PercentDone = 100;
    done.Finished = 1;
    TskRebuildStatus failed{};
    failed.TaskResult = 11010;
    failed.Finished = 1;
    // The first field of each entry is the code the poll itself returns, as task 43 shows by
    // returning 288.
    server->tasks[40] = {0, true, running};
    server->tasks[41] = {0, true, done};
    server->tasks[42] = {0, true, failed};
    server->tasks[43] = {288, false, {}};

    struct Case {
        const char *what;
        std::int32_t task;
        TskResult result;
        bool completed;
        TskResult taskResult;
    };
    const Case cases[] = {
        {"running", 40, 0, false, 0},
        {"finished", 41, 0, true, 0},
        {"finished with a failure", 42, 0, true, 11010},
        {"a poll that timed out keeps its code", 43, 288, false, 0},
        {"a task the server does not know", 77, 8712, false, 0},
        {"a task that never started", -1, 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool completed = false;
        TskRebuildStatus status{};
        // Preset so the test can see whether the call wrote the task result. For task -1 the whole
        // status is overwritten with zeroes and Finished set, and the call reports completed
        // without asking the server.
        status.TaskResult = 12345;
        EXPECT_EQ(session->GetTaskStatus(c.task, completed, status), c.result);
        EXPECT_EQ(completed, c.completed);
        if (c.result == 0) {
            EXPECT_EQ(status.TaskResult, c.taskResult);
        }
        if (c.task == -1) {
            TskRebuildStatus expected{};
            expected.Finished = 1;
            EXPECT_EQ(status, expected);
        }
    }

    // A refused start gives the code and no task.
    server->failures["TablePack"] = 10243;
    EXPECT_EQ(db->PackTable("people", task), 10243);
    EXPECT_EQ(task, -1);
    server->failures["IndexRebuild"] = 10243;
    EXPECT_EQ(db->ReIndexTable("people", 1, task), 10243);
    EXPECT_EQ(task, -1);
}

// A time-out of -1 takes the value of the node above it. Setting the database back to -1 sends the
// session's 3000, and setting the session back to -1 sends the client's 7000; each change to an
// open node is sent at once.
TEST_F(DatabaseNode, TimeOutsOfMinusOneSendTheTimeOutTheyStandFor)
{
    client->SetTimeOut(7000);
    db->Open();
    EXPECT_EQ(server->log[0], "session add 7000");
    EXPECT_EQ(server->log[1], "open alias Main 11 7000");
    server->log.clear();
    session->SetTimeOut(3000);
    EXPECT_EQ(session->EffectiveTimeOut(), 3000);
    EXPECT_EQ(db->EffectiveTimeout(), 3000);
    db->SetTimeout(2500);
    db->SetTimeout(-1);
    session->SetTimeOut(-1);
    EXPECT_EQ(session->TimeOut(), -1);
    EXPECT_EQ(session->EffectiveTimeOut(), 7000);
    EXPECT_EQ(server->log, (Log{"session timeout 3000", "database timeout 2500",
                                "database timeout 3000", "session timeout 7000"}));
    // Closed: only stored.
    db->Close();
    server->log.clear();
    // On a closed database the value is only stored, so nothing is logged.
    db->SetTimeout(100);
    EXPECT_TRUE(server->log.empty());
}

// One server is taken without asking. Otherwise a handler that chooses, or a prompt that accepts,
// decides; if neither does, the first name in sorted order is used, and with no servers the result
// is an empty string. OnFindServers brackets the search with true and false.
TEST_F(DatabaseNode, TheSessionIsTheLoginSiteOfItsClient)
{
    client->askSite = true;
    client->SetUserName("SYSDBA");
    struct Case {
        const char *what;
        std::vector<std::string> servers;
        bool handler; // OnChooseServer assigned
        bool handlerChooses;
        bool prompt; // ServerPrompt assigned
        bool promptAccepts;
        std::string chosen;
    };
    const Case cases[] = {
        {"one server is taken without asking", {"B@2"}, true, true, true, true, "B@2"},
        {"the handler's choice", {"C@3", "A@1", "B@2"}, true, true, false, false, "B@2"},
        {"a handler that does not choose: the first sorted",
         {"C@3", "A@1"},
         true,
         false,
         false,
         false,
         "A@1"},
        {"the prompt's choice", {"C@3", "A@1", "B@2"}, false, false, true, true, "C@3"},
        {"a cancelled prompt: the first sorted", {"C@3", "A@1"}, false, false, true, false, "A@1"},
        {"no server at all", {}, true, true, true, true, ""},
    };
    // The names come from the search of the (open) client, which the fake engine answers.
    client->Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> shown;
        std::vector<bool> finding;
        session->OnFindServers = [&](TskSession *, bool starting) { finding.push_back(starting); };
        session->OnChooseServer = nullptr;
        if (c.handler)
            session->OnChooseServer = [&](TskSession *s, const std::vector<std::string> &names,
                                          std::string &name, bool &result) {
                EXPECT_EQ(s, session.get());
                shown = names;
                if (c.handlerChooses) {
                    name = "B@2";
                    result = true;
                }
            };
        ServerPrompt = nullptr;
        if (c.prompt)
            ServerPrompt = [&](const std::vector<std::string> &names, std::string &name) {
                shown = names;
                // The prompt receives the first sorted name as its preset answer.
                EXPECT_EQ(name, names.front());
                name = "C@3";
                return c.promptAccepts;
            };
        std::string chosen = "stale";
        server->serverNames = c.servers;
        session->ChooseServer(chosen);
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_EQ(finding, (std::vector<bool>{true, false}));
        if (c.servers.size() > 1) {
            EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        }
    }
    ServerPrompt = nullptr;
    session->OnFindServers = nullptr;
    session->OnChooseServer = nullptr;

    // The login: the handler first, else the prompt; answers are cut to 31 characters.
    std::string user = "SYSDBA", password;
    bool accepted = false;
    session->OnLogin = [&](TskSession *, std::string &u, std::string &p, bool &result) {
        EXPECT_EQ(u, "SYSDBA");
        u = std::string(40, 'u');
        p = "secret";
        result = true;
    };
    session->DoLogin(user, password, accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(user, std::string(31, 'u'));
    EXPECT_EQ(password, "secret");
    session->OnLogin = nullptr;
    // The prompt runs only because no handler is set. Declining it leaves the password as it was,
    // so its "other" is not taken.
    LoginPrompt = [](std::string &u, std::string &p) {
        p = "other";
        return false;
    };
    session->DoLogin(user, password, accepted);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(password, "secret");
    LoginPrompt = nullptr;
    // No handler and no prompt: the login is cancelled, and a cancelled login fails the open.
    session->DoLogin(user, password, accepted);
    EXPECT_FALSE(accepted);
    // With neither a handler nor a prompt the login is cancelled, and the open fails with 10036,
    // leaving no active session and no cached engine.
    EXPECT_EQ(CodeOf([&] { session->Open(); }), 10036);
    EXPECT_FALSE(session->Active());
    EXPECT_EQ(session->CachedServerEngine(), nullptr);

    // OnStartup comes before the connection.
    int startups = 0;
    // The check inside the handler shows that OnStartup runs before the client connects.
    session->OnStartup = [&](TskSession *) {
        ++startups;
        EXPECT_FALSE(client->IsConnected());
    };
    session->OnLogin = [](TskSession *, std::string &, std::string &, bool &result) {
        result = true;
    };
    server->serverNames = {"A@1"};
    session->Open();
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(client->chosenServer, "A@1");
    EXPECT_TRUE(session->Active());
}

} // namespace

namespace {

// All 24 orders of freeing client, session, database and proxy are tried. Each order must leave no
// open objects, logins or transactions on the server and no client or session still found by name.
TEST(DatabaseNodeLifetime, FreeingTheNodesInAnyOrderLeavesNothingOpenOnTheServer)
{
    TskComponentPtr<FakeServer> server(new FakeServer);
    std::vector<int> order = {0, 1, 2, 3}; // client, session, database, proxy
    do {
        SCOPED_TRACE(::testing::PrintToString(order));
        std::vector<TskComponent *> nodes(4);
        auto *client = new FakeClient(server.get(), "Life");
        auto *session = new TskSession(nullptr);
        session->SetClientName("Life");
        session->SetSessionName("LifeS");
        auto *db = new TskDatabase(nullptr);
        db->SetSessionName("LifeS");
        db->SetDatabaseName("LifeD");
        db->SetAliasName("Main");
        StandInDataset dataset;
        auto *proxy = new TskTableProxy(nullptr);
        proxy->SetDataset(&dataset);
        proxy->SetSessionName("LifeS");
        proxy->SetDatabaseName("LifeD");
        proxy->SetTableName("people");
        nodes = {client, session, db, proxy};
        proxy->Open();
        ASSERT_TRUE(db->Active());
        db->StartTransaction();
        // After the proxy's open and the transaction start, the server counts two open objects and
        // one login.
        ASSERT_EQ(server->OpenObjects(), 2u);
        ASSERT_EQ(server->logins.size(), 1u);
        // The indices of the permutation pick from nodes in the order given in the comment next to
        // order.
        for (int i : order)
            nodes[i]->Free();
        EXPECT_EQ(server->OpenObjects(), 0u);
        EXPECT_TRUE(server->logins.empty());
        EXPECT_TRUE(server->transactions.empty());
        EXPECT_EQ(FindClientByName("Life"), nullptr);
        EXPECT_EQ(FindSessionByName("LifeS"), nullptr);
    } while (std::next_permutation(order.begin(), order.end()));
}

} // namespace
