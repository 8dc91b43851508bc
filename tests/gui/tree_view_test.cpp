// The tree view's expand buttons, looked at in what it paints: a node that asks for its button
// keeps it whether it is collapsed or expanded, with or without children, and whatever other
// nodes do meanwhile; a node that does not ask shows none.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include "QtTestApplication.h"
#include "gui/TreeView.h"

namespace {

// Whether something dark is painted where Node's button goes (the indentation left of its
// text): the button's glyph, on the light background of the offscreen style.
bool ButtonShown(TTreeView &tree, QTreeWidgetItem *node)
{
    QApplication::processEvents();
    const QImage image = tree.viewport()->grab().toImage();
    const QRect row = tree.visualItemRect(node);
    const QRect area =
        QRect(row.left() - tree.indentation(), row.top(), tree.indentation(), row.height())
            .intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < 160)
                return true;
    return false;
}

class TreeViewButtons : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.setHeaderHidden(true);
        for (const char *text : {"Single user", "TCP/IP", "IPX/SPX"}) {
            auto *node = new QTreeWidgetItem(&tree, {QString::fromLatin1(text)});
            node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        }
        tree.resize(200, 200);
        tree.show();
    }
    QTreeWidgetItem *Node(int i) { return tree.topLevelItem(i); }

    TTreeView tree;
};

TEST_F(TreeViewButtons, AnEmptyExpandedNodeKeepsItsButtonWhenAnotherNodeExpands)
{
    tree.expandItem(Node(1)); // expanded, and nothing found below it
    EXPECT_TRUE(ButtonShown(tree, Node(1)));
    // Another node expands with a child: the tree is laid out anew.
    new QTreeWidgetItem(Node(0), {QStringLiteral("Local server")});
    tree.expandItem(Node(0));
    EXPECT_TRUE(ButtonShown(tree, Node(1)));
    tree.doItemsLayout();
    EXPECT_TRUE(ButtonShown(tree, Node(1)));
    EXPECT_TRUE(Node(1)->isExpanded());
}

TEST_F(TreeViewButtons, EveryNodeShowsWhatItsHasChildrenSays)
{
    new QTreeWidgetItem(Node(0), {QStringLiteral("Local server")});
    tree.expandItem(Node(0));
    tree.expandItem(Node(1));
    Node(2)->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    QTreeWidgetItem *leaf = Node(0)->child(0);
    leaf->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    const struct {
        const char *what;
        QTreeWidgetItem *node;
        bool shown;
    } cases[] = {
        {"expanded with a child", Node(0), true},
        {"expanded, empty", Node(1), true},
        {"a leaf that asks for none", Node(2), false},
        {"a child leaf", leaf, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ButtonShown(tree, c.node), c.shown) << c.what;

    // Collapsed again, the empty node still shows its button; without children and without
    // asking, an expanded node shows none.
    tree.collapseItem(Node(1));
    EXPECT_TRUE(ButtonShown(tree, Node(1)));
    Node(1)->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    tree.expandItem(Node(1));
    EXPECT_FALSE(ButtonShown(tree, Node(1)));
}

} // namespace
