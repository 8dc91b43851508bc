// The preview window and its page setup dialog.
#include "report/ReportPreview.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPrinter>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/Application.h"
#include "gui/Dialogs.h"

namespace {

// Besides spacing the sheets, GoToPage subtracts this margin so a page lands just below the view's
// top edge, and ApplyZoom reads the page at this height.
constexpr int kDeskMargin = 16; // pixels around and between the sheets

// These percentages fill the zoom box after its two fit entries, so the percent items start at
// index 2, and each item carries its percent as item data for ZoomChosen and UpdateControls.
const QList<int> kZoomSteps = {25, 50, 75, 100, 125, 150, 200, 300, 400};

} // namespace

// ---- The pages ----

TfrPagesView::TfrPagesView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setObjectName(QStringLiteral("PagesScroll"));
    setFrameShape(QFrame::NoFrame);
    // paintEvent fills every exposed rectangle with the desk colour, so Qt need not clear the
    // viewport before each paint.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// The found-text mark is cleared because its page and primitive indexes belong to the previous
// report. A null report is accepted and lays out an empty desk; Reprepare uses this while the
// report is being rebuilt.
void TfrPagesView::SetReport(const TfrPreparedReport *report)
{
    report_ = report;
    highlightPage_ = highlightPrimitive_ = -1;
    Relayout();
}

void TfrPagesView::SetScale(double scale)
{
    // The scale is in pixels per millimetre. Every sheet position depends on it, so the desk is
    // laid out again.
    scale_ = std::clamp(scale, 0.2, 40.0);
    Relayout();
}

void TfrPagesView::Relayout()
{
    // Each sheet's top is the sum of the rounded sheet heights and margins above it. For example,
    // two pages 297 high at scale 2 give tops 16 and 626, and a desk height of 1236.
    tops_.clear();
    double y = kDeskMargin;
    double widest = 0;
    const int count = report_ ? report_->PageCount() : 0;
    tops_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const QSizeF sheet = report_->PageSize(i);
        tops_.push_back(y);
        // Heights are rounded the same way PageRect rounds them, so adjacent sheets neither
        // overlap nor drift apart by a pixel per page.
        y += std::round(sheet.height() * scale_) + kDeskMargin;
        widest = std::max(widest, sheet.width() * scale_);
    }
    // The width uses the widest sheet unrounded and then rounds up, and a margin is added on each
    // side. The height already ends with the margin below the last sheet.
    deskWidth_ = std::ceil(widest) + 2 * kDeskMargin;
    deskHeight_ = std::ceil(y);
    UpdateScrollBars();
    viewport()->update();
}

double TfrPagesView::MaxTop() const
{
    // MaxTop is the largest top_ that still fills the viewport. It is zero when the whole desk
    // fits.
    return std::max(0.0, deskHeight_ - viewport()->height());
}

void TfrPagesView::UpdateScrollBars()
{
    // A scroll bar counts in int: a desk taller than that is crossed in larger steps, while
    // the view itself keeps its place to the pixel.
    constexpr double kMostSteps = 1 << 30;
    const double maxTop = MaxTop();
    // For example, a maximum top of 3,000,000,000 pixels gives ceil(2.79) = 3 pixels per step, so
    // the bar's range is about 1,000,000,000. A normal desk keeps 1 pixel per step.
    pixelsPerStep_ = std::max(1.0, std::ceil(maxTop / kMostSteps));
    const int viewHeight = viewport()->height();
    // Setting the range or value calls scrollContentsBy. The flag tells it to leave top_ alone,
    // which would otherwise be rounded to a whole step.
    movingBar_ = true;
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, static_cast<int>(std::ceil(maxTop / pixelsPerStep_)));
    bar->setPageStep(std::max(1, static_cast<int>(viewHeight / pixelsPerStep_)));
    bar->setSingleStep(std::max(1, static_cast<int>(40 / pixelsPerStep_)));
    // After a resize or relayout the desk may be shorter, so the exact top is pulled back inside
    // it before the bar is set from it.
    top_ = std::clamp(top_, 0.0, maxTop);
    bar->setValue(static_cast<int>(std::lround(top_ / pixelsPerStep_)));
    QScrollBar *across = horizontalScrollBar();
    across->setRange(0, std::max(0, static_cast<int>(deskWidth_) - viewport()->width()));
    across->setPageStep(viewport()->width());
    across->setSingleStep(20);
    movingBar_ = false;
}

