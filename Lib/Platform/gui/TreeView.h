// A tree view whose nodes keep the expand button their HasChildren gives them: a node that
// asks for it (QTreeWidgetItem::ShowIndicator) shows it whether or not it has children,
// collapsed or expanded, so the mouse can always collapse and expand it again.
#pragma once

#include <QTreeWidget>

class TTreeView : public QTreeWidget {
public:
    explicit TTreeView(QWidget *parent = nullptr);

protected:
    void drawBranches(QPainter *painter, const QRect &rect,
                      const QModelIndex &index) const override;
};
