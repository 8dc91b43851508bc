// The table window's index, range and filter against a real sk2server: choosing an index
// reorders the grid and keeps the record, the range dialog limits both cursors to a key range
// and "Clear range" gives the table back, and the filter dialog's rows show exactly the records
// a server-side query on the same data finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "QVAFilter.h"
#include "QVASetRange.h"
#include "gui/DBCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

class TableFilterTest : public TableWindowFixture {
protected:
    static void SetUpTestSuite() { StartServer("QUVFILTER", {60, 6, 5, 5}); }

    // The user picks the index list's item with the text Fields.
    static void ChooseIndex(TFrmQVATable *window, const QString &fields)
    {
        QComboBox *box = window->ComboBoxIndex();
        const int item = box->findText(fields);
        ASSERT_GE(item, 0) << fields.toStdString();
        box->setCurrentIndex(item);
        emit box->activated(item);
    }

    // The values of Field in every record Table shows, in its order.
    static std::vector<std::string> Shown(TskTable *table, const std::string &field)
    {
        std::vector<std::string> values;
        for (table->First(); !table->Eof(); table->Next())
            values.push_back(table->FieldByName(field)->AsString());
        table->First();
        return values;
    }

    // Types Text into a data-aware edit as the user would, replacing what it shows.
    static void TypeInto(TDBEdit *edit, const std::string &text)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, QString::fromStdString(text));
    }

    struct FilterEntry {
        std::string field;
        int kind;
        std::string text;
    };

    // In the open filter dialog: each entry's row gets its comparison and text.
    static void EditFilterRows(TFrmQVAFilter &dialog, const std::vector<FilterEntry> &entries)
    {
        TDataSet *rows = dialog.DSCFilters()->DataSet();
        for (const FilterEntry &entry : entries) {
            ASSERT_TRUE(rows->Locate("Field", Variant(entry.field), 0)) << entry.field;
            QTest::mouseClick(dialog.DBRadioGroupKind()->Button(entry.kind), Qt::LeftButton);
            TypeInto(dialog.DBEditFilter(), entry.text);
            dialog.DBNavigatorFilters()->BtnClick(nbPost);
        }
    }

    // "Filter ..." with the entries, closed by Button.
    static void Filter(ScriptedDialogs &dialogs, TFrmQVATable *window,
                       const std::vector<FilterEntry> &entries,
                       std::function<QPushButton *(TFrmQVAFilter &)> button)
    {
        dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
            auto &dialog = static_cast<TFrmQVAFilter &>(form);
            dialog.show();
            dialog.show();
            EditFilterRows(dialog, entries);
            button(dialog)->click();
        }));
        window->MIFilterClick();
    }
};

