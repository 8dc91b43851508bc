// The data-aware grid over a dataset: it reads only the rows it shows, its columns follow the
// fields, its keys, clicks and scroll bar become dataset moves, and its cell editor edits, posts
// and cancels records.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include "QtTestApplication.h"
#include "gui/AnsiText.h"
#include "gui/DBGrids.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "unit/helpers/memory_dataset.h"

// Failures show the text.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// A dataset without record numbers, as a server cursor is.
class CursorDataSet : public MemoryDataSet {
public:
    using MemoryDataSet::MemoryDataSet;
    // Reporting no record numbers makes the grid move through this dataset by steps alone; the
    // scroll bar test below expects the five-position range that this case gets.
    bool IsSequenced() override { return false; }
};

// Each test gets a fresh owner, an open three-field dataset and a data source bound to it. The
// grid is built later by Show, so a test can fill rows, set field properties or pass another
// dataset first.
class Grid : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any grid or dialog exists, so anything that reads the title sees this one.
        SetApplicationTitle(QStringLiteral("Quvaro"));
        // The dataset and source are created with owner as their owner, and the fixture never
        // deletes them itself.
        ds = new CursorDataSet(owner.get());
        ds->FieldDefs().Add("Id", ftInteger);
        ds->FieldDefs().Add("Name", ftString, 20);
        // The memo field is column 2; the columns test hides and shows it and expects "(Memo)" as
        // its cell text.
        ds->FieldDefs().Add("Notes", ftMemo);
        ds->Open();
        source = new TDataSource(owner.get());
        source->SetDataSet(ds);
    }

    // Rows get Id i and Name "name i" for i from 1, with Notes left unset. Every test relies on
    // First leaving the current record at Id 1.
    void Fill(int count)
    {
        // Controls are disabled around the loop so an attached grid is not refreshed once per
        // added row.
        ds->DisableControls();
        for (int i = 1; i <= count; ++i)
            ds->AddRow({i, "name " + std::to_string(i)});
        // First runs before EnableControls, so the controls see one change with the cursor already
        // on the first row.
        ds->First();
        ds->EnableControls();
    }

    // A grid showing about ten rows.
    void Show(TDataSet *dataSet = nullptr)
    {
        grid = std::make_unique<TDBGrid>();
        // Twelve default row heights leave room, after the header and frame, for about ten data
        // rows; ReadsOnlyTheRowsItShows requires at least eight.
        grid->resize(420, 12 * grid->verticalHeader()->defaultSectionSize());
        // Only a different dataset is rebound; nullptr or ds keeps the fixture's binding.
        if (dataSet != nullptr && dataSet != ds)
            source->SetDataSet(dataSet);
        grid->SetDataSource(source);
        grid->show();
        // A fatal assertion here only returns from Show, not from the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
        // Focus matters: the input method test sends its events to the application's focus widget.
        grid->setFocus();
    }

    // Keys go where the user's would: to the cell editor while it is open.
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The editor is looked up on each call because a key may open or close it.
        QWidget *target = grid->Editor() ? static_cast<QWidget *>(grid->Editor()) : grid.get();
        QTest::keyClick(target, key, modifiers);
    }
    void Type(const char *text)
    {
        for (const char *c = text; *c; ++c) {
            // Looked up again per character: the first typed character opens the editor, and the
            // ones after it must go to the editor, not the grid.
            QWidget *target = grid->Editor() ? static_cast<QWidget *>(grid->Editor()) : grid.get();
            QTest::keyClick(target, *c);
        }
    }

    // Id and Name read the dataset's current record, not the grid, so they show what the grid
    // moved to or wrote.
    int Id() { return ds->FieldByName("Id")->AsInteger(); }
    std::string Name() { return ds->FieldByName("Name")->AsString(); }
    // The model holds only the buffered window of rows, so row 0 is the top visible record, not
    // the dataset's first record.
    QString Cell(int row, int column)
    {
        return grid->model()->data(grid->model()->index(row, column)).toString();
    }

    // Declared first and destroyed last: the grid, declared last, goes first and lets go of the
    // source before the owner frees the source and dataset.
    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    CursorDataSet *ds = nullptr;
    TDataSource *source = nullptr;
    std::unique_ptr<TDBGrid> grid;
};

