// The rich-text field editor on its own: its actions, a tool bar that follows the caret without
// changing the text, the format commands on the selection or on new text, the close query over
// RTF content, files, the paste state and printing; documents of other editors kept whole
// through an edit, and the question before storing one that cannot be.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextList>
#include <QTextTable>

#include "ZLEditRTF.h"
#include "editor_test_support.h"
#include "fixture_files.h"
#include "gui/FileIo.h"
#include "gui/QtTestApplication.h"
#include "gui/RichText.h"
#include "gui/ScriptedDialogs.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Two paragraphs: "plain bold big" (bold in the middle, "big" 20 points in Courier New), then
// "second line".
const char *const kSample = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}{\\f1 Courier New;}}"
                            "\\f0\\fs20 plain {\\b bold} {\\f1\\fs40 big}\\par second line}";

// Fixture that gives each test a fresh editor and a temporary folder. Tests that loop over cases
// call SetUp again at the top of each round, so every case starts from a new editor. The folder is
// a member made once per test, so files written in one round are still there in the next.
class RichTextEditor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Assigning to the unique_ptr deletes the previous editor, if there was one, and puts the
        // new one in its place.
        editor = std::make_unique<TFrmZLEditRTF>();
        // The control is looked up again after every SetUp, so edit points at the current editor's
        // control and not at the one just replaced.
        edit = editor->RichEditRTF();
    }
    // Looks the action up by its object name, so a test can reach any action without it being a
    // member of the form.
    QAction *action(const char *name) const { return ActionNamed(*editor, name); }
    // Every file a test writes goes under the temporary folder, and is removed when the folder is
    // destroyed at the end of the test.
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The caller's part: fill, then run the change handlers once.
    void load(const char *rtf)
    {
        // The tests check modified() right after a load and expect it to be false, so filling the
        // field and running both handlers must not count as a change.
        editor->LoadLines(rtf);
        editor->RichEditRTFChange();
        editor->RichEditRTFSelectionChange();
    }
    // Selects the first occurrence of Text (or puts the caret at its start when Select is
    // false).
    void select(const QString &text, bool selectIt = true)
    {
        // indexOf gives -1 when the text is missing. ASSERT inside a void helper only leaves the
        // helper, so the test goes on with the old cursor but is already marked failed.
        int at = static_cast<int>(edit->toPlainText().indexOf(text));
        ASSERT_GE(at, 0) << text.toStdString();
        QTextCursor cursor = edit->textCursor();
        // The anchor goes to the start of the text, and KeepAnchor then stretches the selection to
        // its end. For "plain" in kSample the selection is positions 0 to 5.
        cursor.setPosition(at);
        if (selectIt)
            cursor.setPosition(at + static_cast<int>(text.size()), QTextCursor::KeepAnchor);
        edit->setTextCursor(cursor);
    }
    // The character format of the first character of Text.
    QTextCharFormat formatOf(const QString &text) const
    {
        // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        int at = static_cast<int>(edit->toPlainText().indexOf(text));
        EXPECT_GE(at, 0) << text.toStdString();
        QTextCursor cursor(edit->document());
        // A cursor reports the format of the character just before its position, so at + 1 reads
        // the first character of the text and not the last one before it.
        cursor.setPosition(at + 1);
        return cursor.charFormat();
    }
    // Modified state is read from the second status panel's text, the same place a user sees it.
    bool modified() const { return editor->StatusBarPanel(1)->text() == "Modified"; }

    // Created once per test and kept across the SetUp calls made inside loops.
    QTemporaryDir dir;
    std::unique_ptr<TFrmZLEditRTF> editor;
    QTextEdit *edit = nullptr;
};

TEST_F(RichTextEditor, HasTheActionsOfItsMenusAndToolBar)
{
    // Each row lists the object name, then the caption with its & accelerator, the hint and the
    // shortcut text, which is empty where the action has no shortcut.
    const ActionCase cases[] = {
        {"ActionEditUndo", "&Undo", "Undo last action", "Alt+Backspace"},
        {"ActionEditCut", "Cu&t", "Copy selected text to the clipboard and delete it", "Ctrl+Del"},
        {"ActionEditCopy", "&Copy", "Copy selected text to the clipboard", "Ctrl+Ins"},
        {"ActionEditPaste", "&Paste", "Paste text placed in the clipboard into the document",
         "Shift+Ins"},
        {"ActionFileNew", "&New", "Empty entire document", ""},
        {"ActionFileOpen", "&Open ...", "Open external file into document", "F3"},
        {"ActionFileSaveAs", "&Save as ...", "Save document to external file", "F2"},
        {"ActionFilePrint", "&Print ...", "Print the document", "Ctrl+P"},
        {"ActionFileExit", "&Exit", "Save changes and exit", "Alt+F4"},
        {"ActionFormatFont", "&Font ...", "Opens the font dialog", ""},
        {"ActionFormatFontName", "Font name", "Select a fontface for the current selected text",
         ""},
        {"ActionFormatFontSize", "Font size", "Select a font size for the current selected text",
         ""},
        {"ActionFormatColor", "C&olor ...", "Sets the color of the selected text", ""},
        {"ActionFormatBGColor", "&Document color ...",
         "Sets the background color of the entire document", ""},
        {"ActionFormatBold", "&Bold", "Sets the selected text to bold", "Ctrl+B"},
        {"ActionFormatItalic", "&Italic", "Sets the selected text to italic", "Ctrl+I"},
        {"ActionFormatUnderLine", "&Under line", "Sets the selected text to underline", "Ctrl+U"},
        {"ActionFormatStrikeOut", "&Strike out", "Sets the selected text to strikeout", ""},
        {"ActionFormatAlignLeft", "&Left align", "Left align the current line", ""},
        {"ActionFormatAlignCenter", "&Center align", "Center align the current line", ""},
        {"ActionFormatAlignRight", "&Right align", "Right align the current line", ""},
        {"ActionFormatBullets", "Bulle&ts", "Toggles bullets indents on the current line", ""},
    };
    ExpectActions(*editor, cases);
    // A fresh editor's caption stops at the opening bracket, with no field name after it.
    EXPECT_EQ(editor->windowTitle(), "Edit blobfield [");
    // "-" entries stand for separators between groups of menu items.
    EXPECT_THAT(MenuTexts(*editor, "MMFormat"),
                ElementsAre("&Font ...", "C&olor ...", "&Document color ...", "-", "&Bold",
                            "&Italic", "&Under line", "&Strike out", "-", "&Left align",
                            "&Center align", "&Right align", "-", "Bulle&ts"));
    // The bracketed entries are the ComboBoxFonts and EditFontSize widgets that sit in the tool
    // bar between the actions.
    EXPECT_THAT(ToolBarTexts(*editor, "ToolBarRTF"),
                ElementsAre("&New", "&Open ...", "&Save as ...", "&Print ...", "-", "Cu&t", "&Copy",
                            "&Paste", "&Undo", "-", "[ComboBoxFonts]", "[EditFontSize]",
                            "C&olor ...", "-", "&Bold", "&Italic", "&Under line", "&Strike out",
                            "-", "&Left align", "&Center align", "&Right align", "-", "Bulle&ts"));
    // With nothing loaded yet, the caret's paragraph already reports left alignment.
    EXPECT_TRUE(action("ActionFormatAlignLeft")->isChecked());
    EXPECT_EQ(editor->ComboBoxFonts()->toolTip(),
              "Select a fontface for the current selected text");
    // New text starts in the window's font, Arial at 11 pixels: 8 points.
    EXPECT_EQ(editor->EditFontSize()->value(), 8);
    // The char format is compared with exactly 8.0, so new text starts at a whole number of
    // points, the same value the spin box shows.
    EXPECT_EQ(edit->currentCharFormat().fontPointSize(), 8.0);
}

