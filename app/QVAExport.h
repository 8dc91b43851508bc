// The export wizard: four pages (the file, its format, the fields and their order, a summary)
// from which the records of one table are written to a comma-separated text file through the
// export file component.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QDialog>
#include <QString>

#include "ExpImpComp.h"
#include "gui/Dialogs.h"
#include "skdbdset.h"

class TLongCommand;

class QLabel;
class TDualList;
class TField;

namespace Ui {
class TFrmQVAExport;
}

// The text a field's value is exported as (empty for a null value), into Text: its own text,
// with the digits a floating-point value needs to read back the same and the milliseconds of a
// time that has them.
void ExportText(const TField &field, std::string &text);

class TFrmQVAExport : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVAExport(QWidget *owner = nullptr);
    ~TFrmQVAExport() override;

    Ui::TFrmQVAExport &Form() const { return *ui_; }
    TDualList *DualListFields() const;
    TskTable *ExportTable() const { return exportTable_.get(); }
    TExpImp *ExpImp() const { return expImp_.get(); }
    TSaveDialog &SaveDialog() { return saveDialog_; }
    // One entry per offered field: display label, "=", field name; a list item carries the
    // number of its entry.
    TStringList &FieldLabels() { return fieldLabels_; }
    const TStringList &SelectedFieldNames() const { return selectedFieldNames_; }
    std::int32_t RecordCounter() const { return recordCounter_; }
    bool Exporting() const { return exporting_; }

    // Readies the wizard for Source's table as its opener does: ExportTable opens on the same
    // table (a cursor of its own), the caption and the default file follow the table, and every
    // field whose Tag is not -1 is offered under Source's display label.
    void OpenOn(TskTable &source);

    void FormCreate();
    void BitBtnPriorClick();
    void BitBtnNextClick();
    void BitBtnExecuteClick();
    void PageControlExportChange();
    // Whether the page From may be left for page To.
    bool PageControlExportChanging(int from, int to);
    void TabSheetExecuteShow();
    void BitBtnExportFileClick();
    void BitBtnFieldSeperatorTabClick();
    void BitBtnFieldSeperatorDefaultClick();
    void BitBtnFieldSurrounderDefaultClick();
    void ExpImpWrite(TExpImp *sender, TStringList &fields, bool &stopWriting);

    // The export that E&xecute starts: every page checked again, an existing file replaced only
    // when the user chose it in the file dialog or confirms it now, the records written to a
    // new file that takes the name only once it is complete. Returns the records written; a
    // page that is not filled in, an answer No and a cancelled export raise the silent abort.
    std::int32_t ExecuteExport();

public slots:
    // Cancel: a running export stops (the file stays as it was); otherwise the wizard closes.
    void reject() override;

private:
    void SelectPage(int index);
    void PageChanged(int index);
    bool PageValid(int page);
    // The focus to the page's control and its label flashing.
    void ShowInvalid(int page);
    void FlashLabel(QLabel *label);
    void SetExporting(bool exporting);

    std::unique_ptr<Ui::TFrmQVAExport> ui_;
    QString storedCaption_;
    TComponentPtr<TskTable> exportTable_;
    TComponentPtr<TExpImp> expImp_;
    TSaveDialog saveDialog_;
    TStringList fieldLabels_;
    // The field name of each entry of FieldLabels.
    std::vector<std::string> offeredNames_;
    TStringList selectedFieldNames_;
    std::vector<TField *> selectedFields_;
    // For each selected field that holds UTF-16 text in the record, its description.
    std::vector<TskFieldDescItem *> wideFields_;
    std::string text_;
    std::int32_t recordCounter_ = 0;
    int currentPage_ = 0;
    // The header line is still to be written (the check box's Tag 0).
    bool headerPending_ = false;
    // The file the user chose in the file dialog, which asked before replacing it.
    QString confirmedFile_;
    bool exporting_ = false;
    bool cancelRequested_ = false;
    // The long command of the export that runs, nil while none does.
    TLongCommand *command_ = nullptr;
    std::int64_t lastLook_ = 0;
};
