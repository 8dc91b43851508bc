// The dual list on the offscreen platform: moving by buttons, keys and drops, reordering, the
// buttons' states, the drop rules, hints, the layout and the button-size check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "DualList.h"
#include "gui/QtTestApplication.h"

namespace {

// Collects each row's text from top to bottom, so a whole list can be checked against one Strings
// value in a single expectation.
std::vector<std::string> Texts(const QListWidget *list)
{
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i)
        texts.push_back(list->item(i)->text().toStdString());
    return texts;
}

// Returns the selected rows in ascending order. An empty list, or one with nothing selected, gives
// an empty vector.
std::vector<int> SelectedRows(const QListWidget *list)
{
    std::vector<int> rows;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected())
            rows.push_back(i);
    return rows;
}

// Gives the items objects that count up from 100 in the order given, so "a", "b", "c" and "d"
// carry 100 to 103. Comparing ItemsRight with a fresh Items call therefore checks that each object
// stayed with its text.
std::vector<TDualListItem> Items(std::initializer_list<const char *> texts)
{
    std::vector<TDualListItem> items;
    std::intptr_t object = 100;
    for (const char *text : texts)
        items.push_back({QString::fromLatin1(text), object++});
    return items;
}

// Replaces the selection rather than adding to it. Every row passed must lie below the list's
// count.
void Select(QListWidget *list, std::initializer_list<int> rows)
{
    list->clearSelection();
    for (int row : rows)
        list->item(row)->setSelected(true);
}

using Strings = std::vector<std::string>;

// Each test starts with a shown 400 by 300 control. Its left list holds a, b, c and d unsorted,
// and its change handlers log "left" or "right" into changes_.
class DualList : public ::testing::Test {
protected:
    void SetUp() override
    {
        dual_ = std::make_unique<TDualList>();
        dual_->resize(400, 300);
        // Sorting is turned off so that rows keep the order they were added in, which the
        // index-based expectations below rely on. The default is slBoth.
        dual_->SetSortedLists(slNone);
        dual_->SetItemsLeft(Items({"a", "b", "c", "d"}));
        // Each handler also checks that it was raised for its own list.
        dual_->OnChangeLeft = [this](QListWidget *sender) {
            EXPECT_EQ(sender, dual_->ListLeft());
            changes_.push_back("left");
        };
        dual_->OnChangeRight = [this](QListWidget *sender) {
            EXPECT_EQ(sender, dual_->ListRight());
            changes_.push_back("right");
        };
        // The control is shown so that key events and geometry reach the child widgets, which the
        // key and layout tests read.
        dual_->show();
    }

    QListWidget *Left() const { return dual_->ListLeft(); }
    QListWidget *Right() const { return dual_->ListRight(); }

    std::unique_ptr<TDualList> dual_;
    Strings changes_;
};

