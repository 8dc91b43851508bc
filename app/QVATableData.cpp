// The table window's commands over its records as a whole: read-only mode, deleting with and
// without a question, the reports over the window's table, and import and export.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QMenu>

#include "DualList.h"
#include "QVAExport.h"
#include "QVAImport.h"
#include "QVAReportsData.h"
#include "QVATable.h"
#include "Utility.h"
#include "gui/DBCtrls.h"
#include "gui/DBGrids.h"
#include "gui/Dialogs.h"
#include "gui/LongCommand.h"
#include "gui/WaitCursor.h"
#include "skdbdset.h"

namespace {

// The navigator's buttons that change records: hidden while the window is read-only.
const TButtonSet kEditingButtons{nbInsert, nbDelete, nbEdit, nbPost, nbCancel};

QAction *ActionAfter(QMenu *menu, QAction *item)
{
    const QList<QAction *> items = menu->actions();
    const qsizetype at = items.indexOf(item);
    return at >= 0 && at + 1 < items.size() ? items[at + 1] : nullptr;
}

// A dataset walked from its first record to its last by a report: its controls stay still and
// it comes back to the record it stood on when that record is still there.
class TStayOnRecord {
public:
    explicit TStayOnRecord(TDataSet *dataSet) : dataSet_(dataSet), place_(dataSet->GetBookmark())
    {
        dataSet_->DisableControls();
    }
    ~TStayOnRecord()
    {
        try {
            if (!place_.empty() && dataSet_->Active() && dataSet_->BookmarkValid(place_))
                dataSet_->GotoBookmark(place_);
        } catch (...) {
            // The record went away meanwhile: the dataset stays where the walk left it.
        }
        dataSet_->EnableControls();
    }
    TStayOnRecord(const TStayOnRecord &) = delete;
    TStayOnRecord &operator=(const TStayOnRecord &) = delete;

private:
    TDataSet *dataSet_;
    TBookmark place_;
};

} // namespace

void TFrmQVATable::CreateDataItems()
{
    QMenu *menu = popupMenuTable_;
    auto command = [this](QAction *item, void (TFrmQVATable::*handler)()) {
        connect(item, &QAction::triggered, this,
                [this, handler] { RunLoggedInGuarded([this, handler] { (this->*handler)(); }); });
    };

    // Between "Persistant edit" and "Toggle grid/field view".
    miConfirmDeletion_ = new QAction(QStringLiteral("Confirm deletion"), menu);
    miConfirmDeletion_->setObjectName("MIConfirmDeletion");
    miConfirmDeletion_->setCheckable(true);
    command(miConfirmDeletion_, &TFrmQVATable::MIConfirmDeletionClick);
    miReadOnly_ = new QAction(QStringLiteral("Read only"), menu);
    miReadOnly_->setObjectName("MIReadOnly");
    miReadOnly_->setCheckable(true);
    command(miReadOnly_, &TFrmQVATable::MIReadOnlyClick);
    menu->insertActions(miToggleGrid_Fields_, {miConfirmDeletion_, miReadOnly_});

    // After "Filter ...".
    miEmpty_ = new QAction(QStringLiteral("Empty"), menu);
    miEmpty_->setObjectName("MIEmpty");
    command(miEmpty_, &TFrmQVATable::MIEmptyClick);
    menu->insertAction(ActionAfter(menu, miFilter_), miEmpty_);

    // At the end.
    miReports_ = menu->addMenu(QStringLiteral("Reports"));
    miReports_->setObjectName("MIReports");
    miReportsTable_ = miReports_->addAction(QStringLiteral("Table report"));
    miReportsTable_->setObjectName("MIReportsTable");
    command(miReportsTable_, &TFrmQVATable::MIReportsTableClick);
    miReportsFromFile_ = miReports_->addAction(QStringLiteral("Select file"));
    miReportsFromFile_->setObjectName("MIReportsFromFile");
    command(miReportsFromFile_, &TFrmQVATable::MIReportsFromFileClick);
    miReportsDesign_ = miReports_->addAction(QStringLiteral("Design ..."));
    miReportsDesign_->setObjectName("MIReportsDesign");
    command(miReportsDesign_, &TFrmQVATable::MIReportsDesignClick);
    miImportData_ = menu->addAction(QStringLiteral("Import data ..."));
    miImportData_->setObjectName("MIImportData");
    command(miImportData_, &TFrmQVATable::MIImportDataClick);
    miExportData_ = menu->addAction(QStringLiteral("Export data ..."));
    miExportData_->setObjectName("MIExportData");
    command(miExportData_, &TFrmQVATable::MIExportDataClick);

    table_->BeforeDelete = [this](TDataSet *dataSet) { TableBeforeDelete(dataSet); };
}

