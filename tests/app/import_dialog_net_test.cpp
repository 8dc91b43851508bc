// The import dialog on the offscreen platform over a real sk2server: OK only for a chosen file
// and usable characters, the choices that are not offered, the file controls, an import run from
// the dialog, and Cancel pressed while it runs.
#include "e2e/client_tree.h"
#include "e2e/e2e_support.h"
#include "fixture_files.h"

#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include "ExtComps.h"
#include "QVAImport.h"
#include "gui/Application.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "skmsgcat.h"
#include "ui_QVAImport.h"

namespace {

using e2e::ServerRoot;
using e2e::Tree;
using quvaro_test::PumpUntil;
using quvaro_test::TestServer;

// Each test gets its own server and a client tree named Mine with its database open. It also gets
// a People table built and opened on that tree, and a temporary folder holding a 3000-line CSV
// file and a small text file. Last comes a dialog aimed at that table and that folder.
class ImportDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        server = std::make_unique<TestServer>(root);
        mine = std::make_unique<Tree>("Mine");
        // The time-out is set before the database opens. ImportDialogCommit changes timeOut in its
        // constructor, which runs before SetUp, so a subclass only has to set the member.
        mine->engine->SetTimeOut(timeOut);
        mine->database->Open();
        TskDataDictionary dict(4096);
        dict.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        // TableBuild answers 0 when the table was made. The ASSERT stops SetUp before a dataset
        // tries to open a table that is not there.
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "People", false, dict),
            0);
        table.reset(new TskTable(nullptr));
        table->SetSessionName(mine->SessionName());
        table->SetDatabaseName(mine->DatabaseName());
        table->SetTableName("People");
        table->Open();
        // There is a header line naming both fields, then P0 to P2999 with ages cycling from 0 to
        // 99, each line ended by CR LF. For example, i = 123 gives the line "P123,23".
        std::string lines = "Name,Age\r\n";
        for (int i = 0; i < 3000; ++i)
            lines += "P" + std::to_string(i) + "," + std::to_string(i % 100) + "\r\n";
        // Binary mode writes the CR LF endings byte for byte, with no translation on any platform.
        std::ofstream(dir.filePath("people.csv").toStdString(), std::ios::binary) << lines;
        std::ofstream(dir.filePath("notes.txt").toStdString(), std::ios::binary) << "x\r\n";
        dialog = std::make_unique<TFrmQVAImport>();
        dialog->SetTargetTable(table.get());
        // Pointing the directory list at the folder fills the file list. Files() and every later
        // check of the file controls read that list.
        ui().DirectoryListBox->SetDirectory(dir.path());
    }
    // The dialog goes first because it refers to the table, and the table goes before the tree
    // whose session it uses. The test then waits up to 3000 ms until the server has no connection
    // left, and only after that is the server destroyed.
    void TearDown() override
    {
        dialog.reset();
        table.reset();
        mine.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        server.reset();
    }
    Ui::TFrmQVAImport &ui() { return dialog->Form(); }
    // Returns the file list's item texts in the list's own order. Just after SetUp that is
    // notes.txt and then people.csv.
    QStringList Files()
    {
        QStringList names;
        for (int i = 0; i < ui().FileListBox->count(); ++i)
            names << ui().FileListBox->item(i)->text();
        return names;
    }

    // The client's time-out: the longest it waits without a word from the server.
    std::int32_t timeOut = e2e::kTimeout;
    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> mine;
    TComponentPtr<TskTable> table;
    std::unique_ptr<TFrmQVAImport> dialog;
    QTemporaryDir dir;
};

