// The text field editor on its own: its commands and shortcuts, the close query that decides
// whether the field is rewritten, files in and out (ANSI, CR LF), dropped files and printing.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "ZLEditTXT.h"
#include "editor_test_support.h"
#include "fixture_files.h"
#include "gui/FileIo.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"

namespace {

using ::testing::ElementsAre;

// Each test starts from a fresh editor. Tests that loop over cases call SetUp() again for each
// case; the assignment destroys the previous editor, and memo is read again from the new one.
class TextEditor : public ::testing::Test {
protected:
    void SetUp() override
    {
        editor = std::make_unique<TFrmZLEditTXT>();
        memo = editor->MemoTXT();
    }
    // Looks an action up by its object name. path() names a file in the fixture's temporary
    // directory, which stays the same when SetUp() runs again inside a loop.
    QAction *action(const char *name) const { return ActionNamed(*editor, name); }
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The caller's part: fill, mark unmodified and show the loaded state.
    void load(const QString &text)
    {
        editor->SetLines(text);
        editor->MemoTXTChange();
    }
    void type(const QString &text)
    {
        QTextCursor cursor = memo->textCursor();
        cursor.movePosition(QTextCursor::End);
        memo->setTextCursor(cursor);
        memo->insertPlainText(text);
    }

    // Created once per test and not reset by SetUp(), so files written before a loop (in.txt,
    // first.txt) stay available to every case. QTemporaryDir removes the directory when the
    // fixture is destroyed.
    QTemporaryDir dir;
    std::unique_ptr<TFrmZLEditTXT> editor;
    QPlainTextEdit *memo = nullptr;
};

TEST_F(TextEditor, HasTheActionsOfItsMenusAndToolBar)
{
    // Each row gives an action's object name, caption, hint and shortcut text. ExpectActions
    // checks them all.
    const ActionCase cases[] = {
        {"ActionFileNew", "&New", "Empty entire document", "Shift+F4"},
        {"ActionFileOpen", "&Open ...", "Open external file into document", "F3"},
        {"ActionFileSaveAs", "&Save as ...", "Save document to external file", "F2"},
        {"ActionFilePrint", "&Print ...", "Print the document", "Ctrl+P"},
        {"ActionFileExit", "&Exit", "Save changes and exit", "Alt+F4"},
        {"ActionEditUndo", "&Undo", "Undo last action", "Alt+Backspace"},
        {"ActionEditCut", "Cu&t", "Copy selected text to the clipboard and delete it", "Ctrl+Del"},
        {"ActionEditCopy", "&Copy", "Copy selected text to the clipboard", "Ctrl+Ins"},
        {"ActionEditPaste", "&Paste", "Paste text placed in the clipboard into the document",
         "Shift+Ins"},
    };
    ExpectActions(*editor, cases);
    EXPECT_EQ(editor->windowTitle(), "Edit blobfield [");
    EXPECT_EQ(editor->size(), QSize(696, 480));
    // In menu and toolbar lists, "-" stands for a separator, so these also check where the
    // separators sit.
    EXPECT_THAT(MenuTexts(*editor, "MMFile"),
                ElementsAre("&New", "&Open ...", "&Save as ...", "-", "&Print ...", "-", "&Exit"));
    EXPECT_THAT(MenuTexts(*editor, "MMEdit"), ElementsAre("&Undo", "-", "Cu&t", "&Copy", "&Paste"));
    EXPECT_THAT(ToolBarTexts(*editor, "ToolBarTXT"),
                ElementsAre("&New", "&Open ...", "&Save as ...", "&Print ...", "-", "Cu&t", "&Copy",
                            "&Paste", "&Undo"));
}

TEST_F(TextEditor, ClosesWithCancelUnlessTheTextChangedAndTheUserSaysStore)
{
    // answer is queued for the save question. result is the editor's ModalResult after Exit, and
    // stillOpen says whether the form is still visible after Exit.
    struct Case {
        const char *name;
        bool change;
        TModalResult answer; // to "Save changes to the field ?"; mrNone: not asked
        TModalResult result;
        bool stillOpen;
    };
    // Only a changed text leads to the question. Yes stores (mrOk), No discards (mrCancel), and
    // Cancel leaves ModalResult at mrNone and keeps the window open.
    const Case cases[] = {
        {"unmodified", false, mrNone, mrCancel, false},
        {"modified, Yes", true, mrYes, mrOk, false},
        {"modified, No", true, mrNo, mrCancel, false},
        {"modified, Cancel", true, mrCancel, mrNone, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new editor per case, so no modification or answer carries over from the previous case.
        SetUp();
        load(QStringLiteral("line 1\nline 2"));
        ScriptedDialogs script;
        bool visibleAfterExit = false;
        // Runs while ShowModal has the editor up. It shows the form, edits if the case asks,
        // queues the answer to the save question only when one is expected, triggers Exit and
        // records whether the form is still visible.
        script.Then(DialogAnswer::WithForm([&](QDialog &form) {
            form.show();
            if (c.change)
                type(QStringLiteral(" more"));
            if (c.answer != mrNone)
                script.ThenResult(c.answer);
            action("ActionFileExit")->trigger();
            visibleAfterExit = form.isVisible();
        }));
        TModalResult result = ShowModal(*editor);
        EXPECT_EQ(result, c.stillOpen ? mrCancel : c.result); // the script's fallback when open
        EXPECT_EQ(editor->ModalResult(), c.result);
        EXPECT_EQ(visibleAfterExit, c.stillOpen);
        // Shown()[0] is the editor form itself and Shown()[1] is the save question. So the count
        // is 1 when nothing is asked and 2 when the question appears.
        EXPECT_EQ(script.Shown().size(), c.answer == mrNone ? 1u : 2u);
        if (c.answer != mrNone) {
            EXPECT_EQ(script.Shown()[1].text, "Save changes to the field ?");
            EXPECT_EQ(script.Shown()[1].buttons, (TMsgDlgButtons{mbYes, mbNo, mbCancel}));
        }
        EXPECT_TRUE(script.Problems().empty());
        // Cancel keeps the text as it was.
        EXPECT_EQ(editor->Lines(), c.change ? "line 1\nline 2 more" : "line 1\nline 2");
    }
}

// reject() is what Escape calls and close() is the close box. Both must ask the same question as
// Exit.
TEST_F(TextEditor, EscapeAndTheCloseBoxAskAsExitDoes)
{
    load(QStringLiteral("text"));
    editor->show();
    type(QStringLiteral("!"));
    ScriptedDialogs script;
    // Answers are used in order: Cancel goes to reject() and keeps the window, then Yes goes to
    // close(), which closes with mrOk.
    script.ThenResult(mrCancel).ThenResult(mrYes);
    editor->reject(); // Escape
    EXPECT_TRUE(editor->isVisible());
    editor->close();
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(editor->result(), mrOk);
    EXPECT_EQ(script.Shown().size(), 2u);
}

// New counts as an edit (panel 1 reads "Modified"), so the following Exit asks, and Yes yields
// mrOk.
TEST_F(TextEditor, NewEmptiesTheTextAsAChangeThatClosingOffersToStore)
{
    load(QStringLiteral("old text"));
    ScriptedDialogs script;
    script.ThenResult(mrYes);
    action("ActionFileNew")->trigger();
    EXPECT_EQ(editor->Lines(), "");
    EXPECT_EQ(editor->StatusBarPanel(1)->text(), "Modified");
    action("ActionFileExit")->trigger();
    EXPECT_EQ(editor->ModalResult(), mrOk);
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].text, "Save changes to the field ?");
}

