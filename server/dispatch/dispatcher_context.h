// Inside the dispatcher: what one connection holds, what a message's handler is given, and the
// helpers every handler shares. Only the dispatcher's own files include this.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result_codes.h"
#include "dispatch/dispatcher.h"
#include "skmsgcat.h"
#include "skwireadd.h"

namespace sk2server {

// One logged-in connection. Only the connection's own thread touches it.
struct DispatchConnection {
    OwnerId owner = 0;
    // Who the connection is, for log lines: its identifier and the user it logged in as.
    std::uint32_t clientId = 0;
    std::string userName;
    std::set<std::uint32_t> sessions;
    std::uint32_t currentSession = 0; // 0: none
    // The databases the connection has open, each with the session that was current when it
    // was opened (0: none); removing a session closes its databases.
    std::map<std::uint32_t, std::uint32_t> databases;
    // The cursors handed out; some may have closed with their database since.
    std::set<std::uint32_t> cursors;
    // When the connection's last request ended.
    std::chrono::steady_clock::time_point lastRequest = std::chrono::steady_clock::now();
};

namespace dispatch {

// What a handler works with: the engine, the sending connection and the request.
struct Context {
    ServerEngine &engine;
    const DispatcherOptions &options;
    DispatchConnection &conn;
    const IncomingRequest &request;
    std::atomic<std::uint32_t> &nextSessionId;
    // The wire additions the connection asked for and was granted (skwireadd.h).
    TskWireAdditions wireAdditions = 0;

    std::span<const std::uint8_t> Body() const { return request.body; }
    bool Granted(TskWireAdditions addition) const { return (wireAdditions & addition) != 0; }
    OwnerId Owner() const { return conn.owner; }

    // Until when a wait of this request may last: the client's time-out less the margin, never
    // longer than the cap (a time-out of 0 included).
    Deadline Wait() const
    {
        std::int32_t limit = options.maxWaitMs;
        if (request.timeoutMs > 0)
            limit = std::min(limit, request.timeoutMs - options.waitMarginMs);
        return Deadline::In(std::chrono::milliseconds(std::max(0, limit)));
    }

    // Until when a SQL statement whose own time-out is TimeoutMs (0 or less: none) may run. Its
    // own time-out rules: the cap above bounds only a statement without one. A client that
    // waits no longer than its request's time-out (one not granted work notices, which move
    // the end of its wait) bounds it too, so that the answer still finds it waiting.
    Deadline StatementWait(std::int32_t timeoutMs) const
    {
        if (timeoutMs <= 0)
            return Wait();
        std::int32_t limit = timeoutMs;
        if (request.timeoutMs > 0 && !Granted(skwaWorkNotices))
            limit = std::min(limit, request.timeoutMs - options.waitMarginMs);
        return Deadline::In(std::chrono::milliseconds(std::max(0, limit)));
    }

    // The connection's own objects; null for an id that is unknown or another connection's.
    Database *FindDatabase(std::uint32_t id) const { return engine.FindDatabase(conn.owner, id); }
    Cursor *FindCursor(std::uint32_t id) const { return engine.FindCursor(conn.owner, id); }
};

// kOk when the connection may open one more cursor, else "Too many open cursors.".
TskResult RoomForCursor(Context &ctx);
// The reply to an open that made cursor Id (its dictionary and index); a reply that cannot be
// made closes the cursor again, so that none is left that the client cannot know.
Reply CursorOpened(Context &ctx, std::uint32_t id);

using Handler = Reply (*)(Context &);
using HandlerTable = std::unordered_map<std::uint32_t, Handler>;

// The handlers of each group of messages, added to the table.
void AddConnectionHandlers(HandlerTable &table); // server, client, aliases, sessions, databases
void AddTableHandlers(HandlerTable &table);      // transactions, tables
void AddCursorHandlers(HandlerTable &table);     // cursors, records
void AddFilterHandlers(HandlerTable &table);     // filters, indexes, keys, ranges
void AddBlobHandlers(HandlerTable &table);       // BLOBs
void AddTaskHandlers(HandlerTable &table);       // server-side tasks: pack, index rebuild
void AddSqlHandlers(HandlerTable &table);        // SQL statements

inline Reply Fail(TskResult code)
{
    return Reply{code, {}, 0};
}

// The reply body of a successful request; a value its layout cannot carry is refused.
template <class R> Reply Encoded(const R &reply)
{
    Reply out;
    if (TskResult rc = EncodeReply(reply, out.body); rc != kOk)
        return Fail(rc);
    return out;
}

// Decodes the request body into Request; false (with Out set to the refusal) when it does not
// match its layout.
template <class Request> bool Decode(const Context &ctx, Request &request, Reply &out)
{
    if (TskResult rc = DecodeRequest(ctx.Body(), request); rc != kOk) {
        out = Fail(rc);
        return false;
    }
    return true;
}

// Decodes the request and finds the cursor it names (the connection's own); null, with Out set
// to the refusal, when either fails. Every handler of a message that names a cursor starts so.
template <class Request> Cursor *DecodeForCursor(Context &ctx, Request &request, Reply &out)
{
    if (!Decode(ctx, request, out))
        return nullptr;
    Cursor *cursor = ctx.FindCursor(request.CursorID);
    if (cursor == nullptr)
        out = Fail(kInvalidHandle);
    return cursor;
}

// The result of an action whose reply has no body.
inline Reply Done(TskResult rc)
{
    return rc == kOk ? Encoded(TskNoBody{}) : Fail(rc);
}

// The reply to a read of one record (Record, empty when the client gave no buffer): the record
// alone, as the protocol has it. A connection granted skwaRecordBookmark whose request names
// the cursor's bookmark size also gets the record's bookmark after the record, R + B bytes:
// its client then reads a row with one round trip instead of asking for the bookmark next.
// Every client that gives a buffer sends B, and one that never asked for the addition copies
// the reply into an image of the record's length. A request without a bookmark size, or with
// one that is not the cursor's (its idea of the index is out of date), gets the record alone.
inline Reply RecordReply(const Context &ctx, const Cursor &cursor, std::uint32_t bookmarkSize,
                         const std::vector<std::uint8_t> &record)
{
    const bool asked = ctx.Granted(skwaRecordBookmark) && !record.empty() && bookmarkSize != 0 &&
                       bookmarkSize == cursor.BookmarkSize();
    std::vector<std::uint8_t> bookmark;
    if (asked && (cursor.GetBookmark(bookmark) != kOk || bookmark.size() != bookmarkSize))
        bookmark.clear();
    return Encoded(TskRecordReply{record, bookmark});
}

// Lock types travel as bytes; the cursor refuses values it does not know.
inline LockType LockTypeOf(std::uint8_t value)
{
    return static_cast<LockType>(value);
}

// Whether a lock type byte names a lock type, for the requests that ask about a lock rather
// than take one.
inline bool KnownLockType(std::uint8_t value)
{
    return value <= static_cast<std::uint8_t>(LockType::Write);
}

} // namespace dispatch
} // namespace sk2server
