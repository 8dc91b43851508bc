// Table windows against a real sk2server: a table node opens one window, whose grid shows the
// table and edits it on the server (a second client sees the changes), whose field view has a
// control per field type, and which goes away cleanly however its table closes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>

#include "QVAFieldCommands.h"
#include "QVAMain.h"
#include "QVATable.h"
#include "ZLEditRTF.h"
#include "app_test_server.h"
#include "gui/DBCtrls.h"
#include "gui/DBGrids.h"
#include "gui/FileIo.h"
#include "gui/JpegImage.h"
#include "gui/Picture.h"
#include "gui/QtTestApplication.h"
#include "gui/RichText.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "memtable/MemTable.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skmsgcat.h"
#include "skunits.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

constexpr const char *kServerName = "QUVTABLE";

// One server serves the whole suite, so changes a test posts stay for the tests after it; several
// tests delete or clear what they wrote for that reason.
class TableWindowTest : public TableWindowFixture {
protected:
    // Events stays empty.
    static void SetUpTestSuite() { StartServer(kServerName, {40, 6, 5, 0}); }
};

TEST_F(TableWindowTest, ANodeHasOneWindowWhicheverWayItIsOpened)
{
    // No answers are queued. Every dialog is recorded, and the test ends by requiring none.
    ScriptedDialogs dialogs;
    QTreeWidgetItem *node = TableNode("Customers");
    ASSERT_NE(node, nullptr);
    DoubleClick(node);
    TFrmQVATable *window = TFrmQVAMain::NodeWindow(node);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->TreeNode(), node);
    EXPECT_EQ(window->windowTitle().toStdString(),
              "Table [\"TCP/IP\"\\" + ServerEntry() + "\\Demo\\Customers]");
    EXPECT_STREQ(window->metaObject()->className(), "TFrmQVATable");
    // The window holds two cursors on the table: Table for editing and a read-only Table2.
    EXPECT_TRUE(window->Table()->Active());
    EXPECT_TRUE(window->Table2()->Active());
    EXPECT_TRUE(window->Table2()->ReadOnly());

    // Three more gestures on the same node: double-click, Return and keypad Enter. All of them
    // reuse the one window.
    DoubleClick(node);
    KeyOnTree(node, Qt::Key_Return, Qt::NoModifier);
    KeyOnTree(node, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(main_->TableWindows().size(), 1);
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), window);

    // Enter with a modifier opens nothing.
    QTreeWidgetItem *orders = app_test::Child(node->parent(), "Orders");
    // Each of Shift, Ctrl and Alt with Return is tried on Orders.
    for (Qt::KeyboardModifier modifier : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier})
        KeyOnTree(orders, Qt::Key_Return, modifier);
    EXPECT_EQ(TFrmQVAMain::NodeWindow(orders), nullptr);
    // Plain Enter opens it.
    KeyOnTree(orders, Qt::Key_Return, Qt::NoModifier);
    EXPECT_NE(TFrmQVAMain::NodeWindow(orders), nullptr);
    // Two windows, for Customers and Orders.
    EXPECT_EQ(main_->TableWindows().size(), 2);

    // Closed by the user: the node lets go and opens a fresh window next time.
    QPointer<TFrmQVATable> closed(window);
    // Closed the way the user closes it; DeleteReleased then frees it so the QPointer goes null.
    window->close();
    DeleteReleased();
    EXPECT_TRUE(closed.isNull());
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
    DoubleClick(node);
    EXPECT_NE(TFrmQVAMain::NodeWindow(node), nullptr);
    // Still two: Orders stays open and Customers got a new window.
    EXPECT_EQ(main_->TableWindows().size(), 2);
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, ARefusedSecondCursorLeavesNoWindowAndTheNodeOpensLater)
{
    ScriptedDialogs dialogs;
    // One OK, for the error box the refused open brings.
    dialogs.ThenResult(mrOk);
    QTreeWidgetItem *node = TableNode("Orders");
    ASSERT_NE(node, nullptr);
    // The second table open of the window (Table2's) is refused.
    int opens = 0;
    server_->ObserveRequests([&opens](std::uint32_t msgId, sk2server::TestHooks &hooks) {
        // Counts table-open requests. The second one is the window's Table2 open, and only that
        // one fails (failCount 1), with the result code set here.
        if (msgId == sknmTableOpen && ++opens == 2) {
            hooks.failResult = 0x2A0B;
            hooks.failMessage = sknmTableOpen;
            hooks.failCount = 1;
        }
    });
    DoubleClick(node);
    // The hook is removed, so the retry below opens both cursors normally.
    server_->ObserveRequests(nullptr);
    DeleteReleased();
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
    EXPECT_TRUE(main_->TableWindows().isEmpty());
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].kind, DialogKind::ErrorBox);
    // The wait cursor is taken down after the failed open.
    EXPECT_EQ(ScreenCursor(), crDefault);

    DoubleClick(node);
    TFrmQVATable *window = TFrmQVAMain::NodeWindow(node);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->Table2()->Active());
}

