// Data-access components: clients and the comms engine, sessions, databases and table proxies,
// the process-wide client list and the automatic client and session. The datasets over server
// tables are in skdbdset.h.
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
class TskSession;
class TskBaseDatabase;
class TskDatabase;
class TskTableProxy;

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
// The message boxes of the client library: a question with Yes and No shown as an error (True
// for Yes), or information with an OK button. Texts are in the ANSI code page; lines are
// separated by carriage return and line feed. The application shows them with its message
// dialogs. Nil: a question is answered No and information is not shown.
enum class TskMessageKind { Question, Information };
using TskMessagePrompt = std::function<bool(const std::string &text, TskMessageKind kind)>;
extern TskMessagePrompt MessagePrompt;

// A user name and password a login was made with, held in memory only, never written anywhere:
// overwritten when they are wiped or go (copies are wiped as they go too; moving copies).
class TskLoginCredentials {
public:
    TskLoginCredentials() = default;
    TskLoginCredentials(const std::string &userName, const std::string &password);
    TskLoginCredentials(const TskLoginCredentials &other);
    TskLoginCredentials &operator=(const TskLoginCredentials &other);
    ~TskLoginCredentials();

    // Without a password there is nothing to log in with.
    bool Empty() const { return password_.empty(); }
    const std::string &UserName() const { return userName_; }
    const std::string &Password() const { return password_; }
    void Wipe();

private:
    std::string userName_;
    std::string password_;
};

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
    //
    // The login asks Site only when it must: credentials offered with OfferLogin go first;
    // without them the first attempt is a login without a password, which only a server that
    // checks none makes (a server that checks passwords is hung up on before it is sent one).
    virtual void OpenConnection(TskLoginSite &site) = 0;
    // The user name and password the current login was made with, while it lasts; wiped when
    // it ends (closed or lost). Empty while not logged in, and for a login without a password.
    const TskLoginCredentials &LoginCredentials() const { return loginCredentials_; }
    // The next login tries Credentials first, without asking; Site is asked only when the server
    // refuses them. They are used once and wiped.
    void OfferLogin(const TskLoginCredentials &credentials);
    // Sorted "name@address" entries of the servers that answer; the client must be open.
    virtual void GetServerNames(std::vector<std::string> *list);
    virtual bool IsConnected() const { return clientID_ != 0; }

    std::int32_t SessionCount();
    // The dependent at Index; a TskSession unless a test put another node there.
    TskDBListItem *Sessions(std::int32_t index);
    // The first session that reads as default; without one, the first session, flagged on the
    // spot. Nil without sessions.
    TskSession *GetDefaultSession();
    // True: Session becomes the only flagged session. False: its flag goes to the first other
    // session (the only session keeps it).
    void SetDefaultSession(TskSession *session, bool value);

    // Assigned DefaultConnectionLost by the constructor.
    TConnectionLostEvent OnConnectionLost;
    // The default OnConnectionLost. Starting: asks "The connection to the server has been lost.
    // Reconnect?" (Retry := the answer), telling first of the work the loss took along (records
    // being edited, transactions in progress). Afterwards: when a reconnection was asked for
    // and did not bring everything back (the client is then closed), "Reconnect was
    // unsuccessful" with what failed.
    void DefaultConnectionLost(void *source, bool starting, bool &retry);
    // What the last connection loss took along, one line per item (empty: nothing), and why
    // the reconnection that followed failed (empty: it did not fail, or none was tried).
    const std::string &LostWork() const { return lostWork_; }
    const std::string &ReconnectFailure() const { return reconnectFailure_; }

    void DependentNotification(std::uint8_t how, TskComponent *sender, std::int32_t data) override;

protected:
    void Destroy() override;
    void ClosePrimitive() override;
    // The engine lost this client's connection: the login is gone on the server. Asks
    // OnConnectionLost whether to reconnect; either the open sessions and databases open again
    // or the whole tree is marked closed without a request to the server.
    virtual void ConnectionLost();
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
    // Forgets every server identifier below the client, then closes the tree: nothing is sent.
    void CloseDependents();
    // Logs in again and opens what was open, each dataset at its first record. A failure
    // closes everything this attempt reopened through the server (the new login with it) and
    // gives False, its reason in ReconnectFailure.
    bool ReopenDependents();
    // The lines of LostWork for the tree as it is now.
    std::string DescribeLostWork();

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
    std::string lostWork_;
    std::string reconnectFailure_;
    TskLoginCredentials loginCredentials_;
    TskLoginCredentials offeredCredentials_;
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

