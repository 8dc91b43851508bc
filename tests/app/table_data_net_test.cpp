// The table window's read-only mode, deleting, reports, import and export against a real
// sk2server: read-only reopens the table where the user was with the editing commands gone, a
// failure leaves the window in the state its table is in, deletions ask only when told to and
// "Empty" deletes only what the range and filter show; the report, import and export commands
// work on the window's own table. A second login checks what reached the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include "DualList.h"
#include "QVAExport.h"
#include "QVAImport.h"
#include "gui/DBCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "report/ReportDesigner.h"
#include "report/ReportPreview.h"
#include "skmsgcat.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

// Default result code that FailNext makes the server return; the post test expects the resulting
// error box to contain "Table is busy".
constexpr std::int32_t kTableIsBusy = 10243;

class TableDataTest : public TableWindowFixture {
protected:
    static void SetUpTestSuite() { StartServer("QUVTDATA", {40, 6, 5, 0}); }

    // Collects the texts of Message dialogs only, in the order shown, so forms and other dialog
    // kinds do not disturb the comparisons. Dialogs accumulate over a test, so later checks count
    // everything asked so far.
    static std::vector<std::string> Questions(const ScriptedDialogs &dialogs)
    {
        std::vector<std::string> texts;
        for (const DialogShown &shown : dialogs.Shown())
            if (shown.kind == DialogKind::Message)
                texts.push_back(shown.text.toStdString());
        return texts;
    }

    // The next Count requests of Message fail with Result.
    void FailNext(std::uint32_t message, int count, std::int32_t result = kTableIsBusy)
    {
        // The observer stays installed until a test passes nullptr, so the armed flag sets the
        // hooks only on the first matching request. Without it, every later matching request would
        // reset failCount to count and the failures would never run out.
        server_->ObserveRequests([message, count, result, armed = true](
                                     std::uint32_t msgId, sk2server::TestHooks &hooks) mutable {
            if (msgId == message && armed) {
                armed = false;
                hooks.failMessage = message;
                hooks.failResult = result;
                hooks.failCount = count;
            }
        });
    }

    // Matches a Fields menu entry by its exact text and returns nullptr when no entry has that
    // text.
    static QAction *FieldItem(TFrmQVATable *window, const QString &name)
    {
        for (QAction *item : window->MIFields()->actions())
            if (item->text() == name)
                return item;
        return nullptr;
    }

    // The window shows Field's records within the key range From..To.
    static void SetRange(TFrmQVATable *window, const std::string &from, const std::string &to)
    {
        QComboBox *box = window->ComboBoxIndex();
        const int item = box->findText(QStringLiteral("CustNo"));
        ASSERT_GE(item, 0);
        box->setCurrentIndex(item);
        emit box->activated(item);
        TkbmMemTable *rows = window->TblRanges_();
        rows->First();
        rows->Edit();
        rows->FieldByName("RangeFrom")->SetAsString(from);
        rows->FieldByName("RangeTo")->SetAsString(to);
        rows->Post();
        window->ApplyRanges();
        window->MIRange()->setChecked(true);
    }

    // Walks from First to Eof, so afterwards the cursor is past the last record. Callers that care
    // about the current record must check it before calling this.
    static std::vector<std::string> Shown(TskTable *table, const std::string &field)
    {
        std::vector<std::string> values;
        for (table->First(); !table->Eof(); table->Next())
            values.push_back(table->FieldByName(field)->AsString());
        return values;
    }

    // Every part must hold: the table is not read-only, the editing commands are enabled, the data
    // source starts edits on typing, the navigator shows the 0x3FF button set, and the Read-only
    // item is unchecked.
    static bool Writable(TFrmQVATable *window)
    {
        return !window->Table()->ReadOnly() && window->MIEmpty()->isEnabled() &&
               window->MISearchAndReplace()->isEnabled() && window->MIReplace()->isEnabled() &&
               window->DataSource()->AutoEdit() &&
               window->DBNavigatorTable()->VisibleButtons().Bits() == 0x3FF &&
               !window->MIReadOnly()->isChecked();
    }
};