void TfrPagesView::ScrollTo(double top)
{
    // top_ stays exact to the fraction of a pixel. The scroll bar only gets the nearest step,
    // under the flag so that scrollContentsBy does not overwrite top_.
    top_ = std::clamp(top, 0.0, MaxTop());
    movingBar_ = true;
    verticalScrollBar()->setValue(static_cast<int>(std::lround(top_ / pixelsPerStep_)));
    movingBar_ = false;
    viewport()->update();
}

void TfrPagesView::ShowAcross(double left, double right)
{
    // Left and right are in viewport coordinates. Scrolling right is limited to left, so the left
    // edge stays visible when the span is wider than the view. For example, with width 800, left
    // 100 and right 1200, the overflow is 400 but the scroll is only 100.
    QScrollBar *across = horizontalScrollBar();
    const int width = viewport()->width();
    if (left < 0)
        across->setValue(across->value() + static_cast<int>(std::floor(left)));
    else if (right > width)
        across->setValue(across->value() +
                         static_cast<int>(std::ceil(std::min(right - width, left))));
}

// dx and dy are ignored because painting reads top_ and the horizontal bar's value directly. At
// the bar's maximum, top_ snaps to MaxTop so the desk's bottom is shown to the pixel.
void TfrPagesView::scrollContentsBy(int, int)
{
    // The user moved a scroll bar (or its range cut its value).
    if (!movingBar_) {
        const QScrollBar *bar = verticalScrollBar();
        top_ = bar->value() == bar->maximum()
                   ? MaxTop()
                   : std::clamp(bar->value() * pixelsPerStep_, 0.0, MaxTop());
    }
    viewport()->update();
}

void TfrPagesView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The viewport's size changes both MaxTop and the horizontal range.
    UpdateScrollBars();
}

double TfrPagesView::SheetLeft(double width) const
{
    // When the desk fits across, each sheet is centred but kept at least one margin from the left.
    // For example, room 800 and width 600 give 100. A wider desk aligns every sheet at the margin
    // and moves them with the horizontal bar.
    const int room = viewport()->width();
    if (deskWidth_ <= room)
        return std::max(static_cast<double>(kDeskMargin), (room - width) / 2);
    return kDeskMargin - horizontalScrollBar()->value();
}

QRectF TfrPagesView::PageRect(int index) const
{
    // Out of range or without a report the rectangle is empty. The top is the sheet's desk
    // position minus top_.
    if (!report_ || index < 0 || index >= static_cast<int>(tops_.size()))
        return {};
    const QSizeF sheet = report_->PageSize(index);
    const double w = std::round(sheet.width() * scale_);
    return QRectF(std::round(SheetLeft(w)), tops_[static_cast<std::size_t>(index)] - top_, w,
                  std::round(sheet.height() * scale_));
}

int TfrPagesView::PageAt(double y) const
{
    if (tops_.empty())
        return 0;
    // upper_bound finds the first sheet starting below desk height top_ + y; the one before it is
    // the answer. With tops {16, 626}, top_ 0 and y 300, the result is page 0. A y in the margin
    // above the first sheet gives max(0, -1) = 0.
    auto it = std::upper_bound(tops_.begin(), tops_.end(), top_ + y);
    return std::max(0, static_cast<int>(it - tops_.begin()) - 1);
}

void TfrPagesView::SetHighlight(int page, int primitive)
{
    highlightPage_ = page;
    highlightPrimitive_ = primitive;
    viewport()->update();
}

