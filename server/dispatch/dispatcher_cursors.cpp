// The dispatcher's messages of cursors and records: positioning, bookmarks, clones, reading and
// writing records one at a time and in batches, and record locks.
#include <vector>

#include "dispatch/dispatcher_context.h"

namespace sk2server {

namespace {

using namespace dispatch;

constexpr TskResult kTooManyCursors = 9478; // "Too many open cursors."

// Positioning.

Reply CursorSetToBegin(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->SetToBegin()) : out;
}

Reply CursorSetToEnd(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->SetToEnd()) : out;
}

Reply CursorClose(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    TskResult rc = ctx.engine.CursorClose(ctx.Owner(), request.CursorID);
    if (rc == kOk)
        ctx.conn.cursors.erase(request.CursorID);
    return Done(rc);
}

// The request's own time-out bounds each wait; see ClientSetTimeout.
Reply CursorSetTimeout(Context &ctx)
{
    TskCursorTimeoutRequest request;
    Reply out;
    return DecodeForCursor(ctx, request, out) ? Done(kOk) : out;
}

// Bookmarks: the client names their size; it must be the cursor's.

Reply CursorGetBookmark(Context &ctx)
{
    TskCursorGetBookmarkRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.BookmarkSize != cursor->BookmarkSize())
        return Fail(kInvalidParameter);
    std::vector<std::uint8_t> bookmark;
    if (TskResult rc = cursor->GetBookmark(bookmark); rc != kOk)
        return Fail(rc);
    return Encoded(TskBookmarkReply{bookmark});
}

Reply CursorSetToBookmark(Context &ctx)
{
    TskCursorSetToBookmarkRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->SetToBookmark(request.Bookmark)) : out;
}

Reply CursorCompareBookmarks(Context &ctx)
{
    TskCursorCompareBookmarksRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    std::int32_t comparison = 0;
    TskResult rc = cursor->CompareBookmarks(request.Bookmark1, request.Bookmark2, comparison);
    if (rc != kOk)
        return Fail(rc);
    return Encoded(TskCompareReply{comparison});
}

// Clones and cursor to cursor.

Reply CursorClone(Context &ctx)
{
    TskCursorCloneRequest request;
    Reply out;
    if (DecodeForCursor(ctx, request, out) == nullptr)
        return out;
    if (TskResult rc = RoomForCursor(ctx); rc != kOk)
        return Fail(rc);
    std::uint32_t id = 0;
    TskResult rc = ctx.engine.CursorClone(ctx.Owner(), request.CursorID, request.OpenMode, id);
    if (rc != kOk)
        return Fail(rc);
    ctx.conn.cursors.insert(id);
    return Encoded(TskCursorIDReply{id});
}

Reply CursorSetToCursor(Context &ctx)
{
    TskCursorSetToCursorRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Done(
        ctx.engine.CursorSetToCursor(ctx.Owner(), request.DestCursorID, request.SourceCursorID));
}

// Reading one record. R is 0 when the client gives no buffer: the cursor still moves (and
// locks), and nothing comes back; any other R must be the table's record length. The record
// comes with its bookmark for a client that asked for that (RecordReply).

using Move = TskResult (Cursor::*)(LockType, std::vector<std::uint8_t> *, const Deadline &);

template <Move move> Reply RecordRead(Context &ctx)
{
    TskRecordReadRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.RecordLength != 0 && request.RecordLength != cursor->RecordLength())
        return Fail(kInvalidParameter);
    std::vector<std::uint8_t> record;
    TskResult rc = (cursor->*move)(LockTypeOf(request.LockType),
                                   request.RecordLength != 0 ? &record : nullptr, ctx.Wait());
    if (rc != kOk)
        return Fail(rc);
    return RecordReply(ctx, *cursor, request.BookmarkSize, record);
}

Reply RecordReleaseLock(Context &ctx)
{
    TskRecordReleaseLockRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    return cursor ? Done(cursor->RecordReleaseLock(request.AllLocks)) : out;
}

Reply RecordIsLocked(Context &ctx)
{
    TskCursorLockRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (!KnownLockType(request.LockType))
        return Fail(kInvalidParameter);
    bool locked = false;
    if (TskResult rc = cursor->RecordIsLocked(LockTypeOf(request.LockType), locked); rc != kOk)
        return Fail(rc);
    return Encoded(TskFlagReply{locked});
}

// Writing one record.

Reply RecordInsert(Context &ctx)
{
    TskRecordInsertRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->RecordInsert(LockTypeOf(request.LockType), request.Record, ctx.Wait()));
}

Reply RecordModify(Context &ctx)
{
    TskRecordModifyRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->RecordModify(request.Record, request.ReleaseLock, ctx.Wait()));
}

Reply RecordDelete(Context &ctx)
{
    TskRecordDeleteRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.RecordLength != 0 && request.RecordLength != cursor->RecordLength())
        return Fail(kInvalidParameter);
    std::vector<std::uint8_t> deleted;
    TskResult rc = cursor->RecordDelete(request.RecordLength != 0 ? &deleted : nullptr, ctx.Wait());
    if (rc != kOk)
        return Fail(rc);
    return Encoded(TskRecordReply{deleted, {}});
}

