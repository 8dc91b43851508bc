// The dual list's lists, buttons, moves, keys, dragging and layout.
#include "DualList.h"

#include <algorithm>

#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QToolButton>

namespace {

// Only this format's presence marks a drag as the control's own; the payload stays empty, and the
// drop handlers check the source widget instead.
constexpr const char *kDragFormat = "application/x-quvaro-dual-list";

// Tooltips in the order ApplyHints hands them out: the two lists, then include selected, include
// all, exclude selected, exclude all, up, down.
const char *const kDefaultHints[] = {
    "Source items",     "Destination items", "Include selected",     "Include all",
    "Exclude selected", "Exclude all",       "Move selected one up", "Move selected one down"};

// The buttons' default pictures: one or two arrows pointing the way the items go.
QPixmap ArrowGlyph(Qt::ArrowType direction, int arrows)
{
    constexpr int kSize = 16;
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(40, 40, 40));
    // A single arrow is 6 pixels deep with its tip at 11, so it spans 5 to 11; two arrows are 5
    // deep with tips at 8 and 13, so they span 3 to 13. Left and up mirror these through kSize.
    const double depth = arrows == 1 ? 6 : 5;
    for (int i = 0; i < arrows; ++i) {
        const double tip = arrows == 1 ? 5 + depth : 3 + depth + i * depth;
        QPolygonF triangle;
        switch (direction) {
        case Qt::RightArrow:
            triangle << QPointF(tip - depth, 3) << QPointF(tip, 8) << QPointF(tip - depth, 13);
            break;
        case Qt::LeftArrow:
            triangle << QPointF(kSize - tip + depth, 3) << QPointF(kSize - tip, 8)
                     << QPointF(kSize - tip + depth, 13);
            break;
        case Qt::UpArrow:
            triangle << QPointF(3, kSize - tip + depth) << QPointF(8, kSize - tip)
                     << QPointF(13, kSize - tip + depth);
            break;
        // Any other ArrowType, down included, gets the downward triangle.
        default:
            triangle << QPointF(3, tip - depth) << QPointF(8, tip) << QPointF(13, tip - depth);
            break;
        }
        painter.drawPolygon(triangle);
    }
    return pixmap;
}

// Index of the first selected item, or -1 when nothing is selected.
int FirstSelected(const QListWidget *list)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected())
            return i;
    return -1;
}

int LastSelected(const QListWidget *list)
{
    for (int i = list->count() - 1; i >= 0; --i)
        if (list->item(i)->isSelected())
            return i;
    return -1;
}

int SelectedCount(const QListWidget *list)
{
    int n = 0;
    for (int i = 0; i < list->count(); ++i)
        n += list->item(i)->isSelected() ? 1 : 0;
    return n;
}

// An empty list counts as all selected (0 of 0). Callers then treat the move as one of everything,
// and that moves nothing.
bool AllSelected(const QListWidget *list)
{
    return SelectedCount(list) == list->count();
}

