// A Skerry table's indexes, key ranges and master link, Locate and Lookup, and the maintenance
// of its server table.
#include "skdbdset.h"

#include <cstring>

#include "io/LittleEndian.h"
#include "skllbase.h"
#include "win/CodePage.h"

namespace {

// Texts of the table's own errors (SK_DATASET_ERROR_STRINGS).
constexpr TskResult kNotSameTable = 54560;
constexpr TskResult kIndexFieldOutOfRange = 54573;
constexpr TskResult kNoIndexFieldObject = 54574;
constexpr TskResult kCircularLink = 54576;

// Server codes a table reads: "Index does not exist.", "No current record.", "No associated
// index." and "Invalid index type", and the codes that mean a search found nothing.
constexpr TskResult kIndexNotFound = 0x270D;
constexpr TskResult kNoCurrentRecord = 0x2205;
constexpr TskResult kNoAssociatedIndex = 0x2A0C;
constexpr TskResult kInvalidIndexType = 0x2740;

bool IsNotFound(TskResult rc)
{
    return TskDataSet::IsSearchMiss(rc) || rc == kInvalidIndexType;
}

// The key information after a key buffer's record image: field count (i32), exclusive, modified.
std::int32_t KeyInfoFieldCount(const std::uint8_t *buffer, std::int32_t infoOffset)
{
    std::int32_t count = 0;
    std::memcpy(&count, buffer + infoOffset, 4);
    return count;
}

bool KeyExclusive(const std::uint8_t *buffer, std::int32_t infoOffset)
{
    return buffer[infoOffset + 4] != 0;
}

bool KeyModified(const std::uint8_t *buffer, std::int32_t infoOffset)
{
    return buffer[infoOffset + 5] != 0;
}

// A saved range: the CursorSetRange request body (cursor u32, direct key u8, then per key
// field count, partial length, key length (u32 each) and inclusive (u8); the keys follow).
constexpr std::size_t kRangeHeadSize = 31;

} // namespace

// =============================================================================================
// Indexes

void TskBaseTable::SetIndex(const std::string &name, bool byName)
{
    if (byName == indexByName_ && name == (byName ? indexName_ : indexFieldNames_))
        return;
    std::string resolved;
    // Only an open table talks to the server. A closed one just stores the text, and
    // OpenCurrentIndex resolves it when the table opens.
    if (Active()) {
        CheckBrowseMode();
        ResolveIndex(name, byName, resolved);
        SwitchIndexKeepPosition(resolved);
        // The switch reset the range in force, so the master link's range is built again on the
        // new index's key fields.
        ApplyMasterRange();
    }
    if (byName) {
        indexName_ = name;
    } else {
        // By fields, indexName_ takes the resolved index name (left empty while the table is
        // closed) and indexFieldNames_ keeps the list as given.
        indexName_ = resolved;
        indexFieldNames_ = name;
    }
    indexByName_ = byName;
    if (Active())
        Resync(0);
}

void TskBaseTable::ResolveIndex(const std::string &name, bool byName, std::string &resolved)
{
    // An empty name leaves Resolved empty.
    if (name.empty())
        return;
    // The definitions are refreshed so the lookup sees the server's current indexes.
    IndexDefs().Update();
    if (byName) {
        const std::int32_t at = IndexDefs().IndexOf(name);
        // Check turns the code into an error, so nothing is switched or stored for an unknown
        // name.
        if (at < 0)
            Check(kIndexNotFound);
        // The stored spelling: the server and the dictionary fold only a to z.
        resolved = IndexDefs().Items(at)->Name();
        return;
    }
    resolved = IndexDefs().FindIndexForFields(name)->Name();
}

void TskBaseTable::InternalOpen()
{
    // The index is switched on the cursor before the base open runs, so the first fetch already
    // follows it.
    OpenCurrentIndex();
    TskDataSet::InternalOpen();
}

// A failure leaves the open to fail: closing what it built closes the server cursor and
// clears the range stack.
void TskBaseTable::OpenCurrentIndex()
{
    // Marking the definitions stale makes the Update in ResolveIndex read them again for this
    // open.
    IndexDefs().SetUpdated(false);
    std::string resolved;
    if (indexByName_)
        ResolveIndex(indexName_, true, resolved);
    else
        ResolveIndex(indexFieldNames_, false, resolved);
    if (!resolved.empty())
        Check(SwitchToIndex(CursorID(), resolved, static_cast<std::uint16_t>(indexNumber_), false));
}

