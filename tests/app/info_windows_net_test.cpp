// The information windows of the main window's tree against a real sk2server: protocol, server,
// database and table information with their texts for a reachable server, an unreachable one
// and an expanded one, none of them leaving a client, a login or a database behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "QVADatabaseInfo.h"
#include "QVAMain.h"
#include "QVAProtocolInfo.h"
#include "QVAServerInfo.h"
#include "QVATable.h"
#include "QVATableInfo.h"
#include "app_test_server.h"
#include "app_tree_support.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "report/ReportPreview.h"
#include "skdb.h"
#include "skdbdset.h"
#include "sklldict.h"
#include "skmsgcat.h"
#include "skunits.h"
#include "wait_for.h"

// Failures show texts, not their bytes.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using app_test::DeleteReleased;
using app_test::ProbingDialogs;
using app_test::ServerWindowTest;

// The tree names the server "name@host", so every caption, definition and server list below is
// compared with this entry rather than with the bare name.
constexpr const char *kServerName = "QUVINFO";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";
const QString kEntry = QString::fromStdString(kServerEntry);

// Collects a list widget's item texts in row order; an empty list gives an empty QStringList,
// which is what the tests expect when no server, database or table is listed.
QStringList Items(const QListWidget *list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items.append(list->item(i)->text());
    return items;
}

// One AppTestServer is shared by the whole suite; each test opens a fresh main window against it
// and must hand back the same number of clients, a default cursor and a running, idle server.
class InfoWindowsTest : public ServerWindowTest {
protected:
    static void SetUpTestSuite()
    {
        // The suite's server also gets the name Empty, which the tests later find as a database
        // without tables next to Demo.
        server_ = new AppTestServer(kServerName, {20, 6, 30, 50}, {"Empty"});
    }

    // The login callback captures this, so it reads acceptLogin_ when a prompt actually comes up;
    // a test can set that flag to false after SetUp and the next prompt is cancelled. Each call
    // also counts in prompts_.
    void SetUp() override
    {
        ServerReady();
        // Taken before the window exists, so TearDown can prove that closing the window released
        // every client that the window and the tested commands made.
        clientsBefore_ = ClientList->Count();
        OpenMainWindow([this](std::string &user, std::string &password) {
            ++prompts_;
            user = kUser;
            password = kPassword;
            return acceptLogin_;
        });
        // Taken after the window and its tree are up; a command that released its own client
        // returns the count to exactly this value.
        clientsWithWindow_ = ClientList->Count();
    }

    // The request hook is cleared first, so closing the window is not disturbed by a hook a test
    // installed. Then the window closes before clients are counted. A stopped server is restarted
    // so the next test starts with it running.
    void TearDown() override
    {
        server_->ObserveRequests(nullptr);
        CloseMainWindow();
        // An hourglass left by any command would still be the screen cursor here.
        EXPECT_EQ(ScreenCursor(), crDefault);
        EXPECT_EQ(ClientList->Count(), clientsBefore_);
        if (!server_->Running())
            server_->Start();
        EXPECT_TRUE(server_->WaitUntilIdle());
    }

    std::int32_t clientsBefore_ = 0;
    // With the main window and its discovery engine.
    std::int32_t clientsWithWindow_ = 0;
    // How many times the login callback was asked for credentials during the test.
    int prompts_ = 0;
    // Returned by the login callback; false makes the prompt count as cancelled.
    bool acceptLogin_ = true;
};

// ---- Protocol information ----

struct ProtocolTexts {
    // The window exists only while the scripted dialog shows it, so its texts are copied into this
    // struct inside the callback and compared after the command returns.
    QString caption, definition, status, sessions, retries, timeOut, userName, version;
    QStringList servers;
};