// The databases of a session and the table proxies of a database.
class TskDatabaseList : public TskDBList {
public:
    using TskDBList::TskDBList;
};
class TskTableProxyList : public TskDBList {
public:
    using TskDBList::TskDBList;
};

// A server session inside one client's login. Opening the first session of a client connects
// and logs the client in; the session is the login site of that connection.
class TskSession : public TskDBListItem, public TskLoginSite {
public:
    explicit TskSession(TComponent *owner);

    using TNotifyEvent = std::function<void(TskSession *sender)>;
    // Set ServerName and Result True to choose; Result False takes the first name.
    using TChooseServerEvent =
        std::function<void(TskSession *source, const std::vector<std::string> &serverNames,
                           std::string &serverName, bool &result)>;
    using TFindServersEvent = std::function<void(TskSession *source, bool starting)>;
    // User name and password come in as last tried; Result False cancels the login.
    using TLoginEvent = std::function<void(TskSession *source, std::string &userName,
                                           std::string &password, bool &result)>;

    const std::string &SessionName() const { return DBName(); }
    // Unique among the sessions of every client, letter case ignored.
    void SetSessionName(const std::string &value);
    bool AutoSessionName() const { return autoSessionName_; }
    void SetAutoSessionName(bool value);
    // The owner name: the client (or comms engine) the session belongs to.
    // Setting it binds the client of that name when it exists, so the session is found by name
    // at once.
    std::string ClientName() { return GetOwnerName(); }
    void SetClientName(const std::string &value);
    std::string CommsEngineName() { return GetOwnerName(); }
    void SetCommsEngineName(const std::string &value) { SetClientName(value); }

    // True only when the session's own flag and its client's IsDefault are both set.
    bool IsDefault();
    void SetIsDefault(bool value);
    // -1: the client's time-out.
    std::int32_t TimeOut() const { return timeOut_; }
    void SetTimeOut(std::int32_t value);
    std::int32_t EffectiveTimeOut();

    TskBaseClient *Client();
    // The engine cached at open while open, else the client's.
    TskBaseServerEngine *ServerEngine();
    TskBaseServerEngine *CachedServerEngine() const { return cachedServerEngine_; }
    TskSessionID SessionID() const { return sessionID_; }
    TskClientID ClientID();

    std::int32_t DatabaseCount();
    TskBaseDatabase *Databases(std::int32_t index);

    // The server's alias names (List cleared first); raises what opening raises.
    void GetAliasNames(std::vector<std::string> *list);
    // Appends the alias names not yet in List; the engine's result, not raised. A closed
    // session (and its client) is opened for the request and closed again afterwards.
    TskResult GetAliasNamesEx(std::vector<std::string> *list, bool clearFirst);
    // Empty Path when AliasName is not an alias of the server.
    void GetAliasPath(const std::string &aliasName, std::string &path);
    bool IsAlias(const std::string &name);
    // TaskID -1 (a task that never started) is complete at once. 8712 when the server does not
    // know the task; any other failure of the request is returned as it came.
    TskResult GetTaskStatus(std::int32_t taskID, bool &completed, TskRebuildStatus &status);

    virtual void DoStartup();
    void DoFindServers(bool starting);
    // The login site of the client's connection.
    void ChooseServer(std::string &serverName) override;
    void DoLogin(std::string &userName, std::string &password, bool &accepted) override;

    TNotifyEvent OnStartup;
    TChooseServerEvent OnChooseServer;
    TFindServersEvent OnFindServers;
    TLoginEvent OnLogin;

