// The dispatcher's messages of transactions and tables: the catalogue of a database, opening a
// table, table locks and the auto-increment value.
#include <string>
#include <vector>

#include "dispatch/dispatcher_context.h"

namespace sk2server {

namespace {

using namespace dispatch;

// Transactions.

Reply TransactionStart(Context &ctx)
{
    TskTransactionStartRequest request;
    Reply out;
    // Decode fills Request from the body; when it fails, Out already holds the reply for the
    // client, and it is sent back unchanged.
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    // Only a database id that this context resolves goes further; any other id gets kInvalidHandle
    // with no body, and nothing is started.
    if (db == nullptr)
        return Fail(kInvalidHandle);
    // Every transaction is fail-safe here: the commit is durable before it is answered.
    return Done(db->TransactionStart(ctx.Wait()));
}

// Ends the database's open transaction: a true Commit flag commits it and a false one rolls it
// back. Neither path is given ctx.Wait(), unlike the start.
Reply TransactionEnd(Context &ctx)
{
    TskTransactionEndRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    return Done(request.Commit ? db->TransactionCommit() : db->TransactionRollback());
}

// The catalogue of a database.

Reply TableGetList(Context &ctx)
{
    TskTableGetListRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    // The list is written straight into the reply. When TableGetList fails, its code is the answer
    // and the partly filled list is dropped.
    TskTableListReply reply;
    if (TskResult rc = db->TableGetList(request.Mask, reply.Tables); rc != kOk)
        return Fail(rc);
    return Encoded(reply);
}

Reply TableExists(Context &ctx)
{
    TskTableNameRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    // Stays false unless the call succeeds. On failure it is never sent, because only a kOk result
    // is encoded as a flag reply.
    bool exists = false;
    if (TskResult rc = db->TableExists(request.TableName, exists); rc != kOk)
        return Fail(rc);
    return Encoded(TskFlagReply{exists});
}

Reply TableLockedExclusive(Context &ctx)
{
    TskTableNameRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    // Like TableExists, a failed query answers with its code rather than with a flag.
    bool locked = false;
    if (TskResult rc = db->TableLockedExclusive(request.TableName, locked); rc != kOk)
        return Fail(rc);
    return Encoded(TskFlagReply{locked});
}

Reply TableGetDictionary(Context &ctx)
{
    TskTableNameRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    // The dictionary comes back as a raw byte stream and is passed to the client without being
    // read here.
    std::vector<std::uint8_t> stream;
    if (TskResult rc = db->TableGetDictionary(request.TableName, stream); rc != kOk)
        return Fail(rc);
    return Encoded(TskDictionaryReply{stream});
}

Reply TableBuild(Context &ctx)
{
    TskTableBuildRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    // Build is handed ctx.Wait(), as delete and rename are, while the list, existence,
    // exclusive-lock and dictionary queries get none. Overwrite is passed through untouched.
    return Done(
        db->TableBuild(request.TableName, request.Dictionary, request.Overwrite, ctx.Wait()));
}

Reply TableDelete(Context &ctx)
{
    TskTableDeleteRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    return Done(db->TableDelete(request.TableName, ctx.Wait()));
}

Reply TableRename(Context &ctx)
{
    TskTableRenameRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    return Done(db->TableRename(request.OldName, request.NewName, ctx.Wait()));
}

// No database is checked here. The engine's TableEmpty looks up the database for this owner and,
// when CursorID is not 0, requires a cursor of that owner on that same database; any other cursor
// gets kInvalidHandle.
Reply TableEmpty(Context &ctx)
{
    TskTableEmptyRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Done(ctx.engine.TableEmpty(ctx.Owner(), request.DatabaseID, request.CursorID,
                                      request.TableName, ctx.Wait()));
}

// Opening a table: the new cursor, the table's dictionary and the index it stands on.

Reply TableOpen(Context &ctx)
{
    TskTableOpenRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    // The database is checked before RoomForCursor, so an unknown id gets kInvalidHandle even when
    // no further cursor would be allowed.
    if (ctx.FindDatabase(request.DatabaseID) == nullptr)
        return Fail(kInvalidHandle);
    // A refusal here comes before the engine opens anything, so no cursor is made and none needs
    // closing.
    if (TskResult rc = RoomForCursor(ctx); rc != kOk)
        return Fail(rc);
    std::uint32_t id = 0;
    // The engine first sets Id to 0, then files the cursor under DatabaseID, so closing that
    // database closes this cursor too.
    TskResult rc =
        ctx.engine.TableOpen(ctx.Owner(), request.DatabaseID, request.TableName, request.IndexName,
                             request.IndexNumber, request.OpenMode, request.ShareMode, id);
    if (rc != kOk)
        return Fail(rc);
    return CursorOpened(ctx, id);
}

// Table locks, the record count and the auto-increment value, through a cursor.

Reply TableLockAcquire(Context &ctx)
{
    TskCursorLockRequest request;
    Reply out;
    // DecodeForCursor decodes the body and finds the cursor; a null cursor means Out already holds
    // the reply.
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    // Of the three lock calls, only acquiring is given ctx.Wait(), so only it can wait for a lock;
    // release and the query below get no deadline.
    return Done(cursor->TableLockAcquire(LockTypeOf(request.LockType), ctx.Wait()));
}

Reply TableLockRelease(Context &ctx)
{
    TskTableLockReleaseRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->TableLockRelease(LockTypeOf(request.LockType)));
}

Reply TableIsLocked(Context &ctx)
{
    TskCursorLockRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    // Only this handler checks the lock type before LockTypeOf; an unknown type gets
    // kInvalidParameter without the cursor being asked.
    if (!KnownLockType(request.LockType))
        return Fail(kInvalidParameter);
    bool locked = false;
    if (TskResult rc = cursor->TableIsLocked(LockTypeOf(request.LockType), locked); rc != kOk)
        return Fail(rc);
    return Encoded(TskFlagReply{locked});
}

Reply TableGetRecordCount(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    // Sent only when the count succeeds; on failure the code alone goes back.
    std::uint32_t count = 0;
    // Only a client that asked for counts in slices hears that the filter's time-out cut one
    // short: to the others the protocol gives that code for record reads alone.
    if (TskResult rc = cursor->GetRecordCount(count, ctx.Wait(), ctx.Granted(skwaCountSlices));
        rc != kOk)
        return Fail(rc);
    return Encoded(TskValueReply{count});
}

Reply TableGetAutoInc(Context &ctx)
{
    TskCursorRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    // Reading the auto-increment value takes no deadline; setting it, in TableSetAutoInc, is given
    // ctx.Wait().
    std::uint32_t value = 0;
    if (TskResult rc = cursor->GetAutoInc(value); rc != kOk)
        return Fail(rc);
    return Encoded(TskValueReply{value});
}

Reply TableSetAutoInc(Context &ctx)
{
    TskTableSetAutoIncRequest request;
    Reply out;
    Cursor *cursor = DecodeForCursor(ctx, request, out);
    if (cursor == nullptr)
        return out;
    return Done(cursor->SetAutoInc(request.Value, ctx.Wait()));
}

} // namespace

namespace dispatch {

// Maps each transaction and table message number to its handler in T; message numbers not listed
// here are left as T already has them.
void AddTableHandlers(HandlerTable &t)
{
    t[sknmTransactionStart] = TransactionStart;
    t[sknmTransactionEnd] = TransactionEnd;
    t[sknmTableGetList] = TableGetList;
    t[sknmTableExists] = TableExists;
    t[sknmTableLockedExclusive] = TableLockedExclusive;
    t[sknmTableGetDictionary] = TableGetDictionary;
    t[sknmTableBuild] = TableBuild;
    t[sknmTableDelete] = TableDelete;
    t[sknmTableRename] = TableRename;
    t[sknmTableEmpty] = TableEmpty;
    t[sknmTableOpen] = TableOpen;
    t[sknmTableLockAcquire] = TableLockAcquire;
    t[sknmTableLockRelease] = TableLockRelease;
    t[sknmTableIsLocked] = TableIsLocked;
    t[sknmTableGetRecordCount] = TableGetRecordCount;
    t[sknmTableGetAutoInc] = TableGetAutoInc;
    t[sknmTableSetAutoInc] = TableSetAutoInc;
}

} // namespace dispatch
} // namespace sk2server
