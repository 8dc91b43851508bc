// The field view's picture and text commands against a real sk2server: pictures loaded from files
// reach the server in their own format and decode back to their size, bad files leave the field
// alone, the clipboard and the 1:1 viewer, the separate editors rewrite a field only when the user
// stored a change and never lose the user's text, and the popups' keys act only on their controls.
#include "e2e/client_tree.h"
#include "e2e/e2e_support.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "QVAFieldCommands.h"
#include "ZLEditRTF.h"
#include "ZLEditTXT.h"
#include "editor_test_support.h"
#include "fixture_files.h"
#include "gui/BmpImage.h"
#include "gui/DBCtrls.h"
#include "gui/FileIo.h"
#include "gui/JpegImage.h"
#include "gui/Picture.h"
#include "gui/QtTestApplication.h"
#include "gui/RichText.h"
#include "gui/ScriptedDialogs.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "vcl/DBLinks.h"

namespace {

using e2e::ServerRoot;
using e2e::Tree;
using quvaro_test::PumpUntil;
using quvaro_test::TestServer;
using ::testing::HasSubstr;

// The picture is a deterministic gradient in which nearly every pixel differs: pixel (10, 3) is
// (70, 15, 13). The encoded files are therefore not flat and their sizes can be checked after
// decoding.
QImage Pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 7 % 256, y * 5 % 256, (x + y) % 256));
    return image;
}

Bytes BytesOf(const std::string &text)
{
    return ToBytes(text);
}

// A window as the table window's field view holds its picture, memo and rich-text controls,
// beside a grid stand-in whose F3 is "Search again".
class FieldCommands : public ::testing::Test {
protected:
    // The server holds a "Media" table with a picture blob, a memo blob and a formatted memo blob.
    // Records 1 and 2 have the same two-line Notes, and Pic and Styled are left empty. "Theirs" is
    // a second client, used only to read back what the server stored.
    void SetUp() override
    {
        server = std::make_unique<TestServer>(root);
        mine = std::make_unique<Tree>("Mine");
        theirs = std::make_unique<Tree>("Theirs");
        mine->database->Open();
        TskDataDictionary dict(4096);
        dict.AddField("Id", "", sktInt32, 0, 0, false, nullptr);
        dict.AddField("Pic", "", sktBLOBGraphic, 0, 0, false, nullptr);
        dict.AddField("Notes", "", sktBLOBMemo, 0, 0, false, nullptr);
        dict.AddField("Styled", "", sktBLOBFmtMemo, 0, 0, false, nullptr);
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Media", false, dict), 0);
        table = Open(*mine);
        for (int id = 1; id <= 2; ++id) {
            table->Append();
            table->FieldByName("Id")->SetAsInteger(id);
            table->FieldByName("Notes")->SetAsString("first line\r\nsecond line\r\n");
            table->Post();
        }
        // The controls are bound with the table on record 1, which is the record that ServerValue
        // reads by default.
        table->First();

        source.reset(new TDataSource(nullptr));
        source->SetDataSet(table);
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        grid = new QLineEdit(window.get());
        layout->addWidget(grid);
        image = new TDBImage(window.get());
        memo = new TDBMemo(window.get());
        rich = new TDBRichEdit(window.get());
        // Each data-aware control is bound to its own blob field through the one data source.
        const std::pair<TDBFieldControl *, const char *> bindings[] = {
            {image, "Pic"}, {memo, "Notes"}, {rich, "Styled"}};
        for (auto [control, field] : bindings) {
            control->SetDataSource(source.get());
            control->SetDataField(QString::fromLatin1(field));
        }
        layout->addWidget(image);
        layout->addWidget(memo);
        layout->addWidget(rich);
        searchAgain = new QAction(QStringLiteral("Search again"), grid);
        searchAgain->setShortcut(QKeySequence(Qt::Key_F3));
        // WidgetShortcut limits the F3 action to moments when the grid has focus, so the test can
        // tell the grid's F3 apart from the field commands' F3.
        searchAgain->setShortcutContext(Qt::WidgetShortcut);
        grid->addAction(searchAgain);
        QObject::connect(searchAgain, &QAction::triggered, [this] { ++searches; });

        commands = std::make_unique<TQVAFieldCommands>(window.get(), table);
        // The command object asks this callback, and the test changes `readOnly` between popups to
        // see the menu items follow it.
        commands->ReadOnly = [this] { return readOnly; };
        commands->AttachImage(image);
        commands->AttachText(memo);
        commands->AttachText(rich);
        window->resize(400, 600);
        window->show();
        // The window is shown and made active so that setFocus and key clicks reach the controls;
        // `focus()` asserts this.
        QApplication::setActiveWindow(window.get());
    }
    // The commands go before the window that owns the controls they are attached to. The controls
    // go before the data source they use, and the tables before the trees.
    void TearDown() override
    {
        commands.reset();
        window.reset();
        source.reset();
        tables.clear();
        mine.reset();
        theirs.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        server.reset();
    }

