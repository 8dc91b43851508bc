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
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QTreeWidget>

#include "QVAMain.h"
#include "QVATable.h"
#include "app_test_server.h"
#include "app_tree_support.h"
#include "demo.h"
#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "gui/Application.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "netns_shape.h"
#include "server_main.h"
#include "sk2ui.h"
#include "skdb.h"
#include "skhash.h"
#include "skunits.h"
#include "wait_for.h"

namespace {

using app_test::ErrorBoxes;

constexpr const char *kServerName = "QUVTREE";
// What discovery lists for the server: its name and the address it answered from.
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";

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

// Where a node's expand arrow is drawn: the indentation just left of its text.
QRect ArrowRect(QTreeWidget *tree, QTreeWidgetItem *node)
{
    const QRect row = tree->visualItemRect(node);
    return QRect(row.left() - tree->indentation(), row.top(), tree->indentation(), row.height());
}

// Whether something dark is drawn where Node's arrow goes (the arrow's glyph, on the light
// background of the offscreen style), once Qt has done what it does after a change of rows.
bool ArrowShown(QTreeWidget *tree, QTreeWidgetItem *node)
{
    QApplication::processEvents();
    const QImage image = tree->viewport()->grab().toImage();
    const QRect area = ArrowRect(tree, node).intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < 160)
                return true;
    return false;
}

// A click on Node's arrow, as the user's mouse gives it.
void ClickArrow(QTreeWidget *tree, QTreeWidgetItem *node)
{
    const QPoint at = ArrowRect(tree, node).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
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
        // A test that stopped the server, or moved it, and failed before putting it back.
        if (server_->Running() && movedServer_)
            server_->Stop();
        movedServer_ = false;
        server_->SetListenAddress("127.0.0.1");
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

    // The suite's server listening on Address from now on (the next test puts it back).
    void MoveServer(const std::string &address)
    {
        server_->Stop();
        server_->SetListenAddress(address);
        movedServer_ = true;
        server_->Start();
    }

    static AppTestServer *server_;
    static bool movedServer_;
    std::unique_ptr<TFrmQVAMain> window_;
    QTreeWidget *tree_ = nullptr;
    std::int32_t clientsBefore_ = 0;
    TskLoginPrompt savedPrompt_;
    std::vector<std::string> answers_;
    int prompts_ = 0;
    bool hourglassAtPrompt_ = false;
};

AppTestServer *ServerTreeTest::server_ = nullptr;
bool ServerTreeTest::movedServer_ = false;

// Whatever the shape of the machine (a desktop whose broadcasts leave by its LAN address, or an
// offline one whose broadcasts have no route), "TCP/IP" lists the servers of this machine, and
// each one listed logs in.
TEST_F(ServerTreeTest, TcpIpListsTheServersOfThisMachineInEveryShapeOfNetwork)
{
    ScriptedDialogs dialogs;
    struct Case {
        const char *listen;
        std::string entry;
    } cases[] = {
        {"127.0.0.1", kServerEntry},
        // Listening on every address it answers from the address the broadcast came from.
        {"0.0.0.0", std::string(kServerName) + "@" + quvaro_test::NetnsAddress()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listen);
        MoveServer(c.listen);
        answers_ = {kPassword};
        Expand(Tcp());
        EXPECT_EQ(ChildTexts(Tcp()), std::vector<std::string>{c.entry});
        if (Tcp()->childCount() == 1) {
            Expand(Tcp()->child(0));
            EXPECT_EQ(ChildTexts(Tcp()->child(0)),
                      (std::vector<std::string>{"Archive", "Demo", "Zulu"}));
        }
        Collapse(Tcp());
        EXPECT_TRUE(server_->WaitUntilIdle());
    }
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());

    // On a desktop, a server on loopback and another on the LAN address are both listed.
    if (quvaro_test::DesktopShape()) {
        MoveServer("127.0.0.1");
        AppTestServer lan("QUVLAN", {5, 5, 5, 5}, {}, "192.0.2.10");
        Expand(Tcp());
        EXPECT_EQ(ChildTexts(Tcp()), (std::vector<std::string>{"QUVLAN@192.0.2.10", kServerEntry}));
        Collapse(Tcp());
        EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    }
}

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

    // Collapsing and expanding the protocol brings the server back, and now it logs in.
    Collapse(Tcp());
    server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->childCount(), 3);
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 1u);
}

