// Data-access components: clients, the comms engine and the process-wide client list.
#include "skdb.h"

#include <algorithm>

#include "skhash.h"
#include "vcl/SysUtils.h"

TskClientList *ClientList = nullptr;
TskLoginPrompt LoginPrompt;
TskServerPrompt ServerPrompt;
std::function<void()> LoginBeep;

namespace {

constexpr TskResult kNoDefaultClient = 54539;
constexpr TskResult kClientNameExists = 54542;
constexpr TskResult kClientMustBeActive = 54543;
constexpr TskResult kClientMustBeInactive = 54544;
constexpr TskResult kNoTransport = 54587;
constexpr TskResult kNoServer = 11278;
constexpr TskResult kLoginRejected = 10036;

constexpr std::size_t kMaxName = 31;
constexpr std::size_t kMaxNetAddress = 63;

// The client made at start-up; freed at shut-down by whoever finds it first.
TskClient *automaticClient = nullptr;

std::string cut(const std::string &value, std::size_t maximum)
{
    return value.size() > maximum ? value.substr(0, maximum) : value;
}

TskClientList &clientList()
{
    if (!ClientList)
        throw Exception("Client list not created");
    return *ClientList;
}

} // namespace

TskBaseClient::TskBaseClient(TComponent *owner) : TskDBListItem(owner)
{
    SetNameLabel("ClientName");
    SetLevel(1);
    SetStandalone(true);
    clientList().Add(this);
}

void TskBaseClient::SetClientName(const std::string &value)
{
    if (value == DBName())
        return;
    CheckInactive(false);
    // The search also finds this client, so a rename that only changes letter case is refused.
    if (FindClientByName(value))
        throw EskDatabaseError::CreateNoCode(Format(DatasetErrorText(kClientNameExists), {value}));
    SetDBName(value);
}

void TskBaseClient::SetAutoClientName(bool value)
{
    if (value && !autoClientName_) {
        CheckInactive(false);
        SetClientName("SKClient_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    }
    autoClientName_ = value;
}

void TskBaseClient::SetIsDefault(bool value)
{
    if (value == isDefault_)
        return;
    if (value) {
        TskBaseClient *previous = FindDefaultClient();
        if (previous && previous != this)
            previous->isDefault_ = false;
        isDefault_ = true;
    } else {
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

void TskBaseClient::SetTimeOut(std::int32_t value)
{
    if (value == timeOut_)
        return;
    timeOut_ = value;
    if (clientID_ != 0 && serverEngine_)
        Check(serverEngine_->ClientSetTimeout(clientID_, value));
}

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

std::int32_t TskBaseClient::SessionCount()
{
    return DependentList()->Count();
}

TskDBListItem *TskBaseClient::Sessions(std::int32_t index)
{
    return DependentList()->Items(index);
}

void TskBaseClient::DependentNotification(std::uint8_t how, TskComponent *sender, std::int32_t data)
{
    (void)data;
    if (!serverEngine_ || sender != serverEngine_)
        return;
    switch (how) {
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
    default:
        break;
    }
}

void TskBaseClient::ClosePrimitive()
{
    TskDBListItem::ClosePrimitive();
    TskClientID id = clientID_;
    // The login is over on this side whatever the server answers.
    clientID_ = 0;
    TskResult result = 0;
    if (id != 0 && serverEngine_)
        result = serverEngine_->ClientRemove(id);
    // A transport of our own does not outlive the login (the next connection restarts it),
    // even when the server refused the log-off.
    if (ownedTransport_ && serverEngine_ == ownedEngine_.get())
        ownedTransport_->SetState(sksInactive);
    Check(result);
}

void TskBaseClient::FreeOwnedEngine()
{
    if (ownedEngine_)
        ownedEngine_->SetTransport(nullptr);
    ownedTransport_.reset();
    ownedEngine_.reset();
}

TskProtocolType TskBaseClient::ConnectionProtocol() const
{
    return ReadClientProtocol().Protocol;
}

std::string TskBaseClient::ConnectionServerName() const
{
    return ReadClientServerName();
}

void TskBaseClient::GetServerNames(std::vector<std::string> *list)
{
    if (!list)
        throw Exception("GetServerNames needs a list");
    CheckActive();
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
        engine->SetTransport(nullptr);
        transport.reset();
        engine.reset();
        Check(result);
    }
    std::sort(list->begin(), list->end());
}

void TskBaseClient::Connect(TskLoginSite &site, bool alwaysStart, bool beepFirst)
{
    if (IsConnected())
        return;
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
    if (alwaysStart || serverEngine_->State() == sksInactive ||
        serverEngine_->State() == sksStopped)
        serverEngine_->SetState(sksStarted);
    Login(site, beepFirst);
}

void TskBaseClient::Login(TskLoginSite &site, bool beepFirst)
{
    // No credentials are built in: an empty password would log anyone in on a server that
    // has such an account, so the first attempt already goes out with what the user typed.
    std::string user = userName_;
    std::string password;
    // What a cancel before any attempt raises: the rejection it stands for.
    TskResult result = kLoginRejected;
    TskClientID id = 0;
    for (std::int32_t prompt = 0; prompt <= passwordRetries_; ++prompt) {
        // Prompt 0 replaces the built-in attempt; the later ones follow a rejection.
        if (prompt > 0 && (beepFirst || prompt > 1) && LoginBeep)
            LoginBeep();
        bool accepted = false;
        site.DoLogin(user, password, accepted);
        if (!accepted)
            break;
        user = cut(user, kMaxName);
        password = cut(password, kMaxName);
        // Empty answers are never sent; they use up the attempt as a rejection would.
        if (user.empty() || password.empty()) {
            result = kLoginRejected;
            continue;
        }
        TskWord32 hash = ElfHash(password);
        id = 0;
        result = serverEngine_->ClientAdd(id, userName_, user, timeOut_, hash);
        if (result != kLoginRejected)
            break;
    }
    Check(result);
    clientID_ = id;
}

void TskClient::OpenConnection(TskLoginSite &site)
{
    Connect(site, false, true);
}

void TskPromptLoginSite::ChooseServer(std::string &serverName)
{
    serverName.clear();
    std::vector<std::string> names;
    client_->GetServerNames(&names);
    if (names.empty())
        return;
    if (names.size() > 1 && ServerPrompt) {
        std::string chosen = names.front();
        if (ServerPrompt(names, chosen) && !chosen.empty()) {
            serverName = cut(chosen, kMaxNetAddress);
            return;
        }
    }
    serverName = cut(names.front(), kMaxNetAddress);
}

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
    if (isDefault_)
        SetIsDefault(false);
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
    Connect(site, true, false);
}

TskBaseClient *FindClientByName(const std::string &name)
{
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

TskBaseClient *GetDefaultClient()
{
    TskBaseClient *client = FindDefaultClient();
    if (!client)
        throw EskDatabaseError::CreateNoCode(DatasetErrorText(kNoDefaultClient));
    return client;
}

void skdbInitialize()
{
    if (ClientList)
        return;
    ClientList = new TskClientList;
    try {
        automaticClient = new TskClient(nullptr);
        automaticClient->SetClientName(kAutomaticName);
        automaticClient->SetIsDefault(true);
    } catch (...) {
        skdbFinalize();
        throw;
    }
}

void skdbFinalize()
{
    // The automatic client by its own reference: a client of the application that happens to be
    // default belongs to its creator and is not freed here.
    if (automaticClient) {
        TskClient *client = automaticClient;
        automaticClient = nullptr;
        client->Free();
    }
    TskClientList *list = ClientList;
    delete list;
    ClientList = nullptr;
}