    // The table opens through the given tree's session, so a table on `theirs` reads over that
    // client's own connection.
    TskTable *Open(Tree &on)
    {
        auto *t = new TskTable(nullptr);
        tables.emplace_back(t);
        t->SetSessionName(on.SessionName());
        t->SetDatabaseName(on.DatabaseName());
        t->SetTableName("Media");
        t->Open();
        return t;
    }

    // The field of record Id as another client reads it from the server.
    std::string ServerValue(const char *field, int id = 1)
    {
        // Each call opens a fresh table through the other client, so the value comes from the
        // server and not from Mine's record buffer. The table stays in `tables` until TearDown.
        TskTable *other = Open(*theirs);
        EXPECT_TRUE(other->Locate("Id", Variant(id), {}));
        std::string value = other->FieldByName(field)->AsString();
        other->Close();
        return value;
    }

    QAction *item(QMenu *menu, const char *name)
    {
        // Menu items are found by object name; a missing one is reported as a failure, with its
        // name.
        auto *action = menu->findChild<QAction *>(QString::fromLatin1(name));
        EXPECT_NE(action, nullptr) << name;
        return action;
    }
    // Focuses Control and opens its popup's preparation, as a right click does.
    void focus(QWidget *control)
    {
        control->setFocus();
        // Processing events delivers the focus change before the assert checks it.
        QApplication::processEvents();
        ASSERT_EQ(QApplication::focusWidget(), control);
    }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> mine;
    std::unique_ptr<Tree> theirs;
    std::vector<TComponentPtr<TskTable>> tables;
    TskTable *table = nullptr;
    TComponentPtr<TDataSource> source;
    std::unique_ptr<QWidget> window;
    QLineEdit *grid = nullptr;
    TDBImage *image = nullptr;
    TDBMemo *memo = nullptr;
    TDBRichEdit *rich = nullptr;
    QAction *searchAgain = nullptr;
    int searches = 0;
    bool readOnly = false;
    std::unique_ptr<TQVAFieldCommands> commands;
    QTemporaryDir dir;
};

TEST_F(FieldCommands, PicturesLoadedFromFilesReachTheServerInTheirOwnFormat)
{
    const QImage photo = Pattern(64, 48);
    TPicture icon;
    // The icon bytes come from TPicture itself, since the image codecs used above write only JPEG
    // and BMP.
    icon.Assign(Pattern(32, 32), TPictureFormat::Icon);
    struct Case {
        const char *file;
        Bytes bytes;
        TPictureFormat format;
        QSize size;
    };
    const Case cases[] = {
        {"photo.jpg", EncodeJpeg(photo, 85), TPictureFormat::Jpeg, QSize(64, 48)},
        {"photo.bmp", EncodeBmp(photo), TPictureFormat::Bitmap, QSize(64, 48)},
        {"logo.ico", icon.SaveToBytes(), TPictureFormat::Icon, QSize(32, 32)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        WriteWholeFile(file(c.file), c.bytes);
        focus(image);
        // The image popup is only prepared while the image control has focus, which is why focus()
        // comes first on every pass.
        ASSERT_TRUE(commands->PopupMenuImagePopup());
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(file(c.file)));
        item(commands->PopupMenuImage(), "MIImageLoadFromFile")->trigger();
        EXPECT_TRUE(script.Problems().empty());
        // Loading a file puts the record into edit mode; only Post sends the picture to the
        // server.
        EXPECT_EQ(table->State(), dsEdit);
        table->Post();
        std::string stored = ServerValue("Pic");
        // Stored as the file held it: a JPEG is not compressed again.
        EXPECT_EQ(BytesOf(stored), c.bytes);
        TPicture back;
        back.LoadFromBytes(BytesOf(stored));
        EXPECT_EQ(back.Format(), c.format);
        EXPECT_EQ(back.Image().size(), c.size);
    }
}