TEST_F(DualList, ANewControlHasItsDefaults)
{
    // A separate instance that SetUp has not touched, so every property read here is a default.
    TDualList fresh;
    EXPECT_EQ(fresh.BorderStyle(), dbsLists);
    EXPECT_EQ(fresh.ButtonSize(), 25);
    EXPECT_EQ(fresh.ButtonSpace(), 4);
    EXPECT_EQ(fresh.MoveButtons(), mbnBoth);
    EXPECT_TRUE(fresh.MoveOnly());
    EXPECT_EQ(fresh.MultiSelect(), msBoth);
    EXPECT_EQ(fresh.SortedLists(), slBoth);
    EXPECT_EQ(fresh.CaptionLeft(), QStringLiteral("&Source"));
    EXPECT_EQ(fresh.CaptionRight(), QStringLiteral("&Destination"));
    // The tests also read -2 after a drop has finished and after the mark has been cleared.
    EXPECT_EQ(fresh.DropMarkIndex(), -2);
    EXPECT_EQ(fresh.Hints().size(), 8);
    EXPECT_EQ(fresh.BtnMoveDown()->toolTip(), QStringLiteral("Move selected one down"));
    EXPECT_EQ(fresh.ListLeft()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(fresh.ListLeft()->isSortingEnabled());
    // Every button carries a picture, so that none is blank.
    for (QToolButton *b : {fresh.BtnSelRight(), fresh.BtnAllRight(), fresh.BtnAllLeft(),
                           fresh.BtnSelLeft(), fresh.BtnMoveUp(), fresh.BtnMoveDown()})
        EXPECT_FALSE(b->icon().isNull()) << b->objectName().toStdString();
}

TEST_F(DualList, IncludeAllAndExcludeAllMoveEverythingAcross)
{
    // Include-all empties the left list into the right one in order and disables both include
    // buttons. It raises one change per list, left first.
    dual_->BtnAllRight()->click();
    EXPECT_EQ(Texts(Left()), Strings{});
    EXPECT_EQ(Texts(Right()), (Strings{"a", "b", "c", "d"}));
    EXPECT_FALSE(dual_->BtnSelRight()->isEnabled());
    EXPECT_FALSE(dual_->BtnAllRight()->isEnabled());
    EXPECT_TRUE(dual_->BtnAllLeft()->isEnabled());
    EXPECT_EQ(changes_, (Strings{"left", "right"}));
    // The objects travel with their items.
    EXPECT_EQ(dual_->ItemsRight(), Items({"a", "b", "c", "d"}));

    // The left list is replaced by z while the right list still holds a to d. With sorting off,
    // include-all-left appends them after z.
    dual_->SetItemsLeft(Items({"z"}));
    dual_->BtnAllLeft()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"z", "a", "b", "c", "d"}));
    EXPECT_EQ(Texts(Right()), Strings{});

    // A sorted left list takes them back in order.
    dual_->BtnAllRight()->click();
    // The line above moved z, a, b, c and d to the right. With the left list now sorted, they come
    // back merged with bb: a, b, bb, c, d, z.
    dual_->SetItemsLeft(Items({"bb"}));
    dual_->SetSortedLists(slLeft);
    dual_->BtnAllLeft()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"a", "b", "bb", "c", "d", "z"}));
}

TEST_F(DualList, WithoutMoveOnlyTheLeftListIsACatalogue)
{
    // Without move-only, including copies. The left list keeps its items, the same item can be
    // added twice, and excluding only removes the item from the right list.
    dual_->SetMoveOnly(false);
    Select(Left(), {1});
    dual_->BtnSelRight()->click();
    Select(Left(), {1});
    dual_->BtnSelRight()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(Texts(Right()), (Strings{"b", "b"}));
    Select(Right(), {0});
    dual_->BtnSelLeft()->click();
    EXPECT_EQ(Texts(Right()), Strings{"b"});
    EXPECT_EQ(Texts(Left()), (Strings{"a", "b", "c", "d"}));
}

TEST_F(DualList, IncludeSelectedKeepsTheOrderAndSelectsTheNextItem)
{
    // Rows 1 and 3 are b and d. They reach the right list in their left order, and row 1 of the
    // left list (now c) becomes selected.
    Select(Left(), {1, 3});
    dual_->BtnSelRight()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"a", "c"}));
    EXPECT_EQ(Texts(Right()), (Strings{"b", "d"}));
    // The item now at the first moved one's place is selected.
    EXPECT_EQ(SelectedRows(Left()), std::vector<int>{1});
}

