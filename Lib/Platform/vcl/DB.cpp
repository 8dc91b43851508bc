// The dataset: state machine, record-buffer window, navigation, editing, bookmarks, fields and
// the events to data sources.
#include "vcl/DB.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "win/CodePage.h"

namespace {

// Splits a ';'-separated list of names, trims spaces at both ends of each part and drops empty
// parts. For example "A; B;;C " gives {"A", "B", "C"}, and an empty string gives an empty list.
std::vector<std::string> SplitNames(std::string_view names)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    // '<=' lets the loop look at the part after a final ';'. When no ';' is left, end becomes
    // size(), start becomes size()+1 and the loop stops.
    while (start <= names.size()) {
        std::size_t end = names.find(';', start);
        if (end == std::string_view::npos)
            end = names.size();
        std::string_view part = names.substr(start, end - start);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        if (!part.empty())
            result.emplace_back(part);
        start = end + 1;
    }
    return result;
}

// Types that RecordMatches compares as text, so they are the ones where loPartialKey and
// loCaseInsensitive apply.
bool IsTextType(TFieldType type)
{
    return type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid ||
           type == ftMemo || type == ftFmtMemo;
}

// Field and definition types that bind to each other.
bool CompatibleTypes(TFieldType field, TFieldType def)
{
    // Equal types always bind. Otherwise the two types must fall in the same family. For example,
    // an ftString field binds to an ftGuid definition, ftLargeint to ftAutoInc, ftFloat to
    // ftCurrency, and any blob type to any other blob type.
    if (field == def)
        return true;
    auto family = [](TFieldType t) {
        switch (t) {
        case ftString:
        case ftFixedChar:
        case ftGuid:
            return 1;
        case ftLargeint:
        case ftAutoInc:
            return 2;
        case ftFloat:
        case ftCurrency:
            return 3;
        default:
            // 100 plus the ordinal gives every type outside the four families a number of its own.
            // So such a type matches only itself, which the equality test above has already
            // accepted.
            return IsBlobType(t) ? 4 : 100 + static_cast<int>(t);
        }
    };
    return family(field) == family(def);
}

} // namespace

// =============================================================================================
// Shared vocabulary

const char *FieldTypeName(TFieldType type)
{
    // Indexed by the TFieldType ordinal, in the enum's order. The static_assert fails the build
    // when the table length and the enum's last value drift apart.
    static constexpr const char *kNames[] = {
        "Unknown",    "String",     "SmallInt", "Integer",     "Word",      "Boolean",
        "Float",      "Currency",   "BCD",      "Date",        "Time",      "DateTime",
        "Bytes",      "VarBytes",   "AutoInc",  "Blob",        "Memo",      "Graphic",
        "FmtMemo",    "ParadoxOle", "DBaseOle", "TypedBinary", "Cursor",    "FixedChar",
        "WideString", "Largeint",   "ADT",      "Array",       "Reference", "DataSet",
        "OraBlob",    "OraClob",    "Variant",  "Interface",   "IDispatch", "Guid",
        "TimeStamp",  "FMTBcd"};
    auto index = static_cast<std::size_t>(type);
    static_assert(std::size(kNames) == ftFMTBcd + 1);
    // An ordinal beyond the table gives "Unknown" rather than reading past the array.
    return index < std::size(kNames) ? kNames[index] : "Unknown";
}

bool IsBlobType(TFieldType type)
{
    // Relies on the enum order, where ftBlob through ftTypedBinary form one contiguous run. The
    // two Ora types lie outside that run and are tested separately.
    return (type >= ftBlob && type <= ftTypedBinary) || type == ftOraBlob || type == ftOraClob;
}

// Always throws. A named component prefixes the message: for a component named "Orders", "Invalid
// bookmark" becomes "Orders: Invalid bookmark". A nil or unnamed component gives the bare message.
void DatabaseError(const std::string &message, const TComponent *component)
{
    if (component && !component->Name().empty())
        throw EDatabaseError(component->Name() + ": " + message);
    throw EDatabaseError(message);
}

// Formats first, then raises through DatabaseError, so the component-name prefix applies here too.
void DatabaseErrorFmt(const std::string &format, std::initializer_list<FormatArg> args,
                      const TComponent *component)
{
    DatabaseError(Format(format, args), component);
}

// =============================================================================================
// Construction and tear-down

TDataSet::TDataSet(TComponent *owner)
    : TComponent(owner), fieldDefs_(std::make_unique<TFieldDefs>(this))
{
}

// Tear-down in a fixed order: close the cursor, detach the fields, detach the data sources, then
// run the base's Destroy last, as TComponent requires. Each step goes through the same Steps
// runner, which Finish closes.
void TDataSet::Destroy()
{
    Steps steps;
    // Closing here is silent: csDestroying keeps BeforeClose and AfterClose from running on a
    // component that is going away.
    if (state_ != dsInactive)
        steps.Run([this] { SetActive(false); });
    // Fields defined elsewhere (owned by a form) lose their dataset; default fields, owned by
    // this dataset, go with its owned components.
    while (!fields_.list_.empty()) {
        // Taken from the back and only detached, not freed: this dataset does not own these
        // fields, and freeing them is left to their owners.
        TField *field = fields_.list_.back();
        fields_.list_.pop_back();
        field->dataSet_ = nullptr;
    }
    while (!dataSources_.empty()) {
        // The last source is taken each time. SetDataSet(nullptr) is expected to take it out of
        // dataSources_, and the check below removes it when it has not.
        TDataSource *source = dataSources_.back();
        steps.Run([source] { source->SetDataSet(nullptr); });
        // Out of the list whatever its links did on hearing of it.
        if (!dataSources_.empty() && dataSources_.back() == source)
            dataSources_.pop_back();
    }
    // The base runs last, so owned components (default fields among them) are freed only after the
    // dataset has closed and let go of them.
    steps.Run([this] { TComponent::Destroy(); });
    steps.Finish();
}

// Applies an Active value that SetActive recorded while stored values were being read. The flag is
// cleared first, so a failing open does not leave the request pending for a later Loaded.
void TDataSet::Loaded()
{
    TComponent::Loaded();
    if (!streamedActive_)
        return;
    streamedActive_ = false;
    try {
        SetActive(true);
    } catch (...) {
        // At design time a failed open goes to InternalHandleException. At run time it reaches the
        // caller of Loaded.
        if (ComponentState() & csDesigning)
            InternalHandleException();
        else
            throw;
    }
}

// 'throw;' rethrows the exception being handled. It is only valid inside a catch handler, as in
// Loaded; with no active exception it calls std::terminate. Descendants may override this to
// handle the exception instead.
void TDataSet::InternalHandleException()
{
    throw;
}

