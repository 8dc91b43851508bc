// The request dispatcher: connections, the handler table, and the messages of the server, the
// client, aliases, sessions and databases.
#include "dispatch/dispatcher.h"

#include <chrono>
#include <ctime>
#include <new>

#include "base/log.h"
#include "dispatch/dispatcher_context.h"
#include "dispatch/tasks.h"

namespace sk2server {

namespace {

using namespace dispatch;

// "Insufficient rights for server administration.": aliases are the root's folders, which
// clients may read and never change.
constexpr TskResult kAdministrationRefused = 10503;
constexpr TskResult kInvalidDirectory = 10040; // "Invalid directory."
constexpr TskResult kTooManySessions = 9480;   // "Too many sessions."
constexpr TskResult kTooManyDatabases = 9482;  // "Too many open databases."
constexpr TskResult kInternalFailure = 15570;  // "... Internal server failure"

// Day number of the local date and time: whole days since 30 December 1899, the fraction the
// time of day.
double LocalDayNumber()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const double sinceEpoch =
        duration_cast<duration<double>>(now.time_since_epoch()).count() + local.tm_gmtoff;
    constexpr double kEpochDay = 25569; // 1 January 1970
    return kEpochDay + sinceEpoch / 86400.0;
}

// Server and client.

Reply GetServerDateTime(Context &ctx)
{
    TskNoBody request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Encoded(TskDateTimeReply{LocalDayNumber()});
}

// Every request carries its time-out in its header, and that is what bounds the server's waits;
// the proxies' stored time-outs have no further use here, so these only check their object.
Reply ClientSetTimeout(Context &ctx)
{
    TskTimeoutRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Done(kOk);
}

Reply ServerIsReadOnly(Context &ctx)
{
    TskNoBody request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Encoded(TskFlagReply{false});
}

// Aliases: every folder under the root is one; clients may list them and ask their paths, and
// may not change them.

Reply AliasGetList(Context &ctx)
{
    TskNoBody request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    TskAliasListReply reply;
    for (const AliasInfo &alias : ctx.engine.AliasGetList())
        reply.Aliases.push_back(TskAliasEntry{alias.name, alias.path});
    return Encoded(reply);
}

Reply AliasGetPath(Context &ctx)
{
    TskAliasRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    TskPathReply reply;
    if (TskResult rc = ctx.engine.AliasGetPath(request.Alias, reply.Path); rc != kOk)
        return Fail(rc);
    return Encoded(reply);
}

template <class Request> Reply RefuseAdministration(Context &ctx)
{
    Request request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Fail(kAdministrationRefused);
}

// Sessions.

Reply SessionAdd(Context &ctx)
{
    TskTimeoutRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    if (ctx.conn.sessions.size() >= ctx.options.maxSessions)
        return Fail(kTooManySessions);
    std::uint32_t id = 0;
    while (id == 0 || ctx.conn.sessions.count(id) != 0)
        id = ctx.nextSessionId++;
    ctx.conn.sessions.insert(id);
    return Encoded(TskSessionIDReply{id});
}

void CloseDatabase(Context &ctx, std::uint32_t databaseId)
{
    ctx.engine.DatabaseClose(ctx.Owner(), databaseId);
    ctx.conn.databases.erase(databaseId);
}

Reply SessionRemove(Context &ctx)
{
    TskSessionRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    if (ctx.conn.sessions.count(request.SessionID) == 0)
        return Fail(kInvalidHandle);
    // The session's databases go with it (their cursors and transactions too).
    std::vector<std::uint32_t> owned;
    for (const auto &[db, session] : ctx.conn.databases)
        if (session == request.SessionID)
            owned.push_back(db);
    for (std::uint32_t db : owned)
        CloseDatabase(ctx, db);
    ctx.conn.sessions.erase(request.SessionID);
    if (ctx.conn.currentSession == request.SessionID)
        ctx.conn.currentSession = 0;
    return Done(kOk);
}

Reply SessionSetCurrent(Context &ctx)
{
    TskSessionRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    if (ctx.conn.sessions.count(request.SessionID) == 0)
        return Fail(kInvalidHandle);
    ctx.conn.currentSession = request.SessionID;
    return Done(kOk);
}

Reply SessionSetTimeout(Context &ctx)
{
    TskSessionTimeoutRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Done(ctx.conn.sessions.count(request.SessionID) != 0 ? kOk : kInvalidHandle);
}

// Databases.

Reply OpenDatabase(Context &ctx, const std::string &alias, std::uint8_t openMode,
                   std::uint8_t shareMode)
{
    if (ctx.conn.databases.size() >= ctx.options.maxDatabases)
        return Fail(kTooManyDatabases);
    std::uint32_t id = 0;
    TskResult rc = ctx.engine.DatabaseOpenByAlias(ctx.Owner(), alias, openMode, shareMode, id);
    if (rc != kOk)
        return Fail(rc);
    ctx.conn.databases[id] = ctx.conn.currentSession;
    return Encoded(TskDatabaseIDReply{id});
}

Reply DatabaseOpenByAlias(Context &ctx)
{
    TskDatabaseOpenByAliasRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return OpenDatabase(ctx, request.Alias, request.OpenMode, request.ShareMode);
}

// A path names a database when it is an alias's folder as AliasGetList and AliasGetPath give it,
// or the bare name of an alias folder under the root. Nothing else is opened: the path is only
// compared, never looked up on disk, so no client path reaches outside the root.
Reply DatabaseOpenByPath(Context &ctx)
{
    TskDatabaseOpenByPathRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    std::string path = request.Path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.find('/') == std::string::npos) {
        AliasInfo alias;
        if (IsValidAliasName(path) && ctx.engine.Root().Resolve(path, alias) == kOk)
            return OpenDatabase(ctx, alias.name, request.OpenMode, request.ShareMode);
        return Fail(kInvalidDirectory);
    }
    for (const AliasInfo &alias : ctx.engine.AliasGetList())
        if (alias.path == path)
            return OpenDatabase(ctx, alias.name, request.OpenMode, request.ShareMode);
    return Fail(kInvalidDirectory);
}

