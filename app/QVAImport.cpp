// The import of delimited text and its dialog.
#include "QVAImport.h"

#include <chrono>
#include <deque>
#include <vector>

#include <QFile>
#include <QPushButton>
#include <QRadioButton>

#include "DelimitedText.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/Dialogs.h"
#include "gui/WaitCursor.h"
#include "skdbdset.h"
#include "ui_QVAImport.h"

namespace {

// Records between two looks at the clock for progress and cancelling.
constexpr std::int64_t kRecordsPerLook = 512;
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);

// One field a value goes to, with the longest text it takes (-1: no limit).
struct Target {
    TField *field = nullptr;
    std::int64_t maxLength = -1;
    bool text = false; // a NUL would end its text
};

Target TargetOf(TskTable &table, TField *field)
{
    Target target{field, -1, false};
    switch (field->DataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
        target.maxLength = field->Size();
        target.text = true;
        break;
    case ftBytes:
    case ftVarBytes:
        target.maxLength = field->Size();
        break;
    default:
        break;
    }
    // A text field of the table takes what its own length holds: a wide one two bytes a
    // character, less its terminator (the dataset shows it with room for twice as many bytes,
    // and would cut a longer text short); a long one shown as a memo keeps its text in the
    // record, NUL included.
    TskFieldDescItem *desc = nullptr;
    if (field->FieldNo() > 0 && table.FindFieldDesc(field->FieldNo(), desc)) {
        const auto length = static_cast<std::int64_t>(desc->PhysicalDesc().Length);
        switch (desc->PhysicalDesc().FieldType) {
        case sktNullString:
        case sktANSINullString:
            target.maxLength = length - 1;
            target.text = true;
            break;
        case sktWideString:
            target.maxLength = length / 2 - 1;
            target.text = true;
            break;
        default:
            break;
        }
    }
    return target;
}

std::vector<Target> NamedTargets(TskTable &table, const TDelimitedReader &reader)
{
    std::vector<Target> targets;
    for (std::size_t i = 0; i < reader.FieldCount(); ++i) {
        const std::string &name = reader.Field(i).Text;
        TField *field = table.FindField(name);
        if (!field || field->FieldKind() != fkData)
            throw EImportError(reader.RecordLine(), Format("'%s' is not a field of the table %s",
                                                           {name, table.TableName()}));
        // A field named twice (two columns of one name, as a spreadsheet may write) would take
        // the second column's values and lose the first's: the file is refused instead.
        for (std::size_t j = 0; j < targets.size(); ++j)
            if (targets[j].field == field)
                throw EImportError(reader.RecordLine(),
                                   Format("the field '%s' is named twice, by values %d and %d",
                                          {field->FieldName(), static_cast<long long>(j + 1),
                                           static_cast<long long>(i + 1)}));
        targets.push_back(TargetOf(table, field));
    }
    return targets;
}

std::vector<Target> TableTargets(TskTable &table)
{
    std::vector<Target> targets;
    for (TField *field : table.Fields())
        if (field->FieldKind() == fkData)
            targets.push_back(TargetOf(table, field));
    return targets;
}

// The next record; a value the reader refuses is named by its field once the fields are known.
bool ReadRecord(TDelimitedReader &reader, const std::vector<Target> *targets)
{
    try {
        return reader.ReadRecord();
    } catch (const EDelimitedText &e) {
        if (!targets || e.Value() == 0 || e.Value() > targets->size())
            throw;
        throw EImportError(
            e.Line(),
            Format("field '%s': %s", {(*targets)[e.Value() - 1].field->FieldName(), e.Detail()}));
    }
}

