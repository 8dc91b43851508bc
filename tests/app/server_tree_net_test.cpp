// The main window's tree against a real sk2server (run in this process, answering discovery in
// the test's private network namespace): protocols list servers, servers log in and list
// aliases, aliases open and list tables; collapsing frees everything on both sides; failures
// reach the error box and leave the tree usable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>

#include "QVAMain.h"
#include "app_test_server.h"
#include "demo.h"
#include "dispatch/dispatcher.h"
#include "gui/Application.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "dispatch/server_engine.h"
#include "server_main.h"
#include "skdb.h"
#include "skhash.h"
#include "skunits.h"

namespace {

constexpr const char *kServerName = "QUVTREE";
// What discovery lists for the server: its name and the address it answered from.
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";

class SkerryUnits : public ::testing::Environment {
public:
    void SetUp() override
    {
        skInit();
        SetApplicationTitle(QStringLiteral("Quvaro"));
    }
    void TearDown() override { skFinish(); }
};

[[maybe_unused]] ::testing::Environment *const skerryUnits =
    ::testing::AddGlobalTestEnvironment(new SkerryUnits);

std::vector<std::string> ChildTexts(const QTreeWidgetItem *node)
{
    std::vector<std::string> texts;
    for (int i = 0; i < node->childCount(); ++i)
        texts.push_back(node->child(i)->text(0).toStdString());
    return texts;
}

QTreeWidgetItem *FindChild(const QTreeWidgetItem *node, const std::string &text)
{
    for (int i = 0; i < node->childCount(); ++i)
        if (node->child(i)->text(0).toStdString() == text)
            return node->child(i);
    return nullptr;
}

// The texts of the error boxes the scripted user saw.
std::vector<std::string> ErrorBoxes(const ScriptedDialogs &dialogs)
{
    std::vector<std::string> texts;
    for (const DialogShown &shown : dialogs.Shown())
        if (shown.kind == DialogKind::ErrorBox)
            texts.push_back(shown.text.toStdString());
    return texts;
}

class ServerTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Made out of order, so that the tree's own sorting shows.
        server_ = new AppTestServer(kServerName, {5, 5, 5, 5}, {"Zulu", "Archive"});
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        // A test that stopped the server and failed before starting it again.
        if (!server_->Running())
            server_->Start();
        clientsBefore_ = ClientList->Count();
        savedPrompt_ = LoginPrompt;
        // The log-on dialog answered by the test: the user types these, in turn.
        LoginPrompt = [this](std::string &user, std::string &password) {
            ++prompts_;
            hourglassAtPrompt_ = ScreenCursor() == crHourGlass;
            if (answers_.empty())
                return false;
            user = kUser;
            password = answers_.front();
            answers_.erase(answers_.begin());
            return true;
        };
        window_ = std::make_unique<TFrmQVAMain>();
        tree_ = window_->TreeViewTavik();
    }

    void TearDown() override
    {
        window_.reset();
        LoginPrompt = savedPrompt_;
        // Everything the window made is gone, on both sides.
        EXPECT_EQ(ClientList->Count(), clientsBefore_);
        EXPECT_TRUE(server_->WaitUntilIdle());
    }

    QTreeWidgetItem *Root(int index) { return tree_->topLevelItem(index); }
    QTreeWidgetItem *Tcp() { return Root(1); }

    // Expands Node as the user does (Qt's expansion, then the window's handler).
    void Expand(QTreeWidgetItem *node) { tree_->expandItem(node); }
    void Collapse(QTreeWidgetItem *node) { tree_->collapseItem(node); }

    QTreeWidgetItem *ExpandServer(const std::vector<std::string> &passwords)
    {
        answers_ = passwords;
        Expand(Tcp());
        QTreeWidgetItem *server = FindChild(Tcp(), kServerEntry);
        if (server != nullptr)
            Expand(server);
        return server;
    }

    static AppTestServer *server_;
    std::unique_ptr<TFrmQVAMain> window_;
    QTreeWidget *tree_ = nullptr;
    std::int32_t clientsBefore_ = 0;
    TskLoginPrompt savedPrompt_;
    std::vector<std::string> answers_;
    int prompts_ = 0;
    bool hourglassAtPrompt_ = false;
};

AppTestServer *ServerTreeTest::server_ = nullptr;