// =============================================================================================
// Opening and closing

void TDataSet::SetActive(bool value)
{
    // While stored values are assigned, nothing opens or closes: the wanted value is kept and
    // Loaded acts on it after every property is in place.
    if (ComponentState() & csReading) {
        streamedActive_ = value;
        return;
    }
    if (value == Active())
        return;
    if (value) {
        // BeforeOpen runs while the state is still dsInactive, so a handler that raises stops the
        // open before anything is built.
        DoBeforeOpen();
        // dsOpening is not announced: the data sources see the dataset open only once it is.
        state_ = dsOpening;
        try {
            OpenCursor(false);
        } catch (...) {
            // Set directly rather than through SetState, so no deUpdateState goes out for an open
            // that never happened.
            state_ = dsInactive;
            // The failure that stopped the open is the one the caller must see; a second one
            // while releasing what was opened would only hide it.
            try {
                CloseCursor();
            } catch (...) {
            }
            throw;
        }
        // SetState announces dsBrowse to the data sources only now, when the cursor and buffers
        // are ready to be read.
        state_ = dsInactive;
        SetState(dsBrowse);
        DoAfterOpen();
        // AfterScroll is skipped on an empty result, since there is no record to have scrolled to.
        if (!IsEmpty())
            DoAfterScroll();
    } else {
        // While the component is being destroyed, BeforeClose and AfterClose are not called.
        bool silent = (ComponentState() & csDestroying) != 0;
        if (!silent)
            DoBeforeClose();
        // The state goes to dsInactive, and the links are told, before CloseCursor frees the
        // buffers. That way no control reads a buffer that is already gone.
        SetState(dsInactive);
        CloseCursor();
        if (!silent)
            DoAfterClose();
    }
}

// With infoQuery only the field definitions are read. No records are fetched, no buffers are sized
// and internalOpenBegun_ stays false.
void TDataSet::OpenCursor(bool infoQuery)
{
    if (infoQuery) {
        InternalInitFieldDefs();
        return;
    }
    // Records whether fields existed before InternalOpen. When none did, the descendant's
    // InternalOpen may create default fields.
    defaultFields_ = fields_.Count() == 0;
    // From here on a failure may leave what InternalOpen built (fields, bindings, buffers of the
    // descendant): CloseCursor then runs InternalClose over it, whatever the cursor says.
    internalOpenBegun_ = true;
    InternalOpen();
    // From here UpdateBufferCount may size the window. Before this it returns at once, because the
    // record layout is not yet known.
    internalOpenComplete_ = true;
    UpdateBufferCount();
    ClearBuffers();
    GetNextRecord();
    // Fills the window from the first record, up to bufferCount_ records.
    GetNextRecords();
    bof_ = true;
    eof_ = recordCount_ == 0;
}

void TDataSet::CloseCursor()
{
    // Read before the flags are cleared: a partly completed InternalOpen must still get its
    // InternalClose even when IsCursorOpen already says false.
    bool open = internalOpenBegun_ || IsCursorOpen();
    internalOpenBegun_ = false;
    internalOpenComplete_ = false;
    Steps steps;
    steps.Run([this] { FreeFieldBuffers(); });
    ClearBuffers();
    // Frees every record buffer, the scratch buffer included, through FreeRecordBuffer.
    SetBufListSize(0);
    if (open)
        steps.Run([this] { InternalClose(); });
    // Back to 0, so the next open's SetBufferCount sees a change and allocates the buffer list
    // again.
    bufferCount_ = 0;
    defaultFields_ = false;
    steps.Finish();
}

// With a cursor open, the definitions are read straight from it. Otherwise an info-only cursor is
// opened and closed around the read, and it is closed on failure too; a second failure during that
// close is dropped so that the first one reaches the caller.
void TDataSet::InitFieldDefs()
{
    if (IsCursorOpen()) {
        InternalInitFieldDefs();
        return;
    }
    try {
        OpenCursor(true);
    } catch (...) {
        try {
            CloseCursor();
        } catch (...) {
        }
        throw;
    }
    CloseCursor();
}