TEST_F(TableWindowTest, TheGridShowsTheFirstRowsAndTheViewIsBuilt)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    SecondClient second(ServerEntry());
    const std::vector<std::string> companies = second.Column("Customers", "Company");
    // The 40 customers the suite's sample holds.
    ASSERT_EQ(companies.size(), 40u);

    TDBGrid *grid = window->DBGridTable();
    QAbstractItemModel *model = grid->model();
    TskTable *table = window->Table();
    const int company = table->FieldByName("Company")->Index();
    // More than two rows but fewer than 40 means the grid shows only the first part of the table.
    ASSERT_GT(grid->VisibleRowCount(), 2);
    ASSERT_LT(grid->VisibleRowCount(), 40);
    // The model holds exactly the rows on screen, so row r of the model is record r of the table.
    EXPECT_EQ(model->rowCount(), grid->VisibleRowCount());
    // Checked against the second client's reading of Company, in table order.
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_EQ(model->data(model->index(row, company)).toString().toStdString(),
                  companies[static_cast<std::size_t>(row)]);
    EXPECT_EQ(model->headerData(company, Qt::Horizontal).toString(), "Company");

    // One filter row per field but the BLOBs (Notes); no range rows; the values of the first
    // record taken.
    EXPECT_EQ(window->TblFilters_()->RecordCount(), table->FieldCount() - 1);
    window->TblFilters_()->First();
    EXPECT_EQ(window->TblFilters_()->FieldByName("Field")->AsString(), "CustNo");
    EXPECT_EQ(window->TblFilters_()->FieldByName("Kind")->AsInteger(), 0);
    EXPECT_TRUE(window->TblFilters_()->FieldByName("Filter")->IsNull());
    EXPECT_EQ(window->TblRanges_()->RecordCount(), 0);
    ASSERT_EQ(window->CurRecValues().size(), static_cast<std::size_t>(table->FieldCount()));
    // FieldNo counts from 1 and the value lists from 0, so Company with FieldNo 2 would sit at
    // index 1.
    const std::size_t companyNo =
        static_cast<std::size_t>(table->FieldByName("Company")->FieldNo() - 1);
    EXPECT_EQ(window->CurRecValues()[companyNo].AsString(), companies[0]);
    // Right after the window opens, the previous values equal the current ones.
    EXPECT_EQ(window->PrevRecValues()[companyNo].AsString(), companies[0]);
    // The index chooser lists the indexes' field lists, none chosen.
    QComboBox *indexes = window->ComboBoxIndex();
    // One combo entry per index definition, each text being that index's field list.
    ASSERT_EQ(indexes->count(), table->IndexDefs().Count());
    ASSERT_GT(indexes->count(), 1);
    EXPECT_EQ(indexes->itemText(0).toStdString(), table->IndexDefs()[0]->Fields());
    EXPECT_EQ(indexes->currentIndex(), -1);
    // The "Fields" submenu: one checked item per field.
    ASSERT_EQ(window->MIFields()->actions().size(), table->FieldCount());
    EXPECT_TRUE(window->MIFields()->actions()[0]->isChecked());
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, AnEditedCellIsPostedWhenTheUserMovesOff)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TDBGrid *grid = window->DBGridTable();
    grid->setFocus();
    // The second record, which is index 1 in the second client's column.
    window->Table()->Next(); // the second record
    grid->SetSelectedField(window->Table()->FieldByName("City"));
    // F2 opens the cell editor, which Key and Type then address instead of the grid.
    Key(grid, Qt::Key_F2);
    ASSERT_NE(grid->Editor(), nullptr);
    // Cleared, so the typing replaces the city rather than adding to it.
    grid->Editor()->clear();
    Type(grid, "Tromso");
    EXPECT_EQ(window->Table()->State(), dsEdit);
    // Moving to the next row posts the edit, with no explicit Post.
    Key(grid, Qt::Key_Down);
    EXPECT_EQ(window->Table()->State(), dsBrowse);

    SecondClient second(ServerEntry());
    // Read by another login, so it shows the value the server holds.
    EXPECT_EQ(second.Column("Customers", "City")[1], "Tromso");

    // Esc drops an edit: the server keeps what it had.
    Key(grid, Qt::Key_Up);
    Type(grid, "Oslo");
    Key(grid, Qt::Key_Escape);
    Key(grid, Qt::Key_Escape);
    EXPECT_EQ(window->Table()->State(), dsBrowse);
    // Both the window and the server still hold Tromso.
    EXPECT_EQ(window->Table()->FieldByName("City")->AsString(), "Tromso");
    EXPECT_EQ(second.Column("Customers", "City")[1], "Tromso");
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, InsertPostAndCtrlDeleteReachTheServer)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Products");
    ASSERT_NE(window, nullptr);
    TDBGrid *grid = window->DBGridTable();
    TskTable *table = window->Table();
    grid->setFocus();
    SecondClient second(ServerEntry());
    // The row count before the insert, as the server has it.
    const std::size_t before = second.Column("Products", "ProdNo").size();

    // The Insert key on the grid puts the table into insert state.
    Key(grid, Qt::Key_Insert);
    EXPECT_EQ(table->State(), dsInsert);
    grid->SetSelectedField(table->FieldByName("ProdNo"));
    Type(grid, "9001");
    // Tab moves from ProdNo to the next column, where the name goes.
    Key(grid, Qt::Key_Tab);
    Type(grid, "Inserted product");
    // Return posts the new record.
    Key(grid, Qt::Key_Return);
    EXPECT_EQ(table->State(), dsBrowse);
    std::vector<std::string> names = second.Column("Products", "Name");
    ASSERT_EQ(names.size(), before + 1);
    EXPECT_NE(std::find(names.begin(), names.end(), "Inserted product"), names.end());

    // The grid confirms a deletion when told to: No keeps the record, OK deletes it.
    TDBGridOptions options = grid->Options();
    // Turns confirmation on, so Ctrl+Delete asks before deleting.
    grid->SetOptions(options.Include(dgConfirmDelete));
    ASSERT_EQ(table->FieldByName("Name")->AsString(), "Inserted product");
    // The two answers are queued in order: Cancel for the first Ctrl+Delete, OK for the second.
    dialogs.ThenResult(mrCancel).ThenResult(mrOk);
    Key(grid, Qt::Key_Delete, Qt::ControlModifier);
    // After Cancel the record is still on the server.
    EXPECT_EQ(second.Column("Products", "Name").size(), before + 1);
    Key(grid, Qt::Key_Delete, Qt::ControlModifier);
    names = second.Column("Products", "Name");
    EXPECT_EQ(names.size(), before);
    EXPECT_EQ(std::find(names.begin(), names.end(), "Inserted product"), names.end());
    // Both questions came from the grid with the same text.
    ASSERT_EQ(dialogs.Shown().size(), 2u);
    EXPECT_EQ(dialogs.Shown()[0].text, "Delete record?");
}