TEST_F(ImportDialog, StartsWithItsDefaultsAndOffersOnlyWhatItDoes)
{
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Import from external file"));
    EXPECT_EQ(dialog->minimumSize(), QSize(360, 252));
    EXPECT_EQ(ui().EditSeparator->text(), QStringLiteral(","));
    EXPECT_EQ(ui().EditSurrounder->text(), QStringLiteral("\""));
    EXPECT_TRUE(ui().RadioFieldsFirstRecord->isChecked());
    EXPECT_TRUE(ui().RadioAppend->isChecked());
    EXPECT_FALSE(ui().RadioOverwrite->isEnabled());
    EXPECT_FALSE(ui().RadioFieldsDefined->isEnabled());
    EXPECT_TRUE(ui().RadioFieldsSameAsTable->isEnabled());
    EXPECT_TRUE(ui().ProgressBar->isHidden());
    EXPECT_TRUE(ui().ListBoxFields->isHidden());
    // The surrounder button also writes a tab, so after these two clicks both edits hold the same
    // character. The rule on the OK button about equal characters is checked in its own test.
    ui().BitBtnSeparatorTab->click();
    EXPECT_EQ(ui().EditSeparator->text(), QStringLiteral("\t"));
    ui().BitBtnSurrounder->click();
    EXPECT_EQ(ui().EditSurrounder->text(), QStringLiteral("\t"));
}

TEST_F(ImportDialog, TheFileControlsFollowEachOther)
{
    EXPECT_EQ(ui().LabelDirectory->text(), QDir::toNativeSeparators(dir.path()));
    EXPECT_EQ(Files(), (QStringList{"notes.txt", "people.csv"}));
    ui().FilterComboBox->setCurrentIndex(1); // CSV files
    EXPECT_EQ(Files(), QStringList{"people.csv"});
    ui().FilterComboBox->setCurrentIndex(2); // Text files
    EXPECT_EQ(Files(), QStringList{"notes.txt"});
    // The new sub folder holds no files. Once the directory list moves into it, the file list
    // follows and is empty.
    QDir(dir.path()).mkdir(QStringLiteral("sub"));
    ui().DirectoryListBox->SetDirectory(dir.filePath(QStringLiteral("sub")));
    EXPECT_EQ(ui().FileListBox->Directory(), dir.filePath(QStringLiteral("sub")));
    EXPECT_TRUE(Files().isEmpty());
    // The way up is in the list: the parent folder is one of its items.
    const auto up =
        ui().DirectoryListBox->findItems(QFileInfo(dir.path()).fileName(), Qt::MatchEndsWith);
    ASSERT_FALSE(up.isEmpty());
    // Emitting the signal acts as if the user had activated the item, with no mouse event needed.
    // The directory list must then be back at the cleaned temporary path.
    emit ui().DirectoryListBox->itemActivated(up.first());
    EXPECT_EQ(ui().DirectoryListBox->Directory(), QDir::cleanPath(dir.path()));
    EXPECT_GE(ui().DriveComboBox->count(), 1);
}

// OK stays disabled until a file is chosen. After that, each case sets both edits: OK needs
// exactly one separator character and one surrounder character, and the two must differ. For
// example, ",;" is refused for being two characters, and "," in both edits is refused for being
// equal.
TEST_F(ImportDialog, OkNeedsAFileAndOneCharacterEach)
{
    EXPECT_FALSE(ui().BitBtnOk->isEnabled());
    ui().FileListBox->SetFileName(dir.filePath(QStringLiteral("people.csv")));
    EXPECT_TRUE(ui().BitBtnOk->isEnabled());
    struct Case {
        const char *separator, *surrounder;
        bool ok;
    };
    const Case cases[] = {{",", "\"", true}, {"", "\"", false}, {",;", "\"", false},
                          {",", "", false},  {",", ",", false}, {"\t", "'", true}};
    for (const Case &c : cases) {
        ui().EditSeparator->setText(QString::fromLatin1(c.separator));
        ui().EditSurrounder->setText(QString::fromLatin1(c.surrounder));
        EXPECT_EQ(ui().BitBtnOk->isEnabled(), c.ok) << c.separator << " " << c.surrounder;
    }
}