void TskBaseTable::SwitchIndexKeepPosition(const std::string &name)
{
    // The range is reset first, with a refusal for having no index tolerated. UpdateCursorPos then
    // puts the server cursor on the current record, so keepPosition has a record to keep.
    ResetRange(CursorID(), true);
    UpdateCursorPos();
    TskResult rc = SwitchToIndex(CursorID(), name, 0, true);
    // With no current record to keep, the switch is tried again without keeping a position.
    if (rc == kNoCurrentRecord)
        rc = SwitchToIndex(CursorID(), name, 0, false);
    Check(rc);
    // The cached key layout is cleared here, and ReadIndexInfo fills it in for the new index.
    keyLength_ = 0;
    indexCaseInsensitive_ = false;
    indexFieldCount_ = 0;
    // The bookmark size follows the index: the buffers are made again for the new one.
    try {
        SetBufListSize(0);
        InitBufferLayout(true);
        SetBufListSize(BufferCount() + 1);
    } catch (...) {
        // If the rebuild fails, the buffers are left in an unknown size, so the data set is marked
        // inactive and its cursor closed before the error goes on.
        SetState(dsInactive);
        CloseCursor();
        throw;
    }
    ReadIndexInfo();
}

TskResult TskBaseTable::SwitchToIndex(TskCursorID cursor, const std::string &name,
                                      std::uint16_t number, bool keepPosition)
{
    // The name is cut to skMaxNameLength before it is sent.
    const TskResult rc = ServerEngine()->CursorSwitchToIndex(
        cursor, name.substr(0, skMaxNameLength), number, keepPosition);
    if (rc != 0)
        return rc;
    // Only the table's cursor and the locate cursor record their index. Any other cursor, such as
    // a view, records nothing.
    if (cursor == CursorID()) {
        if (!name.empty()) {
            indexNumber_ = Dictionary().GetIndexFromName(name);
            indexName_ = name;
            // A switch by name empties the range stack, because saved ranges hold keys laid out
            // for the old index.
            RangeStack().Clear();
        } else {
            indexName_ = Dictionary().IndexName(number);
            indexNumber_ = number;
        }
    } else if (cursor == locateCursorID_) {
        locateIndexNumber_ = Dictionary().GetIndexFromName(name);
        locateIndexName_ = name;
    }
    return rc;
}

void TskBaseTable::UpdateIndexDefs()
{
    if (IndexDefs().Updated())
        return;
    EnsureDatabase(true);
    // A table with no open cursor creates a temporary handle for the reads, and both exit paths
    // destroy it.
    const TskCursorID temporary = CursorID() == 0 ? CreateHandle(std::string()) : 0;
    try {
        IndexDefs().Clear();
        const TskDataDictionary &dict = Dictionary();
        for (std::int32_t i = 0; i < dict.IndexCount(); ++i) {
            TskBDEIndexDesc desc;
            // Index descriptors are numbered from 1, so dictionary index i is asked for as i + 1.
            Check(GetIndexDesc(static_cast<std::uint16_t>(i + 1), desc));
            std::string fields;
            // At most 16 key fields are read. KeyFields holds 1-based field numbers, so {3, 1}
            // gives FieldName(2) and FieldName(0), joined by ';'. Numbers outside the dictionary's
            // fields are skipped.
            for (std::int32_t k = 0; k < desc.FieldCount && k < 16; ++k) {
                const std::int32_t fieldNo = desc.KeyFields[k] - 1;
                if (fieldNo >= 0 && fieldNo < dict.FieldCount())
                    fields += (k == 0 ? "" : ";") + dict.FieldName(fieldNo);
            }
            TIndexOptions options = 0;
            if (desc.Primary)
                options |= ixPrimary;
            if (desc.Unique)
                options |= ixUnique;
            if (desc.Descending)
                options |= ixDescending;
            if (desc.CaseInsensitive)
                options |= ixCaseInsensitive;
            // An index with no key fields is marked as an expression index.
            if (desc.ExpressionIndex || desc.FieldCount == 0)
                options |= ixExpression;
            IndexDefs().Add(dict.Index(i).Name, fields, options);
        }
        IndexDefs().SetUpdated(true);
    } catch (...) {
        if (temporary != 0)
            DestroyHandle(temporary);
        EnsureDatabase(false);
        throw;
    }
    if (temporary != 0)
        DestroyHandle(temporary);
    EnsureDatabase(false);
}