QRectF TfrPagesView::HighlightRect() const
{
    // Both indexes are checked against the current report, so a stale or -1 mark yields an empty
    // rectangle and nothing is drawn.
    if (!report_ || highlightPage_ < 0 || highlightPage_ >= report_->PageCount())
        return {};
    const TfrPreparedPage page = report_->Page(highlightPage_);
    if (highlightPrimitive_ < 0 || highlightPrimitive_ >= static_cast<int>(page.primitives.size()))
        return {};
    const TfrPrimitive &p = page.primitives[static_cast<std::size_t>(highlightPrimitive_)];
    const QRectF sheet = PageRect(highlightPage_);
    // The primitive's position and size are in the same units as PageSize, so they are scaled like
    // the sheet and offset from the sheet's viewport corner.
    return QRectF(sheet.left() + p.x * scale_, sheet.top() + p.y * scale_, p.width * scale_,
                  p.height * scale_);
}

void TfrPagesView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    painter.fillRect(event->rect(), QColor(0x80, 0x86, 0x8E));
    if (!report_)
        return;
    // Drawing starts at the page under the exposed area's top and stops at the first sheet below
    // its bottom, so the cost does not grow with the page count.
    for (int i = PageAt(event->rect().top()); i < report_->PageCount(); ++i) {
        const QRectF sheet = PageRect(i);
        if (sheet.top() > event->rect().bottom())
            break;
        // The first page from PageAt can end above the exposed area when that area starts in the
        // gap below it.
        if (sheet.bottom() < event->rect().top())
            continue;
        // The shadow is filled before the white sheet, so only its offset edge shows.
        painter.fillRect(sheet.translated(3, 3), QColor(0, 0, 0, 70));
        painter.fillRect(sheet, Qt::white);
        DrawPreparedPage(painter, *report_, i, sheet);
    }
    // The mark is drawn after all sheets so that it lies on top of the page content.
    const QRectF mark = HighlightRect();
    if (!mark.isEmpty()) {
        painter.setPen(QPen(QColor(0xE0, 0x8A, 0x00), 1.5));
        painter.setBrush(QColor(0xFF, 0xD5, 0x4F, 90));
        painter.drawRect(mark);
    }
}

// ---- The preview ----