TEST_F(DualList, KeysMoveItemsOnlyWithExactlyTheirModifiers)
{
    // Ctrl together with Shift is not a move key, so the right list stays empty.
    QTest::keyClick(Left(), Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Right()->count(), 0);
    // Every item selected: Ctrl+Right is include-all.
    Select(Left(), {0, 1, 2, 3});
    QTest::keyClick(Left(), Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(Texts(Right()), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(Left()->count(), 0);

    // Row 2 of the right list is c. Ctrl+Up swaps it with b above it.
    Right()->setCurrentRow(2);
    QTest::keyClick(Right(), Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(Texts(Right()), (Strings{"a", "c", "b", "d"}));
    // Alt+Left empties the right list into the left one and keeps the order a, c, b, d.
    QTest::keyClick(Right(), Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(Texts(Left()), (Strings{"a", "c", "b", "d"}));
    EXPECT_EQ(Right()->count(), 0);
}

TEST_F(DualList, CtrlRightWithNothingSelectedStillRaisesTheChanges)
{
    Left()->clearSelection();
    // The key is reported as taken and both change events fire, even though nothing moves.
    EXPECT_TRUE(dual_->ListKeyDown(Left(), Qt::Key_Right, Qt::ControlModifier));
    EXPECT_EQ(Left()->count(), 4);
    EXPECT_EQ(Right()->count(), 0);
    EXPECT_EQ(changes_, (Strings{"left", "right"}));
    // An empty list takes no keys.
    EXPECT_FALSE(dual_->ListKeyDown(Right(), Qt::Key_Left, Qt::ControlModifier));
}

TEST_F(DualList, MovingUpLeavesTheTopBlockAndDownStopsAtTheEnd)
{
    dual_->SetItemsLeft(Items({"a", "b", "c", "d", "e"}));
    // Rows 0 and 1 already form a block at the top, so only d in row 3 moves up past c. The
    // selection follows it, giving rows 0, 1 and 2.
    Select(Left(), {0, 1, 3});
    dual_->BtnMoveUp()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"a", "b", "d", "c", "e"}));
    EXPECT_EQ(SelectedRows(Left()), (std::vector<int>{0, 1, 2}));

    // The last item cannot go further down, and a block that touches the end, as below, stays
    // where it is too.
    Select(Left(), {4});
    Left()->setCurrentRow(4, QItemSelectionModel::NoUpdate);
    dual_->BtnMoveDown()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"a", "b", "d", "c", "e"}));

    Select(Left(), {3, 4});
    dual_->BtnMoveDown()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"a", "b", "d", "c", "e"}));
    // The log is cleared so that the expectation below counts only the next move.
    changes_.clear();
    // Rows 0 and 2 are a and d. Each one swaps with the item below it: a,b,d,c,e becomes b,a,d,c,e
    // and then b,a,c,d,e.
    Select(Left(), {0, 2});
    dual_->BtnMoveDown()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"b", "a", "c", "d", "e"}));
    // Only the left list changed, and the one move raised one event.
    EXPECT_EQ(changes_, Strings{"left"});
}

TEST_F(DualList, OneSelectedItemMovesTheCurrentOne)
{
    Select(Left(), {2});
    // NoUpdate sets the current row without disturbing the selection made on the line above. With
    // a single selected item, the current one moves, and both the current row and the selection
    // follow it to row 1.
    Left()->setCurrentRow(2, QItemSelectionModel::NoUpdate);
    dual_->BtnMoveUp()->click();
    EXPECT_EQ(Texts(Left()), (Strings{"a", "c", "b", "d"}));
    EXPECT_EQ(Left()->currentRow(), 1);
    EXPECT_EQ(SelectedRows(Left()), std::vector<int>{1});
}

TEST_F(DualList, TheFocusedListIsTheOneTheMoveButtonsActOn)
{
    // After the click the right list holds a to d, and the left list then receives x and y.
    dual_->BtnAllRight()->click();
    dual_->SetItemsLeft(Items({"x", "y"}));
    Select(Left(), {1});
    Select(Right(), {1});
    // Entering the right list clears the left list's selection, so the move buttons now act on the
    // right list alone.
    dual_->ListEnter(Right());
    EXPECT_EQ(SelectedRows(Left()), std::vector<int>{});
    Right()->setCurrentRow(1, QItemSelectionModel::NoUpdate);
    dual_->BtnMoveUp()->click();
    EXPECT_EQ(Texts(Right()), (Strings{"b", "a", "c", "d"}));
    EXPECT_EQ(Texts(Left()), (Strings{"x", "y"}));
}

