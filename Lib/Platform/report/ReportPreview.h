// The modal preview of a prepared report: pages one under the other with zoom, page width,
// page navigation, find, page setup, print and save in the export formats.
#pragma once

#include <vector>

#include <QAbstractScrollArea>
#include <QDialog>
#include <QWidget>

#include "report/ReportEngine.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QAction;
class QDoubleSpinBox;

// The pages, drawn by the report renderer on a grey desk. The desk is as tall as its pages,
// however many there are: the view draws only the part of it that is shown, and its scroll bar
// moves over the desk in steps as large as it needs (a widget could not be that tall).
class TfrPagesView : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit TfrPagesView(QWidget *parent = nullptr);

    void SetReport(const TfrPreparedReport *report);
    // Pixels per millimetre at the current zoom.
    double Scale() const { return scale_; }
    void SetScale(double scale);
    // The sheet of page Index in the viewport's coordinates.
    QRectF PageRect(int index) const;
    // The page shown at height Y of the viewport (the nearest one above it).
    int PageAt(double y) const;
    // The desk's height at the viewport's top edge, in pixels from the desk's top.
    double Top() const { return top_; }
    // Scrolls the desk so that its height Top is at the viewport's top edge (kept within the
    // desk).
    void ScrollTo(double top);
    // Scrolls sideways, as little as needed, so that Left to Right of the viewport is shown.
    void ShowAcross(double left, double right);
    // Marks a found text (page, primitive); -1 clears the mark.
    void SetHighlight(int page, int primitive);
    // The marked text in the viewport's coordinates.
    QRectF HighlightRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void Relayout();
    void UpdateScrollBars();
    double MaxTop() const;
    double SheetLeft(double width) const;

    const TfrPreparedReport *report_ = nullptr;
    double scale_ = 1;
    std::vector<double> tops_; // each sheet's top on the desk
    double deskWidth_ = 0, deskHeight_ = 0;
    double top_ = 0;
    double pixelsPerStep_ = 1; // of the vertical scroll bar
    bool movingBar_ = false;
    int highlightPage_ = -1, highlightPrimitive_ = -1;
};

class TfrPreviewForm : public QDialog {
    Q_OBJECT

public:
    // Shows Report's prepared pages; page setup prepares Report again.
    explicit TfrPreviewForm(TfrReport &report, QWidget *parent = nullptr);

    TfrPagesView *PagesView() const { return view_; }
    // The pages' scroll area: the view itself.
    QAbstractScrollArea *ScrollArea() const { return view_; }
    int CurrentPage() const; // 1-based
    int PageCount() const;
    double ZoomPercent() const;
    TfrZoomMode ZoomMode() const { return zoomMode_; }

    void SetZoom(TfrZoomMode mode, int percent = 100);
    void GoToPage(int page); // 1-based, kept within the pages
    void FirstPage() { GoToPage(1); }
    void PriorPage() { GoToPage(CurrentPage() - 1); }
    void NextPage() { GoToPage(CurrentPage() + 1); }
    void LastPage() { GoToPage(PageCount()); }
    // Searches forward from the last find (from the start when the text changed); False and
    // a message when the text is not found any more.
    bool Find(const QString &text);
    // The page setup dialog; on OK the report is prepared again with the new page.
    void PageSetup();
    void Print();
    // Saves in the format of the chosen filter.
    void SaveAs();
    void SaveTo(const QString &fileName, int filterIndex);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void ApplyZoom();
    void UpdateControls();
    void Reprepare();
    void ZoomChosen(int index);
    void FindClicked();

    TfrReport &report_;
    TfrPagesView *view_ = nullptr;
    QComboBox *zoomBox_ = nullptr;
    QSpinBox *pageBox_ = nullptr;
    QLabel *pageCountLabel_ = nullptr;
    QLineEdit *findEdit_ = nullptr;
    TfrZoomMode zoomMode_ = TfrZoomMode::PageWidth;
    int zoomPercent_ = 100;
    QString lastFind_;
    int findPage_ = 0, findPrimitive_ = -1;
    bool updating_ = false;
};

// Paper, orientation and margins of a layout.
class TfrPageSetupForm : public QDialog {
    Q_OBJECT

public:
    explicit TfrPageSetupForm(const TfrPageSetup &page, QWidget *parent = nullptr);
    TfrPageSetup Page() const;

    QComboBox *PaperBox() const { return paper_; }
    QComboBox *OrientationBox() const { return orientation_; }
    QDoubleSpinBox *MarginBox(int side) const { return margins_[side]; } // left, top, right, bottom

private:
    QComboBox *paper_ = nullptr;
    QComboBox *orientation_ = nullptr;
    QDoubleSpinBox *margins_[4] = {};
};