TfrPreviewForm::TfrPreviewForm(TfrReport &report, QWidget *parent)
    : QDialog(parent), report_(report)
{
    setObjectName(QStringLiteral("frPreviewForm"));
    const QString title = report.PreparedReport().Title();
    setWindowTitle(title.isEmpty() ? tr("Preview") : tr("Preview - %1").arg(title));
    setSizeGripEnabled(true);

    auto *toolBar = new QToolBar(this);
    toolBar->setIconSize(QSize(18, 18));
    toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);

    zoomBox_ = new QComboBox(this);
    zoomBox_->setObjectName(QStringLiteral("ZoomBox"));
    // The order matters: ZoomChosen treats index 0 as page width, 1 as whole page, and every later
    // index as a percentage read from item data.
    zoomBox_->addItem(tr("Page width"));
    zoomBox_->addItem(tr("Whole page"));
    for (int step : kZoomSteps)
        zoomBox_->addItem(QStringLiteral("%1%").arg(step), step);
    toolBar->addWidget(zoomBox_);
    toolBar->addSeparator();

    // handler is a pointer to a member of this form. Any exception it throws goes to
    // HandleException instead of escaping into Qt's event loop.
    auto addAction = [&](const QString &text, const QKeySequence &key, auto handler,
                         const char *name) {
        QAction *action = toolBar->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        if (!key.isEmpty())
            action->setShortcut(key);
        connect(action, &QAction::triggered, this, [this, handler] {
            try {
                (this->*handler)();
            } catch (...) {
                HandleException();
            }
        });
        return action;
    };
    addAction(tr("First"), QKeySequence(Qt::CTRL | Qt::Key_Home), &TfrPreviewForm::FirstPage,
              "FirstAction");
    addAction(tr("Prior"), QKeySequence(), &TfrPreviewForm::PriorPage, "PriorAction");
    pageBox_ = new QSpinBox(this);
    pageBox_->setObjectName(QStringLiteral("PageBox"));
    // The page box's maximum is set by UpdateControls once the page count is known.
    pageBox_->setMinimum(1);
    pageBox_->setAlignment(Qt::AlignRight);
    toolBar->addWidget(pageBox_);
    pageCountLabel_ = new QLabel(this);
    pageCountLabel_->setContentsMargins(4, 0, 4, 0);
    toolBar->addWidget(pageCountLabel_);
    addAction(tr("Next"), QKeySequence(), &TfrPreviewForm::NextPage, "NextAction");
    addAction(tr("Last"), QKeySequence(Qt::CTRL | Qt::Key_End), &TfrPreviewForm::LastPage,
              "LastAction");
    toolBar->addSeparator();
    findEdit_ = new QLineEdit(this);
    findEdit_->setObjectName(QStringLiteral("FindEdit"));
    findEdit_->setPlaceholderText(tr("Find"));
    findEdit_->setClearButtonEnabled(true);
    findEdit_->setMaximumWidth(180);
    toolBar->addWidget(findEdit_);
    addAction(tr("Find next"), QKeySequence(Qt::Key_F3), &TfrPreviewForm::FindClicked,
              "FindAction");
    toolBar->addSeparator();
    addAction(tr("Page setup..."), QKeySequence(), &TfrPreviewForm::PageSetup, "PageSetupAction");
    addAction(tr("Print..."), QKeySequence::Print, &TfrPreviewForm::Print, "PrintAction");
    addAction(tr("Save..."), QKeySequence::Save, &TfrPreviewForm::SaveAs, "SaveAction");
    toolBar->addSeparator();
    QAction *close = toolBar->addAction(tr("Close"));
    close->setObjectName(QStringLiteral("CloseAction"));
    connect(close, &QAction::triggered, this, &QDialog::accept);

    view_ = new TfrPagesView(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(view_, 1);

    // activated fires only on the user's choice, not when UpdateControls calls setCurrentIndex, so
    // showing the zoom never calls SetZoom again.
    connect(zoomBox_, &QComboBox::activated, this, &TfrPreviewForm::ZoomChosen);
    // valueChanged also fires for UpdateControls' own setValue; the updating_ flag keeps that from
    // scrolling the view back to the page.
    connect(pageBox_, &QSpinBox::valueChanged, this, [this](int page) {
        if (!updating_)
            GoToPage(page);
    });
    connect(findEdit_, &QLineEdit::returnPressed, this, &TfrPreviewForm::FindClicked);
    // ScrollTo sets the bar's value too, so the page box follows both user scrolling and scrolling
    // done by the code.
    connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &TfrPreviewForm::UpdateControls);

    // Page width and whole page follow the view's size.
    view_->viewport()->installEventFilter(this);
    // The view must hold the prepared report before SetZoom, because ApplyZoom reads the page
    // under the view and the view's PageRect.
    view_->SetReport(&report_.PreparedReport());
    // Tall enough for a sheet at page width, but never beyond the screen: the window system
    // adds its frame around it.
    QSize size(900, 1000);
    if (const QScreen *screen = this->screen())
        size = size.boundedTo(screen->availableGeometry().size() - QSize(16, 48));
    resize(size);
    SetZoom(report.InitialZoomMode, report.InitialZoom);
}

int TfrPreviewForm::PageCount() const
{
    return report_.PreparedReport().PageCount();
}

int TfrPreviewForm::CurrentPage() const
{
    // With no pages the result is 0; otherwise it is the 1-based page at a third of the viewport's
    // height, for example y = 300 in a viewport 900 high.
    if (PageCount() == 0)
        return 0;
    // The page that holds the upper third of the view.
    return view_->PageAt(view_->viewport()->height() / 3.0) + 1;
}

double TfrPreviewForm::ZoomPercent() const
{
    // A scale of logicalDpiX / 25.4 pixels per millimetre is 100 %. At 96 dpi that is about 3.78,
    // so a scale of 7.56 reads as 200 %, in fit modes too.
    return view_->Scale() / (logicalDpiX() / 25.4) * 100;
}

void TfrPreviewForm::SetZoom(TfrZoomMode mode, int percent)
{
    zoomMode_ = mode;
    // The percent is stored in the fit modes as well, but ApplyZoom uses it only in percent mode.
    zoomPercent_ = std::clamp(percent, 10, 1000);
    ApplyZoom();
}