// Moves the item at From to To within List; its selection goes with it when Select.
void MoveItem(QListWidget *list, int from, int to, bool select)
{
    // To counts positions in the list after the item has been taken out. Example: in A B C D,
    // moving 1 to 3 takes B out (A C D) and inserts it at 3, giving A C D B.
    if (from == to)
        return;
    QListWidgetItem *item = list->takeItem(from);
    list->insertItem(to, item);
    // The selection is set explicitly after the take and reinsert.
    item->setSelected(select);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The lists: their keys, focus, mouse and dragging go to the control.

class TDualListBox : public QListWidget {
public:
    TDualListBox(TDualList *owner) : QListWidget(owner), owner_(owner)
    {
        // Drops are accepted on both the widget and its viewport, while Qt's own item dragging
        // stays off. Drags start in mouseMoveEvent and are handed to the control in dropEvent.
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
        setDragDropMode(QAbstractItemView::NoDragDrop);
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // When the control handles the key, the event is consumed and the list's default
        // navigation does not run.
        if (owner_->ListKeyDown(this, event->key(), event->modifiers()))
            event->accept();
        else
            QListWidget::keyPressEvent(event);
    }
    void focusInEvent(QFocusEvent *event) override
    {
        QListWidget::focusInEvent(event);
        // Runs after the base handler, so the list already has the focus when the other list's
        // selection is cleared.
        owner_->ListEnter(this);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // The pressed flag lives in the control, one per list, so DragDrop and the end of a drag
        // can reset both flags.
        MouseFlag() = true;
        QListWidget::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        MouseFlag() = false;
        QListWidget::mouseReleaseEvent(event);
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!MouseFlag()) {
            QListWidget::mouseMoveEvent(event);
            return;
        }
        // Within three pixels of the list nothing starts; farther out the drag begins.
        const QPoint p = mapFromGlobal(event->globalPosition().toPoint());
        // Example: on a list 100 pixels wide, a point at x 102 still counts as inside and only
        // extends the selection; at x 104 the drag starts.
        if (p.x() >= -3 && p.x() <= width() + 3 && p.y() >= -3 && p.y() <= height() + 3) {
            QListWidget::mouseMoveEvent(event);
            return;
        }
        auto *drag = new QDrag(this);
        auto *mime = new QMimeData;
        mime->setData(QString::fromLatin1(kDragFormat), QByteArray());
        drag->setMimeData(mime);
        // exec blocks until the drag is dropped or cancelled. Both flags are then cleared, so
        // further mouse moves do not start another drag.
        drag->exec(Qt::MoveAction);
        owner_->mouseDownLeft_ = owner_->mouseDownRight_ = false;
    }
    void dragEnterEvent(QDragEnterEvent *event) override
    {
        if (!owner_->DragOverAccepts(this, event->source())) {
            event->ignore();
            return;
        }
        // -2 clears any earlier mark; the move events that follow show the position.
        owner_->ShowDropMark(this, -2);
        event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent *event) override
    {
        if (!owner_->DragOverAccepts(this, event->source())) {
            event->ignore();
            return;
        }
        // A sorted list places dropped items by its order, so it shows no insertion mark.
        if (!owner_->Sorted(this))
            owner_->ShowDropMark(this, IndexAt(event->position().toPoint()));
        event->acceptProposedAction();
    }
    void dragLeaveEvent(QDragLeaveEvent *event) override
    {
        owner_->ShowDropMark(this, -2);
        event->accept();
    }
    void dropEvent(QDropEvent *event) override
    {
        // Only drags from one of the control's two lists pass; any other source fails the cast or
        // DragOverAccepts.
        auto *source = qobject_cast<QListWidget *>(event->source());
        if (!source || !owner_->DragOverAccepts(this, source)) {
            event->ignore();
            return;
        }
        owner_->DragDrop(this, source, IndexAt(event->position().toPoint()));
        event->acceptProposedAction();
    }
    void paintEvent(QPaintEvent *event) override
    {
        QListWidget::paintEvent(event);
        // Only the list that holds the mark paints it, and only for a real position.
        if (owner_->dropMarkList_ != this || owner_->dropMarkIndex_ < 0)
            return;
        // A teal arrow at the list's left edge pointing at the gap above the item.
        QRect rect;
        const int index = owner_->dropMarkIndex_;
        // An index equal to the count marks the gap below the last item: that item's rectangle
        // moved down by its own height. In an empty list the rectangle stays empty, so the arrow
        // sits at the viewport's top-left corner.
        if (index < count()) {
            rect = visualItemRect(item(index));
        } else if (count() > 0) {
            rect = visualItemRect(item(count() - 1));
            rect.translate(0, rect.height());
        }
        QPainter painter(viewport());
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 128, 128));
        const QPoint at(rect.left(), rect.top());
        // The triangle's tip touches the rectangle's top-left corner, with its base 10 pixels to
        // the left of the tip and 10 pixels above and below it.
        painter.drawPolygon(
            QPolygon({at + QPoint(0, -10), at + QPoint(10, 0), at + QPoint(0, 10)}));
    }

private:
    bool &MouseFlag()
    {
        // The right list uses mouseDownRight_, the left one mouseDownLeft_.
        return this == owner_->listLeft_ ? owner_->mouseDownLeft_ : owner_->mouseDownRight_;
    }
    // The item under the viewport point, -1 below the items.
    int IndexAt(const QPoint &p) const
    {
        // itemAt is null below the last item and in an empty list, and both give -1.
        QListWidgetItem *under = itemAt(p);
        return under ? row(under) : -1;
    }

    TDualList *owner_;
};

