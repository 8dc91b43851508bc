// The table commands of the main window's tree against a real sk2server: rename, empty,
// destroy, reindex and pack, each checked on the server afterwards through a second client,
// each refused cleanly while that client holds the table, and each giving the table's window
// back at its place where the command says so.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "QVAMain.h"
#include "QVAReIndex.h"
#include "QVATable.h"
#include "app_test_server.h"
#include "app_tree_support.h"
#include "error_code_of.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skmsgcat.h"
#include "skunits.h"

namespace {

using app_test::DeleteReleased;
using app_test::ErrorBoxes;
using app_test::ProbingDialogs;
using app_test::SecondClient;
using app_test::ServerWindowTest;

// The server's name; kServerEntry joins it to the loopback address as name@host, the form passed
// to the tree walk and to every SecondClient below.
constexpr const char *kServerName = "QUVMAINT";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";

// The pack's progress window while it is on the screen.
QWidget *ProgressWindow()
{
    // Takes the first top-level widget that is both visible and titled "Packing table", so a
    // hidden one left behind counts as none and a null result means no progress window is on the
    // screen.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == "Packing table")
            return w;
    return nullptr;
}

// An exact, case-sensitive match: a table name that differs only in letter case counts as absent.
bool Contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// One server serves the whole suite, while each test renames, empties or deletes tables only in
// its own copy of the Demo folder, so no test sees what another changed.
class TableCommandsTest : public ServerWindowTest {
protected:
    // Created once for the suite and kept in the inherited server_.
    static void SetUpTestSuite() { server_ = new AppTestServer(kServerName, {30, 8, 60, 400}); }

    void SetUp() override
    {
        ServerReady();
        // A body observer left by an earlier test is dropped before this test copies its folder.
        server_->ObserveRequestBodies(nullptr);
        // Every test changes a copy of the sample of its own.
        static int copies = 0;
        // copies is static and only grows, so the aliases run Work1, Work2, … in test order and no
        // two tests of one run share a folder.
        alias_ = "Work" + std::to_string(++copies);
        // The whole Demo tree goes to Root()/alias_, so the alias names a folder holding its own
        // tables.
        std::filesystem::copy(server_->Root() + "/Demo", server_->Root() + "/" + alias_,
                              std::filesystem::copy_options::recursive);
        // The main window opens only once the copy is on disk.
        OpenMainWindow();
    }

    void TearDown() override
    {
        // Both observers are cleared before the window closes, so no hook from this test reaches
        // requests sent while closing.
        server_->ObserveRequests(nullptr);
        server_->ObserveRequestBodies(nullptr);
        CloseMainWindow();
        // A command must not leave the wait cursor up, and the server must have finished every
        // request before the next test starts.
        EXPECT_EQ(ScreenCursor(), crDefault);
        EXPECT_TRUE(server_->WaitUntilIdle());
    }

    QTreeWidgetItem *TableNode(const std::string &table)
    {
        // The node under server entry, alias and table name; callers assert it is non-null before
        // use.
        return walk_->Table(kServerEntry, alias_, table);
    }

