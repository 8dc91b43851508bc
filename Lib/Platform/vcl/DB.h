// The dataset framework: TDataSet, the abstract dataset whose descendants supply records from a
// cursor, and (through the headers it includes) fields, field and index definitions, data
// sources and links, and query parameters.
//
// The dataset keeps a window of record buffers (BufferCount of them, as many as its largest data
// link shows, plus one scratch buffer) filled through the descendant's GetRecord, and drives the
// descendant's cursor through its Internal... operations. The descendant owns the layout of a
// record buffer (AllocRecordBuffer) and the meaning of a bookmark (BookmarkSize bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/DBCommon.h"
#include "vcl/DBDefs.h"
#include "vcl/DBFields.h"
#include "vcl/DBLinks.h"
#include "vcl/DBParams.h"
#include "vcl/FilterExpr.h"
#include "vcl/Variants.h"

using TDataSetNotifyEvent = std::function<void(TDataSet *dataSet)>;
using TDataSetErrorEvent =
    std::function<void(TDataSet *dataSet, EDatabaseError &error, TDataAction &action)>;
using TFilterRecordEvent = std::function<void(TDataSet *dataSet, bool &accept)>;

class TDataSet : public TComponent {
public:
    explicit TDataSet(TComponent *owner);

    // -----------------------------------------------------------------------------------------
    // Opening and state

    // Open and not in the middle of opening.
    bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
    // While the component's stored values are being read, the request is kept and carried out
    // by Loaded. Opening: BeforeOpen, OpenCursor, browse state, AfterOpen, AfterScroll (when not
    // empty); a failure closes the cursor again and travels on. Closing: BeforeClose, inactive
    // state, CloseCursor, AfterClose; a dataset that is being destroyed closes without events.
    void SetActive(bool value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    TDataSetState State() const { return state_; }
    // A field of the record being edited was changed since editing began.
    bool Modified() const { return modified_; }
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    // No record buffered (and none being inserted).
    bool IsEmpty() const { return recordCount_ == 0; }
    bool CanModify() { return GetCanModify(); }
    // The record being inserted goes after the last one (Append, not Insert). Eof tells nothing
    // of this: it is also set on an existing last record reached with Last or a Next.
    bool Appending();

    // Controls hear nothing until the matching EnableControls, which then tells them of a state
    // change and of the changed data at once. A dataset that closes meanwhile still tells them.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    // -----------------------------------------------------------------------------------------
    // Navigation

    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    // Moves the active record; returns how far it moved. Reaching an end sets Eof or Bof.
    std::int32_t MoveBy(std::int32_t distance);
    // Re-reads the records around the cursor's record.
    void Refresh();
    // Re-fills the buffers from the cursor's current record. rmExact: that record must exist
    // (EDatabaseError "Record not found or changed by another user"); otherwise the next or
    // prior record serves. rmCenter: the record goes to the middle of the window, else it keeps
    // its place.
    void Resync(TResyncModes mode);
    std::int32_t RecordCount();
    std::int32_t RecNo();
    // Moves to a record by number where the descendant supports it; the base does nothing.
    virtual void SetRecNo(std::int32_t value) {}

    // FindRecord with restart and direction; Found reports the last result.
    bool FindFirst();
    bool FindLast();
    bool FindNext();
    bool FindPrior();
    bool Found() const { return found_; }
    // The first record whose KeyFields (names separated by ";") equal KeyValues (an array for
    // several fields). The base scans from the first record and goes back to where it was when
    // nothing matches; descendants with indexes override.
    virtual bool Locate(const std::string &keyFields, const Variant &keyValues,
                        TLocateOptions options);
    // The ResultFields values (an array for several) of the record Locate would find, Null when
    // none; the position does not change.
    virtual Variant Lookup(const std::string &keyFields, const Variant &keyValues,
                           const std::string &resultFields);

    // -----------------------------------------------------------------------------------------
    // Bookmarks

    // Empty when no record is current.
    TBookmark GetBookmark();
    // An empty bookmark does nothing; one of another size than the dataset's raises
    // EDatabaseError.
    void GotoBookmark(const TBookmark &bookmark);
    void FreeBookmark(TBookmark &bookmark) { bookmark.clear(); }
    virtual bool BookmarkValid(const TBookmark &bookmark);
    // < 0, 0 or > 0; the base compares nothing (0).
    virtual std::int32_t CompareBookmarks(const TBookmark &bookmark1, const TBookmark &bookmark2);

    // -----------------------------------------------------------------------------------------
    // Editing

    // Edit the active record (an empty dataset inserts instead).
    void Edit();
    // A new record before the active one. Its buffer carries the bookmark of the record it goes
    // before (flag bfInserted), or the flag bfBOF when the dataset was empty.
    void Insert();
    // A new record after the last one; its buffer carries the flag bfEOF.
    void Append();
    // Writes the record being edited or inserted; in other states only UpdateRecord.
    virtual void Post();
    // Drops the changes of the record being edited or inserted.
    virtual void Cancel();
    // Deletes the active record (cancels an insert).
    void Delete();
    // Posts a changed record, cancels an unchanged one (edit and insert), ends key editing.
    void CheckBrowseMode();
    // Asks the controls to write their pending edits (outside the editing states: EDatabaseError
    // "Dataset not in edit or insert mode").
    void UpdateRecord();
    // Every field of the record being edited null (initialised).
    void ClearFields();
    // Field I takes Values[I]; Empty leaves a field, Null clears it.
    void SetFields(const std::vector<Variant> &values);
    void AppendRecord(const std::vector<Variant> &values);
    void InsertRecord(const std::vector<Variant> &values);

    // -----------------------------------------------------------------------------------------
    // Fields

    const TFields &Fields() const { return fields_; }
    std::int32_t FieldCount() const { return fields_.Count(); }
    TField *FindField(std::string_view name) const { return fields_.FindField(name); }
    // EDatabaseError "Field '%s' not found".
    TField *FieldByName(std::string_view name) const;
    TField *FieldByNumber(std::int32_t number) const { return fields_.FieldByNumber(number); }
    // The fields named in Names (separated by ";"), in order; a missing one raises.
    void GetFieldList(std::vector<TField *> &list, std::string_view names) const;
    std::vector<std::string> GetFieldNames() const;
    // One field: its value; several (";"): an array.
    Variant FieldValues(std::string_view names) const;
    void SetFieldValues(std::string_view name, const Variant &value);
    TFieldDefs &FieldDefs() { return *fieldDefs_; }
    // The fields were made from the field definitions at open (none was defined before).
    bool DefaultFields() const { return defaultFields_; }
    // Calculated fields are recalculated whenever a field of the record being edited changes.
    bool AutoCalcFields() const { return autoCalcFields_; }
    void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }
    // Bytes of the calculated-fields area of a record buffer (a flag byte and the value per
    // calculated or lookup field).
    std::int32_t CalcFieldsSize() const { return calcFieldsSize_; }

