// The table window's keys against a real sk2server: incremental locate through the shared popup
// on an indexed and a non-indexed column, the previous record's values copied with Ctrl+D and
// Ctrl+Alt+D, and the search dialog with "Search again" (F3) in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "QVALocate.h"
#include "QVASearch.h"
#include "gui/DBCtrls.h"
#include "gui/ExtCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

class TableSearchTest : public TableWindowFixture {
protected:
    static void SetUpTestSuite() { StartServer("QUVSEARCH", {40, 6, 5, 5}); }
    static void TearDownTestSuite()
    {
        FreeLocateForm();
        TableWindowFixture::TearDownTestSuite();
    }

    // The window active with the focus in its grid, on the column of Field.
    TDBGrid *Focus(TFrmQVATable *window, const std::string &field)
    {
        QApplication::setActiveWindow(window);
        TDBGrid *grid = window->DBGridTable();
        grid->setFocus();
        grid->SetSelectedField(window->Table()->FieldByName(field));
        return grid;
    }

    static std::string Value(TskTable *table, const std::string &field)
    {
        return table->FieldByName(field)->AsString();
    }

    // The search dialog answered with these choices.
    static DialogAnswer SearchFor(const std::string &text, int criteria, int direction,
                                  bool caseSensitive = false)
    {
        return DialogAnswer::WithForm([=](QDialog &form) {
            auto &dialog = static_cast<TFrmQVASearch &>(form);
            dialog.EditSearchString()->setText(QString::fromStdString(text));
            dialog.RadioGroupCriteria()->SetItemIndex(criteria);
            dialog.RadioGroupDirection()->SetItemIndex(direction);
            dialog.CheckBoxCaseSensitive()->setChecked(caseSensitive);
            dialog.BitBtnOk()->click();
        });
    }
};