TEST_F(TableDataTest, TheCommandsStandInTheMenuWhereTheUserLooksForThem)
{
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    std::vector<std::string> names;
    // An entry that opens a submenu is named by that submenu's objectName rather than by its own
    // action.
    for (QAction *item : window->PopupMenuTable()->actions())
        names.push_back(item->menu() ? item->menu()->objectName().toStdString()
                                     : item->objectName().toStdString());
    const std::vector<std::string> expected = {"MIRecords",
                                               "MIPersistantEdit",
                                               "MIConfirmDeletion",
                                               "MIReadOnly",
                                               "MIToggleGrid_Fields",
                                               "MIFields",
                                               "MIBreak1",
                                               "MIRange",
                                               "MIFilter",
                                               "MIEmpty",
                                               "MIBreak2",
                                               "MISearch",
                                               "MISearchAgain",
                                               "MISearchAndReplace",
                                               "MIReplace",
                                               "MIBreak3",
                                               "MIReports",
                                               "MIImportData",
                                               "MIExportData"};
    EXPECT_EQ(names, expected);
    std::vector<std::string> reports;
    for (QAction *item : window->MIReports()->actions())
        reports.push_back(item->text().toStdString());
    EXPECT_EQ(reports, (std::vector<std::string>{"Table report", "Select file", "Design ..."}));
    EXPECT_TRUE(Writable(window));
    // Confirm deletion starts unchecked, which the deletion tests rely on.
    EXPECT_FALSE(window->MIConfirmDeletion()->isChecked());
}

TEST_F(TableDataTest, ReadOnlyReopensWhereTheUserWasAndTakesAwayEditing)
{
    ScriptedDialogs dialogs;
    QPointer<TFrmQVATable> window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    TDBGrid *grid = window->DBGridTable();
    // The filter row count and the Contact control are captured now, so later checks can show that
    // both survive the reopen, which proves the window was not rebuilt.
    const std::int32_t filterRows = window->TblFilters_()->RecordCount();
    QWidget *contactControl = window->FieldControl(table->FieldByName("Contact"));

    // A hidden column, a column chosen and a record being changed.
    window->MIFieldsClick(FieldItem(window, "Phone"));
    table->MoveBy(11);
    const std::string custNo = table->FieldByName("CustNo")->AsString();
    grid->SetSelectedField(table->FieldByName("City"));
    // Widening City by 37 pixels gives a width that differs from the default, so keeping it after
    // the reopen is observable.
    const int cityWidth = grid->columnWidth(table->FieldByName("City")->Index()) + 37;
    grid->setColumnWidth(table->FieldByName("City")->Index(), cityWidth);
    // The edit is left unposted, so switching to read-only has to post it before it closes the
    // table.
    table->Edit();
    table->FieldByName("Contact")->SetAsString("Posted before reopening");

    window->MIReadOnly()->trigger();
    // QPointer becomes null if the window is deleted, so this check shows the window outlived the
    // reopen.
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_TRUE(table->ReadOnly());
    EXPECT_TRUE(window->MIReadOnly()->isChecked());
    EXPECT_FALSE(window->MIEmpty()->isEnabled());
    EXPECT_FALSE(window->MISearchAndReplace()->isEnabled());
    EXPECT_FALSE(window->MIReplace()->isEnabled());
    EXPECT_FALSE(window->DataSource()->AutoEdit());
    // First, prior, next, last and refresh.
    EXPECT_EQ(window->DBNavigatorTable()->VisibleButtons().Bits(), 0x20Fu);
    EXPECT_FALSE(window->DBNavigatorTable()->Button(nbEdit)->isVisible());
    EXPECT_TRUE(window->DBNavigatorTable()->Button(nbRefresh)->isVisible());

    // The same record, column and hidden column; the window was not built again.
    EXPECT_EQ(table->State(), dsBrowse);
    EXPECT_EQ(table->FieldByName("CustNo")->AsString(), custNo);
    ASSERT_NE(grid->SelectedField(), nullptr);
    EXPECT_EQ(grid->SelectedField()->FieldName(), "City");
    EXPECT_FALSE(table->FieldByName("Phone")->Visible());
    EXPECT_TRUE(grid->isColumnHidden(table->FieldByName("Phone")->Index()));
    EXPECT_FALSE(grid->isColumnHidden(table->FieldByName("City")->Index()));
    EXPECT_EQ(grid->columnWidth(table->FieldByName("City")->Index()), cityWidth);
    EXPECT_FALSE(FieldItem(window, "Phone")->isChecked());
    EXPECT_EQ(window->TblFilters_()->RecordCount(), filterRows);
    EXPECT_EQ(window->FieldControl(table->FieldByName("Contact")), contactControl);
    EXPECT_FALSE(table->ControlsDisabled());
    // The control still shows the edited text, which was posted rather than lost.
    EXPECT_EQ(static_cast<TDBEdit *>(contactControl)->text(), "Posted before reopening");

    // The change was posted before the table closed.
    SecondClient second(ServerEntry());
    TskTable &check = second.Table("Customers");
    // CustNo is located by integer value, converting the string read before the reopen.
    ASSERT_TRUE(check.Locate("CustNo", Variant(std::stoi(custNo)), {}));
    EXPECT_EQ(check.FieldByName("Contact")->AsString(), "Posted before reopening");

    // Typing in a cell starts no edit.
    grid->setFocus();
    // In read-only mode the keystroke must neither change the table state nor open the cell
    // editor.
    QTest::keyClick(grid, Qt::Key_X);
    EXPECT_EQ(table->State(), dsBrowse);
    EXPECT_FALSE(grid->EditorMode());

    // Writable again: everything comes back, and typing edits.
    window->MIReadOnly()->trigger();
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_TRUE(Writable(window));
    EXPECT_EQ(table->FieldByName("CustNo")->AsString(), custNo);
    EXPECT_TRUE(grid->isColumnHidden(table->FieldByName("Phone")->Index()));
    // Writable again, the same key starts an edit. The edit is cancelled afterwards so that the X
    // is never posted.
    QTest::keyClick(grid, Qt::Key_X);
    EXPECT_EQ(table->State(), dsEdit);
    table->Cancel();
}

