// The filter properties of a Skerry dataset, searching under its filter, and the filter a
// Locate scans under.
#include "skdbdset.h"

#include <vector>

namespace {

// A key value as the filter builder takes constants.
TFilterValue FilterValueOf(const Variant &value)
{
    // Maps each Variant type to a builder constant: Empty and Null both give a null constant,
    // Currency goes as a float like Float, and any type not listed goes through AsString.
    switch (value.Type()) {
    case TVarType::Empty:
    case TVarType::Null:
        return TFilterValue::Null();
    case TVarType::Boolean:
        return TFilterValue::Bool(value.AsBoolean());
    case TVarType::Integer:
        return TFilterValue::Int(value.AsInt64());
    case TVarType::Float:
    case TVarType::Currency:
        return TFilterValue::Float(value.AsFloat());
    case TVarType::Date:
        return TFilterValue::DateTime(value.AsDateTime());
    case TVarType::Bytes: {
        // The bytes become a string of the same length, one char per byte, with no conversion of
        // encoding.
        const std::vector<std::uint8_t> bytes = value.AsBytes();
        return TFilterValue::Str(std::string(bytes.begin(), bytes.end()));
    }
    default:
        return TFilterValue::Str(value.AsString());
    }
}

} // namespace

// =============================================================================================
// Filter properties

void TskDataSet::SetFilterEval(TskFilterEvaluationType value)
{
    // Each of these setters passes the present values of the other three settings, so
    // SetFilterParams sees one change and returns at once when the new value equals the present
    // one.
    SetFilterParams(Filter(), FilterOptions(), filterTimeout_, value);
}

void TskDataSet::SetFilterTimeout(std::uint32_t value)
{
    SetFilterParams(Filter(), FilterOptions(), value, filterEval_);
}

void TskDataSet::SetFilterText(const std::string &value)
{
    SetFilterParams(value, FilterOptions(), filterTimeout_, filterEval_);
    // Filtering by the OnFilterRecord handler alone goes on without a text.
    if (value.empty() && Filtered() && !OnFilterRecord())
        SetFiltered(false);
}

void TskDataSet::SetFilterOptions(TFilterOptions value)
{
    SetFilterParams(Filter(), value, filterTimeout_, filterEval_);
}

void TskDataSet::SetFilterParams(const std::string &text, TFilterOptions options,
                                 std::uint32_t timeout, TskFilterEvaluationType eval)
{
    // Returns before CheckBrowseMode and before any filter is dropped or rebuilt, so setting an
    // unchanged value neither ends an edit nor moves to the first record.
    if (text == Filter() && options == FilterOptions() && timeout == filterTimeout_ &&
        eval == filterEval_)
        return;
    // A closed dataset only records the settings: there is no browse-mode check and no filter
    // handle is touched.
    if (!Active()) {
        TDataSet::SetFilterText(text);
        TDataSet::SetFilterOptions(options);
        filterEval_ = eval;
        filterTimeout_ = timeout;
        return;
    }
    // A pending edit or insert is ended before any filter changes under the record.
    CheckBrowseMode();
    // The old mode decides what is taken down: a local expression filter is dropped and its handle
    // cleared, and leaving server mode for local clears the server's filter. Server to server
    // removes nothing here; the new text reaches the server through ActivateFilters below, and
    // only while Filtered.
    if (filterEval_ == skeLocal) {
        if (exprFilterHandle_)
            Check(DropFilter(exprFilterHandle_));
        exprFilterHandle_ = nullptr;
    } else if (eval == skeLocal) {
        ClearServerFilter();
    }
    // Stored before the filter is rebuilt, because AddExpressionFilter and ActivateFilters are
    // given no mode or timeout of their own.
    filterEval_ = eval;
    filterTimeout_ = timeout;
    TDataSet::SetFilterText(text);
    // The options in force before the filter is made: a server filter is made from them.
    TDataSet::SetFilterOptions(options);
    // In local mode the expression filter is built even while not Filtered and is activated only
    // when Filtered; an empty text builds none.
    if (eval == skeLocal) {
        if (!text.empty()) {
            AddExpressionFilter(text, options);
            if (Filtered())
                Check(ActivateFilter(exprFilterHandle_));
        }
    } else if (Filtered()) {
        // A new text, or none (the server's filter then goes).
        ActivateFilters();
    }
    // The records shown may have changed, so a filtered dataset goes back to its first record.
    if (Filtered())
        First();
}