    // The table's window, opened as a double-click opens it, at a place of the test's choosing.
    TFrmQVATable *OpenWindow(QTreeWidgetItem *node, const QRect &place)
    {
        // When no window results, the geometry step is skipped and nullptr returned; callers
        // assert on it.
        main_->OpenTableWindow(node);
        TFrmQVATable *window = TFrmQVAMain::NodeWindow(node);
        if (window != nullptr) {
            // The place is set before waiting for exposure, so later geometry reads see kPlace.
            window->setGeometry(place);
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        return window;
    }

    std::string alias_;
};

// The fixed place each opened window is moved to; a window a command brings back must stand here
// again, which shows it was reopened where it was.
const QRect kPlace(140, 90, 520, 330);

// ---- Rename ----

TEST_F(TableCommandsTest, RenameRenamesOnTheServerAndBringsTheWindowBackInPlace)
{
    ScriptedDialogs dialogs;
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    QPointer<TFrmQVATable> before = OpenWindow(node, kPlace);
    ASSERT_NE(before, nullptr);
    const QRect bounds = before->geometry();

    // Answers the rename prompt with the new name; the checks below read the prompt's caption,
    // text and default value.
    dialogs.Then(DialogAnswer::Accept(QStringLiteral("Bestellungen")));
    walk_->Command(node, "PMTableRename");
    DeleteReleased();

    // On failure the message prints the last dialog's text, naming the unexpected box.
    ASSERT_EQ(dialogs.Shown().size(), 1u) << dialogs.Shown().back().text.toStdString();
    EXPECT_EQ(dialogs.Shown()[0].kind, DialogKind::Input);
    EXPECT_EQ(dialogs.Shown()[0].caption, "Rename table [Orders]");
    EXPECT_EQ(dialogs.Shown()[0].text, "New name");
    EXPECT_EQ(dialogs.Shown()[0].value, "Orders");
    EXPECT_EQ(TFrmQVAMain::NodeText(node), "Bestellungen");
    // The old window went (its tables closed); a new one stands where it stood.
    EXPECT_TRUE(before.isNull());
    TFrmQVATable *after = TFrmQVAMain::NodeWindow(node);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->geometry(), bounds);
    // E.g. with alias Work1 the title must end in "\Work1\Bestellungen]".
    EXPECT_TRUE(
        after->windowTitle().endsWith("\\" + QString::fromStdString(alias_) + "\\Bestellungen]"));
    EXPECT_TRUE(after->Table()->Active());

