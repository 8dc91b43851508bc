// The table window: one independent window per open table node of the main window's tree. It
// shows the table's records in a grid and, on a second page, as a form with one data-aware
// control per field, and it releases itself when its table closes or the user closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPersistentModelIndex>
#include <QPointer>
#include <QWidget>

#include "gui/Keys.h"
#include "sklldict.h"
#include "vcl/DBCommon.h"
#include "vcl/Variants.h"

class QAction;
class QComboBox;
class QLineEdit;
class QMenu;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TComponent;
class TDataSet;
class TDataSource;
class TDBGrid;
class TDBNavigator;
class TField;
class TfrReport;
class TQVAFieldCommands;
class TQVAFieldDialog;
class TkbmMemTable;
class TskDataSet;
class TskTable;

namespace Ui {
class TFrmQVATable;
}

class TFrmQVATable : public QWidget {
    Q_OBJECT

public:
    // A top-level window without a Qt parent: the main window keeps the list of them.
    explicit TFrmQVATable(QWidget *parent = nullptr);
    ~TFrmQVATable() override;

    // The browsed table, and a second read-only cursor on it that never moves the view.
    TskTable *Table() const { return table_; }
    TskTable *Table2() const { return table2_; }
    TDataSource *DataSource() const { return dataSource_; }
    // The filter rows (one per field) and the range rows (one per key field).
    TkbmMemTable *TblFilters_() const { return tblFilters_; }
    TkbmMemTable *TblRanges_() const { return tblRanges_; }

    TDBGrid *DBGridTable() const;
    TDBNavigator *DBNavigatorTable() const;
    QComboBox *ComboBoxIndex() const;
    QToolButton *SpdBtnToggleGrid_Fields() const;
    QStackedWidget *Notebook() const;
    QScrollArea *ScrollBoxFields() const;
    QMenu *PopupMenuTable() const { return popupMenuTable_; }
    QAction *MIRecords() const { return miRecords_; }
    QAction *MIPersistantEdit() const { return miPersistantEdit_; }
    QAction *MIToggleGrid_Fields() const { return miToggleGrid_Fields_; }
    QMenu *MIFields() const { return miFields_; }
    // The picture and text commands of the field view, with their popups.
    TQVAFieldCommands *FieldCommands() const { return fieldCommands_; }

    // The tree node that opened the window; nil once that node is gone. The node refers to the
    // window just as weakly, so neither outlives the other through its link.
    QTreeWidgetItem *TreeNode() const;
    void SetTreeNode(QTreeWidget *tree, QTreeWidgetItem *node);

    // Values of the record before the current one and of the current one, by field number - 1.
    const std::vector<Variant> &PrevRecValues() const { return prevRecValues_; }
    const std::vector<Variant> &CurRecValues() const { return curRecValues_; }

    // The control the field view made for Field (nil when none), and its class by field type.
    QWidget *FieldControl(const TField *field) const;
    static const char *FieldControlClass(int fieldType);

    // Table's events.
    void TableAfterOpen(TDataSet *dataSet);
    void TableAfterClose(TDataSet *dataSet);
    // The view commands of the grid's popup.
    void MIToggleGrid_FieldsClick();
    void MIPersistantEditClick();
    void MIFieldsClick(QAction *item);
    void PopupMenuTablePopup();

    // ---- Index, ranges and filters ----
    QAction *MIRange() const { return miRange_; }
    QAction *MIFilter() const { return miFilter_; }
    // The chosen item of the index list becomes the order of both tables, with a range row per
    // key field.
    void ComboBoxIndexClick();
    // The range rows' bounds become the range of both tables.
    void ApplyRanges();
    void MIRangeClick();
    void MIFilterClick();
    // The filter rows, joined with "and", tested on DataSet's record: the rows the server does
    // not judge (see ApplyFilter).
    void TableFilterRecord(TDataSet *dataSet, bool &accept);
    void TblFilters_BeforePost(TDataSet *dataSet);
    // A server filter's scan outlasted its time-out: a long command of this window steps (and
    // stops when cancelled); otherwise the fetch goes on.
    void TableServerFilterTimeout(TskDataSet *dataSet, bool &cancel);
    // The filter condition the server judges for both tables (empty: none), and whether the
    // window still tests rows of its own.
    const std::string &ServerFilterText() const { return serverFilterText_; }
    bool ClientFilterRows() const { return clientFilterRows_; }