void TskDataSet::SetFiltered(bool value)
{
    if (!Active()) {
        TDataSet::SetFiltered(value);
        return;
    }
    CheckBrowseMode();
    // Checked after CheckBrowseMode, so setting the present value still ends a pending edit.
    if (value == Filtered())
        return;
    // Turning the filter off, or on with filterResync_ set, puts the cursor at the start first and
    // calls First afterwards; turning it on otherwise leaves the cursor where it is.
    const bool restart = !value || filterResync_;
    if (restart)
        InternalFirst();
    try {
        if (value)
            ActivateFilters();
        else
            DeactivateFilters();
    } catch (...) {
        // A filter text the parser refuses: the table stays as it was, and its cursor, moved to
        // the start, is put back on the active record before the next move.
        if (restart)
            CursorPosChanged();
        // The base Filtered flag is never set on this path, so Filtered keeps its old value.
        throw;
    }
    TDataSet::SetFiltered(value);
    if (restart)
        First();
}

// A handler is taken as a new one each time it is set: handlers cannot be compared.
void TskDataSet::SetOnFilterRecord(TFilterRecordEvent value)
{
    if (!Active()) {
        TDataSet::SetOnFilterRecord(std::move(value));
        return;
    }
    CheckBrowseMode();
    // The old callback filter is dropped whatever the new handler is, even one equal to it.
    if (callbackFilterHandle_)
        Check(DropFilter(callbackFilterHandle_));
    callbackFilterHandle_ = nullptr;
    // Read before the handler is moved into the base, after which value no longer holds it.
    const bool assigned = static_cast<bool>(value);
    TDataSet::SetOnFilterRecord(std::move(value));
    if (assigned) {
        // The callback filter is added even while not Filtered and activated only when Filtered;
        // an empty handler adds none.
        AddRecordCallbackFilter();
        if (Filtered())
            Check(ActivateFilter(callbackFilterHandle_));
    }
    if (Filtered())
        First();
}

// =============================================================================================
// Searching

bool TskDataSet::FindRecord(bool restart, bool goForward)
{
    // The search starts from the active record: UpdateCursorPos puts the server cursor on it, and
    // CursorPosChanged marks the buffers as no longer matching a cursor the search is about to
    // move.
    CheckBrowseMode();
    DoBeforeScroll();
    SetFound(false);
    UpdateCursorPos();
    CursorPosChanged();
    // When Filtered is False the filters are switched on for this search alone and off again on
    // every path, so with the text "A = 1" and Filtered False the search still stops only at a
    // record whose A is 1.
    const bool temporary = !Filtered();
    if (temporary)
        ActivateFilters();
    bool found = false;
    try {
        if (goForward) {
            if (restart)
                InternalFirst();
            found = GetNextRecordFiltered(nullptr) == 0;
        } else {
            // A backward restart begins past the last record, so the prior read lands on the last
            // visible one.
            if (restart)
                Check(ServerEngine()->CursorSetToEnd(CursorID()));
            found = GetPriorRecordFiltered(nullptr) == 0;
        }
    } catch (...) {
        if (temporary)
            DeactivateFilters();
        throw;
    }
    if (temporary)
        DeactivateFilters();
    // On a miss nothing is resynced and no after-scroll event fires; the cursor stays marked as
    // moved.
    if (found) {
        Resync(rmExact | rmCenter);
        DoAfterScroll();
    }
    return found;
}

// =============================================================================================
// Server filter override and the Locate filter

TskResult TskDataSet::OverrideServerFilter(std::span<const std::uint8_t> expression,
                                           std::int32_t timeout, TskCursorID cursor)
{
    // An empty expression is replaced by EmptyFilterExpression's bytes; that vector lives until
    // the call returns, since only its data pointer is passed. A zero cursor means the dataset's
    // own.
    const std::vector<std::uint8_t> empty = EmptyFilterExpression();
    return ServerEngine()->CursorOverrideFilter(
        cursor ? cursor : CursorID(), expression.empty() ? empty.data() : expression.data(),
        timeout);
}

TskResult TskDataSet::RestoreServerFilter(TskCursorID cursor)
{
    return ServerEngine()->CursorRestoreFilter(cursor ? cursor : CursorID());
}

// With server evaluation the user's filter is the cursor's server filter, which the Locate
// override replaces, so its text is parsed against this dataset's fields with the present options
// and ANDed to the condition. A null condition yields the parsed tree alone; a text that parses to
// nothing leaves the condition unchanged.
TExprNode *TskDataSet::JoinServerFilter(TFilterExpr &builder, TExprNode *condition)
{
    if (filterEval_ != skeServer || !Filtered() || Filter().empty())
        return condition;
    TDataSetFilterFields lookup(*this);
    TExprNode *shown = builder.NewParsedNodes(lookup, Filter(), FilterOptions());
    if (shown == nullptr)
        return condition;
    return condition ? builder.NewBinaryNode(fopAnd, condition, shown) : shown;
}

bool TskDataSet::ServerHasWireAddition(TskWireAdditions addition)
{
    // Without an open cursor the answer is false and the engine is not asked.
    return cursorID_ != 0 && ServerEngine()->CursorHasWireAddition(cursorID_, addition);
}