TEST_F(ServerTreeTest, ExpandingTcpIpListsTheServerAndConnectsNothing)
{
    ScriptedDialogs dialogs;
    Expand(Tcp());
    EXPECT_TRUE(Tcp()->isExpanded());
    EXPECT_EQ(ChildTexts(Tcp()), std::vector<std::string>{kServerEntry});
    QTreeWidgetItem *server = Tcp()->child(0);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(TFrmQVAMain::HasExpandButton(server));
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());

    // The window's engine stays open on that protocol, without a login.
    EXPECT_TRUE(window_->CommsEngineGlobal()->Active());
    EXPECT_EQ(window_->CommsEngineGlobal()->Protocol(), ptTCPIP);
    EXPECT_FALSE(window_->CommsEngineGlobal()->IsConnected());
    EXPECT_EQ(server_->Connections(), 0u);

    // Collapsing and expanding again asks again, with the same answer.
    Collapse(Tcp());
    EXPECT_EQ(Tcp()->childCount(), 0);
    EXPECT_TRUE(TFrmQVAMain::HasExpandButton(Tcp()));
    Expand(Tcp());
    EXPECT_EQ(ChildTexts(Tcp()), std::vector<std::string>{kServerEntry});

    // The single-user protocol names the one local server whether or not one runs.
    Expand(Root(0));
    EXPECT_EQ(ChildTexts(Root(0)), std::vector<std::string>{"Local server"});
    EXPECT_EQ(window_->CommsEngineGlobal()->Protocol(), ptSingleUser);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_EQ(prompts_, 0);
}

TEST_F(ServerTreeTest, ExpandingTheServerLogsInAfterAWrongPasswordAndListsSortedAliases)
{
    ScriptedDialogs dialogs;
    QTreeWidgetItem *server = ExpandServer({"wrong", kPassword});
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    // Asked once, refused, asked again.
    EXPECT_EQ(prompts_, 2);
    EXPECT_TRUE(server->isExpanded());
    EXPECT_EQ(ChildTexts(server), (std::vector<std::string>{"Archive", "Demo", "Zulu"}));
    for (int i = 0; i < server->childCount(); ++i)
        EXPECT_TRUE(TFrmQVAMain::HasExpandButton(server->child(i)));

    // The node holds the session; the session's tag, the server's own engine, logged in.
    auto *session = dynamic_cast<TskSession *>(TFrmQVAMain::NodeData(server));
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->Active());
    EXPECT_EQ(session->SessionName(), "TCP/IP" + kServerEntry);
    auto *engine = reinterpret_cast<TskCommsEngine *>(session->Tag());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->CommsEngineName(), "TCP/IP" + kServerEntry);
    EXPECT_EQ(engine->ServerName(), kServerEntry);
    EXPECT_EQ(engine->Protocol(), ptTCPIP);
    EXPECT_TRUE(engine->IsConnected());
    EXPECT_FALSE(engine->IsDefault());
    EXPECT_EQ(server_->Connections(), 1u);
}