TField *TskBaseTable::tcGetIndexField(std::int32_t index)
{
    if (index < 0 || index >= indexFieldCount_)
        RaiseObjectError(this, kIndexFieldOutOfRange);
    // keyFieldNumbers_ maps each key position to a field number, and FieldByNumber can give null.
    TField *field = FieldByNumber(keyFieldNumbers_[static_cast<std::size_t>(index)]);
    if (!field)
        RaiseObjectError(this, kNoIndexFieldObject);
    return field;
}

void TskBaseTable::SetIndexField(std::int32_t index, TField *value)
{
    tcGetIndexField(index)->Assign(value);
}

void TskBaseTable::DoOnNewRecord()
{
    // The i-th master link field is assigned to the i-th index field. If there are more master
    // fields than key fields, tcGetIndexField raises.
    if (masterLink_->Active() && !masterLink_->Fields().empty()) {
        const std::vector<TField *> &master = masterLink_->Fields();
        for (std::size_t i = 0; i < master.size(); ++i)
            SetIndexField(static_cast<std::int32_t>(i), master[i]);
    }
    TskDataSet::DoOnNewRecord();
}

// =============================================================================================
// Ranges and the master link

void TskBaseTable::ApplyRange()
{
    CheckBrowseMode();
    // The table moves to the first record only when a different range was actually sent.
    if (ApplyKeyRange())
        First();
}

void TskBaseTable::CancelRange()
{
    CheckBrowseMode();
    // The server cursor is synced first, so the Resync after the reset stays on the current
    // record.
    UpdateCursorPos();
    if (ResetRange(CursorID(), false))
        Resync(0);
}

bool TskBaseTable::ApplyKeyRange()
{
    // Buffers 1 and 2 are the start and end being edited, and 3 and 4 hold the range in force.
    // Byte-equal pairs mean there is nothing to send, and the function returns false.
    std::uint8_t *start = KeyBuffer(1), *end = KeyBuffer(2);
    std::uint8_t *startInForce = KeyBuffer(3), *endInForce = KeyBuffer(4);
    const auto size = static_cast<std::size_t>(keyBufferSize_);
    if (std::memcmp(start, startInForce, size) == 0 && std::memcmp(end, endInForce, size) == 0)
        return false;
    const std::int32_t info = keyInfoOffset_;
    // A key whose modified flag is clear goes as null, an open end. The exclusive flag is sent
    // negated as inclusive, and the field count comes from the key information.
    Check(SendSetRange(CursorID(), false,
                       static_cast<std::uint32_t>(KeyInfoFieldCount(start, info)), 0,
                       KeyModified(start, info) ? start : nullptr, !KeyExclusive(start, info),
                       static_cast<std::uint32_t>(KeyInfoFieldCount(end, info)), 0,
                       KeyModified(end, info) ? end : nullptr, !KeyExclusive(end, info)));
    // The copies let the next call see "no change". The locate cursor is closed because
    // OpenLocateCursor will not clone one while a range is in force, so one cached from before
    // must not be reused.
    std::memcpy(startInForce, start, size);
    std::memcpy(endInForce, end, size);
    CloseLocateCursor();
    return true;
}

