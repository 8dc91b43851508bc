// The dispatcher's SQL messages: statements allocated on an open database, prepared, given
// their parameters' values, run into result cursors and freed; and statements run at once.
//
// A refused statement is answered with its code and, for the query component to show, a body
// of a 32-bit length and the message's text.
#include <cstring>
#include <memory>

#include "dispatch/dispatcher_context.h"
#include "store/sql.h"

namespace sk2server {

namespace {

using namespace dispatch;

constexpr TskResult kTooManyStatements = 9493; // "Too many statements."
// What one connection may have allocated at once.
constexpr std::size_t kMaxStatements = 256;
// Open mode 1 asks for a result that can be changed; results never can, so both modes give a
// read-only one.
constexpr std::uint8_t kHighestOpenMode = 1;

Reply SqlFailure(TskResult code, const std::string &message)
{
    Reply out = Fail(code);
    if (message.empty())
        return out;
    const auto length = static_cast<std::uint32_t>(message.size());
    out.body.resize(4 + message.size());
    for (int i = 0; i < 4; ++i)
        out.body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(out.body.data() + 4, message.data(), message.size());
    return out;
}

// Registers a result's cursor under its database and answers as a table open does.
Reply ResultCursor(Context &ctx, std::uint32_t databaseId, std::unique_ptr<Cursor> cursor)
{
    return CursorOpened(ctx, ctx.engine.AddCursor(ctx.Owner(), databaseId, std::move(cursor)));
}

// Decodes the request and finds the statement it names; null, with Out set to the refusal, when
// either fails.
template <class Request>
SqlStatement *DecodeForStatement(Context &ctx, Request &request, Reply &out)
{
    if (!Decode(ctx, request, out))
        return nullptr;
    SqlStatement *stmt = ctx.engine.FindStatement(ctx.Owner(), request.StmtID);
    if (stmt == nullptr)
        out = Fail(kInvalidHandle);
    return stmt;
}

Reply SQLAlloc(Context &ctx)
{
    TskDatabaseTimeoutRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    if (ctx.FindDatabase(request.DatabaseID) == nullptr)
        return Fail(kInvalidHandle);
    if (ctx.engine.StatementCount(ctx.Owner()) >= kMaxStatements)
        return Fail(kTooManyStatements);
    std::uint32_t id = 0;
    if (TskResult rc = ctx.engine.SqlAlloc(ctx.Owner(), request.DatabaseID, request.Timeout, id);
        rc != kOk)
        return Fail(rc);
    return Encoded(TskStmtIDReply{id});
}

Reply SQLFree(Context &ctx)
{
    TskStmtRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Done(ctx.engine.SqlFree(ctx.Owner(), request.StmtID));
}

Reply SQLPrepare(Context &ctx)
{
    TskSQLPrepareRequest request;
    Reply out;
    SqlStatement *stmt = DecodeForStatement(ctx, request, out);
    if (stmt == nullptr)
        return out;
    std::string message;
    if (TskResult rc =
            stmt->Prepare(request.QueryText, message, ctx.StatementWait(stmt->TimeoutMs()));
        rc != kOk)
        return SqlFailure(rc, message);
    return Encoded(TskStreamReply{});
}

Reply SQLSetParams(Context &ctx)
{
    TskSQLSetParamsRequest request;
    Reply out;
    SqlStatement *stmt = DecodeForStatement(ctx, request, out);
    if (stmt == nullptr)
        return out;
    std::string message;
    if (TskResult rc = stmt->SetParams(request.Params, request.Data, message); rc != kOk)
        return SqlFailure(rc, message);
    return Encoded(TskStreamReply{});
}

Reply SQLExec(Context &ctx)
{
    TskSQLExecRequest request;
    Reply out;
    SqlStatement *stmt = DecodeForStatement(ctx, request, out);
    if (stmt == nullptr)
        return out;
    if (request.OpenMode > kHighestOpenMode)
        return Fail(kInvalidParameter);
    if (TskResult rc = RoomForCursor(ctx); rc != kOk)
        return Fail(rc);
    std::unique_ptr<Cursor> cursor;
    std::string message;
    if (TskResult rc = stmt->Execute(ctx.StatementWait(stmt->TimeoutMs()), cursor, message);
        rc != kOk)
        return SqlFailure(rc, message);
    return ResultCursor(ctx, ctx.engine.StatementDatabase(ctx.Owner(), request.StmtID),
                        std::move(cursor));
}

Reply SQLExecDirect(Context &ctx)
{
    TskSQLExecDirectRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    Database *db = ctx.FindDatabase(request.DatabaseID);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    if (request.OpenMode > kHighestOpenMode)
        return Fail(kInvalidParameter);
    if (TskResult rc = RoomForCursor(ctx); rc != kOk)
        return Fail(rc);
    SqlStatement stmt(*db, request.Timeout, ctx.engine.Sql());
    std::unique_ptr<Cursor> cursor;
    std::string message;
    // One time-out for preparing and running the statement together.
    const Deadline until = ctx.StatementWait(request.Timeout);
    TskResult rc = stmt.Prepare(request.QueryText, message, until);
    if (rc == kOk)
        rc = stmt.Execute(until, cursor, message);
    if (rc != kOk)
        return SqlFailure(rc, message);
    return ResultCursor(ctx, request.DatabaseID, std::move(cursor));
}

} // namespace

namespace dispatch {

void AddSqlHandlers(HandlerTable &t)
{
    t[sknmSQLAlloc] = SQLAlloc;
    t[sknmSQLFree] = SQLFree;
    t[sknmSQLPrepare] = SQLPrepare;
    t[sknmSQLSetParams] = SQLSetParams;
    t[sknmSQLExec] = SQLExec;
    t[sknmSQLExecDirect] = SQLExecDirect;
}

} // namespace dispatch
} // namespace sk2server