Reply DatabaseClose(Context &ctx)
{
    TskDatabaseRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    if (ctx.FindDatabase(request.DatabaseID) == nullptr)
        return Fail(kInvalidHandle);
    CloseDatabase(ctx, request.DatabaseID);
    return Done(kOk);
}

Reply DatabaseSetTimeout(Context &ctx)
{
    TskDatabaseTimeoutRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return Done(ctx.FindDatabase(request.DatabaseID) != nullptr ? kOk : kInvalidHandle);
}

// No meaning is attached to the value; it is always 0.
Reply DatabaseQueryValue(Context &ctx)
{
    TskDatabaseRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    if (ctx.FindDatabase(request.DatabaseID) == nullptr)
        return Fail(kInvalidHandle);
    return Encoded(TskValueReply{0});
}

const HandlerTable &Handlers()
{
    static const HandlerTable table = [] {
        HandlerTable t;
        AddConnectionHandlers(t);
        AddTableHandlers(t);
        AddCursorHandlers(t);
        AddFilterHandlers(t);
        AddBlobHandlers(t);
        AddTaskHandlers(t);
        AddSqlHandlers(t);
        return t;
    }();
    return table;
}

} // namespace

namespace dispatch {

void AddConnectionHandlers(HandlerTable &t)
{
    t[sknmGetServerDateTime] = GetServerDateTime;
    t[sknmClientSetTimeout] = ClientSetTimeout;
    t[sknmServerIsReadOnly] = ServerIsReadOnly;
    t[sknmAliasGetList] = AliasGetList;
    t[sknmAliasGetPath] = AliasGetPath;
    t[sknmAliasAdd] = RefuseAdministration<TskAliasPathRequest>;
    t[sknmAliasSetPath] = RefuseAdministration<TskAliasPathRequest>;
    t[sknmAliasDelete] = RefuseAdministration<TskAliasDeleteRequest>;
    t[sknmAliasModify] = RefuseAdministration<TskAliasModifyRequest>;
    t[sknmSessionAdd] = SessionAdd;
    t[sknmSessionRemove] = SessionRemove;
    t[sknmSessionSetCurrent] = SessionSetCurrent;
    t[sknmSessionSetTimeout] = SessionSetTimeout;
    t[sknmDatabaseOpenByAlias] = DatabaseOpenByAlias;
    t[sknmDatabaseOpenByPath] = DatabaseOpenByPath;
    t[sknmDatabaseClose] = DatabaseClose;
    t[sknmDatabaseSetTimeout] = DatabaseSetTimeout;
    t[sknmDatabaseQueryValue] = DatabaseQueryValue;
}

} // namespace dispatch

Dispatcher::Dispatcher(ServerEngine &engine, DispatcherOptions options)
    : engine_(engine), options_(options)
{
    (void)Handlers();
}

Dispatcher::~Dispatcher()
{
    // Tasks first: they work on the engine's files and locks.
    ReleaseTasks(engine_);
    std::map<std::uint32_t, std::unique_ptr<DispatchConnection>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(connections_);
    }
    for (auto &[id, conn] : left)
        engine_.Disconnect(conn->owner);
}