// One field's expected control: the table, the field, and the class name of the widget the field
// view builds for it.
struct ViewCase {
    const char *table;
    const char *field;
    const char *control;
};

// gtest prints the parameter with this, for example "Customers.CustNo".
void PrintTo(const ViewCase &c, std::ostream *os)
{
    *os << c.table << "." << c.field;
}

class FieldViewTest : public TableWindowTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(FieldViewTest, EachFieldTypeGetsItsControl)
{
    const ViewCase &c = GetParam();
    TFrmQVATable *window = Open(c.table);
    ASSERT_NE(window, nullptr);
    TField *field = window->Table()->FieldByName(c.field);
    // The widget the field view built for this field.
    QWidget *control = window->FieldControl(field);
    ASSERT_NE(control, nullptr);
    // Compared through the meta-object, so it is the most-derived Qt class name that must match.
    EXPECT_STREQ(control->metaObject()->className(), c.control);
    // The control is bound to its field by name and to the window's data source.
    EXPECT_EQ(control->property("DataField").toString().toStdString(), c.field);
    EXPECT_EQ(control->property("DataSource").value<TDataSource *>(), window->DataSource());
}

INSTANTIATE_TEST_SUITE_P(
    DemoTables, FieldViewTest,
    ::testing::Values(
        ViewCase{"Customers", "CustNo", "TDBEdit"}, ViewCase{"Customers", "Company", "TDBEdit"},
        ViewCase{"Customers", "Active", "TDBCheckBox"},
        ViewCase{"Customers", "CreditLimit", "TDBEdit"},
        ViewCase{"Customers", "Since", "TDBDateEdit"}, ViewCase{"Customers", "Notes", "TDBMemo"},
        ViewCase{"Products", "Price", "TDBEdit"}, ViewCase{"Products", "Stock", "TDBEdit"},
        ViewCase{"Products", "Added", "TDBDateEdit"},
        ViewCase{"Products", "Description", "TDBRichEdit"},
        ViewCase{"Products", "Picture", "TDBImage"}, ViewCase{"Orders", "Quantity", "TDBEdit"},
        ViewCase{"Orders", "OrderTime", "TDBEdit"}, ViewCase{"Events", "Label", "TDBEdit"},
        ViewCase{"Events", "Code", "TDBEdit"}, ViewCase{"Events", "Payload", "TDBText"}));

TEST(FieldViewControls, EveryFieldTypeHasItsControlClass)
{
    // Field types in their order (the platform's enumeration), with the control each gets.
    const char *const expected[] = {
        "TDBText", "TDBEdit", "TDBEdit",     "TDBEdit",  "TDBEdit",     "TDBCheckBox", "TDBEdit",
        "TDBEdit", "TDBEdit", "TDBDateEdit", "TDBEdit",  "TDBDateEdit", "TDBText",     "TDBText",
        "TDBEdit", "TDBText", "TDBMemo",     "TDBImage", "TDBRichEdit", "TDBText",     "TDBText",
        "TDBText", "TDBText", "TDBText",     "TDBEdit",  "TDBEdit",     "TDBText",     "TDBText",
        "TDBText", "TDBText", "TDBText",     "TDBText",  "TDBText",     "TDBText",     "TDBText",
        "TDBText", "TDBText", "TDBText"};
    // The table must have one entry per type from 0 through ftFMTBcd, so a type's value indexes it
    // directly.
    static_assert(std::size(expected) == ftFMTBcd + 1);
    for (int type = 0; type <= ftFMTBcd; ++type)
        EXPECT_STREQ(TFrmQVATable::FieldControlClass(type), expected[type])
            << FieldTypeName(static_cast<TFieldType>(type));
}