TEST_F(ServerTreeTest, AServerThatVanishesGivesTheErrorBoxAndTheTreeStaysUsable)
{
    ScriptedDialogs dialogs;
    answers_ = {kPassword, kPassword};
    Expand(Tcp());
    QTreeWidgetItem *server = FindChild(Tcp(), kServerEntry);
    ASSERT_NE(server, nullptr);

    // Listed, then gone before the user expands it: unreachable, and nobody is asked for a
    // password.
    server_->Stop();
    Expand(server);
    auto errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Skerry: Cannot locate or connect to network server. [$2C0E/11278]");
    EXPECT_EQ(prompts_, 0);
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

// After the server stops under a login, the next expansion below it says that the server
// cannot be reached, once, and asks nobody for a password: whether or not the client has heard
// of the lost connection yet, and for a database node as for the server node.
TEST_F(ServerTreeTest, AServerStoppedAfterALoginIsReportedUnreachableWithoutALogOnPrompt)
{
    const std::string unreachable = "Cannot locate or connect to network server.";
    const std::string lost = "Connection to server is no longer valid.";
    struct Case {
        const char *what;
        bool waitForTheNotice; // the client hears of the lost connection before the expansion
        std::string message;
    } cases[] = {
        {"noticed", true, unreachable},
        {"not yet noticed", false, lost},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!server_->Running())
            server_->Start();
        ScriptedDialogs dialogs;
        QTreeWidgetItem *server = ExpandServer({kPassword});
        ASSERT_NE(server, nullptr);
        auto *session = dynamic_cast<TskSession *>(TFrmQVAMain::NodeData(server));
        ASSERT_NE(session, nullptr);
        QTreeWidgetItem *demo = FindChild(server, "Demo");
        Expand(demo);
        ASSERT_EQ(demo->childCount(), 4);
        Collapse(demo);

        server_->Stop();
        if (c.waitForTheNotice) {
            EXPECT_TRUE(quvaro_test::WaitFor([&] {
                QApplication::processEvents(QEventLoop::AllEvents, 10);
                return !session->Active();
            }));
        }
        prompts_ = 0;
        answers_ = {kPassword, kPassword, kPassword, kPassword};
        Expand(demo);
        const auto errors = ErrorBoxes(dialogs);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
        EXPECT_EQ(prompts_, 0);
        EXPECT_FALSE(TFrmQVAMain::HasExpandButton(demo));
        EXPECT_EQ(TFrmQVAMain::NodeData(demo), nullptr);

        // The server node itself, collapsed and expanded again, says the same.
        Collapse(server);
        Expand(server);
        const auto more = ErrorBoxes(dialogs);
        ASSERT_EQ(more.size(), 2u);
        EXPECT_NE(more[1].find(unreachable), std::string::npos) << more[1];
        EXPECT_EQ(prompts_, 0);
        EXPECT_FALSE(TFrmQVAMain::HasExpandButton(server));
        Collapse(Tcp());
        EXPECT_EQ(ClientList->Count(), clientsBefore_ + 1);
    }
    server_->Start();
}

// Cancelling the log-on before any password reached the server is the user's choice, not a
// refused password: no message, and the node is left as a failed expansion leaves it.
TEST_F(ServerTreeTest, ALogOnCancelledBeforeAnyAttemptDoesNotBlameThePassword)
{
    ScriptedDialogs dialogs;
    QTreeWidgetItem *server = ExpandServer({});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(prompts_, 1);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(server));
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    EXPECT_EQ(ClientList->Count(), clientsBefore_ + 1);
    EXPECT_TRUE(server_->WaitUntilIdle());

    // Cancelled after a refusal, the refusal is what is reported.
    Collapse(Tcp());
    server = ExpandServer({"wrong"});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(prompts_, 3);
    const auto errors = ErrorBoxes(dialogs);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Unknown user name or password."), std::string::npos) << errors[0];
}

