// Data-access components: clients, the comms engine and the process-wide client list.
#include "skdb.h"

#include "vcl/SysUtils.h"

TskClientList *ClientList = nullptr;

namespace {

constexpr TskResult kNoDefaultClient = 54539;
constexpr TskResult kClientNameExists = 54542;
constexpr TskResult kClientMustBeActive = 54543;
constexpr TskResult kClientMustBeInactive = 54544;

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
    if (id != 0 && serverEngine_)
        Check(serverEngine_->ClientRemove(id));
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
