// The Skerry datasets: TskDataSet presents one server cursor as a dataset of the framework
// (opening, the record buffer, navigation, field values, editing, local filters and the handles
// of BLOB fields); TskBaseTable adds the table's index information and key buffers; TskTable is
// the component forms place.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "skclconv.h"
#include "skcltbrg.h"
#include "skdb.h"
#include "skfltexp.h"
#include "skllcoll.h"
#include "sklldict.h"
#include "vcl/DB.h"

class TskDataSet;

enum TskFilterEvaluationType : std::uint8_t { skeLocal = 0, skeServer = 1 };

// Cancel True stops the fetch that the server filter's time-out interrupted.
using TskServerFilterTimeoutEvent = std::function<void(TskDataSet *sender, bool &cancel)>;

// "Invalid parameter.", "Number is out of range.", "Invalid handle to the function.",
// "Translate Error. Value out of bounds.", "Could not find record.", "Field is not a BLOB.",
// "Invalid BLOB handle in record buffer.", "Invalid offset into the BLOB.", "End of BLOB.",
// "Table is read only.", "BLOB has been modified.", "Operation not applicable.",
// "SK SERVER ERROR: The server-side filter timed out."
constexpr TskResult skerrInvalidParameter = 0x2702;
constexpr TskResult skerrOutOfRange = 0x2701;
constexpr TskResult skerrInvalidHandle = 0x2706;
constexpr TskResult skerrTranslate = 0x2723;
constexpr TskResult skerrRecordNotFound = 0x2206;
constexpr TskResult skerrNotABlob = 0x2A01;
constexpr TskResult skerrInvalidBlobHandle = 0x272E;
constexpr TskResult skerrBlobOffset = 0x270E;
constexpr TskResult skerrEndOfBlob = 0x2207;
constexpr TskResult skerrTableReadOnly = 0x2A0B;
constexpr TskResult skerrBlobModified = 0x3302;
constexpr TskResult skerrNotApplicable = 0x2A04;
constexpr TskResult skerrServerFilterTimeout = 0x3C54;
constexpr TskResult skerrAtBeginning = 0x2201;
constexpr TskResult skerrAtEnd = 0x2202;

// Lock types the dataset passes: none for every fetch, a write lock while a record is edited.
constexpr TskLockType sklNone = 0;
constexpr TskLockType sklWrite = 2;

// What the dataset core reads of an open cursor.
struct TskCursorProps {
    std::string TableName;
    std::uint16_t FileNameSize = 255;
    std::uint16_t FieldCount = 0;
    std::uint16_t RecordSize = 0;       // the converted record (the logical descriptions)
    std::uint16_t RecordBufferSize = 0; // the record image, null bitmap included
    std::uint16_t KeySize = 0;
    std::uint16_t IndexCount = 0;
    std::uint16_t ValidityCheckCount = 0;
    std::uint16_t BookmarkSize = 0;
    std::uint8_t BookmarkStable = 1;
    std::uint8_t OpenMode = 0;
    std::uint8_t ShareMode = 0;
    std::uint8_t Indexed = 1;
    std::uint32_t TranslateMode = 2;
    std::uint16_t Reserved = 255;
    std::uint16_t FilterCount = 0;
};

// One field of the open cursor: as the dictionary lays it out (the Skerry type, its offset and
// length in the record image) and as the framework sees it (the framework's type).
class TskFieldDescItem : public TskCollectionItem {
public:
    TskFieldDescItem(TskCollection *collection, const TskFieldDescriptor &field);
    ~TskFieldDescItem() override;

    const TskBDEFieldDesc &PhysicalDesc() const { return *physicalDesc_; }
    TskBDEFieldDesc &LogicalDesc() { return *logicalDesc_; }
    const TskBDEFieldDesc &LogicalDesc() const { return *logicalDesc_; }
    // 1-based.
    std::uint32_t FieldNumber() const { return fieldNumber_; }

private:
    TskBDEFieldDesc *physicalDesc_ = nullptr;
    TskBDEFieldDesc *logicalDesc_ = nullptr;
    std::uint32_t fieldNumber_ = 0;
};

class TskDataSet : public TDataSet, public TskProxyDataset {
public:
    // Size of the record-info block at the end of a record buffer: the bookmark flag and a
    // word cleared whenever a record is fetched or initialised.
    static constexpr std::uint32_t kRecInfoSize = 5;