// Paints the items of an owner-drawn list through the control's draw operations.
class TDualListDelegate : public QStyledItemDelegate {
public:
    TDualListDelegate(TDualList *owner, QListWidget *list)
        : QStyledItemDelegate(list), owner_(owner), list_(list)
    {
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        // Without owner drawing for this list, the standard delegate paints the item.
        if (!owner_->DrawsItems(list_)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        owner_->DrawItem(list_, index.row(), option.rect, option.state, *painter);
    }

private:
    TDualList *owner_;
    QListWidget *list_;
};

// ---------------------------------------------------------------------------------------------

TDualList::TDualList(QWidget *parent) : QFrame(parent)
{
    setFrameShape(QFrame::NoFrame);
    setContentsMargins(4, 4, 4, 4);
    resize(260, 200);

    // Both lists get the same setup, with sorting on; SetSortedLists changes sorting later.
    for (QListWidget **list : {&listLeft_, &listRight_}) {
        *list = new TDualListBox(this);
        (*list)->setSelectionMode(QAbstractItemView::ExtendedSelection);
        (*list)->setSortingEnabled(true);
        (*list)->setItemDelegate(new TDualListDelegate(this, *list));
    }
    listLeft_->setObjectName(QStringLiteral("ListLeft"));
    listRight_->setObjectName(QStringLiteral("ListRight"));

    labelLeft_ = new QLabel(QStringLiteral("&Source"), this);
    labelLeft_->setBuddy(listLeft_);
    labelRight_ = new QLabel(QStringLiteral("&Destination"), this);
    labelRight_->setBuddy(listRight_);

    // The loop below indexes these three arrays by Button value, so their order must follow that
    // enum's order.
    static const char *const kNames[] = {"BtnSelRight", "BtnAllRight", "BtnAllLeft",
                                         "BtnSelLeft",  "BtnMoveUp",   "BtnMoveDown"};
    void (TDualList::*const clicks[])() = {
        &TDualList::BtnSelRightClick, &TDualList::BtnAllRightClick, &TDualList::BtnAllLeftClick,
        &TDualList::BtnSelLeftClick,  &TDualList::BtnMoveUpClick,   &TDualList::BtnMoveDownClick};
    const QPixmap defaults[] = {ArrowGlyph(Qt::RightArrow, 1), ArrowGlyph(Qt::RightArrow, 2),
                                ArrowGlyph(Qt::LeftArrow, 2),  ArrowGlyph(Qt::LeftArrow, 1),
                                ArrowGlyph(Qt::UpArrow, 1),    ArrowGlyph(Qt::DownArrow, 1)};
    for (int i = 0; i < kButtonCount; ++i) {
        auto *button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(kNames[i]));
        button->setFixedSize(buttonSize_, buttonSize_);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QToolButton::clicked, this,
                [this, click = clicks[i]] { (this->*click)(); });
        buttons_[i] = button;
        // Each button starts with its arrow; SetGlyph also records the picture in glyphs_.
        SetGlyph(static_cast<Button>(i), defaults[i]);
    }
    for (const char *hint : kDefaultHints)
        hints_ << QString::fromLatin1(hint);
    ApplyHints();
    // SetBorderStyle never skips dbsNone as a repeat, so this call always applies frames. The next
    // call then differs from it and applies dbsLists, whatever borderStyle_ started as.
    SetBorderStyle(dbsNone);
    SetBorderStyle(dbsLists);
    UpdateButtons();
}

TDualList::~TDualList() = default;

// ---- Properties ------------------------------------------------------------------------------

void TDualList::SetBorderStyle(TDualBorderStyle value)
{
    // A repeat of the current style is ignored, except dbsNone, which is always applied.
    if (value == borderStyle_ && value != dbsNone)
        return;
    borderStyle_ = value;
    const bool panel = value == dbsPanel || value == dbsBoth;
    const bool lists = value == dbsLists || value == dbsBoth;
    setFrameShape(panel ? QFrame::Box : QFrame::NoFrame);
    for (QListWidget *list : {listLeft_, listRight_})
        list->setFrameShape(lists ? QFrame::StyledPanel : QFrame::NoFrame);
    AlignControls();
}

int TDualList::ColumnHeight(int size, int space, TMoveButtons moveButtons)
{
    // Example: size 24 and space 4 give 6*24+5*4 = 164 pixels with the up and down buttons, and
    // 4*24+3*4 = 108 without them.
    return moveButtons != mbnNone ? 6 * size + 5 * space : 4 * size + 3 * space;
}

bool TDualList::ColumnFits(int size, int space, TMoveButtons moveButtons) const
{
    // Until showEvent clears loading_, any size passes. After that, the column must fit within the
    // left list's current height.
    if (loading_)
        return true;
    return ColumnHeight(size, space, moveButtons) <= listLeft_->height();
}