    // ---- Keys, previous-record values, locate and search ----
    // What a key of the grid does, with the field type of the selected column (-1 when no
    // column is selected) and Table's state.
    enum class TGridKeyAction {
        None,           // not the window's: the grid handles it
        Locate,         // the locate popup opens with the key's character
        DittoField,     // the selected field gets its value from the ditto values
        EditDittoField, // the same after Table's edit begins
        DittoRecord,    // every field gets its value from the ditto values
        NewDittoRecord, // the same in a new record after the current one
    };
    static TGridKeyAction GridKeyAction(TKeyCode key, TShiftState shift, int fieldType,
                                        TDataSetState state);
    // The text the locate popup starts with for a key: the character whose code is the key
    // code.
    static QString LocateText(TKeyCode key);
    void DBGridTableKeyDown(TKeyCode &key, TShiftState shift);
    void EditLocateChange(QLineEdit *sender);
    // The values of Table's current record and of the record before it, read through Table2.
    void CaptureDittoValues();
    void TableBeforeEdit(TDataSet *dataSet);
    void TableBeforeInsert(TDataSet *dataSet);

    QAction *MISearch() const { return miSearch_; }
    QAction *MISearchAgain() const { return miSearchAgain_; }
    void MISearchClick();
    void MISearchAgainClick();
    const std::string &LastSearchField() const { return lastSearchField_; }
    const std::string &LastSearchText() const { return lastSearchText_; }
    std::int32_t LastSearchCriteria() const { return lastSearchCriteria_; }
    std::int32_t LastSearchDirection() const { return lastSearchDirection_; }
    bool LastSearchCaseSensitive() const { return lastSearchCaseSensitive_; }

    // ---- Search and replace, replace ----
    QAction *MISearchAndReplace() const { return miSearchAndReplace_; }
    QAction *MIReplace() const { return miReplace_; }
    void MISearchAndReplaceClick();
    void MIReplaceClick();

    // ---- Read-only mode, deleting, reports, import and export ----
    QAction *MIConfirmDeletion() const { return miConfirmDeletion_; }
    QAction *MIReadOnly() const { return miReadOnly_; }
    QAction *MIEmpty() const { return miEmpty_; }
    QMenu *MIReports() const { return miReports_; }
    QAction *MIReportsTable() const { return miReportsTable_; }
    QAction *MIReportsFromFile() const { return miReportsFromFile_; }
    QAction *MIReportsDesign() const { return miReportsDesign_; }
    QAction *MIImportData() const { return miImportData_; }
    QAction *MIExportData() const { return miExportData_; }
    // Reopens Table read-only or writable, on the same record and column, with the same hidden
    // columns and range; the editing commands follow. The check mark shows the state Table is
    // in, also after a failure.
    void MIReadOnlyClick();
    void MIConfirmDeletionClick();
    // With "Confirm deletion" checked, No to the question abandons the deletion silently.
    void TableBeforeDelete(TDataSet *dataSet);
    // Deletes every record within the range and the filter.
    void MIEmptyClick();
    // The quick printout of Table, the stored layout over Table, and the designer on it.
    void MIReportsTableClick();
    void MIReportsFromFileClick();
    void MIReportsDesignClick();
    void MIImportDataClick();
    void MIExportDataClick();