    // -----------------------------------------------------------------------------------------
    // Filters (applied by the descendant)

    const std::string &Filter() const { return filterText_; }
    void SetFilter(const std::string &value) { SetFilterText(value); }
    bool Filtered() const { return filtered_; }
    virtual void SetFiltered(bool value);
    TFilterOptions FilterOptions() const { return filterOptions_; }
    virtual void SetFilterOptions(TFilterOptions value);
    const TFilterRecordEvent &OnFilterRecord() const { return onFilterRecord_; }
    virtual void SetOnFilterRecord(TFilterRecordEvent value);
    virtual void SetFilterText(const std::string &value);

    // -----------------------------------------------------------------------------------------
    // Record data, for fields and controls

    // The field's value in the active record (see DBFields.h for the native forms); False when
    // null or when there is no record. The base has no data.
    virtual bool GetFieldData(TField *field, void *buffer);
    // Writes the field's value (nil: null). The base cannot: EDatabaseError.
    virtual void SetFieldData(TField *field, const void *buffer);
    // A stream over a BLOB field of the active record. The base has none: EDatabaseError.
    virtual std::unique_ptr<TStream> CreateBlobStream(TField *field, TBlobStreamMode mode);
    // Lets go of a BLOB field's value in the active record (after a write).
    virtual void CloseBlob(TField *field) {}
    // Reads the cursor's record into Buffer when it is the active one; the base cannot.
    virtual bool GetCurrentRecord(TRecordBuffer buffer) { return false; }
    // Tells the data sources; handles field changes (Modified, calculated fields, OnChange)
    // and property changes (field definitions out of date) first.
    virtual void DataEvent(TDataEvent event, std::intptr_t info);
    // Record numbers are positions.
    virtual bool IsSequenced() { return true; }
    // A data source whose dataset is this one or is linked to it through master sources.
    bool IsLinkedTo(const TDataSource *dataSource) const;
    // The source this dataset takes values from (a detail's master); none in the base.
    virtual TDataSource *GetDataSource() const { return nullptr; }
    TRecordBuffer ActiveBuffer() const;
    std::int32_t ActiveRecord() const { return activeRecord_; }

    // -----------------------------------------------------------------------------------------
    // Events

    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
    TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;