TEST_F(FieldCommands, BadPictureFilesShowAnErrorAndLeaveTheField)
{
    Bytes jpeg = EncodeJpeg(Pattern(40, 40), 80);
    // start.bmp gives the field a known 8×8 picture, against which the failed loads are compared.
    WriteWholeFile(file("start.bmp"), EncodeBmp(Pattern(8, 8)));
    // The file holds valid JPEG bytes, but its extension is unknown, so it is refused by name.
    WriteWholeFile(file("picture.xyz"), jpeg);
    // The truncated copy keeps only the first third of the JPEG: 900 bytes would become 300.
    WriteWholeFile(file("damaged.jpg"), Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 3));
    focus(image);
    ASSERT_TRUE(commands->PopupMenuImagePopup());
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(file("start.bmp")));
        item(commands->PopupMenuImage(), "MIImageLoadFromFile")->trigger();
        table->Post();
    }
    const std::string before = ServerValue("Pic");
    struct Case {
        const char *file;
        const char *message;
    };
    const Case cases[] = {
        {"picture.xyz", "Unknown picture file extension (.xyz)"},
        {"damaged.jpg", "JPEG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(file(c.file))).ThenResult(mrOk);
        item(commands->PopupMenuImage(), "MIImageLoadFromFile")->trigger();
        // Two dialogs are shown: the file dialog, then the error box that the queued mrOk answers.
        ASSERT_EQ(script.Shown().size(), 2u);
        EXPECT_EQ(script.Shown()[1].kind, DialogKind::ErrorBox);
        EXPECT_THAT(script.Shown()[1].text.toStdString(), HasSubstr(c.message));
        EXPECT_EQ(image->Picture().Image().size(), QSize(8, 8));
        // Whether or not the failed load left the record in edit mode, a Post must not change what
        // the server holds.
        if (table->State() == dsEdit)
            table->Post();
        EXPECT_EQ(ServerValue("Pic"), before);
    }
}

TEST_F(FieldCommands, PicturesCrossTheClipboardBetweenRecords)
{
    WriteWholeFile(file("photo.jpg"), EncodeJpeg(Pattern(30, 20), 90));
    focus(image);
    ASSERT_TRUE(commands->PopupMenuImagePopup());
    ScriptedDialogs script;
    script.Then(DialogAnswer::Accept(file("photo.jpg")));
    item(commands->PopupMenuImage(), "MIImageLoadFromFile")->trigger();
    table->Post();
    item(commands->PopupMenuImage(), "MIImageCopy")->trigger();
    // Record 2's Pic was never set, so the control shows an empty picture before the paste.
    table->Next();
    EXPECT_TRUE(image->Picture().Empty());
    item(commands->PopupMenuImage(), "MIImagePaste")->trigger();
    table->Post();
    TPicture pasted;
    // Record 2 as read by the other client now decodes to the copied 30×20 picture.
    pasted.LoadFromBytes(BytesOf(ServerValue("Pic", 2)));
    EXPECT_EQ(pasted.Image().size(), QSize(30, 20));

    // Cut empties the field.
    item(commands->PopupMenuImage(), "MIImageCut")->trigger();
    table->Post();
    // After Cut and Post, the server holds an empty value.
    EXPECT_EQ(ServerValue("Pic", 2), "");
}