// The cases run in order on one server and share its state: the second case stops the server, and
// the third needs it running again, which the check below restores.
TEST_F(InfoWindowsTest, ProtocolInfoTellsWhetherTheProtocolRunsAndWhoAnswers)
{
    const struct {
        const char *what;
        int protocol;
        bool serverUp;
        const char *status;
        bool listed;
    } cases[] = {
        {"a server answers", 1, true, "Connected and available", true},
        {"nobody answers", 1, false, "Connected and available", false},
        {"a protocol this machine lacks", 2, true, "Could not connect or protocol not available",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the server only when a case needs it and it is down, so the first case does not
        // restart a server that is already running.
        if (c.serverUp && !server_->Running())
            server_->Start();
        if (!c.serverUp)
            server_->Stop();
        // The protocol's node text is its name, from which the expected caption and definition are
        // built.
        QTreeWidgetItem *node = walk_->Protocol(c.protocol);
        const QString name = node->text(0);
        ProtocolTexts texts;
        ScriptedDialogs dialogs;
        // Queues the answer for the next dialog; the lambda runs while the protocol window is
        // shown and captures texts by reference, which is valid because the dialog is shown before
        // Command returns.
        dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
            auto &info = dynamic_cast<TFrmQVAProtocolInfo &>(form);
            texts = {info.windowTitle(),
                     info.StaticTextProtocolDef()->text(),
                     info.LabelStatus()->text(),
                     info.LabelSessionCount()->text(),
                     info.LabelPasswordRetries()->text(),
                     info.LabelTimeOut()->text(),
                     info.LabelUserName()->text(),
                     info.LabelVersion()->text(),
                     Items(info.ListBoxServers())};
            // The definition label's tooltip repeats its text.
            EXPECT_EQ(info.StaticTextProtocolDef()->toolTip(), texts.definition);
            app_test::SaveShot(info, QStringLiteral("protocol-info-%1").arg(c.protocol));
        }));
        // Runs the tree's popup command by name on the node, as the menu would.
        walk_->Command(node, "PMProtocolInfo");
        EXPECT_TRUE(dialogs.Problems().empty());
        // An error box would be a second shown dialog, so a count of one means the window came up
        // without one.
        ASSERT_EQ(dialogs.Shown().size(), 1u) << "no error box, only the window";
        EXPECT_EQ(texts.caption, "Protocol info [" + name + "]");
        // The definition is a backslash followed by the name in double quotes; a name X gives
        // \"X".
        EXPECT_EQ(texts.definition, "\\\"" + name + "\"");
        // The first two cases have the same status: whether a server answers changes only the
        // server list, and only a missing protocol changes the status.
        EXPECT_EQ(texts.status, c.status);
        EXPECT_EQ(texts.sessions, "0");
        EXPECT_EQ(texts.retries, "3");
        EXPECT_EQ(texts.timeOut, "10000");
        EXPECT_EQ(texts.userName, "");
        EXPECT_EQ(texts.version, "2.0500");
        // The entry is listed only when the server is running and the protocol is present; both
        // other cases give an empty list.
        EXPECT_EQ(texts.servers, c.listed ? QStringList({kEntry}) : QStringList());
        // The probe connects nobody.
        EXPECT_EQ(server_->Connections(), 0u);
    }
}

// ---- Server information ----

struct ServerTexts {
    // Status text and tooltip are kept apart so the tests can check that they agree;
    // connectionsWhileShown is sampled while the window is still open.
    QString caption, definition, status, statusHint, timeOut, loadActiveFailed, version;
    QStringList databases;
    std::size_t connectionsWhileShown = 0;
};

class ServerInfoTest : public InfoWindowsTest {
protected:
    // Returns the copied texts, so it checks with EXPECT only: googletest's ASSERT macros can only
    // be used in functions returning void. An empty shot name skips the screenshot.
    ServerTexts ShowServerInfo(QTreeWidgetItem *server, const QString &shot = QString())
    {
        ServerTexts texts;
        ScriptedDialogs dialogs;
        dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
            auto &info = dynamic_cast<TFrmQVAServerInfo &>(form);
            texts = {info.windowTitle(),          info.StaticTextServerDef()->text(),
                     info.LabelStatus()->text(),  info.LabelStatus()->toolTip(),
                     info.LabelTimeOut()->text(), info.LabelLoadActiveFailed()->text(),
                     info.LabelVersion()->text(), Items(info.ListBoxDatabases())};
            // Read while the window is up, so it counts the probe's own login before the window
            // closes and drops it.
            texts.connectionsWhileShown = server_->Connections();
            if (!shot.isEmpty())
                app_test::SaveShot(info, shot);
        }));
        walk_->Command(server, "PMServerInfo");
        EXPECT_TRUE(dialogs.Problems().empty());
        EXPECT_EQ(dialogs.Shown().size(), 1u) << "no error box, only the window";
        return texts;
    }
};