    // Checked from a second client: the renamed table keeps its 60 records and "Orders" is no
    // longer listed.
    SecondClient second(kServerEntry, alias_);
    EXPECT_EQ(second.RecordCount("Bestellungen"), 60);
    EXPECT_FALSE(Contains(second.TableNames(), "Orders"));
}

TEST_F(TableCommandsTest, RenameRefusesBadNamesBeforeTheWindowGoes)
{
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    TFrmQVATable *window = OpenWindow(node, kPlace);
    ASSERT_NE(window, nullptr);
    // Counts rename requests reaching the server; zero at the end shows every refusal below
    // happened in the client.
    auto renames = CountRequests(sknmTableRename);

    const struct {
        const char *what;
        QString name;
    } cases[] = {
        {"empty", QString()},
        {"longer than 31 characters", QString(32, QLatin1Char('x'))},
        {"with an extension", QStringLiteral("Orders.bak")},
        {"a path", QStringLiteral("..\\Orders")},
        {"with a slash", QStringLiteral("a/b")},
        {"with a drive", QStringLiteral("c:Orders")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDialogs dialogs;
        // First the prompt's answer, then OK for the error box it must cause.
        dialogs.Then(DialogAnswer::Accept(c.name)).ThenResult(mrOk);
        walk_->Command(node, "PMTableRename");
        ASSERT_EQ(ErrorBoxes(dialogs).size(), 1u);
        EXPECT_NE(ErrorBoxes(dialogs)[0].find("Invalid table name"), std::string::npos)
            << ErrorBoxes(dialogs)[0];
        EXPECT_EQ(TFrmQVAMain::NodeText(node), "Orders");
        // Nothing happened to the window.
        EXPECT_EQ(TFrmQVAMain::NodeWindow(node), window);
    }
    // The same name in other letter case, and a cancelled prompt, do nothing at all.
    for (DialogAnswer answer :
         {DialogAnswer::Accept(QStringLiteral("ORDERS")), DialogAnswer::Cancel()}) {
        ScriptedDialogs dialogs;
        dialogs.Then(answer);
        walk_->Command(node, "PMTableRename");
        // Only the prompt was shown: no error box and no confirmation follow.
        EXPECT_EQ(dialogs.Shown().size(), 1u);
        EXPECT_EQ(TFrmQVAMain::NodeWindow(node), window);
        EXPECT_EQ(TFrmQVAMain::NodeText(node), "Orders");
    }
    EXPECT_EQ(renames->load(), 0);
    SecondClient second(kServerEntry, alias_);
    EXPECT_EQ(second.RecordCount("Orders"), 60);
}

TEST_F(TableCommandsTest, RenameIsRefusedWhileAnotherClientHasTheTableOpen)
{
    SecondClient second(kServerEntry, alias_);
    // Holding the table open through the second client makes the server refuse the rename.
    second.Table("Orders");
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    ASSERT_NE(OpenWindow(node, kPlace), nullptr);

    ScriptedDialogs dialogs;
    dialogs.Then(DialogAnswer::Accept(QStringLiteral("Elsewhere"))).ThenResult(mrOk);
    walk_->Command(node, "PMTableRename");
    DeleteReleased();
    EXPECT_TRUE(dialogs.Problems().empty());
    ASSERT_EQ(ErrorBoxes(dialogs).size(), 1u);
    EXPECT_EQ(TFrmQVAMain::NodeText(node), "Orders");
    // A failed rename leaves the window closed; the node opens it again.
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
    // Once the second client lets go, the names show the rename never took place.
    second.CloseTable();
    EXPECT_TRUE(Contains(second.TableNames(), "Orders"));
    EXPECT_FALSE(Contains(second.TableNames(), "Elsewhere"));
    // The node still opens its window after the failure.
    main_->OpenTableWindow(node);
    EXPECT_NE(TFrmQVAMain::NodeWindow(node), nullptr);
}

// ---- Empty ----

TEST_F(TableCommandsTest, EmptyAsksFirstThenEmptiesTheTableOnTheServer)
{
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    QPointer<TFrmQVATable> window = OpenWindow(node, kPlace);
    SecondClient second(kServerEntry, alias_);
    {
        ScriptedDialogs dialogs;
        // Answered No: the window and all 60 records must stay.
        dialogs.ThenResult(mrNo);
        walk_->Command(node, "PMTableEmpty");
        ASSERT_EQ(dialogs.Shown().size(), 1u);
        EXPECT_EQ(dialogs.Shown()[0].text, "Destroy all data in the \"Orders\" table ?");
        EXPECT_EQ(dialogs.Shown()[0].type, mtConfirmation);
        EXPECT_EQ(TFrmQVAMain::NodeWindow(node), window.data());
        EXPECT_EQ(second.RecordCount("Orders"), 60);
    }
    ScriptedDialogs dialogs;
    dialogs.ThenResult(mrYes);
    walk_->Command(node, "PMTableEmpty");
    DeleteReleased();
    EXPECT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(second.RecordCount("Orders"), 0);
    TFrmQVATable *after = TFrmQVAMain::NodeWindow(node);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(after->geometry().topLeft(), kPlace.topLeft());
    // The reopened window shows an empty table, so it is at its end at once.
    EXPECT_TRUE(after->Table()->Eof());
}

TEST_F(TableCommandsTest, EmptyDeletesRecordByRecordWhenTheServerCannotEmptyAtOnce)
{
    QTreeWidgetItem *node = TableNode("Customers");
    ASSERT_NE(node, nullptr);
    auto transactions = CountRequests(sknmTransactionStart);
    // The counter is captured by value, so the hook keeps it alive however long the server calls
    // it.
    server_->ObserveRequests([transactions](std::uint32_t msgId, sk2server::TestHooks &hooks) {
        // Makes the server's whole-table empty fail, so Empty must fall back to deleting record by
        // record.
        if (msgId == sknmTableEmpty) {
            hooks.failMessage = sknmTableEmpty;
            hooks.failResult = 0x2A0B;
            hooks.failCount = 1;
        }
        if (msgId == sknmTransactionStart)
            ++*transactions;
    });
    ScriptedDialogs dialogs;
    dialogs.ThenResult(mrYes);
    walk_->Command(node, "PMTableEmpty");
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    // One transaction and no error box: the fallback deleted all 30 records within a single
    // transaction.
    EXPECT_EQ(transactions->load(), 1);
    SecondClient second(kServerEntry, alias_);
    EXPECT_EQ(second.RecordCount("Customers"), 0);
}

TEST_F(TableCommandsTest, EmptyDeletesNothingWhenOneRecordCannotBeDeleted)
{
    // The second client edits a record: the table cannot be emptied at once, and the deletion
    // record by record stops at the locked record; every deletion before it is undone.
    SecondClient second(kServerEntry, alias_);
    TskTable &held = second.Table("Customers");
    // Ten steps on, then Edit: that record is held by the second client, so the fallback's
    // deletion stalls there.
    for (int i = 0; i < 10; ++i)
        held.Next();
    held.Edit();
    QTreeWidgetItem *node = TableNode("Customers");
    ASSERT_NE(node, nullptr);
    ASSERT_NE(OpenWindow(node, kPlace), nullptr);
    // The lock is waited for no longer than this.
    dynamic_cast<TskDatabase *>(TFrmQVAMain::NodeData(node->parent()))->SetTimeout(1500);

    ScriptedDialogs dialogs;
    // Yes for the question, OK for the error box of the failed deletion.
    dialogs.ThenResult(mrYes).ThenResult(mrOk);
    walk_->Command(node, "PMTableEmpty");
    DeleteReleased();
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 1u);
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
    held.Cancel();
    // With the lock released all 30 records are still there, so the deletions before the locked
    // record were undone.
    EXPECT_EQ(second.RecordCount("Customers"), 30);
}

TEST_F(TableCommandsTest, EmptyUndoesOnlyTheTransactionItStarted)
{
    // The tree's database has a transaction of its own, with a record written in it, when the
    // fallback of Empty cannot start one: the user is told why, and the other transaction and
    // its record are left alone.
    QTreeWidgetItem *node = TableNode("Customers");
    ASSERT_NE(node, nullptr);
    auto *database = dynamic_cast<TskDatabase *>(TFrmQVAMain::NodeData(node->parent()));
    ASSERT_NE(database, nullptr);
    // The Products table uses the session and database of the tree's own database, so its record
    // is written inside the transaction started below.
    TComponentPtr<TskTable> products(new TskTable(nullptr));
    products->SetSessionName(database->SessionName());
    products->SetDatabaseName(database->DatabaseName());
    products->SetTableName("Products");
    products->Open();
    // The transaction starts before Append, so record 4711 is written in it and not yet committed.
    database->StartTransaction();
    products->Append();
    products->FieldByName("ProdNo")->SetAsInteger(4711);
    products->FieldByName("Name")->SetAsString("Kept");
    products->Post();
    products->Close();

    server_->ObserveRequests([](std::uint32_t msgId, sk2server::TestHooks &hooks) {
        if (msgId == sknmTableEmpty) {
            hooks.failMessage = sknmTableEmpty;
            hooks.failResult = 0x2A0B;
            hooks.failCount = 1;
        }
    });
    ScriptedDialogs dialogs;
    dialogs.ThenResult(mrYes).ThenResult(mrOk);
    walk_->Command(node, "PMTableEmpty");
    ASSERT_EQ(ErrorBoxes(dialogs).size(), 1u);
    EXPECT_NE(ErrorBoxes(dialogs)[0].find("transaction is already in progress"), std::string::npos)
        << ErrorBoxes(dialogs)[0];
    // Still in its transaction after Empty refused: Empty neither rolled it back nor committed it;
    // the test commits and then checks that 4711 was kept.
    EXPECT_TRUE(database->InTransaction());
    database->Commit();

    SecondClient second(kServerEntry, alias_);
    EXPECT_EQ(second.RecordCount("Customers"), 30);
    TskTable &check = second.Table("Products");
    EXPECT_TRUE(check.Locate("ProdNo", Variant(4711), {}));
    EXPECT_EQ(check.FieldByName("Name")->AsString(), "Kept");
}

// ---- Destroy ----

TEST_F(TableCommandsTest, DestroyAsksThenDeletesTheTableItsNodeAndItsWindow)
{
    QTreeWidgetItem *node = TableNode("Products");
    ASSERT_NE(node, nullptr);
    QPointer<TFrmQVATable> window = OpenWindow(node, kPlace);
    QTreeWidgetItem *databaseNode = node->parent();
    // The node count before the delete, so exactly one removed node can be checked.
    const int tables = databaseNode->childCount();
    {
        ScriptedDialogs dialogs;
        // Answered No: the window stays and nothing is deleted.
        dialogs.ThenResult(mrNo);
        walk_->Command(node, "PMTableDelete");
        ASSERT_EQ(dialogs.Shown().size(), 1u);
        EXPECT_EQ(dialogs.Shown()[0].text,
                  "Are you sure you want to delete the \"Products\" table ?");
        EXPECT_EQ(TFrmQVAMain::NodeWindow(node), window.data());
    }
    ScriptedDialogs dialogs;
    dialogs.ThenResult(mrYes);
    walk_->Command(node, "PMTableDelete");
    DeleteReleased();
    EXPECT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(databaseNode->childCount(), tables - 1);
    EXPECT_EQ(app_test::Child(databaseNode, "Products"), nullptr);
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(main_->TableWindows().isEmpty());
    // After the delete the table popup points to no node.
    EXPECT_EQ(TFrmQVAMain::PopupNode(main_->PopupMenuTable()), nullptr);
    SecondClient second(kServerEntry, alias_);
    EXPECT_FALSE(Contains(second.TableNames(), "Products"));
}

TEST_F(TableCommandsTest, DestroyIsRefusedWhileAnotherClientHasTheTableOpen)
{
    SecondClient second(kServerEntry, alias_);
    second.Table("Products");
    QTreeWidgetItem *node = TableNode("Products");
    ASSERT_NE(node, nullptr);
    ScriptedDialogs dialogs;
    // Yes for the question, OK for the error box.
    dialogs.ThenResult(mrYes).ThenResult(mrOk);
    walk_->Command(node, "PMTableDelete");
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 1u);
    // The refused node stays in place, and once the second client lets go all 8 records are still
    // there.
    EXPECT_EQ(app_test::Child(node->parent(), "Products"), node);
    second.CloseTable();
    EXPECT_EQ(second.RecordCount("Products"), 8);
}