    explicit TskDataSet(TComponent *owner);

    // ---- The server table ---------------------------------------------------------------------

    std::string SessionName();
    void SetSessionName(const std::string &value);
    std::string DatabaseName();
    void SetDatabaseName(const std::string &value);
    const std::string &TableName() const;
    // The name part of a path (between the last "\" and the "."), at most 31 characters.
    virtual void SetTableName(const std::string &value);
    // -1 stands for the database's effective time-out; reading gives the effective value when
    // a database is found.
    std::int32_t Timeout();
    void SetTimeout(std::int32_t value);
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value) override;
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) override;
    std::string Version() const;

    TskTableProxy *Proxy() const { return proxy_; }
    TskBaseDatabase *Database();
    TskSession *Session();
    // The engine cached at open while active, else the session's.
    virtual TskBaseServerEngine *ServerEngine();
    // Binds the proxy's session and finds its database (54570 when there is none); OpenIt opens
    // the database and its owners.
    void EnsureDatabase(bool openIt);

    TskCursorID CursorID() const { return cursorID_; }
    const TskDataDictionary &Dictionary() const { return *dictionary_; }
    std::uint32_t RecordSize() const { return recordSize_; }
    std::uint32_t RecordBufferSize() const { return recordBufferSize_; }
    std::uint32_t BookmarkOffset() const { return bookmarkOffset_; }
    std::uint32_t CalcFieldsOffset() const { return calcFieldsOffset_; }
    std::uint32_t RecInfoOffset() const { return recInfoOffset_; }
    std::int32_t FieldDescCount() const { return fieldDescs_->Count(); }
    // The descriptor of field FieldNo (1-based), building the descriptors first when there are
    // none; False and nil outside them.
    bool FindFieldDesc(std::int32_t fieldNo, TskFieldDescItem *&desc);

    // ---- Filters ----------------------------------------------------------------------------

    TskFilterEvaluationType FilterEval() const { return filterEval_; }
    void SetFilterEval(TskFilterEvaluationType value);
    std::uint32_t FilterTimeout() const { return filterTimeout_; }
    void SetFilterTimeout(std::uint32_t value);
    // Filtered, Filter, FilterOptions and OnFilterRecord of the framework, carried to the
    // server filter and the local filters. Clearing the text while filtered switches filtering
    // off unless an OnFilterRecord handler still filters.
    void SetFiltered(bool value) override;
    void SetFilterText(const std::string &value) override;
    void SetFilterOptions(TFilterOptions value) override;
    void SetOnFilterRecord(TFilterRecordEvent value) override;
    bool FilterResync() const { return filterResync_; }
    void SetFilterResync(bool value) { filterResync_ = value; }
    bool ClientFiltersActive() const { return clientFiltersActive_; }
    TskServerFilterTimeoutEvent OnServerFilterTimeout;

    // The local filters. A handle is the filter's item; 0 stands for every filter in Activate,
    // Deactivate and Drop. 0x2742 for a handle that is not in the list.
    TskResult AddFilter(void *clientData, TskFilterListItem *&handle, TskFilterCallback callback,
                        std::span<const std::uint8_t> expression);
    TskResult ActivateFilter(TskFilterListItem *handle);
    // 0x2A04 for a filter that is not active.
    TskResult DeactivateFilter(TskFilterListItem *handle);
    TskResult DropFilter(TskFilterListItem *handle);
    void UpdateClientFiltersActive();
    // The platform's parser makes the expression of Text; a text it rejects raises its error.
    void AddExpressionFilter(const std::string &text, TFilterOptions options);
    void AddRecordCallbackFilter();
    void DropLocalFilters();
    // Engine CursorSetFilter; nil sends the empty expression.
    TskResult SetServerFilter(std::span<const std::uint8_t> expression, std::int32_t timeout);
    TskResult ClearServerFilter();
    TskResult SetServerFilterFromText(const std::string &text, TFilterOptions options,
                                      std::int32_t timeout);
    // The server sets the filter in force aside and applies Expression in its place until
    // RestoreServerFilter. Cursor is the server cursor (0: the dataset's own).
    TskResult OverrideServerFilter(std::span<const std::uint8_t> expression, std::int32_t timeout,
                                   TskCursorID cursor = 0);
    TskResult RestoreServerFilter(TskCursorID cursor = 0);
    // Condition joined (AND) with the dataset's filter where the server judges that filter
    // (skeServer and Filtered): an override stands in for the filter in force there, and joined
    // so it passes only records the filter shows. Condition itself otherwise. Both are nodes of
    // Builder; the filter's text raises the parser's error as it does when it is set.
    TExprNode *JoinServerFilter(TFilterExpr &builder, TExprNode *condition);
    // Whether the server of the dataset's cursor granted its login the wire addition Addition
    // (skwireadd.h); false while the dataset has no cursor.
    bool ServerHasWireAddition(TskWireAdditions addition);
    // A filter of records whose Fields equal KeyValues (an array for several), without regard
    // to case with loCaseInsensitive and as a prefix on the last field with loPartialKey: on the
    // server with skeServer (joined with the dataset's filter when it is filtered, since the
    // server's override stands in for that), giving nil; else an active local filter, whose
    // handle the caller drops.
    // Cursor is the server cursor the filter goes to (0: the dataset's own).
    TskFilterListItem *InstallLocateFilter(const std::vector<TField *> &fields,
                                           const Variant &keyValues, TLocateOptions options,
                                           TskCursorID cursor = 0);
    // From the first record, the first whose Fields equal KeyValues, read into Buffer under the
    // Locate filter, which is taken away however the scan ends: the fetch's code (0: found).
    // Cursor is the server cursor scanned (0: the dataset's own).
    TskResult ScanForLocate(const std::vector<TField *> &fields, const Variant &keyValues,
                            TLocateOptions options, TRecordBuffer buffer, TskCursorID cursor = 0);
    // The codes with which a search ends when it finds nothing.
    static bool IsSearchMiss(TskResult rc);
    // The values of ResultFields (an array for several) of the record in the scratch buffer,
    // its calculated fields calculated first: what Lookup answers.
    Variant FoundValues(const std::string &resultFields);
    TskFilterListItem *ExprFilterHandle() const { return exprFilterHandle_; }
    TskFilterListItem *CallbackFilterHandle() const { return callbackFilterHandle_; }
    TskCollection &FilterList() { return *filterList_; }

    // ---- Fetching ---------------------------------------------------------------------------

    // Each returns the engine's code: 0 with the record in Buffer (a whole record buffer; a
    // temporary one when Buffer is nil), or the code that ended the fetch. A read on the
    // dataset's own cursor also brings the record's bookmark where the server sends it with
    // the record (ReadOwnRecord).
    TskResult GetNextRecordFiltered(TRecordBuffer buffer);
    TskResult GetPriorRecordFiltered(TRecordBuffer buffer);
    // 0x2206 when a local filter rejects the current record.
    TskResult GetCurrentRecordFiltered(TRecordBuffer buffer);
    // The same on another cursor of this table, such as a view cursor.
    TskResult GetNextRecordFiltered(TskCursorID cursor, TRecordBuffer buffer);
    TskResult GetCurrentRecordFiltered(TskCursorID cursor, TRecordBuffer buffer);
    TskResult RecordGetNextRetrying(TRecordBuffer buffer);
    TskResult RecordGetPriorRetrying(TRecordBuffer buffer);
    // The same on any cursor of this table (a whole record buffer).
    TskResult RecordGetNextRetrying(TskCursorID cursor, TRecordBuffer buffer);
    TskResult RecordGetLocked(TskLockType lockType, TRecordBuffer buffer);
    // Reads a record of the dataset's own cursor into Buffer, a whole record buffer, asking
    // for its bookmark with it: when the server sends it, it goes to the buffer's bookmark
    // and BookmarkRead() is true until the next read (the calculated fields, which it crossed,
    // are cleared: they are calculated again for the record read).
    TskResult ReadOwnRecord(TskRecordMove move, TskLockType lockType, TRecordBuffer buffer);
    bool BookmarkRead() const { return bookmarkRead_; }
    bool RecordMatchesClientFilters(TRecordBuffer buffer);
    // The records the dataset shows. Under local filters they are read one by one, on a view
    // cursor.
    TskResult GetRecordCountPrim(std::uint32_t &count);
    TskResult RecordModifyPrim(TRecordBuffer buffer, bool releaseLock);

    // ---- A second cursor on what the dataset shows ---------------------------------------------

    // The server lets a cursor's record lock go as soon as the cursor leaves the record. So
    // that a record being edited keeps its lock until its post or cancel, whatever reads
    // records meanwhile without ending the edit (a count under local filters, a lookup of the
    // table's own lookup field, a bookmark's check) reads them on a view cursor: a clone of the
    // dataset's cursor, which shows the same records (the server carries the index, the range
    // and the server filter over to a clone; the local filters are the reader's to apply).
    // OpenViewCursor gives one standing before its first record; CloseViewCursor closes it and
    // gives the server's code.
    TskCursorID OpenViewCursor();
    TskResult CloseViewCursor(TskCursorID cursor);
    // The record being edited holds its lock on the dataset's cursor: from the edit's locked
    // read to its post or cancel.
    bool RecordLockHeld() const { return recordLockHeld_; }

    // ---- Field values -----------------------------------------------------------------------

    // Reads field Desc of RecBuf into Dest in the framework's form (zero-filled for a null
    // value; nothing with Dest nil). 0x2702 without a record, 0x2723 for a value that does not
    // convert.
    TskResult ReadFieldValue(const TskFieldDescItem &desc, const std::uint8_t *recBuf, bool &isNull,
                             void *dest);
    // Writes Source (nil: null). A value that does not convert gives 0x2723 and leaves the
    // record image as it was.
    TskResult WriteFieldValue(const TskFieldDescItem &desc, std::uint8_t *recBuf,
                              const void *source);
    bool GetFieldData(TField *field, void *buffer) override;
    void SetFieldData(TField *field, const void *buffer) override;
    // The record buffer that field access uses in the current state (see the state table).
    virtual bool GetActiveRecordBuffer(TRecordBuffer &recBuf);

    // ---- BLOB fields ------------------------------------------------------------------------

    // The BLOB number and null bit of field FieldNo (1-based) of RecBuf. 0x2A01 for a field
    // that does not hold a BLOB number; 0x272E for a non-null number 0.
    TskResult GetBlobNumber(const std::uint8_t *recBuf, std::int32_t fieldNo, TskBlobNumber &blobNr,
                            bool &isNull);
    // A null field gets a new BLOB (its number written into the record).
    TskResult CreateBlob(std::uint8_t *recBuf, std::int32_t fieldNo, TskBlobNumber &blobNr);
    TskResult TruncateBlob(std::uint8_t *recBuf, std::int32_t fieldNo, std::uint32_t newLength);
    // Releases the server's hold on the field's BLOB: read-only unless a write stream was
    // opened on that field. The code is returned, not raised. Nothing is written to the record:
    // a BLOB the server reports modified since it was read keeps its number, which names its
    // new content.
    TskResult FreeBlob(std::uint8_t *recBuf, std::int32_t fieldNo);
    // A write stream was opened on field FieldNo since its BLOB was last released.
    bool BlobWriteOpen(std::int32_t fieldNo) const { return blobWriteOpen_.count(fieldNo) != 0; }
    void SetBlobWriteOpen(std::int32_t fieldNo, bool value);
    std::unique_ptr<TStream> CreateBlobStream(TField *field, TBlobStreamMode mode) override;
    void CloseBlob(TField *field) override;

    // ---- Batches ------------------------------------------------------------------------------

    // A pass over the records from the first to the last, read from the server as many at a time
    // as one batch carries. While it runs, the fields read the record it stands on (browse
    // state; the controls hear nothing; that record has no bookmark of its own, and nothing may
    // be edited). BeginScan stands before the first record; ScanNext moves to the next record
    // the filters let through, False after the last; EndScan, also after a failure, puts the
    // dataset back on its first record and lets the controls hear again.
    void BeginScan();
    bool ScanNext();
    void EndScan();
    bool Scanning() const;

    // Records appended in batches, a request per batch instead of one per record:
    // BeginBatchAppend starts a new record as Append does; PostToBatch checks it as a post does,
    // queues it and starts the next new record, True when the batch is full; FlushBatch sends
    // the queued records; EndBatchAppend sends what is queued (Send) or drops it, and ends the
    // insert. A record the server refuses raises its error, and FailedBatchRecord then says which
    // of the records sent it was (0-based; -1 when the failure was not one record's). The server
    // stores the other records of that batch: run the appends inside a transaction.
    // SendBatch sends the queued records without waiting for the server's answer, so that the
    // next batch is made while the server stores this one; the answer is taken by the next
    // SendBatch, FlushBatch or EndBatchAppend, which raises a refusal in it. Its result: the
    // records the server has stored by then (those of the batch sent before). FailedBatchRecord
    // counts from the first record that was not yet known stored when the call began.
    void BeginBatchAppend();
    bool PostToBatch();
    void FlushBatch();
    std::uint32_t SendBatch();
    void EndBatchAppend(bool send);
    bool BatchAppending() const;
    std::int32_t BatchCount() const;
    std::int32_t FailedBatchRecord() const;

    // ---- The framework's questions ------------------------------------------------------------

    bool GetCurrentRecord(TRecordBuffer buffer) override;
    bool BookmarkValid(const TBookmark &bookmark) override;
    std::int32_t CompareBookmarks(const TBookmark &bookmark1, const TBookmark &bookmark2) override;
    bool IsSequenced() override { return false; }

    // The proxy closed: the dataset closes unless it is closing the proxy itself.
    void ProxyClosed() override;
    void ForgetServerCursor() override;
    void ReopenDataset() override;
    bool EditingRecord() override { return State() == dsEdit || State() == dsInsert; }
    std::string DatasetLabel() const override;
    TComponent *DatasetOwner() const override { return Owner(); }

    // The filter callback of the OnFilterRecord filter: 1 when OnFilterRecord accepts the
    // record in RecordBuffer.
    std::uint16_t FilterRecordCallback(void *clientData, void *recordBuffer, std::int32_t reserved);
    TRecordBuffer FilterRecordBuffer() const { return filterRecordBuffer_; }

    void Loaded() override;
    void SetName(const std::string &name) override;

