// The export wizard on the offscreen platform over a real sk2server: its pages and their checks,
// the summary, the file dialog, replacing a file only when the user said so, the header line,
// "Export done !" only for records written, and a cancelled export that leaves the file alone.
#include "e2e/client_tree.h"
#include "e2e/e2e_support.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include "DualList.h"
#include "QVAExport.h"
#include "QVAReportsData.h"
#include "gui/LongCommand.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "ui_QVAExport.h"

namespace {

using e2e::ServerRoot;
using e2e::Tree;
using quvaro_test::PumpUntil;
using quvaro_test::TestServer;

// Each test gets its own server, a client tree "Mine" with an "Orders" table of 600 records, and a
// wizard opened on that table; every file the tests write goes into the temporary folder `dir`.
class ExportWizard : public ::testing::Test {
protected:
    // The table has four fields: Id numbers itself, Name and Age are filled in, and Secret stays
    // empty in every record.
    void SetUp() override
    {
        // A temporary folder that could not be made would leave `File()` with nowhere to point, so
        // the fixture stops here.
        ASSERT_TRUE(dir.isValid());
        server = std::make_unique<TestServer>(root);
        mine = std::make_unique<Tree>("Mine");
        mine->database->Open();
        TskDataDictionary dict(4096);
        dict.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        dict.AddField("Secret", "", sktShortString, 20, 0, false, nullptr);
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Orders", false, dict),
            0);
        // The table is opened only after TableBuild has returned 0, so it sees the four fields
        // just defined.
        table = Open("Orders");
        // All 600 records go in one batch; EndBatchAppend(true) sends them before the wizard reads
        // the table.
        table->BeginBatchAppend();
        for (int i = 1; i <= 600; ++i) {
            table->FieldByName("Name")->SetAsString(i == 2 ? "a,\"b\"" : "N" + std::to_string(i));
            // Age is i % 90, so record 1 holds 1, record 2 holds 2 and record 90 holds 0; the
            // expected CSV lines depend on these values.
            table->FieldByName("Age")->SetAsInteger(i % 90);
            table->PostToBatch();
        }
        table->EndBatchAppend(true);
        table->First();
        // The window labels its fields and hides one from export.
        table->FieldByName("Name")->SetDisplayLabel("Full=name");
        // Name and Age share one label, and that label holds "=". The wizard must therefore tell
        // the two fields apart by field name, as FieldLabels "Full=name=Name" and
        // SelectedFieldNames show.
        table->FieldByName("Age")->SetDisplayLabel("Full=name");
        table->FieldByName("Secret")->SetTag(-1);
        wizard = std::make_unique<TFrmQVAExport>();
        // OpenOn reads the title, the default file name and the offered fields from the table as
        // it stands after the labels and tag are set.
        wizard->OpenOn(*table);
    }
    // The teardown runs in dependency order: first the wizard that uses the table, then the
    // tables, then the tree whose session they use. The server is stopped only after it reports no
    // connections, or after 3000 ms.
    void TearDown() override
    {
        wizard.reset();
        tables.clear();
        mine.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        server.reset();
    }

