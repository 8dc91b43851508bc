// The table window against a real sk2server: text the table's code page cannot hold, typed into
// a text field or a memo (the field view's edit and memo, a grid cell, the text editor), is
// refused when it is to be stored, with a message naming the field and the first character the
// code page lacks. Nothing reaches the server, the text stays where the user typed it, and put
// right it is stored as typed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "QVAFieldCommands.h"
#include "QVAFieldDialog.h"
#include "QVALocate.h"
#include "QVAReplace.h"
#include "QVASearch.h"
#include "QVASearchReplace.h"
#include "ZLEditTXT.h"
#include "gui/DBCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

// Types Text into Widget one character at a time, as a keyboard that has them would: each key
// brings its character whatever its key code.
void TypeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void SelectAll(QWidget *widget)
{
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
}

// The dialog's field list on Field.
void ChooseField(QComboBox *fields, const std::string &field)
{
    for (int i = 0; i < fields->count(); ++i) {
        fields->setCurrentIndex(i);
        if (TQVAFieldDialog::FieldItemName(fields) == field)
            return;
    }
    FAIL() << "no field " << field;
}

class TableCodePageTest : public TableWindowFixture {
protected:
    static void SetUpTestSuite() { StartServer("QUVCODEPAGE", {20, 5, 5, 0}); }
    static void TearDownTestSuite()
    {
        FreeLocateForm();
        TableWindowFixture::TearDownTestSuite();
    }

    void SetUp() override
    {
        TableWindowFixture::SetUp();
        window_ = Open("Customers");
        ASSERT_NE(window_, nullptr);
        table_ = window_->Table();
        table_->Next();
        custNo_ = table_->FieldByName("CustNo")->AsInteger();
    }

    // The field's value as the server holds it, read by a second client.
    std::string Stored(const char *field)
    {
        SecondClient second(ServerEntry());
        TskTable &read = second.Table("Customers");
        EXPECT_TRUE(read.Locate("CustNo", Variant(custNo_), 0));
        return read.FieldByName(field)->AsString();
    }

    void Post() { window_->DBNavigatorTable()->Button(nbPost)->click(); }

    TFrmQVATable *window_ = nullptr;
    TskTable *table_ = nullptr;
    std::int32_t custNo_ = 0;
};

const std::string kCityRefused =
    "Field 'City': the character U+0141 cannot be stored in the ANSI code page";
const std::string kNotesRefused =
    "Field 'Notes': the character U+2713 cannot be stored in the ANSI code page";

