// Search and replace, and replace, against a real sk2server: a run over a thousand records with
// an answer per record changes exactly the confirmed ones, "Cancel" or a server failure part way
// leaves every record as it was (seen from a second client), a run on the field of the index in
// force changes each hit once, the user's own edit is never taken into the run's transaction,
// and fields without a text form are not offered.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "QVAReplace.h"
#include "QVASearch.h"
#include "QVASearchReplace.h"
#include "gui/ExtCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "memtable/MemTable.h"
#include "skmsgcat.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

constexpr int kOrders = 1000;

// Answers the replace dialogs and their questions: the dialog through Form, each "Replace ..."
// question through PerHit (numbered from 0), the final question with AtEnd, and any other box
// as its escape key would.
class ReplaceAnswers : public TDialogAnswerer {
public:
    ReplaceAnswers() : previous_(SetDialogAnswerer(this)) {}
    ~ReplaceAnswers() override { SetDialogAnswerer(previous_); }

    std::function<void(QDialog &)> Form;
    std::function<TModalResult(int question)> PerHit = [](int) { return mrYes; };
    TModalResult AtEnd = mrYes;

    int Questions() const { return questions_; }
    const std::vector<DialogShown> &Others() const { return others_; }
    const QString &FirstQuestion() const { return firstQuestion_; }

    DialogAnswer Answer(const DialogShown &shown) override
    {
        if (shown.kind == DialogKind::Form)
            return DialogAnswer::WithForm(Form);
        if (shown.kind == DialogKind::Message && shown.text.startsWith("Replace \"")) {
            EXPECT_EQ(shown.type, mtConfirmation);
            EXPECT_EQ(shown.buttons, (TMsgDlgButtons{mbYes, mbNo, mbCancel, mbAll}));
            if (questions_ == 0)
                firstQuestion_ = shown.text;
            return DialogAnswer::Result(PerHit(questions_++));
        }
        others_.push_back(shown);
        if (shown.kind == DialogKind::Message && shown.text.startsWith("Commit all \""))
            return DialogAnswer::Result(AtEnd);
        return DialogAnswer::Result(MessageDlgEscapeResult(shown.buttons));
    }

private:
    TDialogAnswerer *previous_;
    int questions_ = 0;
    QString firstQuestion_;
    std::vector<DialogShown> others_;
};

struct Choice {
    std::string field;
    std::string search; // search and replace only
    std::string replacement;
    int criteria = scWholeWords;
    int direction = 2;
    bool confirmEach = false;
    bool confirmAtEnd = true;
};

// Picks the item of Field in a dialog's field list.
void ChooseField(QComboBox *list, const std::string &field)
{
    for (int i = 0; i < list->count(); ++i) {
        list->setCurrentIndex(i);
        if (TQVAFieldDialog::FieldItemName(list) == field)
            return;
    }
    ADD_FAILURE() << "no item for " << field;
}

std::vector<std::string> FieldNames(QComboBox *list)
{
    std::vector<std::string> names;
    for (int i = 0; i < list->count(); ++i) {
        list->setCurrentIndex(i);
        names.push_back(TQVAFieldDialog::FieldItemName(list));
    }
    return names;
}

std::function<void(QDialog &)> SearchAndReplace(const Choice &c)
{
    return [c](QDialog &form) {
        auto &dialog = static_cast<TFrmQVASearchReplace &>(form);
        ChooseField(dialog.ComboBoxField(), c.field);
        dialog.EditSearchString()->setText(QString::fromStdString(c.search));
        dialog.EditReplaceString()->setText(QString::fromStdString(c.replacement));
        dialog.RadioGroupCriteria()->SetItemIndex(c.criteria);
        dialog.RadioGroupDirection()->SetItemIndex(c.direction);
        dialog.CheckBoxPromptReplace()->setChecked(c.confirmEach);
        dialog.CheckBoxPromptAtEnd()->setChecked(c.confirmAtEnd);
        dialog.BitBtnOk()->click();
    };
}

