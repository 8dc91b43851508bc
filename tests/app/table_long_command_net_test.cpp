// The table window's commands that read a whole table, against a real sk2server slowed by its
// test hooks (each record a filter judges takes a while, or each reply): the filter, the record
// count, the search and emptying the table each keep the event loop running (the window
// repaints, other windows answer), show their progress window after a second, and its Cancel
// leaves the table as it was. A window closed, or its connection collapsed in the tree, while
// its command runs stops the command first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include "QVAFilter.h"
#include "QVAReplace.h"
#include "QVASearch.h"
#include "QVASearchReplace.h"
#include "Utility.h"
#include "gui/DBGrids.h"
#include "gui/ExtCtrls.h"
#include "gui/LongCommand.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "report/ReportPreview.h"
#include "sk2ui.h"
#include "skdb.h"
#include "skmsgcat.h"
#include "store/cursor_filter.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;
using namespace std::chrono_literals;

constexpr int kCustomers = 400;

// Every record a server filter judges takes Delay while it lives.
struct SlowFilter {
    explicit SlowFilter(std::chrono::microseconds delay)
    {
        sk2server::SetFilterDelayForTesting(delay);
    }
    ~SlowFilter() { sk2server::SetFilterDelayForTesting(0us); }
};

// What the scripted user sees of a long command: whether the event loop ran while it did (a
// timer ticks and asks the grid to repaint), its progress windows, and the answer to them.
class CommandWatch {
public:
    CommandWatch(ScriptedDialogs &dialogs, TFrmQVATable *window, bool cancel)
        : grid_(window->DBGridTable())
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            ++ticks_;
            Gap();
            grid_->viewport()->update();
        });
        timer_.start(10);
        dialogs.OnProgress = [this, cancel](QDialog &progress) {
            ++progress_;
            ticksAtProgress_ = ticks_;
            Gap();
            gapAtProgress_ = longestGap_;
            caption_ = progress.windowTitle().toStdString();
            SaveScreen(caption_);
            if (cancel)
                progress.findChild<QPushButton *>(QStringLiteral("BitBtnCancel"))->click();
        };
    }

    // The event loop ran while the command did, before its progress window appeared.
    int TicksAtProgress() const { return ticksAtProgress_; }
    // The longest the event loop went without running, up to the progress window: a window
    // that repaints on every pass stays that much behind at most.
    std::chrono::milliseconds LongestGapAtProgress() const { return gapAtProgress_; }
    int ProgressWindows() const { return progress_; }
    const std::string &Caption() const { return caption_; }

private:
    // Under a real display (QUVARO_SCREENSHOTS names a folder), the screen as the user sees it
    // when the progress window has appeared.
    static void SaveScreen(const std::string &caption)
    {
        const char *folder = std::getenv("QUVARO_SCREENSHOTS");
        if (folder == nullptr || QGuiApplication::primaryScreen() == nullptr)
            return;
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QDir(QString::fromLocal8Bit(folder))
                .filePath(QStringLiteral("progress-") + QString::fromStdString(caption) +
                          QStringLiteral(".png")));
    }

    // Counted from the first pass of the loop: what ran before it (the command's dialog) is
    // not the command's.
    void Gap()
    {
        const auto now = std::chrono::steady_clock::now();
        if (ticks_ > 1 || progress_ > 0)
            longestGap_ = std::max(
                longestGap_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_));
        last_ = now;
    }

    TDBGrid *grid_;
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::milliseconds longestGap_{0};
    std::chrono::milliseconds gapAtProgress_{-1};
    int ticks_ = 0;
    int ticksAtProgress_ = -1;
    int progress_ = 0;
    std::string caption_;
};

// The command ran with the event loop served, and showed one progress window titled Caption.
// The loop runs every few tens of milliseconds; the bound leaves room for a loaded machine and
// still tells a command that serves the loop from one that holds it until the progress window.
constexpr auto kLongestGap = std::chrono::milliseconds(900);