    // ---- A lost connection ----
    // The reconnect question was answered Yes: the library closes Table and Table2 and opens
    // them again under the new login, each at its first record. Until EndReconnect the window
    // neither goes with its table's close nor builds itself again, and it keeps where the user
    // was (record, selected column, hidden columns and their widths).
    void BeginReconnect();
    // The reconnection is over. A table that opened again comes back to the kept record (the
    // first record when that is gone), column and hidden columns, and the range in force is
    // sent again; its index, filter and read-only mode stayed the table's own. A table that did
    // not open again takes the window with it, as any close of its table does. Nothing without
    // BeginReconnect.
    void EndReconnect();

protected:
    // FormClose: the tree node lets go of the window, which is released.
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void CreatePopupMenu();
    void CreateFieldControl(TField *field, int &y);
    // Stretched field controls follow the field view's width.
    void LayoutFieldView();
    // Design pixels of the window's stored layout in this font.
    int Scaled(int pixels) const;
    void Release();
    void ClearTreeLink();

    void CreateFindItems();
    // A filter row as posted: the filter reads these, never moving the rows' cursor.
    void FilterRowPosted();
    // The filter rows put in force on both tables (On) or the filter taken off, as a long
    // command: the rows that have a server expression of the same meaning go to the server, the
    // others stay with TableFilterRecord. False when the user cancelled: the tables are then
    // unfiltered, on the record they stood on.
    bool ApplyFilter(bool on);
    void FilterTables(bool on);
    // Long commands of this window step through this: a pass of the event loop now and then,
    // the silent abort once cancelled. Nothing outside a long command of this window.
    void CommandStep();
    bool CommandRunning() const;
    // The running command of this window begins to read records: Total of them when that is
    // known (0: not known). Each record it reads is counted with RecordRead, and its progress
    // window shows how many (and the share of Total).
    void BeginReading(std::int64_t total);
    void RecordRead();
    // A step of a walk through Table: a record read, unless the window's own filter counts the
    // records as it judges them.
    void WalkStep();
    // The records a walk through Table's range reads, as the server counts them at once: known
    // only while the server judges no condition of Table's filter (0: not known).
    std::int64_t RecordsToRead();
    // The popup's kept count goes: Table's records, range or filter changed.
    void ForgetCount();
    // The Skerry type the table stores Field as.
    TskFieldType StoredType(const TField &field) const;
    void OpenLocate(TKeyCode key);
    // The values the ditto keys copy from: the current record's while a record is appended,
    // else the previous record's.
    const std::vector<Variant> &DittoValues();
    // The walk of a search from the current record; Again: "Search again" moves on from a
    // search from the top. False when the window went while the search's message box ran: the
    // caller then stops.
    bool Search(bool again);
    // The fields of Table a field list of a dialog offers: visible and writable, and for
    // replacing only those with a text form.
    void FillFieldList(QComboBox *list, bool textOnly);
    // Search and replace (Search) or replace, in one transaction.
    void RunReplace(bool search);
    // The steps of a run, in order. A step that shows a dialog or a message box stops the run
    // (False) when the window went meanwhile; AskReplace also when the user cancelled.
    struct ReplaceRun;
    bool AskReplace(ReplaceRun &run);
    // Opens the run's transaction on the current record.
    void StartReplace(ReplaceRun &run);
    std::vector<TBookmark> CollectReplaceHits(const ReplaceRun &run);
    bool ReplaceHits(ReplaceRun &run, const std::vector<TBookmark> &hits);
    // Commits or rolls back what the run changed, as the user answers.
    void FinishReplace(ReplaceRun &run);
    // Rolls back what the run changed and shows the records as the server has them again.
    void RollBackReplace(ReplaceRun &run);
    void EndReplace();
    // Runs Prepare (which walks the table into Report) as a long command that follows the
    // report's progress. False when the user cancelled: the report then holds no pages.
    bool PrepareReport(TfrReport &report, const std::function<void()> &prepare);

    void CreateDataItems();
    // Opens Table with ReadOnly, the commands that change records following it, and hides
    // the columns named Hidden again.
    void OpenTable(bool readOnly, const std::vector<std::string> &hidden);
    // After an open that made Table's fields afresh: the columns named Hidden hidden again and
    // a range in force sent again (both tables).
    void ReapplyView(const std::vector<std::string> &hidden);

