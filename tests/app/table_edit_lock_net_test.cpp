// The table window against a real sk2server, with its record filter on and a record being
// edited: whatever the user asks meanwhile that reads records without ending the edit (the
// popup's record count, Ctrl+D's previous-record values, the table and database information of
// the tree), the record keeps its lock until the post. A second client is refused it the whole
// time, and what the user posts is what the record holds afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <QAction>
#include <QPushButton>
#include <QTest>

#include "QVAFilter.h"
#include "error_code_of.h"
#include "gui/DBCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;
using quvaro_test::CodeOf;

constexpr TskResult kRecordLocked = 10241; // "Record locked by another user."
constexpr const char *kServerName = "QUVLOCK";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";

struct EditLockCase {
    const char *name;
    // Starts the user's edit of the window's current record.
    std::function<void(TFrmQVATable *)> edit;
    // What the user asks while editing.
    std::function<void(TFrmQVATable *, ScriptedDialogs &, app_test::TreeWalk &)> meanwhile;
};

void PrintTo(const EditLockCase &c, std::ostream *os)
{
    *os << c.name;
}

class TableEditLockTest : public TableWindowFixture,
                          public ::testing::WithParamInterface<EditLockCase> {
protected:
    static void SetUpTestSuite() { StartServer(kServerName, {40, 5, 5, 0}); }

    // The window's filter on, its one row letting every record through: a number's text
    // compared by order, which only the window can judge, so that its record filter judges
    // every record the window's tables read.
    static void FilterEverythingThrough(ScriptedDialogs &dialogs, TFrmQVATable *window)
    {
        ASSERT_NO_FATAL_FAILURE(
            SetFilterRow(window, "CustNo", 2, "0")); // greater than: "1".."40" all follow "0"
        dialogs.Then(DialogAnswer::WithForm(
            [](QDialog &form) { static_cast<TFrmQVAFilter &>(form).BitBtnSetFilter()->click(); }));
        window->MIFilterClick();
        ASSERT_TRUE(window->Table()->Filtered());
        ASSERT_TRUE(window->Table()->ClientFiltersActive());
    }
};

TEST_P(TableEditLockTest, TheSecondClientIsRefusedUntilThePostAndThePostIsWhatStays)
{
    const EditLockCase &c = GetParam();
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    FilterEverythingThrough(dialogs, window);
    table->Next();
    const std::int32_t custNo = table->FieldByName("CustNo")->AsInteger();

    SecondClient second(ServerEntry());
    TskTable &theirs = second.Table("Customers");
    theirs.SetTimeout(300); // the refused editor's wait for the lock
    ASSERT_TRUE(theirs.Locate("CustNo", Variant(custNo), 0));

    c.edit(window);
    ASSERT_EQ(table->State(), dsEdit);
    table->FieldByName("City")->SetAsString("Mine");
    c.meanwhile(window, dialogs, *walk_);
    EXPECT_EQ(table->State(), dsEdit);
    EXPECT_EQ(CodeOf([&] { theirs.Edit(); }), kRecordLocked);

    window->DBNavigatorTable()->BtnClick(nbPost);
    EXPECT_EQ(table->State(), dsBrowse);
    theirs.Refresh();
    EXPECT_EQ(theirs.FieldByName("CustNo")->AsInteger(), custNo);
    EXPECT_EQ(theirs.FieldByName("City")->AsString(), "Mine");
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

void PlainEdit(TFrmQVATable *window)
{
    window->Table()->Edit();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TableEditLockTest,
    ::testing::Values(
        EditLockCase{"ThePopupsRecordCount", PlainEdit,
                     [](TFrmQVATable *window, ScriptedDialogs &, app_test::TreeWalk &) {
                         window->PopupMenuTablePopup();
                         EXPECT_EQ(window->MIRecords()->text(), "40 Records");
                     }},
        // The previous-record values are read when the edit begins, through the second cursor.
        EditLockCase{"AnEditBegunWithCtrlD",
                     [](TFrmQVATable *window) {
                         TDBGrid *grid = window->DBGridTable();
                         grid->setFocus();
                         grid->SetSelectedField(window->Table()->FieldByName("Country"));
                         QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier);
                     },
                     [](TFrmQVATable *window, ScriptedDialogs &, app_test::TreeWalk &) {
                         QTest::keyClick(window->DBGridTable(), Qt::Key_D, Qt::ControlModifier);
                     }},
        EditLockCase{"TheTablesInformation", PlainEdit,
                     [](TFrmQVATable *, ScriptedDialogs &dialogs, app_test::TreeWalk &walk) {
                         dialogs.ThenResult(mrOk);
                         walk.Command(walk.Table(kServerEntry, "Demo", "Customers"), "PMTableInfo");
                     }},
        EditLockCase{"TheDatabasesInformation", PlainEdit,
                     [](TFrmQVATable *, ScriptedDialogs &dialogs, app_test::TreeWalk &walk) {
                         dialogs.ThenResult(mrOk);
                         walk.Command(walk.Database(kServerEntry, "Demo"), "PMDatabaseInfo");
                     }}));

} // namespace