TEST_F(Grid, ReadsOnlyTheRowsItShows)
{
    Fill(5000);
    // Reset after Fill, so only the grid's own reads are counted.
    ds->getRecordCalls = 0;
    Show();
    const int rows = grid->VisibleRowCount();
    ASSERT_GE(rows, 8);
    // The model's rows, the dataset's buffers and the visible rows are one count.
    EXPECT_EQ(grid->model()->rowCount(), rows);
    EXPECT_EQ(ds->BufferCount(), rows);
    // The first screen: the rows shown and a look beyond the last one.
    EXPECT_LE(ds->getRecordCalls, rows + 2);
    EXPECT_EQ(Cell(0, 1), "name 1");
    // With Ids starting at 1, the bottom row shows the row count; with ten rows it shows "10".
    EXPECT_EQ(Cell(rows - 1, 0), QString::number(rows));

    // A page down reads a page; the end reads the last page only.
    ds->getRecordCalls = 0;
    Key(Qt::Key_PageDown);
    // From Id 1 a page is one screen: with ten visible rows the current record becomes Id 11.
    EXPECT_EQ(Id(), rows + 1);
    EXPECT_LE(ds->getRecordCalls, rows + 2);
    ds->getRecordCalls = 0;
    Key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(Id(), 5000);
    EXPECT_LE(ds->getRecordCalls, rows + 2);
    // After Ctrl+End the last record sits in the bottom row, so with ten rows the buffer holds Ids
    // 4991 to 5000.
    EXPECT_EQ(Cell(rows - 1, 0), "5000");
    EXPECT_EQ(grid->currentIndex().row(), rows - 1);
}

TEST_F(Grid, AResizeChangesTheRowsBuffered)
{
    Fill(100);
    Show();
    const int before = grid->VisibleRowCount();
    grid->resize(grid->width(), grid->height() + 5 * grid->verticalHeader()->defaultSectionSize());
    // Lets the event loop deliver the resize before the counts are read.
    QTest::qWait(1);
    EXPECT_EQ(grid->VisibleRowCount(), before + 5);
    EXPECT_EQ(ds->BufferCount(), before + 5);
    EXPECT_EQ(grid->model()->rowCount(), before + 5);
    // The top row is still Id 1, so the new last row, at index before+4, shows Id before+5.
    EXPECT_EQ(Cell(before + 4, 0), QString::number(before + 5));
}

TEST_F(Grid, ColumnsFollowTheFields)
{
    ds->FieldByName("Id")->SetDisplayLabel("Number");
    // A display width of 4 characters against 30 for Name is what makes column 1 more than three
    // times as wide as column 0.
    ds->FieldByName("Id")->SetDisplayWidth(4);
    ds->FieldByName("Name")->SetDisplayWidth(30);
    ds->FieldByName("Notes")->SetVisible(false);
    Fill(3);
    Show();
    QAbstractItemModel *model = grid->model();
    ASSERT_EQ(model->columnCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "Number");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Name");
    EXPECT_GT(grid->columnWidth(1), 3 * grid->columnWidth(0));
    EXPECT_TRUE(grid->isColumnHidden(2));
    // The integer column is right-aligned.
    EXPECT_EQ(model->data(model->index(0, 0), Qt::TextAlignmentRole).toInt() & Qt::AlignRight,
              Qt::AlignRight);

    // Showing and hiding a field shows and hides its column; the widths stay.
    grid->setColumnWidth(1, 77);
    ds->FieldByName("Notes")->SetVisible(true);
    ds->FieldByName("Id")->SetVisible(false);
    EXPECT_FALSE(grid->isColumnHidden(2));
    EXPECT_TRUE(grid->isColumnHidden(0));
    EXPECT_EQ(grid->columnWidth(1), 77);
    EXPECT_EQ(Cell(0, 2), "(Memo)");
    // The current column moved off the hidden one.
    EXPECT_EQ(grid->SelectedField(), ds->FieldByName("Name"));
}