// ---- Reindex ----

// Index numbers of the rebuilds the server is asked for, in order.
struct RebuildLog {
    // Serialises the observer's writes with the test's reads of both vectors.
    std::mutex lock;
    std::vector<std::int32_t> rebuilds;
    // Status requests between the starts: one entry per start, counting the polls after it.
    std::vector<int> polls;
};

TEST_F(TableCommandsTest, ReindexAllRebuildsEveryIndexInTurnAndBringsTheWindowBack)
{
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    QPointer<TFrmQVATable> window = OpenWindow(node, kPlace);
    auto log = std::make_shared<RebuildLog>();
    server_->ObserveRequestBodies([log](std::uint32_t msgId, std::span<const std::uint8_t> body) {
        std::lock_guard<std::mutex> guard(log->lock);
        // The size check makes sure bytes 68 to 71 exist; they are joined low byte first, so 02 00
        // 00 00 gives 2.
        if (msgId == sknmIndexRebuild && body.size() >= 72) {
            // +68: the index number.
            log->rebuilds.push_back(static_cast<std::int32_t>(body[68] | body[69] << 8 |
                                                              body[70] << 16 | body[71] << 24));
            // Each rebuild opens its own poll counter; status requests before the first rebuild
            // are not counted, as there is no entry yet.
            log->polls.push_back(0);
        } else if (msgId == sknmRebuildGetStatus && !log->polls.empty()) {
            ++log->polls.back();
        }
    });

    QStringList items;
    QString caption;
    // Start values the dialog must overwrite: the hourglass and -1 fail the checks if the callback
    // never ran.
    TCursor cursorInDialog = crHourGlass;
    int gaugeAfter = -1;
    ScriptedDialogs dialogs;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &dialog = dynamic_cast<TFrmQVAReIndex &>(form);
        caption = dialog.windowTitle();
        for (int i = 0; i < dialog.ListBoxIndexes()->count(); ++i)
            items.append(dialog.ListBoxIndexes()->item(i)->text());
        // All runs every rebuild inside this callback, so cursor and gauge are read once they have
        // ended.
        QTest::mouseClick(dialog.BitBtnAll(), Qt::LeftButton);
        cursorInDialog = ScreenCursor();
        gaugeAfter = dialog.GaugeIndex()->value();
    }));
    walk_->Command(node, "PMTableReindex");
    DeleteReleased();

    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_EQ(caption, "Reindex table [Orders]");
    // The list order is the index order: the four entries match rebuilds 0, 1, 2 and 3.
    EXPECT_EQ(items, QStringList({"Sequential Access Index=", "ByOrderNo=OrderNo",
                                  "ByCustDate=CustNo;OrderDate", "ByDateDesc=OrderDate"}));
    EXPECT_EQ(cursorInDialog, crDefault);
    EXPECT_EQ(gaugeAfter, 100);
    {
        std::lock_guard<std::mutex> guard(log->lock);
        EXPECT_EQ(log->rebuilds, std::vector<std::int32_t>({0, 1, 2, 3}));
        // Each rebuild was followed to its end before the next began.
        for (int polls : log->polls)
            EXPECT_GE(polls, 1);
    }
    EXPECT_TRUE(window.isNull());
    TFrmQVATable *after = TFrmQVAMain::NodeWindow(node);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->geometry().topLeft(), kPlace.topLeft());

    SecondClient second(kServerEntry, alias_);
    TskTable &orders = second.Table("Orders");
    orders.SetIndexName("ByCustDate");
    EXPECT_EQ(orders.RecordCount(), 60);
    std::int32_t previous = -1;
    int rows = 0;
    // Walks all 60 records by ByCustDate; CustNo must never go down, so the rebuilt index orders
    // them.
    for (orders.First(); !orders.Eof(); orders.Next(), ++rows) {
        EXPECT_GE(orders.FieldByName("CustNo")->AsInteger(), previous);
        previous = orders.FieldByName("CustNo")->AsInteger();
    }
    EXPECT_EQ(rows, 60);
}