void Dispatcher::ConnectionOpened(const ClientInfo &client)
{
    auto conn = std::make_unique<DispatchConnection>();
    conn->owner = engine_.Connect();
    conn->clientId = client.clientId;
    conn->userName = client.userName;
    std::unique_ptr<DispatchConnection> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replaced = std::move(connections_[client.clientId]);
        connections_[client.clientId] = std::move(conn);
    }
    // A client id is never live twice; should the network layer reuse one, the old holder's
    // objects must not survive under the new login.
    if (replaced)
        engine_.Disconnect(replaced->owner);
}

void Dispatcher::ConnectionClosed(std::uint32_t clientId)
{
    std::unique_ptr<DispatchConnection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(clientId);
        if (it == connections_.end())
            return;
        conn = std::move(it->second);
        connections_.erase(it);
        ++releasing_;
    }
    // Cursors, then databases (open transactions rolled back, BLOBs left unposted dropped),
    // then every lock. Counted until it is done, so that whoever sees the count fall sees all
    // of that released.
    struct Released {
        Dispatcher &d;
        ~Released()
        {
            std::lock_guard<std::mutex> lock(d.mutex_);
            --d.releasing_;
        }
    } released{*this};
    engine_.Disconnect(conn->owner);
}

void Dispatcher::Idle(std::uint32_t clientId, std::chrono::steady_clock::time_point now)
{
    using std::chrono::milliseconds;
    if (options_.idleTransactionMs <= 0 && options_.maxTransactionAgeMs <= 0)
        return;
    DispatchConnection *conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(clientId);
        if (it != connections_.end())
            conn = it->second.get();
    }
    // Only this connection's own thread uses its objects, and that is the thread calling.
    if (conn == nullptr)
        return;
    const bool idle = options_.idleTransactionMs > 0 &&
                      now - conn->lastRequest >= milliseconds(options_.idleTransactionMs);
    for (const auto &[id, session] : conn->databases) {
        Database *db = engine_.FindDatabase(conn->owner, id);
        // A read-only transaction keeps no writer out.
        if (db == nullptr || !db->InTransaction() || db->ReadOnly())
            continue;
        const bool old =
            options_.maxTransactionAgeMs > 0 &&
            now - db->TransactionStartedAt() >= milliseconds(options_.maxTransactionAgeMs);
        if (!idle && !old)
            continue;
        db->AbandonTransaction();
        db->ReleaseHandle();
        // The client hears only "corrupt due to an earlier failure" (the code it knows for a
        // transaction that is gone): the log says which limit was the cause, and for whom.
        const std::string limit =
            idle
                ? "it was left idle for " + std::to_string(options_.idleTransactionMs / 1000) + " s"
                : "it reached the transaction age limit of " +
                      std::to_string(options_.maxTransactionAgeMs / 1000) + " s";
        engine_.Handles().Log(db->Path(),
                              "the write transaction of connection " +
                                  std::to_string(conn->clientId) + " (user " +
                                  Quoted(conn->userName) + ") was rolled back because " + limit +
                                  ", so that others may write; the client's next write or "
                                  "commit is answered 15443 (corrupt due to an earlier failure)",
                              4000);
    }
}

void Dispatcher::ServerStopping()
{
    StopTasks(engine_);
    engine_.Shutdown();
}

std::size_t Dispatcher::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size() + releasing_;
}

Reply Dispatcher::Handle(const ClientInfo &client, const IncomingRequest &request)
{
    DispatchConnection *conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(client.clientId);
        if (it != connections_.end())
            conn = it->second.get();
    }
    if (conn == nullptr)
        return Fail(kInvalidHandle);
    const HandlerTable &table = Handlers();
    auto it = table.find(request.msgId);
    if (it == table.end())
        return Fail(kNotSupported);
    Context ctx{engine_, options_, *conn, request, nextSessionId_, client.wireAdditions};
    // The connection's databases hold SQLite handles only while a request uses them (see
    // SqlHandles): the wait for one is this request's, and they go back once it is answered.
    const Deadline wait = ctx.Wait();
    for (const auto &[id, session] : conn->databases)
        if (Database *db = engine_.FindDatabase(conn->owner, id))
            db->SetRequestDeadline(wait);
    struct HandBack {
        ServerEngine &engine;
        DispatchConnection &conn;
        ~HandBack()
        {
            conn.lastRequest = std::chrono::steady_clock::now();
            for (const auto &[id, session] : conn.databases)
                if (Database *db = engine.FindDatabase(conn.owner, id)) {
                    db->ReleaseHandle();
                    db->SetRequestDeadline(std::nullopt);
                }
        }
    } handBack{engine_, *conn};
    try {
        return it->second(ctx);
    } catch (const EskException &e) {
        return Fail(e.ErrorCode() != 0 ? e.ErrorCode() : kInternalFailure);
    } catch (const std::bad_alloc &) {
        return Fail(kOutOfMemory);
    } catch (const std::exception &) {
        return Fail(kInternalFailure);
    }
}

} // namespace sk2server
