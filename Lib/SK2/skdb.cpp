// Data-access components: clients, the comms engine, sessions, databases, table proxies and
// the process-wide client list.
#include "skdb.h"

#include <algorithm>

#include <string.h>

#include "skhash.h"
#include "vcl/Classes.h"
#include "vcl/SysUtils.h"
#include "win/CodePage.h"

// Made by skdbInitialize and deleted by skdbFinalize; while it is nil, every lookup that goes
// through clientList() throws.
TskClientList *ClientList = nullptr;
// Each prompt hook may be empty; callers test it first and fall back (no server choice, no login,
// no message).
TskLoginPrompt LoginPrompt;
TskServerPrompt ServerPrompt;
TskMessagePrompt MessagePrompt;
std::function<void()> LoginBeep;

namespace {

constexpr TskResult kNoDefaultClient = 54539;
constexpr TskResult kClientNameExists = 54542;
constexpr TskResult kClientMustBeActive = 54543;
constexpr TskResult kClientMustBeInactive = 54544;
constexpr TskResult kNoTransport = 54587;
constexpr TskResult kNoServer = 11278;
constexpr TskResult kLoginRejected = 10036;
constexpr TskResult kSessionMustBeActive = 54545;
constexpr TskResult kSessionMustBeInactive = 54546;
constexpr TskResult kSessionNameExists = 54550;
constexpr TskResult kDatabaseMustBeInactive = 54551;
constexpr TskResult kDatabaseMustBeActive = 54552;
constexpr TskResult kDatabaseHasNoSession = 54554;
constexpr TskResult kDatabaseNameIsAlias = 54555;
constexpr TskResult kDatabaseNameExists = 54556;
constexpr TskResult kTableMustBeInactive = 54557;
constexpr TskResult kTableMustBeActive = 54558;
constexpr TskResult kTransactionInProgress = 10256;
constexpr TskResult kObjectNotFound = 8712;
constexpr TskResult kInvalidParameter = 9986;
constexpr TskResult kInvalidHandle = 9990;

// The lengths cut() shortens names, network addresses and short strings to before they are sent.
constexpr std::size_t kMaxName = 31;
constexpr std::size_t kMaxNetAddress = 63;
constexpr std::size_t kMaxShortString = 255;
// The longest directory path a database-open request carries.
constexpr std::size_t kMaxDatabasePath = 219;

// The client and session made at start-up; freed at shut-down by whoever finds them first.
TskClient *automaticClient = nullptr;
TskSession *automaticSession = nullptr;

// Every table proxy in the process: a proxy's session is a plain reference (the proxy is not
// one of the session's dependents), so a session that goes must find the proxies bound to it.
std::vector<TskTableProxy *> liveProxies;

// Equality under AnsiCompareText, which ignores letter case, so alias and session names such as
// "Data" and "DATA" match.
bool sameText(std::string_view a, std::string_view b)
{
    return AnsiCompareText(a, b) == 0;
}

// Keeps at most maximum bytes: a 40-character user name cut to kMaxName (31) keeps its first 31;
// shorter values come back unchanged.
std::string cut(const std::string &value, std::size_t maximum)
{
    return value.size() > maximum ? value.substr(0, maximum) : value;
}

// Throws rather than dereferencing nil when called before skdbInitialize or after skdbFinalize.
TskClientList &clientList()
{
    if (!ClientList)
        throw Exception("Client list not created");
    return *ClientList;
}

// Overwrites the characters before letting them go, so that no password stays behind in freed
// memory.
void WipeString(std::string &value)
{
    // explicit_bzero is used rather than a plain memset, so the overwrite is not removed even
    // though the string is cleared right after.
    if (!value.empty())
        explicit_bzero(value.data(), value.size());
    value.clear();
}

} // namespace

TskLoginCredentials::TskLoginCredentials(const std::string &userName, const std::string &password)
    : userName_(userName), password_(password)
{
}

TskLoginCredentials::TskLoginCredentials(const TskLoginCredentials &other)
    : userName_(other.userName_), password_(other.password_)
{
}

TskLoginCredentials &TskLoginCredentials::operator=(const TskLoginCredentials &other)
{
    if (this != &other) {
        // Wiped first, so a buffer the assignment replaces holds nothing.
        Wipe();
        userName_ = other.userName_;
        password_ = other.password_;
    }
    return *this;
}

// Both strings are overwritten before the object's memory is given back.
TskLoginCredentials::~TskLoginCredentials()
{
    Wipe();
}

void TskLoginCredentials::Wipe()
{
    WipeString(userName_);
    WipeString(password_);
}

// Every client registers itself in the process-wide list, so constructing one before
// skdbInitialize throws from clientList().
TskBaseClient::TskBaseClient(TComponent *owner) : TskDBListItem(owner)
{
    SetNameLabel("ClientName");
    // Level 1 is the top of the tree: client, then session (2), database (3) and table proxy (4).
    SetLevel(1);
    SetStandalone(true);
    // The default handler asks the user whether to reconnect and reports a failed reconnect;
    // assigning another handler replaces it.
    OnConnectionLost = [this](TskBaseClient *, void *source, bool starting, bool &retry) {
        DefaultConnectionLost(source, starting, retry);
    };
    clientList().Add(this);
}

void TskBaseClient::SetClientName(const std::string &value)
{
    // An unchanged name returns before the inactive check, so setting the same name on an open
    // client does not raise.
    if (value == DBName())
        return;
    CheckInactive(false);
    // The search also finds this client, so a rename that only changes letter case is refused.
    if (FindClientByName(value))
        throw EskDatabaseError::CreateNoCode(Format(DatasetErrorText(kClientNameExists), {value}));
    SetDBName(value);
}