std::function<void(QDialog &)> Replace(const Choice &c)
{
    return [c](QDialog &form) {
        auto &dialog = static_cast<TFrmQVAReplace &>(form);
        ChooseField(dialog.ComboBoxField(), c.field);
        dialog.EditReplaceString()->setText(QString::fromStdString(c.replacement));
        dialog.RadioGroupDirection()->SetItemIndex(c.direction);
        dialog.CheckBoxPromptReplace()->setChecked(c.confirmEach);
        dialog.CheckBoxPromptAtEnd()->setChecked(c.confirmAtEnd);
        dialog.BitBtnOk()->click();
    };
}

class TableReplaceTest : public TableWindowFixture {
protected:
    static void SetUpTestSuite() { StartServer("QUVREPLACE", {40, 6, kOrders, 5}); }

    // Every test starts from the demo's own data: what a test committed is put back.
    void SetUp() override
    {
        TableWindowFixture::SetUp();
        SecondClient second(ServerEntry());
        TskTable &orders = second.Table("Orders");
        for (orders.First(); !orders.Eof(); orders.Next()) {
            ordersQuantity_.push_back(orders.FieldByName("Quantity")->AsString());
            ordersCustomer_.push_back(orders.FieldByName("CustNo")->AsString());
        }
        customersCountry_ = second.Column("Customers", "Country");
    }
    void TearDown() override
    {
        {
            SecondClient second(ServerEntry());
            Restore(second.Table("Orders"),
                    {{"Quantity", &ordersQuantity_}, {"CustNo", &ordersCustomer_}});
            Restore(second.Table("Customers"), {{"Country", &customersCountry_}});
        }
        TableWindowFixture::TearDown();
    }

    // Puts the values back into their fields, record by record in the table's default order.
    static void
    Restore(TskTable &table,
            const std::vector<std::pair<const char *, const std::vector<std::string> *>> &columns)
    {
        std::size_t i = 0;
        for (table.First(); !table.Eof(); table.Next(), ++i)
            for (const auto &[field, values] : columns)
                if (i < values->size() && table.FieldByName(field)->AsString() != (*values)[i]) {
                    table.Edit();
                    table.FieldByName(field)->SetAsString((*values)[i]);
                    table.Post();
                }
    }

    std::vector<std::string> ordersQuantity_;
    std::vector<std::string> ordersCustomer_;
    std::vector<std::string> customersCountry_;
};

TEST_F(TableReplaceTest, AnAnswerPerRecordChangesExactlyTheConfirmedRecords)
{
    ASSERT_EQ(ordersQuantity_.size(), static_cast<std::size_t>(kOrders));
    TFrmQVATable *window = Open("Orders");
    ASSERT_NE(window, nullptr);
    ReplaceAnswers answers;
    answers.Form = Replace({"Quantity", "", "77", scWholeWords, 2, true, true});
    // Yes, No, Yes, No, ... then All at the 601st record: every later record without asking.
    answers.PerHit = [](int i) { return i == 600 ? mrAll : i % 2 == 0 ? mrYes : mrNo; };
    window->MIReplace()->trigger();

    EXPECT_EQ(answers.Questions(), 601);
    EXPECT_EQ(answers.FirstQuestion(),
              QString::fromStdString("Replace \"" + ordersQuantity_[0] + "\" with \"77\" ?"));
    std::vector<std::string> expected = ordersQuantity_;
    int changed = 0;
    for (int i = 0; i < kOrders; ++i)
        if (i >= 600 || i % 2 == 0) {
            expected[static_cast<std::size_t>(i)] = "77";
            ++changed;
        }
    ASSERT_EQ(answers.Others().size(), 1u);
    EXPECT_EQ(answers.Others()[0].text, QString("Commit all \"%1\" replacements ?").arg(changed));
    EXPECT_EQ(answers.Others()[0].buttons, (TMsgDlgButtons{mbYes, mbNo}));
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Orders", "Quantity"), expected);
    EXPECT_EQ(window->Table()->State(), dsBrowse);
    EXPECT_EQ(ScreenCursor(), crDefault);
}