void ExpectServed(const CommandWatch &watch, const std::string &caption)
{
    ASSERT_EQ(watch.ProgressWindows(), 1);
    EXPECT_EQ(watch.Caption(), caption);
    EXPECT_GT(watch.TicksAtProgress(), 0);
    EXPECT_GE(watch.LongestGapAtProgress().count(), 0);
    EXPECT_LT(watch.LongestGapAtProgress(), kLongestGap);
}

class TableLongCommandTest : public TableWindowFixture {
protected:
    static void SetUpTestSuite() { StartServer("QUVLONG", {kCustomers, 6, 5, 0}); }

    void TearDown() override
    {
        sk2server::SetFilterDelayForTesting(0us);
        TableWindowFixture::TearDown();
    }

    // Every reply waits Ms before it goes (0: none).
    static void SlowReplies(int ms)
    {
        server_->ObserveRequests(
            [ms](std::uint32_t, sk2server::TestHooks &hooks) { hooks.replyDelayMs = ms; });
        if (ms == 0)
            server_->ObserveRequests(nullptr);
    }


    static void SetFilter(ScriptedDialogs &dialogs, TFrmQVATable *window)
    {
        dialogs.ThenResult(TFrmQVAFilter::mrSetFilter);
        window->MIFilterClick();
    }

    // "Search ..." for Text in Field, in Direction (from the top unless given), by Criteria.
    static void Search(ScriptedDialogs &dialogs, TFrmQVATable *window, const std::string &field,
                       const std::string &text, int criteria, int direction = 2)
    {
        dialogs.Then(DialogAnswer::WithForm(
            [=](QDialog &form) {
                auto &dialog = static_cast<TFrmQVASearch &>(form);
                // The list shows the fields' display labels: here their names.
                QComboBox *fields = dialog.ComboBoxField();
                fields->setCurrentIndex(fields->findText(QString::fromStdString(field)));
                dialog.EditSearchString()->setText(QString::fromStdString(text));
                dialog.RadioGroupCriteria()->SetItemIndex(criteria);
                dialog.RadioGroupDirection()->SetItemIndex(direction);
            },
            mrOk));
        window->MISearchClick();
    }

    // The company of the last record: a value that only a scan to the end finds.
    static std::string LastCompany(TFrmQVATable *window)
    {
        TskTable *table = window->Table();
        table->Last();
        const std::string company = table->FieldByName("Company")->AsString();
        table->First();
        return company;
    }

    static std::string CustNo(TFrmQVATable *window)
    {
        return window->Table()->FieldByName("CustNo")->AsString();
    }
};

TEST_F(TableLongCommandTest, AFilterReadingTheWholeTableShowsProgressAndCancelLeavesTheTable)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    const std::string company = LastCompany(window);
    window->Table()->MoveBy(3);
    const std::string custNo = CustNo(window);
    SetFilterRow(window, "Company", 1, company);

    SlowFilter slow(10ms);
    {
        CommandWatch watch(dialogs, window, true);
        SetFilter(dialogs, window);
        ExpectServed(watch, "Filter");
    }
    EXPECT_FALSE(window->Table()->Filtered());
    EXPECT_FALSE(window->Table2()->Filtered());
    EXPECT_FALSE(window->MIFilter()->isChecked());
    EXPECT_EQ(CustNo(window), custNo);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_EQ(TLongCommand::Current(), nullptr);

    // Left to run, it shows the one record, the server judging the row.
    {
        CommandWatch watch(dialogs, window, false);
        SetFilter(dialogs, window);
    }
    EXPECT_TRUE(window->MIFilter()->isChecked());
    EXPECT_FALSE(window->ServerFilterText().empty());
    EXPECT_FALSE(window->ClientFilterRows());
    TskTable *table = window->Table();
    ASSERT_FALSE(table->IsEmpty());
    EXPECT_EQ(table->FieldByName("Company")->AsString(), company);
    table->Next();
    EXPECT_TRUE(table->Eof());
}

