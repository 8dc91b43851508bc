// Data-access components: clients and the comms engine, the process-wide client list and the
// automatic client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skclcfg.h"
#include "skclreng.h"
#include "skdbbase.h"
#include "sklleng.h"
#include "sklllgcy.h"

class TskBaseClient;

// What a connection being made asks of the one who opens it (a session): a server when none is
// named, and a user name and password for the login.
class TskLoginSite {
public:
    virtual ~TskLoginSite() = default;
    // Empty when no server was chosen.
    virtual void ChooseServer(std::string &serverName) = 0;
    // Both values come in as the last attempt had them; Accepted False cancels the login.
    virtual void DoLogin(std::string &userName, std::string &password, bool &accepted) = 0;
};

// The login prompt of the application (its log-on dialog; tests script it). It gets the values
// to show and returns False when cancelled. Nil: every prompt is cancelled.
using TskLoginPrompt = std::function<bool(std::string &userName, std::string &password)>;
extern TskLoginPrompt LoginPrompt;
// Sounds before a repeated login prompt (the application's beep); nil: silent.
extern std::function<void()> LoginBeep;
// The server choice of the application among several discovered servers ("name@address").
// Nil or False: the first name is taken.
using TskServerPrompt =
    std::function<bool(const std::vector<std::string> &names, std::string &serverName)>;
extern TskServerPrompt ServerPrompt;

// The sessions of a client.
class TskSessionList : public TskDBList {
public:
    using TskDBList::TskDBList;
};

// The process-wide list of clients.
class TskClientList : public TskDBStandaloneList {};

// Nil before the unit starts and after it finishes.
extern TskClientList *ClientList;

// The name of the client (and session) that exists from start-up to shutdown.
inline constexpr const char *kAutomaticName = "[automatic]";

// One login to one server: the top node of the data-access hierarchy. Opening it only marks it
// open; the connection is made when its first session opens.
class TskBaseClient : public TskDBListItem {
public:
    static constexpr std::size_t kMaxUserName = 31;
    static constexpr std::int32_t kDefaultTimeOut = 10000;
    static constexpr std::int32_t kDefaultPasswordRetries = 3;

    explicit TskBaseClient(TComponent *owner);

    using TConnectionLostEvent =
        std::function<void(TskBaseClient *client, void *source, bool starting, bool &retry)>;

    // Write accessor of ClientName / CommsEngineName: unique among all clients, letter case
    // ignored (renaming to the own name in other case is refused too).
    void SetClientName(const std::string &value);
    const std::string &ClientName() const { return DBName(); }

    bool AutoClientName() const { return autoClientName_; }
    void SetAutoClientName(bool value);
    bool IsDefault() const { return isDefault_; }
    void SetIsDefault(bool value);
    const std::string &UserName() const { return userName_; }
    void SetUserName(const std::string &value);
    std::int32_t TimeOut() const { return timeOut_; }
    void SetTimeOut(std::int32_t value);
    std::int32_t PasswordRetries() const { return passwordRetries_; }
    void SetPasswordRetries(std::int32_t value) { passwordRetries_ = value; }
    TskBaseServerEngine *ServerEngine() const { return serverEngine_; }
    void SetServerEngine(TskBaseServerEngine *value);
    TskClientID ClientID() const { return clientID_; }
    bool OwnsServerEngine() const { return ownedEngine_ != nullptr; }

    // Makes the engine and transport when none is assigned, starts them and logs in, asking
    // Site for a server and for credentials. A failed login leaves ClientID 0.
    virtual void OpenConnection(TskLoginSite &site) = 0;
    // Sorted "name@address" entries of the servers that answer; the client must be open.
    virtual void GetServerNames(std::vector<std::string> *list);
    virtual bool IsConnected() const { return clientID_ != 0; }

    std::int32_t SessionCount();
    TskDBListItem *Sessions(std::int32_t index);

    TConnectionLostEvent OnConnectionLost;

    void DependentNotification(std::uint8_t how, TskComponent *sender, std::int32_t data) override;

protected:
    void Destroy() override;
    void ClosePrimitive() override;
    std::unique_ptr<TskDBList> CreateDependentList() override;
    [[noreturn]] void RaiseMustBeClosed() override;
    [[noreturn]] void RaiseMustBeOpen() override;

    // The login made by a connection; 0 clears it.
    void SetClientID(TskClientID value) { clientID_ = value; }

    // The protocol and server name an engine made by this client uses: a TskClient reads the
    // client configuration.
    virtual TskProtocolType ConnectionProtocol() const;
    virtual std::string ConnectionServerName() const;
    // The connection steps shared by both kinds of client. AlwaysStart: the comms engine
    // restarts transport and engine on every connection, a TskClient only when they rest.
    // BeepFirst: a TskClient beeps before every prompt after a rejection, a comms engine from
    // the second on.
    void Connect(TskLoginSite &site, bool alwaysStart, bool beepFirst);

private:
    void Login(TskLoginSite &site, bool beepFirst);
    void FreeOwnedEngine();

    // The engine and transport this client made itself (the transport is freed first).
    TskComponentPtr<TSKRemoteServerEngine> ownedEngine_;
    TskComponentPtr<TskLegacyTransport> ownedTransport_;
    bool autoClientName_ = false;
    TskClientID clientID_ = 0;
    bool isDefault_ = false;
    std::int32_t passwordRetries_ = kDefaultPasswordRetries;
    TskBaseServerEngine *serverEngine_ = nullptr;
    std::int32_t timeOut_ = kDefaultTimeOut;
    std::string userName_;
};

// A client whose protocol and server name come from the client configuration.
class TskClient : public TskBaseClient {
public:
    using TskBaseClient::TskBaseClient;

    void OpenConnection(TskLoginSite &site) override;
};

// A client with its own protocol and server name; the browser's server discovery and server
// nodes use it.
class TskCommsEngine : public TskBaseClient {
public:
    static constexpr std::size_t kMaxServerName = 63;

    explicit TskCommsEngine(TComponent *owner);

    const std::string &CommsEngineName() const { return DBName(); }
    void SetCommsEngineName(const std::string &value) { SetClientName(value); }
    TskProtocolType Protocol() const { return protocol_; }
    void SetProtocol(TskProtocolType value);
    const std::string &ServerName() const { return serverName_; }
    void SetServerName(const std::string &value);

    void OpenConnection(TskLoginSite &site) override;

protected:
    // Protocol and ServerName; ptRegistry stands for the client configuration.
    TskProtocolType ConnectionProtocol() const override;
    std::string ConnectionServerName() const override;

private:
    TskProtocolType protocol_ = ptSingleUser;
    std::string serverName_;
};

// The login site of a caller without a session: servers and credentials come from
// ServerPrompt and LoginPrompt.
class TskPromptLoginSite : public TskLoginSite {
public:
    explicit TskPromptLoginSite(TskBaseClient *client) : client_(client) {}
    void ChooseServer(std::string &serverName) override;
    void DoLogin(std::string &userName, std::string &password, bool &accepted) override;

private:
    TskBaseClient *client_;
};

// Nil for an empty name. Letter case is ignored.
TskBaseClient *FindClientByName(const std::string &name);
TskBaseClient *FindAutomaticClient();
// The first default client in list order, nil when none.
TskBaseClient *FindDefaultClient();
// Raises 54539 "There is no default client" when there is none.
TskBaseClient *GetDefaultClient();

// Unit start-up: the client list, then the automatic client (default). Shut-down frees the
// automatic client, then the list, which closes every client still in it.
void skdbInitialize();
void skdbFinalize();