TEST_F(TableReplaceTest, CancelPartWayLeavesEveryRecordAsItWas)
{
    TFrmQVATable *window = Open("Orders");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    table->MoveBy(3);
    const std::string startOrder = table->FieldByName("OrderNo")->AsString();
    ReplaceAnswers answers;
    answers.Form = Replace({"Quantity", "", "77", scWholeWords, 2, true, true});
    answers.PerHit = [](int i) { return i < 700 ? mrYes : mrCancel; };
    window->MIReplace()->trigger();

    EXPECT_EQ(answers.Questions(), 701);
    EXPECT_TRUE(answers.Others().empty()); // silently
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Orders", "Quantity"), ordersQuantity_);
    // The window shows the records as they are, from where the user was.
    EXPECT_EQ(table->FieldByName("OrderNo")->AsString(), startOrder);
    EXPECT_EQ(table->FieldByName("Quantity")->AsString(), ordersQuantity_[3]);
    QAbstractItemModel *model = window->DBGridTable()->model();
    const int quantity = table->FieldByName("Quantity")->Index();
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_NE(model->index(row, quantity).data().toString(), "77") << row;
    EXPECT_FALSE(table->Database()->InTransaction());
}

TEST_F(TableReplaceTest, AServerFailurePartWayLeavesEveryRecordAsItWas)
{
    TFrmQVATable *window = Open("Orders");
    ASSERT_NE(window, nullptr);
    ReplaceAnswers answers;
    answers.Form = Replace({"Quantity", "", "77", scWholeWords, 2, false, false});
    std::atomic<int> modifies{0};
    server_->ObserveRequests([&modifies](std::uint32_t msgId, sk2server::TestHooks &hooks) {
        if (msgId == sknmRecordModify && ++modifies == 650) {
            hooks.failResult = 0x2501; // the post of the 650th record is refused
            hooks.failMessage = sknmRecordModify;
            hooks.failCount = 1;
        }
    });
    window->MIReplace()->trigger();
    server_->ObserveRequests(nullptr);

    EXPECT_GE(modifies.load(), 650);
    ASSERT_EQ(answers.Others().size(), 1u);
    EXPECT_EQ(answers.Others()[0].kind, DialogKind::ErrorBox);
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Orders", "Quantity"), ordersQuantity_);
    EXPECT_EQ(window->Table()->State(), dsBrowse);
    EXPECT_FALSE(window->Table()->Database()->InTransaction());
}

// CustNo is the first key field of the index in force: a changed record moves in the index,
// yet the run changes every record that matched when it began, each once.
TEST_F(TableReplaceTest, AReplaceOnTheIndexFieldTouchesEveryHitOnce)
{
    TFrmQVATable *window = Open("Orders");
    ASSERT_NE(window, nullptr);
    QComboBox *index = window->ComboBoxIndex();
    const int item = index->findText("CustNo;OrderDate");
    ASSERT_GE(item, 0);
    index->setCurrentIndex(item);
    emit index->activated(item);
    ASSERT_EQ(window->Table()->IndexFieldNames(), "CustNo;OrderDate");

    std::vector<std::string> expected = ordersCustomer_;
    int hits = 0;
    for (std::string &customer : expected)
        if (customer.rfind('1', 0) == 0) {
            customer = "19";
            ++hits;
        }
    ASSERT_GT(hits, 20);
    ReplaceAnswers answers;
    // The new value matches the search too: a record met twice would be counted twice.
    answers.Form = SearchAndReplace({"CustNo", "1", "19", scStartWith, 2, false, true});
    window->MISearchAndReplace()->trigger();

    ASSERT_EQ(answers.Others().size(), 1u);
    EXPECT_EQ(answers.Others()[0].text, QString("Commit all \"%1\" replacements ?").arg(hits));
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Orders", "CustNo"), expected);
}