TEST_F(TableSearchTest, IncrementalLocateFindsByTheTypedTextInTheSelectedColumn)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    SecondClient second(ServerEntry());
    const std::vector<std::string> cities = second.Column("Customers", "City");
    const std::vector<std::string> companies = second.Column("Customers", "Company");
    auto firstStarting = [](const std::vector<std::string> &values, const std::string &prefix) {
        for (const std::string &value : values)
            if (QString::fromStdString(value).startsWith(QString::fromStdString(prefix),
                                                         Qt::CaseInsensitive))
                return value;
        return std::string();
    };

    // A column without an index (the table is on its default order): Ctrl+Shift+O.
    TDBGrid *grid = Focus(window, "City");
    QTest::keyClick(grid, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_NE(FrmQVALocate, nullptr);
    TFrmQVALocate &popup = *FrmQVALocate;
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.EditLocate()->text(), "o");
    EXPECT_EQ(popup.EditLocate()->cursorPosition(), 1);
    // Over the grid's lower left corner.
    EXPECT_EQ(popup.pos(), grid->mapToGlobal(QPoint(0, grid->height() - popup.height())));
    const std::string oslo = firstStarting(cities, "o");
    ASSERT_FALSE(oslo.empty());
    EXPECT_EQ(Value(table, "City"), oslo);

    // Each change locates anew from the whole text, typed in lower case.
    QTest::keyClicks(popup.EditLocate(), "SL");
    EXPECT_EQ(popup.EditLocate()->text(), "osl");
    EXPECT_EQ(Value(table, "City"), oslo);
    const std::string before = Value(table, "CustNo");
    QTest::keyClicks(popup.EditLocate(), "x");
    EXPECT_EQ(Value(table, "CustNo"), before); // nothing matches: the record stays

    // Esc hides the popup and lets go of the window.
    QTest::keyClick(popup.EditLocate(), Qt::Key_Escape);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_FALSE(popup.EditLocateOnChange);

    // An indexed column: the locate runs through the index on the company.
    table->First();
    grid = Focus(window, "Company");
    QTest::keyClick(grid, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(popup.EditLocate()->text(), "m");
    std::vector<std::string> sorted = companies;
    std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
        return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) <
               0;
    });
    EXPECT_EQ(Value(table, "Company"), firstStarting(sorted, "m"));
    QTest::keyClicks(popup.EditLocate(), "aple s");
    EXPECT_EQ(Value(table, "Company"), firstStarting(sorted, "maple s"));
    popup.hide();

    // Letters in a number column find nothing, and say nothing.
    grid = Focus(window, "CustNo");
    const std::string custNo = Value(table, "CustNo");
    QTest::keyClick(grid, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(popup.EditLocate()->text(), "q");
    EXPECT_EQ(Value(table, "CustNo"), custNo);
    QTest::keyClick(popup.EditLocate(), Qt::Key_Escape);
    // Ctrl+Shift with the space bar (below 33) is the grid's.
    QTest::keyClick(grid, Qt::Key_Space, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableSearchTest, CtrlDCopiesThePreviousRecordsValueOfTheSelectedColumn)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    SecondClient second(ServerEntry());
    const std::vector<std::string> cities = second.Column("Customers", "City");
    ASSERT_NE(cities[0], cities[1]);

    // On the second record while browsing: the first record's city, in edit.
    TDBGrid *grid = Focus(window, "City");
    table->Next();
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(table->State(), dsEdit);
    EXPECT_EQ(Value(table, "City"), cities[0]);
    table->Cancel();

    // On the first record: its own value (the record before it is itself).
    table->First();
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(Value(table, "City"), cities[0]);
    table->Cancel();

    // On the last record reached with Ctrl+End (at the end, but not appending): the record
    // before it, not the record's own value.
    QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier);
    ASSERT_TRUE(table->Eof());
    const std::size_t last = cities.size() - 1;
    ASSERT_NE(cities[last], cities[last - 1]);
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(Value(table, "City"), cities[last - 1]);
    table->Cancel();

    // In a record being appended: the last record's value.
    table->Append();
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(Value(table, "City"), cities[last]);
    table->Cancel();

    // Nothing reached the server.
    EXPECT_EQ(second.Column("Customers", "City"), cities);
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableSearchTest, CtrlAltDMakesANewRecordACopyOfTheCurrentOne)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    TDBGrid *grid = Focus(window, "Company");
    auto record = [table] {
        std::vector<std::string> values;
        for (TField *field : table->Fields())
            if (field->FieldName() != "CustNo")
                values.push_back(field->AsString());
        return values;
    };

    // On a record in the middle: a copy inserted before the record that follows it.
    table->MoveBy(4);
    const std::vector<std::string> fifth = record();
    table->Next();
    const std::string sixth = Value(table, "CustNo");
    table->Prior();
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(table->State(), dsInsert);
    EXPECT_FALSE(table->Appending());
    EXPECT_EQ(record(), fifth);
    table->Cancel();
    EXPECT_EQ(Value(table, "CustNo"), sixth);

    // On the last record: a copy appended.
    table->Last();
    const std::vector<std::string> last = record();
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(table->Appending());
    EXPECT_EQ(record(), last);
    table->Cancel();

    // In a record already being edited: the previous record's values, without moving.
    table->First();
    table->Next();
    const std::string second = Value(table, "CustNo");
    table->Prior();
    const std::vector<std::string> first = record();
    table->Next();
    table->Edit();
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(table->State(), dsEdit);
    EXPECT_EQ(record(), first);
    // The record keeps its own number: the server gives each record one.
    EXPECT_EQ(Value(table, "CustNo"), second);
    table->Cancel();
    EXPECT_EQ(Value(table, "CustNo"), second);

    // A copy posts as a new record with a number of its own.
    SecondClient other(ServerEntry());
    const std::size_t before = other.Column("Customers", "CustNo").size();
    table->First();
    const std::vector<std::string> copied = record();
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(table->FieldByName("CustNo")->IsNull());
    table->Post();
    EXPECT_EQ(record(), copied);
    const std::vector<std::string> numbers = other.Column("Customers", "CustNo");
    EXPECT_EQ(numbers.size(), before + 1);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), Value(table, "CustNo")), 1);
    table->Delete();
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableSearchTest, SearchAgainMovesOnInBothDirectionsAndSaysWhenNothingIsLeft)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    SecondClient second(ServerEntry());
    const std::vector<std::string> countries = second.Column("Customers", "Country");
    const std::vector<std::string> numbers = second.Column("Customers", "CustNo");
    std::vector<std::string> norway; // their numbers, in table order
    for (std::size_t i = 0; i < countries.size(); ++i)
        if (countries[i] == "Norway")
            norway.push_back(numbers[i]);
    ASSERT_GE(norway.size(), 3u);

    // F3 before any search opens the search dialog, starting from the grid's column.
    TDBGrid *grid = Focus(window, "Country");
    dialogs.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &dialog = static_cast<TFrmQVASearch &>(form);
        EXPECT_EQ(TQVAFieldDialog::FieldItemName(dialog.ComboBoxField()), "Country");
        EXPECT_EQ(dialog.ComboBoxField()->currentText(), "Country");
        EXPECT_EQ(dialog.RadioGroupCriteria()->ItemIndex(), scExists);
        EXPECT_EQ(dialog.RadioGroupDirection()->ItemIndex(), 1);
        EXPECT_FALSE(dialog.BitBtnOk()->isEnabled());
        dialog.BitBtnCancel()->click();
    }));
    QTest::keyClick(grid, Qt::Key_F3);
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].caption, "Search");

    // From the top: the first Norwegian customer; F3 moves on from there (not from the top).
    dialogs.Then(SearchFor("NORWAY", scWholeWords, 2));
    QTest::keyClick(grid, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(Value(table, "CustNo"), norway[0]);
    QTest::keyClick(grid, Qt::Key_F3);
    EXPECT_EQ(Value(table, "CustNo"), norway[1]);
    QTest::keyClick(grid, Qt::Key_F3);
    EXPECT_EQ(Value(table, "CustNo"), norway[2]);
    EXPECT_EQ(window->LastSearchDirection(), 2); // the dialog opens on "From top" next time

    // Backward from the third: the second, the first, then nothing before it.
    dialogs.Then(SearchFor("orw", scExists, 0));
    window->MISearch()->trigger();
    EXPECT_EQ(Value(table, "CustNo"), norway[1]);
    QTest::keyClick(grid, Qt::Key_F3);
    EXPECT_EQ(Value(table, "CustNo"), norway[0]);
    dialogs.ThenResult(mrOk);
    QTest::keyClick(grid, Qt::Key_F3);
    EXPECT_EQ(Value(table, "CustNo"), norway[0]); // the record stays
    ASSERT_EQ(dialogs.Shown().size(), 4u);
    EXPECT_EQ(dialogs.Shown()[3].kind, DialogKind::Message);
    EXPECT_EQ(dialogs.Shown()[3].type, mtWarning);
    EXPECT_EQ(dialogs.Shown()[3].text, "Value \"orw\" not found in field Country");

    // Forward from the last Norwegian customer: nothing after it.
    table->Last();
    while (Value(table, "CustNo") != norway.back())
        table->Prior();
    dialogs.Then(SearchFor("Norway", scStartWith, 1, true)).ThenResult(mrOk);
    window->MISearch()->trigger();
    EXPECT_EQ(Value(table, "CustNo"), norway.back());
    EXPECT_EQ(dialogs.Shown().back().text, "Value \"Norway\" not found in field Country");
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

// F3 belongs to the control that has the focus: "Search again" in the grid, loading a file into
// the memo in the field view.
TEST_F(TableSearchTest, F3IsTheGridsSearchAgainAndTheMemosLoadFromFile)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TDBGrid *grid = Focus(window, "Country");
    dialogs.Then(SearchFor("Norway", scWholeWords, 2));
    window->MISearch()->trigger();
    const std::string found = Value(window->Table(), "CustNo");
    QTest::keyClick(grid, Qt::Key_F3);
    EXPECT_NE(Value(window->Table(), "CustNo"), found);
    EXPECT_EQ(Value(window->Table(), "Country"), "Norway");
    const std::size_t shown = dialogs.Shown().size();

    window->MIToggleGrid_FieldsClick();
    QWidget *memo = window->FieldControl(window->Table()->FieldByName("Notes"));
    ASSERT_NE(memo, nullptr);
    memo->setFocus();
    dialogs.Then(DialogAnswer::Cancel());
    QTest::keyClick(memo, Qt::Key_F3);
    ASSERT_EQ(dialogs.Shown().size(), shown + 1);
    EXPECT_EQ(dialogs.Shown().back().kind, DialogKind::OpenFile);
    EXPECT_EQ(Value(window->Table(), "Country"), "Norway");
}

} // namespace