// A bare empty value is a missing one: the field is left null. A quoted empty one is an empty
// value.
void StoreValue(const Target &target, const TDelimitedField &value)
{
    if (value.Text.empty() && !value.Quoted) {
        if (!target.field->IsNull())
            target.field->Clear();
        return;
    }
    if (target.maxLength >= 0 && static_cast<std::int64_t>(value.Text.size()) > target.maxLength)
        throw Exception(Format(
            "the value is %d characters long; the field takes %d",
            {static_cast<long long>(value.Text.size()), static_cast<long long>(target.maxLength)}));
    if (target.text && value.Text.find('\0') != std::string::npos)
        throw Exception("the value holds a NUL character, which a text field cannot store");
    target.field->SetAsString(value.Text);
}

// The table's records read afresh after the import, also after a rollback took the new ones away.
void Reread(TskTable &table)
{
    if (!table.Active())
        return;
    try {
        table.Refresh();
    } catch (const EDatabaseError &) {
        // The record the table stood on is gone: start from the first.
        table.First();
    }
}

} // namespace

EImportOutcomeUnknown::EImportOutcomeUnknown(const std::string &reason)
    : Exception(Format("The import's records went to the server, but the answer to its commit "
                       "did not arrive (%s): the commit may have completed: check the table "
                       "before importing again",
                       {reason}))
{
}

EImportError::EImportError(std::int64_t line, const std::string &message)
    : Exception(Format("Line %d: %s", {static_cast<long long>(line), message})), line_(line)
{
}

std::string ImportClosingMessage(const TImportSummary &summary)
{
    if (summary.ShortLines == 0)
        return std::string();
    const bool one = summary.ShortLines == 1;
    return Format(
        "%d %s imported. %d %s fewer values than there are fields, %s line %d: the "
        "fields %s lack were left empty.",
        {static_cast<long long>(summary.Stored),
         std::string(summary.Stored == 1 ? "record" : "records"),
         static_cast<long long>(summary.ShortLines), std::string(one ? "line held" : "lines held"),
         std::string(one ? "on" : "the first of them"),
         static_cast<long long>(summary.FirstShortLine), std::string(one ? "it" : "they")});
}