    // The new table has no owner; the `tables` vector keeps it, so it is destroyed in TearDown
    // before the tree that serves its session.
    TskTable *Open(const char *name)
    {
        auto *t = new TskTable(nullptr);
        tables.emplace_back(t);
        t->SetSessionName(mine->SessionName());
        t->SetDatabaseName(mine->DatabaseName());
        t->SetTableName(name);
        t->Open();
        return t;
    }
    Ui::TFrmQVAExport &ui() { return wizard->Form(); }
    int Page() { return ui().PageControlExport->currentIndex(); }
    QString File(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The file is read in binary so that "\r\n" stays as written; a file that cannot be opened
    // reads as an empty string.
    static std::string Read(const QString &path)
    {
        std::ifstream in(path.toStdString(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every offered field selected, the file named, the last page shown.
    void ReadyFor(const QString &file)
    {
        // BtnAllRight moves every offered field to the selected side; without this the field page
        // refuses to be left.
        wizard->DualListFields()->BtnAllRight()->click();
        ui().EditExportFile->setText(file);
        // The jump runs the check of every page it passes, so the assert fails if any page was not
        // filled in.
        ui().PageControlExport->setCurrentIndex(3);
        ASSERT_EQ(Page(), 3);
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> mine;
    std::vector<TComponentPtr<TskTable>> tables;
    TskTable *table = nullptr;
    std::unique_ptr<TFrmQVAExport> wizard;
    // QTemporaryDir removes the folder and its files when the fixture is destroyed.
    QTemporaryDir dir;
    // This object answers the wizard's dialogs in the order they were queued with Then/ThenResult
    // and records each dialog shown. Tests read `Shown()` after a click.
    ScriptedDialogs dialogs;
};

TEST_F(ExportWizard, TheOpenerNamesTheTableAndOffersTheFieldsUnderTheirLabels)
{
    // "Mine_D" is the session and database part of the title; the table name follows the
    // backslash.
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Export wizard [Mine_D\\Orders]"));
    // The default export file is named after the table, in the program folder.
    EXPECT_EQ(ui().EditExportFile->text(), ProgramFolder() + QStringLiteral("Orders.csv"));
    std::vector<TDualListItem> offered = wizard->DualListFields()->ItemsLeft();
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[0].Text, QStringLiteral("Id"));
    EXPECT_EQ(offered[1].Text, QStringLiteral("Full=name"));
    EXPECT_EQ(offered[2].Text, QStringLiteral("Full=name"));
    // FieldLabels holds "label=name" pairs; index 1 belongs to Name, so its entry carries two "="
    // signs.
    EXPECT_EQ(wizard->FieldLabels().Strings(1), "Full=name=Name");
    EXPECT_TRUE(wizard->DualListFields()->BtnAllRight()->isEnabled());
}

TEST_F(ExportWizard, TheButtonsFollowThePages)
{
    struct Expect {
        bool prior, next, execute;
    };
    const Expect pages[] = {
        {false, true, false}, {true, true, false}, {true, true, false}, {true, false, true}};
    // The file name and the field selection come first so that no page check stops the walk
    // through Next.
    ui().EditExportFile->setText(File("x.csv"));
    wizard->DualListFields()->BtnAllRight()->click();
    for (int page = 0; page < 4; ++page) {
        EXPECT_EQ(Page(), page);
        EXPECT_EQ(ui().BitBtnPrior->isEnabled(), pages[page].prior) << page;
        EXPECT_EQ(ui().BitBtnNext->isEnabled(), pages[page].next) << page;
        EXPECT_EQ(ui().BitBtnExecute->isEnabled(), pages[page].execute) << page;
        ui().BitBtnNext->click();
    }
    EXPECT_EQ(Page(), 3);
    ui().BitBtnPrior->click();
    EXPECT_EQ(Page(), 2);
}

TEST_F(ExportWizard, APageThatIsNotFilledInCannotBeLeft)
{
    struct Case {
        const char *what;
        QString file;
        QString separator;
        QString surrounder;
        bool select;
        int from, to, landsOn;
    };
    const QString good = File("out.csv");
    // Each case starts on page `from`, sets its own values, asks for page `to` and expects
    // `landsOn`. A refused jump stops at the first page whose check fails: "a jump past a bad
    // format page" goes from 0 toward 3 and stays on 1. Going back is checked too: from a bad page
    // 1, the jump to 0 stays on 1.
    const Case cases[] = {
        {"a bare file name", QStringLiteral("Orders.csv"), ",", "\"", true, 0, 1, 0},
        {"a folder that does not exist", File("missing/out.csv"), ",", "\"", true, 0, 1, 0},
        {"no file name", dir.path() + QStringLiteral("/"), ",", "\"", true, 0, 1, 0},
        {"an empty file text", QString(), ",", "\"", true, 0, 1, 0},
        {"a good file", good, ",", "\"", true, 0, 1, 1},
        {"no separator", good, "", "\"", true, 1, 2, 1},
        {"a separator that surrounds too", good, "\"", "\"", true, 1, 2, 1},
        {"an empty surrounder", good, ";", "", true, 1, 2, 2},
        {"no field selected", good, ",", "\"", false, 2, 3, 2},
        {"a jump past an empty field page", good, ",", "\"", false, 0, 3, 2},
        {"a jump past a bad format page", good, "", "\"", true, 0, 3, 1},
        {"a jump with every page filled in", good, ",", "\"", true, 0, 3, 3},
        {"going back from a bad page", good, "", "\"", true, 1, 0, 1},
    };
    for (const Case &c : cases) {
        // A fresh wizard for each case keeps one case's values and page from carrying into the
        // next.
        wizard = std::make_unique<TFrmQVAExport>();
        wizard->OpenOn(*table);
        // Every page filled in on the way to the starting page, then the case's own values.
        ui().EditExportFile->setText(good);
        wizard->DualListFields()->BtnAllRight()->click();
        for (int page = 0; page < c.from; ++page)
            ui().BitBtnNext->click();
        ASSERT_EQ(Page(), c.from) << c.what;
        ui().EditExportFile->setText(c.file);
        ui().EditFieldSeperator->setText(c.separator);
        ui().EditFieldSurrounder->setText(c.surrounder);
        if (!c.select)
            wizard->DualListFields()->BtnAllLeft()->click();
        ui().PageControlExport->setCurrentIndex(c.to);
        EXPECT_EQ(Page(), c.landsOn) << c.what;
    }
}

TEST_F(ExportWizard, TheSummaryShowsWhatWasChosen)
{
    ui().CheckBoxFieldnamesIncluded->setChecked(true);
    // The Tab button puts a tab character into the separator, which the summary shows between the
    // parentheses as "(\t)".
    ui().BitBtnFieldSeperatorTab->click();
    ui().EditFieldSurrounder->setText(QStringLiteral("'"));
    QListWidget *left = wizard->DualListFields()->ListLeft();
    // Item 1 is selected before item 0, yet the summary lists Id first.
    left->item(1)->setSelected(true);
    left->item(0)->setSelected(true);
    wizard->DualListFields()->BtnSelRight()->click();
    ui().EditExportFile->setText(File("summary.csv"));
    ui().PageControlExport->setCurrentIndex(3);
    EXPECT_EQ(ui().MemoExecuteInfo->toPlainText().toStdString(),
              (QStringLiteral("Eksport file. :\n\t(") + File("summary.csv") +
               QStringLiteral(")\nFieldnames included. :\n\tYes\nField seperator. :\n\t(\t)\n"
                              "Field surrounder. :\n\t(')\nFields. :\n\tId\n\tFull=name"))
                  .toStdString());
    EXPECT_TRUE(ui().BitBtnExecute->isEnabled());
}

TEST_F(ExportWizard, ExecuteWritesTheChosenFieldsUnderTheirLabels)
{
    const QString file = File("orders.csv");
    ui().CheckBoxFieldnamesIncluded->setChecked(true);
    // The two fields that share a label keep their own values.
    QListWidget *left = wizard->DualListFields()->ListLeft();
    // Age (item 2) and Name (item 1) are selected, and the columns come out as Name then Age, each
    // with its own values.
    left->item(2)->setSelected(true);
    left->item(1)->setSelected(true);
    wizard->DualListFields()->BtnSelRight()->click();
    ui().EditExportFile->setText(file);
    ui().PageControlExport->setCurrentIndex(3);
    // Only the "Export done !" box is answered; the file does not exist yet, so there is no
    // question about replacing it.
    dialogs.ThenResult(mrOk);
    ui().BitBtnExecute->click();
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].text, QStringLiteral("Export done !"));
    EXPECT_EQ(wizard->result(), mrOk);
    EXPECT_EQ(wizard->RecordCounter(), 600);
    const std::string text = Read(file);
    // The first 46 bytes are the header (21) plus records 1 to 3 (6 + 13 + 6). In record 2 the
    // comma-holding name is surrounded and its quotes are doubled.
    EXPECT_EQ(text.substr(0, 46), "Full=name,Full=name\r\nN1,1\r\n\"a,\"\"b\"\"\",2\r\nN3,3\r\n");
    // After the export, the summary ends with a rule and the count of records written.
    EXPECT_TRUE(ui().MemoExecuteInfo->toPlainText().endsWith(
        QStringLiteral("--------------------------------\nNumber of records: 600")));
    EXPECT_EQ(wizard->SelectedFieldNames().Strings(0), "Name");
    EXPECT_EQ(wizard->SelectedFieldNames().Strings(1), "Age");
}

TEST_F(ExportWizard, AnExistingFileIsReplacedOnlyWhenTheUserSaysSo)
{
    const QString file = File("existing.csv");
    std::ofstream(file.toStdString(), std::ios::binary) << "old content\r\n";
    ReadyFor(file);
    // The answer No to the replace question leaves the file as it was and the wizard open, with
    // result 0.
    dialogs.ThenResult(mrNo);
    ui().BitBtnExecute->click();
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].type, mtConfirmation);
    EXPECT_EQ(Read(file), "old content\r\n");
    EXPECT_EQ(wizard->result(), 0);

