// Table windows across a lost connection: the server goes away and comes back; Yes to the
// reconnect question keeps every window whose table opened again, on its record, with its index,
// range, filter, read-only mode and hidden columns; No closes them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>

#include "QVAFilter.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "sk2ui.h"
#include "skdb.h"
#include "skmsgcat.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

const QString kQuestion = QStringLiteral("The connection to the server has been lost. Reconnect?");

// Every field's text of Table's current record.
std::vector<std::string> CurrentRecord(TskTable *table)
{
    std::vector<std::string> values;
    for (TField *field : table->Fields())
        values.push_back(field->AsString());
    return values;
}

// The values of Field in every record Table shows, in its order; Table is left on its first.
std::vector<std::string> Shown(TskTable *table, const std::string &field)
{
    std::vector<std::string> values;
    for (table->First(); !table->Eof(); table->Next())
        values.push_back(table->FieldByName(field)->AsString());
    table->First();
    return values;
}

class TableWindowReconnectTest : public TableWindowFixture {
protected:
    static void SetUpTestSuite() { StartServer("QUVRECON", {40, 6, 25, 5}); }
    void SetUp() override
    {
        TableWindowFixture::SetUp();
        savedMessages_ = MessagePrompt;
        MessagePrompt = SkerryMessageBox;
    }
    void TearDown() override
    {
        MessagePrompt = savedMessages_;
        TableWindowFixture::TearDown();
    }