// ---- Read-only mode ----

void TFrmQVATable::OpenTable(bool readOnly, const std::vector<std::string> &hidden)
{
    table_->SetReadOnly(readOnly);
    miEmpty_->setEnabled(!readOnly);
    miSearchAndReplace_->setEnabled(!readOnly);
    miReplace_->setEnabled(!readOnly);
    dataSource_->SetAutoEdit(!readOnly);
    // The other buttons keep the visibility they have.
    TDBNavigator *navigator = DBNavigatorTable();
    const std::uint32_t visible = navigator->VisibleButtons().Bits();
    navigator->SetVisibleButtons(TButtonSet::FromBits(readOnly ? visible & ~kEditingButtons.Bits()
                                                               : visible | kEditingButtons.Bits()));

    table_->Open();
    ReapplyView(hidden);
}

void TFrmQVATable::ReapplyView(const std::vector<std::string> &hidden)
{
    // Opened again, the table may hold other records than it did.
    ForgetCount();
    // The fields are made afresh by the open: the columns the user hid stay hidden.
    for (const std::string &name : hidden)
        if (TField *field = table_->FindField(name))
            field->SetVisible(false);
    if (miRange_->isChecked())
        ApplyRanges();
}

TFrmQVATable::TViewPlace TFrmQVATable::CaptureViewPlace()
{
    TViewPlace place;
    place.record = table_->GetBookmark();
    TField *selected = DBGridTable()->SelectedField();
    place.selectedField = selected ? selected->FieldName() : std::string();
    for (TField *field : table_->Fields()) {
        if (!field->Visible())
            place.hidden.push_back(field->FieldName());
        else
            place.widths.emplace_back(field->FieldName(),
                                      DBGridTable()->columnWidth(field->Index()));
    }
    return place;
}

void TFrmQVATable::ReturnToPlace(const TViewPlace &place)
{
    if (!place.record.empty() && table_->BookmarkValid(place.record))
        table_->GotoBookmark(place.record);
    if (TField *field = table_->FindField(place.selectedField))
        DBGridTable()->SetSelectedField(field);
}

void TFrmQVATable::RestoreColumnWidths(const TViewPlace &place)
{
    if (!table_->Active())
        return;
    for (const auto &[name, width] : place.widths)
        if (TField *field = table_->FindField(name))
            DBGridTable()->setColumnWidth(field->Index(), width);
}

void TFrmQVATable::MIReadOnlyClick()
{
    TWaitCursor wait;
    const bool wasReadOnly = table_->ReadOnly();

    // The reopen neither builds the window again nor releases it, and the controls see only
    // where it ends.
    table_->DisableControls();
    const TDataSetNotifyEvent afterOpen = table_->AfterOpen;
    const TDataSetNotifyEvent afterClose = table_->AfterClose;
    table_->AfterOpen = nullptr;
    table_->AfterClose = nullptr;
    bool lost = false;
    // The widths the user gave the columns are kept there too: the grid's new columns get them
    // again.
    TViewPlace place;
    auto reattach = [&] {
        table_->AfterOpen = afterOpen;
        table_->AfterClose = afterClose;
        table_->EnableControls();
        miReadOnly_->setChecked(table_->Active() && table_->ReadOnly());
        RestoreColumnWidths(place);
    };
    try {
        if (table_->State() == dsEdit || table_->State() == dsInsert)
            table_->Post();
        place = CaptureViewPlace();

        table_->Close();
        try {
            OpenTable(!wasReadOnly, place.hidden);
        } catch (...) {
            // Back as it was; a table that opens in neither mode takes the window with it, as
            // any close of the table would.
            try {
                table_->Close();
                OpenTable(wasReadOnly, place.hidden);
            } catch (...) {
                lost = true;
            }
            throw;
        }
        ReturnToPlace(place);
    } catch (...) {
        reattach();
        if (lost)
            TableAfterClose(table_);
        throw;
    }
    reattach();
}

// ---- Deleting ----

void TFrmQVATable::MIConfirmDeletionClick()
{
    confirmDeletion_ = !confirmDeletion_;
    miConfirmDeletion_->setChecked(confirmDeletion_);
}

void TFrmQVATable::TableBeforeDelete(TDataSet *)
{
    if (confirmDeletion_ && MessageDlg(QStringLiteral("Delete choosen record ?"), mtConfirmation,
                                       {mbYes, mbNo}, 0) != mrYes)
        Abort();
}