void TDataSet::CheckActive() const
{
    if (!Active())
        DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const
{
    if (Active())
        DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::CheckCanModify()
{
    if (!GetCanModify())
        DatabaseError("Cannot modify a read-only dataset", this);
}

// =============================================================================================
// State and events

void TDataSet::SetState(TDataSetState value)
{
    // Setting the same state sends nothing. Every real change clears modified_ and sends
    // deUpdateState to the data sources.
    if (state_ == value)
        return;
    state_ = value;
    modified_ = false;
    DataEvent(deUpdateState, 0);
}

// Switches state quietly, with no event and no change to modified_. It returns the state to pass
// to RestoreState. modified_ is pushed on a stack, so nested temporary states restore in reverse
// order.
TDataSetState TDataSet::SetTempState(TDataSetState value)
{
    TDataSetState saved = state_;
    tempModified_.push_back(modified_);
    state_ = value;
    return saved;
}

// For example, GetCalcFields in dsEdit saves dsEdit, runs in dsCalcFields, then restores dsEdit
// together with the modified_ value from before.
void TDataSet::RestoreState(TDataSetState value)
{
    state_ = value;
    if (!tempModified_.empty()) {
        modified_ = tempModified_.back();
        tempModified_.pop_back();
    }
}

void TDataSet::DataEvent(TDataEvent event, std::intptr_t info)
{
    switch (event) {
    case deFieldChange: {
        // For deFieldChange, info carries the changed TField pointer.
        auto *field = reinterpret_cast<TField *>(info);
        // Only data and internal-calc fields mark the record modified. Changes to calculated or
        // lookup fields do not count as user edits.
        if (field && (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc))
            modified_ = true;
        // With AutoCalcFields, every field change during edit or insert recalculates the active
        // record's calculated fields.
        if (autoCalcFields_ && calcFieldsSize_ > 0 && (state_ == dsEdit || state_ == dsInsert))
            GetCalcFields(ActiveBuffer());
        if (field)
            field->Change();
        break;
    }
    case dePropertyChange:
        // A changed property of the dataset marks the field definitions as out of date.
        fieldDefs_->SetUpdated(false);
        break;
    default:
        break;
    }
    if (disableCount_ == 0) {
        NotifyDataSources(event, info);
        return;
    }
    // Controls are off. A closing dataset must still switch them off, or they would read a
    // closed dataset; EnableControls tells them the rest.
    if (event == deUpdateState && state_ == dsInactive) {
        inactiveSentWhileDisabled_ = true;
        NotifyDataSources(event, info);
    } else if (event == deLayoutChange)
        enableEvent_ = deLayoutChange;
}

// Iterates over a copy, because a source's handler may detach sources from this dataset. The
// membership check keeps a source that was removed mid-broadcast from being called.
void TDataSet::NotifyDataSources(TDataEvent event, std::intptr_t info)
{
    std::vector<TDataSource *> snapshot = dataSources_;
    for (TDataSource *source : snapshot)
        if (std::find(dataSources_.begin(), dataSources_.end(), source) != dataSources_.end())
            source->DataEvent(event, info);
}

bool TDataSet::Appending()
{
    // True only for a record begun by Append, which flags its buffer bfEOF, and not for one begun
    // by Insert.
    return state_ == dsInsert && recordCount_ > 0 && GetBookmarkFlag(ActiveBuffer()) == bfEOF;
}

void TDataSet::DisableControls()
{
    // Calls nest. Only the outermost call records the state at that moment and resets the event
    // that EnableControls will send.
    if (disableCount_ == 0) {
        disableState_ = state_;
        enableEvent_ = deDataSetChange;
        inactiveSentWhileDisabled_ = false;
    }
    ++disableCount_;
}

// Only the call that brings the count back to 0 notifies, and extra calls at 0 are ignored. For
// example, when a dataset in dsBrowse closes while disabled, dsInactive was already sent and is
// sent again here, and the second broadcast is skipped because the dataset is no longer Active.
void TDataSet::EnableControls()
{
    if (disableCount_ == 0)
        return;
    if (--disableCount_ > 0)
        return;
    if (disableState_ != state_ || inactiveSentWhileDisabled_)
        NotifyDataSources(deUpdateState, 0);
    if (disableState_ != dsInactive && Active())
        NotifyDataSources(enableEvent_, 0);
}

// Follows the chain source → its dataset → that dataset's own data source. It returns true when
// the chain reaches this dataset and false when the chain ends.
bool TDataSet::IsLinkedTo(const TDataSource *dataSource) const
{
    // Bounded: a chain longer than every dataset there could be is a loop.
    for (int steps = 0; dataSource && steps < 10000; ++steps) {
        TDataSet *dataSet = dataSource->DataSet();
        if (!dataSet)
            return false;
        if (dataSet == this)
            return true;
        dataSource = dataSet->GetDataSource();
    }
    // Reached with a non-nil source only after 10000 links, which is taken as a loop back to this
    // dataset.
    return dataSource != nullptr;
}

// =============================================================================================
// Record buffers

TRecordBuffer TDataSet::Buffers(std::int32_t index) const
{
    // Layout of buffers_: entries 0..recordCount_-1 hold the window's records, and the last entry
    // is the scratch buffer. An index outside the list gives nil.
    if (index < 0 || index >= static_cast<std::int32_t>(buffers_.size()))
        return nullptr;
    return buffers_[static_cast<std::size_t>(index)];
}

TRecordBuffer TDataSet::ActiveBuffer() const
{
    return Buffers(activeRecord_);
}

TRecordBuffer TDataSet::TempBuffer() const
{
    // The scratch buffer is always the last entry. It is nil only while no buffers are allocated.
    return buffers_.empty() ? nullptr : buffers_.back();
}

void TDataSet::SetBufListSize(std::int32_t value)
{
    // Shrinking frees buffers from the end. Growing allocates through AllocRecordBuffer, and a nil
    // allocation raises EDatabaseError.
    value = std::max(value, 0);
    auto target = static_cast<std::size_t>(value);
    while (buffers_.size() > target) {
        TRecordBuffer buffer = buffers_.back();
        buffers_.pop_back();
        FreeRecordBuffer(buffer);
    }
    while (buffers_.size() < target) {
        TRecordBuffer buffer = AllocRecordBuffer();
        if (!buffer)
            DatabaseError("Record buffer could not be allocated", this);
        buffers_.push_back(buffer);
    }
    // Records whose buffers went are no longer buffered.
    recordCount_ = std::clamp(recordCount_, 0, std::max(value - 1, 0));
    // -1 means that the cursor's position relative to the window is unknown and must be set again
    // before use.
    if (currentRecord_ >= recordCount_)
        currentRecord_ = -1;
}

void TDataSet::SetBufferCount(std::int32_t value)
{
    // The window always holds at least 1 record, and the list holds one more buffer than the
    // window for scratch.
    value = std::max(value, 1);
    if (value == bufferCount_ && static_cast<std::int32_t>(buffers_.size()) == value + 1)
        return;
    std::int32_t dropped = 0;
    if (value < bufferCount_ && recordCount_ > 0) {
        // Keep the active record in the smaller window: drop records from the front.
        dropped = std::max(0, activeRecord_ - (value - 1));
        if (dropped > 0) {
            // The rotation stays within the buffered records, so the scratch buffer at the end is
            // left in place.
            std::rotate(buffers_.begin(), buffers_.begin() + dropped,
                        buffers_.begin() + recordCount_);
            recordCount_ -= dropped;
            activeRecord_ -= dropped;
            currentRecord_ = currentRecord_ >= dropped ? currentRecord_ - dropped : -1;
        }
        recordCount_ = std::min(recordCount_, value);
    }
    bufferCount_ = value;
    SetBufListSize(value + 1);
    // info carries the number of records that left the front, so the links can shift their view of
    // the window.
    if (dropped > 0)
        NotifyDataSources(deDataSetScroll, dropped);
    // Refilling happens only in browse mode with a window that is not empty and not yet full.
    if (state_ != dsBrowse || recordCount_ == 0 || recordCount_ == bufferCount_)
        return;
    if (!eof_)
        GetNextRecords();
    // Near the end the larger window fills with the records before the first buffered one.
    scrollShift_ = 0;
    // GetPriorRecord lowers scrollShift_ once per record, so the event carries a negative shift
    // for the records added in front.
    GetPriorRecords();
    if (scrollShift_ != 0)
        NotifyDataSources(deDataSetScroll, scrollShift_);
}

void TDataSet::UpdateBufferCount()
{
    if (!internalOpenComplete_)
        return;
    // The window is as large as the largest BufferCount among the links of all attached data
    // sources, and at least 1.
    std::int32_t count = 1;
    for (TDataSource *source : dataSources_)
        for (TDataLink *link : source->links_)
            count = std::max(count, link->BufferCount());
    SetBufferCount(count);
}

void TDataSet::ClearBuffers()
{
    // Only the counters are reset. The buffers stay allocated and their contents are treated as
    // free.
    recordCount_ = 0;
    activeRecord_ = 0;
    currentRecord_ = -1;
    bof_ = true;
    eof_ = true;
}

// Moves the cursor to the record held in the buffer at index. The buffer's bookmark flag picks the
// way: bfCurrent seeks that record, bfBOF goes to the first record and bfEOF to the last.
void TDataSet::SetCurrentRecord(std::int32_t index)
{
    if (currentRecord_ == index)
        return;
    // Not bounds-checked: callers pass an index within the buffer list.
    TRecordBuffer buffer = buffers_[static_cast<std::size_t>(index)];
    switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
        InternalSetToRecord(buffer);
        break;
    case bfBOF:
        InternalFirst();
        break;
    case bfEOF:
        InternalLast();
        break;
    case bfInserted:
        // A record not yet written has no place in the cursor.
        return;
    }
    currentRecord_ = index;
}

void TDataSet::UpdateCursorPos()
{
    // An empty window has no record to place the cursor on.
    if (recordCount_ > 0)
        SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord()
{
    // The cursor goes to the last buffered record first, so that gmNext reads the record after the
    // window.
    if (recordCount_ > 0)
        SetCurrentRecord(recordCount_ - 1);
    bool full = recordCount_ == bufferCount_;
    // With a full window this index is bufferCount_, which is the scratch buffer.
    TRecordBuffer target = buffers_[static_cast<std::size_t>(recordCount_)];
    if (GetRecord(target, gmNext, true) != grOK) {
        // A failed read may have moved the cursor, so its position is marked unknown.
        currentRecord_ = -1;
        return false;
    }
    if (full) {
        // The first record leaves the window; its buffer becomes the scratch buffer.
        std::rotate(buffers_.begin(), buffers_.begin() + 1, buffers_.end());
        activeRecord_ = std::max(activeRecord_ - 1, 0);
        ++scrollShift_;
    } else {
        ++recordCount_;
    }
    currentRecord_ = recordCount_ - 1;
    return true;
}

bool TDataSet::GetPriorRecord()
{
    if (recordCount_ > 0)
        SetCurrentRecord(0);
    // The cursor sits on the first buffered record, and the record before it is read into the
    // scratch buffer.
    TRecordBuffer target = buffers_.back();
    if (GetRecord(target, gmPrior, true) != grOK) {
        currentRecord_ = -1;
        return false;
    }
    // The scratch buffer moves to the front; the last window buffer becomes the scratch (with
    // a full window its record leaves).
    std::rotate(buffers_.begin(), buffers_.end() - 1, buffers_.end());
    if (recordCount_ < bufferCount_)
        ++recordCount_;
    // The active record keeps pointing at the same data, which has moved up one place, clamped to
    // the window.
    activeRecord_ = std::min(activeRecord_ + 1, recordCount_ - 1);
    --scrollShift_;
    currentRecord_ = 0;
    return true;
}

std::int32_t TDataSet::GetNextRecords()
{
    std::int32_t count = 0;
    // Stops at a full window or at the first failed read. The return value counts the records
    // added.
    while (recordCount_ < bufferCount_ && GetNextRecord())
        ++count;
    return count;
}

std::int32_t TDataSet::GetPriorRecords()
{
    std::int32_t count = 0;
    while (recordCount_ < bufferCount_ && GetPriorRecord())
        ++count;
    return count;
}

void TDataSet::InitRecord(TRecordBuffer buffer)
{
    // InternalInitRecord prepares a blank record, calculated fields are cleared, and the buffer is
    // flagged bfInserted, which SetCurrentRecord treats as having no place in the cursor.
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::GetCalcFields(TRecordBuffer buffer)
{
    // Nothing to do without calculated fields or without a buffer. Otherwise the calculation runs
    // in dsCalcFields, and the previous state is restored whether it succeeds or raises.
    if (calcFieldsSize_ <= 0 || !buffer)
        return;
    TDataSetState saved = SetTempState(dsCalcFields);
    try {
        CalculateFields(buffer);
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
}

void TDataSet::CalculateFields(TRecordBuffer buffer)
{
    // calcBuffer_ tells the fields which buffer they read and write during the calculation.
    calcBuffer_ = buffer;
    ClearCalcFields(buffer);
    // Lookup fields are filled first, so OnCalcFields can read them.
    for (TField *field : fields_)
        if (field->FieldKind() == fkLookup)
            CalculateLookup(field);
    DoOnCalcFields();
}

void TDataSet::CalculateLookup(TField *field)
{
    TDataSet *lookup = field->LookupDataSet();
    // The lookup is skipped, leaving the field cleared, when the lookup dataset is missing or
    // closed, or when the field has no key fields.
    if (!lookup || !lookup->Active() || field->KeyFields().empty())
        return;
    std::vector<TField *> keys;
    GetFieldList(keys, field->KeyFields());
    std::vector<Variant> values;
    for (TField *key : keys) {
        // Any null key leaves the field without a value.
        if (key->IsNull())
            return;
        values.push_back(key->Value());
    }
    // One key is passed as a scalar and several as an array, the two shapes that RecordMatches
    // accepts.
    Variant keyValues = values.size() == 1 ? values[0] : Variant::FromArray(values);
    // A lookup among this dataset's own records calculates the record it finds in a buffer of
    // its own; the value found belongs to the record being calculated here.
    const TRecordBuffer calculating = calcBuffer_;
    Variant result;
    try {
        result = lookup->Lookup(field->LookupKeyFields(), keyValues, field->LookupResultField());
    } catch (...) {
        calcBuffer_ = calculating;
        throw;
    }
    calcBuffer_ = calculating;
    // A clear result leaves the field as ClearCalcFields left it.
    if (!result.IsClear())
        field->SetValue(result);
}

bool TDataSet::BookmarkAvailable() const
{
    // A bookmark needs an open dataset with buffered records, a bookmark size set by the
    // descendant, and a state in which the active buffer holds a real record.
    return Active() && recordCount_ > 0 && bookmarkSize_ > 0 && ActiveBuffer() &&
           (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert ||
            state_ == dsCalcFields || state_ == dsFilter);
}

// =============================================================================================
// Navigation

void TDataSet::First()
{
    // Any pending edit is posted or cancelled first, then BeforeScroll runs before the window is
    // dropped.
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
    } catch (...) {
        // After a failure the flags and the controls are still brought in line with whatever was
        // buffered, and then the exception goes on. AfterScroll runs only after a success.
        bof_ = true;
        eof_ = recordCount_ == 0;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    bof_ = true;
    eof_ = recordCount_ == 0;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Last()
{
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    // The cursor was placed by InternalLast, so the window was filled backwards and the active
    // record is the last one buffered, or 0 when the window is empty.
    auto finish = [this] {
        eof_ = true;
        bof_ = recordCount_ == 0;
        activeRecord_ = std::max(recordCount_ - 1, 0);
        DataEvent(deDataSetChange, 0);
    };
    try {
        InternalLast();
        GetPriorRecord();
        GetPriorRecords();
    } catch (...) {
        finish();
        throw;
    }
    finish();
    DoAfterScroll();
}

// Returns the signed number of records actually moved. For example, with 3 buffered, activeRecord_
// 1 and one more record past the window: the first step stays inside the window, the second
// fetches that record, the third fetch fails and sets eof_, and the result is 2.
std::int32_t TDataSet::MoveBy(std::int32_t distance)
{
    CheckBrowseMode();
    std::int32_t moved = 0;
    DoBeforeScroll();
    // Moving forward at eof_, backward at bof_, or by 0 moves nothing and returns 0, although
    // BeforeScroll has already run.
    if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
        bof_ = false;
        eof_ = false;
        // Counts how far the window itself shifted through fetches. The scroll event passes this
        // value to the links.
        scrollShift_ = 0;
        auto finish = [this] {
            if (recordCount_ == 0)
                bof_ = eof_ = true;
            DataEvent(deDataSetScroll, scrollShift_);
        };
        try {
            while (distance > 0) {
                // A step within the window only changes activeRecord_. Only at the window's edge
                // is a record fetched.
                if (activeRecord_ < recordCount_ - 1) {
                    ++activeRecord_;
                } else if (GetNextRecord()) {
                    // A fetch into a full window has already lowered activeRecord_, so it is set
                    // again to the new last record.
                    activeRecord_ = recordCount_ - 1;
                } else {
                    eof_ = true;
                    break;
                }
                --distance;
                ++moved;
            }
            while (distance < 0) {
                if (activeRecord_ > 0) {
                    --activeRecord_;
                } else if (GetPriorRecord()) {
                    activeRecord_ = 0;
                } else {
                    bof_ = true;
                    break;
                }
                ++distance;
                --moved;
            }
        } catch (...) {
            finish();
            throw;
        }
        finish();
        DoAfterScroll();
    }
    return moved;
}

void TDataSet::Resync(TResyncModes mode)
{
    // No buffers means no open cursor, so there is nothing to resync.
    if (buffers_.empty())
        return;
    TRecordBuffer scratch = buffers_.back();
    // rmExact insists on the cursor's own record and raises when it is gone. Without it, the next
    // or prior record is accepted, and if none exists the window is emptied.
    if (mode & rmExact) {
        CursorPosChanged();
        if (GetRecord(scratch, gmCurrent, true) != grOK)
            DatabaseError("Record not found or changed by another user", this);
    } else if (GetRecord(scratch, gmCurrent, false) != grOK &&
               GetRecord(scratch, gmNext, false) != grOK &&
               GetRecord(scratch, gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange, 0);
        return;
    }
    // The number of records to keep before the active one. With rmCenter and bufferCount_ 5 that
    // is 2; otherwise the active record keeps its place, capped to the window.
    std::int32_t before =
        (mode & rmCenter) ? (bufferCount_ - 1) / 2 : std::min(activeRecord_, bufferCount_ - 1);
    // The cursor's record becomes the only buffered one; the window fills around it.
    std::swap(buffers_.front(), buffers_.back());
    recordCount_ = 1;
    activeRecord_ = 0;
    currentRecord_ = 0;
    bof_ = false;
    eof_ = false;
    // Each GetPriorRecord raises activeRecord_ by one, so this fills in front until the active
    // record sits at 'before'.
    while (activeRecord_ < before && GetPriorRecord()) {
    }
    GetNextRecords();
    // If the forward fill ran out near the end, the window is filled further from the front.
    GetPriorRecords();
    DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh()
{
    CheckBrowseMode();
    DoBeforeRefresh();
    // The cursor is put on the active record first, so that Resync finds that record again after
    // InternalRefresh.
    UpdateCursorPos();
    InternalRefresh();
    Resync(0);
    DoAfterRefresh();
}

std::int32_t TDataSet::RecordCount()
{
    // The count comes from the descendant's GetRecordCount, after the check that the dataset is
    // open.
    CheckActive();
    return GetRecordCount();
}

std::int32_t TDataSet::RecNo()
{
    return GetRecNo();
}

bool TDataSet::FindFirst()
{
    // Each Find method keeps its result in found_ as well as returning it.
    found_ = FindRecord(true, true);
    return found_;
}

bool TDataSet::FindLast()
{
    found_ = FindRecord(true, false);
    return found_;
}

bool TDataSet::FindNext()
{
    found_ = FindRecord(false, true);
    return found_;
}

bool TDataSet::FindPrior()
{
    found_ = FindRecord(false, false);
    return found_;
}

bool TDataSet::RecordMatches(const std::vector<TField *> &fields, const Variant &values,
                             TLocateOptions options) const
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        TField *field = fields[i];
        // A single field with a non-array value takes the value whole. Otherwise field i is
        // compared with item i of the array.
        const Variant &key = fields.size() == 1 && !values.IsArray()
                                 ? values
                                 : values.Item(static_cast<std::int32_t>(i));
        // A clear key matches only a null field, and a null field matches only a clear key.
        if (key.IsClear()) {
            if (!field->IsNull())
                return false;
            continue;
        }
        if (field->IsNull())
            return false;
        try {
            if (IsTextType(field->DataType())) {
                std::string text = field->AsString();
                std::string wanted = key.AsString();
                // loPartialKey acts on the last key field only. For example, "Smith" is cut to
                // "Sm" for the wanted value "Sm" and so matches.
                if ((options & loPartialKey) && i + 1 == fields.size() &&
                    text.size() > wanted.size())
                    text.resize(wanted.size());
                bool same = (options & loCaseInsensitive) ? AnsiCompareText(text, wanted) == 0
                                                          : text == wanted;
                if (!same)
                    return false;
            } else if (field->DataType() == ftBoolean) {
                if (field->AsBoolean() != key.AsBoolean())
                    return false;
            } else if (field->DataType() == ftDate || field->DataType() == ftTime ||
                       field->DataType() == ftDateTime) {
                // Date and time values match within half a millisecond. MSecsPerDay turns that
                // into a fraction of a day.
                if (std::fabs(field->AsDateTime() - key.AsDateTime()) > 0.5 / MSecsPerDay)
                    return false;
            } else if (field->DataType() == ftBytes || field->DataType() == ftVarBytes) {
                if (field->AsString() != key.AsString())
                    return false;
            } else if (field->AsFloat() != key.AsFloat()) {
                return false;
            }
        } catch (const EConvertError &) {
            return false;
        } catch (const EVariantError &) {
            return false;
        }
    }
    return true;
}

// Scans from the first record with controls disabled. When found, the dataset stays on the match;
// otherwise it goes back to where it was, if a bookmark could be taken. An unknown key field
// raises from GetFieldList before anything moves.
bool TDataSet::Locate(const std::string &keyFields, const Variant &keyValues,
                      TLocateOptions options)
{
    CheckBrowseMode();
    std::vector<TField *> fields;
    GetFieldList(fields, keyFields);
    TBookmark start = GetBookmark();
    bool found = false;
    DisableControls();
    try {
        First();
        while (!eof_ && !found) {
            found = RecordMatches(fields, keyValues, options);
            if (!found)
                Next();
        }
        if (!found && !start.empty())
            GotoBookmark(start);
    } catch (...) {
        // Controls are enabled again on every path, so a failure does not leave the data sources
        // muted.
        EnableControls();
        throw;
    }
    EnableControls();
    return found;
}

// Like Locate, but case-sensitive whole-key matching, always back at the starting record
// afterwards. It gives Null when nothing matches, and one value or an array of values when a
// record does, depending on how many result fields are named.
Variant TDataSet::Lookup(const std::string &keyFields, const Variant &keyValues,
                         const std::string &resultFields)
{
    CheckBrowseMode();
    std::vector<TField *> fields;
    GetFieldList(fields, keyFields);
    TBookmark start = GetBookmark();
    Variant result = Variant::Null();
    DisableControls();
    try {
        First();
        while (!eof_) {
            if (RecordMatches(fields, keyValues, 0)) {
                result = FieldValues(resultFields);
                break;
            }
            Next();
        }
        if (!start.empty())
            GotoBookmark(start);
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
    return result;
}

// =============================================================================================
// Bookmarks

TBookmark TDataSet::GetBookmark()
{
    TBookmark bookmark;
    if (BookmarkAvailable()) {
        // The bookmark is bookmarkSize_ bytes filled by GetBookmarkData. When no bookmark is
        // available it is empty.
        bookmark.resize(static_cast<std::size_t>(bookmarkSize_));
        GetBookmarkData(ActiveBuffer(), bookmark.data());
    }
    return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark &bookmark)
{
    // An empty bookmark is ignored silently, which is what GetBookmark returns when none was
    // available.
    if (bookmark.empty())
        return;
    // The descendant reads a bookmark of its own size; one taken under another layout (a
    // table's other index) is shorter or longer than that.
    if (bookmark.size() != static_cast<std::size_t>(bookmarkSize_))
        DatabaseError("Invalid bookmark", this);
    CheckBrowseMode();
    DoBeforeScroll();
    // The descendant positions its cursor first. Resync then rebuilds the window centered on that
    // exact record and raises if the record has gone.
    InternalGotoBookmark(bookmark.data());
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark &)
{
    // The base has no way to check a bookmark, so it reports every bookmark as invalid.
    return false;
}

std::int32_t TDataSet::CompareBookmarks(const TBookmark &, const TBookmark &)
{
    // The base treats any two bookmarks as equal.
    return 0;
}

// =============================================================================================
// Editing

void TDataSet::CheckOperation(const std::function<void()> &operation,
                              const TDataSetErrorEvent &errorEvent)
{
    // The operation runs again until it succeeds. daFail rethrows the error, and daAbort calls
    // Abort. Any other action the handler sets (with no handler the action is daFail) starts a new
    // attempt. Only EDatabaseError reaches the handler; other exceptions go straight through.
    for (;;) {
        try {
            // Every attempt starts with the cursor on the active record: the operation acts on
            // the cursor's record, and a handler (or anything before) may have moved it.
            UpdateCursorPos();
            operation();
            return;
        } catch (EDatabaseError &error) {
            TDataAction action = daFail;
            if (errorEvent)
                errorEvent(this, error, action);
            if (action == daFail)
                throw;
            if (action == daAbort)
                Abort();
        }
    }
}

void TDataSet::FreeFieldBuffers()
{
    Steps steps;
    // Each field's buffers are released, and the steps continue past a field whose release fails.
    for (TField *field : fields_)
        steps.Run([field] { field->FreeBuffers(); });
    steps.Finish();
}

void TDataSet::Edit()
{
    if (state_ == dsEdit || state_ == dsInsert)
        return;
    // An empty dataset has no record to edit, so Edit begins an insert instead.
    if (recordCount_ == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeEdit();
    // A failing InternalEdit may be retried or aborted through OnEditError. If it finally fails,
    // the state stays dsBrowse and AfterEdit does not run.
    CheckOperation([this] { InternalEdit(); }, OnEditError);
    // The calculated fields are computed before the switch to dsEdit, so the controls see them
    // when told of the new state.
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange, 0);
    DoAfterEdit();
}

// The shared start of Insert and Append: post or cancel any pending edit, check that the dataset
// can be modified, then BeforeInsert and BeforeScroll.
void TDataSet::BeginInsertAppend()
{
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeInsert();
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend()
{
    // dsInsert is set before OnNewRecord, so the handler can assign field values.
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        // The new record is dropped again as if it had never been begun.
        DropInsertedBuffer();
        Steps steps;
        steps.Run([this] { FreeFieldBuffers(); });
        SetState(dsBrowse);
        steps.Run([this] {
            UpdateCursorPos();
            Resync(0);
        });
        throw;
    }
    // Values set by OnNewRecord are defaults, not changes of the user's.
    modified_ = false;
    // Controls are told of the whole window, since a new record was placed among the buffered
    // ones.
    DataEvent(deDataSetChange, 0);
    DoAfterInsert();
    DoAfterScroll();
}

void TDataSet::Insert()
{
    BeginInsertAppend();
    bool empty = recordCount_ == 0;
    TBookmark before;
    // The active record's bookmark is kept only when that buffer holds a real record (bfCurrent).
    // The new record takes it over to mark where it goes.
    if (!empty && bookmarkSize_ > 0 && GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
        before.resize(static_cast<std::size_t>(bookmarkSize_));
        GetBookmarkData(ActiveBuffer(), before.data());
    }
    if (empty) {
        ClearBuffers();
        recordCount_ = 1;
    } else {
        // The scratch buffer moves in at the active place; with a full window the last record
        // falls out.
        std::rotate(buffers_.begin() + activeRecord_, buffers_.end() - 1, buffers_.end());
        if (recordCount_ < bufferCount_)
            ++recordCount_;
    }
    // Insert and Append call CursorPosChanged before InternalInsert.
    CursorPosChanged();
    InternalInsert();
    InitRecord(ActiveBuffer());
    if (empty)
        SetBookmarkFlag(ActiveBuffer(), bfBOF);
    else if (!before.empty())
        SetBookmarkData(ActiveBuffer(), before.data());
    bof_ = false;
    eof_ = false;
    EndInsertAppend();
}

void TDataSet::Append()
{
    BeginInsertAppend();
    // Append drops the window and rebuilds it around a new record at its end.
    ClearBuffers();
    TRecordBuffer buffer = buffers_.front();
    InitRecord(buffer);
    // Marked as standing after the last record, so that positioning on it goes to the end.
    SetBookmarkFlag(buffer, bfEOF);
    recordCount_ = 1;
    bof_ = false;
    GetPriorRecords();
    activeRecord_ = recordCount_ - 1;
    InternalInsert();
    eof_ = true;
    EndInsertAppend();
}

// Removes the active buffer from the window. The rotation moves it to the end as the new scratch.
// For example, with active 1, [A,N,B,S] becomes [A,B,S,N].
void TDataSet::DropInsertedBuffer()
{
    if (recordCount_ == 0)
        return;
    std::rotate(buffers_.begin() + activeRecord_, buffers_.begin() + activeRecord_ + 1,
                buffers_.end());
    --recordCount_;
    // If the dropped record was the last one, the active record moves to the new last, or to 0
    // when the window is empty.
    if (activeRecord_ >= recordCount_)
        activeRecord_ = std::max(recordCount_ - 1, 0);
    CursorPosChanged();
}

void TDataSet::Post()
{
    // UpdateRecord raises outside edit, insert and dsSetKey. In dsSetKey, Post stops after the
    // links have handed over their values.
    UpdateRecord();
    if (state_ != dsEdit && state_ != dsInsert)
        return;
    // deCheckBrowseMode lets the links hand over pending values before BeforePost runs.
    DataEvent(deCheckBrowseMode, 0);
    DoBeforePost();
    CheckOperation([this] { InternalPost(); }, OnPostError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    // The window is rebuilt around the cursor, whose record may have changed place after
    // InternalPost.
    Resync(0);
    DoAfterPost();
}

void TDataSet::Cancel()
{
    if (state_ != dsEdit && state_ != dsInsert)
        return;
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeCancel();
    // An edited record needs the cursor on it before InternalCancel. An inserted one is cancelled
    // first, then its buffer is dropped and the cursor goes back to the active record.
    bool inserting = state_ == dsInsert;
    if (!inserting)
        UpdateCursorPos();
    InternalCancel();
    if (inserting) {
        DropInsertedBuffer();
        UpdateCursorPos();
    }
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    DoAfterCancel();
}

void TDataSet::Delete()
{
    CheckActive();
    // Deleting a record that was never written, or a key being entered, just cancels it.
    if (state_ == dsInsert || state_ == dsSetKey) {
        Cancel();
        return;
    }
    if (recordCount_ == 0)
        DatabaseError("Cannot perform this operation on an empty dataset", this);
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeDelete();
    DoBeforeScroll();
    // OnDeleteError may retry or abort a failing InternalDelete. After success, Resync rebuilds
    // the window without the deleted record.
    CheckOperation([this] { InternalDelete(); }, OnDeleteError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    DoAfterDelete();
    DoAfterScroll();
}

void TDataSet::CheckBrowseMode()
{
    CheckActive();
    DataEvent(deCheckBrowseMode, 0);
    // An edit or insert is posted if modified, and cancelled otherwise, so an untouched new record
    // disappears. A key in dsSetKey goes to Post.
    switch (state_) {
    case dsEdit:
    case dsInsert:
        UpdateRecord();
        if (modified_)
            Post();
        else
            Cancel();
        break;
    case dsSetKey:
        Post();
        break;
    default:
        break;
    }
}

void TDataSet::UpdateRecord()
{
    if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey)
        DatabaseError("Dataset not in edit or insert mode", this);
    // deUpdateRecord asks the links to write their controls' values into the fields.
    DataEvent(deUpdateRecord, 0);
}

void TDataSet::ClearFields()
{
    if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey)
        DatabaseError("Dataset not in edit or insert mode", this);
    DataEvent(deCheckBrowseMode, 0);
    FreeFieldBuffers();
    // The active buffer is blanked by InternalInitRecord, and calculated fields are recomputed
    // except while a key is being entered.
    InternalInitRecord(ActiveBuffer());
    if (state_ != dsSetKey)
        GetCalcFields(ActiveBuffer());
    DataEvent(deRecordChange, 0);
}

void TDataSet::SetFields(const std::vector<Variant> &values)
{
    if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey)
        DatabaseError("Dataset not in edit or insert mode", this);
    // Values beyond the field count are ignored, and an Empty value leaves its field as it is. Any
    // other value, Null included, is assigned to the field at the same position.
    auto count = std::min<std::size_t>(values.size(), static_cast<std::size_t>(FieldCount()));
    for (std::size_t i = 0; i < count; ++i)
        if (!values[i].IsEmpty())
            fields_[static_cast<std::int32_t>(i)]->SetValue(values[i]);
}

void TDataSet::AppendRecord(const std::vector<Variant> &values)
{
    // Append then SetFields then Post, as one call. The same holds for InsertRecord with Insert.
    Append();
    SetFields(values);
    Post();
}

void TDataSet::InsertRecord(const std::vector<Variant> &values)
{
    Insert();
    SetFields(values);
    Post();
}

void TDataSet::InternalPost()
{
    for (TField *field : fields_) {
        // Only writable data fields that are required and null stop the post. The field's control
        // gets the focus before the error is raised.
        if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData &&
            field->IsNull()) {
            field->FocusControl();
            DatabaseErrorFmt("Field '%s' must have a value", {field->DisplayName()}, this);
        }
    }
}

void TDataSet::InternalDelete()
{
    // The base supports neither deleting nor adding records: both raise.
    DatabaseError("Records cannot be deleted from this dataset", this);
}

void TDataSet::InternalAddRecord(TRecordBuffer, bool)
{
    DatabaseError("Records cannot be added to this dataset", this);
}

// =============================================================================================
// Fields

TField *TDataSet::FieldByName(std::string_view name) const
{
    // The dataset's name lookup that raises: an unknown name gives EDatabaseError "Field '<name>'
    // not found".
    TField *field = fields_.FindField(name);
    if (!field)
        DatabaseErrorFmt("Field '%s' not found", {name}, this);
    return field;
}

void TDataSet::GetFieldList(std::vector<TField *> &list, std::string_view names) const
{
    // Fields are appended to list without clearing it, in the order named, and the first unknown
    // name raises.
    for (const std::string &name : SplitNames(names))
        list.push_back(FieldByName(name));
}

std::vector<std::string> TDataSet::GetFieldNames() const
{
    std::vector<std::string> names;
    // Names of the existing fields, or of the definitions when no field exists yet.
    if (fields_.Count() > 0) {
        for (TField *field : fields_)
            names.push_back(field->FieldName());
    } else {
        for (std::int32_t i = 0; i < fieldDefs_->Count(); ++i)
            names.push_back(fieldDefs_->Items(i)->Name());
    }
    return names;
}

Variant TDataSet::FieldValues(std::string_view names) const
{
    std::vector<TField *> list;
    GetFieldList(list, names);
    // One name gives the field's own value, and several give an array in the order named.
    if (list.size() == 1)
        return list[0]->Value();
    std::vector<Variant> values;
    for (TField *field : list)
        values.push_back(field->Value());
    return Variant::FromArray(std::move(values));
}

void TDataSet::SetFieldValues(std::string_view name, const Variant &value)
{
    FieldByName(name)->SetValue(value);
}

void TDataSet::BindFields(bool binding)
{
    // calcFieldsSize_ is rebuilt from 0 on every call.
    calcFieldsSize_ = 0;
    for (TField *field : fields_) {
        if (!binding) {
            // Unbinding gives every field number 0 and offset 0.
            field->fieldNo_ = 0;
            field->offset_ = 0;
            continue;
        }
        if (field->FieldKind() == fkData) {
            TFieldDef *def = fieldDefs_->Find(field->FieldName());
            if (!CompatibleTypes(field->DataType(), def->DataType()))
                DatabaseErrorFmt("Type mismatch for field '%s', expecting: %s actual: %s",
                                 {field->DisplayName(), FieldTypeName(field->DataType()),
                                  FieldTypeName(def->DataType())},
                                 this);
            // A descendant lays its records out by the definitions; a field of another size
            // would read and write past its place.
            bool sized = def->DataType() == ftString || def->DataType() == ftFixedChar ||
                         def->DataType() == ftWideString || def->DataType() == ftGuid ||
                         def->DataType() == ftBytes || def->DataType() == ftVarBytes;
            // Only the text and byte types carry their size in the record, so only their sizes are
            // compared.
            if (sized && field->Size() != def->Size())
                DatabaseErrorFmt("Size mismatch for field '%s', expecting: %d actual: %d",
                                 {field->DisplayName(), field->Size(), def->Size()}, this);
            field->fieldNo_ = def->FieldNo();
            field->offset_ = 0;
        } else {
            field->fieldNo_ = -1;
            // Fields that are not data fields are laid out one after another in the calculated
            // area. Each takes DataSize()+1 bytes: for example, sizes 4 and 8 give offsets 0 and 5
            // and a calcFieldsSize_ of 14.
            field->offset_ = calcFieldsSize_;
            calcFieldsSize_ += field->DataSize() + 1;
        }
    }
}

void TDataSet::CreateFields()
{
    for (std::int32_t i = 0; i < fieldDefs_->Count(); ++i) {
        TFieldDef *def = fieldDefs_->Items(i);
        // A definition of unknown type is skipped, and so is a name that already has a field.
        // Existing fields are kept and never duplicated.
        if (def->DataType() != ftUnknown && !fields_.FindField(def->Name()))
            def->CreateField(this);
    }
}

void TDataSet::DestroyFields()
{
    // Iterates over a copy, because freeing a field may remove it from fields_. Fields are freed
    // last to first, and every Free runs even when one fails.
    std::vector<TField *> list = fields_.list_;
    Steps steps;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        steps.Run([field = *it] { field->Free(); });
    steps.Finish();
}

bool TDataSet::GetFieldData(TField *, void *)
{
    // The base holds no field data, so every read reports no value.
    return false;
}

void TDataSet::SetFieldData(TField *field, const void *)
{
    DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()}, this);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField *field, TBlobStreamMode)
{
    // DatabaseErrorFmt always throws, so the function never reaches its end without returning.
    DatabaseErrorFmt("Field '%s' has no BLOB access", {field->DisplayName()}, this);
}

