// The reindex dialog.
#include "QVAReIndex.h"

#include <algorithm>

#include <QHeaderView>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QShowEvent>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include "Utility.h"
#include "gui/Dialogs.h"
#include "gui/WaitCursor.h"
#include "skdbdset.h"
#include "ui_QVAReIndex.h"

namespace {

// Items of the list are "name=fields"; the name ends at the first "=".
void SplitItem(const QString &item, QString &name, QString &fields)
{
    // Splits at the first "=" only. For example, "ByName=Last;First" gives name "ByName" and
    // fields "Last;First", and "a=b=c" gives "a" and "b=c". An item with no "=" is all name with
    // empty fields.
    const auto equals = item.indexOf(QLatin1Char('='));
    name = equals < 0 ? item : item.left(equals);
    fields = equals < 0 ? QString() : item.mid(equals + 1);
}

// Draws an item as two columns that follow the header's sections: the name clipped before the
// first section's end, the fields from there on.
class ListBoxIndexesDrawItem : public QStyledItemDelegate {
public:
    // The header is not owned here; it is read on every paint to find where the columns split.
    ListBoxIndexesDrawItem(QHeaderView *header, QObject *parent)
        : QStyledItemDelegate(parent), header_(header)
    {
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        const QRect rect = option.rect;
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const QPalette &palette = option.palette;
        painter->save();
        // The base paint is never called, so the delegate fills the whole row itself, taking its
        // selection and text colours from the palette.
        painter->fillRect(rect, selected ? palette.highlight() : palette.base());
        painter->setPen(selected ? palette.color(QPalette::HighlightedText)
                                 : palette.color(QPalette::Text));
        QString name, fields;
        SplitItem(index.data(Qt::DisplayRole).toString(), name, fields);
        // The split comes from the header at paint time, so dragging a section moves it once
        // HeaderIndexesSizing repaints the list.
        const int w = header_->sectionSize(0);
        // With a first section of 124 px, the name gets 121 px and the fields start 124 px from
        // the row's left edge. The max(0, …) keeps a section narrower than 3 px from making a
        // negative width.
        const QRect nameRect(rect.left(), rect.top(), std::max(0, w - 3), rect.height());
        painter->setClipRect(nameRect);
        painter->drawText(nameRect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, name);
        // The fields run from the split to the row's right end; a split past that end leaves a
        // zero-width rectangle and draws nothing.
        const QRect fieldsRect(rect.left() + w, rect.top(), std::max(0, rect.width() - w),
                               rect.height());
        painter->setClipRect(fieldsRect);
        painter->drawText(fieldsRect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, fields);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // The stored item height, or the font's line where that is taller.
        return {0, std::max(13, option.fontMetrics.height())};
    }

private:
    QHeaderView *header_;
};

} // namespace

TFrmQVAReIndex::TFrmQVAReIndex(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVAReIndex>())
{
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);

    // The header control over the list: its sections are the list's columns.
    headerIndexes_ = new QHeaderView(Qt::Horizontal, ui_->PanelMain);
    headerIndexes_->setObjectName("HeaderIndexes");
    // A model with no rows and two columns only supplies the two captions. The header owns it.
    auto *sections = new QStandardItemModel(0, 2, headerIndexes_);
    sections->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Fields")});
    headerIndexes_->setModel(sections);
    headerIndexes_->setSectionResizeMode(QHeaderView::Interactive);
    headerIndexes_->setStretchLastSection(true);
    headerIndexes_->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The last section stretches to fill the header, so only the 124 px of the name column lasts
    // until showEvent or FormResize change it.
    headerIndexes_->resizeSection(0, 124);
    headerIndexes_->resizeSection(1, 35);
    // As tall as its captions (a header's least size is that of a whole scroll area); the list
    // below takes the height the window has.
    headerIndexes_->ensurePolished();
    headerIndexes_->setFixedHeight(headerIndexes_->sizeHint().height());
    // Position 0 of the list's layout puts the header directly above the list.
    ui_->layoutList->insertWidget(0, headerIndexes_);
    // The delegate is parented to the dialog and is freed with it.
    ui_->ListBoxIndexes->setItemDelegate(new ListBoxIndexesDrawItem(headerIndexes_, this));

    // Every change to a section's width repaints the list so the drawn columns follow the header.
    connect(headerIndexes_, &QHeaderView::sectionResized, this,
            [this] { RunGuarded([this] { HeaderIndexesSizing(); }); });
    connect(ui_->BitBtnSelected, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { BitBtnSelectedClick(); }); });
    connect(ui_->BitBtnAll, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { BitBtnAllClick(); }); });
    // Done skips RunGuarded and simply ends the dialog with mrOk.
    connect(ui_->BitBtnDone, &QPushButton::clicked, this, [this] { done(mrOk); });
    FormCreate();
}