// The new value takes the record out of the filter in force: it vanishes from the view, and
// the run still reaches every record that matched.
TEST_F(TableReplaceTest, RecordsThatLeaveTheFilterAreEachChangedOnce)
{
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TkbmMemTable *rows = window->TblFilters_();
    ASSERT_TRUE(rows->Locate("Field", Variant("Country"), 0));
    rows->Edit();
    rows->FieldByName("Kind")->SetAsInteger(1);
    rows->FieldByName("Filter")->SetAsString("Norway");
    rows->Post();
    window->Table()->SetFiltered(true);
    window->Table2()->SetFiltered(true);
    const auto norway = std::count(customersCountry_.begin(), customersCountry_.end(), "Norway");
    ASSERT_GT(norway, 1);

    ReplaceAnswers answers;
    answers.Form = SearchAndReplace({"Country", "Norway", "Sweden", scWholeWords, 2, false, true});
    window->MISearchAndReplace()->trigger();
    ASSERT_EQ(answers.Others().size(), 1u);
    EXPECT_EQ(answers.Others()[0].text, QString("Commit all \"%1\" replacements ?").arg(norway));
    EXPECT_TRUE(window->Table()->IsEmpty());
    std::vector<std::string> expected = customersCountry_;
    std::replace(expected.begin(), expected.end(), std::string("Norway"), std::string("Sweden"));
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Customers", "Country"), expected);
}

// The user's unposted change is posted before the run starts: the run's rollback does not take
// it along.
TEST_F(TableReplaceTest, TheUsersPendingEditSurvivesARunThatIsRolledBack)
{
    TFrmQVATable *window = Open("Orders");
    ASSERT_NE(window, nullptr);
    TDBGrid *grid = window->DBGridTable();
    TskTable *table = window->Table();
    grid->setFocus();
    table->MoveBy(2);
    grid->SetSelectedField(table->FieldByName("CustNo"));
    Key(grid, Qt::Key_F2);
    ASSERT_NE(grid->Editor(), nullptr);
    grid->Editor()->selectAll();
    Type(grid, "33");
    ASSERT_EQ(table->State(), dsEdit);

    ReplaceAnswers answers;
    answers.Form = Replace({"Quantity", "", "77", scWholeWords, 2, false, true});
    answers.AtEnd = mrNo;
    window->MIReplace()->trigger();

    ASSERT_EQ(answers.Others().size(), 1u);
    EXPECT_EQ(answers.Others()[0].text, QString("Commit all \"%1\" replacements ?").arg(kOrders));
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Orders", "Quantity"), ordersQuantity_);
    std::vector<std::string> expected = ordersCustomer_;
    expected[2] = "33";
    EXPECT_EQ(second.Column("Orders", "CustNo"), expected);
}

TEST_F(TableReplaceTest, NoChangeEndsWithItsMessageAndChangesNothing)
{
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    {
        ReplaceAnswers answers;
        answers.Form = SearchAndReplace({"Country", "Atlantis", "x", scExists, 2, false, true});
        window->MISearchAndReplace()->trigger();
        ASSERT_EQ(answers.Others().size(), 1u);
        EXPECT_EQ(answers.Others()[0].type, mtInformation);
        EXPECT_EQ(answers.Others()[0].text, "There were no occurences of \"Atlantis\" !");
    }
    {
        // An empty search text starts no text.
        ReplaceAnswers answers;
        answers.Form = SearchAndReplace({"Country", "", "x", scStartWith, 2, false, true});
        window->MISearchAndReplace()->trigger();
        ASSERT_EQ(answers.Others().size(), 1u);
        EXPECT_EQ(answers.Others()[0].text, "There were no occurences of \"\" !");
    }
    {
        ReplaceAnswers answers;
        answers.Form = Replace({"Country", "", "x", scWholeWords, 2, true, true});
        answers.PerHit = [](int) { return mrNo; };
        window->MIReplace()->trigger();
        EXPECT_EQ(answers.Questions(), 40);
        ASSERT_EQ(answers.Others().size(), 1u);
        EXPECT_EQ(answers.Others()[0].text, "All replacements have been canceled !");
    }
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Customers", "Country"), customersCountry_);
}

