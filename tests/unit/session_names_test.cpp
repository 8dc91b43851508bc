// Sessions and databases as named nodes: unique names, renames, look-up ignoring letter case,
// the automatic and default session, deferred opening while loading, and temporary databases.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/session_engine_fake.h"
#include "skerry_units.h"
#include "vcl/Classes.h"

namespace {

using namespace session_test;

struct FormFree {
    void operator()(TComponent *form) const { form->Free(); }
};
// A form or data module the nodes are placed on; it frees them.
using Form = std::unique_ptr<TComponent, FormFree>;

// Two clients on one fake server, a session in each and a database in the first.
class SessionNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.reset(new FakeServer);
        one.reset(new FakeClient(server.get(), "One"));
        two.reset(new FakeClient(server.get(), "Two"));
        s1.reset(new TskSession(nullptr));
        s1->SetClientName("One");
        s1->SetSessionName("Alpha");
        s2.reset(new TskSession(nullptr));
        s2->SetClientName("two");
        s2->SetSessionName("Beta");
        db.reset(new TskDatabase(nullptr));
        db->SetSessionName("ALPHA");
        db->SetDatabaseName("Sales");
        db->SetAliasName("Main");
        // A node is listed under its owner once it is bound, which asking for it does.
        ASSERT_EQ(s1->Client(), one.get());
        ASSERT_EQ(s2->Client(), two.get());
        ASSERT_EQ(db->Session(), s1.get());
    }
    void TearDown() override
    {
        db.reset();
        s2.reset();
        s1.reset();
        two.reset();
        one.reset();
        EXPECT_EQ(server->OpenObjects(), 0u) << ::testing::PrintToString(server->log);
        server.reset();
    }

    TskComponentPtr<FakeServer> server;
    TskComponentPtr<FakeClient> one, two;
    TskComponentPtr<TskSession> s1, s2;
    TskComponentPtr<TskDatabase> db;
};