void TfrPreviewForm::ApplyZoom()
{
    // The page at the view's top edge stays there: the view's height may have changed with the
    // zoom, and the page a third of the way down is another one in a view of another height.
    const int page = PageCount() > 0 ? view_->PageAt(kDeskMargin) + 1 : 0;
    // The largest width and height across all pages decide the fit, so no page is clipped by page
    // width or whole page.
    double widest = 0, tallest = 0;
    for (int i = 0; i < PageCount(); ++i) {
        const QSizeF sheet = report_.PreparedReport().PageSize(i);
        widest = std::max(widest, sheet.width());
        tallest = std::max(tallest, sheet.height());
    }
    // With no pages, the layout's own page size keeps the fitted scale finite.
    if (widest <= 0) {
        widest = report_.Layout().page.PageWidth();
        tallest = report_.Layout().page.PageHeight();
    }
    // The room is at least 100 pixels, so a tiny viewport cannot give a zero or negative scale.
    const double room = std::max(100, view_->viewport()->width() - 2 * kDeskMargin);
    const double roomHigh = std::max(100, view_->viewport()->height() - 2 * kDeskMargin);
    double scale = logicalDpiX() / 25.4 * zoomPercent_ / 100;
    // Whole page takes the smaller of the two fits. For example, 800 by 900 pixels of room and a
    // 210 by 297 page give min(3.81, 3.03) = 3.03.
    if (zoomMode_ == TfrZoomMode::PageWidth)
        scale = room / widest;
    else if (zoomMode_ == TfrZoomMode::WholePage)
        scale = std::min(room / widest, roomHigh / tallest);
    view_->SetScale(scale);
    if (page > 0)
        GoToPage(page);
    UpdateControls();
}

void TfrPreviewForm::GoToPage(int page)
{
    if (PageCount() == 0)
        return;
    // sheet.top() is in viewport coordinates, so Top() + sheet.top() is the sheet's desk position.
    // ScrollTo clamps, so the last pages may stop short of the top edge.
    page = std::clamp(page, 1, PageCount());
    const QRectF sheet = view_->PageRect(page - 1);
    view_->ScrollTo(view_->Top() + sheet.top() - kDeskMargin);
    UpdateControls();
}

void TfrPreviewForm::UpdateControls()
{
    // While the flag is set, the page box's valueChanged does not turn back into GoToPage.
    updating_ = true;
    // The maximum is set before the value, so the value is not clamped by the previous report's
    // page count.
    pageBox_->setMaximum(std::max(1, PageCount()));
    pageBox_->setValue(std::max(1, CurrentPage()));
    pageCountLabel_->setText(tr("of %1").arg(PageCount()));
    if (zoomMode_ == TfrZoomMode::PageWidth)
        zoomBox_->setCurrentIndex(0);
    else if (zoomMode_ == TfrZoomMode::WholePage)
        zoomBox_->setCurrentIndex(1);
    else {
        // A percent not in the list, such as 156 from the plus key, is appended once; findData
        // finds it on later calls.
        int index = zoomBox_->findData(zoomPercent_);
        if (index < 0) {
            zoomBox_->addItem(QStringLiteral("%1%").arg(zoomPercent_), zoomPercent_);
            index = zoomBox_->count() - 1;
        }
        zoomBox_->setCurrentIndex(index);
    }
    updating_ = false;
}

void TfrPreviewForm::ZoomChosen(int index)
{
    if (index == 0)
        SetZoom(TfrZoomMode::PageWidth);
    else if (index == 1)
        SetZoom(TfrZoomMode::WholePage);
    else
        SetZoom(TfrZoomMode::Percent, zoomBox_->itemData(index).toInt());
}

void TfrPreviewForm::FindClicked()
{
    Find(findEdit_->text());
}