    // The server goes away and comes back (unless not ServerBack); the client notices on its
    // own and asks, Answer answers (and OK the Told messages after it), and the handling of the
    // loss runs to its end.
    void LoseTheConnection(TModalResult answer, ScriptedDialogs &dialogs, bool serverBack = true,
                           std::size_t told = 0)
    {
        dialogs.ThenResult(answer);
        for (std::size_t i = 0; i < told; ++i)
            dialogs.ThenResult(mrOk);
        server_->Stop();
        if (serverBack)
            server_->Start();
        auto asked = [&] {
            for (const DialogShown &shown : dialogs.Shown())
                if (shown.kind == DialogKind::Message && shown.text.startsWith(kQuestion))
                    return true;
            return false;
        };
        QElapsedTimer waited;
        waited.start();
        while (!asked() && waited.elapsed() < 15000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(asked());
        // The answer is handled where it was given; what it released goes now.
        QApplication::processEvents();
        DeleteReleased();
    }

    // The item of the window's "Fields" submenu for Field.
    static QAction *FieldItem(TFrmQVATable *window, const std::string &field)
    {
        for (QAction *item : window->MIFields()->actions())
            if (item->data().toByteArray().toStdString() == field)
                return item;
        return nullptr;
    }

private:
    TskMessagePrompt savedMessages_;
};

struct AnswerCase {
    const char *name;
    TModalResult answer;
    bool serverBack;
    bool windowsStay;
    // The first lines of the messages after the question.
    std::vector<std::string> told;
    // The server no longer finds the first table the reconnection opens.
    bool tableGone = false;
};

void PrintTo(const AnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class TableWindowAnswerTest : public TableWindowReconnectTest,
                              public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TableWindowAnswerTest, TheWindowsStayOnTheirRecordsAfterYesAndCloseAfterNo)
{
    const AnswerCase &c = GetParam();
    ScriptedDialogs dialogs;
    QPointer<TFrmQVATable> customers(Open("Customers"));
    QPointer<TFrmQVATable> orders(Open("Orders"));
    ASSERT_FALSE(customers.isNull());
    ASSERT_FALSE(orders.isNull());
    customers->Table()->MoveBy(6);
    orders->Table()->MoveBy(11);
    const std::vector<std::string> customer = CurrentRecord(customers->Table());
    const std::vector<std::string> order = CurrentRecord(orders->Table());
    std::atomic<bool> tableGone = c.tableGone;
    server_->ObserveRequests([&tableGone](std::uint32_t msgId, sk2server::TestHooks &hooks) {
        if (msgId == sknmTableOpen && tableGone.exchange(false)) {
            hooks.failResult = 8712; // "Could not find object."
            hooks.failCount = 1;
            hooks.failMessage = sknmTableOpen;
        }
    });

    LoseTheConnection(c.answer, dialogs, c.serverBack, c.told.size());
    server_->ObserveRequests(nullptr);

    EXPECT_TRUE(dialogs.Problems().empty()) << dialogs.Problems().front();
    std::vector<std::string> told;
    for (std::size_t i = 1; i < dialogs.Shown().size(); ++i)
        told.push_back(
            dialogs.Shown()[i].text.section(QLatin1Char('\n'), 0, 0).trimmed().toStdString());
    EXPECT_EQ(told, c.told);
    ASSERT_EQ(customers.isNull(), !c.windowsStay);
    ASSERT_EQ(orders.isNull(), !c.windowsStay);
    if (!c.windowsStay) {
        EXPECT_TRUE(main_->TableWindows().isEmpty());
        return;
    }
    EXPECT_EQ(main_->TableWindows().size(), 2);
    for (TFrmQVATable *window : {customers.data(), orders.data()}) {
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->Table()->Active());
        EXPECT_TRUE(window->Table2()->Active());
        // Its tree node still knows it: the node shows this window, not a new one.
        EXPECT_EQ(TFrmQVAMain::NodeWindow(window->TreeNode()), window);
    }
    EXPECT_EQ(CurrentRecord(customers->Table()), customer);
    EXPECT_EQ(CurrentRecord(orders->Table()), order);
    // The field view shows the record, and the window works on as before.
    auto *company = qobject_cast<QLineEdit *>(
        customers->FieldControl(customers->Table()->FieldByName("Company")));
    ASSERT_NE(company, nullptr);
    EXPECT_EQ(company->text().toStdString(),
              customers->Table()->FieldByName("Company")->AsString());
    EXPECT_EQ(customers->Table()->RecordCount(), 40);
    customers->Table()->Next();
    EXPECT_NE(CurrentRecord(customers->Table()), customer);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TableWindowAnswerTest,
    ::testing::Values(
        AnswerCase{"Yes", mrYes, true, true, {}}, AnswerCase{"No", mrNo, true, false, {}},
        AnswerCase{
            "YesWithTheServerStillGone", mrYes, false, false, {"Reconnect was unsuccessful"}},
        // One table that cannot open again takes every window of the server along.
        AnswerCase{"YesWithATableGoneMeanwhile",
                   mrYes,
                   true,
                   false,
                   {"Reconnect was unsuccessful"},
                   true}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

TEST_F(TableWindowReconnectTest, YesBringsBackTheIndexRangeFilterReadOnlyModeAndHiddenColumns)
{
    ScriptedDialogs dialogs;
    QPointer<TFrmQVATable> window(Open("Customers"));
    ASSERT_FALSE(window.isNull());
    TskTable *table = window->Table();

    // Country;City, Norway alone, without the first Norwegian company, read-only, no phone.
    QComboBox *box = window->ComboBoxIndex();
    const int item = box->findText(QStringLiteral("Country;City"));
    ASSERT_GE(item, 0);
    box->setCurrentIndex(item);
    emit box->activated(item);
    TkbmMemTable *ranges = window->TblRanges_();
    ranges->First();
    ranges->Edit();
    ranges->FieldByName("RangeFrom")->SetAsString("Norway");
    ranges->FieldByName("RangeTo")->SetAsString("Norway");
    ranges->Post();
    window->ApplyRanges();
    window->MIRange()->setChecked(true);
    const std::string excluded = table->FieldByName("Company")->AsString();
    TkbmMemTable *filters = window->TblFilters_();
    ASSERT_TRUE(filters->Locate("Field", Variant(std::string("Company")), 0));
    filters->Edit();
    filters->FieldByName("Kind")->SetAsInteger(4); // not equal
    filters->FieldByName("Filter")->SetAsString(excluded);
    filters->Post();
    table->SetFiltered(true);
    window->Table2()->SetFiltered(true);
    window->MIFilter()->setChecked(true);
    window->MIReadOnlyClick();
    ASSERT_TRUE(table->ReadOnly());
    QAction *phone = FieldItem(window, "Phone");
    ASSERT_NE(phone, nullptr);
    window->MIFieldsClick(phone);
    ASSERT_FALSE(table->FieldByName("Phone")->Visible());

    const std::vector<std::string> shown = Shown(table, "CustNo");
    ASSERT_GE(shown.size(), 2u);
    ASSERT_LT(shown.size(), 40u);
    table->MoveBy(1);
    const std::vector<std::string> record = CurrentRecord(table);

    LoseTheConnection(mrYes, dialogs);

    ASSERT_FALSE(window.isNull());
    ASSERT_TRUE(table->Active());
    EXPECT_EQ(CurrentRecord(table), record);
    EXPECT_EQ(table->IndexFieldNames(), "Country;City");
    EXPECT_EQ(box->currentText(), QStringLiteral("Country;City"));
    EXPECT_TRUE(window->MIRange()->isChecked());
    EXPECT_TRUE(window->MIFilter()->isChecked());
    EXPECT_TRUE(table->ReadOnly());
    EXPECT_TRUE(window->MIReadOnly()->isChecked());
    EXPECT_FALSE(window->MIEmpty()->isEnabled());
    EXPECT_FALSE(table->FieldByName("Phone")->Visible());
    EXPECT_FALSE(phone->isChecked());
    // The same records, on both cursors.
    EXPECT_EQ(Shown(table, "CustNo"), shown);
    EXPECT_EQ(Shown(window->Table2(), "CustNo"), shown);
    EXPECT_EQ(dialogs.Shown().size(), 1u);
}

// A record that is gone when the connection comes back: the window stays, on the first record.
TEST_F(TableWindowReconnectTest, YesOnARecordDeletedMeanwhileStaysOnTheFirstRecord)
{
    ScriptedDialogs dialogs;
    QPointer<TFrmQVATable> window(Open("Orders"));
    ASSERT_FALSE(window.isNull());
    TskTable *table = window->Table();
    const std::vector<std::string> first = CurrentRecord(table);
    table->MoveBy(3);
    {
        // Someone else deletes the record the window stands on.
        SecondClient second(ServerEntry());
        TskTable &other = second.Table("Orders");
        ASSERT_TRUE(other.Locate("OrderNo", Variant(table->FieldByName("OrderNo")->AsString()), 0));
        other.Delete();
    }

    LoseTheConnection(mrYes, dialogs);

    ASSERT_FALSE(window.isNull());
    ASSERT_TRUE(table->Active());
    EXPECT_EQ(CurrentRecord(table), first);
    EXPECT_EQ(table->RecordCount(), 24);
}

// The server goes while a command of the window reads the whole table: the request the
// command was waiting for fails as the connection goes, and the reconnection question is the one
// message, whatever its answer. No error box of the failed request stands under it, or stays
// after a reconnection that brought the window back.
struct CommandLossCase {
    const char *name;
    TModalResult answer;
    // The filter is in force before the command (else the command puts it in force).
    bool filtered;
    void (*run)(TFrmQVATable *window);
};

void PrintTo(const CommandLossCase &c, std::ostream *out)
{
    *out << c.name;
}

// Answers the reconnect question with Answer, the filter dialog with "Set filter" and anything
// else with OK, and runs Lose when the command's progress window appears.
class CommandLossAnswers : public TDialogAnswerer {
public:
    CommandLossAnswers(TModalResult answer, std::function<void()> lose)
        : answer_(answer), lose_(std::move(lose)), previous_(SetDialogAnswerer(this))
    {
    }
    ~CommandLossAnswers() override { SetDialogAnswerer(previous_); }

    DialogAnswer Answer(const DialogShown &shown) override
    {
        if (shown.kind == DialogKind::Form)
            return DialogAnswer::Result(TFrmQVAFilter::mrSetFilter);
        told_.push_back(shown.text.section(QLatin1Char('\n'), 0, 0).trimmed().toStdString());
        if (shown.kind == DialogKind::Message && shown.text.startsWith(kQuestion)) {
            asked_ = true;
            return DialogAnswer::Result(answer_);
        }
        return DialogAnswer::Result(mrOk);
    }
    void ProgressAppeared(const DialogShown &) override
    {
        if (auto lose = std::exchange(lose_, nullptr))
            lose();
    }

    bool Asked() const { return asked_; }
    // The first line of every message and error box.
    const std::vector<std::string> &Told() const { return told_; }

private:
    TModalResult answer_;
    std::function<void()> lose_;
    TDialogAnswerer *previous_;
    std::vector<std::string> told_;
    bool asked_ = false;
};

class TableWindowCommandLossTest : public TableWindowReconnectTest,
                                   public ::testing::WithParamInterface<CommandLossCase> {};

TEST_P(TableWindowCommandLossTest, TheQuestionIsTheOneMessage)
{
    const CommandLossCase &c = GetParam();
    QPointer<TFrmQVATable> window(Open("Customers"));
    ASSERT_FALSE(window.isNull());
    // A row only the window can judge and no record passes: the command reads every record,
    // each reply slowed, long enough for its progress window.
    SetFilterRow(window, "CustNo", 3, "0");
    if (c.filtered) {
        ScriptedDialogs dialogs;
        dialogs.ThenResult(TFrmQVAFilter::mrSetFilter);
        window->MIFilterClick();
        ASSERT_TRUE(window->Table()->Filtered());
    }
    server_->ObserveRequests(
        [](std::uint32_t, sk2server::TestHooks &hooks) { hooks.replyDelayMs = 60; });
    const bool back = c.answer == mrYes;
    CommandLossAnswers answers(c.answer, [back] {
        server_->ObserveRequests(nullptr);
        server_->Stop();
        if (back)
            server_->Start();
    });
    c.run(window);
    QElapsedTimer waited;
    waited.start();
    while (!answers.Asked() && waited.elapsed() < 15000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::processEvents();
    DeleteReleased();
    server_->ObserveRequests(nullptr);
    if (!server_->Running())
        server_->Start();

    EXPECT_EQ(answers.Told(), std::vector<std::string>{kQuestion.toStdString()});
    ASSERT_EQ(window.isNull(), !back);
    if (!window.isNull()) {
        EXPECT_TRUE(window->Table()->Active());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TableWindowCommandLossTest,
    ::testing::Values(CommandLossCase{"FilterAnsweredYes", mrYes, false,
                                      [](TFrmQVATable *window) { window->MIFilter()->trigger(); }},
                      CommandLossCase{"FilterAnsweredNo", mrNo, false,
                                      [](TFrmQVATable *window) { window->MIFilter()->trigger(); }},
                      CommandLossCase{"RecordCountAnsweredYes", mrYes, true,
                                      [](TFrmQVATable *window) {
                                          emit window->PopupMenuTable()->aboutToShow();
                                      }}),
    [](const ::testing::TestParamInfo<CommandLossCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