TEST_F(ServerInfoTest, AReachableServerShowsItsSessionAndAliasesAndNothingStaysBehind)
{
    QTreeWidgetItem *server = walk_->Server(kServerEntry);
    ASSERT_NE(server, nullptr);
    const ServerTexts texts = ShowServerInfo(server, QStringLiteral("server-info"));
    EXPECT_EQ(texts.caption, "Server info [" + kEntry + "]");
    EXPECT_EQ(texts.definition, "\\\"TCP/IP\"\\" + kEntry);
    EXPECT_EQ(texts.status, "Server activated and ready");
    EXPECT_EQ(texts.statusHint, texts.status);
    EXPECT_EQ(texts.timeOut, "-1");
    EXPECT_EQ(texts.loadActiveFailed, "No");
    EXPECT_EQ(texts.version, "2.0500");
    EXPECT_EQ(texts.databases, QStringList({"Demo", "Empty"}));
    // The probe's own login, gone with the window.
    EXPECT_EQ(texts.connectionsWhileShown, 1u);
    // Exactly one credential prompt came up during the whole test.
    EXPECT_EQ(prompts_, 1);
    // Back to the count with the window: the probe's client went with the window.
    EXPECT_EQ(ClientList->Count(), clientsWithWindow_);
    // Waits until the server has finished with the probe's logout, so TearDown's checks do not
    // race it.
    EXPECT_TRUE(server_->WaitUntilIdle());
}

TEST_F(ServerInfoTest, AnUnreachableServerIsToldInTheStatusAlone)
{
    QTreeWidgetItem *server = walk_->Server(kServerEntry);
    ASSERT_NE(server, nullptr);
    // Stopped after the node was found, so the tree still lists the server but the window's probe
    // cannot reach it.
    server_->Stop();
    const ServerTexts texts = ShowServerInfo(server);
    EXPECT_EQ(texts.status, "Could not connect to server or server not available");
    EXPECT_EQ(texts.statusHint, texts.status);
    // With no connection, every field that the server would report reads "n/a".
    EXPECT_EQ(texts.timeOut, "n/a");
    EXPECT_EQ(texts.loadActiveFailed, "n/a");
    EXPECT_EQ(texts.version, "n/a");
    EXPECT_TRUE(texts.databases.isEmpty());
    EXPECT_EQ(ClientList->Count(), clientsWithWindow_);
}

TEST_F(ServerInfoTest, ACancelledLoginCountsAsUnreachable)
{
    QTreeWidgetItem *server = walk_->Server(kServerEntry);
    ASSERT_NE(server, nullptr);
    // The first attempt goes without a password; the prompt that follows is cancelled.
    acceptLogin_ = false;
    const ServerTexts texts = ShowServerInfo(server);
    EXPECT_EQ(prompts_, 1);
    EXPECT_EQ(texts.status, "Could not connect to server or server not available");
    EXPECT_TRUE(texts.databases.isEmpty());
    EXPECT_EQ(ClientList->Count(), clientsWithWindow_);
    EXPECT_TRUE(server_->WaitUntilIdle());
}

TEST_F(ServerInfoTest, AnExpandedServerThatCannotBeReachedSaysWhy)
{
    // Walking down to Demo expands the server node and logs the tree in; the non-null NodeData
    // shows that the server node now holds a session.
    QTreeWidgetItem *demo = walk_->Database(kServerEntry, "Demo");
    ASSERT_NE(demo, nullptr);
    QTreeWidgetItem *server = demo->parent();
    ASSERT_NE(TFrmQVAMain::NodeData(server), nullptr);
    server_->Stop();
    const ServerTexts texts = ShowServerInfo(server, QStringLiteral("server-info-expanded"));
    // The window joins both sentences into one status text.
    EXPECT_EQ(texts.status, "Could not connect to server or server not available"
                            "The program can not display the info while the server is "
                            "open/expanded !");
    // Only the tree's own chain is left.
    EXPECT_EQ(ClientList->Count(), clientsWithWindow_ + 1);
}

// ---- Database information ----

struct DatabaseTexts {
    // flags follows the order of the seven check boxes read below. cursor starts as an hourglass,
    // so a test whose callback never ran cannot pass the default-cursor check by accident.
    QString caption, definition, path, version;
    QStringList tables;
    std::vector<bool> flags;
    TCursor cursor = crHourGlass;
    std::size_t openDatabases = 0;
};

