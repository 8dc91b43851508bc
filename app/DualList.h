// The dual list: a source list on the left and a destination list on the right, with buttons
// between them to include and exclude items and to move them up and down; items also move by
// keyboard and by drag and drop. The export wizard chooses and orders its fields with it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QFrame>
#include <QPixmap>
#include <QStringList>
#include <QStyle>

class QLabel;
class QListWidget;
class QPainter;
class QToolButton;

enum TDualBorderStyle : std::uint8_t { dbsNone, dbsPanel, dbsLists, dbsBoth };
// Which list the up and down buttons act on.
enum TMoveButtons : std::uint8_t { mbnNone, mbnBoth, mbnLeft, mbnRight };
enum TMultiSelect : std::uint8_t { msNone, msBoth, msLeft, msRight };
enum TSortedLists : std::uint8_t { slNone, slBoth, slLeft, slRight };
// Owner-drawn lists paint their items through the draw events.
enum TListBoxStyle : std::uint8_t { lbStandard, lbOwnerDrawFixed, lbOwnerDrawVariable };

// Sender: the list that changed.
using TListChangeEvent = std::function<void(QListWidget *sender)>;
using TDrawItemEvent = std::function<void(QListWidget *control, int index, const QRect &rect,
                                          QStyle::State state, QPainter &painter)>;

// An entry of a list: its text and the object (a number the owner gives it) it carries.
struct TDualListItem {
    QString Text;
    std::intptr_t Object = 0;
    bool operator==(const TDualListItem &) const = default;
};

class TDualList : public QFrame {
    Q_OBJECT

public:
    explicit TDualList(QWidget *parent = nullptr);
    ~TDualList() override;

    // ---- Properties ---------------------------------------------------------------------------

    TDualBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TDualBorderStyle value);
    // Room for the whole button column.
    QSize minimumSizeHint() const override;

    int ButtonSize() const { return buttonSize_; }
    // Sizes below 11 are ignored; once shown, a size whose button column would not fit the left
    // list's height is refused.
    void SetButtonSize(int value);
    int ButtonSpace() const { return buttonSpace_; }
    void SetButtonSpace(int value);
    QString CaptionLeft() const;
    void SetCaptionLeft(const QString &value);
    QString CaptionRight() const;
    void SetCaptionRight(const QString &value);
    // The buttons' pictures: a bitmap of several cells of its height shows its first cell.
    QPixmap GlyphAllLeft() const { return glyphs_[kAllLeft]; }
    void SetGlyphAllLeft(const QPixmap &value) { SetGlyph(kAllLeft, value); }
    QPixmap GlyphAllRight() const { return glyphs_[kAllRight]; }
    void SetGlyphAllRight(const QPixmap &value) { SetGlyph(kAllRight, value); }
    QPixmap GlyphMoveDwn() const { return glyphs_[kMoveDown]; }
    void SetGlyphMoveDwn(const QPixmap &value) { SetGlyph(kMoveDown, value); }
    QPixmap GlyphMoveUp() const { return glyphs_[kMoveUp]; }
    void SetGlyphMoveUp(const QPixmap &value) { SetGlyph(kMoveUp, value); }
    QPixmap GlyphSelLeft() const { return glyphs_[kSelLeft]; }
    void SetGlyphSelLeft(const QPixmap &value) { SetGlyph(kSelLeft, value); }
    QPixmap GlyphSelRight() const { return glyphs_[kSelRight]; }
    void SetGlyphSelRight(const QPixmap &value) { SetGlyph(kSelRight, value); }
    // Up to eight: the left list, the right list, include selected, include all, exclude
    // selected, exclude all, move up, move down.
    const QStringList &Hints() const { return hints_; }
    void SetHints(const QStringList &value);
    std::vector<TDualListItem> ItemsLeft() const;
    void SetItemsLeft(const std::vector<TDualListItem> &value);
    std::vector<TDualListItem> ItemsRight() const;
    void SetItemsRight(const std::vector<TDualListItem> &value);
    QColor ListColor() const;
    void SetListColor(const QColor &value);
    QFont ListFont() const;
    void SetListFont(const QFont &value);
    TMoveButtons MoveButtons() const { return moveButtons_; }
    void SetMoveButtons(TMoveButtons value);
    // True: items move between the lists. False: the left list is a fixed catalogue; including
    // copies, excluding only removes.
    bool MoveOnly() const { return moveOnly_; }
    void SetMoveOnly(bool value) { moveOnly_ = value; }
    TMultiSelect MultiSelect() const { return multiSelect_; }
    void SetMultiSelect(TMultiSelect value);
    TSortedLists SortedLists() const { return sortedLists_; }
    void SetSortedLists(TSortedLists value);
    TListBoxStyle StyleLeft() const { return styleLeft_; }
    void SetStyleLeft(TListBoxStyle value);
    TListBoxStyle StyleRight() const { return styleRight_; }
    void SetStyleRight(TListBoxStyle value);

    TDrawItemEvent OnDrawLeftItem;
    TDrawItemEvent OnDrawRightItem;
    TListChangeEvent OnChangeLeft;
    TListChangeEvent OnChangeRight;

    QListWidget *ListLeft() const { return listLeft_; }
    QListWidget *ListRight() const { return listRight_; }
    QLabel *LabelLeft() const { return labelLeft_; }
    QLabel *LabelRight() const { return labelRight_; }
    QToolButton *BtnSelRight() const { return buttons_[kSelRight]; }
    QToolButton *BtnAllRight() const { return buttons_[kAllRight]; }
    QToolButton *BtnAllLeft() const { return buttons_[kAllLeft]; }
    QToolButton *BtnSelLeft() const { return buttons_[kSelLeft]; }
    QToolButton *BtnMoveUp() const { return buttons_[kMoveUp]; }
    QToolButton *BtnMoveDown() const { return buttons_[kMoveDown]; }

    // Recomputes which buttons are enabled; a caller that fills the lists directly calls it.
    void UpdateButtons();

    // ---- Moving -------------------------------------------------------------------------------

    // The selected items (All: every item) go to the other list, inserted from InsertAt on or
    // appended (-1). The right list's items always go; the left list's only with MoveOnly.
    void MoveToRight(int insertAt, bool all);
    void MoveToLeft(int insertAt, bool all);
    // Selects the item at Index (-1: the first; past the end: the last) when List has items.
    void SelectAfterMove(QListWidget *list, int index);
    // Each selected item not in the run at the top (Up) or bottom moves Delta places.
    void MoveSelected(QListWidget *list, int delta, bool up);
    // The selected items move so that the block lands at Target (an index, or the count).
    void MoveWithinByDrop(QListWidget *list, int target);

    // The buttons' actions (the keys run them too).
    void BtnSelRightClick();
    void BtnAllRightClick();
    void BtnSelLeftClick();
    void BtnAllLeftClick();
    void BtnMoveUpClick();
    void BtnMoveDownClick();

    // Keys in a list; True when the key was taken.
    bool ListKeyDown(QListWidget *list, int key, Qt::KeyboardModifiers modifiers);
    // A list received the focus.
    void ListEnter(QListWidget *list);

    // ---- Dragging -----------------------------------------------------------------------------

    bool DragOverAccepts(QListWidget *target, const QObject *source) const;
    // Items of Source dropped on Target over the item at Index (-1: below the items).
    void DragDrop(QListWidget *target, QListWidget *source, int index);
    // Index -1: after the last item; -2: no mark.
    void ShowDropMark(QListWidget *list, int index);
    int DropMarkIndex() const { return dropMarkIndex_; }
    QListWidget *DropMarkList() const { return dropMarkList_; }