TEST_F(TableDataTest, ReadOnlySendsTheRangeAgain)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    // The range is 5 to 9, and the cursor is put on its last record before switching.
    SetRange(window, "5", "9");
    TskTable *table = window->Table();
    table->Last();
    window->MIReadOnlyClick();
    EXPECT_TRUE(table->ReadOnly());
    // The current record is checked before Shown, because Shown moves the cursor. After the reopen
    // the cursor stays on 9, and only 5 to 9 are listed, so the range was applied again.
    EXPECT_EQ(table->FieldByName("CustNo")->AsString(), "9");
    EXPECT_EQ(Shown(table, "CustNo"), (std::vector<std::string>{"5", "6", "7", "8", "9"}));
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableDataTest, APostThatFailsLeavesTheWindowWritableAndWhole)
{
    ScriptedDialogs dialogs;
    // The single scripted answer closes the error box that the failed post raises.
    dialogs.ThenResult(mrOk);
    QPointer<TFrmQVATable> window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    table->Edit();
    table->FieldByName("Contact")->SetAsString("Refused");
    // Only the post of the pending Contact edit fails. The observer is removed straight after the
    // toggle so that later requests reach the server normally.
    FailNext(sknmRecordModify, 1);
    window->MIReadOnly()->trigger();
    server_->ObserveRequests(nullptr);

    ASSERT_EQ(ErrorBoxes(dialogs).size(), 1u);
    EXPECT_NE(ErrorBoxes(dialogs)[0].find("Table is busy"), std::string::npos)
        << ErrorBoxes(dialogs)[0];
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(Writable(window));
    EXPECT_TRUE(table->Active());
    // The table is still in edit mode, so the user's unposted change is kept for another try. It
    // is cancelled afterwards so it is not posted.
    EXPECT_EQ(table->State(), dsEdit);
    EXPECT_FALSE(table->ControlsDisabled());
    table->Cancel();

    // The window still goes with its table.
    table->Close();
    DeleteReleased();
    EXPECT_TRUE(window.isNull());
}

TEST_F(TableDataTest, AReopenThatFailsGoesBackOrTakesTheWindowAway)
{
    ScriptedDialogs dialogs;
    // Two answers, one for each error box the two failed reopens raise.
    dialogs.ThenResult(mrOk).ThenResult(mrOk);
    QTreeWidgetItem *node = TableNode("Customers");
    QPointer<TFrmQVATable> window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    table->MoveBy(4);
    window->MIFieldsClick(FieldItem(window, "Phone"));

    // The read-only open is refused: the table opens writable as it was.
    FailNext(sknmTableOpen, 1);
    window->MIReadOnly()->trigger();
    server_->ObserveRequests(nullptr);
    ASSERT_EQ(ErrorBoxes(dialogs).size(), 1u);
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(table->Active());
    EXPECT_TRUE(Writable(window));
    EXPECT_FALSE(table->FieldByName("Phone")->Visible());
    EXPECT_FALSE(table->ControlsDisabled());

    // Refused in both modes: the window goes, as with any close of its table.
    FailNext(sknmTableOpen, 2);
    window->MIReadOnly()->trigger();
    server_->ObserveRequests(nullptr);
    // The count is cumulative, so the double failure adds just one box to the earlier one.
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 2u);
    DeleteReleased();
    EXPECT_TRUE(window.isNull());
    // The tree node no longer points at any window once it is gone.
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
}