TEST_F(TableWindowTest, ADateTimeEditedInTheFieldViewKeepsItsTime)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Products");
    ASSERT_NE(window, nullptr);
    // Switches to the field view, which is the notebook's page 1.
    window->MIToggleGrid_FieldsClick();
    EXPECT_EQ(window->Notebook()->currentIndex(), 1);
    EXPECT_TRUE(window->MIToggleGrid_Fields()->isChecked());
    EXPECT_TRUE(window->SpdBtnToggleGrid_Fields()->isChecked());

    TskTable *table = window->Table();
    const TDateTime before = table->FieldByName("Added")->AsDateTime();
    const TTimeStamp stamp = DateTimeToTimeStamp(before);
    // A nonzero time part is what lets the check below tell a kept time from a zeroed one.
    ASSERT_NE(stamp.Time, 0); // the demo's times of day
    auto *date = qobject_cast<TDBDateEdit *>(window->FieldControl(table->FieldByName("Added")));
    ASSERT_NE(date, nullptr);
    // Shown whole, as the grid shows it; a new date typed over the date alone keeps the time.
    EXPECT_EQ(date->Editor()->text().toStdString(), DateTimeToStr(before));
    date->Editor()->setFocus();
    // Selects the first ten characters, the date part; for example "2019-03-04 10:30:00" selects
    // "2019-03-04".
    date->Editor()->setSelection(0, 10);
    QTest::keyClicks(date->Editor(), "2021-06-15");
    // The new date followed by a space and the old time.
    EXPECT_EQ(date->Editor()->text().toStdString(), "2021-06-15 " + TimeToStr(before));
    // Posted with the navigator, as the user would do from the field view.
    window->DBNavigatorTable()->BtnClick(nbPost);
    EXPECT_EQ(table->State(), dsBrowse);

    SecondClient second(ServerEntry());
    TskTable &check = second.Table("Products");
    check.First();
    const TTimeStamp after = DateTimeToTimeStamp(check.FieldByName("Added")->AsDateTime());
    EXPECT_EQ(after.Date, DateTimeToTimeStamp(EncodeDate(2021, 6, 15)).Date);
    // The date changed and the time of day did not.
    EXPECT_EQ(after.Time, stamp.Time);
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, AWord32FromTwoToTheThirtyFirstUpIsTypedAndShownAsItself)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Events");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    // Empty as the suite's sample builds it; this test deletes its record at the end so it stays
    // that way.
    ASSERT_TRUE(table->IsEmpty());
    window->MIToggleGrid_FieldsClick();
    window->DBNavigatorTable()->BtnClick(nbInsert);
    auto *counter = qobject_cast<TDBEdit *>(window->FieldControl(table->FieldByName("Counter")));
    ASSERT_NE(counter, nullptr);
    counter->setFocus();
    // 3000000000 is above 2147483647 (2^31 - 1) and below 4294967296 (2^32).
    QTest::keyClicks(counter, "3000000000");
    window->DBNavigatorTable()->BtnClick(nbPost);
    EXPECT_EQ(table->State(), dsBrowse);
    // After the post the edit still shows the number as typed.
    EXPECT_EQ(counter->text(), "3000000000");

    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Events", "Counter"), std::vector<std::string>{"3000000000"});
    // Back to the grid, to check its cell too.
    window->MIToggleGrid_FieldsClick();
    QAbstractItemModel *model = window->DBGridTable()->model();
    EXPECT_EQ(model->data(model->index(0, table->FieldByName("Counter")->Index())).toString(),
              "3000000000");
    // Deleting the record leaves Events empty for the tests that expect it.
    table->Delete();
    EXPECT_TRUE(second.Column("Events", "Counter").empty());
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, AmountsShowTheirTwoDecimalsInTheGridAndTheFieldView)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    TField *limit = table->FieldByName("CreditLimit");
    QAbstractItemModel *model = window->DBGridTable()->model();
    // The demo's limits are whole multiples of 500, some of them null.
    SecondClient second(ServerEntry());
    // The second client reads nulls as empty strings.
    const std::vector<std::string> values = second.Column("Customers", "CreditLimit");
    int amounts = 0;
    for (int row = 0; row < model->rowCount(); ++row) {
        const std::string &value = values[static_cast<std::size_t>(row)];
        const std::string shown =
            model->data(model->index(row, limit->Index())).toString().toStdString();
        // For example, "1500" from the server is shown as "1500.00", and a null as an empty cell.
        EXPECT_EQ(shown, value.empty() ? "" : value + ".00") << row;
        // Counts non-null rows; at least one is needed for the test to mean anything.
        amounts += value.empty() ? 0 : 1;
    }
    EXPECT_GT(amounts, 0);

    // Moves to the first record with a limit. The count above ensures such a record exists among
    // the visible rows.
    while (limit->IsNull())
        table->Next();
    window->MIToggleGrid_FieldsClick();
    auto *edit = qobject_cast<TDBEdit *>(window->FieldControl(limit));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text().toStdString(), limit->AsString() + ".00");
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, UnchangedRichTextKeepsItsBytesWhenTheRecordIsPosted)
{
    ScriptedDialogs dialogs;
    // RTF with a destination the field view does not understand, and a picture, stored in the
    // second product by another client.
    const std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\*\\vendordata 0x7F "
                            "keep}\\f0\\fs20 Oak \\b chair\\b0\\par\r\n}";
    QImage red(6, 4, QImage::Format_RGB32);
    red.fill(qRgb(200, 0, 0));
    // A 6 by 4 red picture encoded as a bitmap.
    const std::vector<std::uint8_t> bmp = EncodePicture(red, TPictureFormat::Bitmap, 90);
    {
        // The writer's login ends with its scope, before the window opens and reads the product.
        SecondClient writer(ServerEntry());
        TskTable &products = writer.Table("Products");
        products.First();
        products.Next();
        products.Edit();
        products.FieldByName("Description")->SetAsString(rtf);
        // The encoded bytes are stored whole through SetAsString.
        products.FieldByName("Picture")->SetAsString(std::string(bmp.begin(), bmp.end()));
        products.Post();
    }
    TFrmQVATable *window = Open("Products");
    ASSERT_NE(window, nullptr);
    window->MIToggleGrid_FieldsClick();
    TskTable *table = window->Table();
    // Moves to the same second product.
    table->Next();
    auto *rich =
        qobject_cast<TDBRichEdit *>(window->FieldControl(table->FieldByName("Description")));
    auto *image = qobject_cast<TDBImage *>(window->FieldControl(table->FieldByName("Picture")));
    auto *name = qobject_cast<TDBEdit *>(window->FieldControl(table->FieldByName("Name")));
    ASSERT_TRUE(rich && image && name);
    // rfind from position 0 equal to 0 is a starts-with test.
    EXPECT_EQ(rich->toPlainText().toStdString().rfind("Oak chair", 0), 0u);
    // A width of 6 shows that the bitmap was decoded into the image control.
    EXPECT_EQ(image->Picture().Width(), 6);

    // The user changes another field in the field view and posts.
    name->setFocus();
    // Selecting all, so the typed text replaces the name.
    name->selectAll();
    QTest::keyClicks(name, "Renamed");
    window->DBNavigatorTable()->BtnClick(nbPost);
    EXPECT_EQ(table->State(), dsBrowse);

    SecondClient reader(ServerEntry());
    TskTable &check = reader.Table("Products");
    check.First();
    check.Next();
    EXPECT_EQ(check.FieldByName("Name")->AsString(), "Renamed");
    // Both BLOBs must still match the writer's bytes exactly after a post that changed only Name.
    EXPECT_EQ(check.FieldByName("Description")->AsString(), rtf);
    EXPECT_EQ(check.FieldByName("Picture")->AsString(), std::string(bmp.begin(), bmp.end()));
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, ATableWithoutRecordsStillGetsItsViewAndFilterRows)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Events");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    EXPECT_TRUE(table->IsEmpty());
    // Here every field has a filter row, though the table holds no record.
    EXPECT_EQ(window->TblFilters_()->RecordCount(), table->FieldCount());
    ASSERT_EQ(window->CurRecValues().size(), static_cast<std::size_t>(table->FieldCount()));
    for (std::size_t i = 0; i < window->CurRecValues().size(); ++i) {
        // With no record, every current and previous value is empty.
        EXPECT_TRUE(window->CurRecValues()[i].IsEmpty()) << i;
        EXPECT_TRUE(window->PrevRecValues()[i].IsEmpty()) << i;
    }
    for (TField *field : table->Fields())
        EXPECT_NE(window->FieldControl(field), nullptr) << field->FieldName();
    // Opening the popup refreshes the record count's item text.
    window->PopupMenuTablePopup();
    EXPECT_EQ(window->MIRecords()->text(), "0 Records");
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, OnlyFieldsWiderThanThirtyCharactersStretchToTheEdge)
{
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    window->MIToggleGrid_FieldsClick();
    TskTable *table = window->Table();
    TField *contact = table->FieldByName("Contact"); // 30 characters
    TField *company = table->FieldByName("Company"); // 40
    // The widths on either side of the 30-character limit.
    ASSERT_EQ(contact->DisplayWidth(), 30);
    ASSERT_EQ(company->DisplayWidth(), 40);
    QWidget *narrow = window->FieldControl(contact);
    QWidget *wide = window->FieldControl(company);
    QWidget *memo = window->FieldControl(table->FieldByName("Notes"));
    // The right edge that stretched controls reach is the width of their parent.
    const int edge = wide->parentWidget()->width();
    // A field of 30 keeps the same fixed width as City.
    EXPECT_EQ(narrow->width(), window->FieldControl(table->FieldByName("City"))->width());
    EXPECT_LT(narrow->width(), wide->width());
    // The wide field ends where the Notes memo ends.
    EXPECT_EQ(wide->geometry().right(), memo->geometry().right());
    // It ends within 40 pixels of the parent's right edge.
    EXPECT_GT(wide->geometry().right(), edge - 40);

    // They follow the window's width.
    const int before = wide->width();
    window->resize(window->width() + 100, window->height());
    QApplication::processEvents();
    // Adding 100 to the window's width adds exactly 100 to the stretched control, while the narrow
    // one stays equal to City.
    EXPECT_EQ(wide->width(), before + 100);
    EXPECT_EQ(narrow->width(), window->FieldControl(table->FieldByName("City"))->width());
}