    std::string ClassName() const override { return "TskSession"; }

protected:
    void Destroy() override;
    void OpenPrimitive() override;
    void ClosePrimitive() override;
    std::unique_ptr<TskDBList> CreateDependentList() override;
    TskDBListItem *FindOwner(const std::string &name) override;
    [[noreturn]] void RaiseMustBeClosed() override;
    [[noreturn]] void RaiseMustBeOpen() override;

private:
    friend class TskBaseClient;

    bool autoSessionName_ = false;
    TskSessionID sessionID_ = 0;
    // The session's own default flag; IsDefault also needs the client's.
    bool defaultFlag_ = false;
    TskBaseServerEngine *cachedServerEngine_ = nullptr;
    std::int32_t timeOut_ = -1;
};

// What a table proxy needs of the dataset that owns it (a table or query).
class TskProxyDataset {
public:
    virtual ~TskProxyDataset() = default;
    // The proxy closed: the dataset closes itself unless it is the one closing the proxy.
    virtual void ProxyClosed() = 0;
    // The database was made read-only or exclusive; the dataset follows.
    virtual void SetReadOnly(bool value) = 0;
    virtual void SetExclusive(bool value) = 0;
    // The dataset's component owner (its form or data module), nil when none.
    virtual TComponent *DatasetOwner() const = 0;
    // The connection is gone, and the server's objects with it: the dataset forgets them, so
    // that its close sends nothing, and remembers whether it was open.
    virtual void ForgetServerCursor() {}
    // The connection came back: the dataset opens again (at its first record) when it was
    // open when the connection went.
    virtual void ReopenDataset() {}
    // A record of the dataset is being edited or inserted.
    virtual bool EditingRecord() { return false; }
    // How the user knows the dataset (its name, else its table's).
    virtual std::string DatasetLabel() const { return std::string(); }
};

// What does not depend on how a database is opened.
class TskBaseDatabase : public TskDBListItem {
public:
    explicit TskBaseDatabase(TComponent *owner);

    const std::string &DatabaseName() const { return DBName(); }
    // A form-placed database may not take an alias's name; no two databases of a session
    // share a name.
    void SetDatabaseName(const std::string &value);
    bool Connected() const { return Active(); }
    void SetConnected(bool value) { SetActive(value); }
    // Setting it binds the session of that name when it exists.
    std::string SessionName() { return GetOwnerName(); }
    void SetSessionName(const std::string &value);
    bool AutoDatabaseName() const { return autoDatabaseName_; }
    void SetAutoDatabaseName(bool value);
    bool InTransaction() const { return inTransaction_; }
    TskDatabaseID DatabaseID() const { return databaseID_; }
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value);
    bool FailSafe() const { return failSafe_; }
    void SetFailSafe(bool value) { failSafe_ = value; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    // -1: the session's effective time-out.
    std::int32_t Timeout() const { return timeout_; }
    void SetTimeout(std::int32_t value);
    std::int32_t EffectiveTimeout();

    // Raises 54554 when the session cannot be found.
    TskSession *Session();
    TskBaseServerEngine *ServerEngine();
    // Opens the database (and its owner chain) when closed.
    TskDatabaseID GetDatabaseID();
    std::int32_t TableCount();
    TskProxyDataset *Tables(std::int32_t index);
    bool IsSQLBased() const { return false; }

    // Appends the database's table names; a closed chain is opened for the request and closed
    // again afterwards.
    void GetTableNames(std::vector<std::string> *list);
    // Start a server task; TaskID -1 when the server refused (its code is returned).
    TskResult PackTable(const std::string &tableName, std::int32_t &taskID);
    TskResult ReIndexTable(const std::string &tableName, std::int32_t indexNumber,
                           std::int32_t &taskID);
    TskResult GetTableDictionary(const std::string &tableName, TskDataDictionary *dictionary);

    void StartTransaction();
    // Raises EskCommitOutcomeUnknown (transaction over, outcome unknown) when the commit's
    // answer never came, and EskDatabaseError when the server refused it (still in
    // transaction).
    void Commit();
    void Rollback();

protected:
    void Destroy() override;
    void ClosePrimitive() override;
    std::unique_ptr<TskDBList> CreateDependentList() override;
    TskDBListItem *FindOwner(const std::string &name) override;
    [[noreturn]] void RaiseMustBeClosed() override;
    [[noreturn]] void RaiseMustBeOpen() override;

    void SetDatabaseID(TskDatabaseID value) { databaseID_ = value; }

private:
    friend class TskBaseClient;

    bool autoDatabaseName_ = false;
    bool inTransaction_ = false;
    TskDatabaseID databaseID_ = 0;
    bool exclusive_ = false;
    bool failSafe_ = false;
    bool readOnly_ = false;
    std::int32_t timeout_ = -1;
};