// =============================================================================================
// Filters

void TDataSet::SetFiltered(bool value)
{
    // Each filter setter only stores its value. Applying the filter, if anything applies it, is
    // left to descendants through overrides of these setters.
    filtered_ = value;
}

void TDataSet::SetFilterOptions(TFilterOptions value)
{
    filterOptions_ = value;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent value)
{
    onFilterRecord_ = std::move(value);
}

void TDataSet::SetFilterText(const std::string &value)
{
    filterText_ = value;
}

// =============================================================================================
// Filter fields

TFilterField TDataSetFilterFields::Describe(const TField &field)
{
    TFilterField described;
    described.Name = field.FieldName();
    described.FieldNo = field.FieldNo();
    described.DataType = field.DataType();
    // Size is the field's DataSize, the bytes its value takes, not its declared Size.
    described.Size = field.DataSize();
    return described;
}

bool TDataSetFilterFields::FindField(std::string_view name, TFilterField &field) const
{
    TField *found = dataSet_.FindField(name);
    // Only data fields bound to a positive field number can be filtered on. For any other name,
    // field is left untouched and false is returned.
    if (!found || found->FieldKind() != fkData || found->FieldNo() <= 0)
        return false;
    field = Describe(*found);
    return true;
}

// =============================================================================================
// Events

