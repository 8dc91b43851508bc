// A lost connection against the real server, stopped and started again or hanging one client
// up: the question and its answers as the library's default handler gives them. Yes brings every
// session, database, table and query back under a new login, each at its first record; No
// closes everything without another word to the server; a server still gone is reported; a
// table that cannot open again leaves nothing of the attempt on the server; a transaction and a
// record being edited at the loss are reported lost, and the transaction is never committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_tree.h"
#include "demo.h"
#include "error_code_of.h"
#include "skdbquery.h"

namespace {

using namespace e2e;

const std::string kQuestion = "The connection to the server has been lost. Reconnect?";
const std::string kUnsuccessful = "Reconnect was unsuccessful";

struct Shown {
    std::string text;
    TskMessageKind kind;
};

class Reconnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        baselineHandles = TskProxyHandles::LiveCount();
        sk2server::DemoSize size;
        size.customers = 20;
        size.products = 5;
        size.orders = 50;
        size.events = 5;
        std::string error;
        ASSERT_TRUE(sk2server::CreateDemo(root.Root(), error, {}, size)) << error;
        server = std::make_unique<TestServer>(root,
                                              quvaro_test::TestServerOptions{.keepRequests = true});
        tree = std::make_unique<Tree>("R", "Demo");
        // The default handler's boxes, answered here.
        MessagePrompt = [this](const std::string &text, TskMessageKind kind) {
            shown.push_back({text, kind});
            return kind == TskMessageKind::Question && answer ? answer() : false;
        };
        customers = Table("Customers", "CustomersTable");
        orders = Table("Orders", "OrdersTable");
        query = Query("SELECT CustNo, Company FROM Customers WHERE CustNo > :n ORDER BY CustNo");
        query->ParamByName("n")->SetAsInteger(5);
        query->Open();
        prepared = Query("SELECT count(*) FROM Orders");
        prepared->Prepare();
        for (TDataSet *dataset : std::vector<TDataSet *>{customers, orders, query}) {
            dataset->Next();
            dataset->Next();
        }
    }
    void TearDown() override
    {
        MessagePrompt = nullptr;
        datasets.clear();
        other.reset();
        tree.reset();
        if (server->Running()) {
            EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        }
        server.reset();
        EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    }

    template <class T> T *Make(Tree &on, const std::string &name)
    {
        auto *dataset = new T(nullptr);
        datasets.emplace_back(dataset);
        dataset->SetName(name);
        dataset->SetSessionName(on.SessionName());
        dataset->SetDatabaseName(on.DatabaseName());
        return dataset;
    }
    TskTable *Table(const std::string &table, const std::string &name, Tree *on = nullptr)
    {
        auto *t = Make<TskTable>(on ? *on : *tree, name);
        t->SetTableName(table);
        t->Open();
        return t;
    }
    TskQuery *Query(const std::string &sql)
    {
        auto *q = Make<TskQuery>(*tree, "Query" + std::to_string(datasets.size()));
        q->SQL().SetText(sql);
        return q;
    }

    // The server goes away; the test waits until the client has asked and heard the outcome.
    void LoseConnectionByStopping()
    {
        server->Stop();
        WaitForTheQuestion();
    }
    void WaitForTheQuestion()
    {
        ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }, 10000));
        // Whatever follows the answer runs before the pump returns.
        PumpUntil([] { return false; }, 50);
    }

    std::vector<std::string> Texts(TskMessageKind kind) const
    {
        std::vector<std::string> texts;
        for (const Shown &s : shown)
            if (s.kind == kind)
                texts.push_back(s.text);
        return texts;
    }

    static std::int32_t FirstCustNo(TDataSet &dataset) { return dataset.Fields()[0]->AsInteger(); }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<Tree> other;
    std::vector<TComponentPtr<TDataSet>> datasets;
    TskTable *customers = nullptr;
    TskTable *orders = nullptr;
    TskQuery *query = nullptr;
    TskQuery *prepared = nullptr;
    std::vector<Shown> shown;
    std::function<bool()> answer;
    std::int32_t baselineHandles = 0;
};

TEST_F(Reconnection, YesBringsEverythingBackUnderANewLoginEachAtItsFirstRecord)
{
    const TskClientID before = tree->engine->ClientID();
    answer = [&] {
        server->Start();
        return true;
    };
    LoseConnectionByStopping();
    ASSERT_EQ(Texts(TskMessageKind::Question), std::vector<std::string>{kQuestion});
    EXPECT_TRUE(Texts(TskMessageKind::Information).empty());

    EXPECT_NE(tree->engine->ClientID(), 0u);
    EXPECT_NE(tree->engine->ClientID(), before);
    EXPECT_TRUE(tree->session->Active());
    EXPECT_TRUE(tree->database->Active());
    for (TDataSet *dataset : std::vector<TDataSet *>{customers, orders, query}) {
        SCOPED_TRACE(dataset->Name());
        ASSERT_TRUE(dataset->Active());
        EXPECT_TRUE(dataset->Bof());
    }
    EXPECT_EQ(FirstCustNo(*customers), 1);
    EXPECT_EQ(FirstCustNo(*orders), 1);
    EXPECT_EQ(FirstCustNo(*query), 6);
    // Prepared and closed before, prepared and closed again.
    EXPECT_FALSE(prepared->Active());
    EXPECT_TRUE(prepared->Prepared());
    EXPECT_EQ(server->Engine().OpenStatementCount(), 2u);
    EXPECT_EQ(server->Engine().OpenCursorCount(), 3u);
    // And all of it works.
    customers->Next();
    EXPECT_EQ(FirstCustNo(*customers), 2);
    prepared->Open();
    EXPECT_EQ(prepared->Fields()[0]->AsInteger(), 50);
}