void TFrmQVATable::MIEmptyClick()
{
    // Whether there is a record at all is known from the records shown: counting them under a
    // filter would read the whole table first. Deleting them may read it too: not inside
    // another long command.
    if (TLongCommand::Current() != nullptr || table_->IsEmpty() ||
        MessageDlg(QStringLiteral("Delete all records within selected range and filter ?"),
                   mtConfirmation, {mbYes, mbNo}, 0) != mrYes)
        return;
    TLongCommand command(this, QStringLiteral("Empty"));
    command.SetText(QStringLiteral("Deleting records ..."));
    table_->DisableControls();
    // The deletions run in a transaction of their own, so that Cancel can give every record
    // back; a No to a record's question, or a failure, keeps those deleted before, as deleting
    // them one by one would.
    TskBaseDatabase *database = table_->Database();
    TBookmark place;
    bool started = false;
    auto end = [&](bool keep) {
        if (!std::exchange(started, false))
            return;
        if (keep) {
            database->Commit();
            return;
        }
        database->Rollback();
        if (!place.empty() && table_->BookmarkValid(place))
            table_->GotoBookmark(place);
        else
            table_->First();
    };
    try {
        place = table_->GetBookmark();
        database->StartTransaction();
        started = true;
        // Each deletion asks its own question when asked to: the first No ends the command.
        std::int64_t deleted = 0;
        table_->First();
        while (!table_->Eof()) {
            table_->Delete();
            ++deleted;
            command.SetText(QString::number(deleted) + QStringLiteral(" records deleted"));
            command.CheckStep();
        }
        end(true);
    } catch (const EAbort &) {
        const bool cancelled = command.Stopped();
        try {
            end(!cancelled);
        } catch (...) {
            table_->EnableControls();
            throw;
        }
        table_->EnableControls();
        if (!cancelled)
            throw;
        return;
    } catch (...) {
        try {
            end(true);
        } catch (...) {
            // The deletion's own failure is the one to report.
        }
        table_->EnableControls();
        throw;
    }
    table_->EnableControls();
}

// ---- Reports ----

bool TFrmQVATable::PrepareReport(TfrReport &report, const std::function<void()> &prepare)
{
    TLongCommand command(this, QStringLiteral("Report"));
    command.SetText(QStringLiteral("Preparing report ..."));
    // Without a filter the table says how many records the walk will print.
    const std::int64_t total = table_->Filtered() ? 0 : table_->RecordCount();
    // Pages counts the pages finished: the one being made is the next.
    report.OnProgress = [&command, total](std::int64_t records, int pages) {
        command.SetText(QString::number(records) + QStringLiteral(" records, page ") +
                        QString::number(pages + 1));
        command.SetPosition(records, total);
        return command.Step();
    };
    struct Detach {
        TfrReport &report;
        ~Detach() { report.OnProgress = nullptr; }
    } detach{report};
    try {
        prepare();
    } catch (const EAbort &) {
        // Cancelled: the report keeps no pages and the table is back on its record.
        if (!command.Stopped())
            throw;
        return false;
    }
    return true;
}

void TFrmQVATable::MIReportsTableClick()
{
    TComponentPtr<TDMReports> reports(new TDMReports(nullptr));
    reports->FRDSSKTable->SetDataSet(table_);
    reports->frPrintTable1->SetDataSet(table_);
    TfrPrintTable &printTable = *reports->frPrintTable1;
    if (PrepareReport(printTable.Report(), [&printTable] { printTable.PrepareReport(); }))
        printTable.Report().ShowPreparedReport();
}

void TFrmQVATable::MIReportsFromFileClick()
{
    TComponentPtr<TDMReports> reports(new TDMReports(nullptr));
    reports->FRDSSKTable->SetDataSet(table_);
    {
        TWaitCursor wait;
        if (!reports->LoadLayout(QUVA_Table))
            return;
    }
    TfrReport &report = *reports->frReport1;
    if (PrepareReport(report, [this, &report] {
            TStayOnRecord stay(table_);
            report.PrepareReport();
        }))
        report.ShowPreparedReport();
}

void TFrmQVATable::MIReportsDesignClick()
{
    TComponentPtr<TDMReports> reports(new TDMReports(nullptr));
    reports->FRDSSKTable->SetDataSet(table_);
    reports->frReport1->SetDataSet(reports->FRDSSKTable);
    // A preview from the designer walks the table too.
    TStayOnRecord stay(table_);
    reports->frReport1->DesignReport();
}

// ---- Import and export ----

// The dialogs live on the heap: a lost connection answered No releases this window while they
// run, and they go with it.
void TFrmQVATable::MIImportDataClick()
{
    TModalBox<TFrmQVAImport> dialog(this);
    dialog->SetTargetTable(table_);
    ShowModal(*dialog);
}

void TFrmQVATable::MIExportDataClick()
{
    TModalBox<TFrmQVAExport> wizard(this);
    wizard->OpenOn(*table_);
    ShowModal(*wizard);
}