TEST_F(TableWindowTest, ViewCommandsHideColumnsCountRecordsAndKeepTheEditorOpen)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    // Opening the popup fills in the count, which the disabled item only shows.
    window->PopupMenuTablePopup();
    EXPECT_EQ(window->MIRecords()->text(), "40 Records");
    EXPECT_FALSE(window->MIRecords()->isEnabled());

    // Hiding a column through "Fields" leaves its field view control.
    QAction *city = nullptr;
    for (QAction *item : window->MIFields()->actions())
        if (item->text() == "City")
            city = item;
    ASSERT_NE(city, nullptr);
    // Each click toggles the column, so the second one shows it again.
    window->MIFieldsClick(city);
    EXPECT_FALSE(city->isChecked());
    EXPECT_TRUE(window->DBGridTable()->isColumnHidden(table->FieldByName("City")->Index()));
    EXPECT_NE(window->FieldControl(table->FieldByName("City")), nullptr);
    window->MIFieldsClick(city);
    EXPECT_FALSE(window->DBGridTable()->isColumnHidden(table->FieldByName("City")->Index()));

    // Persistent edit turns dgAlwaysShowEditor on and off together with its menu check.
    window->MIPersistantEditClick();
    EXPECT_TRUE(window->MIPersistantEdit()->isChecked());
    EXPECT_TRUE(window->DBGridTable()->Options().Contains(dgAlwaysShowEditor));
    window->MIPersistantEditClick();
    EXPECT_FALSE(window->DBGridTable()->Options().Contains(dgAlwaysShowEditor));
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, CollapsingTheDatabaseWithTheWindowOpenLeavesNothingBehind)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *opened = Open("Customers");
    ASSERT_NE(opened, nullptr);
    QPointer<TFrmQVATable> window(opened);
    QTreeWidgetItem *demo = Database();
    // Collapsing the database node closes the window and the database. The server's count of open
    // databases checks that the close reached the server.
    tree_->collapseItem(demo);
    DeleteReleased();
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(main_->TableWindows().isEmpty());
    EXPECT_EQ(server_->OpenDatabases(), 0u);

    // The tree opens the table again as before.
    TFrmQVATable *again = Open("Customers");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->Table()->Active());
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(TableWindowTest, ALostConnectionLeavesNoWindowAndNoDanglingLink)
{
    ScriptedDialogs dialogs;
    // Two OKs: one for the failed move's error box, one for the failed reopen's.
    dialogs.ThenResult(mrOk).ThenResult(mrOk);
    QTreeWidgetItem *node = TableNode("Customers");
    ASSERT_NE(node, nullptr);
    DoubleClick(node);
    QPointer<TFrmQVATable> window(TFrmQVAMain::NodeWindow(node));
    ASSERT_FALSE(window.isNull());

    // The server goes away; the user moves in the grid. The move fails with the error box, the
    // client drops its lost login and closes its tree, the window's tables close with it.
    server_->Stop();
    window->DBGridTable()->setFocus();
    // Ctrl+End asks for the last record, a request that fails with the server gone.
    QTest::keyClick(window->DBGridTable(), Qt::Key_End, Qt::ControlModifier);
    QElapsedTimer waited;
    waited.start();
    // The window goes through queued events, not inside keyClick. This polls in 20 ms slices for
    // up to 10 s, freeing released objects each round, until the window is gone.
    while (!window.isNull() && waited.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        DeleteReleased();
    }
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(main_->TableWindows().isEmpty());
    ASSERT_GE(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].kind, DialogKind::ErrorBox);

    // The node is still there, without a window: opening it again fails cleanly while the
    // server is away, and works once it is back.
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
    // The count before the reopen attempt, so exactly one more dialog can be checked.
    const std::size_t shown = dialogs.Shown().size();
    DoubleClick(node);
    EXPECT_EQ(TFrmQVAMain::NodeWindow(node), nullptr);
    EXPECT_TRUE(main_->TableWindows().isEmpty());
    ASSERT_EQ(dialogs.Shown().size(), shown + 1);
    EXPECT_EQ(dialogs.Shown().back().kind, DialogKind::ErrorBox);

    // The same server is started again; the node's next double-click then opens the table.
    server_->Start();
    DoubleClick(node);
    TFrmQVATable *again = TFrmQVAMain::NodeWindow(node);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->Table()->Active());
}