std::int64_t ImportDelimitedText(TskTable &table, const std::string &fileName,
                                 const TImportSettings &settings, const TImportProgress &progress,
                                 TImportSummary *summary)
{
    // Opened before anything begins: a file that cannot be read leaves nothing to undo.
    TFileStream file(fileName, fmOpenRead);
    const std::int64_t total = file.Size();
    auto lastLook = std::chrono::steady_clock::now();
    auto look = [&](std::int64_t done) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook < kProgressPeriod)
            return;
        lastLook = now;
        if (!progress(done, total))
            Abort();
    };
    // UTF-8 or the code page, from the whole file before any of it is stored; cancelling stays
    // possible while a large file is looked through.
    const bool utf8 = TextIsUtf8(file, [&] {
        if (progress)
            look(0);
    });
    TDelimitedReader reader(file, settings.Separator, settings.Surrounder, utf8);
    // The first look at the records comes after the first of them, whatever the clock says.
    lastLook -= kProgressPeriod;
    // A pending edit of the user's is the user's, not the import's: it is posted first.
    if (table.State() == dsEdit || table.State() == dsInsert)
        table.Post();
    TskBaseDatabase *database = table.Database();
    if (!database)
        DatabaseError("The table has no database", &table);
    database->StartTransaction();
    table.DisableControls();

    std::int64_t stored = 0;
    TImportSummary counted;
    // The lines of the records not yet known stored, in the order they were queued.
    std::deque<std::int64_t> queuedLines;
    auto confirm = [&](std::size_t count) {
        stored += static_cast<std::int64_t>(count);
        queuedLines.erase(queuedLines.begin(),
                          queuedLines.begin() + static_cast<std::ptrdiff_t>(count));
    };
    // Hands the queued records to the server: a full batch goes while the next one is read, its
    // answer coming with the next send; the last one (Last) is waited for with every answer. A
    // refused record is named by its line.
    auto pass = [&](bool last) {
        try {
            if (last) {
                table.FlushBatch();
                confirm(queuedLines.size());
            } else {
                confirm(table.SendBatch());
            }
        } catch (const Exception &e) {
            const std::int32_t failed = table.FailedBatchRecord();
            if (failed >= 0 && static_cast<std::size_t>(failed) < queuedLines.size())
                throw EImportError(queuedLines[static_cast<std::size_t>(failed)], e.Message());
            throw;
        }
    };
    try {
        std::vector<Target> targets;
        bool named = !settings.FieldNamesFirst;
        if (named)
            targets = TableTargets(table);
        table.BeginBatchAppend();
        std::int64_t sinceLook = 0;
        while (ReadRecord(reader, named ? &targets : nullptr)) {
            if (!named) {
                targets = NamedTargets(table, reader);
                named = true;
                continue;
            }
            const std::int64_t line = reader.RecordLine();
            if (reader.FieldCount() > targets.size())
                throw EImportError(line, Format("the line holds %d values for %d fields",
                                                {static_cast<long long>(reader.FieldCount()),
                                                 static_cast<long long>(targets.size())}));
            // A short line's other fields stay as a new record has them; the closing message
            // tells of such lines.
            if (reader.FieldCount() < targets.size() && counted.ShortLines++ == 0)
                counted.FirstShortLine = line;
            for (std::size_t i = 0; i < reader.FieldCount(); ++i) {
                try {
                    StoreValue(targets[i], reader.Field(i));
                } catch (const Exception &e) {
                    throw EImportError(line, Format("field '%s': %s",
                                                    {targets[i].field->FieldName(), e.Message()}));
                }
            }
            queuedLines.push_back(line);
            bool full = false;
            try {
                full = table.PostToBatch();
            } catch (const Exception &e) {
                throw EImportError(line, e.Message());
            }
            if (full)
                pass(false);
            if (progress && ++sinceLook >= kRecordsPerLook) {
                sinceLook = 0;
                look(reader.BytesRead());
            }
        }
        pass(true);
        table.EndBatchAppend(false);
        database->Commit();
    } catch (const EskCommitOutcomeUnknown &e) {
        // Every record went to the server and the commit with them, but its answer never came:
        // the records may all be stored. A rollback cannot undo a commit, and an import run
        // again would store them twice, so the user is told to look first.
        table.EnableControls();
        Steps steps;
        steps.Run([&] { Reread(table); });
        throw EImportOutcomeUnknown(e.GetErrorText());
    } catch (...) {
        // Nothing of the file stays: the queued records are dropped and the transaction undone.
        Steps steps;
        steps.Run([&] { table.EndBatchAppend(false); });
        steps.Run([&] { database->Rollback(); });
        table.EnableControls();
        steps.Run([&] { Reread(table); });
        throw;
    }
    table.EnableControls();
    Reread(table);
    if (progress)
        progress(total, total);
    if (summary) {
        *summary = counted;
        summary->Stored = stored;
    }
    return stored;
}

// ---- The dialog
// ----------------------------------------------------------------------------------