TEST_F(TableDataTest, DeletingAsksOnlyWithConfirmDeletion)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    SecondClient second(ServerEntry());
    // The second client counts rows on the server, independent of the window's cursor and cache.
    const std::size_t before = second.Column("Customers", "CustNo").size();

    // Unchecked: the navigator's delete goes without a question.
    table->MoveBy(2);
    // BtnClick and the button's own click below cover two routes to the same delete.
    window->DBNavigatorTable()->BtnClick(nbDelete);
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_EQ(second.Column("Customers", "CustNo").size(), before - 1);

    // Checked: No keeps the record without a word, Yes deletes it.
    window->MIConfirmDeletion()->trigger();
    EXPECT_TRUE(window->MIConfirmDeletion()->isChecked());
    // After the refused delete the cursor must still be on this record. That is why the later
    // Ctrl+Del removes exactly this CustNo.
    const std::string kept = table->FieldByName("CustNo")->AsString();
    // The answer No must leave the server count unchanged from the first deletion and show no
    // error box.
    dialogs.ThenResult(mrNo);
    window->DBNavigatorTable()->Button(nbDelete)->click();
    EXPECT_EQ(Questions(dialogs), (std::vector<std::string>{"Delete choosen record ?"}));
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_EQ(table->FieldByName("CustNo")->AsString(), kept);
    EXPECT_EQ(second.Column("Customers", "CustNo").size(), before - 1);

    // Ctrl+Del in the grid asks the same question.
    dialogs.ThenResult(mrYes);
    window->DBGridTable()->setFocus();
    QTest::keyClick(window->DBGridTable(), Qt::Key_Delete, Qt::ControlModifier);
    // The count is cumulative: one question from the No, one from Ctrl+Del.
    EXPECT_EQ(Questions(dialogs).size(), 2u);
    EXPECT_EQ(second.Column("Customers", "CustNo").size(), before - 2);
    const std::vector<std::string> left = second.Column("Customers", "CustNo");
    EXPECT_EQ(std::find(left.begin(), left.end(), kept), left.end());

    window->MIConfirmDeletion()->trigger();
    EXPECT_FALSE(window->MIConfirmDeletion()->isChecked());
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableDataTest, EmptyDeletesOnlyWhatTheRangeAndFilterShow)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Orders");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    SecondClient second(ServerEntry());
    const std::vector<std::string> all = second.Column("Orders", "OrderNo");
    // At least three rows are needed, so that removing the second one leaves rows on both sides to
    // prove the others were untouched.
    ASSERT_GE(all.size(), 3u);

    // No to the question deletes nothing.
    dialogs.ThenResult(mrNo);
    window->MIEmptyClick();
    EXPECT_EQ(Questions(dialogs),
              (std::vector<std::string>{"Delete all records within selected range and filter ?"}));
    EXPECT_EQ(second.Column("Orders", "OrderNo"), all);

    // Only the records the filter passes go.
    ASSERT_NO_FATAL_FAILURE(SetFilterRow(window, "OrderNo", 1, all[1])); // equal
    table->SetFiltered(true);
    dialogs.ThenResult(mrYes);
    window->MIEmptyClick();
    std::vector<std::string> expected = all;
    // The expected server column is the full list minus its second entry.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(second.Column("Orders", "OrderNo"), expected);
    EXPECT_TRUE(table->IsEmpty());

    // Nothing shown: nothing asked.
    window->MIEmptyClick();
    EXPECT_EQ(Questions(dialogs).size(), 2u);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
}