TEST_F(FieldCommands, TheOneToOneViewFitsThePicture)
{
    WriteWholeFile(file("photo.bmp"), EncodeBmp(Pattern(120, 70)));
    focus(image);
    ASSERT_TRUE(commands->PopupMenuImagePopup());
    ScriptedDialogs script;
    script.Then(DialogAnswer::Accept(file("photo.bmp")));
    item(commands->PopupMenuImage(), "MIImageLoadFromFile")->trigger();
    QSize shown;
    QString caption;
    // The 1:1 view is a dialog. The scripted answer records its size and title instead of showing
    // it.
    script.Then(DialogAnswer::WithForm([&](QDialog &view) {
        shown = view.size();
        caption = view.windowTitle();
    }));
    item(commands->PopupMenuImage(), "MIImageView1To1")->trigger();
    // The view is sized to the picture itself, 120×70, not to the control.
    EXPECT_EQ(shown, QSize(120, 70));
    EXPECT_EQ(caption, "DB Image 1:1 [Pic]");
}

TEST_F(FieldCommands, PopupsOpenOnlyOverTheirControlsAndFollowReadOnly)
{
    focus(grid);
    EXPECT_FALSE(commands->PopupMenuImagePopup());
    EXPECT_FALSE(commands->PopupMenuTextPopup());
    // With no field control focused, there is no popup component.
    EXPECT_EQ(commands->PopupComponent(), nullptr);
    focus(memo);
    EXPECT_FALSE(commands->PopupMenuImagePopup());
    EXPECT_TRUE(commands->PopupMenuTextPopup());
    EXPECT_EQ(commands->PopupComponent(), memo);

    // Items that change the field follow ReadOnly. Copy, saving, viewing and the separate editor
    // stay enabled either way.
    for (bool ro : {false, true}) {
        readOnly = ro;
        focus(rich);
        ASSERT_TRUE(commands->PopupMenuTextPopup());
        for (const char *name : {"MITextCut", "MITextPaste", "MITextLoadFromFile"})
            EXPECT_EQ(item(commands->PopupMenuText(), name)->isEnabled(), !ro) << name;
        for (const char *name : {"MITextCopy", "MITextSaveToFile", "MITextEdit"})
            EXPECT_TRUE(item(commands->PopupMenuText(), name)->isEnabled()) << name;
        focus(image);
        ASSERT_TRUE(commands->PopupMenuImagePopup());
        for (const char *name : {"MIImageCut", "MIImagePaste", "MIImageLoadFromFile"})
            EXPECT_EQ(item(commands->PopupMenuImage(), name)->isEnabled(), !ro) << name;
        for (const char *name : {"MIImageCopy", "MIImageSaveToFile", "MIImageView1To1"})
            EXPECT_TRUE(item(commands->PopupMenuImage(), name)->isEnabled()) << name;
    }
    // The checked marks of Stretch and Center are read from the control when the popup is
    // prepared, and triggering Center sets the control.
    image->SetStretch(true);
    image->SetCenter(false);
    ASSERT_TRUE(commands->PopupMenuImagePopup());
    EXPECT_TRUE(item(commands->PopupMenuImage(), "MIImageStretch")->isChecked());
    EXPECT_FALSE(item(commands->PopupMenuImage(), "MIImageCenter")->isChecked());
    item(commands->PopupMenuImage(), "MIImageCenter")->trigger();
    EXPECT_TRUE(image->Center());
}