class DatabaseInfoTest : public InfoWindowsTest {
protected:
    // dialogs_ is a member so a test can queue further answers and inspect Problems and Shown
    // after the call. act runs after the texts are captured and while the window is still shown,
    // for screenshots or button clicks. texts is captured by reference, which is valid because the
    // dialog is shown before Command returns.
    DatabaseTexts ShowDatabaseInfo(QTreeWidgetItem *database,
                                   std::function<void(TFrmQVADatabaseInfo &)> act = nullptr)
    {
        DatabaseTexts texts;
        dialogs_.Then(DialogAnswer::WithForm([&](QDialog &form) {
            auto &info = dynamic_cast<TFrmQVADatabaseInfo &>(form);
            texts.caption = info.windowTitle();
            texts.definition = info.StaticTextDBDef()->text();
            texts.path = info.StaticTextPath()->text();
            texts.version = info.LabelVersion()->text();
            texts.tables = Items(info.ListBoxTables());
            for (QCheckBox *box :
                 {info.CheckBoxIsSQLBased(), info.CheckBoxInTransaction(), info.CheckBoxTemporary(),
                  info.CheckBoxExclusive(), info.CheckBoxReadOnly(), info.CheckBoxIsOwned(),
                  info.CheckBoxLoadActiveFailed()})
                texts.flags.push_back(box->isChecked());
            // Read while the window shows, after the command has opened its database.
            texts.cursor = ScreenCursor();
            texts.openDatabases = server_->OpenDatabases();
            // The path label's tooltip repeats the full path.
            EXPECT_EQ(info.StaticTextPath()->toolTip(), texts.path);
            if (act)
                act(info);
        }));
        walk_->Command(database, "PMDatabaseInfo");
        return texts;
    }

    ScriptedDialogs dialogs_;
};

TEST_F(DatabaseInfoTest, ShowsTheAliasPathFlagsAndTablesOfADatabaseOfItsOwn)
{
    QTreeWidgetItem *demo = walk_->Database(kServerEntry, "Demo");
    ASSERT_NE(demo, nullptr);
    // Counted before the second client opens Demo; that client closes again before the window
    // runs, so the count is back to this value by then.
    const std::size_t before = server_->OpenDatabases();
    // A separate client fetches Demo's alias path from its own session, giving the expected path
    // independently of the window.
    app_test::SecondClient second(kServerEntry, "Demo");
    std::string path;
    second.Database().Open();
    second.Database().Session()->GetAliasPath("Demo", path);
    second.Database().Close();

    const DatabaseTexts texts = ShowDatabaseInfo(
        demo, [](TFrmQVADatabaseInfo &info) { app_test::SaveShot(info, "database-info"); });
    EXPECT_TRUE(dialogs_.Problems().empty());
    EXPECT_EQ(texts.caption, "Database info [Demo]");
    EXPECT_EQ(texts.definition, "TCP/IP\\" + kEntry + "\\Demo");
    // An empty path would make the comparison below meaningless.
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(texts.path, QString::fromStdString(path));
    EXPECT_EQ(texts.version, "2.0500");
    EXPECT_EQ(texts.tables, QStringList({"Customers", "Events", "Orders", "Products"}));
    // Only "Is owned" is set on a database freshly opened by the window.
    EXPECT_EQ(texts.flags, std::vector<bool>({false, false, false, false, false, true, false}));
    // The hourglass is over while the user reads the window.
    EXPECT_EQ(texts.cursor, crDefault);
    // The window's own database is open while it shows, and closed with it.
    EXPECT_EQ(texts.openDatabases, before + 1);
    // Polls, because the server may register the window's close only after the command has
    // returned.
    EXPECT_TRUE(quvaro_test::WaitFor([&] { return server_->OpenDatabases() == before; }));
}

TEST_F(DatabaseInfoTest, AnAliasWithoutTablesShowsAnEmptyList)
{
    QTreeWidgetItem *empty = walk_->Database(kServerEntry, "Empty");
    ASSERT_NE(empty, nullptr);
    const DatabaseTexts texts = ShowDatabaseInfo(empty);
    EXPECT_TRUE(dialogs_.Problems().empty());
    EXPECT_EQ(texts.caption, "Database info [Empty]");
    EXPECT_TRUE(texts.tables.isEmpty());
    EXPECT_NE(texts.path, "n/a");
}

// Calls FillDatabaseInfo directly on a window that is never shown. The preset title has a double
// space, another bracketed name and trailing text, and all of it is replaced by a single "Database
// info [Empty]".
TEST_F(DatabaseInfoTest, ABracketedCaptionIsReplacedNotDoubled)
{
    QTreeWidgetItem *empty = walk_->Database(kServerEntry, "Empty");
    ASSERT_NE(empty, nullptr);
    // The database's parent node holds the tree's session, whose name is passed on to
    // FillDatabaseInfo.
    auto *session = dynamic_cast<TskSession *>(TFrmQVAMain::NodeData(empty->parent()));
    ASSERT_NE(session, nullptr);
    TFrmQVADatabaseInfo info(main_.get());
    info.setWindowTitle(QStringLiteral("Database info  [Demo] and more"));
    info.FillDatabaseInfo(1, kServerEntry, "Empty", session->SessionName());
    EXPECT_EQ(info.windowTitle(), "Database info [Empty]");
}