TEST_F(ServerTreeTest, ExpandingAnAliasListsItsTablesSortedAndCollapsingFreesEverything)
{
    ScriptedDialogs dialogs;
    QTreeWidgetItem *server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    QTreeWidgetItem *demo = FindChild(server, "Demo");
    ASSERT_NE(demo, nullptr);
    Expand(demo);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_EQ(ChildTexts(demo),
              (std::vector<std::string>{"Customers", "Events", "Orders", "Products"}));
    for (int i = 0; i < demo->childCount(); ++i)
        EXPECT_FALSE(TFrmQVAMain::HasExpandButton(demo->child(i)));
    auto *database = dynamic_cast<TskDatabase *>(TFrmQVAMain::NodeData(demo));
    ASSERT_NE(database, nullptr);
    EXPECT_TRUE(database->Connected());
    EXPECT_EQ(database->AliasName(), "Demo");
    EXPECT_EQ(database->DatabaseName(), "TCP/IP" + kServerEntry + "Demo");
    EXPECT_EQ(server_->OpenDatabases(), 1u);

    // An empty alias opens too.
    QTreeWidgetItem *zulu = FindChild(server, "Zulu");
    Expand(zulu);
    EXPECT_TRUE(zulu->isExpanded());
    EXPECT_EQ(zulu->childCount(), 0);
    EXPECT_EQ(server_->OpenDatabases(), 2u);

    // Collapsing one database closes it alone.
    Collapse(zulu);
    EXPECT_EQ(TFrmQVAMain::NodeData(zulu), nullptr);
    EXPECT_TRUE(TFrmQVAMain::HasExpandButton(zulu));
    EXPECT_EQ(server_->OpenDatabases(), 1u);

    // Collapsing the protocol frees the whole chain below it, deepest first: nothing stays
    // open on the server and no client object is left but the window's own engine.
    Collapse(Tcp());
    EXPECT_EQ(Tcp()->childCount(), 0);
    EXPECT_TRUE(TFrmQVAMain::HasExpandButton(Tcp()));
    EXPECT_TRUE(server_->WaitUntilIdle());
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 1);
    EXPECT_TRUE(window_->CommsEngineGlobal()->Active());
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());

    // Expanding again asks the server again: a fresh login.
    const int promptsBefore = prompts_;
    server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(prompts_, promptsBefore + 1);
    EXPECT_EQ(server->childCount(), 3);
    Collapse(server);
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    EXPECT_EQ(server->childCount(), 0);
    EXPECT_TRUE(server_->WaitUntilIdle());
}

TEST_F(ServerTreeTest, TheSingleUserServerLogsInBesideTheSameServerOverTcpIp)
{
    ScriptedDialogs dialogs;
    QTreeWidgetItem *tcpServer = ExpandServer({kPassword, kPassword});
    ASSERT_NE(tcpServer, nullptr);
    QTreeWidgetItem *single = Root(0);
    Expand(single);
    QTreeWidgetItem *local = FindChild(single, "Local server");
    ASSERT_NE(local, nullptr);
    Expand(local);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_EQ(ChildTexts(local), (std::vector<std::string>{"Archive", "Demo", "Zulu"}));

    // Two logins side by side, told apart by their protocol.
    auto *session = dynamic_cast<TskSession *>(TFrmQVAMain::NodeData(local));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->SessionName(), "Single userLocal server");
    EXPECT_EQ(reinterpret_cast<TskCommsEngine *>(session->Tag())->Protocol(), ptSingleUser);
    EXPECT_NE(TFrmQVAMain::NodeData(tcpServer), nullptr);
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 3);

    Collapse(single);
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 2);
    EXPECT_NE(TFrmQVAMain::NodeData(tcpServer), nullptr);
}

TEST_F(ServerTreeTest, ClosingTheWindowWithAnOpenChainClosesItOnTheServer)
{
    ScriptedDialogs dialogs;
    QTreeWidgetItem *server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    Expand(FindChild(server, "Demo"));
    ASSERT_EQ(server_->OpenDatabases(), 1u);
    window_.reset();
    EXPECT_TRUE(server_->WaitUntilIdle());
    EXPECT_EQ(ClientList->Count(), clientsBefore_);
}

TEST_F(ServerTreeTest, RejectedLoginsLeaveALeafAndTheProtocolBringsItBack)
{
    ScriptedDialogs dialogs;
    // Wrong every time: the first prompt and the three retries.
    QTreeWidgetItem *server = ExpandServer({"bad1", "bad2", "bad3", "bad4", kPassword});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(prompts_, 4);
    // The server calls ran under the hourglass, which is gone again after the failure.
    EXPECT_TRUE(hourglassAtPrompt_);
    EXPECT_EQ(ScreenCursor(), crDefault);
    const auto errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Unknown user name or password."), std::string::npos) << errors[0];
    EXPECT_EQ(dialogs.Shown().back().caption.toStdString(), "Quvaro");
    EXPECT_FALSE(server->isExpanded());
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(server));
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    // No engine or session remains.
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 1);
    EXPECT_TRUE(server_->WaitUntilIdle());

    // A cancelled log-on fails the same way.
    Collapse(Tcp());
    answers_.clear();
    Expand(Tcp());
    server = FindChild(Tcp(), kServerEntry);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(TFrmQVAMain::HasExpandButton(server));
    Expand(server);
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 2u);
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(server));

    // Collapsing and expanding the protocol brings the server back, and now it logs in.
    Collapse(Tcp());
    server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->childCount(), 3);
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 2u);
}