TEST_F(Reconnection, NoClosesEverythingAndTheServerHearsNothingMoreFromTheClient)
{
    const std::vector<std::uint32_t> ids = server->Network().GetListener()->ClientIds();
    ASSERT_EQ(ids.size(), 1u);
    answer = [] { return false; };
    server->ForgetRequests();
    ASSERT_TRUE(server->DropClient(ids[0]));
    WaitForTheQuestion();
    EXPECT_EQ(Texts(TskMessageKind::Question), std::vector<std::string>{kQuestion});
    EXPECT_TRUE(Texts(TskMessageKind::Information).empty());

    EXPECT_EQ(tree->engine->ClientID(), 0u);
    EXPECT_FALSE(tree->session->Active());
    EXPECT_FALSE(tree->database->Active());
    for (TDataSet *dataset : std::vector<TDataSet *>{customers, orders, query, prepared})
        EXPECT_FALSE(dataset->Active()) << dataset->Name();
    EXPECT_FALSE(prepared->Prepared());
    EXPECT_EQ(prepared->StmtHandle(), 0u);
    EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
    // Closing the tree and freeing it afterwards sends nothing either.
    datasets.clear();
    tree.reset();
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_EQ(server->Engine().OpenCursorCount(), 0u);
    EXPECT_EQ(server->Engine().OpenStatementCount(), 0u);
}

TEST_F(Reconnection, YesWithTheServerStillGoneIsReportedAndClosesEverything)
{
    answer = [] { return true; };
    LoseConnectionByStopping();
    EXPECT_EQ(Texts(TskMessageKind::Question), std::vector<std::string>{kQuestion});
    const std::vector<std::string> told = Texts(TskMessageKind::Information);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind(kUnsuccessful, 0), 0u) << told[0];
    EXPECT_EQ(tree->engine->ClientID(), 0u);
    EXPECT_FALSE(tree->database->Active());
    EXPECT_FALSE(customers->Active());
    EXPECT_FALSE(query->Active());

    // The chain is usable once the server is back.
    server->Start();
    customers->Open();
    EXPECT_EQ(FirstCustNo(*customers), 1);
}

TEST_F(Reconnection, ATableThatCannotOpenAgainLeavesNothingOfTheAttemptOnTheServer)
{
    answer = [&] {
        server->Start();
        // Someone else holds Orders to themselves by the time the client comes back.
        other = std::make_unique<Tree>("O", "Demo");
        TskTable *theirs = Make<TskTable>(*other, "TheirOrders");
        theirs->SetTableName("Orders");
        theirs->SetExclusive(true);
        theirs->Open();
        return true;
    };
    LoseConnectionByStopping();
    const std::vector<std::string> told = Texts(TskMessageKind::Information);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind(kUnsuccessful + "\r\n\r\n", 0), 0u) << told[0];
    EXPECT_EQ(tree->engine->ClientID(), 0u);
    EXPECT_FALSE(customers->Active());
    EXPECT_FALSE(tree->session->Active());
    // Only the other client's connection and cursor are left.
    EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 1; }, 3000));
    EXPECT_EQ(server->Engine().OpenCursorCount(), 1u);
    EXPECT_EQ(server->Engine().OpenStatementCount(), 0u);
}

TEST_F(Reconnection, ATransactionOpenAtTheLossIsReportedLostAndNeverCommitted)
{
    tree->database->StartTransaction();
    customers->First();
    const std::string company = customers->FieldByName("Company")->AsString();
    customers->Edit();
    customers->FieldByName("Company")->SetAsString("Changed in the transaction");
    customers->Post();
    answer = [&] {
        server->Start();
        return true;
    };
    LoseConnectionByStopping();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kQuestion + "\r\n\r\nThe transaction in progress on database R_D was "
                                         "lost: none of its changes were committed.");
    EXPECT_FALSE(tree->database->InTransaction());
    ASSERT_TRUE(customers->Active());
    EXPECT_EQ(customers->FieldByName("Company")->AsString(), company);
    // A commit now has no transaction to commit.
    EXPECT_NE(quvaro_test::CodeOf([&] { tree->database->Commit(); }), -1);
}

TEST_F(Reconnection, ARecordBeingEditedAtTheLossIsReportedLost)
{
    customers->First();
    const std::string company = customers->FieldByName("Company")->AsString();
    customers->Edit();
    customers->FieldByName("Company")->SetAsString("Never posted");
    answer = [&] {
        server->Start();
        return true;
    };
    LoseConnectionByStopping();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kQuestion + "\r\n\r\nThe changes to the record being edited in "
                                         "CustomersTable were lost.");
    ASSERT_TRUE(customers->Active());
    EXPECT_EQ(customers->State(), dsBrowse);
    EXPECT_EQ(customers->FieldByName("Company")->AsString(), company);
}

} // namespace