TEST_F(FieldCommands, KeysActOnlyOnTheControlWithThePopup)
{
    // F3 on the grid searches again; on the memo it loads a file.
    focus(grid);
    {
        ScriptedDialogs script;
        // F3 on the grid runs only the grid's own action; no dialog opens.
        QTest::keyClick(grid, Qt::Key_F3);
        EXPECT_EQ(searches, 1);
        EXPECT_TRUE(script.Shown().empty());
    }
    focus(memo);
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::Cancel());
        // On the memo, F3 opens the text file dialog instead, and the grid's search count stays 1.
        QTest::keyClick(memo, Qt::Key_F3);
        EXPECT_EQ(searches, 1);
        ASSERT_EQ(script.Shown().size(), 1u);
        EXPECT_EQ(script.Shown()[0].caption, "Select a text document");
    }
    focus(image);
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::Cancel());
        QTest::keyClick(image, Qt::Key_F3);
        ASSERT_EQ(script.Shown().size(), 1u);
        EXPECT_EQ(script.Shown()[0].caption, "Select an image");
    }
    // Shift+F10 opens the control's popup.
    QTest::keyClick(memo, Qt::Key_F10, Qt::ShiftModifier);
    focus(memo);
    QTest::keyClick(memo, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_TRUE(commands->PopupMenuText()->isVisible());
    commands->PopupMenuText()->close();
}

TEST_F(FieldCommands, TextFilesLoadIntoTheFieldAndSaveItsStoredBytes)
{
    // The file has bare LF line ends and no trailing newline.
    WriteWholeFile(file("in.txt"), std::string_view("loaded\nfrom a file"));
    focus(memo);
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(file("in.txt")));
        item(commands->PopupMenuText(), "MITextLoadFromFile")->trigger();
        ASSERT_EQ(script.Shown().size(), 1u);
        EXPECT_EQ(script.Shown()[0].filter, "Text documents (*.txt)|*.txt");
    }
    // The text arrives unchanged, with its LF line ends, in the control and, after Post, on the
    // server.
    EXPECT_EQ(memo->toPlainText(), "loaded\nfrom a file");
    table->Post();
    EXPECT_EQ(ServerValue("Notes"), "loaded\nfrom a file");

    // The rich-text field's stored RTF goes to the file byte for byte, even what this program
    // does not understand.
    const std::string foreign = "{\\rtf1\\ansi{\\*\\unknown keep me}\\b bold\\b0  text}";
    table->Edit();
    // The RTF is set through the field, so the stored bytes are exactly `foreign`, unknown group
    // included.
    table->FieldByName("Styled")->SetAsString(foreign);
    table->Post();
    focus(rich);
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    ScriptedDialogs script;
    script.Then(DialogAnswer::Accept(file("out.rtf")));
    item(commands->PopupMenuText(), "MITextSaveToFile")->trigger();
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].caption, "Save text as");
    // Saving asks before replacing an existing file.
    EXPECT_TRUE(script.Shown()[0].options.Contains(ofOverwritePrompt));
    EXPECT_EQ(ReadWholeFile(file("out.rtf")), BytesOf(foreign));
}