TskResult TskBaseTable::SendSetRange(TskCursorID cursor, bool directKey, std::uint32_t fieldCount1,
                                     std::uint32_t partialLength1, const void *key1,
                                     bool inclusive1, std::uint32_t fieldCount2,
                                     std::uint32_t partialLength2, const void *key2,
                                     bool inclusive2)
{
    // A direct key is as long as the index key. Otherwise the key is a record image, as long as a
    // record.
    const std::uint32_t keyLength =
        directKey ? static_cast<std::uint32_t>(keyLength_) : Dictionary().RecordLength();
    const std::uint32_t length1 = key1 ? keyLength : 0;
    const std::uint32_t length2 = key2 ? keyLength : 0;
    // For example, two record-image keys with a record length of 100 give 31 + 100 + 100 = 231
    // bytes.
    const auto size = static_cast<std::int32_t>(kRangeHeadSize + length1 + length2);
    std::uint8_t *block = nullptr;
    // The zero-filled block copies the request. It is handed to RangeStack only on success, so
    // FindRecordByKey can send it again later, and it is freed when the server refuses.
    PoolGetZeroMem(block, static_cast<std::size_t>(size));
    StoreLE32(block, cursor);
    block[4] = directKey ? 1 : 0;
    StoreLE32(block + 5, fieldCount1);
    StoreLE32(block + 9, partialLength1);
    StoreLE32(block + 13, length1);
    block[17] = inclusive1 ? 1 : 0;
    StoreLE32(block + 18, fieldCount2);
    StoreLE32(block + 22, partialLength2);
    StoreLE32(block + 26, length2);
    block[30] = inclusive2 ? 1 : 0;
    if (key1)
        std::memcpy(block + kRangeHeadSize, key1, length1);
    if (key2)
        std::memcpy(block + kRangeHeadSize + length1, key2, length2);
    const TskResult rc =
        ServerEngine()->CursorSetRange(cursor, directKey, fieldCount1, partialLength1, key1,
                                       inclusive1, fieldCount2, partialLength2, key2, inclusive2);
    if (rc == 0)
        RangeStack().ReplaceCurrent(block, size);
    else
        PoolFreeMem(block, static_cast<std::size_t>(size));
    return rc;
}

bool TskBaseTable::ResetRange(TskCursorID cursor, bool tolerateNoIndex)
{
    const std::int32_t info = keyInfoOffset_;
    // The modified flags of the in-force buffers are what say a range is set. With neither flag
    // set, there is no server call and the result is false.
    if (!KeyModified(KeyBuffer(3), info) && !KeyModified(KeyBuffer(4), info))
        return false;
    const TskResult rc = ServerEngine()->CursorResetRange(cursor);
    // A tolerated refusal still leaves no range: the saved one must not come back later.
    if (rc == 0 || (rc == kNoAssociatedIndex && tolerateNoIndex))
        RangeStack().ClearCurrent();
    else
        Check(rc);
    // The in-force buffers are cleared, so ApplyKeyRange sees any later range as a change.
    InitKeyBuffer(KeyBuffer(3));
    InitKeyBuffer(KeyBuffer(4));
    CloseLocateCursor();
    return true;
}

std::int32_t TskBaseTable::KeyFieldCount() const
{
    // Valid only in the SetKey state with a current key buffer.
    if (State() != dsSetKey || !currentKeyBuffer_)
        Check(skerrNotApplicable);
    return KeyInfoFieldCount(currentKeyBuffer_, keyInfoOffset_);
}

void TskBaseTable::SetKeyFieldCount(std::int32_t value)
{
    if (State() != dsSetKey || !currentKeyBuffer_)
        Check(skerrNotApplicable);
    if (value < 0 || value > indexFieldCount_)
        tcGetIndexField(value); // raises: outside the key fields
    // Written in host order with memcpy, the same way KeyInfoFieldCount reads it. A value equal to
    // indexFieldCount_ passes the check above.
    std::memcpy(currentKeyBuffer_ + keyInfoOffset_, &value, 4);
}