TEST_F(TableLongCommandTest, TheCountUnderAFilterShowsProgressAndCancelShowsNoNumber)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    const std::string company = LastCompany(window);
    SetFilterRow(window, "Company", 1, company);
    SetFilter(dialogs, window);
    ASSERT_TRUE(window->Table()->Filtered());

    SlowFilter slow(10ms);
    {
        CommandWatch watch(dialogs, window, true);
        window->PopupMenuTablePopup();
        ExpectServed(watch, "Records");
    }
    EXPECT_EQ(window->MIRecords()->text(), QStringLiteral("Records"));
    EXPECT_TRUE(window->Table()->Filtered());
    EXPECT_EQ(window->Table()->FieldByName("Company")->AsString(), company);
    {
        CommandWatch watch(dialogs, window, false);
        window->PopupMenuTablePopup();
    }
    EXPECT_EQ(window->MIRecords()->text(), QStringLiteral("1 Records"));
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
}

// The popup's count under a filter the window judges reads the whole table once: it is kept
// until the window's table changes its records, range or filter, or is read again (Refresh).
TEST_F(TableLongCommandTest, TheCountUnderAFilterIsKeptUntilTheTableChanges)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    // Customer numbers whose text sorts from "3" on: only the window can tell.
    auto passing = [](const std::vector<std::string> &numbers, const std::string &from) {
        return std::count_if(numbers.begin(), numbers.end(),
                             [&](const std::string &n) { return n >= from; });
    };
    SetFilterRow(window, "CustNo", 5, "3");
    SetFilter(dialogs, window);
    ASSERT_TRUE(window->ClientFilterRows());
    std::atomic<int> requests{0};
    server_->ObserveRequests([&](std::uint32_t, sk2server::TestHooks &) { ++requests; });
    auto count = [&] {
        requests = 0;
        window->PopupMenuTablePopup();
        return window->MIRecords()->text().toStdString();
    };
    auto records = [](std::int64_t n) { return std::to_string(n) + " Records"; };
    std::vector<std::string> numbers = SecondClient(ServerEntry()).Column("Customers", "CustNo");
    const std::int64_t counted = passing(numbers, "3");

    EXPECT_EQ(count(), records(counted));
    EXPECT_GT(requests.load(), 0);
    // Again: the number counted, without a record read.
    EXPECT_EQ(count(), records(counted));
    EXPECT_EQ(requests.load(), 0);

    // Another user's new record shows once the window reads its table again.
    {
        SecondClient second(ServerEntry());
        TskTable &theirs = second.Table("Customers");
        theirs.Append();
        theirs.FieldByName("Company")->SetAsString("Added elsewhere");
        theirs.Post();
    }
    numbers = SecondClient(ServerEntry()).Column("Customers", "CustNo");
    ASSERT_EQ(passing(numbers, "3"), counted + 1); // numbered 401
    EXPECT_EQ(count(), records(counted));
    EXPECT_EQ(requests.load(), 0);
    table->Refresh();
    EXPECT_EQ(count(), records(counted + 1));
    EXPECT_GT(requests.load(), 0);

    // The window's own deletion, and a changed filter row, count anew.
    table->First();
    table->Delete();
    EXPECT_EQ(count(), records(counted));
    EXPECT_GT(requests.load(), 0);
    numbers = SecondClient(ServerEntry()).Column("Customers", "CustNo");
    SetFilterRow(window, "CustNo", 5, "4");
    EXPECT_EQ(count(), records(passing(numbers, "4")));
    EXPECT_GT(requests.load(), 0);
    server_->ObserveRequests(nullptr);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
}