TEST_F(DualList, TheButtonsFollowTheLists)
{
    // Each case gives the two lists' contents, the sort mode, and the expected enabled state of
    // the include pair, the exclude pair and the move pair.
    struct Case {
        std::vector<TDualListItem> left, right;
        TSortedLists sorted;
        bool selRight, selLeft, move;
    };
    // The include pair follows whether the left list has items, and the exclude pair follows the
    // right list. The move pair needs at least two items in a list that is not sorted: one item or
    // a sorted list disables it.
    const Case cases[] = {
        {Items({"a"}), {}, slNone, true, false, false},
        {Items({"a", "b"}), {}, slNone, true, false, true},
        {Items({"a", "b"}), {}, slLeft, true, false, false},
        {{}, Items({"a", "b"}), slLeft, false, true, true},
        {{}, Items({"a", "b"}), slBoth, false, true, false},
        {{}, {}, slNone, false, false, false},
    };
    for (const Case &c : cases) {
        dual_->SetSortedLists(c.sorted);
        dual_->SetItemsLeft(c.left);
        dual_->SetItemsRight(c.right);
        EXPECT_EQ(dual_->BtnSelRight()->isEnabled(), c.selRight);
        EXPECT_EQ(dual_->BtnAllRight()->isEnabled(), c.selRight);
        EXPECT_EQ(dual_->BtnSelLeft()->isEnabled(), c.selLeft);
        EXPECT_EQ(dual_->BtnAllLeft()->isEnabled(), c.selLeft);
        EXPECT_EQ(dual_->BtnMoveUp()->isEnabled(), c.move);
        EXPECT_EQ(dual_->BtnMoveDown()->isEnabled(), c.move);
    }
}

TEST_F(DualList, DroppingInsertsBeforeTheItemUnderThePointer)
{
    // The right list gets r1 to r4. The left list still holds a to d from SetUp.
    dual_->SetItemsRight(Items({"r1", "r2", "r3", "r4"}));
    // The order in which rows are selected does not matter. Rows 3 and 0 arrive as a then d and
    // are inserted before r3, at index 2.
    Select(Left(), {3, 0});
    // The first argument is the list that receives the drop, the second is the source, and the
    // third is the target row.
    dual_->DragDrop(Right(), Left(), 2);
    EXPECT_EQ(Texts(Right()), (Strings{"r1", "r2", "a", "d", "r3", "r4"}));
    EXPECT_EQ(Texts(Left()), (Strings{"b", "c"}));
    // Below the items: appended.
    Select(Left(), {1});
    // -1 means below the items, so the item is appended. The drop mark is back at -2 afterwards.
    dual_->DragDrop(Right(), Left(), -1);
    EXPECT_EQ(Texts(Right()).back(), "c");
    EXPECT_EQ(dual_->DropMarkIndex(), -2);

    // With the right list sorted, the target row is ignored: q and b2 are sorted in among the
    // existing items.
    dual_->SetSortedLists(slRight);
    dual_->SetItemsLeft(Items({"q", "b2"}));
    Select(Left(), {0, 1});
    dual_->DragDrop(Right(), Left(), 0);
    EXPECT_EQ(Texts(Right()), (Strings{"a", "b2", "c", "d", "q", "r1", "r2", "r3", "r4"}));
}

TEST_F(DualList, DroppingABlockWithinItsListMovesItUnlessItLandsInside)
{
    dual_->SetItemsRight(Items({"a", "b", "c", "d", "e", "f"}));
    // Dropping the block c, d, e at a row inside it, or just before f where it already ends,
    // leaves the list unchanged.
    for (int target : {2, 3, 4, 5}) {
        Select(Right(), {2, 3, 4});
        dual_->DragDrop(Right(), Right(), target);
        EXPECT_EQ(Texts(Right()), (Strings{"a", "b", "c", "d", "e", "f"})) << target;
    }
    Select(Right(), {2, 4});
    dual_->DragDrop(Right(), Right(), 0);
    EXPECT_EQ(Texts(Right()), (Strings{"c", "a", "e", "b", "d", "f"}));
    // With -1 the selected pair, c and a, goes to the end in list order.
    Select(Right(), {0, 1});
    dual_->DragDrop(Right(), Right(), -1);
    EXPECT_EQ(Texts(Right()), (Strings{"e", "b", "d", "f", "c", "a"}));
}