TFrmQVAReIndex::~TFrmQVAReIndex() = default;

void TFrmQVAReIndex::FormCreate()
{
    CenterForm(this);
}

void TFrmQVAReIndex::reject()
{
    done(mrOk);
}

void TFrmQVAReIndex::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    RunGuarded([this] { FormResize(); });
}

void TFrmQVAReIndex::showEvent(QShowEvent *event)
{
    // Only shows the program itself causes are handled, not those the window system sends, such as
    // when a minimized window is restored.
    if (!event->spontaneous()) {
        const QFontMetrics metrics(ui_->ListBoxIndexes->font());
        int widest = 0;
        for (int i = 0; i < ui_->ListBoxIndexes->count(); ++i) {
            QString name, fields;
            SplitItem(ui_->ListBoxIndexes->item(i)->text(), name, fields);
            widest = std::max(widest, metrics.horizontalAdvance(name));
        }
        // The drawn name ends three pixels before the column does.
        const int wanted = std::min(widest + 6, width() / 2);
        // The column only grows, never shrinks. For example, a widest name of 150 px in a 400 px
        // window gives min(156, 200) = 156, so a 124 px section widens to 156.
        if (headerIndexes_->sectionSize(0) < wanted)
            headerIndexes_->resizeSection(0, wanted);
    }
    QDialog::showEvent(event);
}

void TFrmQVAReIndex::FormResize()
{
    // A window made but not yet laid out has a header of no real width.
    if (!headerIndexes_->isVisible())
        return;
    const int width = headerIndexes_->width();
    // When the name column covers all but 2 px of the header, it is halved so the fields stay
    // visible. For example, a 300 px header with a 299 px section gets a 150 px section.
    if (headerIndexes_->sectionSize(0) >= width - 2)
        headerIndexes_->resizeSection(0, width / 2);
}

void TFrmQVAReIndex::HeaderIndexesSizing()
{
    ui_->ListBoxIndexes->viewport()->update();
}

int TFrmQVAReIndex::SelectedIndex() const
{
    // Only the first selected row counts; with nothing selected the result is -1, which is passed
    // on to ReIndexTable unchanged.
    const QList<QListWidgetItem *> selected = ui_->ListBoxIndexes->selectedItems();
    return selected.isEmpty() ? -1 : ui_->ListBoxIndexes->row(selected.first());
}

void TFrmQVAReIndex::BitBtnSelectedClick()
{
    TWaitCursor wait;
    // The rebuild needs the table to itself: the dialog's own cursor goes first.
    if (targetTable_->Active())
        targetTable_->Close();
    QProgressBar *gauge = ui_->GaugeIndex;
    // The gauge restarts at 0 for every index, so "All" shows each rebuild from empty.
    gauge->setValue(0);
    const int index = SelectedIndex();
    std::int32_t taskID = -1;
    // A refusal raises here, before any task is followed, leaving the gauge at 0 and the selection
    // where it was.
    Check(targetTable_->ReIndexTable(index, taskID));
    // Percentages above 100 are clamped to 100 before they reach the gauge.
    FollowServerTask(targetTable_->Session(), taskID, [gauge](std::uint32_t percent) {
        gauge->setValue(static_cast<int>(std::min<std::uint32_t>(percent, 100)));
    });
    // The bar is set to full at the end even when the last reported percentage was lower.
    gauge->setValue(gauge->maximum());
    QListWidget *list = ui_->ListBoxIndexes;
    // The next row becomes current, so pressing the button repeatedly walks the list. From -1, row
    // 0 becomes current; on the last row the selection stays.
    if (index + 1 < list->count())
        list->setCurrentRow(index + 1);
}

void TFrmQVAReIndex::BitBtnAllClick()
{
    QListWidget *list = ui_->ListBoxIndexes;
    for (int i = 0; i < list->count(); ++i) {
        // The row is set explicitly on each pass because BitBtnSelectedClick reads the selection.
        // A raise from any index leaves the loop, and the rows after it are not rebuilt.
        list->setCurrentRow(i);
        BitBtnSelectedClick();
    }
    // This point is reached only after every index has been rebuilt.
    done(mrOk);
}

QProgressBar *TFrmQVAReIndex::GaugeIndex() const
{
    return ui_->GaugeIndex;
}

QListWidget *TFrmQVAReIndex::ListBoxIndexes() const
{
    return ui_->ListBoxIndexes;
}

QPushButton *TFrmQVAReIndex::BitBtnSelected() const
{
    return ui_->BitBtnSelected;
}

QPushButton *TFrmQVAReIndex::BitBtnAll() const
{
    return ui_->BitBtnAll;
}

QPushButton *TFrmQVAReIndex::BitBtnDone() const
{
    return ui_->BitBtnDone;
}