// While a command reads the table, its progress window says how many records it has read, and
// of how many when the window can know (the server judges nothing of what it reads), with the
// bar at that share.
TEST_F(TableLongCommandTest, TheProgressWindowsCountTheRecordsRead)
{
    // A row only the window can judge, that no record passes.
    auto noneThrough = [](TFrmQVATable *window) { SetFilterRow(window, "CustNo", 3, "0"); };
    struct Case {
        const char *caption;
        std::function<void(TFrmQVATable *, ScriptedDialogs &)> before;
        std::function<void(TFrmQVATable *, ScriptedDialogs &)> run;
        bool totalKnown;
    };
    const Case cases[] = {
        {"Filter", [&](TFrmQVATable *window, ScriptedDialogs &) { noneThrough(window); },
         [](TFrmQVATable *window, ScriptedDialogs &dialogs) { SetFilter(dialogs, window); }, true},
        {"Records",
         [&](TFrmQVATable *window, ScriptedDialogs &dialogs) {
             noneThrough(window);
             SetFilter(dialogs, window);
         },
         [](TFrmQVATable *window, ScriptedDialogs &) { window->PopupMenuTablePopup(); }, true},
        // A number's text holding a digit: only the window can tell, from the top.
        {"Search", nullptr,
         [](TFrmQVATable *window, ScriptedDialogs &dialogs) {
             Search(dialogs, window, "CreditLimit", "no such text", scExists);
         },
         true},
        // Backward from the last record: how many lie before it is not known.
        {"Search", [](TFrmQVATable *window, ScriptedDialogs &) { window->Table()->Last(); },
         [](TFrmQVATable *window, ScriptedDialogs &dialogs) {
             Search(dialogs, window, "CreditLimit", "no such text", scExists, 0);
         },
         false},
        {"Search and replace", nullptr,
         [](TFrmQVATable *window, ScriptedDialogs &dialogs) {
             dialogs.Then(DialogAnswer::WithForm(
                 [](QDialog &form) {
                     auto &search = static_cast<TFrmQVASearchReplace &>(form);
                     search.ComboBoxField()->setCurrentIndex(
                         search.ComboBoxField()->findText(QStringLiteral("Company")));
                     search.EditSearchString()->setText(QStringLiteral("no such text"));
                     search.RadioGroupCriteria()->SetItemIndex(scExists);
                     search.EditReplaceString()->setText(QStringLiteral("Replaced"));
                     search.RadioGroupDirection()->SetItemIndex(2);
                 },
                 mrOk));
             window->MISearchAndReplaceClick();
         },
         true},
    };
    const QRegularExpression known(QStringLiteral("^([0-9]+) of ([0-9]+) records read$"));
    const QRegularExpression unknown(QStringLiteral("^([0-9]+) records read$"));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.caption) + (c.totalKnown ? "" : ", total unknown"));
        ScriptedDialogs dialogs;
        TFrmQVATable *window = Open("Customers");
        ASSERT_NE(window, nullptr);
        if (c.before)
            c.before(window, dialogs);
        // The line and the bar once the line names records read (a few tenths of a second
        // after the window appeared); then Cancel.
        QString line;
        int maximum = -1, value = -1;
        QPointer<QDialog> shown;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (shown.isNull())
                return;
            const QString text =
                shown->findChild<QLabel *>(QStringLiteral("LabelProgress"))->text();
            if (!text.contains(QStringLiteral("records read")))
                return;
            const QProgressBar *bar =
                shown->findChild<QProgressBar *>(QStringLiteral("ProgressBar"));
            line = text;
            maximum = bar->maximum();
            value = bar->value();
            look.stop();
            shown->findChild<QPushButton *>(QStringLiteral("BitBtnCancel"))->click();
        });
        dialogs.OnProgress = [&](QDialog &progress) {
            shown = &progress;
            look.start(20);
        };
        const std::size_t before = dialogs.ProgressWindows().size();
        SlowReplies(10);
        c.run(window, dialogs);
        SlowReplies(0);
        look.stop();
        ASSERT_EQ(dialogs.ProgressWindows().size(), before + 1);
        EXPECT_EQ(dialogs.ProgressWindows().back().caption.toStdString(), c.caption);
        const QRegularExpressionMatch match = (c.totalKnown ? known : unknown).match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        const int read = match.captured(1).toInt();
        EXPECT_GT(read, 0);
        if (c.totalKnown) {
            EXPECT_EQ(match.captured(2).toInt(), kCustomers);
            EXPECT_LE(read, kCustomers);
            // The bar stands at the share read (in thousandths, as the window shows it).
            EXPECT_GT(maximum, 0);
            EXPECT_NEAR(value, static_cast<double>(read) * maximum / kCustomers, maximum / 50.0);
        } else {
            EXPECT_EQ(maximum, 0); // a bar without end
        }
        EXPECT_TRUE(ErrorBoxes(dialogs).empty());
        window->close();
        DeleteReleased();
    }
}