TEST_F(RichTextEditor, TheToolBarFollowsTheCaretWithoutChangingTheText)
{
    // kSample's \fs20 and \fs40 are in half points, so "plain" and "bold" are 10 points and "big"
    // is 20.
    load(kSample);
    EXPECT_FALSE(modified());
    struct Case {
        const char *at;
        bool bold;
        int size;
        const char *family;
    };
    // Only the caret is placed, at the start of each string. The format shown is that of the
    // character before the caret: "old" puts it after the b of "bold" (bold, 10), "ig" after the b
    // of "big" (Courier New, 20), "lain" after the p of "plain" (Arial, 10).
    const Case cases[] = {
        {"old", true, 10, "Arial"},
        {"ig", false, 20, "Courier New"},
        {"lain", false, 10, "Arial"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        // false: the caret is placed with no selection, the way a user clicks into the text.
        select(QString::fromLatin1(c.at), false);
        EXPECT_EQ(action("ActionFormatBold")->isChecked(), c.bold);
        EXPECT_EQ(editor->EditFontSize()->value(), c.size);
        QString shown = editor->ComboBoxFonts()->currentText();
        // Where the font itself is missing, the face that stands in for it shows.
        EXPECT_TRUE(shown == c.family || shown == QFontInfo(QFont(c.family)).family())
            << shown.toStdString();
        // Following the caret applies nothing: the text and its formats stay.
        EXPECT_FALSE(modified());
        // Checked again in every round, so a tool bar update that wrote back into the text would
        // show up at once.
        EXPECT_EQ(formatOf("big").fontPointSize(), 20.0);
        EXPECT_EQ(formatOf("plain").fontWeight(), QFont::Normal);
    }
    select(QStringLiteral("second"), false);
    EXPECT_EQ(editor->StatusBarPanel(0)->text(), "Line:   2   Col:   1");
    select(QStringLiteral("line"), false);
    EXPECT_EQ(editor->StatusBarPanel(0)->text(), "Line:   2   Col:   8");
}

TEST_F(RichTextEditor, StyleCommandsToggleTheSelectionAndShowTheirState)
{
    struct Case {
        const char *action;
        std::function<bool(const QTextCharFormat &)> has;
    };
    // A weight of 600 is QFont::DemiBold, so any weight from demibold up counts as bold.
    const Case cases[] = {
        {"ActionFormatBold", [](const QTextCharFormat &f) { return f.fontWeight() >= 600; }},
        {"ActionFormatItalic", [](const QTextCharFormat &f) { return f.fontItalic(); }},
        {"ActionFormatUnderLine", [](const QTextCharFormat &f) { return f.fontUnderline(); }},
        {"ActionFormatStrikeOut", [](const QTextCharFormat &f) { return f.fontStrikeOut(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        // A new editor for each style, so a style left on by one round cannot show up in the next.
        SetUp();
        load(kSample);
        select(QStringLiteral("second"));
        // The first trigger switches the style on for the selection, and the second one at 198
        // switches it off again.
        action(c.action)->trigger();
        EXPECT_TRUE(c.has(formatOf("second")));
        // The selection ends at the end of "second", so "line" in the same paragraph must stay as
        // it was.
        EXPECT_FALSE(c.has(formatOf("line")));
        EXPECT_TRUE(action(c.action)->isChecked());
        EXPECT_TRUE(modified());
        action(c.action)->trigger();
        EXPECT_FALSE(c.has(formatOf("second")));
        EXPECT_FALSE(action(c.action)->isChecked());
    }
    // The style reaches the field's RTF.
    load(kSample);
    select(QStringLiteral("second"));
    action("ActionFormatItalic")->trigger();
    QTextDocument back;
    // Reads the stored RTF into a separate document, so the check sees what the field would get
    // and not what the control holds.
    ReadRtf(editor->SaveLines(), back);
    QTextCursor cursor(&back);
    // The + 1 reads the first character of "second", for the same reason as in formatOf.
    cursor.setPosition(static_cast<int>(back.toPlainText().indexOf("second")) + 1);
    EXPECT_TRUE(cursor.charFormat().fontItalic());
}

TEST_F(RichTextEditor, WithoutASelectionFontNameAndSizeApplyToNewText)
{
    load(kSample);
    // Places the caret in the second paragraph, then moves it to the end of the document, so no
    // text is selected when the font changes.
    select(QStringLiteral("second line"), false);
    QTextCursor cursor = edit->textCursor();
    cursor.movePosition(QTextCursor::End);
    edit->setTextCursor(cursor);
    QComboBox *fonts = editor->ComboBoxFonts();
    // A second entry is needed so that a font other than the current one can be picked.
    ASSERT_GT(fonts->count(), 1);
    // Takes entry 1 when entry 0 is current, and entry 0 otherwise, so other is never the entry
    // already shown.
    const QString other = fonts->itemText(fonts->currentIndex() == 0 ? 1 : 0);
    fonts->setCurrentIndex(fonts->findText(other));
    editor->EditFontSize()->setValue(30);
    // With no selection nothing in the text changes, yet the new font and size count as a change.
    EXPECT_TRUE(modified());
    edit->insertPlainText(QStringLiteral(" typed"));
    // The typed text takes the font and size chosen beforehand.
    QTextCharFormat typed = formatOf(" typed");
    EXPECT_EQ(typed.fontFamilies().toStringList().value(0), other);
    EXPECT_EQ(typed.fontPointSize(), 30.0);
    // The text that was there keeps its font.
    EXPECT_EQ(formatOf("second").fontPointSize(), 10.0);
    EXPECT_NE(formatOf("second").fontFamilies().toStringList().value(0), other);
}

TEST_F(RichTextEditor, FontSizeAppliesToTheSelection)
{
    load(kSample);
    select(QStringLiteral("plain"));
    // With a selection, the size goes only to the selected text. "bold", next to it, keeps its 10
    // points.
    editor->EditFontSize()->setValue(16);
    EXPECT_EQ(formatOf("plain").fontPointSize(), 16.0);
    EXPECT_EQ(formatOf("bold").fontPointSize(), 10.0);
    // The box never holds a size that is no size.
    editor->EditFontSize()->setValue(0);
    EXPECT_EQ(editor->EditFontSize()->value(), 1);
    EXPECT_EQ(editor->EditFontSize()->maximum(), 999);
}

TEST_F(RichTextEditor, FontAndColourDialogsStartFromTheTextAndApplyTheChoice)
{
    load(kSample);
    select(QStringLiteral("big"));
    // The answers are used in the order they are queued: a font for the font dialog, a colour for
    // the first colour dialog, then Cancel for the second.
    ScriptedDialogs script;
    QFont chosen(QStringLiteral("Times New Roman"));
    chosen.setPointSize(18);
    chosen.setItalic(true);
    script.Then(DialogAnswer::ChooseFont(chosen));
    script.Then(DialogAnswer::ChooseColor(QColor(200, 0, 0)));
    script.Then(DialogAnswer::Cancel());
    action("ActionFormatFont")->trigger();
    action("ActionFormatColor")->trigger();
    select(QStringLiteral("plain"));
    action("ActionFormatColor")->trigger(); // cancelled: nothing changes
    ASSERT_EQ(script.Shown().size(), 3u);
    // The font dialog opens with the font of the selection, which is "big" at Courier New 20, and
    // not with the window's font.
    EXPECT_EQ(script.Shown()[0].font.family(), "Courier New");
    EXPECT_EQ(script.Shown()[0].font.pointSize(), 20);
    // "big" has no colour of its own in kSample, and the colour dialog opens at black.
    EXPECT_EQ(script.Shown()[1].color, QColor(Qt::black));
    QTextCharFormat big = formatOf("big");
    EXPECT_EQ(big.fontFamilies().toStringList().value(0), "Times New Roman");
    EXPECT_EQ(big.fontPointSize(), 18.0);
    EXPECT_TRUE(big.fontItalic());
    EXPECT_EQ(big.foreground().color(), QColor(200, 0, 0));
    // The cancelled dialog left "plain" with no foreground brush at all, not even black.
    EXPECT_EQ(formatOf("plain").foreground().style(), Qt::NoBrush);
    // After the second select the tool bar shows the size of "plain", 10 points, and not the 18
    // just chosen for "big".
    EXPECT_EQ(editor->EditFontSize()->value(), 10); // the tool bar followed
}

TEST_F(RichTextEditor, TheDocumentColourIsTheControlsAndNotStored)
{
    load(kSample);
    const std::string before = editor->SaveLines();
    ScriptedDialogs script;
    script.Then(DialogAnswer::ChooseColor(QColor(10, 20, 30)));
    action("ActionFormatBGColor")->trigger();
    // The chosen colour goes to the control's Base palette role, the background of the edit area.
    EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(10, 20, 30));
    // The stored RTF is byte for byte the same as before, and no colour table entry for the chosen
    // colour appears in it.
    EXPECT_EQ(editor->SaveLines(), before);
    EXPECT_THAT(editor->SaveLines(), Not(HasSubstr("\\red10\\green20\\blue30")));
}

TEST_F(RichTextEditor, AlignmentAndBulletsApplyToTheSelectedParagraphs)
{
    // Three paragraphs, so the third can show that a selection over the first two leaves it alone.
    load("{\\rtf1 one\\par two\\par three}");
    // toPlainText puts "\n" between paragraphs, so this selection starts in the first paragraph
    // and ends inside the second.
    select(QStringLiteral("one\ntwo"));
    action("ActionFormatAlignCenter")->trigger();
    EXPECT_EQ(edit->document()->findBlockByNumber(0).blockFormat().alignment(), Qt::AlignHCenter);
    EXPECT_EQ(edit->document()->findBlockByNumber(1).blockFormat().alignment(), Qt::AlignHCenter);
    EXPECT_NE(edit->document()->findBlockByNumber(2).blockFormat().alignment(), Qt::AlignHCenter);
    // The alignment actions work as a group: checking center leaves left unchecked.
    EXPECT_TRUE(action("ActionFormatAlignCenter")->isChecked());
    EXPECT_FALSE(action("ActionFormatAlignLeft")->isChecked());

    // The selection is still the one over the first two paragraphs, so bullets go on both of them.
    action("ActionFormatBullets")->trigger();
    EXPECT_TRUE(action("ActionFormatBullets")->isChecked());
    QTextList *list = edit->document()->findBlockByNumber(0).textList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->format().style(), QTextListFormat::ListDisc);
    // Both paragraphs share one list and not one list each, and the third has none.
    EXPECT_EQ(edit->document()->findBlockByNumber(1).textList(), list);
    EXPECT_EQ(edit->document()->findBlockByNumber(2).textList(), nullptr);
    // \pnlvlblt is the RTF control word for a bulleted paragraph, so the bullets reach the stored
    // content.
    EXPECT_THAT(editor->SaveLines(), HasSubstr("\\pnlvlblt"));

    // The second trigger removes the list and resets the indent to 0 on every paragraph.
    action("ActionFormatBullets")->trigger();
    EXPECT_FALSE(action("ActionFormatBullets")->isChecked());
    for (int i = 0; i < 3; ++i) {
        QTextBlock block = edit->document()->findBlockByNumber(i);
        EXPECT_EQ(block.textList(), nullptr);
        EXPECT_EQ(block.blockFormat().indent(), 0);
    }
    // The caret in a paragraph shows its alignment.
    select(QStringLiteral("three"), false);
    EXPECT_TRUE(action("ActionFormatAlignLeft")->isChecked());
    select(QStringLiteral("two"), false);
    EXPECT_TRUE(action("ActionFormatAlignCenter")->isChecked());
}

TEST_F(RichTextEditor, PasteFollowsWhatTheClipboardHolds)
{
    load(kSample);
    // The paste action follows the clipboard as it changes: disabled while empty, enabled once it
    // holds text.
    QApplication::clipboard()->clear();
    EXPECT_FALSE(action("ActionEditPaste")->isEnabled());
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    EXPECT_TRUE(action("ActionEditPaste")->isEnabled());
    select(QStringLiteral("plain"));
    // Cut is enabled only because text is selected.
    EXPECT_TRUE(action("ActionEditCut")->isEnabled());
    action("ActionEditPaste")->trigger();
    // Pasting replaces the selected "plain", so the text now starts "pasted bold".
    EXPECT_TRUE(edit->toPlainText().startsWith("pasted bold"));
}

TEST_F(RichTextEditor, ClosingStoresRtfOnlyAfterAChange)
{
    load(kSample);
    {
        ScriptedDialogs script;
        // Closing without a change stores nothing and asks nothing. The result is mrCancel.
        action("ActionFileExit")->trigger();
        EXPECT_EQ(editor->ModalResult(), mrCancel);
        EXPECT_TRUE(script.Shown().empty());
    }
    // A new editor, so the first close cannot affect the second.
    SetUp();
    load(kSample);
    ScriptedDialogs script;
    // Yes answers the question "Save changes to the field ?".
    script.ThenResult(mrYes);
    // Emptying the whole document counts as a change, so closing asks the question.
    action("ActionFileNew")->trigger();
    EXPECT_TRUE(modified());
    action("ActionFileExit")->trigger();
    EXPECT_EQ(editor->ModalResult(), mrOk);
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].text, "Save changes to the field ?");
    // Even an emptied document is stored as RTF with its "{\rtf1" header.
    EXPECT_THAT(editor->SaveLines(), ::testing::StartsWith("{\\rtf1"));
}