TEST_F(DatabaseInfoTest, ADatabaseThatCannotBeOpenedGoesToTheErrorBox)
{
    QTreeWidgetItem *demo = walk_->Database(kServerEntry, "Demo");
    ASSERT_NE(demo, nullptr);
    // The hook is called for each request the server receives; here it fails only the first
    // open-by-alias request, once, with the given result code. TearDown clears the hook.
    server_->ObserveRequests([](std::uint32_t msgId, sk2server::TestHooks &hooks) {
        if (msgId == sknmDatabaseOpenByAlias) {
            hooks.failMessage = sknmDatabaseOpenByAlias;
            hooks.failResult = 0x2703;
            hooks.failCount = 1;
        }
    });
    // Answers the error box; the window itself never comes up, so only one dialog is shown.
    dialogs_.ThenResult(mrOk);
    walk_->Command(demo, "PMDatabaseInfo");
    EXPECT_TRUE(dialogs_.Problems().empty());
    ASSERT_EQ(dialogs_.Shown().size(), 1u);
    EXPECT_EQ(dialogs_.Shown()[0].kind, DialogKind::ErrorBox);
}

// Records the values the progress bar of a window called Caption goes through while shown.
class ProgressWatch : public QObject {
public:
    // Installed on qApp, so the filter sees the events of every object in the application.
    explicit ProgressWatch(QString caption) : caption_(std::move(caption))
    {
        qApp->installEventFilter(this);
    }
    // Removes the filter before the watch is destroyed, so no later events reach it.
    ~ProgressWatch() override { qApp->removeEventFilter(this); }
    std::vector<int> values;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QWidget *>(watched);
        // Reacts only to the Show event of a top-level window with the given title.
        if (event->type() == QEvent::Show && window != nullptr && window->isWindow() &&
            window->windowTitle() == caption_) {
            // Takes the window's first progress bar. It records the value the bar has when shown,
            // then every change, and saves a screenshot at each value strictly between 0 and 100
            // while the window is visible.
            if (auto *bar = window->findChild<QProgressBar *>()) {
                values.push_back(bar->value());
                connect(bar, &QProgressBar::valueChanged, this, [this, window](int value) {
                    values.push_back(value);
                    if (value > 0 && value < 100 && window->isVisible())
                        app_test::SaveShot(*window, "database-tables-report-progress");
                });
            }
        }
        // Never consumes the event, so the watched window behaves as it would without the watch.
        return false;
    }

private:
    QString caption_;
};

TEST_F(DatabaseInfoTest, TheReportsPreviewTheDatabaseAndShowTheirProgress)
{
    QTreeWidgetItem *demo = walk_->Database(kServerEntry, "Demo");
    ASSERT_NE(demo, nullptr);
    ProgressWatch progress(QStringLiteral("Database + Table report"));
    bool progressGoneAtPreview = false;
    int previews = 0;
    // Runs for each dialog shown. When a preview appears, it looks for a visible progress window,
    // so the flag ends up reflecting the last preview, the one that follows the table report.
    ProbingDialogs dialogs([&](const DialogShown &shown) {
        if (shown.kind == DialogKind::Form &&
            dynamic_cast<TfrPreviewForm *>(shown.form) != nullptr) {
            ++previews;
            progressGoneAtPreview = true;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == "Database + Table report")
                    progressGoneAtPreview = false;
        }
    });
    // The dialog answers are used in order: this form, the database report's preview, No to the
    // confirmation, Yes to it, then the table report's preview. That makes five shown dialogs, the
    // confirmations being the third and fourth.
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &info = dynamic_cast<TFrmQVADatabaseInfo &>(form);
        QTest::mouseClick(info.BitBtnDBReport(), Qt::LeftButton);
        // The report with every table asks first; No does nothing.
        QTest::mouseClick(info.BitBtnDBTableReport(), Qt::LeftButton);
        // By then only the database report's preview has appeared; answering No added none.
        const int afterNo = previews;
        QTest::mouseClick(info.BitBtnDBTableReport(), Qt::LeftButton);
        EXPECT_EQ(afterNo, 1);
        // Checks all top-level widgets, hidden ones too, so the progress window must be gone, not
        // merely hidden.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->windowTitle() == "Database + Table report")
                ADD_FAILURE() << "the progress window stays";
    }));
    dialogs.Then(DialogAnswer::Result(mrCancel)); // the database report's preview
    dialogs.ThenResult(mrNo);
    dialogs.ThenResult(mrYes);
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &) {}, mrCancel));
    walk_->Command(demo, "PMDatabaseInfo");
    // googletest evaluates the streamed message only when the expectation fails, that is when
    // Problems is non-empty, so front() is then safe to call.
    EXPECT_TRUE(dialogs.Problems().empty()) << dialogs.Problems().front();
    ASSERT_EQ(dialogs.Shown().size(), 5u);
    EXPECT_EQ(dialogs.Shown()[2].text,
              "Warning!\rThis is a time consuming process.\r\rProceed anyway ?");
    EXPECT_EQ(previews, 2);
    EXPECT_TRUE(progressGoneAtPreview);
    // Shown from 0, a step for each of the four tables read.
    EXPECT_EQ(progress.values, std::vector<int>({0, 25, 50, 75, 100}));
}

