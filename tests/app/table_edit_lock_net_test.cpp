// The table window against a real sk2server, with its record filter on and a record being
// edited: whatever the user asks meanwhile that reads records without ending the edit (the
// popup's record count, Ctrl+D's previous-record values, the table and database information of
// the tree), the record keeps its lock until the post. A second client is refused it the whole
// time, and what the user posts is what the record holds afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "QVAFilter.h"
#include "error_code_of.h"
#include "gui/AnsiText.h"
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

// How the user's keystroke reaches the record, and what the place typed into shows.
struct TypingCase {
    const char *name;
    // Gets the window ready to type into the current record's City.
    std::function<void(TFrmQVATable *)> prepare;
    // Types Text there.
    std::function<void(TFrmQVATable *, const std::string &text)> type;
    // What the place typed into shows.
    std::function<std::string(TFrmQVATable *)> shows;
};

void PrintTo(const TypingCase &c, std::ostream *os)
{
    *os << c.name;
}

// What the grid's current cell shows: its editor's text while it has one.
std::string CellShows(TFrmQVATable *window)
{
    TDBGrid *grid = window->DBGridTable();
    if (QLineEdit *editor = grid->Editor())
        return editor->text().toStdString();
    return grid->model()->data(grid->currentIndex(), Qt::DisplayRole).toString().toStdString();
}

void TypeIntoGrid(TFrmQVATable *window, const std::string &text)
{
    TDBGrid *grid = window->DBGridTable();
    for (char c : text) {
        QWidget *target = grid->Editor() ? static_cast<QWidget *>(grid->Editor()) : grid;
        QTest::keyClick(target, c);
    }
}

// Text as an input method hands it over (IBus, a compose key): a commit to the widget with the
// focus, after a composition showing Preedit while it is made (none when Preedit is empty).
void CommitThroughInputMethod(TFrmQVATable *window, const std::string &text, const QString &preedit)
{
    TDBGrid *grid = window->DBGridTable();
    const auto target = [grid] {
        QWidget *focus = QApplication::focusWidget();
        return focus != nullptr ? focus : static_cast<QWidget *>(grid);
    };
    if (!preedit.isEmpty()) {
        QInputMethodEvent composing(preedit, {});
        QApplication::sendEvent(target(), &composing);
    }
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromStdString(text));
    QApplication::sendEvent(target(), &commit);
}

void SelectCity(TFrmQVATable *window)
{
    TDBGrid *grid = window->DBGridTable();
    grid->setFocus();
    grid->SetSelectedField(window->Table()->FieldByName("City"));
}

TDBEdit *CityEdit(TFrmQVATable *window)
{
    return qobject_cast<TDBEdit *>(window->FieldControl(window->Table()->FieldByName("City")));
}

// A keystroke whose edit another user's lock refuses: the place typed into shows the record as
// stored, before and after that user posts, and not the refused key.
class TypingLockRefusalTest : public TableWindowFixture,
                              public ::testing::WithParamInterface<TypingCase> {
protected:
    static void SetUpTestSuite() { StartServer("QUVGRID", {40, 5, 5, 0}); }
};

