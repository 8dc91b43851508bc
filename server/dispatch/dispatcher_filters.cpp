// The dispatcher's messages of filters, indexes, keys and ranges: server-side filters and the
// overrides that stand in for them, switching a cursor's index, key searches, key ranges and keys,
// and indexes added to and dropped from a table.
#include <vector>

#include "dispatch/dispatcher_context.h"

namespace sk2server {

namespace {

using namespace dispatch;

// Filters.

Reply CursorSetFilter(Context &ctx)
{
    TskCursorFilterRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->SetFilter(request.Expression, request.Timeout,
                                           ctx.Granted(skwaFilterContains)))
                  : out;
}

// The override (a Locate's filter) stands in for the client's filter until it is restored: a
// client that wants only the records its own filter shows joins its filter into the override.
Reply CursorOverrideFilter(Context &ctx)
{
    TskCursorFilterRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->OverrideFilter(request.Expression, request.Timeout,
                                                ctx.Granted(skwaFilterContains)))
                  : out;
}

Reply CursorRestoreFilter(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->RestoreFilter()) : out;
}

// Indexes, keys and ranges.

Reply CursorSwitchToIndex(Context &ctx)
{
    TskCursorSwitchToIndexRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(
        cursor->SwitchToIndex(request.IndexName, request.IndexNumber, request.KeepPosition));
}

Reply CursorSetToKey(Context &ctx)
{
    TskCursorSetToKeyRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->SetToKey(static_cast<KeySearch>(request.SearchAction), request.DirectKey,
                                 request.FieldCount, request.PartialLength, request.Key));
}

Reply CursorSetRange(Context &ctx)
{
    TskCursorSetRangeRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->SetRange(request.DirectKey, request.FieldCount1, request.PartialLength1,
                                 request.Key1, request.KeyInclusive1, request.FieldCount2,
                                 request.PartialLength2, request.Key2, request.KeyInclusive2));
}

Reply CursorResetRange(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->ResetRange()) : out;
}

// R is 0 when the client gives no buffer: the cursor still moves, and nothing comes back; the
// record found comes with its bookmark for a client that asked for that (RecordReply).
Reply RecordGetForKey(Context &ctx)
{
    TskRecordGetForKeyRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.RecordLength != 0 && request.RecordLength != cursor->RecordLength())
        return Fail(kInvalidParameter);
    std::vector<std::uint8_t> record;
    TskResult rc = cursor->RecordGetForKey(
        request.DirectKey, request.FieldCount, request.PartialLength, request.Key,
        request.RecordLength != 0 ? &record : nullptr, ctx.Wait());
    if (rc != kOk)
        return Fail(rc);
    return RecordReply(ctx, *cursor, request.BookmarkSize, record);
}

Reply RecordExtractKey(Context &ctx)
{
    TskRecordExtractKeyRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.KeyLength != cursor->KeyLength())
        return Fail(kInvalidParameter);
    std::vector<std::uint8_t> record(request.Record.begin(), request.Record.end());
    std::vector<std::uint8_t> key;
    TskResult rc = cursor->ExtractKey(request.UseCurrentRecord ? nullptr : &record, key);
    if (rc != kOk)
        return Fail(rc);
    return Encoded(TskKeyReply{key});
}

// Index changes. The cursor a request names is the caller's own on the table: it does not keep
// the change out and follows it.

// The database of a request and its optional cursor on table Name; false with Out set to the
// refusal.
template <class Request>
bool ChangeTarget(Context &ctx, const Request &request, Database *&db, Cursor *&own, Reply &out)
{
    db = ctx.FindDatabase(request.DatabaseID);
    own = nullptr;
    if (db == nullptr) {
        out = Fail(kInvalidHandle);
        return false;
    }
    if (request.CursorID == 0)
        return true;
    own = ctx.FindCursor(request.CursorID);
    if (own == nullptr || &own->Db() != db) {
        out = Fail(kInvalidHandle);
        return false;
    }
    if (FoldTableName(own->Table().name) != FoldTableName(request.TableName)) {
        out = Fail(kInvalidParameter);
        return false;
    }
    return true;
}

Reply IndexAdd(Context &ctx)
{
    TskIndexAddRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = nullptr;
    Cursor *own = nullptr;
    if (!ChangeTarget(ctx, request, db, own, out))
        return out;
    TskIndexDescriptor index;
    try {
        index = DecodeIndexDescriptor(request.Index);
    } catch (const Exception &) {
        return Fail(kInvalidIndexDescriptor);
    }
    std::shared_ptr<const TableInfo> changed;
    TskResult rc = db->IndexAdd(request.TableName, index, own, changed);
    if (rc == kOk && own != nullptr)
        own->AdoptTable(changed);
    return Done(rc);
}

Reply IndexDrop(Context &ctx)
{
    TskIndexDropRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = nullptr;
    Cursor *own = nullptr;
    if (!ChangeTarget(ctx, request, db, own, out))
        return out;
    std::shared_ptr<const TableInfo> changed;
    TskResult rc =
        db->IndexDrop(request.TableName, request.IndexName, request.IndexNumber, own, changed);
    if (rc == kOk && own != nullptr)
        own->AdoptTable(changed);
    return Done(rc);
}

} // namespace

namespace dispatch {

void AddFilterHandlers(HandlerTable &t)
{
    t[sknmCursorSetFilter] = CursorSetFilter;
    t[sknmCursorOverrideFilter] = CursorOverrideFilter;
    t[sknmCursorRestoreFilter] = CursorRestoreFilter;
    t[sknmCursorSwitchToIndex] = CursorSwitchToIndex;
    t[sknmCursorSetToKey] = CursorSetToKey;
    t[sknmCursorSetRange] = CursorSetRange;
    t[sknmCursorResetRange] = CursorResetRange;
    t[sknmRecordGetForKey] = RecordGetForKey;
    t[sknmRecordExtractKey] = RecordExtractKey;
    t[sknmIndexAdd] = IndexAdd;
    t[sknmIndexDrop] = IndexDrop;
}

} // namespace dispatch
} // namespace sk2server