// Text files load as the import reads text: UTF-8 into the code page, and what cannot be read
// so refused by name before the record is touched. What "Save as ..." writes loads back as it
// was, even text whose bytes happen to be UTF-8.
TEST_F(FieldCommands, TextFilesLoadAsTheImportReadsThem)
{
    // The literal is split after "\xe7" because "\xe7ade" would be read as one hex escape; "a",
    // "d" and "e" are hex digits.
    const std::string lf = "caf\xe9 d\xe9j\xe0 vu\nna\xefve fa\xe7"
                           "ade\n";
    const std::string crlf = "caf\xe9 d\xe9j\xe0 vu\r\nna\xefve fa\xe7"
                             "ade\r\n";
    struct Case {
        QWidget *control;
        const char *field;
        const char *file;
        // `stored` is the exact byte string the server must hold after Post.
        std::string stored; // nothing: the field keeps its value
        const char *error;  // in the error box; nullptr: loaded
    };
    const Case cases[] = {
        {memo, "Notes", "utf8.txt", lf, nullptr},
        {memo, "Notes", "utf8-mark.txt", crlf, nullptr},
        {memo, "Notes", "windows-1252.txt", crlf, nullptr},
        {memo, "Notes", "utf16le-mark.txt", {}, "holds UTF-16 text"},
        {memo, "Notes", "utf8-beyond-code-page.txt", {}, "the character U+0141 cannot"},
        {rich, "Styled", "utf8.txt", lf, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string before = ServerValue(c.field);
        focus(c.control);
        ASSERT_TRUE(commands->PopupMenuTextPopup());
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(
            QString::fromStdString(quvaro_test::FixturePath(std::string("text/") + c.file))));
        if (c.error != nullptr)
            script.ThenResult(mrOk); // the error box
        item(commands->PopupMenuText(), "MITextLoadFromFile")->trigger();
        // Every queued answer was used: the file dialog and, for a refused file, the error box.
        EXPECT_EQ(script.Pending(), 0u);
        if (c.error != nullptr) {
            ASSERT_EQ(script.Shown().size(), 2u);
            EXPECT_EQ(script.Shown()[1].kind, DialogKind::ErrorBox);
            EXPECT_THAT(script.Shown()[1].text.toStdString(), HasSubstr(c.error));
            // A refused file leaves the record in browse mode, so the refusal comes before any
            // edit.
            EXPECT_EQ(table->State(), dsBrowse);
        } else {
            table->Post();
        }
        EXPECT_EQ(ServerValue(c.field), c.error != nullptr ? before : c.stored);
    }

    const std::string utf8Like = "\xC3\xA9t\xC3\xA9\r\n"; // "Ã©tÃ©" in the code page
    table->Edit();
    table->FieldByName("Notes")->SetAsString(utf8Like);
    table->Post();
    focus(memo);
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(file("out.txt")));
        item(commands->PopupMenuText(), "MITextSaveToFile")->trigger();
    }
    table->Edit();
    table->FieldByName("Notes")->SetAsString("something else");
    table->Post();
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::Accept(file("out.txt")));
        item(commands->PopupMenuText(), "MITextLoadFromFile")->trigger();
    }
    table->Post();
    // The bytes that merely look like UTF-8 come back exactly as stored, so loading a saved file
    // does not read them as UTF-8.
    EXPECT_EQ(ServerValue("Notes"), utf8Like);
}

TEST_F(FieldCommands, TheSeparateEditorsRewriteAFieldOnlyWhenTheUserStoresAChange)
{
    const std::string notes = ServerValue("Notes");
    // The unknown group would be lost if the editor wrote the field again, so the stored value
    // shows whether it was rewritten.
    const std::string foreign = "{\\rtf1\\ansi{\\*\\unknown keep me}plain}";
    table->Edit();
    table->FieldByName("Styled")->SetAsString(foreign);
    table->Post();

    // Opened and closed without a change: nothing is written, the record is not even edited.
    for (QWidget *control : {static_cast<QWidget *>(memo), static_cast<QWidget *>(rich)}) {
        focus(control);
        ASSERT_TRUE(commands->PopupMenuTextPopup());
        ScriptedDialogs script;
        QString caption;
        script.Then(DialogAnswer::WithForm([&](QDialog &editor) {
            caption = editor.windowTitle();
            ActionNamed(editor, "ActionFileExit")->trigger();
        }));
        item(commands->PopupMenuText(), "MITextEdit")->trigger();
        EXPECT_EQ(caption, control == memo ? "Edit blobfield [Notes]" : "Edit blobfield [Styled]");
        // Closing the editor without a change does not even put the record into edit mode.
        EXPECT_EQ(table->State(), dsBrowse);
    }
    EXPECT_EQ(ServerValue("Notes"), notes);
    EXPECT_EQ(ServerValue("Styled"), foreign);

    // Changed and stored: the memo as plain lines, the formatted memo as RTF.
    focus(memo);
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::WithForm([&](QDialog &editor) {
            auto &txt = static_cast<TFrmZLEditTXT &>(editor);
            // The stored value "first line\r\nsecond line\r\n" reaches the editor as LF-separated
            // lines, without the trailing line end.
            EXPECT_EQ(txt.Lines(), "first line\nsecond line");
            txt.MemoTXT()->selectAll();
            txt.MemoTXT()->insertPlainText(QString::fromUtf8("new\ncaf\u00e9"));
            // The answer to the "save changes" question is queued inside the form callback, after
            // the form itself has been answered, so it is waiting when Exit asks.
            script.ThenResult(mrYes);
            ActionNamed(editor, "ActionFileExit")->trigger();
        }));
        item(commands->PopupMenuText(), "MITextEdit")->trigger();
    }
    EXPECT_EQ(table->State(), dsEdit);
    table->Post();
    // The lines are stored again with CRLF, including a trailing one, and "é" becomes the single
    // code-page byte 0xE9.
    EXPECT_EQ(ServerValue("Notes"), "new\r\ncaf\xe9\r\n");

    focus(rich);
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::WithForm([&](QDialog &editor) {
            auto &rtf = static_cast<TFrmZLEditRTF &>(editor);
            rtf.RichEditRTF()->selectAll();
            ActionNamed(editor, "ActionFormatBold")->trigger();
            script.ThenResult(mrYes);
            ActionNamed(editor, "ActionFileExit")->trigger();
        }));
        item(commands->PopupMenuText(), "MITextEdit")->trigger();
    }
    table->Post();
    std::string stored = ServerValue("Styled");
    EXPECT_TRUE(IsRtf(stored)) << stored;
    QTextDocument back;
    ReadRtf(stored, back);
    EXPECT_EQ(back.toPlainText(), "plain");
    QTextCursor cursor(&back);
    // A cursor at position 1 reports the format of the character before it, the first "p", which
    // must be bold.
    cursor.setPosition(1);
    EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);
}