// One way a desktop brings typed text to a control.
struct TypingMethod {
    const char *name;
    // Delivers the whole text to the widget in this method's way.
    std::function<void(QWidget *, const QString &)> type;
};

// Key presses as a keyboard that has every key sends them: the key's code (Latin-1 letters are
// their own upper-case code, the euro sign its own code) and its character.
void TypeKeys(QWidget *target, const QString &text, Qt::KeyboardModifiers modifiers)
{
    for (const QChar c : text) {
        // 'a' gives 0x41 and 'è' (0xE8) gives 0xC8. '€' (0x20AC) has no upper case and stays
        // 0x20AC.
        const int key = c.toUpper().unicode();
        // Modifiers are held only for characters above ASCII, so 'r' goes plain while 'è' goes
        // with the method's modifiers.
        const Qt::KeyboardModifiers held = c.unicode() < 0x80 ? Qt::NoModifier : modifiers;
        QKeyEvent press(QEvent::KeyPress, key, held, QString(c));
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, held, QString(c));
        QApplication::sendEvent(target, &release);
    }
}

// An input method's commit of Text, after a pre-edit of Preedit when there is one.
void Commit(QWidget *target, const QString &preedit, const QString &text)
{
    if (!preedit.isEmpty()) {
        // The pre-edit event carries no attributes and commits nothing; the following event
        // commits the text.
        QInputMethodEvent composing(preedit, {});
        QApplication::sendEvent(target, &composing);
    }
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(target, &commit);
}