protected:
    void Destroy() override;

    // ---- Opening and closing ------------------------------------------------------------------

    void OpenCursor(bool infoQuery) override;
    void CloseCursor() override;
    void InternalOpen() override;
    void InternalClose() override;
    void InitFieldDefs() override;
    void InternalInitFieldDefs() override;
    void InternalHandleException() override;
    bool IsCursorOpen() override { return cursorID_ != 0; }
    bool GetCanModify() override { return Active() && !readOnly_; }

    // A server cursor on the table (0 on failure; a read-only table opens read-only).
    virtual TskCursorID CreateHandle(const std::string &indexName);
    // Releases the cursor's locks and closes it; the first failure is raised after both.
    virtual void DestroyHandle(TskCursorID cursorID);
    virtual TskResult GetCursorProperties(TskCursorProps &props);
    virtual void InitBufferLayout(bool readProperties);
    virtual void ReadIndexInfo() {}
    virtual void AllocKeyBuffers() {}
    virtual void ApplyMasterRange() {}
    virtual void ActivateFilters();
    virtual void DeactivateFilters();
    // True when the handler cancels the fetch.
    virtual bool DoServerFilterTimeout();
    // Behind Filter, FilterOptions, FilterTimeout and FilterEval.
    void SetFilterParams(const std::string &text, TFilterOptions options, std::uint32_t timeout,
                         TskFilterEvaluationType eval);
    // FindFirst, FindLast, FindNext and FindPrior: the filter applies to the search whether or
    // not the dataset is Filtered.
    bool FindRecord(bool restart, bool goForward) override;
    // Field access in the filter state reads and writes Buffer.
    void SetFilterRecordBuffer(TRecordBuffer buffer) { filterRecordBuffer_ = buffer; }
    // The index the cursor opened on (the reply's index number), for descendants that follow it.
    virtual void CursorIndexOpened(std::int32_t indexNumber) {}
    // The index number whose bookmark size the cursor's bookmarks have.
    virtual std::int32_t BookmarkIndexNumber() const { return 0; }

    TskCursorID tcCreateHandle();
    // The dictionary, for a descendant that opens its cursor through another request.
    TskDataDictionary &DictionaryForUpdate() { return *dictionary_; }
    // The engine taken when the dataset opened (nil when none).
    TskBaseServerEngine *CachedEngine() const { return cachedServerEngine_; }
    void SetCachedEngine(TskBaseServerEngine *engine) { cachedServerEngine_ = engine; }
    // The dataset was open when its connection was lost (ForgetServerCursor).
    bool OpenAtLoss() const { return openAtLoss_; }
    // The dataset is closing its own proxy (rather than the database closing it).
    bool ClosingProxy() const { return closingProxy_; }
    void BuildFieldDescriptors();
    void AdjustStringFieldSizes();
    // Byte and Int8 fields take their own 8-bit ranges (see the .cpp).
    void NarrowIntegerRanges();
    TskFieldDescItem &FieldDescOf(TField *field);

    // ---- Record buffers and navigation --------------------------------------------------------

    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer &buffer) override;
    std::int32_t GetRecordSize() override { return static_cast<std::int32_t>(recordSize_); }
    TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
    std::int32_t GetRecordCount() override;
    std::int32_t GetRecNo() override { return -1; }
    void GetBookmarkData(TRecordBuffer buffer, void *data) override;
    void SetBookmarkData(TRecordBuffer buffer, const void *data) override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
    void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
    void InternalGotoBookmark(const void *bookmark) override;
    void InternalSetToRecord(TRecordBuffer buffer) override;
    void InternalFirst() override;
    void InternalLast() override;
    void ClearCalcFields(TRecordBuffer buffer) override;
    void InternalInitRecord(TRecordBuffer buffer) override;

    // ---- Editing ------------------------------------------------------------------------------

    void InternalEdit() override;
    void InternalCancel() override;
    void InternalPost() override;
    void InternalAddRecord(TRecordBuffer buffer, bool append) override;
    void InternalDelete() override;
    // Inserts Buffer's record, which no lock holds once the post is over.
    void InsertUnlocked(TRecordBuffer buffer);

    // The record being edited as it was when editing began (tables keep it).
    TRecordBuffer oldRecordBuffer_ = nullptr;