bool TfrPreviewForm::Find(const QString &text)
{
    // A new text restarts the search from page 0, before its first primitive. The same text
    // continues after the previous match.
    if (text != lastFind_) {
        lastFind_ = text;
        findPage_ = 0;
        findPrimitive_ = -1;
    }
    int page = 0, primitive = 0;
    if (!report_.PreparedReport().Find(text, findPage_, findPrimitive_, page, primitive)) {
        view_->SetHighlight(-1, -1);
        // The message appears only for non-empty text. In every failure case the position resets,
        // so the next search starts from the beginning.
        if (!text.isEmpty())
            MessageDlg(tr("\"%1\" was not found.").arg(text), mtInformation, {mbOK}, 0);
        findPage_ = 0;
        findPrimitive_ = -1;
        return false;
    }
    findPage_ = page;
    findPrimitive_ = primitive;
    view_->SetHighlight(page, primitive);
    // The match goes to the upper third of the view, where the page number is read from.
    const QRectF mark = view_->HighlightRect();
    // The match centre is placed a third of the way down, where CurrentPage looks, so the page box
    // shows the match's page.
    view_->ScrollTo(view_->Top() + mark.center().y() - view_->viewport()->height() / 3.0);
    // The mark is read again because ScrollTo has moved it; 40 pixels on each side are kept in
    // view.
    view_->ShowAcross(view_->HighlightRect().left() - 40, view_->HighlightRect().right() + 40);
    UpdateControls();
    return true;
}

void TfrPreviewForm::PageSetup()
{
    TfrPageSetupForm form(report_.Layout().page, this);
    if (ShowModal(form) != mrOk)
        return;
    // If preparing with the new setup throws, the old setup is restored and prepared again before
    // the exception travels on, so the preview still shows pages that match the layout.
    const TfrPageSetup old = report_.Layout().page;
    report_.Layout().page = form.Page();
    try {
        Reprepare();
    } catch (...) {
        report_.Layout().page = old;
        Reprepare();
        throw;
    }
}

void TfrPreviewForm::Reprepare()
{
    // Detaching first means the view holds no pointer to the prepared report while PrepareReport
    // rebuilds it. The find position refers to the old pages, so it is reset.
    view_->SetReport(nullptr);
    report_.PrepareReport();
    view_->SetReport(&report_.PreparedReport());
    findPage_ = 0;
    findPrimitive_ = -1;
    ApplyZoom();
}

void TfrPreviewForm::Print()
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(report_.PreparedReport().Title());
    // An empty report still gets the range 1 to 1.
    printer.setFromTo(1, std::max(1, PageCount()));
    if (!TPrintDialog().Execute(printer, this))
        return;
    PrintPreparedReport(report_.PreparedReport(), printer);
}

void TfrPreviewForm::SaveAs()
{
    TSaveDialog dialog;
    dialog.SetTitle(tr("Save report"));
    // The filter entries are paired text|pattern. Their order fixes the indexes SaveTo expects:
    // PDF 1, PNG 2, JPEG 3, BMP 4, CSV 5, text 6.
    dialog.SetFilter(QStringLiteral("PDF document (*.pdf)|*.pdf|PNG images, one per page "
                                    "(*.png)|*.png|JPEG images, one per page (*.jpg)|*.jpg|BMP "
                                    "images, one per page (*.bmp)|*.bmp|CSV text (*.csv)|*.csv|"
                                    "Plain text (*.txt)|*.txt"));
    dialog.SetDefaultExt(QStringLiteral("pdf"));
    dialog.SetOptions({ofOverwritePrompt, ofPathMustExist});
    if (!dialog.Execute(this))
        return;
    SaveTo(dialog.FileName(), dialog.FilterIndex());
}

void TfrPreviewForm::SaveTo(const QString &fileName, int filterIndex)
{
    const TfrPreparedReport &report = report_.PreparedReport();
    switch (filterIndex) {
    // The three image filters share one call with the same arguments; only the file name differs
    // between them. Index 1, and any index not listed, saves a PDF.
    case 2:
    case 3:
    case 4:
        ExportImages(report, fileName, 150);
        break;
    case 5:
        ExportCsv(report, fileName);
        break;
    case 6:
        ExportText(report, fileName);
        break;
    default:
        ExportPdf(report, fileName);
        break;
    }
}

