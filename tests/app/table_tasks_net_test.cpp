// Pack and reindex from the tree on the sample's 100 000-record table, against the sk2server
// program run as a child process: the pack shows its progress while the windows keep painting
// and keeps every record and record number; a pack or a reindex cut short by killing the server
// leaves the table whole, as the next server finds it.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "QVAMain.h"
#include "QVAReIndex.h"
#include "QVATable.h"
#include "app_test_server.h"
#include "app_tree_support.h"
#include "demo.h"
#include "dispatch/server_engine.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "server_program.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skunits.h"
#include "store/integrity.h"
#include "store/storage.h"

namespace {

using app_test::DeleteReleased;
using app_test::MainWindowTest;
using app_test::ProbingDialogs;
using app_test::SecondClient;
using namespace std::chrono_literals;

// The server's name for the child process. kServerEntry adds the loopback host as name@host, the
// form that the tree and the second client take to reach it.
constexpr const char *kServerName = "QUVTASKS";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";
// The size of the sample's Events table. The pack test expects record numbers 1 through kEvents to
// survive, so after the pack the last EventNo equals this count.
constexpr int kEvents = 100000;

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    // The number of Paint events seen since the filter was installed. The pack test reads it once
    // the pack command has returned.
    int paints = 0;

protected:
    // Returns false, so the widget still gets every event it is sent; the filter only counts.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Looks for a visible top-level window titled "Packing table" and returns its bar. It returns
// nullptr when no such window is showing, which the kill test uses to check that the progress
// window went away after the error.
QProgressBar *PackProgressBar()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == "Packing table")
            return w->findChild<QProgressBar *>();
    return nullptr;
}

// What the table holds, as a client sees it through its unique index of event numbers.
struct EventsState {
    // Taken from RecordCount; firstNo and lastNo are the EventNo of the first and last record in
    // ByEventNo order.
    std::int32_t count = 0;
    std::int32_t firstNo = 0;
    std::int32_t lastNo = 0;
};

class TableTasksTest : public MainWindowTest {
protected:
    // The folder is built once for the whole suite, so records deleted and packed by one test are
    // still there for the next. The kill tests therefore compare against their own before-state,
    // not against fixed numbers.
    static void SetUpTestSuite()
    {
        folder_ = new quvaro_test::ServerFolder({.demo = sk2server::DemoSize{20, 10, 50, kEvents},
                                                 .users = {{kUser, kPassword}},
                                                 .prefix = "quvaro-tasks-"});
    }
    static void TearDownTestSuite()
    {
        // The folder outlives every test's server and is freed only after the last test of the
        // suite.
        delete folder_;
        folder_ = nullptr;
    }

    void SetUp() override
    {
        // Each test gets a fresh server process before the main window logs in, since two of the
        // tests kill theirs.
        StartServer();
        OpenMainWindow();
    }

    void TearDown() override
    {
        CloseMainWindow();
        // A wait cursor left up by a failed pack or reindex shows here as a failure in every test.
        EXPECT_EQ(ScreenCursor(), crDefault);
        server_.reset();
    }

    void StartServer()
    {
        // Replaces any earlier program. The kill tests call this again after SIGKILL, on the same
        // folder.
        server_ = std::make_unique<quvaro_test::ServerProgram>();
        ASSERT_TRUE(server_->Start(quvaro_test::ServeArguments(*folder_, kServerName)));
        // Waits until the port accepts connections, so OpenMainWindow and Events() do not race the
        // start.
        ASSERT_TRUE(server_->WaitListening());
    }

    // Logs in afresh on each call, so it reads the table as the server now holds it, not as the
    // window's cursor has it. With ByEventNo, First and Last give the smallest and largest
    // numbers. For example, after deleting 5, 50000 and 99999 from 1..100000 the result is count
    // 99997, first 1, last 100000.
    EventsState Events()
    {
        SecondClient second(kServerEntry, "Demo");
        TskTable &events = second.Table("Events");
        events.SetIndexName("ByEventNo");
        EventsState state;
        state.count = events.RecordCount();
        events.First();
        state.firstNo = events.FieldByName("EventNo")->AsInteger();
        events.Last();
        state.lastNo = events.FieldByName("EventNo")->AsInteger();
        return state;
    }