TEST_F(DualList, DragsAreAcceptedByTheRules)
{
    // A widget outside the control, or a null source, is never accepted as the source of a drag.
    QLabel stranger;
    struct Case {
        TSortedLists sorted;
        TMoveButtons buttons;
        bool leftOnLeft, rightOnRight, acrossToRight, acrossToLeft;
    };
    // A drag within one list is accepted only when that list is unsorted and MoveButtons shows its
    // move buttons: mbnLeft allows only left on left. Every case listed accepts drags across the
    // lists.
    const Case cases[] = {
        {slNone, mbnBoth, true, true, true, true},   {slNone, mbnLeft, true, false, true, true},
        {slNone, mbnRight, false, true, true, true}, {slNone, mbnNone, false, false, true, true},
        {slBoth, mbnBoth, false, false, true, true}, {slLeft, mbnBoth, false, true, true, true},
    };
    for (const Case &c : cases) {
        dual_->SetSortedLists(c.sorted);
        dual_->SetMoveButtons(c.buttons);
        // The first argument is the list being dragged over, and the second is the drag's source.
        EXPECT_EQ(dual_->DragOverAccepts(Left(), Left()), c.leftOnLeft);
        EXPECT_EQ(dual_->DragOverAccepts(Right(), Right()), c.rightOnRight);
        EXPECT_EQ(dual_->DragOverAccepts(Right(), Left()), c.acrossToRight);
        EXPECT_EQ(dual_->DragOverAccepts(Left(), Right()), c.acrossToLeft);
        EXPECT_FALSE(dual_->DragOverAccepts(Left(), &stranger));
        EXPECT_FALSE(dual_->DragOverAccepts(Left(), nullptr));
    }
}

TEST_F(DualList, TheDropMarkShowsOnePlaceAtATime)
{
    dual_->ShowDropMark(Left(), 1);
    EXPECT_EQ(dual_->DropMarkIndex(), 1);
    EXPECT_EQ(dual_->DropMarkList(), Left());
    // -1 puts the mark after the last item, and the control reports that place as the row count,
    // 4.
    dual_->ShowDropMark(Left(), -1);
    EXPECT_EQ(dual_->DropMarkIndex(), 4);
    // -2 removes the mark and forgets the list it was on.
    dual_->ShowDropMark(Right(), -2);
    EXPECT_EQ(dual_->DropMarkIndex(), -2);
    EXPECT_EQ(dual_->DropMarkList(), nullptr);
}

TEST_F(DualList, AShortHintListSetsOnlyTheFirstHints)
{
    // Three hints set, in order, the tool tips of the left list, the right list and the
    // include-selected button. The remaining hints keep their defaults.
    dual_->SetHints({QStringLiteral("L"), QStringLiteral("R"), QStringLiteral("in")});
    EXPECT_EQ(Left()->toolTip(), QStringLiteral("L"));
    EXPECT_EQ(Right()->toolTip(), QStringLiteral("R"));
    EXPECT_EQ(dual_->BtnSelRight()->toolTip(), QStringLiteral("in"));
    EXPECT_EQ(dual_->BtnAllRight()->toolTip(), QStringLiteral("Include all"));
}

TEST_F(DualList, TheLayoutSharesTheWidthAroundTheButtonColumn)
{
    dual_->resize(400, 300);
    const QRect r = dual_->contentsRect();
    const int w = r.width();
    // Each list takes half the contents width less the 4-pixel space and half the 25-pixel button,
    // 12 by integer division. For a contents width of 400 that gives 200 - 4 - 12 = 184.
    const int listWidth = w / 2 - 4 - 25 / 2;
    EXPECT_EQ(Left()->geometry().left(), r.left());
    EXPECT_EQ(Left()->width(), listWidth);
    EXPECT_EQ(Right()->width(), listWidth);
    EXPECT_EQ(Right()->geometry().right(), r.right());
    EXPECT_EQ(Left()->geometry().bottom(), r.bottom());
    // The right label starts past the button column and the gap. For a contents width of 400 that
    // is 200 + 4 + 12 = 216 from the left edge.
    EXPECT_EQ(dual_->LabelRight()->x(), r.left() + w / 2 + 4 + 25 / 2);
    // The button column is centred: 200 - 12 = 188 for a contents width of 400.
    const int x = r.left() + w / 2 - 25 / 2;
    // The column starts level with the top of the left list.
    int y = Left()->y();
    for (QToolButton *b : {dual_->BtnSelRight(), dual_->BtnAllRight(), dual_->BtnAllLeft(),
                           dual_->BtnSelLeft(), dual_->BtnMoveUp(), dual_->BtnMoveDown()}) {
        EXPECT_EQ(b->geometry(), QRect(x, y, 25, 25)) << b->objectName().toStdString();
        // Each step is one button plus one space: 25 + 4 = 29.
        y += 29;
    }
}