TEST_F(Grid, TheIndicatorMarksTheCurrentRowAndItsState)
{
    Fill(3);
    Show();
    QAbstractItemModel *model = grid->model();
    auto mark = [model](int row) {
        return model->headerData(row, Qt::Vertical, Qt::DecorationRole).value<QPixmap>();
    };
    // Record 2 is now current, at row 1, so row 0 carries no mark.
    ds->Next();
    EXPECT_TRUE(mark(0).isNull());
    const QImage browse = mark(1).toImage();
    EXPECT_FALSE(browse.isNull());
    ds->Edit();
    const QImage edit = mark(1).toImage();
    // Cancel before Insert, so the insert mark is read from a record inserted while browsing.
    ds->Cancel();
    ds->Insert();
    const QImage insert = mark(1).toImage();
    EXPECT_NE(browse, edit);
    EXPECT_NE(browse, insert);
    EXPECT_NE(edit, insert);
    // Every paint asks again: the same pixmap each time, or the header's icon caches would
    // fill with a new image per paint.
    EXPECT_EQ(mark(1).cacheKey(), mark(1).cacheKey());
    // The row header draws only the mark; it has no text.
    EXPECT_EQ(model->headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), QString());
}

struct MoveCase {
    const char *name;
    int startId; // the current record before the key
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // Either a record Id or one of the negative codes resolved from the page size in the test.
    int expectedId;
};

class GridMoves : public Grid, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(GridMoves, KeysMoveTheDataset)
{
    Fill(40);
    Show();
    const int page = grid->VisibleRowCount();
    const MoveCase &c = GetParam();
    // The dataset is positioned directly; the grid follows it before the key is sent.
    ds->Locate("Id", c.startId, 0);
    Key(c.key, c.modifiers);
    // With ten visible rows, -1 resolves to 11 and -2 to 30.
    int expected = c.expectedId == -1 ? 1 + page : c.expectedId == -2 ? 40 - page : c.expectedId;
    EXPECT_EQ(Id(), expected);
    // No key in the table leaves the dataset editing or adds a record, F2 included.
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->StoredCount(), 40);
    // The current cell is the dataset's record.
    EXPECT_EQ(Cell(grid->currentIndex().row(), 0), QString::number(expected));
}

// Gives each failing case its name in the test output.
void PrintTo(const MoveCase &c, std::ostream *os)
{
    *os << c.name;
}

// Expected -1: one page below the first record; -2: one page above the last.
INSTANTIATE_TEST_SUITE_P(
    Table, GridMoves,
    ::testing::Values(MoveCase{"Down", 1, Qt::Key_Down, Qt::NoModifier, 2},
                      MoveCase{"Up", 5, Qt::Key_Up, Qt::NoModifier, 4},
                      MoveCase{"UpAtTheTop", 1, Qt::Key_Up, Qt::NoModifier, 1},
                      MoveCase{"PageDown", 1, Qt::Key_PageDown, Qt::NoModifier, -1},
                      MoveCase{"PageUp", 40, Qt::Key_PageUp, Qt::NoModifier, -2},
                      MoveCase{"PageDownAtTheEnd", 39, Qt::Key_PageDown, Qt::NoModifier, 40},
                      MoveCase{"CtrlEnd", 3, Qt::Key_End, Qt::ControlModifier, 40},
                      MoveCase{"CtrlHome", 30, Qt::Key_Home, Qt::ControlModifier, 1},
                      MoveCase{"HomeStaysOnTheRecord", 7, Qt::Key_Home, Qt::NoModifier, 7},
                      MoveCase{"F2EditsNoRecordYet", 7, Qt::Key_F2, Qt::NoModifier, 7}),
    [](const ::testing::TestParamInfo<MoveCase> &info) { return info.param.name; });