    // The server's own check of the sample's file, with no server running: every row, key and
    // index entry in agreement.
    void CheckFileWhole()
    {
        std::string error;
        // Opens the folder's files directly with a server engine. In the kill tests this runs
        // after the kill and before the next server, so it sees exactly what the killed process
        // left.
        auto engine = sk2server::ServerEngine::Create(folder_->Root(), error);
        ASSERT_TRUE(engine) << error;
        const sk2server::OwnerId owner = engine->Connect();
        std::uint32_t db = 0;
        ASSERT_EQ(engine->DatabaseOpenByAlias(owner, "Demo", 0, 1, db), 0);
        sk2server::IntegrityReport report;
        // A zero return and an empty problem list both count as whole. Each problem is added as
        // its own failure, so one run lists them all.
        EXPECT_EQ(sk2server::CheckDatabaseIntegrity(*engine->FindDatabase(owner, db), report), 0);
        for (const std::string &problem : report.problems)
            ADD_FAILURE() << problem;
        // Releases the owner before the next server opens the same files.
        engine->Disconnect(owner);
    }

    static quvaro_test::ServerFolder *folder_;
    std::unique_ptr<quvaro_test::ServerProgram> server_;
};

quvaro_test::ServerFolder *TableTasksTest::folder_ = nullptr;

TEST_F(TableTasksTest, PackShowsItsProgressWhileTheWindowsPaintAndKeepsEveryRecord)
{
    // A few records go first, so that the pack has room to take back.
    {
        SecondClient second(kServerEntry, "Demo");
        TskTable &events = second.Table("Events");
        events.SetIndexName("ByEventNo");
        // The three deletions spread over the start, the middle and the end of the number range.
        for (std::int32_t no : {5, 50000, 99999}) {
            ASSERT_TRUE(events.Locate("EventNo", Variant(no), {}));
            events.Delete();
        }
    }
    // After the three deletions, before.count must be kEvents - 3.
    const EventsState before = Events();
    ASSERT_EQ(before.count, kEvents - 3);

    QTreeWidgetItem *node = walk_->Table(kServerEntry, "Demo", "Events");
    ASSERT_NE(node, nullptr);
    // A window on the same table stays open through the pack; the test checks later that it
    // survives.
    main_->OpenTableWindow(node);
    ASSERT_NE(TFrmQVAMain::NodeWindow(node), nullptr);

    std::vector<int> values;
    // Stays true only if the screen cursor was the hourglass at every value change.
    bool hourglass = true;
    PaintCounter paints;
    ProbingDialogs dialogs([&](const DialogShown &shown) {
        // Only the pack's confirmation question is probed. The progress window must already be
        // visible when that question shows, since the bar is looked up right then.
        if (!shown.text.startsWith("Pack the table"))
            return;
        QProgressBar *bar = PackProgressBar();
        ASSERT_NE(bar, nullptr);
        bar->installEventFilter(&paints);
        QObject::connect(bar, &QProgressBar::valueChanged, [&, bar](int value) {
            // Saves a shot on the first value and on the first value at or above 50. For example,
            // the values 0, 20, 48, 53 give shots at 0 and at 53.
            if (values.empty() || (values.back() < 50 && value >= 50))
                app_test::SaveShot(*bar->window(), "pack-progress");
            values.push_back(value);
            hourglass = hourglass && ScreenCursor() == crHourGlass;
        });
    });
    // Yes answers the pack question, the only dialog expected.
    dialogs.ThenResult(mrYes);
    // Returns only after the pack ends, since the collected values are checked right after it.
    walk_->Command(node, "PMTablePack");
    DeleteReleased();
    EXPECT_TRUE(dialogs.Problems().empty());
    // A single dialog means the question alone was shown, with no error box.
    ASSERT_EQ(dialogs.Shown().size(), 1u) << dialogs.Shown().back().text.toStdString();

    // The bar moved forward through the pack and took its one last step at the end.
    ASSERT_GE(values.size(), 3u);
    // The values never go back.
    for (std::size_t i = 1; i < values.size(); ++i)
        EXPECT_GE(values[i], values[i - 1]);
    // At least one value strictly between 0 and 100 shows that progress came mid-pack, not just at
    // start and end.
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 0 && v < 100; }));
    EXPECT_TRUE(hourglass);
    // The progress window painted as the pack went, not only at its end.
    EXPECT_GE(paints.paints, 2);
    // The open table window survives the pack.
    EXPECT_NE(TFrmQVAMain::NodeWindow(node), nullptr);

    const EventsState after = Events();
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.firstNo, 1);
    // The pack keeps record numbers, so the deleted 99999 leaves 100000 as the last record.
    EXPECT_EQ(after.lastNo, kEvents);
    SecondClient second(kServerEntry, "Demo");
    TskTable &events = second.Table("Events");
    events.SetIndexName("ByEventNo");
    // The deleted number stays gone, and its neighbour keeps its EventNo and its Label as the
    // sample wrote them.
    EXPECT_FALSE(events.Locate("EventNo", Variant(50000), {}));
    ASSERT_TRUE(events.Locate("EventNo", Variant(50001), {}));
    EXPECT_EQ(events.FieldByName("Label")->AsString(), "event 50000");
}