private:
    struct BatchState;
    // Defined beside the batch operations, the only ones that know the state.
    struct BatchStateFree {
        void operator()(BatchState *state) const;
    };
    BatchState &Batch();
    // Takes the server's answer to the batch SendBatch sent (Refusals: raised, or ignored): the
    // records it stored.
    std::uint32_t receiveBatch(bool refusals);
    // Sends the queued records and waits for the answer; a refusal's FailedBatchRecord counts
    // after Before records.
    void sendQueued(std::uint32_t before);
    // Raises Rc, the answer to a batch, with its first refused record after Before records.
    void checkBatch(TskResult rc, const std::vector<TskResult> &results, std::uint32_t before);

    // The time-out requests of this dataset carry: Timeout, or the database's when it is -1.
    std::int32_t EffectiveTimeout();
    void RaiseError(TskResult code);
    bool IsFilterHandle(const TskFilterListItem *handle) const;

    std::uint32_t bookmarkOffset_ = 0;
    // Field numbers on which a write stream was opened since their BLOB was last released.
    std::set<std::int32_t> blobWriteOpen_;
    std::uint32_t calcFieldsOffset_ = 0;
    bool closingProxy_ = false;
    TskCursorID cursorID_ = 0;
    std::unique_ptr<TskDataDictionary> dictionary_;
    bool exclusive_ = false;
    TskFilterListItem *exprFilterHandle_ = nullptr;
    std::unique_ptr<TskCollection> fieldDescs_;
    // The descriptions by field number less one, as built (asked for each field a record
    // reads or writes: the collection locks for every question).
    std::vector<TskFieldDescItem *> fieldDescByNo_;
    bool clientFiltersActive_ = false;
    TskFilterEvaluationType filterEval_ = skeServer;
    bool filterResync_ = true;
    std::unique_ptr<TskCollection> filterList_;
    std::uint32_t filterTimeout_ = 500;
    TskFilterListItem *callbackFilterHandle_ = nullptr;
    std::uint32_t recordSize_ = 0;
    TskTableProxy *proxy_ = nullptr;
    bool readOnly_ = false;
    std::uint32_t recordBufferSize_ = 0;
    std::uint32_t recInfoOffset_ = 0;
    TRecordBuffer filterRecordBuffer_ = nullptr;
    TskBaseServerEngine *cachedServerEngine_ = nullptr;
    std::int32_t timeout_ = -1;
    bool openAtLoss_ = false;
    bool recordLockHeld_ = false;
    // The last ReadOwnRecord brought the record's bookmark.
    bool bookmarkRead_ = false;
    std::unique_ptr<BatchState, BatchStateFree> batch_;

    friend class TskBlobStream;
};