TEST_F(TableLongCommandTest, ASearchToTheFarEndShowsProgressAndCancelStaysOnTheRecord)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    const std::string company = LastCompany(window);
    window->Table()->MoveBy(2);
    const std::string custNo = CustNo(window);

    // The server judges the search's condition: slowed, it takes its time.
    SlowFilter slow(10ms);
    {
        CommandWatch watch(dialogs, window, true);
        Search(dialogs, window, "Company", company, scExists);
        ExpectServed(watch, "Search");
    }
    EXPECT_EQ(CustNo(window), custNo);
    // Cancelled, it says nothing of a value not found.
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_TRUE(dialogs.Problems().empty());
    {
        CommandWatch watch(dialogs, window, false);
        Search(dialogs, window, "Company", company, scExists);
    }
    EXPECT_EQ(window->Table()->FieldByName("Company")->AsString(), company);
    EXPECT_EQ(dialogs.Shown().size(), 2u);
}

TEST_F(TableLongCommandTest, ASearchTheWindowJudgesItselfStepsBetweenItsReads)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    const std::string custNo = CustNo(window);
    // A number's text holding a digit: only the window can tell; every read is slow.
    SlowReplies(10);
    {
        CommandWatch watch(dialogs, window, true);
        Search(dialogs, window, "CreditLimit", "no such text", scExists);
        ExpectServed(watch, "Search");
    }
    SlowReplies(0);
    EXPECT_EQ(CustNo(window), custNo);
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableLongCommandTest, EmptyCancelledGivesEveryRecordBack)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    const std::string custNo = CustNo(window);
    SlowReplies(10);
    {
        CommandWatch watch(dialogs, window, true);
        dialogs.ThenResult(mrYes);
        window->MIEmptyClick();
        ExpectServed(watch, "Empty");
    }
    SlowReplies(0);
    EXPECT_EQ(CustNo(window), custNo);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Table("Customers").RecordCount(), kCustomers);
}