    void Loaded() override;

protected:
    // Closes silently, then lets go of its fields and data sources.
    void Destroy() override;

    // -----------------------------------------------------------------------------------------
    // What a descendant supplies

    virtual TRecordBuffer AllocRecordBuffer() = 0;
    // Releases Buffer and sets it to nil.
    virtual void FreeRecordBuffer(TRecordBuffer &buffer) = 0;
    // The current, next or prior record of the cursor into Buffer (moving the cursor);
    // grBOF/grEOF at the ends; grError on failure, raised when DoCheck.
    virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
    virtual std::int32_t GetRecordSize() { return 0; }
    virtual bool IsCursorOpen() = 0;
    virtual void InternalOpen() = 0;
    virtual void InternalClose() = 0;
    virtual void InternalInitFieldDefs() {}
    // The cursor before the first record / after the last.
    virtual void InternalFirst() = 0;
    virtual void InternalLast() = 0;
    virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
    virtual void InternalGotoBookmark(const void *bookmark) = 0;
    virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
    virtual void InternalEdit() {}
    virtual void InternalInsert() {}
    virtual void InternalCancel() {}
    // The base checks that every required data field has a value: EDatabaseError "Field '%s'
    // must have a value".
    virtual void InternalPost();
    // The base cannot: EDatabaseError.
    virtual void InternalDelete();
    virtual void InternalAddRecord(TRecordBuffer buffer, bool append);
    virtual void InternalRefresh() {}
    // Called inside a catch handler for an exception the dataset cannot pass on (a deferred
    // open while designing); the base lets it travel on.
    virtual void InternalHandleException();
    virtual void GetBookmarkData(TRecordBuffer buffer, void *data) = 0;
    virtual void SetBookmarkData(TRecordBuffer buffer, const void *data) = 0;
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
    virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
    virtual bool GetCanModify() { return true; }
    virtual std::int32_t GetRecordCount() { return -1; }
    virtual std::int32_t GetRecNo() { return -1; }
    virtual bool FindRecord(bool restart, bool goForward) { return false; }
    virtual bool GetIsIndexField(TField *field) { return false; }
    // Refills index definitions (descendants with indexes).
    virtual void UpdateIndexDefs() {}
    virtual void ClearCalcFields(TRecordBuffer buffer) {}

    // -----------------------------------------------------------------------------------------
    // The framework's steps, for descendants to call or extend

    // Info query: the field definitions only (InternalInitFieldDefs); else InternalOpen and the
    // first records.
    virtual void OpenCursor(bool infoQuery);
    // Releases the buffers and closes the descendant's cursor (InternalClose).
    virtual void CloseCursor();
    // Field definitions of a closed dataset: the cursor is opened for the question.
    virtual void InitFieldDefs();
    // Lookup values, then OnCalcFields, with Buffer as the calculation buffer.
    virtual void CalculateFields(TRecordBuffer buffer);
    // CalculateFields in the calculated-fields state, when there are calculated fields.
    void GetCalcFields(TRecordBuffer buffer);
    // InternalInitRecord, ClearCalcFields, bookmark flag bfInserted.
    virtual void InitRecord(TRecordBuffer buffer);
    // Binds the fields to the definitions (numbers, calculated-field offsets) or unbinds them.
    virtual void BindFields(bool binding);
    // One field per field definition, owned by the dataset.
    void CreateFields();
    void DestroyFields();
    void SetDefaultFields(bool value) { defaultFields_ = value; }

    virtual void DoOnNewRecord();
    virtual void DoBeforeOpen();
    virtual void DoAfterOpen();
    virtual void DoBeforeClose();
    virtual void DoAfterClose();
    virtual void DoBeforeInsert();
    virtual void DoAfterInsert();
    virtual void DoBeforeEdit();
    virtual void DoAfterEdit();
    virtual void DoBeforePost();
    virtual void DoAfterPost();
    virtual void DoBeforeCancel();
    virtual void DoAfterCancel();
    virtual void DoBeforeDelete();
    virtual void DoAfterDelete();
    virtual void DoBeforeScroll();
    virtual void DoAfterScroll();
    virtual void DoBeforeRefresh();
    virtual void DoAfterRefresh();
    virtual void DoOnCalcFields();

    // Buffers. The list holds BufferCount window buffers and, last, the scratch buffer
    // (TempBuffer). SetBufListSize allocates or frees buffers to Value (it keeps BufferCount);
    // the buffered records beyond the new window are dropped.
    virtual void SetBufListSize(std::int32_t value);
    std::int32_t BufferCount() const { return bufferCount_; }
    // Records buffered (the window's filled part).
    std::int32_t BufferedRecordCount() const { return recordCount_; }
    TRecordBuffer Buffers(std::int32_t index) const;
    TRecordBuffer TempBuffer() const;
    TRecordBuffer CalcBuffer() const { return calcBuffer_; }
    std::int32_t BookmarkSize() const { return bookmarkSize_; }
    void SetBookmarkSize(std::int32_t value) { bookmarkSize_ = value; }
    bool BookmarkAvailable() const;

