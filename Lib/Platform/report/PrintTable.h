// The print-table: a dataset's visible fields printed as a table without a layout file. Columns
// take the fields' display labels and display widths; the sheet turns to landscape when the
// columns do not fit upright; the column headers return on every page; the dataset's current
// record is the same afterwards.
#pragma once

#include <QString>

#include "report/ReportEngine.h"

class TDataSet;

class TfrPrintTable : public TComponent {
public:
    explicit TfrPrintTable(TComponent *owner);

    TDataSet *DataSet() const;
    void SetDataSet(TDataSet *value);
    // Printed above the table; empty: the dataset's name.
    const QString &Title() const { return title_; }
    void SetTitle(const QString &title) { title_ = title; }

    // The layout for the dataset as it stands now (its fields must exist: an open dataset).
    TfrLayout BuildLayout() const;
    // Prepares into the report (below) and shows the preview.
    void ShowReport();
    void PrepareReport();
    // Straight to a PDF file, page by page; returns the pages.
    int ExportToPdf(const QString &fileName);
    // The report it prints through (its layout is the last one built).
    TfrReport &Report() const { return *report_; }

private:
    // Builds the layout, and walks the dataset with its controls quiet, back to where it was.
    template <typename Walk> auto Run(Walk walk);

    TfrDBDataSet *link_ = nullptr;
    TfrReport *report_ = nullptr;
    QString title_;
};