void TskBaseTable::SetLinkRanges(const std::vector<TField *> &masterFields)
{
    // The temporary SetKey state and currentKeyBuffer_ make the assignments below write into start
    // key buffer 1.
    const TDataSetState saved = SetTempState(dsSetKey);
    std::uint8_t *start = KeyBuffer(1);
    try {
        currentKeyBuffer_ = start;
        InitKeyBuffer(start);
        // Setting the modified flag makes ApplyKeyRange send this key instead of an open end.
        start[keyInfoOffset_ + 5] = 1;
        for (std::size_t i = 0; i < masterFields.size(); ++i)
            tcGetIndexField(static_cast<std::int32_t>(i))->Assign(masterFields[i]);
        const auto count = static_cast<std::int32_t>(masterFields.size());
        // The field count is the number of master fields, so two master fields give a range on the
        // first two index fields.
        std::memcpy(start + keyInfoOffset_, &count, 4);
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
    // The end key is a byte copy of the start, which gives a range from the key to the key.
    std::memcpy(KeyBuffer(2), start, static_cast<std::size_t>(keyBufferSize_));
}

void TskBaseTable::ApplyMasterRange()
{
    // No move to the first record here; SetIndex resyncs after calling this.
    if (masterLink_->Active() && !masterLink_->Fields().empty()) {
        SetLinkRanges(masterLink_->Fields());
        ApplyKeyRange();
    }
}

void TskBaseTable::MasterChanged()
{
    CheckBrowseMode();
    SetLinkRanges(masterLink_->Fields());
    ApplyRange();
}

void TskBaseTable::MasterDisabled()
{
    CancelRange();
}

TDataSource *TskBaseTable::MasterSource() const
{
    return masterLink_->DataSource();
}

void TskBaseTable::SetMasterSource(TDataSource *value)
{
    // A source that would close a cycle of links is refused before anything is set.
    if (value && IsLinkedTo(value))
        RaiseObjectErrorFmt(this, kCircularLink, {value->Name()});
    masterLink_->SetDataSource(value);
}

const std::string &TskBaseTable::MasterFields() const
{
    return masterLink_->FieldNames();
}

void TskBaseTable::SetMasterFields(const std::string &value)
{
    masterLink_->SetFieldNames(value);
}

// =============================================================================================
// Filters

void TskBaseTable::SetFiltered(bool value)
{
    // The cached locate cursor is dropped only when an open table's filtering really changes, and
    // the next Locate opens a new one.
    if (Active() && value != Filtered())
        CloseLocateCursor();
    TskDataSet::SetFiltered(value);
}

void TskBaseTable::ActivateFilters()
{
    TskDataSet::ActivateFilters();
    CloseLocateCursor();
}

void TskBaseTable::DeactivateFilters()
{
    TskDataSet::DeactivateFilters();
    CloseLocateCursor();
}

// =============================================================================================
// Locate and Lookup

bool TskBaseTable::Locate(const std::string &keyFields, const Variant &keyValues,
                          TLocateOptions options)
{
    // BeforeScroll runs even when the search misses; the resync and AfterScroll run only on a hit.
    DoBeforeScroll();
    const bool found = LocateRecord(keyFields, keyValues, options, true);
    if (found) {
        Resync(rmExact | rmCenter);
        DoAfterScroll();
    }
    return found;
}

Variant TskBaseTable::Lookup(const std::string &keyFields, const Variant &keyValues,
                             const std::string &resultFields)
{
    // With syncCursor false, a hit on the locate cursor is not copied to the table's cursor. The
    // values come from the found record, and a miss gives Null.
    if (!LocateRecord(keyFields, keyValues, 0, false))
        return Variant::Null();
    return FoundValues(resultFields);
}

bool TskBaseTable::LocateRecord(const std::string &keyFields, const Variant &keyValues,
                                TLocateOptions options, bool syncCursor)
{
    CheckBrowseMode();
    CursorPosChanged();
    TRecordBuffer buffer = TempBuffer();
    std::vector<TField *> fields;
    GetFieldList(fields, keyFields);
    const bool caseInsensitive = (options & loCaseInsensitive) != 0;
    // The table's own cursor is used when its index starts with the key fields under the same case
    // rule. Otherwise a locate cursor is used, and 0 from OpenLocateCursor means a scan.
    TskCursorID cursor = IndexMatches(fields, caseInsensitive)
                             ? CursorID()
                             : OpenLocateCursor(keyFields, caseInsensitive);
    // A lookup while a record is being edited (the table's own lookup field, calculated again
    // as the record changes) must not move the table's cursor off that record: the record
    // would lose its lock. It searches a view cursor instead, by key when no local filter has
    // to judge the records, else by a scan.
    TskCursorID view = 0;
    if (!syncCursor && RecordLockHeld() && (cursor == 0 || cursor == CursorID())) {
        view = OpenViewCursor();
        // A view cursor is searched by key only when a key cursor was available and no local
        // filter is active. Otherwise cursor 0 makes the scan run on the view.
        cursor = cursor != 0 && !ClientFiltersActive() ? view : 0;
    }
    // The view is closed on every way out, throws included.
    struct ViewCloser {
        TskBaseTable *table;
        TskCursorID view;
        ~ViewCloser()
        {
            if (view == 0)
                return;
            try {
                table->CloseViewCursor(view);
            } catch (...) {
                // What the search answered matters; a cursor the server could not close goes
                // with the connection.
            }
        }
    } closer{this, view};
    TskResult rc = 0;
    if (cursor == 0) {
        // A scan from the start under a filter of the key values.
        rc = ScanForLocate(fields, keyValues, options, buffer, view);
    } else {
        // In dsFilter with the temporary buffer as the filter record, SetValue writes the key
        // values into that buffer rather than into the current record.
        const TDataSetState saved = SetTempState(dsFilter);
        SetFilterRecordBuffer(buffer);
        try {
            Dictionary().InitRecord(buffer);
            Dictionary().SetDefaultFieldValues(buffer);
            for (std::size_t i = 0; i < fields.size(); ++i)
                fields[i]->SetValue(
                    fields.size() == 1 ? keyValues : keyValues.Item(static_cast<std::int32_t>(i)));
            auto fieldCount = static_cast<std::uint32_t>(fields.size());
            std::uint32_t partialLength = 0;
            // For keys (Name, City) with City set to "Lon", fieldCount becomes 1 and partialLength
            // 3. The length is that of the string's bytes.
            if ((options & loPartialKey) && fields.back()->DataType() == ftString) {
                --fieldCount;
                partialLength = static_cast<std::uint32_t>(fields.back()->AsString().size());
            }
            // The key buffer also receives the found record.
            rc = FindRecordByKey(cursor, false, fieldCount, partialLength, buffer, buffer);
        } catch (...) {
            SetFilterRecordBuffer(nullptr);
            RestoreState(saved);
            throw;
        }
        SetFilterRecordBuffer(nullptr);
        RestoreState(saved);
        // A Locate that hit on the locate cursor puts the table's cursor on the same record.
        if (rc == 0 && syncCursor && cursor == locateCursorID_)
            rc = ServerEngine()->CursorSetToCursor(CursorID(), locateCursorID_);
    }
    // Only the codes that say nothing was found mean not found: a lost connection or any other
    // failure is raised.
    if (rc == 0)
        return true;
    if (!IsNotFound(rc))
        Check(rc);
    return false;
}

bool TskBaseTable::IndexMatches(const std::vector<TField *> &fields, bool caseInsensitive) const
{
    // This matches when the case rule is equal and the fields are a prefix of the index's key
    // fields, in order. Index (A, B, C) matches fields (A, B) but not (B).
    if (indexCaseInsensitive_ != caseInsensitive ||
        static_cast<std::int32_t>(fields.size()) > indexFieldCount_)
        return false;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i]->FieldNo() != keyFieldNumbers_[i])
            return false;
    return true;
}