TEST_F(TextEditor, OpenOffersToSaveAModifiedTextFirst)
{
    WriteWholeFile(path("in.txt"), std::string_view("from\nthe file\r\ncaf\xe9\r\n"));
    // answers are queued in order. text is the expected memo text after Open, and saved says
    // whether saved.txt must exist.
    struct Case {
        const char *name;
        bool modified;
        std::vector<DialogAnswer> answers;
        QString text;
        bool saved;
    };
    const QString typed = QStringLiteral("typed");
    const QString loaded = QString::fromUtf8("from\nthe file\ncaf\u00e9");
    // A modified text asks first. Yes opens the save dialog before the open dialog; cancelling
    // that save aborts the Open and keeps "typed". Only the fully saved case writes saved.txt.
    const Case cases[] = {
        {"unmodified", false, {DialogAnswer::Accept(path("in.txt"))}, loaded, false},
        {"modified, Cancel", true, {DialogAnswer::Result(mrCancel)}, typed, false},
        {"modified, No",
         true,
         {DialogAnswer::Result(mrNo), DialogAnswer::Accept(path("in.txt"))},
         loaded,
         false},
        {"modified, Yes, save cancelled",
         true,
         {DialogAnswer::Result(mrYes), DialogAnswer::Cancel()},
         typed,
         false},
        {"modified, Yes, saved",
         true,
         {DialogAnswer::Result(mrYes), DialogAnswer::Accept(path("saved.txt")),
          DialogAnswer::Accept(path("in.txt"))},
         loaded,
         true},
        {"open cancelled", false, {DialogAnswer::Cancel()}, QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The directory persists across cases, so a saved.txt from an earlier case would wrongly
        // satisfy the exists check.
        QFile::remove(path("saved.txt"));
        // Starts empty and unmodified, so only type() makes a case modified.
        load(QString());
        if (c.modified)
            type(typed);
        ScriptedDialogs script;
        for (const DialogAnswer &answer : c.answers)
            script.Then(answer);
        action("ActionFileOpen")->trigger();
        EXPECT_EQ(editor->Lines(), c.text);
        // Zero pending means every queued answer was consumed, so every expected dialog did
        // appear.
        EXPECT_EQ(script.Pending(), 0u);
        EXPECT_TRUE(script.Problems().empty());
        EXPECT_EQ(QFile::exists(path("saved.txt")), c.saved);
        if (c.saved) {
            // The saved file ends its last line with CR LF as well.
            EXPECT_EQ(ReadWholeFile(path("saved.txt")), ToBytes("typed\r\n"));
        }
        // A loaded file is a change the close query must see.
        EXPECT_EQ(editor->StatusBarPanel(1)->text(), c.text.isEmpty() ? "" : "Modified");
    }
    // The open dialog as the user sees it.
    SetUp();
    // Checks the open dialog's kind, caption, filter in "description|pattern" form and starting
    // directory.
    ScriptedDialogs script;
    script.Then(DialogAnswer::Cancel());
    action("ActionFileOpen")->trigger();
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].kind, DialogKind::OpenFile);
    EXPECT_EQ(script.Shown()[0].caption, "Open a document");
    EXPECT_EQ(script.Shown()[0].filter, "Text files (*.txt)|*.txt");
    EXPECT_EQ(script.Shown()[0].initialDir, QCoreApplication::applicationDirPath());
}