const std::vector<TypingMethod> &TypingMethods()
{
    // Built once. The order matters, because the reading loop pairs TypingMethods()[i] with
    // products[i].
    static const std::vector<TypingMethod> methods = {
        {"key presses", [](QWidget *w, const QString &t) { TypeKeys(w, t, Qt::NoModifier); }},
        {"key presses, the accented keys with AltGr held",
         [](QWidget *w, const QString &t) { TypeKeys(w, t, Qt::GroupSwitchModifier); }},
        {"key presses, the accented keys with Ctrl+Alt held",
         [](QWidget *w, const QString &t) {
             TypeKeys(w, t, Qt::ControlModifier | Qt::AltModifier);
         }},
        {"an input method's commit of each character",
         [](QWidget *w, const QString &t) {
             for (const QChar c : t)
                 Commit(w, {}, QString(c));
         }},
        {"dead keys: accented characters composed, the rest as key presses",
         [](QWidget *w, const QString &t) {
             for (const QChar c : t) {
                 // ASCII goes as plain key presses, and each other character as a "^" pre-edit
                 // followed by its commit.
                 if (c.unicode() < 0x80)
                     TypeKeys(w, QString(c), Qt::NoModifier);
                 else
                     Commit(w, QStringLiteral("^"), QString(c));
             }
         }},
        {"an input method's commit of the whole text",
         [](QWidget *w, const QString &t) { Commit(w, {}, t); }},
    };
    return methods;
}

// Accented characters typed into the field view's formatted memo reach the server however the
// desktop brings them (key presses, input method commits), and so they do in the rich-text
// editor.
TEST_F(TableWindowTest, TypedAccentedCharactersReachTheFormattedMemo)
{
    ScriptedDialogs dialogs;
    // ASCII, the accented Latin-1 letters è, û and é, and the euro sign, which lies outside
    // Latin-1.
    const QString typed = QString::fromUtf8("Cr\u00e8me br\u00fbl\u00e9e, 5 \u20ac each");
    TFrmQVATable *window = Open("Products");
    ASSERT_NE(window, nullptr);
    window->MIToggleGrid_FieldsClick();
    TskTable *table = window->Table();
    // The ProdNo each method typed into, in the methods' order.
    std::vector<int> products; // one for each way of typing
    for (const TypingMethod &method : TypingMethods()) {
        SCOPED_TRACE(method.name);
        // The first method takes the first product and each later one the next product. Six
        // methods need six products, which the Eof check guards.
        if (products.empty())
            table->First();
        else
            table->Next();
        ASSERT_FALSE(table->Eof());
        products.push_back(table->FieldByName("ProdNo")->AsInteger());
        auto *rich =
            qobject_cast<TDBRichEdit *>(window->FieldControl(table->FieldByName("Description")));
        ASSERT_NE(rich, nullptr);
        rich->setFocus();
        rich->selectAll(); // the typing replaces what the description held
        method.type(rich, typed);
        EXPECT_EQ(rich->toPlainText(), typed);
        // Each record is posted before the cursor moves on.
        window->DBNavigatorTable()->BtnClick(nbPost);
        EXPECT_EQ(table->State(), dsBrowse);
    }
    SecondClient reader(ServerEntry());
    TskTable &check = reader.Table("Products");
    for (std::size_t i = 0; i < products.size(); ++i) {
        SCOPED_TRACE(TypingMethods()[i].name);
        ASSERT_TRUE(check.Locate("ProdNo", Variant(products[i]), {}));
        const std::string stored = check.FieldByName("Description")->AsString();
        QTextDocument text;
        // The stored RTF is parsed and its plain text compared, so the way the RTF encodes the
        // characters does not matter.
        ReadRtf(stored, text);
        EXPECT_EQ(PlainText(text), typed) << stored;
        // The other tests find the descriptions as the sample has them: empty.
        check.Edit();
        // Cleared on the server through the reader's login.
        check.FieldByName("Description")->Clear();
        check.Post();
    }
    EXPECT_TRUE(dialogs.Shown().empty());

    for (const TypingMethod &method : TypingMethods()) {
        SCOPED_TRACE(method.name);
        TFrmZLEditRTF editor;
        // The separate editor starts empty and returns its RTF through SaveLines.
        editor.LoadLines("");
        editor.RichEditRTF()->setFocus();
        method.type(editor.RichEditRTF(), typed);
        QTextDocument text;
        ReadRtf(editor.SaveLines(), text);
        EXPECT_EQ(PlainText(text), typed) << editor.SaveLines();
    }
}