TskFilterListItem *TskDataSet::InstallLocateFilter(const std::vector<TField *> &fields,
                                                   const Variant &keyValues, TLocateOptions options,
                                                   TskCursorID cursor)
{
    const bool caseInsensitive = (options & loCaseInsensitive) != 0;
    // foNoPartialCompare is always set, so an asterisk in a key value is compared as a plain
    // character; partial matching comes only from the flag on the last field.
    TFilterExpr builder(caseInsensitive ? TFilterOptions(foCaseInsensitive | foNoPartialCompare)
                                        : TFilterOptions(foNoPartialCompare),
                        SkerryFilterFieldTypes());
    TExprNode *root = nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // One field takes keyValues itself, several take item i of the array: for "A;B" with [1,
        // 'x'] and loPartialKey the tree is A = 1 AND B partially matching 'x'.
        const Variant &value =
            fields.size() == 1 ? keyValues : keyValues.Item(static_cast<std::int32_t>(i));
        const bool partial = (options & loPartialKey) != 0 && i + 1 == fields.size();
        TExprNode *compare = builder.NewFieldCompareNode(TDataSetFilterFields::Describe(*fields[i]),
                                                         fopEqual, FilterValueOf(value), partial);
        // Builds a left-deep chain: three fields give ((f0 AND f1) AND f2).
        root = root ? builder.NewBinaryNode(fopAnd, root, compare) : compare;
    }
    // The scan finds only the records the user's filter shows.
    root = JoinServerFilter(builder, root);
    const std::vector<std::uint8_t> expression = builder.GetFilterData(root);
    // Server mode replaces the cursor's server filter and returns no handle, leaving the caller to
    // restore it; local mode adds and activates a filter whose handle the caller must drop.
    if (filterEval_ == skeServer) {
        Check(OverrideServerFilter(expression, static_cast<std::int32_t>(filterTimeout_), cursor));
        return nullptr;
    }
    TskFilterListItem *handle = nullptr;
    Check(AddFilter(nullptr, handle, nullptr, expression));
    Check(ActivateFilter(handle));
    return handle;
}

TskResult TskDataSet::ScanForLocate(const std::vector<TField *> &fields, const Variant &keyValues,
                                    TLocateOptions options, TRecordBuffer buffer,
                                    TskCursorID cursor)
{
    // Zero or the dataset's own cursor starts at the first record through InternalFirst; any other
    // cursor is set to its beginning on the server, so the scan covers every row from the start.
    if (cursor == 0 || cursor == CursorID()) {
        cursor = CursorID();
        InternalFirst();
    } else {
        Check(ServerEngine()->CursorSetToBegin(cursor));
    }
    TskFilterListItem *handle = InstallLocateFilter(fields, keyValues, options, cursor);
    // Undoes InstallLocateFilter by the same mode test, so the cursor ends with the filters it had
    // before.
    auto remove = [&] {
        if (filterEval_ == skeServer)
            Check(RestoreServerFilter(cursor));
        else
            Check(DropFilter(handle));
    };
    TskResult rc = 0;
    // If the read throws, removal is still tried and its own failure swallowed so the read's
    // exception propagates; on the normal path a failing removal raises. The read's code is
    // returned unchecked.
    try {
        rc = GetNextRecordFiltered(cursor, buffer);
    } catch (...) {
        try {
            remove();
        } catch (...) {
        }
        throw;
    }
    remove();
    return rc;
}

bool TskDataSet::IsSearchMiss(TskResult rc)
{
    // Each of these codes means the scan ended without a match, a server filter that ran out of
    // time included, so callers report not found instead of raising.
    return rc == skerrAtEnd || rc == skerrRecordNotFound || rc == skerrServerFilterTimeout;
}

Variant TskDataSet::FoundValues(const std::string &resultFields)
{
    // In dsCalcFields the fields read TempBuffer, where the Locate scan left the row; calculated
    // fields are worked out there and the old state comes back on every path.
    const TDataSetState saved = SetTempState(dsCalcFields);
    Variant result;
    try {
        CalculateFields(TempBuffer());
        result = FieldValues(resultFields);
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
    return result;
}

TskResult TskDataSet::RecordGetNextRetrying(TskCursorID cursor, TRecordBuffer buffer)
{
    // The dataset's own cursor is read through ReadOwnRecord, any other straight from the engine.
    // A server filter time-out repeats the read while DoServerFilterTimeout returns true; once it
    // returns false, the time-out code itself is returned.
    for (;;) {
        const TskResult rc = cursor == cursorID_
                                 ? ReadOwnRecord(TskRecordMove::Next, sklNone, buffer)
                                 : ServerEngine()->RecordGetNext(cursor, sklNone, buffer);
        if (rc != skerrServerFilterTimeout || DoServerFilterTimeout())
            return rc;
    }
}