TEST_F(TableCodePageTest, TheFieldViewsEditRefusesAtThePostAndKeepsTheText)
{
    ScriptedDialogs dialogs;
    window_->MIToggleGrid_FieldsClick();
    const std::string before = Stored("City");
    auto *edit = qobject_cast<TDBEdit *>(window_->FieldControl(table_->FieldByName("City")));
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    SelectAll(edit);
    TypeText(edit, QStringLiteral("\u0141\u00F3d\u017A"));
    ASSERT_EQ(table_->State(), dsEdit);

    dialogs.ThenResult(mrOk); // the error box
    Post();
    EXPECT_EQ(ErrorBoxes(dialogs), std::vector<std::string>{kCityRefused});
    EXPECT_EQ(table_->State(), dsEdit);
    EXPECT_EQ(edit->text(), QStringLiteral("\u0141\u00F3d\u017A"));
    EXPECT_EQ(Stored("City"), before);

    // Put right, it goes in as typed: the letters the code page has are kept.
    SelectAll(edit);
    TypeText(edit, QStringLiteral("L\u00F3dz"));
    Post();
    EXPECT_EQ(table_->State(), dsBrowse);
    EXPECT_EQ(Stored("City"), "L\xF3\x64z");
    EXPECT_EQ(ErrorBoxes(dialogs).size(), 1u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableCodePageTest, TheFieldViewsMemoRefusesAtThePostAndKeepsTheText)
{
    ScriptedDialogs dialogs;
    window_->MIToggleGrid_FieldsClick();
    const std::string before = Stored("Notes");
    auto *memo = qobject_cast<TDBMemo *>(window_->FieldControl(table_->FieldByName("Notes")));
    ASSERT_NE(memo, nullptr);
    memo->setFocus();
    SelectAll(memo);
    TypeText(memo, QStringLiteral("checked \u2713"));
    ASSERT_EQ(table_->State(), dsEdit);

    dialogs.ThenResult(mrOk); // the error box
    Post();
    EXPECT_EQ(ErrorBoxes(dialogs), std::vector<std::string>{kNotesRefused});
    EXPECT_EQ(table_->State(), dsEdit);
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("checked \u2713"));
    EXPECT_EQ(Stored("Notes"), before);

    SelectAll(memo);
    TypeText(memo, QStringLiteral("checked \u20AC"));
    Post();
    EXPECT_EQ(table_->State(), dsBrowse);
    EXPECT_EQ(Stored("Notes"), "checked \x80");
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(TableCodePageTest, AGridCellRefusesWhenEnterPostsIt)
{
    ScriptedDialogs dialogs;
    const std::string before = Stored("City");
    TDBGrid *grid = window_->DBGridTable();
    grid->setFocus();
    grid->SetSelectedField(table_->FieldByName("City"));
    Key(grid, Qt::Key_F2);
    ASSERT_NE(grid->Editor(), nullptr);
    grid->Editor()->clear();
    TypeText(grid->Editor(), QStringLiteral("\u0141\u00F3d\u017A"));
    dialogs.ThenResult(mrOk); // the error box
    Key(grid, Qt::Key_Return);
    EXPECT_EQ(ErrorBoxes(dialogs), std::vector<std::string>{kCityRefused});
    EXPECT_EQ(table_->State(), dsEdit);
    ASSERT_NE(grid->Editor(), nullptr);
    EXPECT_EQ(grid->Editor()->text(), QStringLiteral("\u0141\u00F3d\u017A"));
    EXPECT_EQ(Stored("City"), before);

    grid->Editor()->clear();
    TypeText(grid->Editor(), QStringLiteral("Lodz"));
    Key(grid, Qt::Key_Return);
    EXPECT_EQ(table_->State(), dsBrowse);
    EXPECT_EQ(Stored("City"), "Lodz");
    EXPECT_TRUE(dialogs.Problems().empty());
}

// The memo's text editor gives the text back to the user after the refusal.
TEST_F(TableCodePageTest, TheTextEditorRefusesAndGivesTheTextBack)
{
    ScriptedDialogs dialogs;
    window_->MIToggleGrid_FieldsClick();
    const std::string before = Stored("Notes");
    QWidget *memo = window_->FieldControl(table_->FieldByName("Notes"));
    ASSERT_NE(memo, nullptr);
    memo->setFocus();
    TQVAFieldCommands *commands = window_->FieldCommands();
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    const QString text = QStringLiteral("first line\nchecked \u2713");
    dialogs.Then(DialogAnswer::WithForm(
        [&](QDialog &editor) { static_cast<TFrmZLEditTXT &>(editor).SetLines(text); }, mrOk));
    dialogs.ThenResult(mrOk); // the error box
    QString given;
    dialogs.Then(DialogAnswer::WithForm(
        [&](QDialog &editor) { given = static_cast<TFrmZLEditTXT &>(editor).Lines(); }, mrCancel));
    commands->PopupMenuText()->findChild<QAction *>("MITextEdit")->trigger();
    EXPECT_EQ(ErrorBoxes(dialogs), std::vector<std::string>{kNotesRefused});
    EXPECT_EQ(given, text);
    EXPECT_EQ(Stored("Notes"), before);
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

// "Replace ..." refuses such a replacement before it changes any record.
TEST_F(TableCodePageTest, AReplacementTheCodePageCannotHoldChangesNoRecord)
{
    ScriptedDialogs dialogs;
    const std::vector<std::string> before = SecondClient(ServerEntry()).Column("Customers", "City");
    dialogs.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &dialog = static_cast<TFrmQVAReplace &>(form);
        QComboBox *fields = dialog.ComboBoxField();
        for (int i = 0; i < fields->count(); ++i) {
            fields->setCurrentIndex(i);
            if (TQVAFieldDialog::FieldItemName(fields) == "City")
                break;
        }
        ASSERT_EQ(TQVAFieldDialog::FieldItemName(fields), "City");
        dialog.EditReplaceString()->setText(QStringLiteral("\u0141\u00F3d\u017A"));
        dialog.BitBtnOk()->click();
    }));
    dialogs.ThenResult(mrOk); // the error box
    window_->MIReplace()->trigger();
    EXPECT_EQ(ErrorBoxes(dialogs), std::vector<std::string>{kCityRefused});
    EXPECT_EQ(table_->State(), dsBrowse);
    EXPECT_EQ(SecondClient(ServerEntry()).Column("Customers", "City"), before);
    EXPECT_EQ(dialogs.Pending(), 0u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

// A search, a search and replace and an incremental locate are refused, with the message the
// field gives, when their text holds a character the code page lacks. With '?' in the place of
// that character they would look for another text: here a record that holds "?\xF3d?" would be
// found, or replaced.
TEST_F(TableCodePageTest, SearchReplaceAndLocateTextsTheCodePageCannotHoldAreRefused)
{
    const QString lodz = QStringLiteral("\u0141\u00F3d\u017A");
    struct Case {
        const char *name;
        std::function<void(ScriptedDialogs &, TFrmQVATable *)> run;
        std::string refused;
    };
    const Case cases[] = {
        {"Search",
         [&](ScriptedDialogs &dialogs, TFrmQVATable *window) {
             dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
                 auto &dialog = static_cast<TFrmQVASearch &>(form);
                 ChooseField(dialog.ComboBoxField(), "City");
                 dialog.EditSearchString()->setText(lodz);
                 dialog.RadioGroupCriteria()->SetItemIndex(scWholeWords);
                 dialog.RadioGroupDirection()->SetItemIndex(2);
                 dialog.BitBtnOk()->click();
             }));
             dialogs.ThenResult(mrOk); // the error box
             window->MISearch()->trigger();
         },
         kCityRefused},
        {"Search and replace",
         [&](ScriptedDialogs &dialogs, TFrmQVATable *window) {
             dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
                 auto &dialog = static_cast<TFrmQVASearchReplace &>(form);
                 ChooseField(dialog.ComboBoxField(), "City");
                 dialog.EditSearchString()->setText(lodz);
                 dialog.EditReplaceString()->setText(QStringLiteral("Lodz"));
                 dialog.RadioGroupCriteria()->SetItemIndex(scWholeWords);
                 dialog.RadioGroupDirection()->SetItemIndex(2);
                 dialog.BitBtnOk()->click();
             }));
             dialogs.ThenResult(mrOk); // the error box
             window->MISearchAndReplace()->trigger();
         },
         kCityRefused},
        // The locate popup shows what is typed in lower case.
        {"Incremental locate",
         [&](ScriptedDialogs &dialogs, TFrmQVATable *window) {
             QApplication::setActiveWindow(window);
             TDBGrid *grid = window->DBGridTable();
             grid->setFocus();
             grid->SetSelectedField(window->Table()->FieldByName("City"));
             QTest::keyClick(grid, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
             ASSERT_NE(FrmQVALocate, nullptr);
             ASSERT_EQ(FrmQVALocate->EditLocate()->text(), QStringLiteral("l"));
             FrmQVALocate->EditLocate()->clear();
             dialogs.ThenResult(mrOk); // the error box
             TypeText(FrmQVALocate->EditLocate(), lodz);
             // The refusal ends the locate: the rest of the text looks for nothing more.
             EXPECT_FALSE(FrmQVALocate->isVisible());
             FrmQVALocate->hide();
         },
         "Field 'City': the character U+0142 cannot be stored in the ANSI code page"},
    };
    // The record that a search for "?\xF3d?" finds, away from the current one.
    const std::string question = "?\xF3\x64?";
    {
        SecondClient second(ServerEntry());
        TskTable &theirs = second.Table("Customers");
        theirs.Last();
        theirs.Edit();
        theirs.FieldByName("City")->SetAsString(question);
        theirs.Post();
    }
    table_->Refresh();
    const std::vector<std::string> before = SecondClient(ServerEntry()).Column("Customers", "City");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDialogs dialogs;
        table_->First();
        const std::string custNo = table_->FieldByName("CustNo")->AsString();
        c.run(dialogs, window_);
        EXPECT_EQ(ErrorBoxes(dialogs), std::vector<std::string>{c.refused});
        EXPECT_EQ(table_->FieldByName("CustNo")->AsString(), custNo);
        EXPECT_EQ(table_->State(), dsBrowse);
        EXPECT_EQ(SecondClient(ServerEntry()).Column("Customers", "City"), before);
        EXPECT_EQ(dialogs.Pending(), 0u);
        EXPECT_TRUE(dialogs.Problems().empty());
    }
    EXPECT_NE(window_->LastSearchText(), question);
}

} // namespace