// The dataset over one server table: its index information and the key buffers in which key
// values are composed.
class TskBaseTable : public TskDataSet {
public:
    // The six key buffers: 1 and 2 the range bounds being edited, 3 and 4 the bounds in force,
    // 5 the copy taken when key editing begins (0 is kept but never selected).
    static constexpr int kKeyBufferCount = 6;
    // Key info after the record image of a key buffer: field count (i32), exclusive, modified.
    static constexpr std::uint32_t kKeyInfoSize = 6;

    explicit TskBaseTable(TComponent *owner);

    void SetTableName(const std::string &value) override;

    // ---- Indexes ------------------------------------------------------------------------------

    // The index chosen by name (empty while it is chosen by fields), or by its fields
    // (names separated by ";"; empty while chosen by name). Setting either on an open table
    // switches the server cursor keeping its record.
    std::string IndexName() const { return indexByName_ ? indexName_ : std::string(); }
    void SetIndexName(const std::string &value) { SetIndex(value, true); }
    std::string IndexFieldNames() const { return indexByName_ ? std::string() : indexFieldNames_; }
    void SetIndexFieldNames(const std::string &value) { SetIndex(value, value.empty()); }
    // The field of key field Index (0-based) of the current index: 54573 outside the key
    // fields, 54574 without a field component of its number.
    TField *tcGetIndexField(std::int32_t index);
    void SetIndexField(std::int32_t index, TField *value);