protected:
    virtual void DrawLeftItem(QListWidget *control, int index, const QRect &rect,
                              QStyle::State state, QPainter &painter);
    virtual void DrawRightItem(QListWidget *control, int index, const QRect &rect,
                               QStyle::State state, QPainter &painter);
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Places the labels, lists and buttons in the client area.
    void AlignControls();

private:
    friend class TDualListBox;
    friend class TDualListDelegate;

    enum Button { kSelRight, kAllRight, kAllLeft, kSelLeft, kMoveUp, kMoveDown, kButtonCount };

    void SetGlyph(Button button, const QPixmap &value);
    void ApplyHints();
    static int ColumnHeight(int size, int space, TMoveButtons moveButtons);
    bool ColumnFits(int size, int space, TMoveButtons moveButtons) const;
    bool Sorted(const QListWidget *list) const;
    void Changed(QListWidget *list);
    void MoveAcross(QListWidget *from, QListWidget *to, int insertAt, bool all, bool keep);
    void MoveOneUpOrDown(bool up);
    // Drawing an item of an owner-drawn list: the event's, or the list's own look.
    bool DrawsItems(const QListWidget *list) const;
    void DrawItem(QListWidget *list, int index, const QRect &rect, QStyle::State state,
                  QPainter &painter);

    QListWidget *listLeft_ = nullptr;
    QListWidget *listRight_ = nullptr;
    QLabel *labelLeft_ = nullptr;
    QLabel *labelRight_ = nullptr;
    QToolButton *buttons_[kButtonCount] = {};
    QPixmap glyphs_[kButtonCount];
    QStringList hints_;
    TDualBorderStyle borderStyle_ = dbsLists;
    int buttonSize_ = 25;
    int buttonSpace_ = 4;
    TMoveButtons moveButtons_ = mbnBoth;
    bool moveOnly_ = true;
    TMultiSelect multiSelect_ = msBoth;
    TSortedLists sortedLists_ = slBoth;
    TListBoxStyle styleLeft_ = lbStandard;
    TListBoxStyle styleRight_ = lbStandard;
    int dropMarkIndex_ = -2;
    QListWidget *dropMarkList_ = nullptr;
    bool mouseDownLeft_ = false;
    bool mouseDownRight_ = false;
    // Until first shown the sizes are not real yet, so the fit tests do not apply.
    bool loading_ = true;
};