TEST_F(TableCommandsTest, ReindexSelectedMovesOnAndARefusalKeepsTheDialogOpen)
{
    QTreeWidgetItem *node = TableNode("Customers");
    ASSERT_NE(node, nullptr);
    std::vector<int> rowsAfter;
    std::vector<int> gauges;
    std::size_t boxesInDialog = 0;
    int resultAfterRefusal = -1;
    ScriptedDialogs dialogs;
    dialogs.Then(DialogAnswer::WithForm(
        [&](QDialog &form) {
            auto &dialog = dynamic_cast<TFrmQVAReIndex &>(form);
            QListWidget *list = dialog.ListBoxIndexes();
            // No selection: the server is asked for index -1 and refuses.
            list->clearSelection();
            QTest::mouseClick(dialog.BitBtnSelected(), Qt::LeftButton);
            boxesInDialog = ErrorBoxes(dialogs).size();
            // The dialog has no result yet, so the refusal did not close it.
            resultAfterRefusal = dialog.result();
            // The second index, then the last.
            for (int row : {1, list->count() - 1}) {
                list->setCurrentRow(row);
                QTest::mouseClick(dialog.BitBtnSelected(), Qt::LeftButton);
                rowsAfter.push_back(list->currentRow());
                gauges.push_back(dialog.GaugeIndex()->value());
            }
            QTest::mouseClick(dialog.BitBtnDone(), Qt::LeftButton);
        },
        mrCancel));
    dialogs.ThenResult(mrOk); // the refusal's error box
    walk_->Command(node, "PMTableReindex");
    // On failure the first recorded problem is printed.
    EXPECT_TRUE(dialogs.Problems().empty()) << dialogs.Problems().front();
    EXPECT_EQ(boxesInDialog, 1u);
    // The refusal left the dialog open.
    EXPECT_EQ(resultAfterRefusal, mrNone);
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 1u);
    EXPECT_EQ(rowsAfter, std::vector<int>({2, 5}));
    EXPECT_EQ(gauges, std::vector<int>({100, 100}));
    SecondClient second(kServerEntry, alias_);
    EXPECT_EQ(second.RecordCount("Customers"), 30);
}