TEST_F(TableReplaceTest, TheDirectionDecidesTheRecordsAndTheWholeValueIsReplaced)
{
    TFrmQVATable *window = Open("Customers");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    SecondClient second(ServerEntry());

    // Forward from the last record: only that record.
    table->Last();
    {
        ReplaceAnswers answers;
        answers.Form = Replace({"Country", "", "Iceland", scWholeWords, 1, false, false});
        window->MIReplace()->trigger();
    }
    std::vector<std::string> expected = customersCountry_;
    expected.back() = "Iceland";
    EXPECT_EQ(second.Column("Customers", "Country"), expected);

    // Backward from the third record: the third, second and first.
    table->First();
    table->MoveBy(2);
    {
        ReplaceAnswers answers;
        // Exists "a" in "Norway" leaves "x": the whole value is replaced, not the part.
        answers.Form = SearchAndReplace({"Country", "A", "x", scExists, 0, false, false});
        window->MISearchAndReplace()->trigger();
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (expected[i].find_first_of("aA") != std::string::npos)
            expected[i] = "x";
    EXPECT_EQ(second.Column("Customers", "Country"), expected);
}

TEST_F(TableReplaceTest, AValueTheFieldCannotTakeChangesNothingAndIsReported)
{
    TFrmQVATable *window = Open("Orders");
    ASSERT_NE(window, nullptr);
    ReplaceAnswers answers;
    answers.Form = Replace({"Quantity", "", "many", scWholeWords, 2, false, false});
    window->MIReplace()->trigger();
    ASSERT_EQ(answers.Others().size(), 1u);
    EXPECT_EQ(answers.Others()[0].kind, DialogKind::ErrorBox);
    EXPECT_EQ(window->Table()->State(), dsBrowse);
    SecondClient second(ServerEntry());
    EXPECT_EQ(second.Column("Orders", "Quantity"), ordersQuantity_);
}

// Pictures, rich text and byte fields have no text form to replace with; the search offers
// every visible, writable field.
TEST_F(TableReplaceTest, FieldsWithoutATextFormAreNotOffered)
{
    TFrmQVATable *window = Open("Products");
    ASSERT_NE(window, nullptr);
    window->DBGridTable()->SetSelectedField(window->Table()->FieldByName("Price"));
    std::vector<std::string> replaceFields, searchReplaceFields;
    ReplaceAnswers answers;
    answers.Form = [&](QDialog &form) {
        auto &dialog = static_cast<TFrmQVAReplace &>(form);
        // The grid's column is preselected and "Replace" enabled for it.
        EXPECT_EQ(TQVAFieldDialog::FieldItemName(dialog.ComboBoxField()), "Price");
        EXPECT_TRUE(dialog.BitBtnOk()->isEnabled());
        EXPECT_EQ(dialog.BitBtnCancel()->text(), "Fortryd");
        // Both dialogs open with nothing checked.
        EXPECT_FALSE(dialog.CheckBoxPromptReplace()->isChecked());
        EXPECT_FALSE(dialog.CheckBoxPromptAtEnd()->isChecked());
        replaceFields = FieldNames(dialog.ComboBoxField());
    };
    window->MIReplace()->trigger();
    answers.Form = [&](QDialog &form) {
        auto &dialog = static_cast<TFrmQVASearchReplace &>(form);
        EXPECT_FALSE(dialog.BitBtnOk()->isEnabled());
        EXPECT_FALSE(dialog.CheckBoxCaseSensitive()->isChecked());
        EXPECT_FALSE(dialog.CheckBoxPromptReplace()->isChecked());
        EXPECT_FALSE(dialog.CheckBoxPromptAtEnd()->isChecked());
        dialog.EditReplaceString()->setText("1");
        EXPECT_TRUE(dialog.BitBtnOk()->isEnabled());
        searchReplaceFields = FieldNames(dialog.ComboBoxField());
    };
    window->MISearchAndReplace()->trigger();
    const std::vector<std::string> text = {"ProdNo", "Name",     "Price",        "Weight", "Stock",
                                           "Grade",  "Category", "Discontinued", "Added"};
    EXPECT_EQ(replaceFields, text);
    EXPECT_EQ(searchReplaceFields, text);
}

} // namespace