TEST_F(DualList, AButtonSizeWhoseColumnDoesNotFitIsRefused)
{
    // A left list 150 pixels high.
    dual_->hide();
    // The label height and the 8 and 2 pixels around it are added so that the left list comes out
    // exactly 150 high. The assertion checks this before any size is tried.
    dual_->resize(400, 150 + 8 + dual_->LabelLeft()->height() + 2);
    dual_->show();
    ASSERT_EQ(Left()->height(), 150);
    dual_->SetButtonSize(40); // 6 x 40 + 5 x 4 = 260
    EXPECT_EQ(dual_->ButtonSize(), 25);
    // 10 is refused even though 6 x 10 + 20 = 80 would fit, so a size this small is out of range
    // too.
    dual_->SetButtonSize(10);
    EXPECT_EQ(dual_->ButtonSize(), 25);
    dual_->SetButtonSize(21); // 6 x 21 + 20 = 146
    EXPECT_EQ(dual_->ButtonSize(), 21);
    EXPECT_EQ(dual_->BtnMoveUp()->size(), QSize(21, 21));
    // With the move buttons hidden, only four buttons count toward the column's height.
    dual_->SetMoveButtons(mbnNone);
    EXPECT_TRUE(dual_->BtnMoveUp()->isHidden());
    dual_->SetButtonSize(34); // 4 x 34 + 3 x 4 = 148 without the move buttons
    EXPECT_EQ(dual_->ButtonSize(), 34);
    // Showing the move buttons again would need 6 x 34 + 20 = 224 pixels, more than 150, so the
    // request is refused and MoveButtons stays at mbnNone.
    dual_->SetMoveButtons(mbnBoth);
    EXPECT_EQ(dual_->MoveButtons(), mbnNone);
}

TEST_F(DualList, InALayoutTheWholeButtonColumnStaysInView)
{
    // The label takes most of the page's 60-pixel height, leaving the control less room than the
    // full button column needs.
    QWidget page;
    auto *layout = new QVBoxLayout(&page);
    auto *label = new QLabel(QStringLiteral("Several lines\nof text\nabove\nthe lists"));
    layout->addWidget(label);
    auto *dual = new TDualList;
    layout->addWidget(dual, 1);
    page.resize(400, 60);
    page.show();
    // Pending events are processed so that the layout has run before any geometry is read.
    QApplication::processEvents();
    for (TMoveButtons buttons : {mbnBoth, mbnNone}) {
        dual->SetMoveButtons(buttons);
        page.resize(400, 60);
        QApplication::processEvents();
        // The last visible button depends on whether the move buttons are shown.
        QToolButton *last = buttons == mbnNone ? dual->BtnSelLeft() : dual->BtnMoveDown();
        EXPECT_LE(last->geometry().bottom(), dual->contentsRect().bottom()) << buttons;
        EXPECT_LE(last->geometry().bottom(), dual->ListLeft()->geometry().bottom()) << buttons;
    }
}

TEST_F(DualList, ASortedListChangesRaiseItsEvent)
{
    // Each list whose sorting changes raises its own event. Turning on slLeft raises "left", and
    // switching to slRight then raises both, left first.
    dual_->SetSortedLists(slLeft);
    EXPECT_EQ(changes_, Strings{"left"});
    dual_->SetSortedLists(slRight);
    EXPECT_EQ(changes_, (Strings{"left", "left", "right"}));
}

} // namespace