bool TfrPreviewForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view_->viewport() && event->type() == QEvent::Resize) {
        // The fit modes refit to the new viewport size. Percent mode keeps its scale but lays out
        // again, so the scroll bars and the clamped top match the new size.
        if (zoomMode_ != TfrZoomMode::Percent)
            ApplyZoom();
        else
            view_->SetScale(view_->Scale());
    }
    // The event is passed on, never consumed, so the viewport still handles its own resize.
    return QDialog::eventFilter(watched, event);
}

void TfrPreviewForm::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_PageDown:
        NextPage();
        return;
    case Qt::Key_PageUp:
        PriorPage();
        return;
    case Qt::Key_Plus:
        // The step starts from the percent actually shown, which in a fit mode is the fitted
        // scale, and it leaves the fit mode. From 100, plus gives 125 and then 156, and minus
        // gives 80; SetZoom clamps the result to 10..1000.
        SetZoom(TfrZoomMode::Percent, static_cast<int>(std::lround(ZoomPercent() * 1.25)));
        return;
    case Qt::Key_Minus:
        SetZoom(TfrZoomMode::Percent, static_cast<int>(std::lround(ZoomPercent() / 1.25)));
        return;
    default:
        if (event->matches(QKeySequence::Find)) {
            findEdit_->setFocus();
            findEdit_->selectAll();
            return;
        }
        QDialog::keyPressEvent(event);
    }
}

void TfrReport::ShowPreparedReport()
{
    // The form lives on the stack, so it is destroyed when the modal loop returns.
    TfrPreviewForm form(*this);
    ShowModal(form);
}

// ---- Page setup ----

TfrPageSetupForm::TfrPageSetupForm(const TfrPageSetup &page, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frPageSetupForm"));
    setWindowTitle(tr("Page setup"));
    auto *form = new QFormLayout;
    paper_ = new QComboBox(this);
    for (TfrPaper p : {TfrPaper::A4, TfrPaper::A3, TfrPaper::A5, TfrPaper::Letter, TfrPaper::Legal})
        paper_->addItem(QString::fromLatin1(PaperName(p)), static_cast<int>(p));
    paper_->setCurrentIndex(paper_->findData(static_cast<int>(page.paper)));
    form->addRow(tr("&Paper"), paper_);
    orientation_ = new QComboBox(this);
    orientation_->addItem(tr("Portrait"));
    orientation_->addItem(tr("Landscape"));
    // Index 1 means landscape here and in Page.
    orientation_->setCurrentIndex(page.landscape ? 1 : 0);
    form->addRow(tr("&Orientation"), orientation_);
    // The margins are kept in the order left, top, right, bottom, matching margins_ and MarginBox.
    const double values[4] = {page.marginLeft, page.marginTop, page.marginRight, page.marginBottom};
    const QString labels[4] = {tr("&Left margin"), tr("&Top margin"), tr("&Right margin"),
                               tr("&Bottom margin")};
    for (int i = 0; i < 4; ++i) {
        margins_[i] = new QDoubleSpinBox(this);
        // The spin box clamps a stored margin outside 0..100 mm when it is shown.
        margins_[i]->setRange(0, 100);
        margins_[i]->setDecimals(1);
        margins_[i]->setSuffix(QStringLiteral(" mm"));
        margins_[i]->setValue(values[i]);
        form->addRow(labels[i], margins_[i]);
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // PageSetup checks ShowModal for mrOk, so the buttons end the dialog with those codes, not
    // with accept or reject.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { done(mrOk); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { done(mrCancel); });
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

TfrPageSetup TfrPageSetupForm::Page() const
{
    TfrPageSetup page;
    // Only the paper, the orientation and the four margins are set; every other field of
    // TfrPageSetup keeps its default.
    page.paper = static_cast<TfrPaper>(paper_->currentData().toInt());
    page.landscape = orientation_->currentIndex() == 1;
    page.marginLeft = margins_[0]->value();
    page.marginTop = margins_[1]->value();
    page.marginRight = margins_[2]->value();
    page.marginBottom = margins_[3]->value();
    return page;
}