TEST_F(Grid, DownAtTheEndAppendsAndUpLeavesTheUntouchedRecord)
{
    Fill(3);
    Show();
    Key(Qt::Key_End, Qt::ControlModifier);
    // Down past the last record appends: the dataset goes into insert at the end.
    Key(Qt::Key_Down);
    EXPECT_EQ(ds->State(), dsInsert);
    EXPECT_TRUE(ds->Eof());
    Key(Qt::Key_Down); // an untouched new record at the end stays
    EXPECT_EQ(ds->State(), dsInsert);
    // Up leaves the untouched appended record, and it is dropped: the dataset is browsing on Id 3
    // and still holds three records.
    Key(Qt::Key_Up);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Id(), 3);
    EXPECT_EQ(ds->StoredCount(), 3);

    // A typed new record is posted when the user moves off it.
    Key(Qt::Key_Down);
    // The first character opens the editor on the Id column of the appended record; Tab writes it
    // and moves to Name.
    Type("4");
    Key(Qt::Key_Tab);
    Type("fourth");
    Key(Qt::Key_Up);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->StoredCount(), 4);
    // Last reads the stored record, so this checks the post and not only the buffer.
    ds->Last();
    EXPECT_EQ(Name(), "fourth");
    EXPECT_EQ(Id(), 4);
}

TEST_F(Grid, TypingEditsTheCellAndEnterPostsIt)
{
    Fill(5);
    Show();
    // Record 2, and then column 1.
    Key(Qt::Key_Down);
    Key(Qt::Key_Right); // the Name column
    EXPECT_EQ(grid->SelectedField(), ds->FieldByName("Name"));
    // The first typed character opens the editor and starts the edit; the editor holds only the
    // typed text, not the old value followed by it.
    Type("Changed");
    ASSERT_NE(grid->Editor(), nullptr);
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_EQ(grid->Editor()->text(), "Changed");
    // Return writes the cell, posts the record and closes the editor, and the current record stays
    // Id 2.
    Key(Qt::Key_Return);
    EXPECT_EQ(grid->Editor(), nullptr);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Name(), "Changed");
    EXPECT_EQ(Id(), 2);
    ds->First();
    ds->Next();
    EXPECT_EQ(Name(), "Changed"); // stored, not only buffered
}

// Text from an input method (every key under some of them, a composed character under all): the
// events go to the widget with the focus, a composition first showing its text as it is made.
struct InputMethodCase {
    const char *name;
    QString preedit; // shown while composing; empty: committed at once
    QString commit;  // empty: the composition is given up
    const char *shows;
    // The dataset state expected once the commit has been sent.
    TDataSetState state;
};

void PrintTo(const InputMethodCase &c, std::ostream *os)
{
    *os << c.name;
}

class GridInputMethod : public Grid, public ::testing::WithParamInterface<InputMethodCase> {};