    // ---- Ranges and the master link -----------------------------------------------------------

    // Key editing of the range's start or end (cleared first).
    void SetRangeStart() { SetKeyBuffer(1, true); }
    void SetRangeEnd() { SetKeyBuffer(2, true); }
    // How many leading key fields of the key being edited count (0: every key field). A key of
    // fewer fields than the index has covers every value of the fields after them. Only while
    // a key is being edited: 0x2A04 otherwise, and 54573 beyond the index's key fields.
    std::int32_t KeyFieldCount() const;
    void SetKeyFieldCount(std::int32_t value);
    // Sends the keys composed as the range (nothing when they are the range in force).
    void ApplyRange();
    void CancelRange();
    TDataSource *MasterSource() const;
    // 54576 for a source that depends on this table.
    void SetMasterSource(TDataSource *value);
    const std::string &MasterFields() const;
    void SetMasterFields(const std::string &value);
    TDataSource *GetDataSource() const override { return MasterSource(); }

    // ---- Locate, Lookup and maintenance -------------------------------------------------------

    bool Locate(const std::string &keyFields, const Variant &keyValues,
                TLocateOptions options) override;
    Variant Lookup(const std::string &keyFields, const Variant &keyValues,
                   const std::string &resultFields) override;
    // Puts this table on Table's record: 54560 unless both name the same server table.
    void GotoCurrent(TskBaseTable *table);
    void RenameTable(const std::string &newName);
    // An open table is closed for it and opened again, also when the server refuses.
    void EmptyTable();
    void DeleteTable();
    // Starts the rebuild of index IndexNumber; TaskID -1 when it could not start. The code is
    // returned, not raised.
    TskResult ReIndexTable(std::int32_t indexNumber, std::int32_t &taskID);
    // The second cursor Locate searches through an index the table is not on (0: none).
    TskCursorID LocateCursorID() const { return locateCursorID_; }