// ---- Table information ----

class TableInfoTest : public InfoWindowsTest {
protected:
    // A table of the tree's Demo database with a composite index on three fields, a unique and a
    // case-insensitive index and a BLOB field; its first index (the server's sequential one)
    // has a user-defined key.
    QTreeWidgetItem *LayoutTable()
    {
        // Returns nullptr when Demo or the built table cannot be found, so the caller's ASSERT
        // stops the test. Fields are numbered from 0: Id 0, Country 1, Region 2, the long name 3,
        // Notes 4; so {1, 2, 3} makes ByPlace cover Country, Region and the long name.
        QTreeWidgetItem *demo = walk_->Database(kServerEntry, "Demo");
        if (demo == nullptr)
            return nullptr;
        // The table is built through the tree's own session for Demo, not through a separate
        // client.
        auto *database = dynamic_cast<TskDatabase *>(TFrmQVAMain::NodeData(demo));
        TskDataDictionary dict(8192);
        dict.AddFile("BLOB File", "BLB", 8192, skftBLOB);
        dict.AddField("Id", "Number", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("Country", "", sktShortString, 20, 0, true, nullptr);
        dict.AddField("Region", "", sktShortString, 24, 0, false, nullptr);
        dict.AddField("AVeryLongFieldNameForWidth", "", sktShortString, 10, 0, false, nullptr);
        dict.AddField("Notes", "Free text", sktBLOBMemo, 0, 0, false, nullptr);
        const std::int32_t three[] = {1, 2, 3};
        // The description's trailing spaces are trimmed in the window, which shows "Three fields".
        // The window shows Uniq False for ByPlace and True for ById, the inverse of the first flag
        // passed here.
        dict.AddIndex("ByPlace", "Three fields   ", 0, 3, three, {}, true, true, false);
        const std::int32_t id[] = {0};
        dict.AddIndex("ById", "", 0, 1, id, {}, false, true, false);
        const std::int32_t country[] = {1};
        dict.AddIndex("ByCountryI", "", 0, 1, country, {}, true, true, true);
        const TskResult built = database->ServerEngine()->TableBuild(database->DatabaseID(), true,
                                                                     "Layout", false, dict);
        // The table must build with result 0; otherwise the helper returns nullptr.
        EXPECT_EQ(built, 0);
        if (built != 0)
            return nullptr;
        // The tree lists it on the next expansion.
        main_->TreeViewTavik()->collapseItem(demo);
        main_->TreeViewTavik()->expandItem(demo);
        // Finds the new table's node by its text under Demo; nullptr if the tree does not list it.
        return app_test::Child(demo, "Layout");
    }

    // Runs Info on Node and hands the window to Look while it shows.
    void ShowTableInfo(QTreeWidgetItem *node, std::function<void(TFrmQVATableInfo &)> look)
    {
        // Kept local, so Problems and Shown are checked for this one command.
        ScriptedDialogs dialogs;
        dialogs.Then(DialogAnswer::WithForm(
            [&](QDialog &form) { look(dynamic_cast<TFrmQVATableInfo &>(form)); }));
        walk_->Command(node, "PMTableInfo");
        EXPECT_TRUE(dialogs.Problems().empty());
        EXPECT_EQ(dialogs.Shown().size(), 1u);
    }
};

// Cell takes the column before the row. Row 0 is the header, and rows from 1 are records, while
// rowCount counts records only: the five-field table has rowCount 5, and its last field is Cell
// row 5.
QStringList Row(const QTableWidget *grid, int row)
{
    QStringList cells;
    for (int col = 0; col < grid->columnCount(); ++col)
        cells.append(TFrmQVATableInfo::Cell(grid, col, row));
    return cells;
}

TEST_F(TableInfoTest, ShowsTheDictionaryFieldByFieldIndexByIndexAndFileByFile)
{
    QTreeWidgetItem *node = LayoutTable();
    ASSERT_NE(node, nullptr);
    // Counts table-open requests from here on, so the command's own open and close can be seen.
    auto opens = CountRequests(sknmTableOpen);
    bool looked = false;
    ShowTableInfo(node, [&](TFrmQVATableInfo &info) {
        looked = true;
        EXPECT_EQ(info.windowTitle(), "Table info [Layout]");
        EXPECT_EQ(info.StaticTextTblDef()->text(), "\\\"TCP/IP\"\\" + kEntry + "\\Demo\\Layout");
        EXPECT_EQ(info.LabelBlockSize()->text(), "8192");
        EXPECT_EQ(info.LabelEncryptedData()->text(), "False");
        // Id 4, three strings of 21, 25 and 11 bytes, a BLOB reference; five fields' nulls.
        EXPECT_EQ(info.LabelVersion()->text(), "2.0500");
        // The physical record is one byte longer than the logical one.
        EXPECT_EQ(info.LabelPhysicalRecLength()->text().toInt(),
                  info.LabelLogicalRecLength()->text().toInt() + 1);

        const QTableWidget *fields = info.StringGridFields();
        EXPECT_EQ(Row(fields, 0), QStringList({"Num", "Name", "Type", "Offset", "Size", "Units",
                                               "Dec", "Req", "DefVal", "Description"}));
        ASSERT_EQ(fields->rowCount(), 5);
        EXPECT_EQ(Row(fields, 1).mid(0, 2), QStringList({"0", "Id"}));
        EXPECT_EQ(TFrmQVATableInfo::Cell(fields, 7, 1), "False");
        EXPECT_EQ(TFrmQVATableInfo::Cell(fields, 9, 1), "Number");
        EXPECT_EQ(Row(fields, 2).mid(0, 3), QStringList({"1", "Country", "ShortString"}));
        EXPECT_EQ(TFrmQVATableInfo::Cell(fields, 7, 2), "True");
        EXPECT_EQ(TFrmQVATableInfo::Cell(fields, 0, 5), "4");
        EXPECT_EQ(TFrmQVATableInfo::Cell(fields, 7, 5), "False");
        EXPECT_EQ(TFrmQVATableInfo::Cell(fields, 8, 5), "False");

        const QTableWidget *indexes = info.StringGridIndexes();
        EXPECT_EQ(Row(indexes, 0), QStringList({"Num", "Name", "Field(s)", "File", "Type", "Length",
                                                "Uniq", "Asc", "Case", "Description"}));
        ASSERT_EQ(indexes->rowCount(), 4);
        // The server's sequential index has no fields, lives in the SK2 file, has a key of type
        // User and a length of 8.
        EXPECT_EQ(Row(indexes, 1),
                  QStringList({"0", "Sequential Access Index", "", "SK2", "User", "8", "True",
                               "True", "I", "Sequential Access Index"}));
        const QStringList place = Row(indexes, 2);
        EXPECT_EQ(place[0], "1");
        EXPECT_EQ(place[1], "ByPlace");
        // A composite index lists its fields one per line, joined by CR LF in key order.
        EXPECT_EQ(place[2], "Country\r\nRegion\r\nAVeryLongFieldNameForWidth");
        EXPECT_EQ(place[4], "Comp");
        EXPECT_EQ(place[6], "False"); // duplicates allowed
        EXPECT_EQ(place[7], "True");
        EXPECT_EQ(place[8], "S");
        EXPECT_EQ(place[9], "Three fields");
        EXPECT_EQ(Row(indexes, 3)[6], "True"); // ById: unique
        EXPECT_EQ(Row(indexes, 4)[8], "I");    // ByCountryI: case-insensitive
        // Three lines in one taller row, the column as wide as the longest name.
        const QFontMetrics metrics(indexes->font());
        // rowHeight uses the grid's own 0-based rows, one less than Cell's, so row 1 is ByPlace
        // with three lines and row 2 is the single-line ById.
        EXPECT_GE(indexes->rowHeight(1), 3 * metrics.height() + 6);
        EXPECT_LT(indexes->rowHeight(2), 2 * metrics.height());
        // The field column must fit the longest field name with at least 6 pixels to spare, but
        // stay under 40 pixels more than it.
        const int longest = metrics.horizontalAdvance("AVeryLongFieldNameForWidth");
        EXPECT_GE(indexes->columnWidth(2), longest + 6);
        EXPECT_LT(indexes->columnWidth(2), longest + 40);

        const QTableWidget *files = info.StringGridFiles();
        EXPECT_EQ(Row(files, 0), QStringList({"Num", "File", "Block", "Type", "Description"}));
        ASSERT_EQ(files->rowCount(), 2);
        EXPECT_EQ(Row(files, 1).mid(1, 3), QStringList({"SK2", "8192", "Base"}));
        EXPECT_EQ(Row(files, 2), QStringList({"1", "BLB", "8192", "BLOB", "BLOB File"}));

        for (QWidget *sheet : {info.TabSheetFields(), info.TabSheetIndexes(), info.TabSheetFiles()})
            EXPECT_TRUE(info.SheetVisible(sheet));
        EXPECT_EQ(info.PageControl1()->currentWidget(), info.TabSheetFields());
        EXPECT_EQ(info.focusWidget(), info.StringGridFields());
        app_test::SaveShot(info, "table-info-fields");
        info.PageControl1()->setCurrentWidget(info.TabSheetIndexes());
        app_test::SaveShot(info, "table-info-indexes");
        info.PageControl1()->setCurrentWidget(info.TabSheetFiles());
        app_test::SaveShot(info, "table-info-files");

        // Shown, the window is wide enough for every column of each grid, or as wide as the
        // screen lets it be.
        info.show();
        // Shown for real and exposed, so the column widths and viewports are laid out before they
        // are measured.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&info));
        // The screen's available width less 16 pixels is the widest the window is expected to
        // grow.
        const int room = info.screen()->availableGeometry().width() - 16;
        for (QTableWidget *grid :
             {info.StringGridFields(), info.StringGridIndexes(), info.StringGridFiles()}) {
            // Each grid's tab is made current, and events are processed, so that grid's viewport
            // has its real size.
            info.PageControl1()->setCurrentWidget(grid->parentWidget());
            QApplication::processEvents();
            int columns = 0;
            for (int col = 0; col < grid->columnCount(); ++col)
                columns += grid->columnWidth(col);
            // Only a grid whose columns overflow its viewport requires the window to have reached
            // the room; grids that fit impose nothing.
            if (columns > grid->viewport()->width()) {
                EXPECT_GE(info.width(), room) << grid->objectName().toStdString();
            }
        }
    });
    EXPECT_TRUE(looked);
    // Without a window the command opened a table of its own, and closed it.
    EXPECT_EQ(opens->load(), 1);
}

// With the table's window open, the information command borrows that window's table instead of
// opening its own.
TEST_F(TableInfoTest, AnOpenWindowLendsItsTableAndKeepsIt)
{
    QTreeWidgetItem *node = walk_->Table(kServerEntry, "Demo", "Customers");
    ASSERT_NE(node, nullptr);
    main_->OpenTableWindow(node);
    TFrmQVATable *window = TFrmQVAMain::NodeWindow(node);
    ASSERT_NE(window, nullptr);
    auto opens = CountRequests(sknmTableOpen);
    QString caption;
    ShowTableInfo(node, [&](TFrmQVATableInfo &info) { caption = info.windowTitle(); });
    EXPECT_EQ(caption, "Table info [Customers]");
    // No table-open request went out, and the table window is still on the node with its table
    // active.
    EXPECT_EQ(opens->load(), 0);
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), window);
    EXPECT_TRUE(window->Table()->Active());
}