    // A state change tells the data sources (deUpdateState) and clears Modified.
    void SetState(TDataSetState value);
    // A passing state without events (field access into another buffer); returns the state to
    // give back to RestoreState, which also restores Modified.
    TDataSetState SetTempState(TDataSetState value);
    void RestoreState(TDataSetState value);
    void SetModified(bool value) { modified_ = value; }
    void SetFound(bool value) { found_ = value; }
    // Bof and Eof as the descendant finds them.
    void SetBof(bool value) { bof_ = value; }
    void SetEof(bool value) { eof_ = value; }

    // EDatabaseError "Cannot perform this operation on a closed dataset" / "... on an open
    // dataset" / "Cannot modify a read-only dataset".
    void CheckActive() const;
    void CheckInactive() const;
    void CheckCanModify();
    // Puts the cursor on the active record (unless it is there).
    void UpdateCursorPos();
    // The cursor's record is no longer taken to be a buffered one.
    void CursorPosChanged() { currentRecord_ = -1; }
    void ClearBuffers();
    // Puts the cursor on the active record and runs Operation; an EDatabaseError goes to
    // ErrorEvent, whose action fails (the error travels on), aborts (silently) or retries (from
    // the positioning again).
    void CheckOperation(const std::function<void()> &operation,
                        const TDataSetErrorEvent &errorEvent);
    // Fields let go of their buffers (BLOBs written to are released).
    void FreeFieldBuffers();

private:
    friend class TDataSource;
    friend class TDataLink;
    friend class TField;
    friend class TFieldDefs;
    friend class TIndexDefs;

    void SetBufferCount(std::int32_t value);
    void UpdateBufferCount();
    void SetCurrentRecord(std::int32_t index);
    bool GetNextRecord();
    bool GetPriorRecord();
    std::int32_t GetNextRecords();
    std::int32_t GetPriorRecords();
    void BeginInsertAppend();
    void EndInsertAppend();
    // Takes the inserted record's buffer out of the window.
    void DropInsertedBuffer();
    void NotifyDataSources(TDataEvent event, std::intptr_t info);
    bool RecordMatches(const std::vector<TField *> &fields, const Variant &values,
                       TLocateOptions options) const;
    void CalculateLookup(TField *field);

    TDataSetState state_ = dsInactive;
    bool bof_ = true;
    bool eof_ = true;
    bool modified_ = false;
    bool found_ = false;
    bool streamedActive_ = false;
    bool defaultFields_ = false;
    bool internalOpenBegun_ = false;
    bool internalOpenComplete_ = false;
    bool autoCalcFields_ = true;
    bool filtered_ = false;
    std::string filterText_;
    TFilterOptions filterOptions_ = 0;
    TFilterRecordEvent onFilterRecord_;

    std::vector<TRecordBuffer> buffers_;
    std::int32_t bufferCount_ = 0;
    std::int32_t recordCount_ = 0;
    std::int32_t activeRecord_ = 0;
    std::int32_t currentRecord_ = -1; // the buffer the cursor stands on, -1 when unknown
    std::int32_t bookmarkSize_ = 0;
    std::int32_t calcFieldsSize_ = 0;
    std::int32_t scrollShift_ = 0; // places the buffered records moved up during a move
    TRecordBuffer calcBuffer_ = nullptr;
    std::vector<bool> tempModified_;

    std::int32_t disableCount_ = 0;
    TDataSetState disableState_ = dsInactive;
    TDataEvent enableEvent_ = deDataSetChange;
    bool inactiveSentWhileDisabled_ = false;

    std::unique_ptr<TFieldDefs> fieldDefs_;
    TFields fields_;
    std::vector<TDataSource *> dataSources_;
};

// A dataset's data fields as the filter-expression parser and builder look them up: the field's
// name, number, type ordinal and native size. Calculated and lookup fields are not found: a
// filter runs where only the record's own values exist.
class TDataSetFilterFields : public TFilterFieldLookup {
public:
    explicit TDataSetFilterFields(const TDataSet &dataSet) : dataSet_(dataSet) {}
    bool FindField(std::string_view name, TFilterField &field) const override;
    static TFilterField Describe(const TField &field);

private:
    const TDataSet &dataSet_;
};