void TDataSet::DoOnNewRecord()
{
    // Each event runs only when a handler is assigned.
    if (OnNewRecord)
        OnNewRecord(this);
}

// Defines Do<Name> for each event below, calling the handler of the same name with this dataset
// when one is assigned.
#define QUVARO_DATASET_EVENT(Name)                                                                 \
    void TDataSet::Do##Name()                                                                      \
    {                                                                                              \
        if (Name)                                                                                  \
            Name(this);                                                                            \
    }
QUVARO_DATASET_EVENT(BeforeOpen)
QUVARO_DATASET_EVENT(AfterOpen)
QUVARO_DATASET_EVENT(BeforeClose)
QUVARO_DATASET_EVENT(AfterClose)
QUVARO_DATASET_EVENT(BeforeInsert)
QUVARO_DATASET_EVENT(AfterInsert)
QUVARO_DATASET_EVENT(BeforeEdit)
QUVARO_DATASET_EVENT(AfterEdit)
QUVARO_DATASET_EVENT(BeforePost)
QUVARO_DATASET_EVENT(AfterPost)
QUVARO_DATASET_EVENT(BeforeCancel)
QUVARO_DATASET_EVENT(AfterCancel)
QUVARO_DATASET_EVENT(BeforeDelete)
QUVARO_DATASET_EVENT(AfterDelete)
QUVARO_DATASET_EVENT(BeforeScroll)
QUVARO_DATASET_EVENT(AfterScroll)
QUVARO_DATASET_EVENT(BeforeRefresh)
QUVARO_DATASET_EVENT(AfterRefresh)
#undef QUVARO_DATASET_EVENT

void TDataSet::DoOnCalcFields()
{
    // Called by CalculateFields after the lookup fields are filled, while the state is
    // dsCalcFields.
    if (OnCalcFields)
        OnCalcFields(this);
}