QSize TDualList::minimumSizeHint() const
{
    // Every button of the column stays in view, beside lists that show a few characters.
    const QRect inside = contentsRect();
    // Each list keeps room for about four average characters plus its two frame edges.
    const int listWidth = 4 * fontMetrics().averageCharWidth() + 2 * listLeft_->frameWidth();
    // Width is the frame and margins outside the contents, two lists, a space beside each, and the
    // button column. Height is the same outside part, the label, its 2-pixel gap and the whole
    // column.
    return {width() - inside.width() + 2 * (listWidth + buttonSpace_) + buttonSize_,
            height() - inside.height() + labelLeft_->sizeHint().height() + 2 +
                ColumnHeight(buttonSize_, buttonSpace_, moveButtons_)};
}

void TDualList::SetButtonSize(int value)
{
    // Repeats, values below 11 and sizes whose column would not fit are ignored without notice.
    if (value == buttonSize_ || value < 11 || !ColumnFits(value, buttonSpace_, moveButtons_))
        return;
    buttonSize_ = value;
    for (QToolButton *button : buttons_)
        button->setFixedSize(value, value);
    updateGeometry();
    AlignControls();
}

void TDualList::SetButtonSpace(int value)
{
    // The same rules hold for the gap, which must be at least 1.
    if (value == buttonSpace_ || value <= 0 || !ColumnFits(buttonSize_, value, moveButtons_))
        return;
    buttonSpace_ = value;
    updateGeometry();
    AlignControls();
}

QString TDualList::CaptionLeft() const
{
    return labelLeft_->text();
}

void TDualList::SetCaptionLeft(const QString &value)
{
    labelLeft_->setText(value);
    AlignControls();
}

QString TDualList::CaptionRight() const
{
    return labelRight_->text();
}

void TDualList::SetCaptionRight(const QString &value)
{
    labelRight_->setText(value);
    AlignControls();
}

void TDualList::SetGlyph(Button button, const QPixmap &value)
{
    glyphs_[button] = value;
    // The picture is stored even when empty, but an empty or zero-height one leaves the button's
    // icon as it was.
    if (value.isNull() || value.height() == 0)
        return;
    // The first of the bitmap's cells, each as wide as it is high.
    const int cells = std::max(1, value.width() / value.height());
    buttons_[button]->setIcon(QIcon(value.copy(0, 0, value.width() / cells, value.height())));
}

void TDualList::SetHints(const QStringList &value)
{
    hints_ = value;
    ApplyHints();
}

void TDualList::ApplyHints()
{
    QWidget *const targets[] = {listLeft_,           listRight_,         buttons_[kSelRight],
                                buttons_[kAllRight], buttons_[kSelLeft], buttons_[kAllLeft],
                                buttons_[kMoveUp],   buttons_[kMoveDown]};
    // With fewer than eight hints, the remaining tooltips keep their old text; hints past the
    // eighth are ignored.
    const int n = std::min<int>(8, static_cast<int>(hints_.size()));
    for (int i = 0; i < n; ++i)
        targets[i]->setToolTip(hints_[i]);
}

namespace {

// Each item's Object is read back from Qt::UserRole, where FillList stores it as a qlonglong.
std::vector<TDualListItem> ItemsOf(const QListWidget *list)
{
    std::vector<TDualListItem> items;
    for (int i = 0; i < list->count(); ++i)
        items.push_back(
            {list->item(i)->text(),
             static_cast<std::intptr_t>(list->item(i)->data(Qt::UserRole).toLongLong())});
    return items;
}

void FillList(QListWidget *list, const std::vector<TDualListItem> &items)
{
    // clear deletes the items already in the list before the new ones are added.
    list->clear();
    for (const TDualListItem &entry : items) {
        auto *item = new QListWidgetItem(entry.Text);
        item->setData(Qt::UserRole, static_cast<qlonglong>(entry.Object));
        list->addItem(item);
    }
}

} // namespace

std::vector<TDualListItem> TDualList::ItemsLeft() const
{
    return ItemsOf(listLeft_);
}

void TDualList::SetItemsLeft(const std::vector<TDualListItem> &value)
{
    FillList(listLeft_, value);
    UpdateButtons();
    // Replacing the items counts as a change of that list and fires its change event.
    Changed(listLeft_);
}

std::vector<TDualListItem> TDualList::ItemsRight() const
{
    return ItemsOf(listRight_);
}

void TDualList::SetItemsRight(const std::vector<TDualListItem> &value)
{
    FillList(listRight_, value);
    UpdateButtons();
    Changed(listRight_);
}

QColor TDualList::ListColor() const
{
    return listLeft_->palette().color(QPalette::Base);
}

void TDualList::SetListColor(const QColor &value)
{
    for (QListWidget *list : {listLeft_, listRight_}) {
        QPalette palette = list->palette();
        palette.setColor(QPalette::Base, value);
        list->setPalette(palette);
    }
}