TFrmQVAImport::TFrmQVAImport(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVAImport>())
{
    ui_->setupUi(this);
    ui_->DirectoryListBox->SetDirLabel(ui_->LabelDirectory);
    ui_->DirectoryListBox->SetFileList(ui_->FileListBox);
    ui_->DriveComboBox->SetDirList(ui_->DirectoryListBox);
    ui_->FilterComboBox->SetFilter(
        QStringLiteral("All files (*.*)|*.*|CSV files|*.csv|Text files|*.txt"));
    ui_->FilterComboBox->SetFileList(ui_->FileListBox);
    ui_->ProgressBar->hide();
    ui_->ListBoxFields->hide();
    // Neither mode has a source of field names of its own beyond the table's order, and
    // nothing empties the table first: those choices are not offered.
    ui_->RadioFieldsDefined->setEnabled(false);
    ui_->RadioOverwrite->setEnabled(false);

    connect(ui_->BitBtnOk, &QPushButton::clicked, this, [this] { BitBtnOkClick(); });
    connect(ui_->BitBtnCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(ui_->BitBtnSeparatorTab, &QPushButton::clicked, this,
            [this] { BitBtnSeparatorTabClick(); });
    connect(ui_->BitBtnSurrounder, &QPushButton::clicked, this,
            [this] { BitBtnSurrounderClick(); });
    connect(ui_->EditSeparator, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    connect(ui_->EditSurrounder, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    ui_->FileListBox->OnChange = [this](TFileListBox *) { UpdateOk(); };
    connect(ui_->FileListBox, &QListWidget::itemSelectionChanged, this, [this] { UpdateOk(); });
    UpdateOk();
}

TFrmQVAImport::~TFrmQVAImport() = default;

void TFrmQVAImport::BitBtnSeparatorTabClick()
{
    ui_->EditSeparator->setText(QStringLiteral("\t"));
}

void TFrmQVAImport::BitBtnSurrounderClick()
{
    ui_->EditSurrounder->setText(QStringLiteral("\t"));
}

void TFrmQVAImport::UpdateOk()
{
    const QString separator = ui_->EditSeparator->text();
    const QString surrounder = ui_->EditSurrounder->text();
    const auto usable = [](const QString &s) {
        return s.size() == 1 && s != QStringLiteral("\r") && s != QStringLiteral("\n");
    };
    ui_->BitBtnOk->setEnabled(!importing_ && !ui_->FileListBox->FileName().isEmpty() &&
                              usable(separator) && usable(surrounder) && separator != surrounder);
}

void TFrmQVAImport::reject()
{
    if (importing_) {
        cancelled_ = true;
        return;
    }
    QDialog::reject();
}

void TFrmQVAImport::BitBtnOkClick()
{
    if (!targetTable_ || importing_)
        return;
    UpdateOk();
    if (!ui_->BitBtnOk->isEnabled())
        return;
    TImportSettings settings;
    settings.Separator = QStringToAnsi(ui_->EditSeparator->text()).front();
    settings.Surrounder = QStringToAnsi(ui_->EditSurrounder->text()).front();
    settings.FieldNamesFirst = !ui_->RadioFieldsSameAsTable->isChecked();
    // A file's name is in the system's own encoding, whatever the code page of the texts.
    const std::string fileName = QFile::encodeName(ui_->FileListBox->FileName()).toStdString();

    TWaitCursor wait;
    importing_ = true;
    cancelled_ = false;
    ui_->BitBtnOk->setEnabled(false);
    ui_->ProgressBar->setValue(0);
    ui_->ProgressBar->show();
    // The dialog closes after the import whatever its end: accepted when it stored the file,
    // cancelled when the user stopped it; an error goes on to the default error box.
    struct Close {
        TFrmQVAImport *form;
        bool stored = false;
        ~Close()
        {
            form->importing_ = false;
            form->ui_->ProgressBar->hide();
            form->done(stored ? QDialog::Accepted : QDialog::Rejected);
        }
    };
    TImportSummary summary;
    {
        Close close{this};
        try {
            ImportDelimitedText(
                *targetTable_, fileName, settings,
                [this](std::int64_t done, std::int64_t total) {
                    ui_->ProgressBar->setValue(total > 0 ? static_cast<int>(done * 100 / total)
                                                         : 100);
                    ProcessMessages();
                    return !cancelled_;
                },
                &summary);
            close.stored = true;
        } catch (const EAbort &) {
            // Cancelled: the transaction is undone and nothing was stored.
            return;
        }
    }
    // Lines that lacked values were stored all the same: the user hears of them once, at the
    // end, rather than finding empty fields later. The dialog is closed by then and not touched
    // again (a lost connection may take its window while the message is up).
    const std::string message = ImportClosingMessage(summary);
    if (!message.empty())
        MessageDlg(QStringFromAnsi(message), mtInformation, {mbOK}, 0);
}