TEST_P(GridInputMethod, CommittedTextEditsTheCellAsTypedKeysDo)
{
    const InputMethodCase &c = GetParam();
    Fill(5);
    Show();
    Key(Qt::Key_Right); // the Name column
    // Sent to whichever widget has the focus, which is the grid until the editor opens. ASSERT
    // here only returns from the lambda.
    const auto send = [](QInputMethodEvent &event) {
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QApplication::sendEvent(focus, &event);
    };
    // An empty preedit skips the composing step, as with a key committed at once.
    if (!c.preedit.isEmpty()) {
        QInputMethodEvent composing(c.preedit, {});
        send(composing);
        // Composing is no change yet.
        EXPECT_EQ(ds->State(), dsBrowse);
    }
    // A default event with only a commit string; an empty commit ends the composition with no
    // text.
    QInputMethodEvent commit;
    commit.setCommitString(c.commit);
    send(commit);
    // Even a composition that is given up leaves the editor open, showing the record's unchanged
    // value.
    ASSERT_NE(grid->Editor(), nullptr);
    EXPECT_EQ(grid->Editor()->text().toStdString(), c.shows);
    EXPECT_EQ(ds->State(), c.state);
    Key(Qt::Key_Return);
    EXPECT_EQ(ds->State(), dsBrowse);
    // Name returns the field's stored text; QStringFromAnsi turns it back into a QString, so the
    // composed character is compared as text.
    EXPECT_EQ(QStringFromAnsi(Name()).toStdString(), c.state == dsEdit ? c.shows : "name 1");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GridInputMethod,
    ::testing::Values(InputMethodCase{"Committed", QString(), QStringLiteral("A"), "A", dsEdit},
                      InputMethodCase{"Composed", QStringLiteral("'"), QString::fromUtf8("\u00e1"),
                                      "\u00e1", dsEdit},
                      InputMethodCase{"GivenUp", QStringLiteral("'"), QString(), "name 1",
                                      dsBrowse}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Grid, F2OpensTheEditorWithoutEditingUntilTheUserTypes)
{
    Fill(5);
    Show();
    Key(Qt::Key_Right);
    Key(Qt::Key_F2);
    ASSERT_NE(grid->Editor(), nullptr);
    // F2 opens the editor on the current value without starting an edit.
    EXPECT_EQ(grid->Editor()->text(), "name 1");
    EXPECT_EQ(ds->State(), dsBrowse);
    // End goes to the editor here, moving its caret to the end, so "!" is appended.
    Key(Qt::Key_End);
    Type("!");
    EXPECT_EQ(ds->State(), dsEdit);
    // Moving off the record writes the cell and posts it.
    Key(Qt::Key_Down);
    EXPECT_EQ(ds->State(), dsBrowse);
    // The post happened on the way off record 1; Down then moved to record 2.
    EXPECT_EQ(Id(), 2);
    ds->First();
    EXPECT_EQ(Name(), "name 1!");
}

TEST_F(Grid, EscRestoresTheCellThenCancelsTheRecord)
{
    Fill(5);
    Show();
    Key(Qt::Key_Right);
    Type("First");
    // Tab writes the cell into the record buffer; the dataset stays in edit.
    Key(Qt::Key_Tab); // written into the record, not posted
    EXPECT_EQ(Name(), "First");
    EXPECT_EQ(ds->State(), dsEdit);
    // Back to the Name column, where typing replaces the editor text.
    Key(Qt::Key_Left);
    Type("Second");
    // The first Escape only puts the editor back to the record's value, "First".
    Key(Qt::Key_Escape); // the cell gets the record's value back
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_EQ(Name(), "First");
    Key(Qt::Key_Escape); // the record's edit ends
    EXPECT_EQ(ds->State(), dsBrowse);
    // The second Escape cancels the whole record edit, so the value from before either cell write
    // comes back.
    EXPECT_EQ(Name(), "name 1");
}

TEST_F(Grid, ARefusedValueIsReportedAndTheUserStaysInTheCell)
{
    Fill(5);
    Show();
    ScriptedDialogs script;
    // The one scripted answer closes the error box.
    script.ThenResult(mrOk);
    // The current column is Id at the start, so the text goes into the integer field.
    Type("12x"); // the Id column takes integers only
    // Leaving the record tries to write the cell. The write is refused with an error box, and the
    // editor, the record and the edit all stay.
    Key(Qt::Key_Down);
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].kind, DialogKind::ErrorBox);
    EXPECT_NE(grid->Editor(), nullptr);
    EXPECT_EQ(Id(), 1);
    EXPECT_EQ(ds->State(), dsEdit);
    // Corrected, the value goes in.
    grid->Editor()->clear();
    Type("77");
    Key(Qt::Key_Return);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Id(), 77);
}