TEST_F(TableTasksTest, APackCutShortByKillingTheServerLeavesTheTableWhole)
{
    // Relative to whatever earlier tests left in the shared folder.
    const EventsState before = Events();
    QTreeWidgetItem *node = walk_->Table(kServerEntry, "Demo", "Events");
    ASSERT_NE(node, nullptr);
    // Stays -1 until the kill. A kill that never happened is reported through the check below.
    int killedAt = -1;
    ProbingDialogs dialogs([&](const DialogShown &shown) {
        if (!shown.text.startsWith("Pack the table"))
            return;
        QProgressBar *bar = PackProgressBar();
        ASSERT_NE(bar, nullptr);
        QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
            // Kills once, on the first value strictly inside 0..100. The killedAt guard ignores
            // the values that may still arrive. SIGKILL gives the server no chance to finish or
            // tidy up.
            if (killedAt < 0 && value > 0 && value < 100) {
                killedAt = value;
                server_->Stop(SIGKILL);
            }
        });
    });
    // Yes to the pack question, then OK to the error box the kill brings.
    dialogs.ThenResult(mrYes).ThenResult(mrOk);
    walk_->Command(node, "PMTablePack");
    // A pack that finished before any mid value would have tested nothing.
    ASSERT_GT(killedAt, 0) << "the pack ended before the kill";
    EXPECT_TRUE(dialogs.Problems().empty());
    ASSERT_EQ(dialogs.Shown().size(), 2u);
    EXPECT_EQ(dialogs.Shown()[1].kind, DialogKind::ErrorBox);
    EXPECT_EQ(PackProgressBar(), nullptr);

    // Checked before any server reopens the files, so nothing repairs them first.
    CheckFileWhole();
    // The main window, still tied to the killed process, goes before a new server starts on the
    // same folder.
    main_.reset();
    StartServer();
    const EventsState after = Events();
    // Count, first and last must match the table as it was before the cut-short pack.
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.firstNo, before.firstNo);
    EXPECT_EQ(after.lastNo, before.lastNo);
}

TEST_F(TableTasksTest, AReindexCutShortByKillingTheServerLeavesTheTableWhole)
{
    const EventsState before = Events();
    QTreeWidgetItem *node = walk_->Table(kServerEntry, "Demo", "Events");
    ASSERT_NE(node, nullptr);
    int killedAt = -1;
    int resultAfterKill = -1;
    ScriptedDialogs dialogs;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        // A reference dynamic_cast throws std::bad_cast if the form shown is not the reindex
        // dialog.
        auto &dialog = dynamic_cast<TFrmQVAReIndex &>(form);
        QObject::connect(dialog.GaugeIndex(), &QProgressBar::valueChanged, [&](int value) {
            if (killedAt < 0 && value > 0 && value < 100) {
                killedAt = value;
                // The shot is taken before the kill, so it shows the dialog mid-rebuild.
                app_test::SaveShot(dialog, "reindex-progress");
                server_->Stop(SIGKILL);
            }
        });
        // "All" begins with the first item, which rebuilds every index at once.
        QTest::mouseClick(dialog.BitBtnAll(), Qt::LeftButton);
        // Read once the click has returned, that is, after the rebuild failed; mrNone means the
        // dialog did not close.
        resultAfterKill = dialog.result();
    }));
    // OK for the error box the failed rebuild shows.
    dialogs.ThenResult(mrOk);
    walk_->Command(node, "PMTableReindex");
    ASSERT_GT(killedAt, 0) << "the rebuild ended before the kill";
    EXPECT_TRUE(dialogs.Problems().empty());
    // The failure stopped "All" and left the dialog open.
    EXPECT_EQ(resultAfterKill, mrNone);
    // Shown()[0] is the reindex form and Shown()[1] the error box.
    ASSERT_GE(dialogs.Shown().size(), 2u);
    EXPECT_EQ(dialogs.Shown()[1].kind, DialogKind::ErrorBox);

    // The check runs before the new server, as in the pack test.
    CheckFileWhole();
    main_.reset();
    StartServer();
    const EventsState after = Events();
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.firstNo, before.firstNo);
    EXPECT_EQ(after.lastNo, before.lastNo);
}

} // namespace
