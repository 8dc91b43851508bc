// The rich edit control and its printing.
#include "RichEdit.h"

#include <memory>

#include <QAbstractTextDocumentLayout>
#include <QPageRanges>
#include <QPagedPaintDevice>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextFrame>

#include "RichText.h"

TRichEdit::TRichEdit(QWidget *parent) : QTextEdit(parent)
{
}

void TRichEdit::paintEvent(QPaintEvent *event)
{
    // Qt draws the document first; the list numbers are painted over it in the viewport.
    QTextEdit::paintEvent(event);
    // The document is drawn shifted by the scroll bars' positions, as QTextEdit draws it.
    const QScrollBar *across = horizontalScrollBar();
    // Example: right to left with a maximum of 200 and a value of 50 gives an x offset of 150. The
    // event's rectangle is moved by the same offset into document coordinates, the area the
    // numbers are drawn for.
    const QPointF offset(isRightToLeft() ? across->maximum() - across->value() : across->value(),
                         verticalScrollBar()->value());
    QPainter painter(viewport());
    painter.translate(-offset);
    painter.setPen(palette().color(QPalette::Text));
    DrawListNumbers(painter, *document(), QRectF(event->rect()).translated(offset));
}

void PrintRichText(const QTextDocument &doc, QPagedPaintDevice &printer)
{
    // A document with no list numbers to draw prints through QTextDocument::print; otherwise each
    // page is drawn here so the numbers can be added.
    if (!HasListNumbersToDraw(doc)) {
        doc.print(&printer);
        return;
    }
    QPainter painter(&printer);
    // A painter that cannot begin on the printer prints nothing.
    if (!painter.isActive())
        return;
    // A copy laid out for the printer's pages, within margins of 2 cm.
    std::unique_ptr<QTextDocument> copy(doc.clone());
    QAbstractTextDocumentLayout *layout = copy->documentLayout();
    layout->setPaintDevice(&printer);
    constexpr double kScreenDpi = 96;
    // 2 cm at 96 dots per inch, about 75.6 units.
    const double margin = 2 / 2.54 * kScreenDpi;
    QTextFrameFormat frame = copy->rootFrame()->frameFormat();
    frame.setMargin(margin);
    copy->rootFrame()->setFrameFormat(frame);
    const QSizeF page(printer.width(), printer.height());
    copy->setPageSize(page);
    const QFont numberFont(copy->defaultFont(), &printer);
    const QFontMetricsF metrics(numberFont);
    // The page number is aligned right at the right margin and set below the bottom margin by the
    // font's ascent plus 5 points, with the margin scaled from 96 dpi to the printer's; at 600 dpi
    // the margin becomes about 472 device units.
    const QPointF pageNumber(page.width() - margin * printer.logicalDpiX() / kScreenDpi,
                             page.height() - margin * printer.logicalDpiY() / kScreenDpi +
                                 metrics.ascent() + 5 * printer.logicalDpiY() / 72.0);
    const QPageRanges ranges = printer.pageRanges();
    bool first = true;
    for (int index = 0; index < copy->pageCount(); ++index) {
        // The ranges count pages from 1, and an empty set prints every page; newPage is called
        // only between printed pages.
        if (!ranges.isEmpty() && !ranges.contains(index + 1))
            continue; // not among the pages asked for
        if (!first)
            printer.newPage();
        first = false;
        // The layout is one tall column of pages; translating by the page's top draws that slice
        // at the device origin.
        const QRectF view(0, index * page.height(), page.width(), page.height());
        painter.save();
        painter.translate(0, -view.top());
        painter.setClipRect(view);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = view;
        context.palette.setColor(QPalette::Text, Qt::black);
        layout->draw(&painter, context);
        painter.setPen(Qt::black);
        DrawListNumbers(painter, *copy, view);
        painter.setClipping(false);
        painter.setFont(numberFont);
        const QString number = QString::number(index + 1);
        painter.drawText(QPointF(pageNumber.x() - metrics.horizontalAdvance(number),
                                 pageNumber.y() + view.top()),
                         number);
        painter.restore();
    }
}