TEST_F(TableLongCommandTest, AReplaceOverTheWholeTableShowsProgressAndCancelChangesNothing)
{
    // Both dialogs replace every customer's company, each record read and written slowly.
    struct Case {
        bool search;
        const char *caption;
    };
    const Case cases[] = {{true, "Search and replace"}, {false, "Replace field"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caption);
        ScriptedDialogs dialogs;
        TFrmQVATable *window = Open("Customers");
        ASSERT_NE(window, nullptr);
        window->Table()->MoveBy(4);
        const std::string custNo = CustNo(window);
        std::vector<std::string> companies =
            SecondClient(ServerEntry()).Column("Customers", "Company");
        dialogs.Then(DialogAnswer::WithForm(
            [&c](QDialog &form) {
                auto choose = [](QComboBox *fields) {
                    fields->setCurrentIndex(fields->findText(QStringLiteral("Company")));
                };
                if (c.search) {
                    auto &search = static_cast<TFrmQVASearchReplace &>(form);
                    choose(search.ComboBoxField());
                    search.EditSearchString()->setText(QStringLiteral(" "));
                    search.RadioGroupCriteria()->SetItemIndex(scExists);
                    search.EditReplaceString()->setText(QStringLiteral("Replaced"));
                    search.CheckBoxPromptReplace()->setChecked(false);
                    search.CheckBoxPromptAtEnd()->setChecked(false);
                    search.RadioGroupDirection()->SetItemIndex(2);
                } else {
                    auto &replace = static_cast<TFrmQVAReplace &>(form);
                    choose(replace.ComboBoxField());
                    replace.EditReplaceString()->setText(QStringLiteral("Replaced"));
                    replace.CheckBoxPromptReplace()->setChecked(false);
                    replace.CheckBoxPromptAtEnd()->setChecked(false);
                    replace.RadioGroupDirection()->SetItemIndex(2);
                }
            },
            mrOk));
        SlowReplies(10);
        {
            CommandWatch watch(dialogs, window, true);
            if (c.search)
                window->MISearchAndReplaceClick();
            else
                window->MIReplaceClick();
            ExpectServed(watch, c.caption);
        }
        SlowReplies(0);
        EXPECT_EQ(TLongCommand::Current(), nullptr);
        EXPECT_EQ(CustNo(window), custNo);
        EXPECT_FALSE(window->Table()->ControlsDisabled());
        EXPECT_TRUE(ErrorBoxes(dialogs).empty());
        EXPECT_TRUE(dialogs.Problems().empty());
        EXPECT_EQ(SecondClient(ServerEntry()).Column("Customers", "Company"), companies);
        window->close();
        DeleteReleased();
    }
}

TEST_F(TableLongCommandTest, AReportOverTheWholeTableShowsProgressAndCancelShowsNoPreview)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    window->Table()->MoveBy(5);
    const std::string custNo = CustNo(window);
    // The quick printout and the stored layout, each walking every customer slowly.
    for (QAction *command : {window->MIReportsTable(), window->MIReportsFromFile()}) {
        SCOPED_TRACE(command->text().toStdString());
        SlowReplies(10);
        {
            CommandWatch watch(dialogs, window, true);
            command->trigger();
            ExpectServed(watch, "Report");
        }
        SlowReplies(0);
        EXPECT_EQ(TLongCommand::Current(), nullptr);
        // No preview: nothing was asked of the user but the progress window's Cancel.
        EXPECT_TRUE(dialogs.Shown().empty());
        EXPECT_TRUE(dialogs.Problems().empty());
        EXPECT_EQ(CustNo(window), custNo);
        EXPECT_FALSE(window->Table()->ControlsDisabled());
    }
    // Left to run, the preview comes with every customer.
    int pages = 0;
    dialogs.Then(DialogAnswer::WithForm([&pages](QDialog &form) {
        if (auto *preview = qobject_cast<TfrPreviewForm *>(&form))
            pages = preview->PageCount();
    }));
    {
        CommandWatch watch(dialogs, window, false);
        window->MIReportsTable()->trigger();
    }
    EXPECT_GT(pages, 1);
    EXPECT_EQ(CustNo(window), custNo);
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableLongCommandTest, ClosingTheWindowDuringACommandStopsItFirst)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    QTreeWidgetItem *node = TableNode("Customers");
    const std::string company = LastCompany(window);
    SetFilterRow(window, "Company", 1, company);
    SlowFilter slow(10ms);
    QPointer<TFrmQVATable> alive(window);
    dialogs.OnProgress = [window](QDialog &) { window->close(); };
    SetFilter(dialogs, window);
    ASSERT_EQ(dialogs.ProgressWindows().size(), 1u);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    // Released once the command has ended.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        DeleteReleased();
        return alive.isNull();
    }));
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
}