TEST_F(TableFilterTest, ChoosingAnIndexReordersTheGridAndKeepsTheRecord)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    table->MoveBy(7);
    const std::string custNo = table->FieldByName("CustNo")->AsString();
    EXPECT_FALSE(window->MIRange()->isEnabled());

    ChooseIndex(window, QStringLiteral("Company"));
    EXPECT_EQ(table->FieldByName("CustNo")->AsString(), custNo);
    EXPECT_EQ(table->IndexFieldNames(), "Company");
    EXPECT_EQ(window->Table2()->IndexFieldNames(), "Company");
    EXPECT_EQ(window->ComboBoxIndex()->toolTip(), "Company");
    EXPECT_TRUE(window->MIRange()->isEnabled());
    EXPECT_FALSE(window->MIRange()->isChecked());
    ASSERT_EQ(window->TblRanges_()->RecordCount(), 1);
    window->TblRanges_()->First();
    EXPECT_EQ(window->TblRanges_()->FieldByName("Field")->AsString(), "Company");

    // The records come in the order of the server's index on the company.
    SecondClient second(ServerEntry());
    TskTable &byCompany = second.Table("Customers");
    byCompany.SetIndexFieldNames("Company");
    std::vector<std::string> companies;
    for (byCompany.First(); !byCompany.Eof(); byCompany.Next())
        companies.push_back(byCompany.FieldByName("Company")->AsString());
    EXPECT_EQ(Shown(table, "Company"), companies);

    // A composite index: its range rows follow its key fields.
    ChooseIndex(window, QStringLiteral("Country;City"));
    ASSERT_EQ(window->TblRanges_()->RecordCount(), 2);
    window->TblRanges_()->Last();
    EXPECT_EQ(window->TblRanges_()->FieldByName("Caption")->AsString(), "City");

    // Choosing the index in force again does nothing: the range in force and its check mark
    // stay.
    dialogs.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &dialog = static_cast<TFrmQVASetRange &>(form);
        dialog.show();
        TypeInto(dialog.DBEditRangeFrom(), "Norway");
        TypeInto(dialog.DBEditRangeTo(), "Norway");
        dialog.DBNavigator1()->BtnClick(nbNext);
        TypeInto(dialog.DBEditRangeFrom(), "A");
        TypeInto(dialog.DBEditRangeTo(), "Z");
        dialog.BitBtnSetRange()->click();
    }));
    window->MIRangeClick();
    ASSERT_TRUE(window->MIRange()->isChecked());
    const std::vector<std::string> ranged = Shown(table, "CustNo");
    ASSERT_LT(ranged.size(), 60u);
    ChooseIndex(window, QStringLiteral("Country;City"));
    EXPECT_TRUE(window->MIRange()->isChecked());
    EXPECT_EQ(Shown(table, "CustNo"), ranged);
    EXPECT_EQ(window->TblRanges_()->RecordCount(), 2);
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableFilterTest, TheRangeDialogLimitsBothCursorsAndClearRangeRestoresTheTable)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    ChooseIndex(window, QStringLiteral("Country;City"));

    SecondClient second(ServerEntry());
    const std::vector<std::string> countries = second.Column("Customers", "Country");
    const auto norway = std::count(countries.begin(), countries.end(), "Norway");
    ASSERT_GT(norway, 0);

    auto range = [&](const std::string &from1, const std::string &to1, const std::string &from2,
                     const std::string &to2) {
        dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
            auto &dialog = static_cast<TFrmQVASetRange &>(form);
            dialog.show();
            dialog.show();
            // The dialog opens on the first row, over the window's range rows.
            EXPECT_EQ(dialog.DSCRanges()->DataSet(), window->TblRanges_());
            EXPECT_EQ(window->TblRanges_()->FieldByName("Field")->AsString(), "Country");
            EXPECT_EQ(dialog.DBGridFields()->model()->rowCount(), 2);
            TypeInto(dialog.DBEditRangeFrom(), from1);
            TypeInto(dialog.DBEditRangeTo(), to1);
            dialog.DBNavigator1()->BtnClick(nbNext);
            TypeInto(dialog.DBEditRangeFrom(), from2);
            TypeInto(dialog.DBEditRangeTo(), to2);
            // Enter in the edit presses "Set range", posting the row being edited.
            QTest::keyClick(dialog.DBEditRangeTo(), Qt::Key_Return);
        }));
        window->MIRangeClick();
    };

    range("Norway", "Norway", "A", "Z");
    EXPECT_TRUE(window->MIRange()->isChecked());
    EXPECT_EQ(Shown(table, "Country"), std::vector<std::string>(norway, "Norway"));
    EXPECT_EQ(Shown(window->Table2(), "Country"), std::vector<std::string>(norway, "Norway"));
    EXPECT_EQ(window->DBGridTable()
                  ->model()
                  ->index(0, table->FieldByName("Country")->Index())
                  .data()
                  .toString(),
              "Norway");

    // Key fields left empty after the given ones cover every value: the range on the country
    // alone holds all of its cities, on both cursors.
    range("Norway", "Norway", "", "");
    EXPECT_EQ(Shown(table, "Country"), std::vector<std::string>(norway, "Norway"));
    EXPECT_EQ(Shown(window->Table2(), "Country"), std::vector<std::string>(norway, "Norway"));
    // A city given on one side only bounds that side.
    range("Norway", "Norway", "M", "");
    std::vector<std::string> cities = Shown(table, "City");
    ASSERT_FALSE(cities.empty());
    EXPECT_LT(cities.size(), static_cast<std::size_t>(norway));
    for (const std::string &city : cities)
        EXPECT_GE(city, "M");
    // An empty bound before a given one is the field's value for the empty text: no country
    // is empty, so nothing is shown.
    range("", "", "A", "Z");
    EXPECT_TRUE(Shown(table, "Country").empty());

    // "Clear range" gives the whole table back to both cursors.
    dialogs.Then(DialogAnswer::WithForm(
        [](QDialog &form) { static_cast<TFrmQVASetRange &>(form).BitBtnClearRange()->click(); }));
    window->MIRangeClick();
    EXPECT_FALSE(window->MIRange()->isChecked());
    EXPECT_EQ(Shown(table, "Country").size(), countries.size());
    EXPECT_EQ(Shown(window->Table2(), "Country").size(), countries.size());

    // "Cancel" applies nothing, but the rows keep what was typed; "C&lear" empties them.
    dialogs.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &dialog = static_cast<TFrmQVASetRange &>(form);
        dialog.show();
        TypeInto(dialog.DBEditRangeFrom(), "Spain");
        dialog.BitBtnCancel()->click();
    }));
    window->MIRangeClick();
    EXPECT_EQ(Shown(table, "Country").size(), countries.size());
    window->TblRanges_()->First();
    EXPECT_EQ(window->TblRanges_()->FieldByName("RangeFrom")->AsString(), "Spain");
    dialogs.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &dialog = static_cast<TFrmQVASetRange &>(form);
        dialog.show();
        dialog.BitBtnClear()->click();
        dialog.BitBtnCancel()->click();
    }));
    window->MIRangeClick();
    for (window->TblRanges_()->First(); !window->TblRanges_()->Eof();
         window->TblRanges_()->Next()) {
        EXPECT_EQ(window->TblRanges_()->FieldByName("RangeFrom")->AsString(), "");
        EXPECT_EQ(window->TblRanges_()->FieldByName("RangeTo")->AsString(), "");
    }
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableFilterTest, ABoundTheKeyFieldCannotTakeClearsTheRangeAndIsReported)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    const std::size_t all = Shown(table, "CustNo").size();
    ChooseIndex(window, QStringLiteral("CustNo"));
    dialogs.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &dialog = static_cast<TFrmQVASetRange &>(form);
        dialog.show();
        TypeInto(dialog.DBEditRangeFrom(), "ten");
        TypeInto(dialog.DBEditRangeTo(), "20");
        dialog.BitBtnSetRange()->click();
    }));
    dialogs.ThenResult(mrOk); // the error box
    QAction *item = window->MIRange();
    item->trigger();
    ASSERT_EQ(dialogs.Shown().size(), 2u);
    EXPECT_EQ(dialogs.Shown()[1].kind, DialogKind::ErrorBox);
    EXPECT_FALSE(item->isChecked());
    EXPECT_EQ(table->State(), dsBrowse);
    EXPECT_EQ(Shown(table, "CustNo").size(), all);
    EXPECT_EQ(Shown(window->Table2(), "CustNo").size(), all);
    window->TblRanges_()->First();
    EXPECT_EQ(window->TblRanges_()->FieldByName("RangeFrom")->AsString(), "");
    EXPECT_EQ(window->TblRanges_()->FieldByName("RangeTo")->AsString(), "");
}