TEST_F(TableDataTest, WithConfirmDeletionTheFirstNoEndsEmpty)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    SetRange(window, "20", "24");
    window->MIConfirmDeletionClick();
    // Trace for the range 20 to 24: Yes confirms Empty, Yes deletes 20, Yes deletes 21, and No on
    // 22 stops the run. That makes four questions and leaves 22, 23 and 24.
    dialogs.ThenResult(mrYes).ThenResult(mrYes).ThenResult(mrYes).ThenResult(mrNo);
    window->MIEmpty()->trigger();
    EXPECT_EQ(Questions(dialogs).size(), 4u);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_EQ(Shown(window->Table(), "CustNo"), (std::vector<std::string>{"22", "23", "24"}));
    SecondClient second(ServerEntry());
    const std::vector<std::string> left = second.Column("Customers", "CustNo");
    EXPECT_EQ(std::count(left.begin(), left.end(), "20"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "22"), 1);
    // 25 lies outside the range and must survive.
    EXPECT_EQ(std::count(left.begin(), left.end(), "25"), 1);
}

TEST_F(TableDataTest, EmptyOfAnEmptyTableAsksNothing)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Events");
    ASSERT_NE(window, nullptr);
    // The test expects an Empty of a table with no records to raise no dialog at all.
    window->MIEmptyClick();
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableDataTest, ReportsPrintTheWindowsTableAndLeaveItsRecord)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    // The cursor is moved off the first record, so the checks can show that each report leaves it
    // where it was.
    table->MoveBy(6);
    const std::string custNo = table->FieldByName("CustNo")->AsString();
    SecondClient second(ServerEntry());
    // The last Company on the server is searched for in the preview, proving that the report ran
    // through every record and not just from the cursor on.
    const std::string lastCompany = second.Column("Customers", "Company").back();

    // The quick printout and the stored layout both reach the last record.
    for (QAction *command : {window->MIReportsTable(), window->MIReportsFromFile()}) {
        int pages = 0;
        bool found = false;
        // The callback runs while the preview form is shown. Its ASSERT only leaves the callback,
        // and the page count and found flag are checked after the command returns.
        dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
            auto *preview = qobject_cast<TfrPreviewForm *>(&form);
            ASSERT_NE(preview, nullptr);
            pages = preview->PageCount();
            found = preview->Find(QString::fromStdString(lastCompany));
        }));
        command->trigger();
        EXPECT_GT(pages, 0) << command->text().toStdString();
        EXPECT_TRUE(found) << command->text().toStdString();
        EXPECT_EQ(table->FieldByName("CustNo")->AsString(), custNo);
        EXPECT_FALSE(table->ControlsDisabled());
    }

    // The designer opens on a report that reads the window's table.
    bool designer = false;
    // The designer form is only recognized by type; its report is not inspected.
    dialogs.Then(DialogAnswer::WithForm(
        [&](QDialog &form) { designer = qobject_cast<TfrDesignerForm *>(&form) != nullptr; }));
    window->MIReportsDesign()->trigger();
    EXPECT_TRUE(designer);
    EXPECT_EQ(table->FieldByName("CustNo")->AsString(), custNo);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableDataTest, ImportAndExportOpenOnTheWindowsTable)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    // The display label and the tag of -1 change what the export wizard offers: the expected list
    // shows "Firm" in place of Company and has no Notes.
    table->FieldByName("Company")->SetDisplayLabel("Firm");
    table->FieldByName("Notes")->SetTag(-1);

    QString caption;
    std::vector<std::string> offered;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto *wizard = qobject_cast<TFrmQVAExport *>(&form);
        ASSERT_NE(wizard, nullptr);
        caption = wizard->windowTitle();
        QListWidget *left = wizard->DualListFields()->ListLeft();
        for (int i = 0; i < left->count(); ++i)
            offered.push_back(left->item(i)->text().toStdString());
        // The wizard works on its own active table, not on the window's table object.
        EXPECT_NE(wizard->ExportTable(), table);
        EXPECT_TRUE(wizard->ExportTable()->Active());
    }));
    window->MIExportData()->trigger();
    // The caption must end with the table name in the bracketed path.
    EXPECT_TRUE(caption.endsWith(QStringLiteral("\\Customers]"))) << caption.toStdString();
    EXPECT_EQ(offered, (std::vector<std::string>{"CustNo", "Firm", "Contact", "Phone", "City",
                                                 "Country", "Active", "CreditLimit", "Since"}));

    TskTable *target = nullptr;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto *dialog = qobject_cast<TFrmQVAImport *>(&form);
        ASSERT_NE(dialog, nullptr);
        target = dialog->TargetTable();
    }));
    window->MIImportData()->trigger();
    // Import, unlike export, targets the window's table object itself.
    EXPECT_EQ(target, table);
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
}

} // namespace