TEST_F(RichTextEditor, OpensRtfAndPlainFilesAndSavesRtf)
{
    WriteWholeFile(path("styled.rtf"), std::string_view(kSample));
    // The file holds CRLF and a single byte for é, not UTF-8. It is expected back as one paragraph
    // break and é.
    WriteWholeFile(path("notes.doc"), std::string_view("line one\r\ncaf\xe9"));
    struct Case {
        QString file;
        QString text;
    };
    const Case cases[] = {
        {path("styled.rtf"), QStringLiteral("plain bold big\nsecond line")},
        {path("notes.doc"), QString::fromUtf8("line one\ncaf\u00e9")},
        // Plain text from other programs is read as the import reads it.
        {QString::fromStdString(quvaro_test::FixturePath("text/utf8.txt")),
         QString::fromUtf8("caf\u00e9 d\u00e9j\u00e0 vu\nna\u00efve fa\u00e7ade\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        // A new editor for each file. "before" is loaded first, so the check sees the file's text
        // take its place.
        SetUp();
        load("{\\rtf1 before}");
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(c.file));
        action("ActionFileOpen")->trigger();
        EXPECT_EQ(edit->toPlainText(), c.text);
        EXPECT_TRUE(modified());
        // Loading a file is not a step to undo.
        EXPECT_FALSE(action("ActionEditUndo")->isEnabled());
        ASSERT_EQ(script.Shown().size(), 1u);
        // The open dialog's options must be exactly these four.
        EXPECT_EQ(script.Shown()[0].options,
                  (TOpenOptions{ofHideReadOnly, ofPathMustExist, ofFileMustExist, ofEnableSizing}));
    }
    ScriptedDialogs script;
    // Saves the editor left over from the last round, which holds the UTF-8 text file's content.
    script.Then(DialogAnswer::Accept(path("out.rtf")));
    action("ActionFileSaveAs")->trigger();
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_TRUE(script.Shown()[0].options.Contains(ofOverwritePrompt));
    // The filter is pairs of description and pattern, all joined by "|".
    EXPECT_EQ(script.Shown()[0].filter,
              "Documents (*.rtf;*.doc;*.txt)|*.rtf;*.doc;*.txt|Rich Text Files (*.rtf)|*.rtf|"
              "Wordpad files (*.doc)|*.doc|Text Files (*.txt)|*.txt");
    std::vector<std::uint8_t> saved = ReadWholeFile(path("out.rtf"));
    // Even content read from a plain text file is written out as RTF.
    EXPECT_TRUE(
        IsRtf(std::string_view(reinterpret_cast<const char *>(saved.data()), saved.size())));
}

TEST_F(RichTextEditor, PrintsUnderTheTitleTakenFromTheCaption)
{
    struct Case {
        const char *caption;
        const char *title;
    };
    // The title uses the text between "[" and the next "]". Anything after "]" is left out. A
    // caption with no bracket is used whole, and an unclosed "[" gives the rest of the caption.
    const Case cases[] = {
        {"Edit blobfield [Notes]", "Blobfield : Notes"},
        {"Edit blobfield [Notes] more", "Blobfield : Notes"},
        {"Notes without brackets", "Blobfield : Notes without brackets"},
        {"Edit blobfield [open", "Blobfield : open"},
    };
    for (const Case &c : cases) {
        editor->setWindowTitle(QString::fromLatin1(c.caption));
        EXPECT_EQ(editor->PrintTitle(), c.title) << c.caption;
    }
    load(kSample);
    editor->setWindowTitle(QStringLiteral("Edit blobfield [Notes]"));
    ScriptedDialogs script;
    // Accepting a file name with .pdf makes the print job write a PDF there.
    script.Then(DialogAnswer::Accept(path("notes.pdf")));
    action("ActionFilePrint")->trigger();
    QFile pdf(path("notes.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    // The job's title is the PDF's title, in UTF-16.
    QString title = QStringLiteral("Blobfield : Notes");
    // Builds the title as big-endian UTF-16, high byte first. For example, 'B' (0x42) becomes the
    // bytes 0x00 0x42.
    QByteArray utf16;
    for (QChar c : title)
        utf16.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
    // A plain substring search, so the title counts as found wherever the bytes appear in the
    // file.
    EXPECT_TRUE(pdf.readAll().contains(utf16));
}

// What a document shows, paragraph by paragraph: its text, list number, table cell and
// alignment, then its pictures and links.
std::vector<std::string> shapeOf(const QTextDocument &doc)
{
    // One string per paragraph. A part is added only where the paragraph has it, except alignment,
    // which is always added.
    std::vector<std::string> lines;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        std::string line = b.text().toStdString();
        // The list's style is given as its enum number, followed by the item text the list gives
        // this paragraph.
        if (QTextList *list = b.textList())
            line += " | list " + std::to_string(int(list->format().style())) + " " +
                    list->itemText(b).toStdString();
        if (QTextTable *table = QTextCursor(b).currentTable()) {
            // The cell is found at the paragraph's start position, and reported with its span and
            // the table's size.
            QTextTableCell cell = table->cellAt(b.position());
            line += " | cell " + std::to_string(cell.row()) + "," + std::to_string(cell.column()) +
                    " span " + std::to_string(cell.columnSpan()) + " of " +
                    std::to_string(table->rows()) + "x" + std::to_string(table->columns());
        }
        line += " | align " + std::to_string(int(b.blockFormat().alignment()));
        // Every fragment with a font family of its own adds a font entry, so a paragraph split
        // into runs lists a font for each run.
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QTextCharFormat c = it.fragment().charFormat();
            if (c.isImageFormat())
                line += " | picture " + std::to_string(c.toImageFormat().width()) + "x" +
                        std::to_string(c.toImageFormat().height());
            if (c.isAnchor())
                line += " | link " + c.anchorHref().toStdString();
            QStringList families = c.fontFamilies().toStringList();
            if (!families.isEmpty())
                line += " | font " + families.first().toStdString();
        }
        lines.push_back(line);
    }
    return lines;
}

std::string fixture(const char *name)
{
    // Fixtures are read from the rtf folder and turned into a string byte for byte, with no change
    // of encoding.
    std::vector<std::uint8_t> bytes = quvaro_test::ReadFixture(std::string("rtf/") + name);
    return std::string(bytes.begin(), bytes.end());
}

// Documents written by other editors go through the editor as the field commands use it:
// loaded, edited, saved as the field's new content, and read back with their text and shape.
TEST_F(RichTextEditor, KeepsOtherEditorsDocumentsThroughAnEdit)
{
    struct Case {
        const char *file;
        const char *codePage;
        const char *start; // the first paragraph as loaded
    };
    // The third field is a code page that the stored RTF must contain. The cp1250 and cp1253 files
    // are expected back with \ansicpg1252, yet their text must still match through the shape
    // check.
    const Case cases[] = {
        {"cp1251.rtf", "\\ansicpg1251",
         "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!"},
        {"cp1250.rtf", "\\ansicpg1252", "Caf\u00e9 P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk"},
        {"cp1253.rtf", "\\ansicpg1252", "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"},
        {"cp932.rtf", "\\ansicpg932", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"},
        {"structures.rtf", "\\ansicpg1252", "Steps:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        // Every case starts from a new editor with the fixture loaded as field content.
        load(fixture(c.file).c_str());
        // Nothing in these documents is on the list of parts the editor cannot keep.
        EXPECT_TRUE(editor->Dropped().isEmpty());
        EXPECT_TRUE(edit->document()->begin().text().startsWith(QString::fromUtf8(c.start)));
        // The shape is taken right after loading, before the edit.
        std::vector<std::string> expected = shapeOf(*edit->document());

        QTextCursor cursor = edit->textCursor();
        cursor.movePosition(QTextCursor::Start);
        edit->setTextCursor(cursor);
        edit->insertPlainText(QStringLiteral("Neu "));
        EXPECT_TRUE(modified());
        // Each shape line starts with the paragraph's text, so the typed "Neu " only changes the
        // start of the first line.
        expected.front() = "Neu " + expected.front();

        ScriptedDialogs script;
        script.ThenResult(mrYes);
        action("ActionFileExit")->trigger();
        EXPECT_EQ(editor->ModalResult(), mrOk);
        // One question only, because the load dropped nothing and there is no loss to ask about.
        EXPECT_EQ(script.Shown().size(), 1u); // only "Save changes to the field ?"
        std::string saved = editor->SaveLines();
        EXPECT_THAT(saved, HasSubstr(c.codePage));
        QTextDocument back;
        // An empty result from LoadRichText means that reading the stored RTF back left nothing
        // out.
        EXPECT_TRUE(LoadRichText(saved, back).isEmpty());
        EXPECT_EQ(shapeOf(back), expected) << saved;
    }
}

// Every run of Doc with each part of its look the editor shows: bold, italic, underline,
// strike-out, colour, highlight, raised or lowered, capitals, font and size; "/" between
// paragraphs. Runs of one look that the document keeps apart count as one.
std::vector<std::string> runsOf(const QTextDocument &doc)
{
    // Pairs of look and text. A paragraph break is stored with the look "/" and no text.
    std::vector<std::pair<std::string, std::string>> runs; // look, text
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // The separator goes before every paragraph but the first, so a document ending in an
        // empty paragraph ends with a lone "/".
        if (b != doc.begin())
            runs.push_back({"/", ""});
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat c = it.fragment().charFormat();
            std::string look;
            // Same demibold threshold as the bold check in the style test.
            if (c.fontWeight() >= QFont::DemiBold)
                look += " bold";
            if (c.fontItalic())
                look += " italic";
            if (c.fontUnderline())
                look += " underline";
            if (c.fontStrikeOut())
                look += " strike";
            // Colours are given as #rrggbb names, and only where a brush is set, so an explicit
            // black shows as #000000.
            if (c.foreground().style() != Qt::NoBrush)
                look += " " + c.foreground().color().name().toStdString();
            if (c.background().style() != Qt::NoBrush)
                look += " on " + c.background().color().name().toStdString();
            if (c.verticalAlignment() == QTextCharFormat::AlignSuperScript)
                look += " super";
            if (c.verticalAlignment() == QTextCharFormat::AlignSubScript)
                look += " sub";
            if (c.fontCapitalization() == QFont::AllUppercase)
                look += " caps";
            if (c.fontCapitalization() == QFont::SmallCaps)
                look += " small caps";
            // Without a font of its own a run shows in the document's.
            const QString family =
                c.fontFamilies().toStringList().value(0, doc.defaultFont().family());
            const double size =
                c.fontPointSize() > 0 ? c.fontPointSize() : doc.defaultFont().pointSizeF();
            // Every look ends with a font and a size, e.g. " bold Arial 8", so it always starts
            // with a space and can never match the "/" of a paragraph break.
            look += " " + family.toStdString() + " " + QString::number(size).toStdString();
            const std::string text = it.fragment().text().toStdString();
            // A run next to one with the same look is joined to it, so a document that keeps one
            // look in several fragments still gives a single run.
            if (!runs.empty() && runs.back().first == look)
                runs.back().second += text;
            else
                runs.push_back({look, text});
        }
    }
    std::vector<std::string> described;
    for (const auto &[look, text] : runs)
        described.push_back(look == "/" ? look : text + " |" + look);
    return described;
}

// Typed text and documents of other editors go through the editor as the field commands use
// it: loaded, edited once, stored and read back. Every run keeps its look, or the editor names
// what it cannot keep (hidden text, which it does not show) in its question before the first
// store.
TEST_F(RichTextEditor, EveryRunKeepsItsLookThroughAnEditAndBack)
{
    // Colour table entry 1 is red, and \fs20 sets 10 points. These are the "#ff0000" and "Arial
    // 10" in the expected runs.
    const std::string head = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}"
                             "{\\colortbl;\\red255\\green0\\blue0;}\\f0\\fs20 ";
    // "Plain ", then Style on, "styled", Return, Style off and "next", as a user types them.
    const auto typed = [this](const char *style) {
        // Turning the style on after "Plain " and triggering it again after Return leaves only
        // "styled" with the style.
        return [this, style] {
            QTest::keyClicks(edit, QStringLiteral("Plain "));
            action(style)->trigger();
            QTest::keyClicks(edit, QStringLiteral("styled"));
            QTest::keyClick(edit, Qt::Key_Return);
            action(style)->trigger();
            QTest::keyClicks(edit, QStringLiteral("next"));
        };
    };
    // The same with a colour chosen, and black chosen after Return.
    const auto coloured = [this] {
        ScriptedDialogs script;
        script.Then(DialogAnswer::ChooseColor(Qt::red));
        script.Then(DialogAnswer::ChooseColor(Qt::black));
        QTest::keyClicks(edit, QStringLiteral("Plain "));
        action("ActionFormatColor")->trigger();
        QTest::keyClicks(edit, QStringLiteral("styled"));
        QTest::keyClick(edit, Qt::Key_Return);
        action("ActionFormatColor")->trigger();
        QTest::keyClicks(edit, QStringLiteral("next"));
    };
    struct Case {
        const char *name;
        std::string rtf;            // loaded, then "Neu " typed at its start
        std::function<void()> type; // typed into an empty editor instead
        std::vector<std::string> shows;
        std::vector<const char *> cannotKeep; // named in the question before the first store
    };
    // "Plain  | Arial 8" has two spaces: one from the text "Plain ", one from the separator. The
    // typed cases use 8 points, the size of new text in an empty editor.
    const auto lines = [](const char *look) {
        return std::vector<std::string>{"Plain  | Arial 8", std::string("styled |") + look, "/",
                                        "next | Arial 8"};
    };
    // A loaded case ending in \par shows a trailing "/" for its empty last paragraph. In the
    // hidden text case, "\v" is ended by the first space, so " hidden" is what gets hidden and
    // "Shown and shown" is what remains.
    const Case cases[] = {
        {"bold switched off after Return",
         {},
         typed("ActionFormatBold"),
         lines(" bold Arial 8"),
         {}},
        {"italic switched off after Return",
         {},
         typed("ActionFormatItalic"),
         lines(" italic Arial 8"),
         {}},
        {"underline switched off after Return",
         {},
         typed("ActionFormatUnderLine"),
         lines(" underline Arial 8"),
         {}},
        {"strike-out switched off after Return",
         {},
         typed("ActionFormatStrikeOut"),
         lines(" strike Arial 8"),
         {}},
        {"colour switched back after Return",
         {},
         coloured,
         {"Plain  | Arial 8", "styled | #ff0000 Arial 8", "/", "next | #000000 Arial 8"},
         {}},
        {"underline to the end of a paragraph",
         head + "Normal \\ul underlined\\par\\ulnone plain}",
         {},
         {"Neu Normal  | Arial 10", "underlined | underline Arial 10", "/", "plain | Arial 10"},
         {}},
        {"bold to the end of a paragraph",
         head + "Normal \\b bold to the end\\par\\b0 plain}",
         {},
         {"Neu Normal  | Arial 10", "bold to the end | bold Arial 10", "/", "plain | Arial 10"},
         {}},
        {"colour to the end of a paragraph",
         head + "Normal \\cf1 red to the end\\par\\cf0 plain}",
         {},
         {"Neu Normal  | Arial 10", "red to the end | #ff0000 Arial 10", "/", "plain | Arial 10"},
         {}},
        {"highlight to the end of a paragraph",
         head + "Normal \\highlight1 marked to the end\\par\\highlight0 plain}",
         {},
         {"Neu Normal  | Arial 10", "marked to the end | on #ff0000 Arial 10", "/",
          "plain | Arial 10"},
         {}},
        {"super- and subscript",
         head + "E=mc{\\super 2}, H{\\sub 2}O\\par}",
         {},
         {"Neu E=mc | Arial 10", "2 | super Arial 10", ", H | Arial 10", "2 | sub Arial 10",
          "O | Arial 10", "/"},
         {}},
        {"capitals",
         head + "Plain {\\caps all caps} and {\\scaps small caps}\\par}",
         {},
         {"Neu Plain  | Arial 10", "all caps | caps Arial 10", " and  | Arial 10",
          "small caps | small caps Arial 10", "/"},
         {}},
        {"hidden text",
         head + "Shown{\\v  hidden} and shown\\par}",
         {},
         {"Neu Shown and shown | Arial 10", "/"},
         {"hidden text"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Typed cases start from an empty field. Loaded cases get "Neu " at their start, in the
        // format found there.
        if (c.type) {
            load("");
            c.type();
        } else {
            load(c.rtf.c_str());
            QTextCursor cursor = edit->textCursor();
            cursor.movePosition(QTextCursor::Start);
            edit->setTextCursor(cursor);
            edit->insertPlainText(QStringLiteral("Neu "));
        }
        // The runs shown after the edit are what must come back after storing.
        const std::vector<std::string> shown = runsOf(*edit->document());
        EXPECT_EQ(shown, c.shows);

        ScriptedDialogs script;
        script.ThenResult(mrYes); // "Save changes to the field ?"
        // The second Yes is queued only when a loss question is expected.
        if (!c.cannotKeep.empty())
            script.ThenResult(mrYes); // store it anyway
        action("ActionFileExit")->trigger();
        EXPECT_EQ(editor->ModalResult(), mrOk);
        // One dialog for the save question, plus one more when something cannot be kept. Each name
        // must appear in that second dialog's text.
        ASSERT_EQ(script.Shown().size(), 1 + c.cannotKeep.size());
        for (const char *part : c.cannotKeep)
            EXPECT_THAT(script.Shown()[1].text.toStdString(), HasSubstr(part));
        const std::string stored = editor->SaveLines();
        QTextDocument back;
        LoadRichText(stored, back);
        // The stored content read back gives the same runs as were shown, so hidden text is
        // missing from the stored RTF too.
        EXPECT_EQ(runsOf(back), shown) << stored;
    }
}

// Each paragraph of Doc as the editor shows it: its table cell (row, column, rows x columns and
// background), its list number, its line height (of QTextBlockFormat::LineHeightTypes),
// direction and page break, its text; then each part of its look beyond the plain text, by run.
std::vector<std::string> authorsView(const QTextDocument &doc)
{
    std::vector<std::string> view;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        std::string line;
        // A cell is given as "[row,column rowspan x colspan", with its background colour where it
        // has one.
        if (QTextTable *table = QTextCursor(b).currentTable()) {
            const QTextTableCell cell = table->cellAt(b.position());
            line = "[" + std::to_string(cell.row()) + "," + std::to_string(cell.column()) + " " +
                   std::to_string(cell.rowSpan()) + "x" + std::to_string(cell.columnSpan());
            if (cell.format().background().style() != Qt::NoBrush)
                line += " on " + cell.format().background().color().name().toStdString();
            line += "] ";
        }
        // ListItemText gives the list number, e.g. "5." or "IV)".
        if (b.textList() != nullptr)
            line += ListItemText(b).toStdString() + " ";
        const QTextBlockFormat f = b.blockFormat();
        // Line height is listed only where the paragraph sets it, as the value and the
        // LineHeightTypes number.
        if (f.hasProperty(QTextFormat::LineHeight))
            line += "{line " + std::to_string(f.lineHeight()) + " type " +
                    std::to_string(f.lineHeightType()) + "} ";
        if (f.layoutDirection() == Qt::RightToLeft)
            line += "{right to left} ";
        // Only the always-before bit counts, so other page break settings add nothing.
        if (f.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
            line += "{new page} ";
        // The paragraph's line comes first, followed by one indented line for each run that has a
        // look.
        view.push_back(line + b.text().toStdString());
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat c = it.fragment().charFormat();
            std::string look;
            if (c.underlineStyle() != QTextCharFormat::NoUnderline)
                look += " underline " + std::to_string(c.underlineStyle());
            if (c.fontStrikeOut())
                look += " strike";
            if (c.verticalAlignment() == QTextCharFormat::AlignSuperScript)
                look += " super";
            // The offset is rounded to a whole number, so fractional offsets compare the same way.
            if (c.baselineOffset() != 0)
                look += " offset " + std::to_string(std::lround(c.baselineOffset()));
            if (c.fontLetterSpacing() != 0)
                look += " spacing " + std::to_string(c.fontLetterSpacing());
            if (c.fontStretch() != 0)
                look += " stretch " + std::to_string(c.fontStretch());
            if (c.fontCapitalization() == QFont::SmallCaps)
                look += " small caps";
            // Runs with none of these parts add no line. Plain text is described by the paragraph
            // line alone.
            if (!look.empty())
                view.push_back("  " + it.fragment().text().toStdString() + ":" + look);
        }
    }
    return view;
}

// Documents LibreOffice Writer 7.4 wrote go through the editor as the field commands use it:
// loaded, edited once ("Neu " typed at the start), stored and read back. The text is the
// author's (tracked deletions left out, also in a table cell; cells merged across columns in the
// first and in later rows over their columns, with their shading; list numbers from the list's
// start with their own punctuation; paragraphs apart at a column break, and no empty paragraph
// added at a column or section break), and each format is kept or named in the question before
// the first store.
TEST_F(RichTextEditor, LibreOfficeDocumentsShowAndStoreWhatTheAuthorWrote)
{
    using F = QTextCharFormat;
    // Builds the same text authorsView writes for an underline, using the style's enum number.
    const auto u = [](F::UnderlineStyle style) { return " underline " + std::to_string(style); };
    // std::to_string of a double writes six decimals, so heights are given the same way, e.g.
    // "150.000000".
    const auto line = [](const char *height, QTextBlockFormat::LineHeightTypes type) {
        return std::string("{line ") + height + " type " + std::to_string(type) + "} ";
    };
    struct Case {
        const char *file;
        std::vector<std::string> shows; // after the edit
        std::vector<std::string> cannotKeep;
    };
    // In the formats case, "double" shows with a single underline and "twice" as a plain strike.
    // Both losses are named in the question instead.
    const Case cases[] = {
        {"libreoffice_tracked_change.rtf",
         {"Neu The price is 100 EUR final.", "[0,0 1x1] Apples", "[0,1 1x1] 4 boxes", "Signed.",
          ""},
         {"tracked changes (deleted text is left out, inserted text kept as text)"}},
        {"libreoffice_merged_cells.rtf",
         {"Neu ", "[0,0 1x3 on #cccccc] Price list", "[1,0 1x1] Item", "[1,1 1x1] Qty",
          "[1,2 1x1] Price", "[2,0 1x1] Apples", "[2,1 1x1] 3", "[2,2 1x1] 1.20", "[3,0 1x2] Total",
          "[3,2 1x1] 3.60", "[4,0 1x1] Note", "[4,1 1x2] paid in cash", "After the table", ""},
         {}},
        {"libreoffice_lists.rtf",
         {"Neu Steps:", "5. five", "6. six", "Between", "I) first", "II) second", "III) third",
          "IV) fourth", "Then", "(a) alpha", "(b) beta", ""},
         {}},
        {"libreoffice_formats.rtf",
         {"Neu Lines: single, double, dotted, wavy, struck, twice",
          "  single:" + u(F::SingleUnderline),
          "  double:" + u(F::SingleUnderline),
          "  dotted:" + u(F::DotLine),
          "  wavy:" + u(F::WaveUnderline),
          "  struck: strike",
          "  twice: strike",
          "Effects: outlined shadowed embossed engraved small",
          "  small: small caps",
          "Position: raised lowered super spaced wide",
          "  raised: offset 25",
          "  lowered: offset -25",
          "  super: super",
          "  spaced: spacing 1.333333",
          "  wide: stretch 150",
          line("150.000000", QTextBlockFormat::ProportionalHeight) + "One and a half lines",
          line("200.000000", QTextBlockFormat::ProportionalHeight) + "Double lines",
          line("22.666667", QTextBlockFormat::FixedHeight) + "Exact lines",
          "Boxed and shaded",
          "{right to left} Right to left",
          "{new page} On a new page",
          ""},
         {"double strike-through", "embossed text", "engraved text", "outlined text",
          "paragraph borders", "paragraph shading", "shadowed text",
          "underline styles other than single, dotted, dashed and wavy"}},
        {"libreoffice_columns.rtf", {"Neu two", "three", "After", ""}, {"text in columns"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        // A new editor with the fixture loaded, then "Neu " typed at the very start. This is the
        // single edit that makes closing store.
        load(fixture(c.file).c_str());
        QTextCursor cursor = edit->textCursor();
        cursor.movePosition(QTextCursor::Start);
        edit->setTextCursor(cursor);
        edit->insertPlainText(QStringLiteral("Neu "));
        EXPECT_EQ(authorsView(*edit->document()), c.shows);

        ScriptedDialogs script;
        script.ThenResult(mrYes); // "Save changes to the field ?"
        if (!c.cannotKeep.empty())
            script.ThenResult(mrYes); // store it anyway
        action("ActionFileExit")->trigger();
        EXPECT_EQ(editor->ModalResult(), mrOk);
        // Two dialogs when something cannot be kept, and only the save question otherwise.
        ASSERT_EQ(script.Shown().size(), c.cannotKeep.empty() ? 1u : 2u);
        if (!c.cannotKeep.empty()) {
            QStringList names;
            for (const std::string &name : c.cannotKeep)
                names.append(QString::fromStdString(name));
            // The whole question text is compared, so the expected names must be listed in the
            // order the editor uses.
            EXPECT_EQ(script.Shown()[1].text, RichTextLossQuestion(names));
        }
        const std::string stored = editor->SaveLines();
        QTextDocument back;
        // The stored form reads back with nothing left out, and shows exactly as it did before
        // storing.
        EXPECT_TRUE(LoadRichText(stored, back).isEmpty());
        EXPECT_EQ(authorsView(back), c.shows) << stored;
    }
}

// A document with parts the editor cannot keep (headers, footnotes, fields) is shown, and
// storing it after a change first asks; No stores nothing and returns to the editor with the
// edits.
TEST_F(RichTextEditor, AsksBeforeStoringADocumentItCannotKeepWhole)
{
    const std::string dropped = fixture("dropped.rtf");
    load(dropped.c_str());
    // Only the body text shows. The headers, footnotes and fields are not in the text.
    EXPECT_EQ(edit->toPlainText(), "Body text and page 1.\n");
    {
        ScriptedDialogs script;
        // No edit yet, so closing neither stores anything nor asks.
        action("ActionFileExit")->trigger();
        EXPECT_EQ(editor->ModalResult(), mrCancel); // unchanged: nothing stored, nothing asked
        EXPECT_TRUE(script.Shown().empty());
    }
    struct Case {
        TModalResult answer;
        TModalResult result;
    };
    // No cancels the close, with the result mrNone, and the editor stays open. Yes closes it with
    // mrOk.
    for (Case c : {Case{mrNo, mrNone}, Case{mrYes, mrOk}}) {
        SetUp();
        load(dropped.c_str());
        edit->insertPlainText(QStringLiteral("more "));
        // Shown so that isVisible tells whether the close went ahead.
        editor->show();
        ScriptedDialogs script;
        // The first Yes answers the save question. The second answer replies to the loss question.
        script.ThenResult(mrYes).ThenResult(c.answer);
        action("ActionFileExit")->trigger();
        EXPECT_EQ(editor->ModalResult(), c.result);
        ASSERT_EQ(script.Shown().size(), 2u);
        EXPECT_EQ(script.Shown()[0].text, "Save changes to the field ?");
        const QString question = script.Shown()[1].text;
        // The loss question is a warning, and must name all three kinds of part.
        EXPECT_EQ(script.Shown()[1].type, mtWarning);
        for (const char *part : {"headers and footers", "footnotes", "fields other than links"})
            EXPECT_TRUE(question.contains(QLatin1String(part))) << question.toStdString();
        EXPECT_TRUE(script.Problems().empty());
        // The editor stays visible only when the answer was No.
        EXPECT_EQ(editor->isVisible(), c.answer == mrNo);
        if (c.answer == mrNo) {
            // After No the typed text and the modified mark are both still there.
            EXPECT_TRUE(edit->toPlainText().contains(QStringLiteral("more ")));
            EXPECT_TRUE(modified());
        }
    }

    // Saving to a file asks too, once: No writes nothing; after Yes it is not asked again.
    SetUp();
    load(dropped.c_str());
    {
        ScriptedDialogs script;
        // No to the loss question stops the save before the file dialog opens.
        script.ThenResult(mrNo);
        action("ActionFileSaveAs")->trigger();
        EXPECT_EQ(script.Shown().size(), 1u); // no file dialog
    }
    {
        ScriptedDialogs script;
        // Yes, then a file name: two dialogs, and the file is written.
        script.ThenResult(mrYes).Then(DialogAnswer::Accept(path("out.rtf")));
        action("ActionFileSaveAs")->trigger();
        EXPECT_EQ(script.Shown().size(), 2u);
        EXPECT_TRUE(QFile::exists(path("out.rtf")));
    }
    {
        ScriptedDialogs script;
        // The question is not asked again, so only the file dialog shows.
        script.Then(DialogAnswer::Accept(path("again.rtf")));
        action("ActionFileSaveAs")->trigger();
        EXPECT_EQ(script.Shown().size(), 1u);
    }
}

} // namespace