TEST_F(SessionNames, RenamesAndLookUpsAsATableOfCases)
{
    TskComponentPtr<TskDatabase> other(new TskDatabase(nullptr));
    other->SetSessionName("Beta");
    other->SetDatabaseName("Ledger");
    struct Case {
        const char *what;
        std::function<void()> action;
        TskResult code; // -1: accepted
        const char *message;
    };
    const Case cases[] = {
        {"session: another client's session in other case", [&] { s1->SetSessionName("BETA"); },
         54550, "Session name [BETA] already exists"},
        {"session: own name in other case", [&] { s1->SetSessionName("alpha"); }, 54550,
         "Session name [alpha] already exists"},
        {"session: the automatic session's name", [&] { s2->SetSessionName("[Automatic]"); }, 54550,
         "already exists"},
        {"session: own name exactly", [&] { s1->SetSessionName("Alpha"); }, -1, ""},
        {"database: another database of the session in other case",
         [&] {
             TskComponentPtr<TskDatabase> d(new TskDatabase(nullptr));
             d->SetSessionName("Alpha");
             d->SetDatabaseName("SALES");
         },
         54556, "Database name SALES already exists"},
        {"database: a name used in another session only", [&] { other->SetDatabaseName("Sales"); },
         -1, ""},
        {"database: own name exactly", [&] { db->SetDatabaseName("Sales"); }, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(CodeOf(c.action, &message), c.code);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(s1->SessionName(), "Alpha");
    EXPECT_EQ(other->DatabaseName(), "Sales");

    // Look-ups ignore letter case; an empty name finds nothing.
    EXPECT_EQ(FindSessionByName("beta"), s2.get());
    EXPECT_EQ(FindSessionByName("[AUTOMATIC]"), FindAutomaticSession());
    EXPECT_EQ(FindSessionByName(""), nullptr);
    EXPECT_EQ(FindSessionByName("Gamma"), nullptr);
    EXPECT_TRUE(FindDatabaseInSession(s1.get(), "sALES"));
    EXPECT_FALSE(FindDatabaseInSession(s1.get(), ""));
    EXPECT_FALSE(FindDatabaseInSession(nullptr, "Sales"));
    EXPECT_EQ(FindOrCreateDatabase(s1.get(), "sales", false), db.get());
}

TEST_F(SessionNames, RenamingAnOpenNodeClosesItAndTheNodesBelow)
{
    db->Open();
    ASSERT_TRUE(s1->Active());
    ASSERT_EQ(server->OpenObjects(), 2u);
    s1->SetSessionName("Gamma");
    EXPECT_FALSE(s1->Active());
    EXPECT_FALSE(db->Active());
    EXPECT_EQ(server->OpenObjects(), 0u);
    // The database follows its session's new name.
    EXPECT_EQ(db->SessionName(), "Gamma");
    db->Open();
    EXPECT_TRUE(s1->Active());
    db->SetDatabaseName("Books");
    EXPECT_FALSE(db->Active());
    EXPECT_TRUE(s1->Active());
}

TEST_F(SessionNames, AFormPlacedDatabaseMayNotTakeAnAliasNameOfItsOpenSession)
{
    Form form(new TComponent(nullptr));
    auto *placed = new TskDatabase(form.get());
    placed->SetSessionName("Alpha");
    // A closed session is not opened to ask (that would log in behind the user's back): the
    // name is taken and nothing reaches the server.
    server->log.clear();
    placed->SetDatabaseName("main");
    EXPECT_EQ(placed->DatabaseName(), "main");
    EXPECT_TRUE(server->log.empty());
    EXPECT_FALSE(s1->Active());
    EXPECT_FALSE(one->Active());

    // An open session is asked for its aliases, and stays open.
    s1->Open();
    server->log.clear();
    EXPECT_EQ(CodeOf([&] { placed->SetDatabaseName("MAIN"); }), 54555);
    EXPECT_FALSE(server->log.empty());
    EXPECT_EQ(placed->DatabaseName(), "main");
    EXPECT_TRUE(s1->Active());
    placed->SetDatabaseName("Reports");
    EXPECT_EQ(placed->DatabaseName(), "Reports");
    s1->Close();
    EXPECT_EQ(server->OpenObjects(), 0u);
    // Without a form an alias name is accepted: the temporary databases rely on it.
    TskComponentPtr<TskDatabase> loose(new TskDatabase(nullptr));
    loose->SetSessionName("Alpha");
    loose->SetDatabaseName("Main");
    EXPECT_EQ(loose->DatabaseName(), "Main");
    loose.reset();
    // The form frees the placed database.
}

TEST_F(SessionNames, AutomaticSessionIsTheDefaultUntilAnotherClientTakesIt)
{
    TskSession *automatic = FindAutomaticSession();
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->Client(), FindAutomaticClient());
    EXPECT_TRUE(automatic->IsDefault());
    EXPECT_EQ(FindDefaultSession(), automatic);
    // A session of a client that is not default is not default, whatever its own flag.
    s1->SetIsDefault(true);
    EXPECT_FALSE(s1->IsDefault());

    // Client One becomes default: its flagged session is the default session.
    one->SetIsDefault(true);
    EXPECT_EQ(FindDefaultSession(), s1.get());
    EXPECT_FALSE(automatic->IsDefault());
    // A new session's owner and a new database's session are the defaults.
    TskComponentPtr<TskSession> s3(new TskSession(nullptr));
    EXPECT_EQ(s3->ClientName(), "One");
    s3->SetSessionName("Delta");
    s3->SetIsDefault(true);
    EXPECT_FALSE(s1->IsDefault());
    TskComponentPtr<TskDatabase> d(new TskDatabase(nullptr));
    EXPECT_EQ(d->SessionName(), "Delta");
    // Clearing the flag hands it to another session of the client.
    s3->SetIsDefault(false);
    EXPECT_TRUE(s1->IsDefault());
    d.reset();
    s3.reset();

    // Freeing the only session of the default client gives the default back to the automatic
    // client and session.
    db.reset();
    s1.reset();
    EXPECT_FALSE(one->IsDefault());
    EXPECT_EQ(GetDefaultClient(), FindAutomaticClient());
    EXPECT_EQ(FindDefaultSession(), automatic);
    EXPECT_TRUE(automatic->IsDefault());
}

TEST_F(SessionNames, DeferredOpeningRunsLevelByLevelAfterLoading)
{
    // Recorded in reverse: database first, then session, then client.
    db->BeginLoading();
    s1->BeginLoading();
    one->BeginLoading();
    db->Open();
    s1->Open();
    one->Open();
    EXPECT_FALSE(db->Active());
    EXPECT_FALSE(s1->Active());
    EXPECT_FALSE(one->Active());
    EXPECT_TRUE(db->StreamedActive());
    EXPECT_EQ(server->OpenObjects(), 0u);
    server->log.clear();
    db->EndLoading();
    EXPECT_TRUE(one->Active());
    EXPECT_TRUE(s1->Active());
    EXPECT_TRUE(db->Active());
    EXPECT_FALSE(db->StreamedActive());
    ASSERT_EQ(server->log.size(), 2u);
    EXPECT_EQ(server->log[0], "session add 10000");
    EXPECT_EQ(server->log[1], "open alias Main 11 10000");
}

TEST_F(SessionNames, ATableProxyOnAnAliasMakesATemporaryDatabaseFreedWithItsSession)
{
    StandInDataset dataset;
    TskComponentPtr<TskTableProxy> proxy(new TskTableProxy(nullptr));
    proxy->SetDataset(&dataset);
    proxy->SetSessionName("alpha");
    EXPECT_EQ(proxy->GetSessionName(), "Alpha");
    proxy->SetTableName("people");

    // While loading, and in the pass after it, the proxy does not make a database for the
    // alias.
    proxy->BeginLoading();
    proxy->SetDatabaseName("Main");
    proxy->EndLoading();
    EXPECT_EQ(s1->DatabaseCount(), 1);
    EXPECT_EQ(proxy->DatabaseName(), "Main");

    // Opened afterwards, it does: a temporary database of that alias, open with the proxy.
    proxy->Open();
    ASSERT_TRUE(proxy->Active());
    TskBaseDatabase *temporary = proxy->Database();
    ASSERT_NE(temporary, nullptr);
    EXPECT_NE(temporary, db.get());
    EXPECT_TRUE(temporary->Temporary());
    EXPECT_EQ(temporary->DatabaseName(), "Main");
    EXPECT_TRUE(temporary->Active());
    EXPECT_EQ(s1->DatabaseCount(), 2);
    EXPECT_EQ(proxy->CachedServerEngine(), server.get());
    EXPECT_EQ(temporary->TableCount(), 1);
    EXPECT_EQ(temporary->Tables(0), &dataset);

    // The session goes: the temporary database is closed and freed, the proxy closed (its
    // dataset told) and unbound.
    int notices = dataset.closedNotices;
    db.reset();
    s1.reset();
    EXPECT_FALSE(proxy->Active());
    EXPECT_GT(dataset.closedNotices, notices);
    EXPECT_EQ(proxy->CachedServerEngine(), nullptr);
    EXPECT_EQ(server->OpenObjects(), 0u);
    EXPECT_EQ(proxy->DatabaseName(), "Main");
}

TEST_F(SessionNames, AProxyFindsADatabasePlacedOnItsDatasetsFormBeforeItIsBound)
{
    Form form(new TComponent(nullptr));
    auto *placed = new TskDatabase(form.get());
    placed->BeginLoading();
    placed->SetSessionName("Alpha");
    placed->SetDatabaseName("Reports");
    StandInDataset dataset(form.get());
    TskComponentPtr<TskTableProxy> proxy(new TskTableProxy(nullptr));
    proxy->SetDataset(&dataset);
    proxy->SetSessionName("Alpha");
    proxy->SetTableName("people");
    proxy->SetDatabaseName("Reports");
    EXPECT_EQ(proxy->Database(), placed);
    proxy.reset();
    placed->EndLoading();
}

TEST_F(SessionNames, AProxyMovedToAnotherSessionLeavesItsDatabaseButKeepsItsName)
{
    StandInDataset dataset;
    TskComponentPtr<TskTableProxy> proxy(new TskTableProxy(nullptr));
    proxy->SetDataset(&dataset);
    proxy->SetSessionName("Alpha");
    proxy->SetTableName("people");
    proxy->SetDatabaseName("Sales");
    proxy->Open();
    ASSERT_EQ(proxy->Database(), db.get());
    EXPECT_EQ(db->TableCount(), 1);

    proxy->SetSessionName("Beta");
    EXPECT_FALSE(proxy->Active());
    EXPECT_EQ(db->TableCount(), 0);
    EXPECT_EQ(proxy->DatabaseName(), "Sales");
    EXPECT_EQ(proxy->GetSession(), s2.get());
    // A database of that name in the new session is the one it binds now.
    TskComponentPtr<TskDatabase> sales2(new TskDatabase(nullptr));
    sales2->SetSessionName("Beta");
    sales2->SetDatabaseName("Sales");
    EXPECT_EQ(proxy->Database(), sales2.get());

    // The database moves to another session: its proxy follows.
    sales2->SetSessionName("Alpha2");
    TskComponentPtr<TskSession> alpha2(new TskSession(nullptr));
    alpha2->SetClientName("One");
    alpha2->SetSessionName("Alpha2");
    alpha2->Client();
    EXPECT_EQ(sales2->Session(), alpha2.get());
    EXPECT_EQ(proxy->GetSessionName(), "Alpha2");
    sales2.reset();
    alpha2.reset();
}

} // namespace