QFont TDualList::ListFont() const
{
    return listLeft_->font();
}

void TDualList::SetListFont(const QFont &value)
{
    listLeft_->setFont(value);
    listRight_->setFont(value);
}

void TDualList::SetMoveButtons(TMoveButtons value)
{
    if (value == moveButtons_)
        return;
    if (value != mbnNone && !ColumnFits(buttonSize_, buttonSpace_, value))
        return;
    moveButtons_ = value;
    buttons_[kMoveUp]->setVisible(value != mbnNone);
    buttons_[kMoveDown]->setVisible(value != mbnNone);
    updateGeometry();
    AlignControls();
}

void TDualList::SetMultiSelect(TMultiSelect value)
{
    multiSelect_ = value;
    const auto mode = [](bool multi) {
        return multi ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection;
    };
    listLeft_->setSelectionMode(mode(value == msBoth || value == msLeft));
    listRight_->setSelectionMode(mode(value == msBoth || value == msRight));
}

void TDualList::SetSortedLists(TSortedLists value)
{
    if (value == sortedLists_)
        return;
    // Sortedness is taken before the change, so only a list whose sortedness actually flips fires
    // its change event.
    const bool leftWas = Sorted(listLeft_), rightWas = Sorted(listRight_);
    sortedLists_ = value;
    for (QListWidget *list : {listLeft_, listRight_}) {
        list->setSortingEnabled(Sorted(list));
        // Items already there take their places too.
        if (Sorted(list))
            list->sortItems(Qt::AscendingOrder);
    }
    if (Sorted(listLeft_) != leftWas)
        Changed(listLeft_);
    if (Sorted(listRight_) != rightWas)
        Changed(listRight_);
    UpdateButtons();
}

void TDualList::SetStyleLeft(TListBoxStyle value)
{
    styleLeft_ = value;
    listLeft_->viewport()->update();
}

void TDualList::SetStyleRight(TListBoxStyle value)
{
    styleRight_ = value;
    listRight_->viewport()->update();
}

bool TDualList::Sorted(const QListWidget *list) const
{
    if (list == listLeft_)
        return sortedLists_ == slBoth || sortedLists_ == slLeft;
    return sortedLists_ == slBoth || sortedLists_ == slRight;
}

void TDualList::Changed(QListWidget *list)
{
    // The left list reports through OnChangeLeft and any other list through OnChangeRight; an
    // unset handler is skipped.
    const TListChangeEvent &event = list == listLeft_ ? OnChangeLeft : OnChangeRight;
    if (event)
        event(list);
}

void TDualList::UpdateButtons()
{
    // Moving across needs items on the source side.
    const bool left = listLeft_->count() > 0, right = listRight_->count() > 0;
    buttons_[kSelRight]->setEnabled(left);
    buttons_[kAllRight]->setEnabled(left);
    buttons_[kSelLeft]->setEnabled(right);
    buttons_[kAllLeft]->setEnabled(right);
    // Up and down are enabled when either list has two or more items and is unsorted, whichever
    // sides moveButtons_ names. MoveOneUpOrDown then picks the list.
    const bool movable = (listRight_->count() > 1 && !Sorted(listRight_)) ||
                         (listLeft_->count() > 1 && !Sorted(listLeft_));
    buttons_[kMoveUp]->setEnabled(movable);
    buttons_[kMoveDown]->setEnabled(movable);
}

// ---- Moving ----------------------------------------------------------------------------------

void TDualList::MoveAcross(QListWidget *from, QListWidget *to, int insertAt, bool all, bool keep)
{
    // A sorted target places items by itself, so any insert position becomes an append.
    if (Sorted(to))
        insertAt = -1;
    // A fully selected (or empty) source counts as all, which takes the copy-everything path when
    // appending.
    if (AllSelected(from))
        all = true;
    // With keep False nothing reaches the target; only MoveToLeft without moveOnly_ passes that.
    if (keep) {
        if (all && insertAt == -1) {
            // clone leaves the source items in place; removing them is left to the caller.
            for (int i = 0; i < from->count(); ++i)
                to->addItem(from->item(i)->clone());
        } else {
            for (int i = 0; i < from->count(); ++i) {
                if (!from->item(i)->isSelected())
                    continue;
                QListWidgetItem *copy = from->item(i)->clone();
                // Copies arrive unselected; the callers choose the selection afterwards through
                // SelectAfterMove.
                copy->setSelected(false);
                // Inserting at rising positions keeps the copies in source order. Example: B and D
                // inserted at 2 land at 2 and 3.
                if (insertAt == -1)
                    to->addItem(copy);
                else
                    to->insertItem(insertAt++, copy);
            }
        }
    }
}