// The generated name embeds the object's address, so it is distinct from any other live client's;
// the flag is stored only after the rename succeeds.
void TskBaseClient::SetAutoClientName(bool value)
{
    if (value && !autoClientName_) {
        CheckInactive(false);
        SetClientName("SKClient_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    }
    autoClientName_ = value;
}

// At most one client carries the default flag; when it is set, the previous holder is cleared and
// GetDefaultSession makes sure one of this client's sessions is flagged.
void TskBaseClient::SetIsDefault(bool value)
{
    if (value == isDefault_)
        return;
    if (value) {
        TskBaseClient *previous = FindDefaultClient();
        if (previous && previous != this)
            previous->isDefault_ = false;
        isDefault_ = true;
        GetDefaultSession();
    } else {
        // When this is the automatic client itself, the call below sets its flag again, so the
        // automatic client stays default while it exists.
        isDefault_ = false;
        // The automatic client takes the flag back, so there is always a default client.
        if (TskBaseClient *automatic = FindAutomaticClient())
            automatic->SetIsDefault(true);
    }
}

void TskBaseClient::SetUserName(const std::string &value)
{
    CheckInactive(false);
    userName_ = cut(value, kMaxUserName);
}

// The value is kept locally in every case; it reaches the server only while logged in, and a
// refusal throws after the local value has changed.
void TskBaseClient::SetTimeOut(std::int32_t value)
{
    if (value == timeOut_)
        return;
    timeOut_ = value;
    if (clientID_ != 0 && serverEngine_)
        Check(serverEngine_->ClientSetTimeout(clientID_, value));
}

// The old engine stops notifying this client before the owned one is freed, and serverEngine_ is
// nil meanwhile, so it never points at a freed engine.
void TskBaseClient::SetServerEngine(TskBaseServerEngine *value)
{
    if (value == serverEngine_)
        return;
    CheckInactive(false);
    if (serverEngine_)
        serverEngine_->RemoveDependent(this);
    serverEngine_ = nullptr;
    FreeOwnedEngine();
    serverEngine_ = value;
    if (value)
        value->AddDependent(this);
}

// A client's dependents are sessions, as CreateDependentList makes a session list.
std::int32_t TskBaseClient::SessionCount()
{
    return DependentList()->Count();
}

TskDBListItem *TskBaseClient::Sessions(std::int32_t index)
{
    return DependentList()->Items(index);
}

namespace {

// The sessions of a client, in index order.
std::vector<TskSession *> sessionsOf(TskBaseClient *client)
{
    // A copy of the list, so opening and closing sessions while callers walk it does not disturb
    // the walk; items that are not sessions are skipped.
    std::vector<TskSession *> sessions;
    for (std::int32_t i = 0; i < client->SessionCount(); ++i) {
        if (auto *session = dynamic_cast<TskSession *>(client->Sessions(i)))
            sessions.push_back(session);
    }
    return sessions;
}

// The table proxies of a database, in index order.
std::vector<TskTableProxy *> proxiesOf(TskBaseDatabase *database)
{
    // Counted through TableCount, which is the size of the database's dependent list; items that
    // are not table proxies are skipped.
    std::vector<TskTableProxy *> proxies;
    for (std::int32_t i = 0; i < database->TableCount(); ++i) {
        if (auto *proxy = dynamic_cast<TskTableProxy *>(database->DependentList()->Items(i)))
            proxies.push_back(proxy);
    }
    return proxies;
}

} // namespace

// Returns the flagged session when it counts as default; failing that the first session in index
// order is flagged and returned, so nil only when there are no sessions.
TskSession *TskBaseClient::GetDefaultSession()
{
    std::vector<TskSession *> sessions = sessionsOf(this);
    if (sessions.empty())
        return nullptr;
    for (TskSession *session : sessions) {
        if (session->IsDefault())
            return session;
    }
    sessions.front()->defaultFlag_ = true;
    return sessions.front();
}

// Setting makes the flag exclusive among this client's sessions; clearing hands it on, e.g.
// sessions A (flagged) and B: clearing A flags B.
void TskBaseClient::SetDefaultSession(TskSession *session, bool value)
{
    if (!session)
        throw Exception("SetDefaultSession needs a session");
    std::vector<TskSession *> sessions = sessionsOf(this);
    if (value) {
        for (TskSession *other : sessions)
            other->defaultFlag_ = false;
        session->defaultFlag_ = true;
        return;
    }
    bool wasSet = session->defaultFlag_;
    session->defaultFlag_ = false;
    TskSession *next = nullptr;
    for (TskSession *other : sessions) {
        if (other != session) {
            next = other;
            break;
        }
    }
    // With A the only session, clearing A finds no other and sets A's flag again.
    if (wasSet && next)
        next->defaultFlag_ = true;
    else if (!next && !sessions.empty())
        // The only session of a client stays its default.
        sessions.front()->defaultFlag_ = true;
}

// Only notices from this client's own engine are acted on; anything else returns at once.
void TskBaseClient::DependentNotification(std::uint8_t how, TskComponent *sender, std::int32_t data)
{
    (void)data;
    if (!serverEngine_ || sender != serverEngine_)
        return;
    switch (how) {
    // The engine is going away: sessions are told to deactivate, the client closes, and the engine
    // pointer is dropped without RemoveDependent.
    case dnRemove:
    case dnDestroy:
        NotifyDependents(dnDeactivate);
        Close();
        // The engine is going away: no unregistering from it.
        serverEngine_ = nullptr;
        break;
    case dnDeactivate:
        NotifyDependents(dnDeactivate);
        Close();
        break;
    case dnConnectionLost:
        // The notice carries the identifier of the login whose connection dropped; only the client
        // holding that login reacts.
        if (Active() && clientID_ != 0 && static_cast<TskClientID>(data) == clientID_)
            ConnectionLost();
        break;
    default:
        break;
    }
}

// The handler runs twice: before anything changes (starting true) to decide on a reconnect, and
// after, to report the outcome.
void TskBaseClient::ConnectionLost()
{
    // What went with the connection, told before anything below the client changes.
    lostWork_ = DescribeLostWork();
    reconnectFailure_.clear();
    bool retry = false;
    if (OnConnectionLost)
        OnConnectionLost(this, this, true, retry);
    // A reconnect is tried only if the handler asked for one and the client is still open.
    bool reopen = retry && Active();
    if (reopen)
        reopen = ReopenDependents();
    // A refused or failed reconnect ends with the whole tree closed without sending anything to
    // the server.
    if (!reopen)
        CloseDependents();
    if (OnConnectionLost)
        OnConnectionLost(this, this, false, retry);
}

// Without a message prompt, no reconnect is asked for, so retry stays false.
void TskBaseClient::DefaultConnectionLost(void *source, bool starting, bool &retry)
{
    if (starting) {
        std::string text = "The connection to the server has been lost. Reconnect?";
        if (!lostWork_.empty())
            text += "\r\n\r\n" + lostWork_;
        retry = MessagePrompt && MessagePrompt(text, TskMessageKind::Question);
        return;
    }
    // A failure is reported only when a reconnect was tried and the client ended up with no login.
    if (retry && source == this && clientID_ == 0) {
        std::string text = "Reconnect was unsuccessful";
        if (!reconnectFailure_.empty())
            text += "\r\n\r\n" + reconnectFailure_;
        if (MessagePrompt)
            MessagePrompt(text, TskMessageKind::Information);
    }
}

// One line per open transaction and per record being edited, joined by CRLF with none leading;
// empty when nothing was pending.
std::string TskBaseClient::DescribeLostWork()
{
    std::string lines;
    auto add = [&](const std::string &line) {
        if (!lines.empty())
            lines += "\r\n";
        lines += line;
    };
    for (TskSession *session : sessionsOf(this)) {
        for (std::int32_t j = 0; j < session->DatabaseCount(); ++j) {
            TskBaseDatabase *database = session->Databases(j);
            if (!database)
                continue;
            if (database->InTransaction())
                add("The transaction in progress on database " + database->DatabaseName() +
                    " was lost: none of its changes were committed.");
            for (TskTableProxy *proxy : proxiesOf(database))
                if (proxy->Dataset() && proxy->Dataset()->EditingRecord())
                    add("The changes to the record being edited in " +
                        proxy->Dataset()->DatasetLabel() + " were lost.");
        }
    }
    return lines;
}

void TskBaseClient::CloseDependents()
{
    // The server objects went with the connection: with every identifier forgotten, the
    // ordinary close of the tree sends nothing. The login is over, and its password goes.
    clientID_ = 0;
    loginCredentials_.Wipe();
    for (TskSession *session : sessionsOf(this)) {
        session->sessionID_ = 0;
        for (std::int32_t j = 0; j < session->DatabaseCount(); ++j) {
            TskBaseDatabase *database = session->Databases(j);
            if (!database)
                continue;
            database->databaseID_ = 0;
            // The server-side transaction went with the connection, so the database is no longer
            // in one.
            database->inTransaction_ = false;
            for (TskTableProxy *proxy : proxiesOf(database)) {
                proxy->cachedServerEngine_ = nullptr;
                if (proxy->Dataset())
                    proxy->Dataset()->ForgetServerCursor();
            }
        }
    }
    try {
        Close();
    } catch (...) {
        // Nothing was sent; a close handler's failure does not keep the tree open.
    }
}

// Returns true only when the client, and what was open under it, opened again; on false the new
// login has been closed and hung up.
bool TskBaseClient::ReopenDependents()
{
    // What was open, in tree order, before everything is marked closed; every dataset remembers
    // for itself what it had open.
    std::vector<TskSession *> sessions;
    std::vector<TskBaseDatabase *> databases;
    std::vector<TskTableProxy *> proxies;
    for (TskSession *session : sessionsOf(this)) {
        if (session->Active())
            sessions.push_back(session);
        for (std::int32_t j = 0; j < session->DatabaseCount(); ++j) {
            TskBaseDatabase *database = session->Databases(j);
            if (!database)
                continue;
            if (database->Active())
                databases.push_back(database);
            for (TskTableProxy *proxy : proxiesOf(database))
                if (proxy->Dataset())
                    proxies.push_back(proxy);
        }
    }
    CloseDependents();
    try {
        // Opening runs in tree order, client, sessions, databases, then datasets, so each level
        // finds its owner open.
        Open();
        for (TskSession *session : sessions) {
            // Each is reopened only if it still hangs under this client at this point.
            if (session->Client() == this)
                session->Open();
        }
        for (TskBaseDatabase *database : databases) {
            TskSession *session = static_cast<TskSession *>(database->GetOwner());
            if (session && session->Client() == this)
                database->Open();
        }
        for (TskTableProxy *proxy : proxies) {
            TskBaseDatabase *database = proxy->Database();
            TskSession *session =
                database ? static_cast<TskSession *>(database->GetOwner()) : nullptr;
            if (session && session->Client() == this && proxy->Dataset())
                proxy->Dataset()->ReopenDataset();
        }
    } catch (const std::exception &e) {
        reconnectFailure_ = e.what();
    } catch (...) {
        reconnectFailure_ = "The connection could not be made again.";
    }
    // A non-empty failure text is what marks the attempt as failed.
    if (reconnectFailure_.empty())
        return true;
    // Whatever this attempt opened again is closed as usual, so that nothing of it stays on the
    // server; the new login ends with it (its connection is hung up even when a close fails).
    try {
        Close();
    } catch (...) {
    }
    // Close can throw before ClosePrimitive ends the login; this still removes it on the server.
    if (clientID_ != 0 && serverEngine_) {
        serverEngine_->ClientRemove(clientID_);
        clientID_ = 0;
    }
    return false;
}

void TskBaseClient::ClosePrimitive()
{
    TskDBListItem::ClosePrimitive();
    // The identifier is copied and zeroed before the server call, so a failing ClientRemove still
    // leaves the client logged out locally.
    TskClientID id = clientID_;
    // The login is over on this side whatever the server answers.
    clientID_ = 0;
    loginCredentials_.Wipe();
    TskResult result = 0;
    if (id != 0 && serverEngine_)
        result = serverEngine_->ClientRemove(id);
    // A transport of our own does not outlive the login (the next connection restarts it),
    // even when the server refused the log-off.
    if (ownedTransport_ && serverEngine_ == ownedEngine_.get())
        ownedTransport_->SetState(sksInactive);
    // Thrown last, after the local state has been reset.
    Check(result);
}

void TskBaseClient::FreeOwnedEngine()
{
    // The engine is detached from the transport before either is freed; the transport goes first.
    if (ownedEngine_)
        ownedEngine_->SetTransport(nullptr);
    ownedTransport_.reset();
    ownedEngine_.reset();
}

// The client's configured protocol; TskCommsEngine overrides this and the server name.
TskProtocolType TskBaseClient::ConnectionProtocol() const
{
    return ReadClientProtocol().Protocol;
}

std::string TskBaseClient::ConnectionServerName() const
{
    return ReadClientServerName();
}

// Needs an open client; the names come back sorted.
void TskBaseClient::GetServerNames(std::vector<std::string> *list)
{
    if (!list)
        throw Exception("GetServerNames needs a list");
    CheckActive();
    // With an engine already present it is used; otherwise a temporary engine and transport are
    // made for the search.
    if (IsConnected() || serverEngine_) {
        Check(serverEngine_->GetServerNames(list, timeOut_));
    } else {
        // A search without a login: an engine and transport only for the broadcast.
        TskComponentPtr<TSKRemoteServerEngine> engine(new TSKRemoteServerEngine(nullptr));
        TskComponentPtr<TskLegacyTransport> transport(new TskLegacyTransport(nullptr));
        engine->SetTimeOut(timeOut_);
        transport->SetMode(sktmSend);
        transport->SetProtocol(ConnectionProtocol());
        transport->SetServerName(ConnectionServerName());
        engine->SetTransport(transport.get());
        TskResult result = engine->GetServerNames(list, timeOut_);
        // The temporary objects are detached and freed before the result is checked, so a failure
        // leaves neither behind.
        engine->SetTransport(nullptr);
        transport.reset();
        engine.reset();
        Check(result);
    }
    std::sort(list->begin(), list->end());
}

// alwaysStart restarts the transport and engine even when already running; beepFirst sounds the
// login beep before the first re-prompt.
void TskBaseClient::Connect(TskLoginSite &site, bool alwaysStart, bool beepFirst)
{
    if (IsConnected())
        return;
    // Without an engine, the client makes one and a transport of its own; FreeOwnedEngine and
    // ClosePrimitive handle them later.
    if (!serverEngine_) {
        TskComponentPtr<TSKRemoteServerEngine> engine(new TSKRemoteServerEngine(nullptr));
        TskComponentPtr<TskLegacyTransport> transport(new TskLegacyTransport(nullptr));
        engine->SetTimeOut(timeOut_);
        transport->SetMode(sktmSend);
        transport->SetProtocol(ConnectionProtocol());
        transport->SetServerName(cut(ConnectionServerName(), kMaxNetAddress));
        engine->SetTransport(transport.get());
        ownedEngine_ = std::move(engine);
        ownedTransport_ = std::move(transport);
        serverEngine_ = ownedEngine_.get();
        serverEngine_->AddDependent(this);
    }
    if (auto *remote = dynamic_cast<TSKRemoteServerEngine *>(serverEngine_)) {
        TskBaseTransport *transport = remote->Transport();
        if (!transport)
            Check(kNoTransport);
        // The transport gets a server name before it starts: an empty one is asked of the site,
        // and an empty answer fails with kNoServer.
        if (alwaysStart || transport->State() == sksInactive) {
            transport->SetEnabled(true);
            if (transport->ServerName().empty()) {
                std::string chosen;
                site.ChooseServer(chosen);
                if (chosen.empty())
                    Check(kNoServer);
                transport->SetServerName(cut(chosen, kMaxNetAddress));
            }
            transport->SetState(sksStarted);
        }
    }
    // A stopped or never started engine is started; a running one is left alone unless alwaysStart
    // is set.
    if (alwaysStart || serverEngine_->State() == sksInactive ||
        serverEngine_->State() == sksStopped)
        serverEngine_->SetState(sksStarted);
    // A server that cannot be reached is reported as such before anyone types a password
    // that could never have been the problem.
    if (auto *remote = dynamic_cast<TSKRemoteServerEngine *>(serverEngine_))
        Check(remote->Transport()->ProbeServer(timeOut_));
    Login(site, beepFirst);
}

// Kept only for the next Login, which copies and wipes it whatever the outcome.
void TskBaseClient::OfferLogin(const TskLoginCredentials &credentials)
{
    offeredCredentials_ = credentials;
}

// Ends with a login or a throw: offered credentials first, then a password-free login on a remote
// engine, then up to passwordRetries_ + 1 prompts.
void TskBaseClient::Login(TskLoginSite &site, bool beepFirst)
{
    loginCredentials_.Wipe();
    // Offered credentials are used once, whatever comes of them.
    const TskLoginCredentials offered = offeredCredentials_;
    offeredCredentials_.Wipe();
    std::string user = userName_;
    std::string password;
    // Wipes the local password on every exit, including the throws from Check and Abort.
    struct WipeOnExit {
        std::string &password;
        ~WipeOnExit() { WipeString(password); }
    } wipe{password};
    // The outcome of the last attempt that reached the server with a password.
    TskResult result = 0;
    bool attempted = false;
    TskClientID id = 0;
    if (!offered.Empty()) {
        // The login another connection to this server was made with: the user is asked only
        // when the server refuses it.
        user = cut(offered.UserName(), kMaxName);
        password = cut(offered.Password(), kMaxName);
        // Only a hash of the password is passed to ClientAdd, together with the configured and the
        // chosen user names.
        TskWord32 hash = ElfHash(password);
        attempted = true;
        result = serverEngine_->ClientAdd(id, userName_, user, timeOut_, hash);
        if (result == 0) {
            clientID_ = id;
            loginCredentials_ = TskLoginCredentials(user, password);
            return;
        }
        // Any failure other than a rejected login throws; a rejection falls through to the
        // prompts.
        if (result != kLoginRejected)
            Check(result);
        // Asked again, the user sees the name that was refused and types the password.
        WipeString(password);
    } else if (auto *remote = dynamic_cast<TSKRemoteServerEngine *>(serverEngine_)) {
        // No credentials are built in: an empty password would log anyone in on a server that
        // has such an account. Only a server that checks no password at all is logged in to
        // without one; any other hears of no password until the user has typed one.
        const TskResult open = remote->ClientAddWithoutPassword(id, user, timeOut_);
        // A login without a password keeps no credentials: loginCredentials_ stays empty.
        if (open == 0) {
            clientID_ = id;
            return;
        }
        if (open != kLoginRejected)
            Check(open);
    }
    // With passwordRetries_ 2 the user is asked at most three times, as prompt 0, 1 and 2.
    for (std::int32_t prompt = 0; prompt <= passwordRetries_; ++prompt) {
        // Prompt 0 replaces the built-in attempt; the later ones follow a rejection.
        if (prompt > 0 && (beepFirst || prompt > 1) && LoginBeep)
            LoginBeep();
        bool accepted = false;
        site.DoLogin(user, password, accepted);
        // A declined prompt ends the loop; whether that throws depends on whether an attempt was
        // made.
        if (!accepted)
            break;
        user = cut(user, kMaxName);
        // Cut in place: no copy of the password is left behind.
        if (password.size() > kMaxName)
            password.resize(kMaxName);
        // Empty answers are never sent; they use up the attempt as a rejection would.
        if (user.empty() || password.empty())
            continue;
        TskWord32 hash = ElfHash(password);
        id = 0;
        attempted = true;
        result = serverEngine_->ClientAdd(id, userName_, user, timeOut_, hash);
        // Success or any failure other than a rejection ends the loop; only a rejection earns
        // another prompt.
        if (result != kLoginRejected)
            break;
    }
    // No password reached the server, so none was refused: the user stopped the log-on.
    if (!attempted)
        Abort();
    // Throws the last rejection once the prompts run out.
    Check(result);
    clientID_ = id;
    loginCredentials_ = TskLoginCredentials(user, password);
}

// A plain client connects with alwaysStart false and beepFirst true.
void TskClient::OpenConnection(TskLoginSite &site)
{
    Connect(site, false, true);
}

// The names come sorted from GetServerNames; an empty list leaves serverName empty, so Connect
// fails with kNoServer.
void TskPromptLoginSite::ChooseServer(std::string &serverName)
{
    serverName.clear();
    std::vector<std::string> names;
    client_->GetServerNames(&names);
    if (names.empty())
        return;
    // The user is asked only when there is a choice; a declined prompt or an empty pick falls back
    // to the first name.
    if (names.size() > 1 && ServerPrompt) {
        std::string chosen = names.front();
        if (ServerPrompt(names, chosen) && !chosen.empty()) {
            serverName = cut(chosen, kMaxNetAddress);
            return;
        }
    }
    serverName = cut(names.front(), kMaxNetAddress);
}

// Works on copies, so a declined prompt leaves the caller's strings as they were.
void TskPromptLoginSite::DoLogin(std::string &userName, std::string &password, bool &accepted)
{
    accepted = false;
    if (!LoginPrompt)
        return;
    std::string user = userName;
    std::string pass = password;
    accepted = LoginPrompt(user, pass);
    if (accepted) {
        userName = cut(user, kMaxName);
        password = cut(pass, kMaxName);
    }
}

std::unique_ptr<TskDBList> TskBaseClient::CreateDependentList()
{
    return std::make_unique<TskSessionList>(this);
}

void TskBaseClient::RaiseMustBeClosed()
{
    RaiseObjectError(this, kClientMustBeInactive);
}

void TskBaseClient::RaiseMustBeOpen()
{
    RaiseObjectError(this, kClientMustBeActive);
}

// Dependents are told first, the close is made with its errors dropped, then the engine link,
// credentials and default flag are let go before the list entry.
void TskBaseClient::Destroy()
{
    NotifyDependents(dnDestroy);
    try {
        Close();
    } catch (...) {
        // A client going away cannot report a server that refused the log-off.
    }
    if (serverEngine_) {
        serverEngine_->RemoveDependent(this);
        serverEngine_ = nullptr;
    }
    FreeOwnedEngine();
    loginCredentials_.Wipe();
    offeredCredentials_.Wipe();
    if (isDefault_)
        SetIsDefault(false);
    // For the automatic client SetIsDefault(false) sets the flag again, so it is cleared directly
    // here.
    isDefault_ = false;
    if (ClientList)
        ClientList->Remove(this);
    if (automaticClient == this)
        automaticClient = nullptr;
    TskDBListItem::Destroy();
}

TskCommsEngine::TskCommsEngine(TComponent *owner) : TskBaseClient(owner)
{
}

void TskCommsEngine::SetProtocol(TskProtocolType value)
{
    CheckInactive(false);
    protocol_ = value;
}

void TskCommsEngine::SetServerName(const std::string &value)
{
    CheckInactive(false);
    serverName_ = cut(value, kMaxServerName);
}

// ptRegistry means the protocol and server name are read from the client configuration instead of
// the values set on this component.
TskProtocolType TskCommsEngine::ConnectionProtocol() const
{
    return protocol_ == ptRegistry ? ReadClientProtocol().Protocol : protocol_;
}

std::string TskCommsEngine::ConnectionServerName() const
{
    return protocol_ == ptRegistry ? ReadClientServerName() : serverName_;
}

void TskCommsEngine::OpenConnection(TskLoginSite &site)
{
    // A comms engine always restarts its transport and engine and does not beep before the first
    // re-prompt.
    Connect(site, true, false);
}

// ---------------------------------------------------------------------------------------------
// Sessions

TskSession::TskSession(TComponent *owner) : TskDBListItem(owner)
{
    // Level 2 in the tree; a new session binds to the default client by name and throws when there
    // is none.
    SetNameLabel("SessionName");
    SetLevel(2);
    SetOwnerName(GetDefaultClient()->ClientName());
}

void TskSession::SetSessionName(const std::string &value)
{
    if (value == DBName())
        return;
    // The search also finds this session, so a rename that only changes letter case is
    // refused.
    if (FindSessionByName(value))
        RaiseObjectErrorFmt(this, kSessionNameExists, {value});
    SetDBName(value);
}

// While loading, only the name is recorded; otherwise GetOwner is called right away, so the named
// client is looked up now.
void TskSession::SetClientName(const std::string &value)
{
    SetOwnerName(value);
    if (!Reading())
        GetOwner();
}

void TskSession::SetAutoSessionName(bool value)
{
    // The generated name embeds the object's address; a name clash or an open session throws
    // before the flag is stored.
    if (value && !autoSessionName_) {
        CheckInactive(false);
        SetSessionName("SKSession_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    }
    autoSessionName_ = value;
}

// The flag counts only when the owning client is the default client too.
bool TskSession::IsDefault()
{
    if (!defaultFlag_)
        return false;
    TskBaseClient *client = Client();
    return client && client->IsDefault();
}

// The client keeps the flag exclusive among its sessions; without a client the flag is simply
// cleared, even on a request to set it.
void TskSession::SetIsDefault(bool value)
{
    if (value == defaultFlag_)
        return;
    if (TskBaseClient *client = Client())
        client->SetDefaultSession(this, value);
    else
        defaultFlag_ = false;
}

void TskSession::SetTimeOut(std::int32_t value)
{
    if (value == timeOut_)
        return;
    timeOut_ = value;
    // -1 stays the stored value only: the server and the session's requests get the time-out
    // it stands for, so no request waits less than the client's time-out.
    if (Active() && sessionID_ != 0) {
        if (TskBaseServerEngine *engine = ServerEngine())
            Check(engine->SessionSetTimeout(ClientID(), sessionID_, EffectiveTimeOut()));
    }
}

// -1 inherits: a session at -1 under a client at 30000 uses 30000; without a client -1 is
// returned, and other values are used as they are.
std::int32_t TskSession::EffectiveTimeOut()
{
    if (timeOut_ == -1) {
        if (TskBaseClient *client = Client())
            return client->TimeOut();
    }
    return timeOut_;
}

TskBaseClient *TskSession::Client()
{
    return static_cast<TskBaseClient *>(GetOwner());
}

// The cached engine is used only while open; a closed session asks its client each time, and nil
// comes back when there is no client.
TskBaseServerEngine *TskSession::ServerEngine()
{
    if (cachedServerEngine_ && Active())
        return cachedServerEngine_;
    TskBaseClient *client = Client();
    return client ? client->ServerEngine() : nullptr;
}

TskClientID TskSession::ClientID()
{
    TskBaseClient *client = Client();
    return client ? client->ClientID() : 0;
}

std::int32_t TskSession::DatabaseCount()
{
    return DependentList()->Count();
}

TskBaseDatabase *TskSession::Databases(std::int32_t index)
{
    return dynamic_cast<TskBaseDatabase *>(DependentList()->Items(index));
}

// On any failure the session ID and cached engine are reset before rethrowing, so the session is
// never left half open.
void TskSession::OpenPrimitive()
{
    TskBaseClient *client = Client();
    if (!client)
        RaiseObjectErrorFmt(this, 54536, {ClassName(), DBName()});
    // Cached before the startup handler and connection run; a client that has no engine yet gets
    // one while connecting.
    cachedServerEngine_ = client->ServerEngine();
    try {
        DoStartup();
        // A client that made its engine while connecting has one only now.
        if (!cachedServerEngine_)
            cachedServerEngine_ = client->ServerEngine();
        TskBaseServerEngine *engine = ServerEngine();
        if (!engine)
            throw Exception("The session's client has no server engine");
        TskSessionID id = 0;
        // The session is registered on the server under the client's login, with the effective
        // time-out.
        Check(engine->SessionAdd(ClientID(), EffectiveTimeOut(), id));
        sessionID_ = id;
    } catch (...) {
        sessionID_ = 0;
        cachedServerEngine_ = nullptr;
        throw;
    }
}

// OnStartup runs before the connection is made, and the session itself is the login site its
// client prompts through.
void TskSession::DoStartup()
{
    if (OnStartup)
        OnStartup(this);
    Client()->OpenConnection(*this);
}

void TskSession::ClosePrimitive()
{
    TskDBListItem::ClosePrimitive();
    TskSessionID id = sessionID_;
    // The engine and login are read while the cached engine is still set, since ServerEngine
    // depends on it.
    TskBaseServerEngine *engine = ServerEngine();
    TskClientID clientID = id != 0 ? ClientID() : 0;
    sessionID_ = 0;
    cachedServerEngine_ = nullptr;
    // A server refusal throws after the session is already closed locally.
    if (id != 0 && engine)
        Check(engine->SessionRemove(clientID, id));
}

void TskSession::Destroy()
{
    // Temporary databases (those FindOrCreateDatabase makes) are closed first.
    CloseTemporaryDependents();
    NotifyDependents(dnDestroy);
    try {
        Close();
    } catch (...) {
        // A session going away cannot report a server that refused to remove it.
    }
    // Sole session of the default client: the flag stays, so the client gives up default and the
    // automatic client, with its session, takes over.
    if (defaultFlag_) {
        TskBaseClient *client = Client();
        if (IsDefault())
            SetIsDefault(false);
        // The only session of a client stays default; a default client then gives the flag
        // back to the automatic client, whose own session takes over.
        if (IsDefault() && client && client == FindDefaultClient())
            client->SetIsDefault(false);
        defaultFlag_ = false;
    }
    if (automaticSession == this)
        automaticSession = nullptr;
    // Every live proxy is told, whichever database it belongs to, because its session pointer is
    // held outside the tree.
    for (TskTableProxy *proxy : liveProxies)
        proxy->SessionGone(this);
    TskDBListItem::Destroy();
}

std::unique_ptr<TskDBList> TskSession::CreateDependentList()
{
    return std::make_unique<TskDatabaseList>(this);
}

// An empty name binds to the default client; without a client list there is nothing to bind to.
TskDBListItem *TskSession::FindOwner(const std::string &name)
{
    if (!ClientList)
        return nullptr;
    if (name.empty())
        return FindDefaultClient();
    return FindClientByName(name);
}

void TskSession::RaiseMustBeClosed()
{
    RaiseObjectError(this, kSessionMustBeInactive);
}

void TskSession::RaiseMustBeOpen()
{
    RaiseObjectError(this, kSessionMustBeActive);
}

// Called with true before a server search and false after it, the latter also when the search
// throws.
void TskSession::DoFindServers(bool starting)
{
    if (OnFindServers)
        OnFindServers(this, starting);
}

// A single name is taken without asking; with several, OnChooseServer wins over ServerPrompt, and
// an unchosen result falls back to the first sorted name.
void TskSession::ChooseServer(std::string &serverName)
{
    serverName.clear();
    std::vector<std::string> names;
    DoFindServers(true);
    try {
        Client()->GetServerNames(&names);
    } catch (...) {
        DoFindServers(false);
        throw;
    }
    DoFindServers(false);
    std::sort(names.begin(), names.end());
    if (names.empty())
        return;
    if (names.size() == 1) {
        serverName = cut(names.front(), kMaxNetAddress);
        return;
    }
    bool chosen = false;
    if (OnChooseServer) {
        OnChooseServer(this, names, serverName, chosen);
    } else if (ServerPrompt) {
        std::string picked = names.front();
        if (ServerPrompt(names, picked)) {
            serverName = picked;
            chosen = true;
        }
    }
    if (!chosen)
        serverName = names.front();
    serverName = cut(serverName, kMaxNetAddress);
}

// An OnLogin handler gets the caller's strings directly; the plain prompt works on copies;
// accepted answers are cut to kMaxName.
void TskSession::DoLogin(std::string &userName, std::string &password, bool &accepted)
{
    accepted = false;
    if (OnLogin) {
        OnLogin(this, userName, password, accepted);
    } else if (LoginPrompt) {
        std::string user = userName;
        std::string pass = password;
        accepted = LoginPrompt(user, pass);
        if (accepted) {
            userName = user;
            password = pass;
        }
    }
    if (accepted) {
        userName = cut(userName, kMaxName);
        password = cut(password, kMaxName);
    }
}

namespace {

// Opens a closed session (and its client) for one request and closes what it opened again,
// also when the request raised.
class TskTransientOpen {
public:
    // Records both states before opening; opening the session can open its client too, through
    // DoStartup.
    explicit TskTransientOpen(TskSession *session) : session_(session)
    {
        TskBaseClient *client = session->Client();
        clientWasOpen_ = client && client->Active();
        sessionWasOpen_ = session->Active();
        if (!sessionWasOpen_) {
            try {
                session->Open();
            } catch (...) {
                Restore();
                throw;
            }
        }
    }
    // noexcept(false) lets a failing close reach the caller after a successful request; during
    // unwinding that failure is dropped, since a second exception would end the program.
    ~TskTransientOpen() noexcept(false)
    {
        if (std::uncaught_exceptions() > 0) {
            try {
                Restore();
            } catch (...) {
                // The request's failure is the one to report.
            }
        } else {
            Restore();
        }
    }
    TskTransientOpen(const TskTransientOpen &) = delete;
    TskTransientOpen &operator=(const TskTransientOpen &) = delete;

private:
    // Closes only what this object opened: the session first, then the client.
    void Restore()
    {
        if (!sessionWasOpen_)
            session_->Close();
        TskBaseClient *client = session_->Client();
        if (!clientWasOpen_ && client && client->Active())
            client->Close();
    }

    TskSession *session_;
    bool clientWasOpen_ = false;
    bool sessionWasOpen_ = false;
};

} // namespace

void TskSession::GetAliasNames(std::vector<std::string> *list)
{
    Check(GetAliasNamesEx(list, true));
}

// Returns the server's code instead of throwing; the session is back in its old state before the
// return.
TskResult TskSession::GetAliasNamesEx(std::vector<std::string> *list, bool clearFirst)
{
    if (!list)
        throw Exception("GetAliasNamesEx needs a list");
    if (clearFirst)
        list->clear();
    TskResult result = 0;
    {
        TskTransientOpen open(this);
        std::vector<TskAliasEntry> aliases;
        result = ServerEngine()->AliasGetList(aliases, ClientID());
        if (result == 0) {
            for (const TskAliasEntry &alias : aliases) {
                // Names are merged without case-insensitive duplicates: with "Data" already
                // listed, a server alias "DATA" is not added.
                bool present = std::any_of(list->begin(), list->end(), [&](const std::string &n) {
                    return sameText(n, alias.Name);
                });
                if (!present)
                    list->push_back(alias.Name);
            }
        }
    }
    return result;
}

void TskSession::GetAliasPath(const std::string &aliasName, std::string &path)
{
    // An unknown alias leaves path empty and raises nothing.
    if (aliasName.empty())
        throw Exception("GetAliasPath needs an alias name");
    path.clear();
    // Kept open across both requests: the path is asked of the same login that listed it.
    TskTransientOpen open(this);
    if (IsAlias(aliasName))
        Check(ServerEngine()->AliasGetPath(aliasName, path, ClientID()));
}

// Any error while listing aliases counts as "not an alias".
bool TskSession::IsAlias(const std::string &name)
{
    return SessionHasAlias(this, name);
}

TskResult TskSession::GetTaskStatus(std::int32_t taskID, bool &completed, TskRebuildStatus &status)
{
    // -1 is the ID PackTable and ReIndexTable hand back for a task that never started, so it reads
    // as finished.
    if (taskID == -1) {
        completed = true;
        status = TskRebuildStatus{};
        status.Finished = 1;
        return 0;
    }
    TskBaseServerEngine *engine = ServerEngine();
    if (!engine)
        return kInvalidHandle;
    // A failed poll keeps its own code: only a task the server answered for and does not know
    // is "not found".
    bool present = false;
    TskRebuildStatus answer{};
    TskResult result = engine->RebuildGetStatus(taskID, ClientID(), present, answer);
    if (result != 0)
        return result;
    if (!present)
        return kObjectNotFound;
    status = answer;
    completed = answer.Finished != 0;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Databases

TskBaseDatabase::TskBaseDatabase(TComponent *owner) : TskDBListItem(owner)
{
    // Level 3 in the tree; binds to the default session by name when a client list exists.
    SetNameLabel("DatabaseName");
    SetLevel(3);
    if (TskSession *session = ClientList ? FindDefaultSession() : nullptr)
        SetOwnerName(session->SessionName());
}

void TskBaseDatabase::SetDatabaseName(const std::string &value)
{
    if (value == DBName())
        return;
    // No checks while loading; otherwise an alias name or one already used in the session is
    // refused, letter case ignored.
    if (!Reading()) {
        auto *session = static_cast<TskSession *>(GetOwner());
        // Only an open session is asked for its aliases: naming a database must not log in
        // behind the user's back (a session closed by a lost connection stays closed).
        if (IsOwned() && session != nullptr && session->Active() && SessionHasAlias(session, value))
            RaiseObjectErrorFmt(this, kDatabaseNameIsAlias, {value});
        if (FindDatabaseInSession(session, value))
            RaiseObjectErrorFmt(this, kDatabaseNameExists, {value});
    }
    SetDBName(value);
}

void TskBaseDatabase::SetSessionName(const std::string &value)
{
    SetOwnerName(value);
    if (!Reading())
        GetOwner();
}

void TskBaseDatabase::SetAutoDatabaseName(bool value)
{
    if (value && !autoDatabaseName_) {
        CheckInactive(false);
        // The generated name embeds the object's address, so it is distinct from any other live
        // database's.
        SetDatabaseName("SKDB_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    }
    autoDatabaseName_ = value;
}

// Needs a closed database; true is pushed to every table's dataset, false only changes the
// database.
void TskBaseDatabase::SetExclusive(bool value)
{
    CheckInactive(false);
    exclusive_ = value;
    if (!value)
        return;
    for (std::int32_t i = TableCount() - 1; i >= 0; --i) {
        if (TskProxyDataset *dataset = Tables(i))
            dataset->SetExclusive(true);
    }
}

void TskBaseDatabase::SetReadOnly(bool value)
{
    CheckInactive(false);
    readOnly_ = value;
    if (!value)
        return;
    for (std::int32_t i = TableCount() - 1; i >= 0; --i) {
        if (TskProxyDataset *dataset = Tables(i))
            dataset->SetReadOnly(true);
    }
}

void TskBaseDatabase::SetTimeout(std::int32_t value)
{
    if (value == timeout_)
        return;
    timeout_ = value;
    if (Active() && databaseID_ != 0) {
        if (TskBaseServerEngine *engine = ServerEngine())
            Check(engine->DatabaseSetTimeout(databaseID_, value >= 0 ? value : EffectiveTimeout()));
    }
}

// -1 inherits the session's effective time-out, which may itself inherit the client's; without a
// session -1 comes back.
std::int32_t TskBaseDatabase::EffectiveTimeout()
{
    if (timeout_ == -1) {
        if (auto *session = static_cast<TskSession *>(GetOwner()))
            return session->EffectiveTimeOut();
    }
    return timeout_;
}

// Throws rather than returning nil.
TskSession *TskBaseDatabase::Session()
{
    auto *session = static_cast<TskSession *>(GetOwner());
    if (!session)
        RaiseObjectErrorFmt(this, kDatabaseHasNoSession, {DBName()});
    return session;
}

TskBaseServerEngine *TskBaseDatabase::ServerEngine()
{
    return Session()->ServerEngine();
}

// Opens the database first when it is closed, so every request below can log in.
TskDatabaseID TskBaseDatabase::GetDatabaseID()
{
    if (!Active())
        Open();
    return databaseID_;
}

std::int32_t TskBaseDatabase::TableCount()
{
    return DependentList()->Count();
}

// The dataset behind a proxy may be nil; callers test for it.
TskProxyDataset *TskBaseDatabase::Tables(std::int32_t index)
{
    return static_cast<TskTableProxy *>(DependentList()->Items(index))->Dataset();
}

// Appends to the list without clearing it, and only after the server answered; afterwards the
// database, session and client are closed again if they were closed before.
void TskBaseDatabase::GetTableNames(std::vector<std::string> *list)
{
    if (!list)
        throw Exception("GetTableNames needs a list");
    TskSession *session = Session();
    TskBaseClient *client = session->Client();
    const bool clientWasOpen = client && client->Active();
    const bool sessionWasOpen = session->Active();
    const bool databaseWasOpen = Active();
    auto restore = [&] {
        if (!databaseWasOpen)
            Close();
        if (!sessionWasOpen)
            session->Close();
        if (!clientWasOpen && client && client->Active())
            client->Close();
    };
    try {
        TskDatabaseID id = GetDatabaseID();
        std::vector<std::string> names;
        Check(ServerEngine()->TableGetList(id, std::string(), names));
        list->insert(list->end(), names.begin(), names.end());
    } catch (...) {
        try {
            restore();
        } catch (...) {
            // The request's failure is the one to report.
        }
        throw;
    }
    restore();
}

TskResult TskBaseDatabase::PackTable(const std::string &tableName, std::int32_t &taskID)
{
    if (tableName.empty())
        throw Exception("PackTable needs a table name");
    // On any failure taskID ends as -1, which GetTaskStatus reports as a finished task.
    taskID = -1;
    TskDatabaseID id = GetDatabaseID();
    TskResult result = ServerEngine()->TablePack(id, cut(tableName, kMaxShortString), taskID);
    if (result != 0)
        taskID = -1;
    return result;
}

TskResult TskBaseDatabase::ReIndexTable(const std::string &tableName, std::int32_t indexNumber,
                                        std::int32_t &taskID)
{
    if (tableName.empty())
        throw Exception("ReIndexTable needs a table name");
    taskID = -1;
    TskDatabaseID id = GetDatabaseID();
    TskResult result = ServerEngine()->IndexRebuild(id, cut(tableName, kMaxShortString),
                                                    std::string(), indexNumber, taskID);
    if (result != 0)
        taskID = -1;
    return result;
}

// Only the table part of the name is sent; bytes that do not parse as a dictionary come back as
// kInvalidParameter.
TskResult TskBaseDatabase::GetTableDictionary(const std::string &tableName,
                                              TskDataDictionary *dictionary)
{
    if (tableName.empty() || !dictionary)
        throw Exception("GetTableDictionary needs a table name and a dictionary");
    TskDatabaseID id = GetDatabaseID();
    TMemoryStream stream;
    TskResult result = ServerEngine()->TableGetDictionary(
        id, cut(ExtractTableName(tableName), kMaxName), false, &stream);
    if (result != 0)
        return result;
    try {
        dictionary->ReadFromStream(stream.Bytes());
    } catch (const Exception &) {
        // The server's bytes do not make a dictionary.
        return kInvalidParameter;
    }
    return 0;
}

void TskBaseDatabase::StartTransaction()
{
    CheckActive();
    // A second start is refused locally, without asking the server; the flag is set only after the
    // server agreed.
    if (inTransaction_)
        Check(kTransactionInProgress);
    Check(ServerEngine()->TransactionStart(databaseID_, failSafe_));
    inTransaction_ = true;
}

void TskBaseDatabase::Commit()
{
    CheckActive();
    TskResult result = ServerEngine()->TransactionCommit(databaseID_);
    if (CommitOutcomeUnknown(result)) {
        // Committed or not, the transaction is over: a lost connection took an uncommitted one
        // along, and a commit the server still works on ends it. A rollback cannot undo it.
        inTransaction_ = false;
        throw EskCommitOutcomeUnknown(result);
    }
    // On any other failure the flag stays set, so a rollback can still follow.
    Check(result);
    inTransaction_ = false;
}

void TskBaseDatabase::Rollback()
{
    CheckActive();
    // A refused rollback leaves the flag set.
    Check(ServerEngine()->TransactionRollback(databaseID_));
    inTransaction_ = false;
}

// Dependents are told first, then the close is made with its errors dropped.
void TskBaseDatabase::Destroy()
{
    NotifyDependents(dnDestroy);
    try {
        Close();
    } catch (...) {
        // A database going away cannot report a server that refused to close it.
    }
    TskDBListItem::Destroy();
}

void TskBaseDatabase::ClosePrimitive()
{
    TskDBListItem::ClosePrimitive();
    // The server rolls back whatever transaction the database had when it closes.
    inTransaction_ = false;
}

std::unique_ptr<TskDBList> TskBaseDatabase::CreateDependentList()
{
    return std::make_unique<TskTableProxyList>(this);
}

// An empty name binds to the default session.
TskDBListItem *TskBaseDatabase::FindOwner(const std::string &name)
{
    if (!ClientList)
        return nullptr;
    if (name.empty())
        return FindDefaultSession();
    return FindSessionByName(name);
}

void TskBaseDatabase::RaiseMustBeClosed()
{
    RaiseObjectError(this, kDatabaseMustBeInactive);
}

void TskBaseDatabase::RaiseMustBeOpen()
{
    RaiseObjectError(this, kDatabaseMustBeActive);
}

void TskDatabase::SetAliasName(const std::string &value)
{
    CheckInactive(false);
    aliasName_ = value;
}

void TskDatabase::OpenPrimitive()
{
    // A set alias name wins over the database name as the thing to open.
    const std::string &name = aliasName_.empty() ? DBName() : aliasName_;
    TskSession *session = Session();
    TskBaseServerEngine *engine = session->ServerEngine();
    if (!engine)
        Check(kInvalidHandle);
    // The session is made current on the server before the database is opened under it.
    Check(engine->SessionSetCurrent(session->ClientID(), session->SessionID()));
    // Read-only opens with mode 0 and exclusive with share mode 0; the opposites send 1.
    TskOpenMode openMode = ReadOnly() ? 0 : 1;
    TskShareMode shareMode = Exclusive() ? 0 : 1;
    TskDatabaseID id = 0;
    // "C:\Data" or "/srv/data" opens by path; "Sales" opens as an alias.
    if (IsPathLikeName(name)) {
        // A longer path would reach the server cut short, naming another directory.
        if (name.size() > kMaxDatabasePath)
            Check(kInvalidParameter);
        Check(engine->DatabaseOpenByPath(session->ClientID(), name, openMode, shareMode,
                                         EffectiveTimeout(), id));
    } else {
        // Likewise an alias name longer than an alias can be.
        if (name.size() > kMaxName)
            Check(kInvalidParameter);
        Check(engine->DatabaseOpenByAlias(session->ClientID(), name, openMode, shareMode,
                                          EffectiveTimeout(), id));
    }
    SetDatabaseID(id);
}

void TskDatabase::ClosePrimitive()
{
    TskBaseDatabase::ClosePrimitive();
    TskDatabaseID id = DatabaseID();
    // The ID is zeroed before the server call, so a refusal still leaves the database closed
    // locally.
    SetDatabaseID(0);
    if (id == 0)
        return;
    auto *session = static_cast<TskSession *>(GetOwner());
    TskBaseServerEngine *engine = session ? session->ServerEngine() : nullptr;
    if (engine)
        Check(engine->DatabaseClose(id));
}

// ---------------------------------------------------------------------------------------------
// Table proxies

TskTableProxy::TskTableProxy(TComponent *owner) : TskDBListItem(owner)
{
    // Level 4 in the tree; every proxy enters the process-wide list until Destroy.
    SetNameLabel("TableName");
    SetLevel(4);
    liveProxies.push_back(this);
    if (TskSession *session = ClientList ? FindDefaultSession() : nullptr)
        SetSessionName(session->SessionName());
}

void TskTableProxy::Destroy()
{
    // Removed before the base destroy runs, so a session destroyed later never reaches this proxy.
    std::erase(liveProxies, this);
    TskDBListItem::Destroy();
}

void TskTableProxy::SessionGone(TskSession *session)
{
    // The name stays: a session of that name made later is found again.
    if (session_ == session)
        session_ = nullptr;
}

// The session is looked up again by name whenever the pointer has been cleared, e.g. after
// SessionGone.
TskSession *TskTableProxy::GetSession()
{
    if (!session_ && ClientList)
        session_ = FindSessionByName(sessionName_);
    return session_;
}

std::string TskTableProxy::GetSessionName()
{
    // Refreshed from the bound session, so a renamed session shows its new name.
    if (session_)
        sessionName_ = session_->DBName();
    return sessionName_;
}

namespace {

// The database of any session that has Proxy as its dependent, nil when none.
TskBaseDatabase *boundDatabaseOf(TskTableProxy *proxy)
{
    if (!ClientList)
        return nullptr;
    TskBaseDatabase *found = nullptr;
    // The search covers every client's sessions' databases, under a read bracket on the client
    // list.
    ClientList->BeginRead();
    for (std::int32_t c = 0; c < ClientList->Count() && !found; ++c) {
        auto *client = static_cast<TskBaseClient *>(ClientList->Items(c));
        if (!client)
            continue;
        for (TskSession *session : sessionsOf(client)) {
            if (found)
                break;
            for (std::int32_t d = 0; d < session->DatabaseCount() && !found; ++d) {
                TskBaseDatabase *database = session->Databases(d);
                if (database && database->HasDependent(proxy))
                    found = database;
            }
        }
    }
    ClientList->EndRead();
    return found;
}

} // namespace

void TskTableProxy::SetSessionName(const std::string &value)
{
    CheckInactive(true);
    // While loading, only the name is recorded; ApplyStreamedActive applies it again later.
    if (Reading()) {
        sessionName_ = value;
        session_ = nullptr;
        return;
    }
    if (sameText(value, GetSessionName()))
        return;
    session_ = ClientList ? FindSessionByName(value) : nullptr;
    // A found session's own spelling is stored; an unknown name is kept as given, to bind later.
    sessionName_ = session_ ? session_->DBName() : value;
    // During a deferred open the database binding is left as it is.
    if (InDeferredOpen())
        return;
    TskBaseDatabase *database = boundDatabaseOf(this);
    if (database && database->GetOwner() != session_) {
        // The proxy leaves that database but keeps its name, to bind again in the new session.
        std::string databaseName = database->DBName();
        SetOwner(nullptr);
        SetOwnerName(databaseName);
    }
}

TskBaseDatabase *TskTableProxy::Database()
{
    return static_cast<TskBaseDatabase *>(GetOwner());
}

// The engine is taken from the database's session when there is a database, otherwise from the
// proxy's own session.
void TskTableProxy::OpenPrimitive()
{
    TskBaseDatabase *database = Database();
    TskSession *session = database ? database->Session() : GetSession();
    cachedServerEngine_ = session ? session->ServerEngine() : nullptr;
}

void TskTableProxy::ClosePrimitive()
{
    // The flag stops a close started from inside this one, through ProxyClosed or the base close,
    // from running twice; it is reset on a throw too.
    if (closing_)
        return;
    closing_ = true;
    try {
        if (dataset_)
            dataset_->ProxyClosed();
        cachedServerEngine_ = nullptr;
        TskDBListItem::ClosePrimitive();
    } catch (...) {
        closing_ = false;
        throw;
    }
    closing_ = false;
}

void TskTableProxy::OwnerRebinding()
{
    // The database moved to another session: the proxy follows it.
    if (TskBaseDatabase *database = Database())
        SetSessionName(database->SessionName());
}

// A database can be created only outside a deferred open; any failure is reported as no owner.
TskDBListItem *TskTableProxy::FindOwner(const std::string &name)
{
    try {
        TskSession *session = GetSession();
        if (!session)
            return nullptr;
        TskBaseDatabase *database = FindOrCreateDatabase(session, name, !InDeferredOpen());
        // A found database, an empty name or no dataset ends the search here; otherwise the
        // dataset's own form is searched.
        if (database || name.empty() || !dataset_)
            return database;
        // A database placed on the dataset's own form, not yet bound to its session.
        TComponent *form = dataset_->DatasetOwner();
        if (!form)
            return nullptr;
        std::string sessionName = GetSessionName();
        for (std::int32_t i = 0; i < form->ComponentCount(); ++i) {
            auto *candidate = dynamic_cast<TskDatabase *>(form->Components(i));
            if (candidate && candidate->SessionName() == sessionName &&
                candidate->DatabaseName() == name)
                return candidate;
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

void TskTableProxy::ApplyStreamedActive()
{
    if (!session_ && !sessionName_.empty()) {
        // The name recorded while loading is applied again, now binding the session.
        std::string name = sessionName_;
        sessionName_.clear();
        SetSessionName(name);
    }
    TskSession *session = GetSession();
    // If the session's deferred open failed, the streamed Active state is not applied and only the
    // owner binding is resolved.
    if (session && session->LoadActiveFailed() && StreamedActive()) {
        // The session's own deferred open failed: the table stays closed.
        if (!GetOwnerName().empty())
            GetOwner();
        return;
    }
    TskDBListItem::ApplyStreamedActive();
}

void TskTableProxy::RaiseMustBeClosed()
{
    RaiseObjectError(this, kTableMustBeInactive);
}

void TskTableProxy::RaiseMustBeOpen()
{
    RaiseObjectError(this, kTableMustBeActive);
}

// ---------------------------------------------------------------------------------------------
// Free routines

TskBaseClient *FindClientByName(const std::string &name)
{
    // The list is fetched first, so even an empty name throws when no list exists; an empty name
    // then gives nil.
    TskClientList &list = clientList();
    if (name.empty())
        return nullptr;
    TskDBListItem *item = nullptr;
    list.FindItem(name, item);
    return static_cast<TskBaseClient *>(item);
}

TskBaseClient *FindAutomaticClient()
{
    return FindClientByName(kAutomaticName);
}

// Walks the list in order and returns the first flagged client, nil when none; the read bracket
// holds the list during the walk.
TskBaseClient *FindDefaultClient()
{
    TskClientList &list = clientList();
    TskBaseClient *found = nullptr;
    list.BeginRead();
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        auto *client = static_cast<TskBaseClient *>(list.Items(i));
        if (client && client->IsDefault()) {
            found = client;
            break;
        }
    }
    list.EndRead();
    return found;
}

// Throws rather than returning nil.
TskBaseClient *GetDefaultClient()
{
    TskBaseClient *client = FindDefaultClient();
    if (!client)
        throw EskDatabaseError::CreateNoCode(DatasetErrorText(kNoDefaultClient));
    return client;
}

TskSession *FindDefaultSession()
{
    TskBaseClient *client = FindDefaultClient();
    return client ? client->GetDefaultSession() : nullptr;
}

TskSession *GetDefaultSession()
{
    return GetDefaultClient()->GetDefaultSession();
}

// Searches every client's sessions in list order; the first match wins.
TskSession *FindSessionByName(const std::string &name)
{
    TskClientList &list = clientList();
    if (name.empty())
        return nullptr;
    TskSession *found = nullptr;
    list.BeginRead();
    for (std::int32_t i = 0; i < list.Count() && !found; ++i) {
        auto *client = static_cast<TskBaseClient *>(list.Items(i));
        TskDBListItem *item = nullptr;
        if (client && client->DependentList()->FindItem(name, item))
            found = static_cast<TskSession *>(item);
    }
    list.EndRead();
    return found;
}

TskSession *FindAutomaticSession()
{
    return FindSessionByName(kAutomaticName);
}

// The alias listing can open the session, and its client, for the request; any error counts as
// false.
bool SessionHasAlias(TskSession *session, const std::string &name)
{
    if (!session || name.empty())
        return false;
    std::vector<std::string> aliases;
    try {
        if (session->GetAliasNamesEx(&aliases, false) != 0)
            return false;
    } catch (const Exception &) {
        return false;
    }
    return std::any_of(aliases.begin(), aliases.end(),
                       [&](const std::string &alias) { return sameText(alias, name); });
}

bool FindDatabaseInSession(TskSession *session, const std::string &name)
{
    if (!session || name.empty())
        return false;
    TskDBListItem *item = nullptr;
    return session->DependentList()->FindItem(name, item);
}

// An existing database of that name is returned; otherwise one is made only when allowed and the
// name matches an alias, letter case ignored.
TskBaseDatabase *FindOrCreateDatabase(TskSession *session, const std::string &name,
                                      bool allowCreate)
{
    if (!session || name.empty())
        return nullptr;
    TskDBListItem *item = nullptr;
    if (session->DependentList()->FindItem(name, item))
        return static_cast<TskBaseDatabase *>(item);
    if (!allowCreate)
        return nullptr;
    std::vector<std::string> aliases;
    if (session->GetAliasNamesEx(&aliases, false) != 0)
        return nullptr;
    for (const std::string &alias : aliases) {
        if (!sameText(alias, name))
            continue;
        // Held by TskComponentPtr so a throwing setter frees it; it is temporary, so
        // CloseTemporaryDependents closes it with its session.
        TskComponentPtr<TskDatabase> database(new TskDatabase(nullptr));
        database->SetOwner(session);
        database->SetDatabaseName(name);
        database->SetTemporary(true);
        return database.release();
    }
    return nullptr;
}

// "C:Data", "\\srv\data", "/srv", "." and ".." count as paths; "Sales" does not.
bool IsPathLikeName(const std::string &name)
{
    // A server on a POSIX system gives its alias paths with '/', which no alias name holds.
    return name.find_first_of(":\\/") != std::string::npos || name == "." || name == "..";
}

// Does nothing when the list already exists; the automatic session binds to the automatic client
// because that client is default when the session is constructed.
void skdbInitialize()
{
    if (ClientList)
        return;
    ClientList = new TskClientList;
    try {
        automaticClient = new TskClient(nullptr);
        automaticClient->SetClientName(kAutomaticName);
        automaticClient->SetIsDefault(true);
        automaticSession = new TskSession(nullptr);
        automaticSession->SetSessionName(kAutomaticName);
        automaticSession->SetIsDefault(true);
    } catch (...) {
        // Undoes whatever was made before the failure, then rethrows.
        skdbFinalize();
        throw;
    }
}

// The session is freed before the client it depends on, and each pointer is cleared before Free,
// so a second call does nothing.
void skdbFinalize()
{
    // The automatic session and client by their own references: nodes of the application that
    // happen to be default belong to their creators and are not freed here.
    if (automaticSession) {
        TskSession *session = automaticSession;
        automaticSession = nullptr;
        session->Free();
    }
    if (automaticClient) {
        TskClient *client = automaticClient;
        automaticClient = nullptr;
        client->Free();
    }
    TskClientList *list = ClientList;
    delete list;
    ClientList = nullptr;
}