TskCursorID TskBaseTable::OpenLocateCursor(const std::string &keyFields, bool caseInsensitive)
{
    // The cache is keyed by the exact key-field text and the case rule.
    if (keyFields == locateFields_ && caseInsensitive == locateCaseInsensitive_)
        return locateCursorID_;
    CloseLocateCursor();
    // While a range is in force, no locate cursor is made and the caller scans.
    if (KeyModified(KeyBuffer(3), keyInfoOffset_) || KeyModified(KeyBuffer(4), keyInfoOffset_))
        return 0;
    // An index whose letter case rule is the search's: a case-insensitive index would let a
    // case-sensitive search land on another spelling.
    IndexDefs().Update();
    const TIndexDef *chosen = nullptr;
    // Pass 0 looks for an index whose field list equals keyFields, with ASCII case folded. Pass 1
    // looks for one that starts with keyFields followed by ';'. For "A;B", pass 1 takes "a;b;c"
    // but not "A;BC". Descending and expression indexes are skipped.
    for (int pass = 0; pass < 2 && !chosen; ++pass) {
        for (std::int32_t i = 0; i < IndexDefs().Count() && !chosen; ++i) {
            const TIndexDef *def = IndexDefs().Items(i);
            if (def->Options() & (ixDescending | ixExpression))
                continue;
            if (((def->Options() & ixCaseInsensitive) != 0) != caseInsensitive)
                continue;
            const std::string &list = def->Fields();
            if (pass == 0 ? SameAsciiText(list, keyFields)
                          : list.size() > keyFields.size() && list[keyFields.size()] == ';' &&
                                SameAsciiText(std::string_view(list).substr(0, keyFields.size()),
                                              keyFields))
                chosen = def;
        }
    }
    if (!chosen)
        return 0;
    TskCursorID clone = 0;
    Check(ServerEngine()->CursorClone(CursorID(), 0, clone));
    // The clone is stored first, so SwitchToIndex records its index number and CloseLocateCursor
    // can close it on failure.
    locateCursorID_ = clone;
    const TskResult rc = SwitchToIndex(clone, chosen->Name(), 0, false);
    if (rc != 0) {
        CloseLocateCursor();
        Check(rc);
    }
    // The cache key is stored only after a successful switch.
    locateFields_ = keyFields;
    locateCaseInsensitive_ = caseInsensitive;
    return locateCursorID_;
}