// A protocol that found nothing keeps its arrow, also after other nodes expand, so that the
// mouse refreshes it as the keyboard does; a failed server comes back by two clicks on its
// protocol's arrow.
TEST_F(ServerTreeTest, AnEmptyProtocolKeepsItsArrowAndTheMouseExpandsItAgain)
{
    ScriptedDialogs dialogs;
    window_->show();
    server_->Stop();
    ClickArrow(tree_, Tcp());
    ASSERT_TRUE(Tcp()->isExpanded());
    EXPECT_EQ(Tcp()->childCount(), 0);
    EXPECT_TRUE(ArrowShown(tree_, Tcp()));

    // Another node expands and the tree is laid out anew: the arrow stays.
    ClickArrow(tree_, Root(0));
    ASSERT_EQ(Root(0)->childCount(), 1);
    EXPECT_TRUE(ArrowShown(tree_, Tcp()));

    // The server is back: a click collapses the empty protocol, the next one asks again.
    server_->Start();
    ClickArrow(tree_, Tcp());
    EXPECT_FALSE(Tcp()->isExpanded());
    ClickArrow(tree_, Tcp());
    EXPECT_TRUE(Tcp()->isExpanded());
    EXPECT_EQ(ChildTexts(Tcp()), std::vector<std::string>{kServerEntry});

    // A server whose log-on failed is a leaf until its protocol is collapsed and expanded.
    answers_ = {"bad1", "bad2", "bad3", "bad4"};
    QTreeWidgetItem *server = FindChild(Tcp(), kServerEntry);
    ASSERT_NE(server, nullptr);
    ClickArrow(tree_, server);
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(server));
    EXPECT_FALSE(ArrowShown(tree_, server));
    ClickArrow(tree_, Tcp());
    ClickArrow(tree_, Tcp());
    server = FindChild(Tcp(), kServerEntry);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(TFrmQVAMain::HasExpandButton(server));
    EXPECT_TRUE(ArrowShown(tree_, server));
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 1u);
}

// With no single-user server on this machine there is no partner to search for: the expansion
// fails at once, without a log-on prompt, instead of after the search's time-out (10 s).
TEST_F(ServerTreeTest, SingleUserWithoutALocalServerFailsAtOnce)
{
    ScriptedDialogs dialogs;
    server_->Stop();
    Expand(Root(0));
    QTreeWidgetItem *local = FindChild(Root(0), "Local server");
    ASSERT_NE(local, nullptr);
    answers_ = {kPassword};
    QElapsedTimer timer;
    timer.start();
    Expand(local);
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(ErrorBoxes(dialogs),
              std::vector<std::string>{
                  "Skerry: Cannot locate or connect to network server. [$2C0E/11278]"});
    EXPECT_EQ(prompts_, 0);
    EXPECT_FALSE(TFrmQVAMain::HasExpandButton(local));
    // Only has to tell "at once" from the partner search's 10 s time-out.
    EXPECT_LT(elapsed, 5000);

    // Once the server runs, the same node (brought back by its parent) logs in.
    server_->Start();
    Collapse(Root(0));
    Expand(Root(0));
    local = FindChild(Root(0), "Local server");
    ASSERT_NE(local, nullptr);
    Expand(local);
    EXPECT_EQ(ChildTexts(local), (std::vector<std::string>{"Archive", "Demo", "Zulu"}));
    EXPECT_EQ(prompts_, 1);
}