TEST_F(FieldCommands, AFieldThatCannotTakeTheTextGivesTheTextBackToTheUser)
{
    const std::string notes = ServerValue("Notes");
    table->Close();
    // The table is closed and opened again around SetReadOnly, so it is read-only for the rest of
    // the test while the Edit item stays enabled (readOnly is true).
    table->SetReadOnly(true);
    table->Open();
    readOnly = true;
    focus(memo);
    ASSERT_TRUE(commands->PopupMenuTextPopup());
    ScriptedDialogs script;
    QString seenAgain;
    script.Then(DialogAnswer::WithForm([&](QDialog &editor) {
        auto &txt = static_cast<TFrmZLEditTXT &>(editor);
        txt.MemoTXT()->insertPlainText(QStringLiteral("typed by the user "));
        script.ThenResult(mrYes); // "Save changes to the field ?"
        script.ThenResult(mrOk);  // the error box
        script.Then(DialogAnswer::WithForm([&](QDialog &again) {
            // The editor is back with the user's text; this time it is discarded knowingly.
            seenAgain = static_cast<TFrmZLEditTXT &>(again).Lines();
            script.ThenResult(mrNo);
            ActionNamed(again, "ActionFileExit")->trigger();
        }));
        ActionNamed(editor, "ActionFileExit")->trigger();
    }));
    item(commands->PopupMenuText(), "MITextEdit")->trigger();
    EXPECT_TRUE(script.Problems().empty());
    EXPECT_EQ(script.Pending(), 0u);
    // The dialogs shown are the editor, the save question, then the error box, so index 2 is the
    // error box.
    ASSERT_GE(script.Shown().size(), 3u);
    EXPECT_EQ(script.Shown()[2].kind, DialogKind::ErrorBox);
    EXPECT_THAT(script.Shown()[2].text.toStdString(), HasSubstr("read-only"));
    // The typed text was inserted at the start, so the editor that comes back holds it in front of
    // the original first line.
    EXPECT_TRUE(seenAgain.startsWith("typed by the user first line")) << seenAgain.toStdString();
    // Nothing reached the server, since the user finally chose No to saving.
    EXPECT_EQ(ServerValue("Notes"), notes);
}

} // namespace