TEST_F(Grid, InsertAndEscCancelAnInsertedRecord)
{
    Fill(5);
    Show();
    Key(Qt::Key_Down);
    // Insert adds a record before the current one: the new record takes row 1 and record 2 moves
    // down to row 2.
    Key(Qt::Key_Insert);
    EXPECT_EQ(ds->State(), dsInsert);
    EXPECT_EQ(grid->currentIndex().row(), 1);
    EXPECT_EQ(Cell(2, 0), "2"); // the record it goes before
    // Escape cancels the insert, and the record it stood before is current again.
    Key(Qt::Key_Escape);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->StoredCount(), 5);
    EXPECT_EQ(Id(), 2);

    Key(Qt::Key_Insert);
    // Typed into the Id column of the new record; Return posts it, which makes six records with Id
    // 99 current.
    Type("99");
    Key(Qt::Key_Return);
    EXPECT_EQ(ds->StoredCount(), 6);
    EXPECT_EQ(Id(), 99);
}

TEST_F(Grid, CtrlDeleteAsksWhenTheGridConfirmsDeletion)
{
    Fill(3);
    Show();
    ScriptedDialogs script;
    // Answers in order: the first delete is refused, the second accepted.
    script.ThenResult(mrCancel).ThenResult(mrOk);
    Key(Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(ds->StoredCount(), 3);
    Key(Qt::Key_Delete, Qt::ControlModifier);
    // Record 1 is gone and the next record becomes current.
    EXPECT_EQ(ds->StoredCount(), 2);
    EXPECT_EQ(Id(), 2);
    ASSERT_EQ(script.Shown().size(), 2u);
    EXPECT_EQ(script.Shown()[0].text, "Delete record?");
    EXPECT_EQ(script.Shown()[0].type, mtConfirmation);

    TDBGridOptions options = grid->Options();
    // Exclude's result is set back with SetOptions.
    grid->SetOptions(options.Exclude(dgConfirmDelete));
    Key(Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(ds->StoredCount(), 1);
    // Without the option the third delete shows no dialog, so the count of shown dialogs stays 2.
    EXPECT_EQ(script.Shown().size(), 2u);
    Key(Qt::Key_Delete); // Delete alone deletes nothing
    EXPECT_EQ(ds->StoredCount(), 1);
}

TEST_F(Grid, AReadOnlyGridOrDatasetIsNotEdited)
{
    Fill(3);
    Show();
    grid->SetReadOnly(true);
    // In a read-only grid neither typing, Insert nor Down past the last record starts an edit or
    // opens the editor.
    Type("5");
    Key(Qt::Key_Insert);
    Key(Qt::Key_End, Qt::ControlModifier);
    Key(Qt::Key_Down);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(grid->Editor(), nullptr);
    EXPECT_EQ(ds->StoredCount(), 3);

    grid->SetReadOnly(false);
    // The grid now allows edits, but the dataset is read-only: F2 and typing still leave it
    // browsing.
    ds->readOnly = true;
    Key(Qt::Key_F2);
    Type("5");
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->StoredCount(), 3);
}

TEST_F(Grid, AClickOnARowMovesToItsRecord)
{
    Fill(20);
    Show();
    // Model row 4 is Id 5, because the top row shows Id 1.
    const QRect cell = grid->visualRect(grid->model()->index(4, 1));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    EXPECT_EQ(Id(), 5);
    EXPECT_EQ(grid->SelectedField(), ds->FieldByName("Name"));
    // A click on another row while a cell is edited posts it first.
    Type("clicked");
    const QRect other = grid->visualRect(grid->model()->index(1, 1));
    // The click first posts the edited record 5 and then moves to Id 2.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, other.center());
    EXPECT_EQ(Id(), 2);
    EXPECT_EQ(ds->State(), dsBrowse);
    // Locate goes back to record 5 to read its stored Name.
    ds->Locate("Id", 5, 0);
    EXPECT_EQ(Name(), "clicked");
}

TEST_F(Grid, WithoutRecordNumbersTheScrollBarShowsTopMiddleAndBottom)
{
    Fill(100);
    Show();
    QScrollBar *bar = grid->verticalScrollBar();
    EXPECT_EQ(bar->minimum(), 0);
    // Without record numbers the bar has only positions 0 to 4.
    EXPECT_EQ(bar->maximum(), 4);
    EXPECT_EQ(bar->value(), 0);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(Id(), 1 + grid->VisibleRowCount());
    // One page down from the top is neither the first nor the last record, so the thumb sits at
    // the middle position 2.
    EXPECT_EQ(bar->value(), 2);
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(Id(), 100);
    EXPECT_EQ(bar->value(), 4);
    // One step up from the last record moves one record, to 99.
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(Id(), 99);
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(Id(), 1);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(Grid, WithRecordNumbersTheThumbGoesToARecord)
{
    // This table, unlike the fixture's dataset, has record numbers; the test rebinds the source to
    // it.
    auto *table = new TkbmMemTable(owner.get());
    table->FieldDefs().Add("Name", ftString, 20);
    table->Open();
    for (int i = 1; i <= 200; ++i)
        table->AppendRecord({"row " + std::to_string(i)});
    table->First();
    Show(table);
    QScrollBar *bar = grid->verticalScrollBar();
    // 200 records give positions 0 to 199, one per record.
    EXPECT_EQ(bar->maximum(), 199);
    EXPECT_EQ(bar->pageStep(), grid->VisibleRowCount());
    // Press, move and release the thumb, as a drag does.
    bar->setSliderDown(true);
    bar->setSliderPosition(149);
    bar->setSliderDown(false); // released
    // Positions start at 0 and RecNo at 1, so position 149 is record 150.
    EXPECT_EQ(table->RecNo(), 150);
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "row 150");
    EXPECT_EQ(bar->value(), 149);
    // One record up, and the thumb follows to 148.
    QTest::keyClick(grid.get(), Qt::Key_Up);
    EXPECT_EQ(bar->value(), 148);
}

TEST_F(Grid, OnKeyDownSeesTheCodeFirstAndCanUseTheKeyUp)
{
    Fill(5);
    Show();
    std::vector<std::pair<TKeyCode, std::uint32_t>> seen;
    // The key comes by reference; setting it to 0 uses it up, so the grid does not act on it.
    grid->OnKeyDown = [&seen](TDBGrid *, TKeyCode &key, TShiftState shift) {
        // Ctrl+Alt+D also sends its modifier presses on their own; these are skipped so that only
        // the two main keys are recorded.
        if (key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU)
            return; // the modifier keys pressed on their own
        seen.emplace_back(key, shift.Bits());
        if (key == VK_DOWN)
            key = 0;
    };
    Key(Qt::Key_Down);
    EXPECT_EQ(Id(), 1); // used up
    // The second entry is this press, carrying both modifiers in its shift bits.
    Key(Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, VK_DOWN);
    EXPECT_EQ(seen[1].first, 68);
    EXPECT_EQ(seen[1].second, (TShiftState{ssCtrl, ssAlt}).Bits());
}

TEST_F(Grid, AClosedDatasetLeavesAnEmptyGrid)
{
    Fill(5);
    Show();
    Type("3");
    // The edit that typing started is cancelled first, so Close meets a browsing dataset.
    ds->Cancel();
    ds->Close();
    // A closed dataset gives the grid no rows, no columns and no selected field.
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_EQ(grid->model()->columnCount(), 0);
    EXPECT_EQ(grid->SelectedField(), nullptr);
    Key(Qt::Key_Down); // nothing to move, nothing fails
    ds->Open();
    // Reopening rebuilds the three field columns.
    EXPECT_EQ(grid->model()->columnCount(), 3);
}

} // namespace