void TskBaseTable::CloseLocateCursor()
{
    if (locateCursorID_ != 0)
        ServerEngine()->CursorClose(locateCursorID_);
    locateCursorID_ = 0;
    locateIndexNumber_ = 0;
    locateIndexName_.clear();
    locateFields_.clear();
    locateCaseInsensitive_ = false;
}

TskResult TskBaseTable::FindRecordByKey(TskCursorID cursor, bool directKey,
                                        std::uint32_t fieldCount, std::uint32_t partialLength,
                                        const void *key, void *data)
{
    // A view cursor runs on the table's index.
    const std::int32_t index =
        cursor == locateCursorID_ && cursor != 0 ? locateIndexNumber_ : indexNumber_;
    // Searching by record image needs an index. Without one, the invalid index type code comes
    // back, and IsNotFound treats it as a miss.
    if (!directKey && index == 0)
        return kInvalidIndexType;
    TskBaseServerEngine *engine = ServerEngine();
    if (!ClientFiltersActive()) {
        // A repeat after the server filter's time-out goes on where the search stopped.
        for (bool first = true;; first = false) {
            const TskResult rc = engine->RecordGetForKey(cursor, directKey, fieldCount,
                                                         partialLength, key, data, first);
            if (rc != skerrServerFilterTimeout || DoServerFilterTimeout())
                return rc;
        }
    }
    // The local filters decide: the records that carry the key are read under a temporary
    // range from the key to the key, on the cursor searched.
    bool pushed = false;
    // A saved range in force is pushed, so the temporary range below can replace it and be
    // restored afterwards.
    if (RangeStack().HasCurrent()) {
        RangeStack().Push();
        pushed = true;
    }
    TskResult failed = SendSetRange(cursor, directKey, fieldCount, partialLength, key, true,
                                    fieldCount, partialLength, key, true);
    TskResult endedReading = 0;
    std::vector<std::uint8_t> bookmark;
    if (failed == 0) {
        std::vector<std::uint8_t> own;
        // A caller that passes no record buffer gets a local one of RecordBufferSize bytes.
        if (!data) {
            own.resize(static_cast<std::size_t>(RecordBufferSize()));
            data = own.data();
        }
        auto *record = static_cast<TRecordBuffer>(data);
        // Records are read until the local filters accept one or reading stops with a nonzero
        // code.
        while ((endedReading = RecordGetNextRetrying(cursor, record)) == 0 &&
               !RecordMatchesClientFilters(record)) {
        }
        if (endedReading == 0) {
            // The bookmark of the cursor searched, in its own size.
            std::uint32_t size = 0;
            // The hit's bookmark is kept, so the cursor can be put back on it after the range
            // changes below.
            failed = engine->CursorGetBookmarkSize(cursor, size);
            if (failed == 0) {
                bookmark.resize(size);
                failed = engine->CursorGetBookmark(cursor, bookmark.data());
                if (failed != 0)
                    bookmark.clear();
            }
        }
        // The temporary range is removed, and a refusal for having no index is ignored.
        const TskResult reset = engine->CursorResetRange(cursor);
        if (reset == 0)
            RangeStack().ClearCurrent();
        else if (reset != kNoAssociatedIndex && failed == 0)
            failed = reset;
    }
    bool resent = false;
    if (pushed) {
        void *saved = nullptr;
        std::int32_t size = 0;
        // The popped block is read in the layout SendSetRange wrote. It goes straight to the
        // engine, so the stack entry is not replaced again.
        RangeStack().PopToCurrent(saved, size);
        const auto *b = static_cast<const std::uint8_t *>(saved);
        if (b && size >= static_cast<std::int32_t>(kRangeHeadSize)) {
            const std::uint32_t length1 = LoadLE32(b + 13), length2 = LoadLE32(b + 26);
            const TskResult rc = engine->CursorSetRange(
                LoadLE32(b), b[4] != 0, LoadLE32(b + 5), LoadLE32(b + 9),
                length1 ? b + kRangeHeadSize : nullptr, b[17] != 0, LoadLE32(b + 18),
                LoadLE32(b + 22), length2 ? b + kRangeHeadSize + length1 : nullptr, b[30] != 0);
            resent = true;
            if (rc != 0 && failed == 0)
                failed = rc;
        }
    }
    // The cursor returns to the accepted record after the range changes.
    if (!bookmark.empty()) {
        const TskResult rc = engine->CursorSetToBookmark(cursor, bookmark.data());
        if (rc != 0 && failed == 0)
            failed = rc;
    }
    if (failed != 0)
        return failed;
    // With no accepted record, a restored range gives the not-found code, and otherwise the code
    // that ended the reading is returned.
    if (bookmark.empty())
        return resent ? skerrRecordNotFound : endedReading;
    return 0;
}