// The application's own answer to a lost connection: the question in a message box; Yes, with
// the server back, and the tree works on as before.
TEST_F(ServerTreeTest, ALostConnectionAsksAndYesAfterARestartBringsTheTreeBack)
{
    const TskMessagePrompt savedMessages = MessagePrompt;
    MessagePrompt = SkerryMessageBox;
    ScriptedDialogs dialogs;
    QTreeWidgetItem *server = ExpandServer({kPassword});
    ASSERT_NE(server, nullptr);
    QTreeWidgetItem *demo = FindChild(server, "Demo");
    Expand(demo);
    ASSERT_EQ(demo->childCount(), 4);

    // The server goes away and comes back; the client notices on its own and asks.
    dialogs.ThenResult(mrYes);
    answers_ = {kPassword};
    server_->Stop();
    server_->Start();
    const QString question =
        QStringLiteral("The connection to the server has been lost. Reconnect?");
    auto asked = [&] {
        for (const DialogShown &shown : dialogs.Shown())
            if (shown.kind == DialogKind::Message && shown.text == question)
                return true;
        return false;
    };
    QElapsedTimer timer;
    timer.start();
    while (!asked() && timer.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(asked());
    EXPECT_EQ(dialogs.Shown().back().type, mtError);
    EXPECT_TRUE(dialogs.Shown().back().buttons.Contains(mbYes));
    EXPECT_TRUE(dialogs.Shown().back().buttons.Contains(mbNo));
    EXPECT_TRUE(dialogs.Problems().empty());
    // The answer reopened the server's chain by itself, before anyone touches the tree.
    EXPECT_EQ(server_->Connections(), 1u);
    EXPECT_EQ(server_->OpenDatabases(), 1u);

    // The tree is back: the database lists its tables again, another alias opens.
    Collapse(demo);
    Expand(demo);
    EXPECT_EQ(demo->childCount(), 4);
    QTreeWidgetItem *zulu = FindChild(server, "Zulu");
    ASSERT_NE(zulu, nullptr);
    Expand(zulu);
    EXPECT_TRUE(zulu->isExpanded());
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    Collapse(server);
    MessagePrompt = savedMessages;
}

// Two servers lose their logins one after the other: the second is asked and reconnects while
// the first one's reconnection waits in its log-on dialog, whose event loop serves the news of
// the second. The end of each reconnection leaves the other server's table windows to it, and
// both windows come back on their records. Two servers are told apart on a desktop only (one on
// loopback, one on the LAN address).
TEST_F(ServerTreeTest, TwoServersReconnectingAtOnceEachKeepTheirTableWindows)
{
    if (!quvaro_test::DesktopShape())
        GTEST_SKIP() << "a second server needs the desktop shape's LAN address";
    const TskMessagePrompt savedMessages = MessagePrompt;
    MessagePrompt = SkerryMessageBox;
    AppTestServer lan("QUVLAN", {5, 5, 5, 5}, {}, "192.0.2.10");
    ScriptedDialogs dialogs;
    answers_ = {kPassword, kPassword};
    Expand(Tcp());
    std::vector<QTreeWidgetItem *> servers;
    std::vector<QPointer<TFrmQVATable>> windows;
    std::vector<std::string> records;
    for (const std::string &entry : {kServerEntry, std::string("QUVLAN@192.0.2.10")}) {
        SCOPED_TRACE(entry);
        QTreeWidgetItem *server = FindChild(Tcp(), entry);
        ASSERT_NE(server, nullptr);
        Expand(server);
        QTreeWidgetItem *demo = FindChild(server, "Demo");
        ASSERT_NE(demo, nullptr);
        Expand(demo);
        QTreeWidgetItem *table = FindChild(demo, "Customers");
        ASSERT_NE(table, nullptr);
        window_->OpenTableWindow(table);
        windows.emplace_back(TFrmQVAMain::NodeWindow(table));
        ASSERT_FALSE(windows.back().isNull());
        windows.back()->Table()->MoveBy(static_cast<int>(servers.size()) + 2);
        records.push_back(windows.back()->Table()->FieldByName("CustNo")->AsString());
        servers.push_back(server);
    }
    // Each server's one login, the tree's, is hung up as a broken network would (once the
    // connection that asked whether the server wants a password has gone).
    auto dropLogin = [](AppTestServer &server) {
        std::vector<std::uint32_t> ids;
        return quvaro_test::WaitFor([&] {
                   ids = server.Network().GetListener()->ClientIds();
                   return ids.size() == 1;
               }) &&
               server.DropClient(ids[0]);
    };

    dialogs.ThenResult(mrYes);
    dialogs.ThenResult(mrYes);
    LoginPrompt = [&](std::string &user, std::string &password) {
        if (++prompts_ == 1) {
            EXPECT_TRUE(dropLogin(lan));
            QElapsedTimer waited;
            waited.start();
            while (prompts_ < 2 && waited.elapsed() < 10000)
                QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        user = kUser;
        password = kPassword;
        return true;
    };
    prompts_ = 0;
    ASSERT_TRUE(dropLogin(*server_));
    QElapsedTimer waited;
    waited.start();
    // The first reconnection ends in the same turn of the event loop as its log-on dialog.
    while (prompts_ < 2 && waited.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    app_test::DeleteReleased();

    EXPECT_EQ(prompts_, 2);
    EXPECT_EQ(dialogs.Shown().size(), 2u);
    EXPECT_TRUE(dialogs.Problems().empty());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(windows[i].isNull());
        ASSERT_TRUE(windows[i]->Table()->Active());
        EXPECT_EQ(windows[i]->Table()->FieldByName("CustNo")->AsString(), records[i]);
    }
    for (QTreeWidgetItem *server : servers)
        Collapse(server);
    MessagePrompt = savedMessages;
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