// Filter rows on two fields against the server's own evaluation of the same condition.
TEST_F(TableFilterTest, AFilterOnTwoFieldsShowsExactlyTheRecordsAQueryFinds)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();

    // No row for the memo field: a BLOB cannot be read while a record is being filtered.
    std::set<std::string> rows;
    for (window->TblFilters_()->First(); !window->TblFilters_()->Eof();
         window->TblFilters_()->Next())
        rows.insert(window->TblFilters_()->FieldByName("Field")->AsString());
    EXPECT_EQ(rows.count("Notes"), 0u);
    EXPECT_EQ(rows.count("Company"), 1u);

    Filter(dialogs, window, {{"Company", 2, "M"}, {"Country", 4, "Norway"}},
           [](TFrmQVAFilter &dialog) { return dialog.BitBtnSetFilter(); });
    EXPECT_TRUE(window->MIFilter()->isChecked());
    EXPECT_TRUE(table->Filtered());
    EXPECT_TRUE(window->Table2()->Filtered());

    SecondClient second(ServerEntry());
    TskTable &query = second.Table("Customers");
    query.SetFilter("Company > 'M' and Country <> 'Norway'");
    query.SetFiltered(true);
    std::vector<std::string> expected;
    for (query.First(); !query.Eof(); query.Next())
        expected.push_back(query.FieldByName("CustNo")->AsString());
    ASSERT_FALSE(expected.empty());
    ASSERT_LT(expected.size(), 60u);
    EXPECT_EQ(Shown(table, "CustNo"), expected);
    EXPECT_EQ(window->Table2()->RecordCount(), static_cast<std::int32_t>(expected.size()));

    // "Cancel" keeps the edited row and the filter as it is; the check mark follows the table.
    Filter(dialogs, window, {{"Country", 1, "Norway"}},
           [](TFrmQVAFilter &dialog) { return dialog.BitBtnCancel(); });
    EXPECT_TRUE(window->MIFilter()->isChecked());
    ASSERT_TRUE(window->TblFilters_()->Locate("Field", Variant("Country"), 0));
    EXPECT_EQ(window->TblFilters_()->FieldByName("Kind")->AsInteger(), 1);
    EXPECT_EQ(window->TblFilters_()->FieldByName("Filter")->AsString(), "Norway");

    // "Clear filter" shows every record again, and a filter without any comparison is no filter.
    Filter(dialogs, window, {}, [](TFrmQVAFilter &dialog) { return dialog.BitBtnClearFilter(); });
    EXPECT_FALSE(window->MIFilter()->isChecked());
    EXPECT_EQ(table->RecordCount(), 60);
    dialogs.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &dialog = static_cast<TFrmQVAFilter &>(form);
        dialog.show();
        dialog.BitBtnClear()->click();
        dialog.BitBtnSetFilter()->click();
    }));
    window->MIFilterClick();
    EXPECT_FALSE(window->MIFilter()->isChecked());
    EXPECT_FALSE(table->Filtered());
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