TEST_P(TypingLockRefusalTest, ThePlaceTypedIntoShowsTheRecordAsStored)
{
    const TypingCase &c = GetParam();
    TFrmQVATable *window = nullptr;
    app_test::ProbingDialogs dialogs([&window](const DialogShown &) {
        // As a modal box: it takes the focus while the loop runs, and gives it back.
        QDialog box(window);
        box.setModal(true);
        box.show();
        box.activateWindow();
        box.setFocus();
        QTest::qWait(200);
        box.close();
        QTest::qWait(50);
    });
    window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    table->SetTimeout(300); // the refused editor's wait for the lock
    c.prepare(window);
    const std::int32_t custNo = table->FieldByName("CustNo")->AsInteger();
    const auto storedCity = [table] {
        return QStringFromAnsi(table->FieldByName("City")->AsString()).toStdString();
    };
    const std::string stored = storedCity();
    ASSERT_EQ(c.shows(window), stored);

    SecondClient second(ServerEntry());
    TskTable &theirs = second.Table("Customers");
    ASSERT_TRUE(theirs.Locate("CustNo", Variant(custNo), 0));
    theirs.Edit();
    theirs.FieldByName("City")->SetAsString("Theirs");

    dialogs.ThenResult(mrOk);
    c.type(window, "A");
    ASSERT_EQ(ErrorBoxes(dialogs).size(), 1u);
    EXPECT_NE(ErrorBoxes(dialogs)[0].find("Record locked by another user"), std::string::npos)
        << ErrorBoxes(dialogs)[0];
    EXPECT_EQ(table->State(), dsBrowse);
    EXPECT_EQ(c.shows(window), stored);

    theirs.Post();
    EXPECT_EQ(c.shows(window), stored);
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TypingLockRefusalTest,
    ::testing::Values(
        TypingCase{"IntoTheGridsCell", SelectCity, TypeIntoGrid, CellShows},
        TypingCase{"IntoTheGridsCellUnderTheWindowsFilter",
                   [](TFrmQVATable *window) {
                       TkbmMemTable *rows = window->TblFilters_();
                       ASSERT_TRUE(rows->Locate("Field", Variant("CustNo"), 0));
                       rows->Edit();
                       rows->FieldByName("Kind")->SetAsInteger(2);
                       rows->FieldByName("Filter")->SetAsString("0");
                       rows->Post();
                       ScriptedDialogs filter;
                       filter.Then(DialogAnswer::WithForm([](QDialog &form) {
                           static_cast<TFrmQVAFilter &>(form).BitBtnSetFilter()->click();
                       }));
                       window->MIFilterClick();
                       ASSERT_TRUE(window->Table()->Filtered());
                       SelectCity(window);
                       QTest::keyClick(window->DBGridTable(), Qt::Key_Down);
                   },
                   TypeIntoGrid, CellShows},
        TypingCase{"IntoTheGridsCellAfterAPostedEdit",
                   [](TFrmQVATable *window) {
                       SelectCity(window);
                       TypeIntoGrid(window, "Mine");
                       QTest::keyClick(window->DBGridTable()->Editor(), Qt::Key_Return);
                       ASSERT_EQ(window->Table()->State(), dsBrowse);
                   },
                   TypeIntoGrid, CellShows},
        TypingCase{"IntoTheGridsOpenEditor",
                   [](TFrmQVATable *window) {
                       SelectCity(window);
                       QTest::keyClick(window->DBGridTable(), Qt::Key_F2);
                       ASSERT_NE(window->DBGridTable()->Editor(), nullptr);
                   },
                   TypeIntoGrid, CellShows},
        TypingCase{"IntoThePersistentEditor",
                   [](TFrmQVATable *window) {
                       SelectCity(window);
                       window->MIPersistantEdit()->trigger();
                   },
                   TypeIntoGrid, CellShows},
        TypingCase{"ThroughAnInputMethodIntoTheGridsCell", SelectCity,
                   [](TFrmQVATable *window, const std::string &text) {
                       CommitThroughInputMethod(window, text, QString());
                   },
                   CellShows},
        TypingCase{"ComposedThroughAnInputMethodIntoTheGridsCell", SelectCity,
                   [](TFrmQVATable *window, const std::string &text) {
                       CommitThroughInputMethod(window, text, QStringLiteral("'"));
                   },
                   CellShows},
        TypingCase{"ThroughAnInputMethodIntoTheGridsOpenEditor",
                   [](TFrmQVATable *window) {
                       SelectCity(window);
                       QTest::keyClick(window->DBGridTable(), Qt::Key_F2);
                       ASSERT_NE(window->DBGridTable()->Editor(), nullptr);
                   },
                   [](TFrmQVATable *window, const std::string &text) {
                       CommitThroughInputMethod(window, text, QString());
                   },
                   CellShows},
        TypingCase{"IntoTheFieldView",
                   [](TFrmQVATable *window) {
                       window->MIToggleGrid_FieldsClick();
                       CityEdit(window)->setFocus();
                   },
                   [](TFrmQVATable *window, const std::string &text) {
                       for (char c : text)
                           QTest::keyClick(CityEdit(window), c);
                   },
                   [](TFrmQVATable *window) { return CityEdit(window)->text().toStdString(); }}));

} // namespace