    // Where the user is in the window, kept across a reopen of Table: the record, the selected
    // column, the hidden columns and the widths of the shown ones.
    struct TViewPlace {
        TBookmark record;
        std::string selectedField;
        std::vector<std::string> hidden;
        std::vector<std::pair<std::string, int>> widths;
    };
    TViewPlace CaptureViewPlace();
    // Table to the kept record when it is still there, the grid to the kept column.
    void ReturnToPlace(const TViewPlace &place);
    // The kept widths for the grid's columns (once the controls show Table again).
    void RestoreColumnWidths(const TViewPlace &place);

    std::unique_ptr<Ui::TFrmQVATable> ui_;
    TComponent *components_ = nullptr;
    TskTable *table_ = nullptr;
    TskTable *table2_ = nullptr;
    TDataSource *dataSource_ = nullptr;
    TkbmMemTable *tblFilters_ = nullptr;
    TkbmMemTable *tblRanges_ = nullptr;
    QMenu *popupMenuTable_ = nullptr;
    QAction *miRecords_ = nullptr;
    QAction *miPersistantEdit_ = nullptr;
    QAction *miToggleGrid_Fields_ = nullptr;
    QMenu *miFields_ = nullptr;
    QAction *miRange_ = nullptr;
    QAction *miFilter_ = nullptr;
    QAction *miSearch_ = nullptr;
    QAction *miSearchAgain_ = nullptr;
    QAction *miSearchAndReplace_ = nullptr;
    QAction *miReplace_ = nullptr;
    QAction *miConfirmDeletion_ = nullptr;
    QAction *miReadOnly_ = nullptr;
    QAction *miEmpty_ = nullptr;
    QMenu *miReports_ = nullptr;
    QAction *miReportsTable_ = nullptr;
    QAction *miReportsFromFile_ = nullptr;
    QAction *miReportsDesign_ = nullptr;
    QAction *miImportData_ = nullptr;
    QAction *miExportData_ = nullptr;
    bool confirmDeletion_ = false;
    TQVAFieldCommands *fieldCommands_ = nullptr;

    struct FieldControlEntry {
        std::string fieldName;
        QWidget *control;
        bool stretched;
    };
    std::vector<FieldControlEntry> fieldControls_;
    int labelColumn_ = 0;

    struct FilterRow {
        std::string field;
        std::int16_t kind = 0;
        std::string text;
        bool operator==(const FilterRow &) const = default;
    };
    std::vector<FilterRow> filterRows_;
    // The rows as last put in force, those of them the server judges, and its condition.
    std::vector<FilterRow> appliedRows_;
    std::vector<FilterRow> serverRows_;
    std::string serverFilterText_;
    bool clientFilterRows_ = false;
    // A replace run edits records itself: its edits take no ditto values.
    bool replacing_ = false;
    // The count of the popup's last completed count under a filter, kept until Table's records,
    // range or filter change (-1: none): counting reads every record the window judges.
    std::int32_t keptCount_ = -1;
    // The records the running command of this window has read, of how many (0: not known),
    // and when its progress window was last told.
    std::int64_t recordsRead_ = 0;
    std::int64_t recordsToRead_ = 0;
    std::chrono::steady_clock::time_point readShown_;

    std::vector<Variant> prevRecValues_;
    std::vector<Variant> curRecValues_;
    std::string lastSearchField_;
    std::string lastSearchText_;
    std::int32_t lastSearchCriteria_ = 0;
    std::int32_t lastSearchDirection_ = 0;
    bool lastSearchCaseSensitive_ = false;
    QPointer<QTreeWidget> tree_;
    QPersistentModelIndex treeNode_;
    bool released_ = false;

    // While the connection is made again: where the user was, and Table's open and close
    // events, detached meanwhile.
    struct TReconnect {
        TViewPlace place;
        std::function<void(TDataSet *)> afterOpen;
        std::function<void(TDataSet *)> afterClose;
    };
    std::optional<TReconnect> reconnect_;
};