// Records read while the filter dialog is open (a repaint of the grid behind it) are judged by
// the rows as posted: the row being edited in the dialog is neither posted nor left.
TEST_F(TableFilterTest, RecordsReadWhileARowIsEditedLeaveTheDialogsRowAlone)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    Filter(dialogs, window, {{"Country", 1, "Norway"}},
           [](TFrmQVAFilter &dialog) { return dialog.BitBtnSetFilter(); });
    const std::vector<std::string> norway = Shown(table, "CustNo");
    ASSERT_FALSE(norway.empty());

    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &dialog = static_cast<TFrmQVAFilter &>(form);
        dialog.show();
        TDataSet *rows = dialog.DSCFilters()->DataSet();
        ASSERT_TRUE(rows->Locate("Field", Variant("Country"), 0));
        TypeInto(dialog.DBEditFilter(), "Spain");
        dialog.DBEditFilter()->UpdateRecord(); // written into the row, not posted
        ASSERT_EQ(rows->State(), dsEdit);
        EXPECT_EQ(Shown(table, "CustNo"), norway);
        EXPECT_EQ(rows->State(), dsEdit);
        EXPECT_EQ(rows->FieldByName("Field")->AsString(), "Country");
        EXPECT_EQ(rows->FieldByName("Filter")->AsString(), "Spain");
        dialog.BitBtnSetFilter()->click();
    }));
    window->MIFilterClick();
    // Posted when the dialog closed: the filter already on reads the new row from now on.
    table->Refresh();
    const std::vector<std::string> spain = Shown(table, "Country");
    ASSERT_FALSE(spain.empty());
    EXPECT_EQ(spain, std::vector<std::string>(spain.size(), "Spain"));
    EXPECT_TRUE(dialogs.Problems().empty());
}

struct FilterCase {
    const char *name;
    const char *field;
    int kind;
    const char *text;
    // The records that pass, told by the field's text.
    std::function<bool(const std::string &)> passes;
};

void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.name;
}

class FilterKindTest : public TableFilterTest, public ::testing::WithParamInterface<FilterCase> {};

// Each comparison compares the field's text, ordinal over the character codes.
TEST_P(FilterKindTest, ARowPassesTheRecordsWhoseTextComparesSo)
{
    const FilterCase &c = GetParam();
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    Filter(dialogs, window, {{c.field, c.kind, c.text}},
           [](TFrmQVAFilter &dialog) { return dialog.BitBtnSetFilter(); });
    SecondClient second(ServerEntry());
    std::vector<std::string> expected;
    for (const std::string &value : second.Column("Customers", c.field))
        if (c.passes(value))
            expected.push_back(value);
    EXPECT_EQ(Shown(window->Table(), c.field), expected);
    EXPECT_TRUE(dialogs.Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FilterKindTest,
                         ::testing::Values(
                             // Texts, not numbers: 10 to 60 sort before 9, so nothing is greater.
                             FilterCase{"NumberAsText", "CustNo", 2, "9",
                                        [](const std::string &) { return false; }},
                             FilterCase{"LessOrEqualNumber", "CustNo", 6, "2",
                                        [](const std::string &v) { return v <= "2"; }},
                             FilterCase{"Equal", "Country", 1, "Norway",
                                        [](const std::string &v) { return v == "Norway"; }},
                             // Letter case counts: lower-case letters sort after every capital.
                             FilterCase{"GreaterIsCaseSensitive", "Country", 2, "norway",
                                        [](const std::string &) { return false; }},
                             FilterCase{"LessThan", "Country", 3, "Ireland",
                                        [](const std::string &v) { return v < "Ireland"; }},
                             FilterCase{"AtLeast", "Country", 5, "Spain",
                                        [](const std::string &v) { return v >= "Spain"; }},
                             // A prefix is the smaller text.
                             FilterCase{"PrefixIsSmaller", "Country", 2, "Swe",
                                        [](const std::string &v) { return v > "Swe"; }}));

TEST_F(TableFilterTest, AKindZeroRowKeepsNoTextAndSwitchesNothingOn)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    Filter(dialogs, window, {{"City", 0, "Oslo"}},
           [](TFrmQVAFilter &dialog) { return dialog.BitBtnSetFilter(); });
    ASSERT_TRUE(window->TblFilters_()->Locate("Field", Variant("City"), 0));
    EXPECT_EQ(window->TblFilters_()->FieldByName("Filter")->AsString(), "");
    EXPECT_FALSE(window->MIFilter()->isChecked());
    EXPECT_FALSE(window->Table()->Filtered());
    EXPECT_TRUE(dialogs.Problems().empty());
}

} // namespace