TEST_F(ImportDialog, OkImportsTheChosenFileAndCloses)
{
    ui().FileListBox->SetFileName(dir.filePath(QStringLiteral("people.csv")));
    // The click runs the whole import before it returns. By the next line the dialog is accepted,
    // all 3000 lines are stored and the progress bar is hidden again.
    ui().BitBtnOk->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(table->RecordCount(), 3000);
    EXPECT_TRUE(ui().ProgressBar->isHidden());
}

// Lines with fewer values than the file names fields are stored with the others left empty, and
// the dialog says at its close how many there were and which was the first.
TEST_F(ImportDialog, ShortLinesAreStoredAndCountedAtTheClose)
{
    // ScriptedDialogs keeps each message box the code shows and answers it with the result queued
    // by ThenResult. Here that answer is mrOk for the one information box.
    ScriptedDialogs dialogs;
    ui().FileListBox->SetFileName(
        QString::fromStdString(quvaro_test::FixturePath("import/short-lines.csv")));
    dialogs.ThenResult(mrOk);
    ui().BitBtnOk->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].type, mtInformation);
    EXPECT_EQ(dialogs.Shown()[0].text.toStdString(),
              "4 records imported. 2 lines held fewer values than there are fields, the first "
              "of them line 3: the fields they lack were left empty.");
    std::vector<std::string> stored;
    // The records are read in table order. A null Age is written as "null", so a value that is
    // missing cannot be mistaken for one that is stored.
    for (table->First(); !table->Eof(); table->Next())
        stored.push_back(table->FieldByName("Name")->AsString() + "/" +
                         (table->FieldByName("Age")->IsNull()
                              ? std::string("null")
                              : table->FieldByName("Age")->AsString()));
    EXPECT_EQ(stored, (std::vector<std::string>{"Ann/30", "Bob/null", "Cy/41", "Di/null"}));

    // A file without short lines closes the dialog without a word.
    dialog = std::make_unique<TFrmQVAImport>();
    dialog->SetTargetTable(table.get());
    ui().FileListBox->SetFileName(dir.filePath(QStringLiteral("people.csv")));
    ui().BitBtnOk->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(ImportDialog, OpensFilesWhoseNamesAreNotAscii)
{
    // Names as the system keeps them: a Latin-1 letter in the folder, Cyrillic in the file.
    const QString folder = dir.filePath(QStringLiteral("caf\u00e9"));
    // mkpath creates the folder whose name holds a letter outside ASCII.
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString &name : {QStringLiteral("caf\u00e9.csv"),
                               QStringLiteral("\u0434\u0430\u043d\u043d\u044b\u0435.csv")}) {
        // QFile::encodeName gives the bytes the file system uses for the name. That way
        // std::ofstream creates the file under the same name Qt later lists.
        std::ofstream(QFile::encodeName(folder + QStringLiteral("/") + name).toStdString(),
                      std::ios::binary)
            << "Name,Age\r\nCy,1\r\n";
    }
    ui().DirectoryListBox->SetDirectory(folder);
    EXPECT_EQ(Files(), (QStringList{QStringLiteral("caf\u00e9.csv"),
                                    QStringLiteral("\u0434\u0430\u043d\u043d\u044b\u0435.csv")}));
    // Each file is selected in turn, and OK's handler is called directly. Each file holds one
    // line, so the table grows to 1 record and then to 2.
    for (int i = 0; i < 2; ++i) {
        ui().FileListBox->setCurrentRow(i);
        ASSERT_TRUE(ui().BitBtnOk->isEnabled());
        // The handler is called directly rather than through a click. That way an exception
        // reaches EXPECT_NO_THROW instead of passing through Qt's event dispatch.
        EXPECT_NO_THROW(dialog->BitBtnOkClick()) << Files()[i].toStdString();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(table->RecordCount(), i + 1);
    }
}

TEST_F(ImportDialog, CancelWhileImportingStoresNothing)
{
    ui().FileListBox->SetFileName(dir.filePath(QStringLiteral("people.csv")));
    // A zero-delay single shot only queues the Cancel click. It runs once the import started by
    // the OK click below processes events, so Cancel arrives while the import is running.
    QTimer::singleShot(0, ui().BitBtnCancel, &QPushButton::click);
    ui().BitBtnOk->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(table->RecordCount(), 0);
    // Cancel must leave no records and no open transaction on the database.
    EXPECT_FALSE(mine->database->InTransaction());
}

