// The dispatcher's messages of BLOBs: making, reading, writing, truncating, deleting and
// releasing the BLOBs of a cursor's table, and the refused file BLOB.
//
// How the catalogue's layouts are read here:
// - A BLOB number is the 64-bit id of the BLOB in its database file, the low 32 bits in the
//   first word. 0 is never a BLOB (a client takes a non-null field holding 0 as damaged).
// - BlobRead answers N and N bytes, N the bytes from the offset up to the length asked for or
//   the end, whichever comes first, with result 0; a read that starts at the end answers
//   "End of BLOB." and one that starts beyond it "Invalid offset into the BLOB.", which a
//   client reading chunk after chunk takes as the end of the data. A request for more than
//   kMaxBlobTransfer bytes is refused ("Invalid BLOB length."), never answered short, because
//   a client stops at the first short chunk.
// - BlobWrite and BlobTruncate never leave a hole: an offset or a new length beyond the end is
//   refused ("Invalid offset into the BLOB.").
// - BlobFree only ends a reading; its read-only flag changes nothing, and it never answers
//   "BLOB has been modified." (see BlobStore::Free). A BLOB changed under an edit is settled by
//   the record's post or cancel.
// - BlobDelete drops a BLOB the cursor made and has not posted (or a pending rewrite); a BLOB
//   that a posted record holds goes only with its record, so for it the answer is "Operation
//   not applicable.".
#include <vector>

#include "dispatch/dispatcher_context.h"
#include "store/blobs.h"

namespace sk2server {

namespace {

using namespace dispatch;

// "Access denied.": a file BLOB would read a file of the server's machine that a client names.
constexpr TskResult kFileBlobRefused = 10504;

Reply BlobCreate(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    TskBlobNumberReply reply;
    if (TskResult rc = cursor->Db().Blobs().Create(*cursor, reply.BlobNumber, ctx.Wait());
        rc != kOk)
        return Fail(rc);
    return Encoded(reply);
}

Reply BlobRead(Context &ctx)
{
    TskBlobReadRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    // The bytes are read straight into the reply, after the room its layout keeps for N.
    if (TskResult rc = cursor->Db().Blobs().Read(*cursor, request.BlobNumber, request.Offset,
                                                 request.Length, out.body, skcBlobReadReplyHead);
        rc != kOk)
        return Fail(rc);
    if (TskResult rc = FinishBlobReadReply(out.body); rc != kOk)
        return Fail(rc);
    return out;
}

Reply BlobGetLength(Context &ctx)
{
    TskBlobRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    TskValueReply reply;
    if (TskResult rc = cursor->Db().Blobs().Length(*cursor, request.BlobNumber, reply.Value);
        rc != kOk)
        return Fail(rc);
    return Encoded(reply);
}

Reply BlobWrite(Context &ctx)
{
    TskBlobWriteRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->Db().Blobs().Write(*cursor, request.BlobNumber, request.Offset,
                                           request.Data, ctx.Wait()));
}

Reply BlobTruncate(Context &ctx)
{
    TskBlobTruncateRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(
        cursor->Db().Blobs().Truncate(*cursor, request.BlobNumber, request.Length, ctx.Wait()));
}

Reply BlobDelete(Context &ctx)
{
    TskBlobRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->Db().Blobs().Delete(*cursor, request.BlobNumber, ctx.Wait()));
}

Reply BlobFree(Context &ctx)
{
    TskBlobFreeRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->Db().Blobs().Free(*cursor, request.BlobNumber));
}

// The name is never looked at: no client names a file of the server's machine.
Reply FileBlobAdd(Context &ctx)
{
    TskFileBlobAddRequest request;
    Reply out;
    if (DecodeForCursor(ctx, request, out) == nullptr)
        return out;
    return Fail(kFileBlobRefused);
}

} // namespace

namespace dispatch {

void AddBlobHandlers(HandlerTable &t)
{
    t[sknmBlobCreate] = BlobCreate;
    t[sknmBlobDelete] = BlobDelete;
    t[sknmBlobRead] = BlobRead;
    t[sknmBlobGetLength] = BlobGetLength;
    t[sknmBlobTruncate] = BlobTruncate;
    t[sknmBlobWrite] = BlobWrite;
    t[sknmFileBlobAdd] = FileBlobAdd;
    t[sknmBlobFree] = BlobFree;
}

} // namespace dispatch
} // namespace sk2server