// The field view's picture and rich-text controls carry their popups: a JPEG loaded into a
// product's picture and a formatted description stored from the separate editor reach the
// server, and Shift+F10 opens the picture popup over its control.
TEST_F(TableWindowTest, TheFieldViewsPictureAndTextCommandsReachTheServer)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Products");
    ASSERT_NE(window, nullptr);
    window->MIToggleGrid_FieldsClick();
    TskTable *table = window->Table();
    auto *picture = qobject_cast<TDBImage *>(window->FieldControl(table->FieldByName("Picture")));
    auto *description =
        qobject_cast<TDBRichEdit *>(window->FieldControl(table->FieldByName("Description")));
    ASSERT_NE(picture, nullptr);
    ASSERT_NE(description, nullptr);
    TQVAFieldCommands *commands = window->FieldCommands();
    const std::string prodNo = table->FieldByName("ProdNo")->AsString();

    QImage photo(80, 60, QImage::Format_RGB32);
    photo.fill(QColor(20, 140, 60));
    // An 80 by 60 JPEG; the test later expects these exact bytes on the server.
    const std::vector<std::uint8_t> jpeg = EncodeJpeg(photo, 85);
    // The temporary folder and its file go away when the test ends.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("product.jpg"));
    WriteWholeFile(path, jpeg);
    picture->setFocus();
    // The picture control has the focus while its popup is prepared.
    ASSERT_TRUE(commands->PopupMenuImagePopup());
    // The answer for the file dialog that Load from file shows.
    dialogs.Then(DialogAnswer::Accept(path));
    commands->PopupMenuImage()->findChild<QAction *>("MIImageLoadFromFile")->trigger();

    description->setFocus();
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &editor) {
        auto &rtf = static_cast<TFrmZLEditRTF &>(editor);
        rtf.RichEditRTF()->insertPlainText(QStringLiteral("Sturdy and light"));
        rtf.RichEditRTF()->selectAll();
        editor.findChild<QAction *>("ActionFormatBold")->trigger();
        // Queued before Exit, whose save question is the next dialog and gets Yes.
        dialogs.ThenResult(mrYes);
        editor.findChild<QAction *>("ActionFileExit")->trigger();
    }));
    commands->PopupMenuText()->findChild<QAction *>("MITextEdit")->trigger();
    // One post sends both the loaded picture and the edited description of the same record.
    table->Post();

    SecondClient second(ServerEntry());
    TskTable &read = second.Table("Products");
    // Found by the ProdNo read before any change.
    ASSERT_TRUE(read.Locate("ProdNo", Variant(std::stoi(prodNo)), {}));
    const std::string stored = read.FieldByName("Picture")->AsString();
    // The server holds the file's bytes exactly.
    EXPECT_EQ(std::vector<std::uint8_t>(stored.begin(), stored.end()), jpeg);
    QTextDocument text;
    ReadRtf(read.FieldByName("Description")->AsString(), text);
    EXPECT_EQ(text.toPlainText(), "Sturdy and light");
    // The first character's weight shows that the bold format was stored.
    EXPECT_EQ(QTextCursor(text.begin()).block().begin().fragment().charFormat().fontWeight(),
              QFont::Bold);

    // Shift+F10 opens the popup at the control's place read as a place in the window.
    picture->setFocus();
    QTest::keyClick(picture, Qt::Key_F10, Qt::ShiftModifier);
    QMenu *popup = commands->PopupMenuImage();
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->pos(), window->mapToGlobal(picture->pos()));
    popup->close();
    // Every queued answer was used.
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

} // namespace
