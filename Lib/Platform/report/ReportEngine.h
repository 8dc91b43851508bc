// The report component: a layout, the dataset links it reads through, the variables it asks
// its owner for, and preparing, previewing, printing, exporting and designing it.
//
// Texts of a layout hold expressions in square brackets:
//   [Link."Field"] or [Link.Field]     the field's value in the link's current record
//   [PAGE#] [TOTALPAGES]               this page's number and the number of pages
//   [DATE] [TIME]                      when the report was prepared
//   [LINE#]                            the record's number within its data band (from 1)
//   [SUM(Link."Field")] [AVG(...)] [MIN(...)] [MAX(...)] [COUNT(Link)]
//                                      over the link's records printed since the band that
//                                      holds the expression last printed
//   [Name]                             anything else: a variable, asked of OnGetValue
// "[[" prints one '['; a '[' without its ']' prints as it stands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "report/PreparedReport.h"
#include "report/ReportModel.h"
#include "vcl/Classes.h"
#include "vcl/Variants.h"

class TDataSet;

// The name under which layouts reach a dataset: the link component's own Name. The engine never
// opens or closes the dataset; a closed one prints no records.
class TfrDBDataSet : public TComponent {
public:
    explicit TfrDBDataSet(TComponent *owner) : TComponent(owner) {}

    TDataSet *DataSet() const { return dataSet_; }
    void SetDataSet(TDataSet *value);

protected:
    void Notification(TComponent *component, TOperation operation) override;

private:
    TDataSet *dataSet_ = nullptr;
};

// Told while a report is prepared, after each record a data band has printed: the records
// printed so far and the pages finished. Answering false stops the preparation, which then
// raises the silent abort (EAbort).
using TfrProgressEvent = std::function<bool(std::int64_t records, int pages)>;

// Asked for each variable: ParValue comes in empty; left empty it prints nothing.
using TfrGetValueEvent = std::function<void(const std::string &parName, Variant &parValue)>;

enum class TfrZoomMode { Percent, PageWidth, WholePage };

class TfrReport : public TComponent {
public:
    explicit TfrReport(TComponent *owner);

    const TfrLayout &Layout() const { return layout_; }
    TfrLayout &Layout() { return layout_; }
    void SetLayout(TfrLayout layout) { layout_ = std::move(layout); }
    // The file last loaded or saved.
    const QString &FileName() const { return fileName_; }
    void SetFileName(const QString &fileName) { fileName_ = fileName; }

    // False, with the layout unchanged and LastError saying why, when the file is missing,
    // unreadable, or not a valid layout of ours.
    bool LoadFromFile(const QString &fileName);
    void SaveToFile(const QString &fileName);
    const QString &LastError() const { return lastError_; }

    // The link that data bands without a dataset of their own read.
    TfrDBDataSet *DataSet() const { return mainDataSet_; }
    void SetDataSet(TfrDBDataSet *value);
    // The links this report can read: those its owner owns (by Name, letter case ignored).
    std::vector<TfrDBDataSet *> DataLinks() const;
    TfrDBDataSet *FindDataLink(const std::string &name) const;

    TfrGetValueEvent OnGetValue;
    TfrProgressEvent OnProgress;
    // The variables the designer offers (OnGetValue may answer others too).
    std::vector<std::string> VariableNames;

    // How the preview opens.
    TfrZoomMode InitialZoomMode = TfrZoomMode::PageWidth;
    int InitialZoom = 100;
    // The memory the prepared pages may take before the later ones go to a temporary file.
    std::size_t PreparedMemoryBudget = TfrPreparedReport::kDefaultMemoryBudget;

    // Walks the bands over their datasets, each from first to last, and keeps the pages; the
    // pages of an earlier preparation go first, so that a stopped or failed one leaves none.
    // EReportError for a layout that breaks the model's rules or names a link or field that
    // does not exist; EAbort when OnProgress stopped it.
    void PrepareReport();
    const TfrPreparedReport &PreparedReport() const { return prepared_; }
    // Runs the modal preview over the prepared pages.
    void ShowPreparedReport();
    void ShowReport();
    // Runs the modal designer on this report's layout.
    void DesignReport();

    // Prepares straight into a PDF file, page by page, holding no more than one page (a
    // layout that prints [TOTALPAGES] is walked twice: first to count). Returns the pages.
    int ExportToPdf(const QString &fileName);

    // The prepare walk, sending each page to Sink as it is finished, with the styles its
    // primitives refer to. KnownTotal (when >= 0) is printed for [TOTALPAGES] at once;
    // otherwise the pages carry its mark. Returns the styles.
    using TfrPageSink =
        std::function<void(TfrPreparedPage &&page, const std::vector<TfrStyle> &styles)>;
    std::vector<TfrStyle> Paginate(const TfrPageSink &sink, int knownTotal = -1);

protected:
    void Notification(TComponent *component, TOperation operation) override;

private:
    TfrLayout layout_;
    QString fileName_;
    QString lastError_;
    TfrDBDataSet *mainDataSet_ = nullptr;
    TfrPreparedReport prepared_;
};