TEST_F(TableInfoTest, TheTableReportReadsTheTableOverItsOwnConnection)
{
    QTreeWidgetItem *node = walk_->Table(kServerEntry, "Demo", "Orders");
    ASSERT_NE(node, nullptr);
    // Starts at a value other than 1, so the protocol check fails if the callback never ran.
    std::uint8_t protocol = 9;
    std::string keys;
    int previews = 0;
    ProbingDialogs dialogs([&](const DialogShown &shown) {
        if (dynamic_cast<TfrPreviewForm *>(shown.form) != nullptr)
            ++previews;
    });
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &info = dynamic_cast<TFrmQVATableInfo &>(form);
        protocol = info.ReportProtocol();
        // Joined with '|' so server, alias and table are compared in one check.
        keys = info.ReportServer() + "|" + info.ReportAlias() + "|" + info.ReportTable();
        QTest::mouseClick(info.BitBtnTableReport(), Qt::LeftButton);
    }));
    // Cancels the table report's preview, the only further dialog expected.
    dialogs.Then(DialogAnswer::Result(mrCancel));
    walk_->Command(node, "PMTableInfo");
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_EQ(protocol, 1);
    EXPECT_EQ(keys, kServerEntry + "|Demo|Orders");
    EXPECT_EQ(previews, 1);
}

} // namespace