void TDualList::MoveToRight(int insertAt, bool all)
{
    // Checked here as well, because the removal step below depends on it too.
    if (AllSelected(listLeft_))
        all = true;
    MoveAcross(listLeft_, listRight_, insertAt, all, true);
    // Without moveOnly_ the left list keeps its items after including them.
    if (moveOnly_) {
        if (all) {
            listLeft_->clear();
        } else {
            // Removing from the end keeps the indexes of the items still to check valid.
            for (int i = listLeft_->count() - 1; i >= 0; --i)
                if (listLeft_->item(i)->isSelected())
                    delete listLeft_->takeItem(i);
        }
    }
    UpdateButtons();
    // The left list reports a change only when it has lost items.
    if (moveOnly_)
        Changed(listLeft_);
    Changed(listRight_);
}

void TDualList::MoveToLeft(int insertAt, bool all)
{
    if (AllSelected(listRight_))
        all = true;
    // Without MoveOnly the left list is a catalogue: excluding only removes.
    MoveAcross(listRight_, listLeft_, insertAt, all, moveOnly_);
    // The right list loses its items in either mode.
    if (all) {
        listRight_->clear();
    } else {
        for (int i = listRight_->count() - 1; i >= 0; --i)
            if (listRight_->item(i)->isSelected())
                delete listRight_->takeItem(i);
    }
    UpdateButtons();
    Changed(listRight_);
    if (moveOnly_)
        Changed(listLeft_);
}

void TDualList::SelectAfterMove(QListWidget *list, int index)
{
    if (list->count() == 0)
        return;
    // Example: a remembered index of 5 in a list that now holds 3 items selects item 2; -1
    // (nothing was selected) selects item 0.
    index = std::clamp(index, 0, list->count() - 1);
    // In single selection, setCurrentRow also selects the item. In extended selection, the item is
    // added to what is already selected.
    if (list->selectionMode() == QAbstractItemView::SingleSelection)
        list->setCurrentRow(index);
    else
        list->item(index)->setSelected(true);
}

void TDualList::MoveSelected(QListWidget *list, int delta, bool up)
{
    // With a delta of 0 or nothing selected, nothing moves and no change event fires.
    if (delta == 0 || FirstSelected(list) < 0)
        return;
    const int count = list->count();
    if (up) {
        // A selected run already at the top cannot rise and stays as it is, so items below it do
        // not jump into its place.
        int top = 0;
        while (top < count && list->item(top)->isSelected())
            ++top;
        // Example, moving up by 1 in A B C D with C and D selected: C goes to 1 (A C B D), then D
        // goes to 2 (A C D B), and each keeps its selection.
        for (int i = top; i < count; ++i)
            if (list->item(i)->isSelected())
                MoveItem(list, i, std::max(i - delta, 0), true);
    } else {
        int bottom = count - 1;
        while (bottom >= 0 && list->item(bottom)->isSelected())
            --bottom;
        // Walking upward from the bottom moves the lowest selected item first, so the moves do not
        // disturb the items still to visit.
        for (int i = bottom; i >= 0; --i)
            if (list->item(i)->isSelected())
                MoveItem(list, i, std::min(i + delta, count - 1), true);
    }
    Changed(list);
}

void TDualList::MoveWithinByDrop(QListWidget *list, int target)
{
    const int first = FirstSelected(list), last = LastSelected(list);
    if (first < 0 || AllSelected(list))
        return;
    // A drop inside the selected span, or right after it, leaves the list unchanged.
    if (target >= first && target <= last + 1)
        return;
    std::vector<int> selected;
    for (int i = first; i <= last; ++i)
        if (list->item(i)->isSelected())
            selected.push_back(i);
    // Example with items 3 and 5 selected: target 1 gives delta 2, so 3 goes to 1 and 5 to 3,
    // keeping their gap. Target 8 also gives delta 2: 5 goes to 7, then 3 to 5.
    if (target < first) {
        const int delta = first - target;
        for (int i : selected)
            MoveItem(list, i, i - delta, false);
    } else {
        const int delta = target - last - 1;
        // Moving the last selected item first keeps the earlier indexes valid.
        for (auto it = selected.rbegin(); it != selected.rend(); ++it)
            MoveItem(list, *it, *it + delta, false);
    }
    Changed(list);
}