// Batches. Their records or bookmarks are bounded like the requests that carry them: at most
// 65500 bytes, "Row fetch limit exceeded." beyond.

// The next records from the cursor's position, without locks. The batch stops at the first
// read that fails; its code travels in the reply (the end of the table among them) while the
// reply itself succeeds.
Reply RecordGetBatch(Context &ctx)
{
    TskRecordGetBatchRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.RecordLength != cursor->RecordLength())
        return Fail(kInvalidParameter);
    if (request.RecordsWanted > skcMaxBatchBytes / request.RecordLength)
        return Fail(kRowFetchLimit);
    std::vector<std::uint8_t> records;
    records.reserve(std::size_t{request.RecordsWanted} * request.RecordLength);
    TskRecordBatchReply reply;
    const Deadline deadline = ctx.Wait();
    // One state of the table for the whole batch, and its read lock taken once.
    ReadSnapshot snapshot(cursor->Db().Sql());
    reply.BatchError =
        cursor->RecordGetNextBatch(request.RecordsWanted, records, reply.ReturnCount, deadline);
    reply.Records = records;
    return Encoded(reply);
}

// Inserts the records in one write (inside the client's transaction when it runs one, else in
// one transaction of their own); each gets its own result, and a refused record leaves the
// others in. Should the write as a whole fail, every record carries its code.
Reply RecordInsertBatch(Context &ctx)
{
    TskRecordInsertBatchRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.Count == 0)
        return Encoded(TskResultListReply{});
    if (request.RecordLength != cursor->RecordLength())
        return Fail(kInvalidParameter);
    TskResultListReply reply;
    cursor->RecordInsertBatch(request.Records, reply.Results, ctx.Wait());
    return Encoded(reply);
}

// Deletes the record of each bookmark in turn; each gets its own result.
Reply RecordDeleteBatch(Context &ctx)
{
    TskRecordDeleteBatchRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    if (request.Count != 0 && request.BookmarkSize != cursor->BookmarkSize())
        return Fail(kInvalidParameter);
    TskResultListReply reply;
    const Deadline deadline = ctx.Wait();
    for (std::uint32_t i = 0; i < request.Count; ++i) {
        auto bookmark =
            request.Bookmarks.subspan(std::size_t{i} * request.BookmarkSize, request.BookmarkSize);
        TskResult rc = cursor->SetToBookmark(bookmark);
        if (rc == kOk)
            rc = cursor->RecordDelete(nullptr, deadline);
        reply.Results.push_back(rc);
    }
    return Encoded(reply);
}

} // namespace

namespace dispatch {

TskResult RoomForCursor(Context &ctx)
{
    if (ctx.conn.cursors.size() < ctx.options.maxCursors)
        return kOk;
    // Cursors closed with their database (or session) are only noticed here.
    for (auto it = ctx.conn.cursors.begin(); it != ctx.conn.cursors.end();)
        it = ctx.FindCursor(*it) ? std::next(it) : ctx.conn.cursors.erase(it);
    return ctx.conn.cursors.size() < ctx.options.maxCursors ? kOk : kTooManyCursors;
}

Reply CursorOpened(Context &ctx, std::uint32_t id)
{
    ctx.conn.cursors.insert(id);
    const Cursor *cursor = ctx.FindCursor(id);
    TskCursorOpenReply reply{id, cursor->Table().dictStream, cursor->IndexNumber()};
    Reply encoded = Encoded(reply);
    if (encoded.errorCode != kOk) {
        ctx.engine.CursorClose(ctx.Owner(), id);
        ctx.conn.cursors.erase(id);
    }
    return encoded;
}

void AddCursorHandlers(HandlerTable &t)
{
    t[sknmCursorSetToBegin] = CursorSetToBegin;
    t[sknmCursorSetToEnd] = CursorSetToEnd;
    t[sknmCursorClose] = CursorClose;
    t[sknmCursorSetTimeout] = CursorSetTimeout;
    t[sknmCursorGetBookmark] = CursorGetBookmark;
    t[sknmCursorSetToBookmark] = CursorSetToBookmark;
    t[sknmCursorCompareBookmarks] = CursorCompareBookmarks;
    t[sknmCursorClone] = CursorClone;
    t[sknmCursorSetToCursor] = CursorSetToCursor;
    t[sknmRecordGet] = RecordRead<&Cursor::RecordGet>;
    t[sknmRecordGetNext] = RecordRead<&Cursor::RecordGetNext>;
    t[sknmRecordGetPrior] = RecordRead<&Cursor::RecordGetPrior>;
    t[sknmRecordReleaseLock] = RecordReleaseLock;
    t[sknmRecordIsLocked] = RecordIsLocked;
    t[sknmRecordInsert] = RecordInsert;
    t[sknmRecordModify] = RecordModify;
    t[sknmRecordDelete] = RecordDelete;
    t[sknmRecordGetBatch] = RecordGetBatch;
    t[sknmRecordInsertBatch] = RecordInsertBatch;
    t[sknmRecordDeleteBatch] = RecordDeleteBatch;
}

} // namespace dispatch
} // namespace sk2server
