// The tree view's expand buttons.
#include "TreeView.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionViewItem>

TTreeView::TTreeView(QWidget *parent) : QTreeWidget(parent)
{
}

void TTreeView::drawBranches(QPainter *painter, const QRect &rect, const QModelIndex &index) const
{
    QTreeWidget::drawBranches(painter, rect, index);
    // Qt forgets the button of a node without children once it has been laid out expanded
    // (and keeps forgetting it after a collapse): a node that asks for its button gets it
    // drawn here, open or closed as the node is.
    QTreeWidgetItem *item = itemFromIndex(index);
    if (item == nullptr || item->childCount() > 0 ||
        item->childIndicatorPolicy() != QTreeWidgetItem::ShowIndicator)
        return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const int width = indentation();
    const int left = isRightToLeft() ? rect.left() : rect.right() + 1 - width;
    option.rect = QRect(left, rect.top(), width, rect.height());
    option.state = QStyle::State_Item | QStyle::State_Children;
    if (item->isExpanded())
        option.state |= QStyle::State_Open;
    if (isEnabled())
        option.state |= QStyle::State_Enabled;
    QTreeWidgetItem *parent = item->parent();
    const int row = parent ? parent->indexOfChild(item) : indexOfTopLevelItem(item);
    const int rows = parent ? parent->childCount() : topLevelItemCount();
    if (row + 1 < rows)
        option.state |= QStyle::State_Sibling;
    style()->drawPrimitive(QStyle::PE_IndicatorBranch, &option, painter, this);
}