TEST_F(TableCommandsTest, ReindexIsRefusedWhileAnotherClientHasTheTableOpen)
{
    SecondClient second(kServerEntry, alias_);
    second.Table("Customers");
    QTreeWidgetItem *node = TableNode("Customers");
    ASSERT_NE(node, nullptr);
    // No rebuild request may reach the server: the refusal comes before the reindex dialog.
    auto rebuilds = CountRequests(sknmIndexRebuild);
    ScriptedDialogs dialogs;
    dialogs.ThenResult(mrOk);
    walk_->Command(node, "PMTableReindex");
    EXPECT_TRUE(dialogs.Problems().empty());
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    // The only dialog is the error box; the reindex dialog never appeared.
    EXPECT_EQ(dialogs.Shown()[0].kind, DialogKind::ErrorBox);
    EXPECT_EQ(rebuilds->load(), 0);
    second.CloseTable();
    EXPECT_EQ(second.RecordCount("Customers"), 30);
}

// ---- Pack ----

TEST_F(TableCommandsTest, PackAnsweredNoClosesTheTableAndBringsTheWindowBack)
{
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    QPointer<TFrmQVATable> window = OpenWindow(node, kPlace);
    auto packs = CountRequests(sknmTablePack);
    QString progressText;
    bool exclusiveAtQuestion = false;
    // Runs when the question appears, while the pack is still under way.
    ProbingDialogs dialogs([&](const DialogShown &) {
        // The question comes with the progress window up and the table held exclusively.
        if (QWidget *progress = ProgressWindow())
            progressText = progress->findChild<QLabel *>("Label")->text();
        // The second client lives only inside the probe, so it lets go before the question is
        // answered.
        SecondClient second(kServerEntry, alias_);
        try {
            second.Table("Orders");
        } catch (const EskDatabaseError &) {
            // Opening the table failed, so the pack held it exclusively when it asked.
            exclusiveAtQuestion = true;
        }
    });
    dialogs.ThenResult(mrNo);
    walk_->Command(node, "PMTablePack");
    DeleteReleased();
    EXPECT_TRUE(dialogs.Problems().empty());
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].text,
              QString::fromStdString("Pack the table \"" + alias_ + "\\Orders\" ?"));
    EXPECT_EQ(progressText, QString::fromStdString(alias_ + "\\Orders"));
    EXPECT_TRUE(exclusiveAtQuestion);
    EXPECT_EQ(ProgressWindow(), nullptr);
    // Answered No, no pack request was sent and all 60 records remain.
    EXPECT_EQ(packs->load(), 0);
    EXPECT_TRUE(window.isNull());
    ASSERT_NE(TFrmQVAMain::NodeWindow(node), nullptr);
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node)->geometry().topLeft(), kPlace.topLeft());
    SecondClient second(kServerEntry, alias_);
    EXPECT_EQ(second.RecordCount("Orders"), 60);
}

TEST_F(TableCommandsTest, PackIsRefusedBeforeAskingWhileAnotherClientHasTheTableOpen)
{
    SecondClient second(kServerEntry, alias_);
    second.Table("Orders");
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    ASSERT_NE(OpenWindow(node, kPlace), nullptr);
    auto packs = CountRequests(sknmTablePack);
    ScriptedDialogs dialogs;
    // OK for the error box, the only dialog expected: the refusal comes before the question.
    dialogs.ThenResult(mrOk);
    walk_->Command(node, "PMTablePack");
    DeleteReleased();
    EXPECT_TRUE(dialogs.Problems().empty());
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].kind, DialogKind::ErrorBox);
    EXPECT_EQ(packs->load(), 0);
    // After a failed pack the window comes back.
    EXPECT_NE(TFrmQVAMain::NodeWindow(node), nullptr);
    // The progress window is gone again after the refusal.
    EXPECT_EQ(ProgressWindow(), nullptr);
}

} // namespace