void TDualList::BtnSelRightClick()
{
    // The first selected index is remembered before the move, so the new selection lands near
    // where the items were.
    const int remembered = FirstSelected(listLeft_);
    // Passing the right list's count appends, as -1 would.
    MoveToRight(listRight_->count(), false);
    SelectAfterMove(listLeft_, remembered);
}

void TDualList::BtnAllRightClick()
{
    MoveToRight(-1, true);
    if (moveOnly_)
        SelectAfterMove(listLeft_, 0);
}

void TDualList::BtnSelLeftClick()
{
    const int remembered = FirstSelected(listRight_);
    MoveToLeft(listLeft_->count(), false);
    SelectAfterMove(listRight_, remembered);
}

void TDualList::BtnAllLeftClick()
{
    MoveToLeft(-1, true);
    SelectAfterMove(listRight_, 0);
}

void TDualList::MoveOneUpOrDown(bool up)
{
    // The key path also goes through here; ListKeyDown calls the click handlers whatever the
    // buttons' state.
    QToolButton *button = buttons_[up ? kMoveUp : kMoveDown];
    if (!button->isEnabled() || button->isHidden())
        return;
    QListWidget *list = nullptr;
    // The left list wins when both lists have a selection. ListEnter normally leaves only the
    // focused list with one.
    if (FirstSelected(listLeft_) >= 0 && (moveButtons_ == mbnBoth || moveButtons_ == mbnLeft))
        list = listLeft_;
    else if (FirstSelected(listRight_) >= 0 &&
             (moveButtons_ == mbnBoth || moveButtons_ == mbnRight))
        list = listRight_;
    if (!list)
        return;
    // Several selected items move one place as a block, through MoveSelected.
    if (SelectedCount(list) > 1) {
        MoveSelected(list, 1, up);
        return;
    }
    // One selected item: the list's current item moves one place.
    const int from = list->currentRow();
    if (from < 0)
        return;
    // At either end the clamp gives To equal to From, so the item stays where it is but is still
    // selected.
    const int to = std::clamp(from + (up ? -1 : 1), 0, list->count() - 1);
    MoveItem(list, from, to, true);
    // NoUpdate moves the current item without the selection model changing the selection; the next
    // line sets it.
    list->setCurrentRow(to, QItemSelectionModel::NoUpdate);
    list->item(to)->setSelected(true);
}

void TDualList::BtnMoveUpClick()
{
    MoveOneUpOrDown(true);
}

void TDualList::BtnMoveDownClick()
{
    MoveOneUpOrDown(false);
}

bool TDualList::ListKeyDown(QListWidget *list, int key, Qt::KeyboardModifiers modifiers)
{
    // In an empty list no key is handled here, so the list's default handling runs.
    if (list->count() == 0)
        return false;
    // The modifiers must be exactly the ones named; the keypad flag says nothing about them.
    modifiers &= ~Qt::KeypadModifier;
    // Ctrl and Alt each count only alone; for example, Ctrl+Shift+Right is left to the list.
    const bool ctrl = modifiers == Qt::ControlModifier, alt = modifiers == Qt::AltModifier;
    const bool left = list == listLeft_;
    // The arrow pointing toward the other list moves items: Right in the left list, Left in the
    // right one. Ctrl moves the selection; Alt below moves everything.
    if (ctrl && key == (left ? Qt::Key_Right : Qt::Key_Left)) {
        left ? BtnSelRightClick() : BtnSelLeftClick();
        return true;
    }
    if (alt && key == (left ? Qt::Key_Right : Qt::Key_Left)) {
        left ? BtnAllRightClick() : BtnAllLeftClick();
        return true;
    }
    // Ctrl+Up and Ctrl+Down in an unsorted list go to the move handlers, which check that their
    // button is enabled and visible.
    if (ctrl && (key == Qt::Key_Up || key == Qt::Key_Down) && !Sorted(list)) {
        key == Qt::Key_Up ? BtnMoveUpClick() : BtnMoveDownClick();
        return true;
    }
    return false;
}

// Clearing the other list's selection makes MoveOneUpOrDown, which takes the first list with a
// selection, act on the focused one.
void TDualList::ListEnter(QListWidget *list)
{
    // The up and down buttons act on the list that has the focus.
    if (moveButtons_ != mbnNone)
        (list == listLeft_ ? listRight_ : listLeft_)->clearSelection();
}

// ---- Dragging --------------------------------------------------------------------------------