// A database opened by alias or by directory path.
class TskDatabase : public TskBaseDatabase {
public:
    using TskBaseDatabase::TskBaseDatabase;

    const std::string &AliasName() const { return aliasName_; }
    void SetAliasName(const std::string &value);

    std::string ClassName() const override { return "TskDatabase"; }

protected:
    void OpenPrimitive() override;
    void ClosePrimitive() override;

private:
    std::string aliasName_;
};

// The node a dataset owns to take its place under its database: the table name is its
// DBName, the database name its owner name.
class TskTableProxy : public TskDBListItem {
public:
    explicit TskTableProxy(TComponent *owner);

    const std::string &TableName() const { return DBName(); }
    void SetTableName(const std::string &value) { SetDBName(value); }
    std::string DatabaseName() { return GetOwnerName(); }
    void SetDatabaseName(const std::string &value) { SetOwnerName(value); }

    TskProxyDataset *Dataset() const { return dataset_; }
    void SetDataset(TskProxyDataset *value) { dataset_ = value; }
    TskBaseServerEngine *CachedServerEngine() const { return cachedServerEngine_; }
    // The bound session; when none is bound, looked up by SessionName.
    TskSession *GetSession();
    std::string GetSessionName();
    void SetSessionName(const std::string &value);
    TskBaseDatabase *Database();

    std::string ClassName() const override { return "TskTableProxy"; }

protected:
    void Destroy() override;
    void OpenPrimitive() override;
    void ClosePrimitive() override;
    void OwnerRebinding() override;
    TskDBListItem *FindOwner(const std::string &name) override;
    void ApplyStreamedActive() override;
    [[noreturn]] void RaiseMustBeClosed() override;
    [[noreturn]] void RaiseMustBeOpen() override;

private:
    friend class TskBaseClient;
    friend class TskSession;

    // Forgets Session when it is the bound one (the session is going away).
    void SessionGone(TskSession *session);

    bool closing_ = false;
    TskProxyDataset *dataset_ = nullptr;
    TskBaseServerEngine *cachedServerEngine_ = nullptr;
    TskSession *session_ = nullptr;
    std::string sessionName_;
};

// Nil for an empty name. Letter case is ignored.
TskBaseClient *FindClientByName(const std::string &name);
TskBaseClient *FindAutomaticClient();
// The first default client in list order, nil when none.
TskBaseClient *FindDefaultClient();
// Raises 54539 "There is no default client" when there is none.
TskBaseClient *GetDefaultClient();
// The default session of the default client; nil when there is none.
TskSession *FindDefaultSession();
// Raises 54539 without a default client; nil when that client has no session.
TskSession *GetDefaultSession();
// Nil for an empty name; the first session of that name in any client, letter case ignored.
TskSession *FindSessionByName(const std::string &name);
TskSession *FindAutomaticSession();
// False for no session or an empty name, and when the alias list cannot be had.
bool SessionHasAlias(TskSession *session, const std::string &name);
// The database of the session with that name, letter case ignored.
bool FindDatabaseInSession(TskSession *session, const std::string &name);
// The session's database of that name; without one and when AllowCreate, a closed temporary
// database for the alias of that name (the session frees it when it goes). Nil otherwise.
TskBaseDatabase *FindOrCreateDatabase(TskSession *session, const std::string &name,
                                      bool allowCreate);
// A name that opens by directory path rather than by alias.
bool IsPathLikeName(const std::string &name);

// Unit start-up: the client list, then the automatic client and session (both default).
// Shut-down frees the automatic session, then the automatic client, then the list, which
// closes every client still in it.
void skdbInitialize();
void skdbFinalize();