TEST_F(ServerTreeTest, AServerThatVanishesGivesTheErrorBoxAndTheTreeStaysUsable)
{
    ScriptedDialogs dialogs;
    answers_ = {kPassword, kPassword};
    Expand(Tcp());
    QTreeWidgetItem *server = FindChild(Tcp(), kServerEntry);
    ASSERT_NE(server, nullptr);

    // Listed, then gone before the user expands it.
    server_->Stop();
    Expand(server);
    auto errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Skerry: ", 0), 0u) << errors[0];
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(server));
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 1);

    // Back again: the protocol lists it anew and everything works.
    server_->Start();
    Collapse(Tcp());
    Expand(Tcp());
    server = FindChild(Tcp(), kServerEntry);
    ASSERT_NE(server, nullptr);
    Expand(server);
    ASSERT_EQ(server->childCount(), 3);

    // Gone while logged in: opening a database fails with the box; that node becomes a leaf,
    // the rest of the tree stays as it was.
    server_->Stop();
    QTreeWidgetItem *demo = FindChild(server, "Demo");
    Expand(demo);
    errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_FALSE(errors[1].empty());
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(demo));
    EXPECT_EQ(TFrmQVAMain::NodeData(demo), nullptr);
    EXPECT_NE(TFrmQVAMain::NodeData(server), nullptr);

    // Collapsing the dead server still frees its chain.
    Collapse(server);
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    EXPECT_EQ(server->childCount(), 0);
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 1);

    // With no server left to answer, the protocol expands empty, without a message.
    const std::size_t boxes = ErrorBoxes(dialogs).size();
    Collapse(Tcp());
    Expand(Tcp());
    EXPECT_TRUE(Tcp()->isExpanded());
    EXPECT_EQ(Tcp()->childCount(), 0);
    EXPECT_EQ(ErrorBoxes(dialogs).size(), boxes);
    server_->Start();
}

TEST_F(ServerTreeTest, AConnectionLostWhileIdleFailsTheNextExpansionWithOneBox)
{
    ScriptedDialogs dialogs;
    QTreeWidgetItem *server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    QTreeWidgetItem *demo = FindChild(server, "Demo");
    Expand(demo);
    ASSERT_EQ(demo->childCount(), 4);

    // The server goes away while nobody asks anything; the client notices on its own.
    server_->Stop();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1500)
        QApplication::processEvents(QEventLoop::AllEvents, 10);

    Collapse(demo);
    answers_ = {kPassword, kPassword, kPassword, kPassword};
    Expand(demo);
    const auto errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Skerry: ", 0), 0u) << errors[0];
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(demo));
    EXPECT_EQ(TFrmQVAMain::NodeData(demo), nullptr);
    Collapse(server);
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 1);
    server_->Start();
}

TEST_F(ServerTreeTest, ANameClashIsReportedNotSwallowed)
{
    // Another client already carries the name the server's engine would get.
    TskComponentPtr<TskCommsEngine> squatter(new TskCommsEngine(nullptr));
    squatter->SetCommsEngineName("TCP/IP" + kServerEntry);
    const std::int32_t clients = ClientList->Count();

    ScriptedDialogs dialogs;
    QTreeWidgetItem *server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    const auto errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Client name [TCP/IP" + kServerEntry + "] already exists"),
              std::string::npos)
        << errors[0];
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(server));
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    EXPECT_EQ(ClientList->Count(), clients);
    EXPECT_EQ(prompts_, 0);
}

TEST_F(ServerTreeTest, ExpandingIpxSpxFailsCleanly)
{
    ScriptedDialogs dialogs;
    Expand(Root(2));
    const auto errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Could not start IPX/SPX"), std::string::npos) << errors[0];
    EXPECT_EQ(ScreenCursor(), crDefault);
    EXPECT_FALSE(Root(2)->isExpanded());
    EXPECT_EQ(Root(2)->childCount(), 0);
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(Root(2)));
    EXPECT_FALSE(window_->CommsEngineGlobal()->Active());

    // TCP/IP still works, and IPX/SPX stays a leaf.
    Expand(Tcp());
    EXPECT_EQ(ChildTexts(Tcp()), std::vector<std::string>{kServerEntry});
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(Root(2)));
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 1u);
}

} // namespace