// =============================================================================================
// Other tables and maintenance

void TskBaseTable::GotoCurrent(TskBaseTable *table)
{
    // The two tables must name the same database and table, compared with ASCII case folded.
    if (!SameAsciiText(table->DatabaseName(), DatabaseName()) ||
        !SameAsciiText(table->TableName(), TableName()))
        RaiseObjectError(this, kNotSameTable);
    CheckBrowseMode();
    table->CheckBrowseMode();
    // The other table's position is pushed to its server cursor first, so CursorSetToCursor copies
    // the record shown.
    table->UpdateCursorPos();
    Check(ServerEngine()->CursorSetToCursor(CursorID(), table->CursorID()));
    DoBeforeScroll();
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

// Runs Request against the table's database (opened for it) and raises its code.
void TskBaseTable::OnDatabase(const std::function<TskResult(TskDatabaseID)> &request)
{
    // The database is held open around the request on both paths, and the code is checked only
    // after it is released.
    EnsureDatabase(true);
    TskResult rc = 0;
    try {
        rc = request(Database()->DatabaseID());
    } catch (...) {
        EnsureDatabase(false);
        throw;
    }
    EnsureDatabase(false);
    Check(rc);
}

void TskBaseTable::RenameTable(const std::string &newName)
{
    // An active proxy is closed before the table is renamed.
    if (Proxy()->Active())
        Proxy()->Close();
    OnDatabase(
        [&](TskDatabaseID db) { return ServerEngine()->TableRename(db, TableName(), newName); });
    // The new name is stored only after the server accepted the rename, because OnDatabase raises
    // otherwise.
    SetTableName(newName);
}

void TskBaseTable::DeleteTable()
{
    // An active proxy is closed before the table is deleted.
    if (Proxy()->Active())
        Proxy()->Close();
    OnDatabase([&](TskDatabaseID db) { return ServerEngine()->TableDelete(db, TableName()); });
}

void TskBaseTable::EmptyTable()
{
    auto empty = [&](TskDatabaseID db) { return ServerEngine()->TableEmpty(db, 0, TableName()); };
    if (!Active()) {
        OnDatabase(empty);
        return;
    }
    CheckBrowseMode();
    // An open table is closed for the request and opened again even when the request raises.
    SetActive(false);
    // Open again whether or not the server emptied it.
    try {
        OnDatabase(empty);
    } catch (...) {
        SetActive(true);
        throw;
    }
    SetActive(true);
}

TskResult TskBaseTable::ReIndexTable(std::int32_t indexNumber, std::int32_t &taskID)
{
    TskBaseDatabase *database = Database();
    if (!database)
        EnsureDatabase(false); // raises 54570
    return Database()->ReIndexTable(TableName(), indexNumber, taskID);
}