    // Yes lets the file be replaced, and Ok answers the "Export done !" that follows.
    dialogs.ThenResult(mrYes).ThenResult(mrOk);
    ui().BitBtnExecute->click();
    const std::string replaced = Read(file);
    // Field names are not included by default, so the first line is record 1 with all three
    // offered fields.
    EXPECT_EQ(replaced.substr(0, 8), "1,N1,1\r\n");
    // 600 line ends mean 600 records and no header line.
    EXPECT_EQ(std::count(replaced.begin(), replaced.end(), '\n'), 600);

    // A file chosen in the file dialog was confirmed there: no second question.
    wizard = std::make_unique<TFrmQVAExport>();
    wizard->OpenOn(*table);
    // The file dialog is accepted with the existing file, and the single Ok is meant for the end
    // of the export.
    dialogs.Then(DialogAnswer::Accept(file)).ThenResult(mrOk);
    ui().BitBtnExportFile->click();
    EXPECT_EQ(ui().EditExportFile->text(), file);
    const std::size_t shown = dialogs.Shown().size();
    // The file dialog was opened with ofOverwritePrompt, so the dialog itself confirmed the
    // replacement.
    EXPECT_TRUE(dialogs.Shown()[shown - 1].options.Contains(ofOverwritePrompt));
    wizard->DualListFields()->BtnAllRight()->click();
    ui().PageControlExport->setCurrentIndex(3);
    ui().BitBtnExecute->click();
    // The last dialog shown is the completion box, not a replace question.
    EXPECT_EQ(dialogs.Shown().back().text, QStringLiteral("Export done !"));
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(ExportWizard, AnEmptyTableIsNotReportedAsDone)
{
    TskDataDictionary dict(4096);
    dict.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
    // A table with one field and no records.
    ASSERT_EQ(mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Nothing", false, dict),
              0);
    TskTable *empty = Open("Nothing");
    wizard = std::make_unique<TFrmQVAExport>();
    wizard->OpenOn(*empty);
    // With field names included, the file holds exactly the header line even though no record
    // follows.
    ui().CheckBoxFieldnamesIncluded->setChecked(true);
    const QString file = File("nothing.csv");
    ReadyFor(file);
    dialogs.ThenResult(mrOk);
    ui().BitBtnExecute->click();
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    // One dialog is still shown, but its text is not the completion message, because no record was
    // written.
    EXPECT_NE(dialogs.Shown()[0].text, QStringLiteral("Export done !"));
    EXPECT_EQ(Read(file), "Name\r\n");
    EXPECT_EQ(wizard->RecordCounter(), 0);
}

TEST_F(ExportWizard, CancelStopsTheExportAndLeavesTheFileAsItWas)
{
    // Records enough that writing them outlasts the command's first turn of the event loop.
    for (int first = 601; first <= 20000; first += 500) {
        table->BeginBatchAppend();
        for (int i = first; i < first + 500 && i <= 20000; ++i) {
            table->FieldByName("Name")->SetAsString("N" + std::to_string(i));
            table->FieldByName("Age")->SetAsInteger(i % 90);
            table->PostToBatch();
        }
        table->EndBatchAppend(true);
    }
    table->First();
    const QString file = File("kept.csv");
    // The existing content must survive the cancelled export.
    std::ofstream(file.toStdString(), std::ios::binary) << "kept\r\n";
    ReadyFor(file);
    // Yes answers the question about replacing kept.csv, so the export actually starts writing.
    dialogs.ThenResult(mrYes);
    // Cancel is pressed while the records are being written: the export is a long command,
    // which holds back the wizard's input and offers its own Cancel (here: as soon as the
    // command first serves the event loop).
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [] {
        if (TLongCommand *command = TLongCommand::Current())
            command->Stop();
    });
    // A 0 ms timer fires on every turn of the event loop. It only acts while a long command is
    // current, so it waits harmlessly until the export begins.
    cancel.start(0);
    // Each answer comes a little late, so that writing the records outlasts that first turn
    // however quickly the server answers.
    server->Hooks().replyDelayMs = 5;
    // Stopping the long command ends ExecuteExport with EAbort rather than a normal return.
    EXPECT_THROW(wizard->ExecuteExport(), EAbort);
    // The delay is reset before TearDown talks to the server again.
    server->Hooks().replyDelayMs = 0;
    cancel.stop();
    EXPECT_EQ(Read(file), "kept\r\n");
    EXPECT_LT(wizard->RecordCounter(), 20000);
    EXPECT_TRUE(wizard->isVisible() || wizard->result() == 0);
    // Exactly one file is left in the folder, counting hidden files, so the cancelled export
    // leaves no other file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    EXPECT_TRUE(ui().MemoExecuteInfo->toPlainText().contains(QStringLiteral("cancelled")));
    // Idle again, Cancel closes the wizard.
    ui().BitBtnCancel->click();
    // Once the command is no longer running, the wizard's own Cancel closes it with mrAbort.
    EXPECT_EQ(wizard->result(), mrAbort);
}

} // namespace