    void SetFiltered(bool value) override;
    TIndexDefs &IndexDefs() { return *indexDefs_; }
    TMasterDataLink &MasterLink() { return *masterLink_; }
    TskTableRangeStack &RangeStack() { return *rangeStack_; }

    // The index the cursor runs on: its number in the dictionary and its name.
    std::int32_t IndexNumber() const { return indexNumber_; }
    const std::string &CurrentIndexName() const { return indexName_; }
    std::int32_t IndexFieldCount() const { return indexFieldCount_; }
    std::int32_t KeyFieldNumber(std::int32_t index) const;
    std::int32_t KeyLength() const { return keyLength_; }
    bool IndexCaseInsensitive() const { return indexCaseInsensitive_; }

    // The index description of dictionary index Number - 1 (0: the current index); 0x270D for
    // a number beyond the dictionary's indexes.
    TskResult GetIndexDesc(std::uint16_t number, TskBDEIndexDesc &desc);

    // Key buffers (nil while closed).
    std::uint8_t *KeyBuffer(int slot) const;
    std::uint8_t *CurrentKeyBuffer() const { return currentKeyBuffer_; }
    std::int32_t KeyBufferSize() const { return keyBufferSize_; }
    std::int32_t KeyInfoOffset() const { return keyInfoOffset_; }
    // Enters key editing on Slot: a copy of it goes to slot 5, Clear initialises it.
    void SetKeyBuffer(int slot, bool clear);
    void InitKeyBuffer(std::uint8_t *buffer);
    void FreeKeyBuffers();