TEST_F(TextEditor, SaveAsAsksBeforeOverwritingAndWritesLinesWithCrLf)
{
    // Every character here fits the code page. The expected bytes show one byte per character and
    // CR LF after each line, the last one included.
    load(QString::fromUtf8("caf\u00e9 \u20ac\n\u00a0nb"));
    ScriptedDialogs script;
    script.Then(DialogAnswer::Accept(path("out.txt")));
    action("ActionFileSaveAs")->trigger();
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].kind, DialogKind::SaveFile);
    EXPECT_EQ(script.Shown()[0].caption, "Save document as");
    // The save dialog must carry the overwrite prompt option, so replacing an existing file is
    // confirmed by that dialog.
    EXPECT_TRUE(script.Shown()[0].options.Contains(ofOverwritePrompt));
    EXPECT_EQ(ReadWholeFile(path("out.txt")), ToBytes("caf\xe9 \x80\r\n\xa0nb\r\n"));
    // Saving is no change to the field's text.
    EXPECT_EQ(editor->StatusBarPanel(1)->text(), "");

    // Text the field cannot hold (the store refuses it) is saved whole, with no question.
    load(QString::fromUtf8("\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440\n\u03a9"));
    // Queued on the same script, so this is the second dialog shown.
    script.Then(DialogAnswer::Accept(path("kept.txt")));
    action("ActionFileSaveAs")->trigger();
    // Only the two save dialogs appear; no question comes between them.
    EXPECT_EQ(script.Shown().size(), 2u);
    // The file starts with the UTF-8 byte order mark, followed by the text in UTF-8, each line
    // again ending in CR LF.
    EXPECT_EQ(ReadWholeFile(path("kept.txt")),
              ToBytes("\xEF\xBB\xBF\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                      "\xD0\xBC\xD0\xB8\xD1\x80\r\n\xCE\xA9\r\n"));
}

// Opening a missing file shows an error box that names the file, while the text and its unmodified
// state stay as they were.
TEST_F(TextEditor, FileErrorsReachTheErrorBoxAndKeepTheText)
{
    load(QStringLiteral("kept"));
    ScriptedDialogs script;
    script.Then(DialogAnswer::Accept(path("missing.txt")));
    script.ThenResult(mrOk); // the default error box
    editor->show();
    action("ActionFileOpen")->trigger();
    ASSERT_EQ(script.Shown().size(), 2u);
    EXPECT_EQ(script.Shown()[1].kind, DialogKind::ErrorBox);
    EXPECT_THAT(script.Shown()[1].text.toStdString(), ::testing::HasSubstr("missing.txt"));
    EXPECT_EQ(editor->Lines(), "kept");
    EXPECT_EQ(editor->StatusBarPanel(1)->text(), "");
}

// Files as other programs write them open as the import reads text; what the code page cannot
// hold is refused by name and the memo keeps its text.
TEST_F(TextEditor, OpensTextFilesAsTheImportReadsThem)
{
    // Every file that opens must give exactly this text, whatever its encoding or byte order mark.
    const QString text = QString::fromUtf8("caf\u00e9 d\u00e9j\u00e0 vu\nna\u00efve fa\u00e7ade");
    struct Case {
        const char *file;
        std::vector<const char *> error; // parts of the error box's text; none: opened
    };
    // The UTF-16 file is refused with advice to resave it. The last file is refused with its line
    // and the character named.
    const Case cases[] = {
        {"utf8.txt", {}},
        {"utf8-mark.txt", {}},
        {"windows-1252.txt", {}},
        {"utf16le-mark.txt", {"holds UTF-16 text", "save it as UTF-8"}},
        {"utf8-beyond-code-page.txt", {"Line 2 ", "the character U+0141 cannot be stored"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        load(QStringLiteral("kept"));
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(
            QString::fromStdString(quvaro_test::FixturePath(std::string("text/") + c.file))));
        // Only a failing file queues an answer, for its error box.
        if (!c.error.empty())
            script.ThenResult(mrOk); // the default error box
        editor->show();
        action("ActionFileOpen")->trigger();
        EXPECT_EQ(script.Pending(), 0u);
        if (c.error.empty()) {
            EXPECT_EQ(editor->Lines(), text);
            // An opened file has no error box to check.
            continue;
        }
        ASSERT_EQ(script.Shown().size(), 2u);
        EXPECT_EQ(script.Shown()[1].kind, DialogKind::ErrorBox);
        for (const char *part : c.error)
            EXPECT_THAT(script.Shown()[1].text.toStdString(), ::testing::HasSubstr(part));
        EXPECT_EQ(editor->Lines(), "kept");
        EXPECT_EQ(editor->StatusBarPanel(1)->text(), "");
    }
}

// Empty text disables Save as, Cut, Copy and Undo. Typing enables Save as and Undo, but Cut and
// Copy wait for a selection.
TEST_F(TextEditor, ActionsFollowTheMemosState)
{
    load(QString());
    EXPECT_FALSE(action("ActionFileSaveAs")->isEnabled());
    EXPECT_FALSE(action("ActionEditCut")->isEnabled());
    EXPECT_FALSE(action("ActionEditCopy")->isEnabled());
    EXPECT_FALSE(action("ActionEditUndo")->isEnabled());
    type(QStringLiteral("abc"));
    EXPECT_TRUE(action("ActionFileSaveAs")->isEnabled());
    EXPECT_TRUE(action("ActionEditUndo")->isEnabled());
    EXPECT_FALSE(action("ActionEditCopy")->isEnabled());
    memo->selectAll();
    EXPECT_TRUE(action("ActionEditCut")->isEnabled());
    EXPECT_TRUE(action("ActionEditCopy")->isEnabled());

    // Round trip through the clipboard: copy "abc", cut empties the memo, two pastes give
    // "abcabc", and one undo removes only the last paste.
    action("ActionEditCopy")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "abc");
    action("ActionEditCut")->trigger();
    EXPECT_EQ(editor->Lines(), "");
    action("ActionEditPaste")->trigger();
    action("ActionEditPaste")->trigger();
    EXPECT_EQ(editor->Lines(), "abcabc");
    action("ActionEditUndo")->trigger();
    EXPECT_EQ(editor->Lines(), "abc");
}

TEST_F(TextEditor, TheWindowsShortcutsWinOverTheMemosOwnKeys)
{
    load(QStringLiteral("one two"));
    editor->show();
    // The window must be active and the memo focused for the key clicks to reach the shortcuts.
    QApplication::setActiveWindow(editor.get());
    memo->setFocus();
    QTextCursor cursor = memo->textCursor();
    // Selects "one", positions 0 to 3.
    cursor.setPosition(0);
    cursor.setPosition(3, QTextCursor::KeepAnchor);
    memo->setTextCursor(cursor);
    // Ctrl+Del would delete a word in a plain text edit; here it cuts the selection.
    QTest::keyClick(memo, Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(editor->Lines(), " two");
    EXPECT_EQ(QApplication::clipboard()->text(), "one");
    // Shift+Ins pastes "one" back at the cursor, giving "one two".
    QTest::keyClick(memo, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(editor->Lines(), "one two");
    // Alt+Backspace undoes the paste.
    QTest::keyClick(memo, Qt::Key_Backspace, Qt::AltModifier);
    EXPECT_EQ(editor->Lines(), " two");

    ScriptedDialogs script;
    script.Then(DialogAnswer::Cancel());
    // F2 opens the Save as dialog, which is cancelled.
    QTest::keyClick(memo, Qt::Key_F2);
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].kind, DialogKind::SaveFile);
}

// Two files are dropped but only one question comes. Yes loads the first file, with its CR LF
// removed, and marks the text modified; No keeps "before" unmodified.
TEST_F(TextEditor, ADroppedFileReplacesTheTextAfterConfirmation)
{
    WriteWholeFile(path("first.txt"), std::string_view("dropped\r\n"));
    WriteWholeFile(path("second.txt"), std::string_view("never\r\n"));
    for (TModalResult answer : {mrNo, mrYes}) {
        SCOPED_TRACE(answer);
        SetUp();
        load(QStringLiteral("before"));
        editor->show();
        ScriptedDialogs script;
        script.ThenResult(answer);
        QMimeData data;
        data.setUrls(
            {QUrl::fromLocalFile(path("first.txt")), QUrl::fromLocalFile(path("second.txt"))});
        // Drops on the viewport, where a plain text edit receives drag and drop events.
        DropOn(memo->viewport(), data);
        ASSERT_EQ(script.Shown().size(), 1u);
        EXPECT_EQ(script.Shown()[0].text, "Overwrite the current document with the dropped file ?");
        EXPECT_EQ(script.Shown()[0].buttons, (TMsgDlgButtons{mbYes, mbNo}));
        EXPECT_EQ(editor->Lines(), answer == mrYes ? "dropped" : "before");
        EXPECT_EQ(editor->StatusBarPanel(1)->text(), answer == mrYes ? "Modified" : "");
    }
}

TEST_F(TextEditor, PrintsEveryLineWrappedAndOverPages)
{
    QString text;
    for (int i = 1; i <= 150; ++i)
        text += QStringLiteral("line %1 ").arg(i) + QString(40, QLatin1Char('x')) +
                QStringLiteral(" end\n");
    load(text);
    ScriptedDialogs script;
    script.Then(DialogAnswer::Accept(path("memo.pdf")));
    action("ActionFilePrint")->trigger();
    ASSERT_TRUE(QFile::exists(path("memo.pdf")));
    // 150 lines do not fit one page: the text goes on over further pages.
    EXPECT_GE(PdfPageCount(path("memo.pdf")), 3);

    // A cancelled print dialog is the only thing shown.
    ScriptedDialogs cancelled;
    cancelled.Then(DialogAnswer::Cancel());
    action("ActionFilePrint")->trigger();
    EXPECT_EQ(cancelled.Shown().size(), 1u);
}

// A status tip sent to the memo lands in panel 2, while panel 0 stays empty.
TEST_F(TextEditor, HintsShowInTheLastPanel)
{
    editor->show();
    QStatusTipEvent tip(QStringLiteral("Print the document"));
    QApplication::sendEvent(memo, &tip);
    EXPECT_EQ(editor->StatusBarPanel(2)->text(), "Print the document");
    EXPECT_EQ(editor->StatusBarPanel(0)->text(), "");
}

} // namespace