TEST_F(TableLongCommandTest, CollapsingTheServerDuringACommandStopsItFirst)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    QTreeWidgetItem *serverNode = walk_->Server(ServerEntry());
    const std::string company = LastCompany(window);
    SetFilterRow(window, "Company", 1, company);
    SlowFilter slow(10ms);
    QPointer<TFrmQVATable> alive(window);
    dialogs.OnProgress = [this, serverNode](QDialog &) { tree_->collapseItem(serverNode); };
    SetFilter(dialogs, window);
    ASSERT_EQ(dialogs.ProgressWindows().size(), 1u);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    // The server's connection closes once the command has stopped, and the window goes.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        DeleteReleased();
        return alive.isNull() && serverNode->childCount() == 0;
    }));
    EXPECT_TRUE(server_->WaitUntilIdle());
}

// Answers the reconnect question No, and everything else as its escape key would, keeping it.
class ReconnectRefused : public TDialogAnswerer {
public:
    explicit ReconnectRefused(TDialogAnswerer *next)
        : previous_(SetDialogAnswerer(this)), next_(next)
    {
    }
    ~ReconnectRefused() override { SetDialogAnswerer(previous_); }

    DialogAnswer Answer(const DialogShown &shown) override
    {
        if (shown.kind == DialogKind::Message && shown.text.startsWith(kReconnectQuestion)) {
            asked = std::chrono::steady_clock::now();
            ++questions;
            return DialogAnswer::Result(mrNo);
        }
        others.push_back(shown.text.toStdString());
        return DialogAnswer::Result(MessageDlgEscapeResult(shown.buttons));
    }
    void ProgressAppeared(const DialogShown &shown) override { next_->ProgressAppeared(shown); }

    static inline const QString kReconnectQuestion =
        QStringLiteral("The connection to the server has been lost. Reconnect?");
    int questions = 0;
    std::chrono::steady_clock::time_point asked;
    std::vector<std::string> others;

private:
    TDialogAnswerer *previous_;
    TDialogAnswerer *next_;
};

TEST_F(TableLongCommandTest, CancelEndsARequestTheServerHoldsAndTheReconnectQuestionFollows)
{
    // The server takes half a minute over the count, far past its time-out, saying meanwhile
    // that it works on it. Cancel gives the count a second more, then gives up its wait and the
    // connection with it: the count fails with the connection, the question whether to
    // reconnect follows once the command has ended (the one message), and No closes the
    // window.
    const TskMessagePrompt savedMessages = MessagePrompt;
    MessagePrompt = SkerryMessageBox;
    ScriptedDialogs dialogs;
    ReconnectRefused answers(&dialogs);
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    QPointer<TFrmQVATable> alive(window);
    server_->ObserveRequests([](std::uint32_t msgId, sk2server::TestHooks &hooks) {
        hooks.replyDelayMs = msgId == sknmTableGetRecordCount ? 30000 : 0;
    });
    std::chrono::steady_clock::time_point cancelled;
    dialogs.OnProgress = [&](QDialog &progress) {
        cancelled = std::chrono::steady_clock::now();
        progress.findChild<QPushButton *>(QStringLiteral("BitBtnCancel"))->click();
    };
    // As the window's menu runs it.
    RunLoggedInGuarded([window] { window->PopupMenuTablePopup(); });
    EXPECT_TRUE(QTest::qWaitFor([&] {
        DeleteReleased();
        return answers.questions > 0 && alive.isNull();
    }));
    server_->ObserveRequests(nullptr);
    server_->Hooks().replyDelayMs = 0;
    MessagePrompt = savedMessages;

    ASSERT_EQ(dialogs.ProgressWindows().size(), 1u);
    EXPECT_EQ(answers.questions, 1);
    const auto afterCancel = answers.asked - cancelled;
    EXPECT_GE(afterCancel, 1s);
    EXPECT_LT(afterCancel, 5s);
    // The question is the one message: the count's failure shows no box of its own.
    EXPECT_THAT(answers.others, ::testing::IsEmpty());
    // The program goes on: the table opens again on a new login.
    TFrmQVATable *again = Open("Customers");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->Table()->Active());
}

} // namespace