    void Post() override;
    void Cancel() override;
    void ForgetServerCursor() override;
    void DataEvent(TDataEvent event, std::intptr_t info) override;
    void SetFieldData(TField *field, const void *buffer) override;
    bool GetActiveRecordBuffer(TRecordBuffer &recBuf) override;

protected:
    void Destroy() override;
    TskCursorID CreateHandle(const std::string &indexName) override;
    void DestroyHandle(TskCursorID cursorID) override;
    TskResult GetCursorProperties(TskCursorProps &props) override;
    void InternalClose() override;
    void ReadIndexInfo() override;
    void AllocKeyBuffers() override;
    void CursorIndexOpened(std::int32_t indexNumber) override;
    std::int32_t BookmarkIndexNumber() const override { return indexNumber_; }
    bool GetIsIndexField(TField *field) override;
    void InternalOpen() override;
    void UpdateIndexDefs() override;
    void ApplyMasterRange() override;
    void ActivateFilters() override;
    void DeactivateFilters() override;
    void DoOnNewRecord() override;

    void SetIndex(const std::string &name, bool byName);
    // Resolved: the stored name of the index Name means (by name, letter case ignored; or by
    // its fields); unchanged for an empty Name.
    void ResolveIndex(const std::string &name, bool byName, std::string &resolved);
    void OpenCurrentIndex();
    void SwitchIndexKeepPosition(const std::string &name);
    TskResult SwitchToIndex(TskCursorID cursor, const std::string &name, std::uint16_t number,
                            bool keepPosition);
    bool ApplyKeyRange();
    TskResult SendSetRange(TskCursorID cursor, bool directKey, std::uint32_t fieldCount1,
                           std::uint32_t partialLength1, const void *key1, bool inclusive1,
                           std::uint32_t fieldCount2, std::uint32_t partialLength2,
                           const void *key2, bool inclusive2);
    // True when a range was in force; 0x2A0C is ignored with TolerateNoIndex.
    bool ResetRange(TskCursorID cursor, bool tolerateNoIndex);
    void SetLinkRanges(const std::vector<TField *> &masterFields);
    bool LocateRecord(const std::string &keyFields, const Variant &keyValues,
                      TLocateOptions options, bool syncCursor);
    bool IndexMatches(const std::vector<TField *> &fields, bool caseInsensitive) const;
    TskCursorID OpenLocateCursor(const std::string &keyFields, bool caseInsensitive);
    void CloseLocateCursor();
    TskResult FindRecordByKey(TskCursorID cursor, bool directKey, std::uint32_t fieldCount,
                              std::uint32_t partialLength, const void *key, void *data);

private:
    void MasterChanged();
    void MasterDisabled();
    void OnDatabase(const std::function<TskResult(TskDatabaseID)> &request);
    // Ends key editing after Post or Cancel.
    void EndKeyEdit(bool keep);

    std::array<std::int32_t, 16> keyFieldNumbers_{};
    std::unique_ptr<TIndexDefs> indexDefs_;
    std::int32_t indexFieldCount_ = 0;
    std::int32_t indexNumber_ = 0;
    std::string indexName_;
    std::uint8_t *currentKeyBuffer_ = nullptr;
    std::array<std::uint8_t *, kKeyBufferCount> keyBuffers_{};
    bool keyBuffersAllocated_ = false;
    std::int32_t keyBufferSize_ = 0;
    std::int32_t keyInfoOffset_ = 0;
    std::int32_t keyLength_ = 0;
    std::unique_ptr<TMasterDataLink> masterLink_;
    bool indexCaseInsensitive_ = false;
    std::unique_ptr<TskTableRangeStack> rangeStack_;
    bool indexByName_ = true;
    std::string indexFieldNames_;
    TskCursorID locateCursorID_ = 0;
    std::int32_t locateIndexNumber_ = 0;
    std::string locateIndexName_;
    std::string locateFields_;
    bool locateCaseInsensitive_ = false;
};

// The table component of forms and windows.
class TskTable : public TskBaseTable {
public:
    using TskBaseTable::TskBaseTable;
    std::string ClassName() const override { return "TskTable"; }
};
