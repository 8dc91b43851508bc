// The data-aware grid: a window onto the dataset's record buffers. It shows as many rows as fit,
// the dataset buffers exactly those, and its scroll bar and keys become dataset moves, so a table
// of a million records costs what its visible rows cost.
#pragma once

#include <functional>
#include <memory>

#include <QLineEdit>
#include <QPointer>
#include <QTableView>

#include "DataSourceProperty.h"
#include "Keys.h"
#include "vcl/DB.h"

enum TDBGridOption {
    dgEditing,
    dgAlwaysShowEditor,
    dgTitles,
    dgIndicator,
    dgColumnResize,
    dgColLines,
    dgRowLines,
    dgTabs,
    dgRowSelect,
    dgAlwaysShowSelection,
    dgConfirmDelete,
    dgCancelOnExit,
};
using TDBGridOptions = TSet<TDBGridOption>;

// One column per field of the dataset, in field order: the title is the field's display label,
// the width follows its display width, and a field that is not visible is a hidden column. The
// indicator column marks the current record (browsing, edited or inserted).
//
// Keys: Up and Down move by a record (Down on the last record appends one, Up leaves an
// untouched appended record), Page Up and Page Down by the rows shown, Ctrl+Home and Ctrl+End to
// the first and last record; Insert inserts a record, Ctrl+Del deletes the current one; Esc
// restores a changed cell, else cancels the record's edit; F2 and Enter open the cell editor,
// Enter in it writes the cell and posts the record; Tab moves to the next column.
class TDBGrid : public QTableView {
    Q_OBJECT
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBGrid(QWidget *parent = nullptr);
    ~TDBGrid() override;

    TDataSource *DataSource() const;
    void SetDataSource(TDataSource *source);
    TDBGridOptions Options() const { return options_; }
    void SetOptions(TDBGridOptions value);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);

    // The field of the current column; nil without an open dataset or a visible column.
    TField *SelectedField() const;
    void SetSelectedField(TField *field);
    // Records the grid shows: as many as fit, at least one.
    int VisibleRowCount() const { return visibleRows_; }
    // The cell editor is open.
    bool EditorMode() const { return editor_ != nullptr; }
    QLineEdit *Editor() const;

    // Before the grid's own handling of a key (also of the keys the cell editor hands to the
    // grid): setting Key to 0 uses it up.
    std::function<void(TDBGrid *sender, TKeyCode &key, TShiftState shift)> OnKeyDown;

protected:
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void keyboardSearch(const QString &search) override {}
    void wheelEvent(QWheelEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;

private:
    class Link;
    class Model;
    class Delegate;
    class CellEditor;
    friend class Link;
    friend class Delegate;
    friend class CellEditor;

    TDataSet *DataSet() const;
    // The data events.
    void LinkActiveChanged();
    void LinkDataChanged();
    void LinkRecordChanged(TField *field);
    void LinkEditingChanged();
    void LinkUpdateData();
    void LinkFocusControl(TField **field);

    // The model, the current cell and the scroll bar follow the link's window.
    void Sync();
    void UpdateColumns(bool widths);
    void UpdateRowCount();
    void UpdateScrollBar();
    int ScrollBarValue() const;
    void ScrollBarAction(int action);
    void ScrollBarReleased();
    int CurrentColumn() const;
    void ApplyOptions();

    // The cell editor.
    bool CanEditShow(const QModelIndex &index) const;
    bool CanEditModify();
    CellEditor *Cell() const;
    void ShowEditor();
    // Writes a changed cell into the field (raises when the field refuses it).
    void CommitEditor();
    void HideEditor();
    // A key of the cell editor that the grid handles; False when the editor keeps it.
    bool EditorKey(TKeyCode key, TShiftState shift);
    void EditorLeft();

    // OnKeyDown, then the grid's keys; False for a key left to the view (columns, typing).
    bool KeyDown(TKeyCode key, TShiftState shift);
    bool GridKey(TKeyCode key, TShiftState shift);
    void MoveDown();
    void MoveUp();
    void MoveColumn(int step);
    void DeleteRecord();
    bool Guard(const std::function<void()> &action);

    std::unique_ptr<Link> link_;
    Model *model_;
    Delegate *delegate_;
    QPointer<QLineEdit> editor_; // a CellEditor
    TDBGridOptions options_;
    bool readOnly_ = false;
    int visibleRows_ = 1;
    // The grid was resized while the dataset's controls were disabled.
    bool rowsPending_ = false;
    int selectedColumn_ = 0;
    int syncing_ = 0;
    bool startingEdit_ = false;
    int wheelRemainder_ = 0;
};