bool TDualList::DragOverAccepts(QListWidget *target, const QObject *source) const
{
    // Only the control's own lists can be drag sources.
    if (source != listLeft_ && source != listRight_)
        return false;
    // A drop across the two lists is always accepted.
    if (source != target)
        return true;
    // Within one list, reordering needs an unsorted list whose side moveButtons_ includes.
    if (Sorted(target))
        return false;
    if (target == listLeft_)
        return moveButtons_ != mbnNone && moveButtons_ != mbnRight;
    return moveButtons_ != mbnNone && moveButtons_ != mbnLeft;
}

void TDualList::DragDrop(QListWidget *target, QListWidget *source, int index)
{
    // The target's first selected index is taken before the move and then reused for the right
    // list below.
    const int remembered = FirstSelected(target);
    // A drop below the items (-1) reorders to the end.
    if (target == source)
        MoveWithinByDrop(target, index < 0 ? target->count() : index);
    else if (target == listRight_)
        MoveToRight(index, false);
    else
        MoveToLeft(index, false);
    // The selection goes to the right list whichever list took the drop.
    SelectAfterMove(listRight_, remembered);
    ShowDropMark(target, -2);
    mouseDownLeft_ = mouseDownRight_ = false;
}

void TDualList::ShowDropMark(QListWidget *list, int index)
{
    // -1 stands for the end of the list; -2 removes the mark.
    if (index == -1)
        index = list->count();
    // An unchanged mark causes no repaint.
    if (index == dropMarkIndex_ && list == dropMarkList_)
        return;
    QListWidget *previous = dropMarkList_;
    dropMarkIndex_ = index;
    dropMarkList_ = index == -2 ? nullptr : list;
    // The list that held the mark before repaints so the old mark disappears.
    if (previous && previous != list)
        previous->viewport()->update();
    list->viewport()->update();
}

// ---- Drawing and layout ----------------------------------------------------------------------

bool TDualList::DrawsItems(const QListWidget *list) const
{
    const bool left = list == listLeft_;
    // A list is owner-drawn only when its style is not lbStandard and its draw handler is set.
    return (left ? styleLeft_ : styleRight_) != lbStandard &&
           static_cast<bool>(left ? OnDrawLeftItem : OnDrawRightItem);
}

void TDualList::DrawItem(QListWidget *list, int index, const QRect &rect, QStyle::State state,
                         QPainter &painter)
{
    if (list == listLeft_)
        DrawLeftItem(list, index, rect, state, painter);
    else
        DrawRightItem(list, index, rect, state, painter);
}

void TDualList::DrawLeftItem(QListWidget *control, int index, const QRect &rect,
                             QStyle::State state, QPainter &painter)
{
    if (OnDrawLeftItem)
        OnDrawLeftItem(control, index, rect, state, painter);
}

void TDualList::DrawRightItem(QListWidget *control, int index, const QRect &rect,
                              QStyle::State state, QPainter &painter)
{
    if (OnDrawRightItem)
        OnDrawRightItem(control, index, rect, state, painter);
}

void TDualList::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    AlignControls();
}

void TDualList::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    // From the first show on, ColumnFits measures against the lists' real heights.
    loading_ = false;
    AlignControls();
}

void TDualList::AlignControls()
{
    // Nothing is placed until the lists and the last button exist.
    if (!listLeft_ || !buttons_[kMoveDown])
        return;
    const QRect r = contentsRect();
    const int w = r.width();
    labelLeft_->adjustSize();
    labelRight_->adjustSize();
    labelLeft_->move(r.left(), r.top());
    // Example: contents width 252, button size 24 and space 4 give a list width of 126-4-12 = 110.
    // The buttons' x is 114 from the left, 4 pixels past the left list, and the right label and
    // list both start at 142.
    labelRight_->move(r.left() + w / 2 + buttonSpace_ + buttonSize_ / 2, r.top());
    const int listWidth = std::max(0, w / 2 - buttonSpace_ - buttonSize_ / 2);
    const int leftTop = r.top() + labelLeft_->height() + 2;
    const int rightTop = r.top() + labelRight_->height() + 2;
    listLeft_->setGeometry(r.left(), leftTop, listWidth, std::max(0, r.bottom() + 1 - leftTop));
    listRight_->setGeometry(r.right() + 1 - listWidth, rightTop, listWidth,
                            std::max(0, r.bottom() + 1 - rightTop));
    const int x = r.left() + w / 2 - buttonSize_ / 2;
    int y = leftTop;
    // The buttons stack from the left list's top in this order, one size plus one space apart; the
    // up and down buttons are placed even when hidden.
    for (Button b : {kSelRight, kAllRight, kAllLeft, kSelLeft, kMoveUp, kMoveDown}) {
        buttons_[b]->move(x, y);
        y += buttonSize_ + buttonSpace_;
    }
}