// A client that gives up after a second without a word from the server, and a commit that
// takes longer than that.
class ImportDialogCommit : public ImportDialog {
protected:
    // The constructor runs before SetUp, which passes timeOut to SetTimeOut. The engine therefore
    // gives up after 1000 ms without a word from the server.
    ImportDialogCommit() { timeOut = 1000; }

    // OK's handler run as the application runs it: what escapes it goes to the default error
    // box. (Called directly: an exception must not unwind through Qt's own frames.)
    void ClickOk()
    {
        try {
            dialog->BitBtnOkClick();
        } catch (...) {
            HandleException();
        }
    }
    // Counts People through a second client tree with its own session and table. It therefore sees
    // only what the server holds, not any records Mine keeps on its side.
    int SeenByAnother()
    {
        Tree theirs("Theirs");
        theirs.database->Open();
        TComponentPtr<TskTable> people(new TskTable(nullptr));
        people->SetSessionName(theirs.SessionName());
        people->SetDatabaseName(theirs.DatabaseName());
        people->SetTableName("People");
        people->Open();
        return people->RecordCount();
    }
    ScriptedDialogs dialogs;
};

TEST_F(ImportDialogCommit, ACommitThatOutlastsTheTimeOutIsDoneAndTheFileStoredOnce)
{
    // The commit, and nothing else, is answered three seconds late.
    server->ObserveRequests(
        [this](std::uint32_t, std::uint32_t msg, std::span<const std::uint8_t>) {
            // The observer runs for each request and sets the delay of the reply to that request.
            // Only the answer to a transaction end waits 3000 ms, which is three times the
            // client's 1000 ms time-out.
            server->Hooks().replyDelayMs = msg == sknmTransactionEnd ? 3000 : 0;
        });
    ui().FileListBox->SetFileName(dir.filePath(QStringLiteral("people.csv")));
    ClickOk();
    // The observer and the delay are cleared before any further request. The requests
    // SeenByAnother makes are then answered at once.
    server->ObserveRequests(nullptr);
    server->Hooks().replyDelayMs = 0;
    // No box was shown: the client waited for the late commit instead of treating the silence as a
    // failure, and the dialog closed as accepted.
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(table->RecordCount(), 3000);
    EXPECT_EQ(SeenByAnother(), 3000);
}

TEST_F(ImportDialogCommit, ACommitCutOffBeforeItsAnswerSaysTheOutcomeIsUnknown)
{
    // Refusing the retry makes the loss of the connection final, so the import cannot send its
    // work again after the hang-up.
    mine->engine->OnConnectionLost = [](TskBaseClient *, void *, bool, bool &retry) {
        retry = false;
    };
    // The server carries out the transaction end and then hangs up before it answers, so the
    // client cannot know whether the commit happened.
    server->Hooks().hangUpAfterHandling = sknmTransactionEnd;
    ui().FileListBox->SetFileName(dir.filePath(QStringLiteral("people.csv")));
    ClickOk();
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].type, mtError);
    const QString text = dialogs.Shown()[0].text;
    EXPECT_TRUE(text.contains(
        QStringLiteral("the commit may have completed: check the table before importing again")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Connection to server is no longer valid.")))
        << text.toStdString();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(ui().ProgressBar->isHidden());
    // The server did commit: the file is there once, and nothing sent it again.
    EXPECT_EQ(SeenByAnother(), 3000);
    // Waits up to 5000 ms for Mine's engine to go inactive. The count checked again afterwards
    // shows that nothing was sent a second time in that while.
    EXPECT_TRUE(PumpUntil([&] { return !mine->engine->Active(); }, 5000));
    EXPECT_EQ(SeenByAnother(), 3000);
}

} // namespace
