// The single-user endpoint of the server: the listening transport of the single-user protocol
// with the server's login and request handler behind it.
#include "net/single_user.h"

#include <sys/random.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/result_codes.h"
#include "net/connection.h"
#include "net/users.h"
#include "net/wire_additions.h"
#include "skllexcp.h"
#include "sklllgcy.h"
#include "skllthrd.h"
#include "skwire.h"
#include "vcl/SysUtils.h"
#include "win/Messages.h"

namespace sk2server {

namespace {

constexpr TskResult kInternalFailure = 15570; // "... Internal server failure"
// Identifiers of single-user clients come from the upper half so that they never meet those
// of the TCP listener (which count up from 1) in the shared request handler.
constexpr std::uint32_t kFirstClientId = 0x80000001u;

std::uint32_t decoyHash()
{
    std::uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) != sizeof value)
        value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&value));
    value &= 0x0FFFFFFFu;
    return value == 0 ? 1 : value;
}

} // namespace

// The listening transport that hands complete requests to the endpoint (on pool threads).
class SingleUserTransport : public TskLegacyTransport {
public:
    explicit SingleUserTransport(SingleUserEndpoint &endpoint)
        : TskLegacyTransport(nullptr), endpoint_(endpoint)
    {
    }

    // On the transport's thread, which also owns the hidden window: the login step is
    // answered here, before the next block is read; requests go to the endpoint's workers.
    void Process(TskTransportMessage &message) override { endpoint_.receive(message); }

    // Sends the reply to one request of a client, from any thread.
    void Answer(std::uint32_t clientId, std::uint32_t requestId, std::uint32_t msgId,
                const sk2server::Reply &reply)
    {
        SetCurrentRequest(this, clientId, requestId);
        TskLegacyTransport::Reply(reply.msgId != 0 ? reply.msgId : msgId, reply.errorCode,
                                  reply.body.data(), static_cast<std::int32_t>(reply.body.size()));
    }

    // Tells a client that its request is being worked on, from any thread: the notice block
    // that names the request when Block (the client asked for notices), else a keep-alive.
    void SendNotice(std::uint32_t clientId, bool block, std::uint32_t msgId,
                    std::uint32_t requestId)
    {
        TskBaseCommsProtocol *protocol = ProtocolObject();
        if (!protocol)
            return;
        std::uint8_t notice[skcMsgHeaderSize];
        std::int32_t size = skcKeepAliveSize;
        if (block) {
            EncodeWorkNotice(msgId, clientId, requestId, notice);
            size = skcMsgHeaderSize;
        } else {
            EncodeKeepAlive(notice);
        }
        (void)protocol->SendMsg(clientId, notice, size);
    }

    std::string ClassName() const override { return "SingleUserTransport"; }

private:
    SingleUserEndpoint &endpoint_;
};

SingleUserEndpoint::SingleUserEndpoint(SingleUserSettings settings, RequestHandler &handler,
                                       Logger logger)
    : settings_(std::move(settings)), handler_(handler), logger_(std::move(logger)),
      nextClientId_(kFirstClientId), workNotices_(skcKeepAliveInterval)
{
}

SingleUserEndpoint::~SingleUserEndpoint()
{
    Stop();
}

void SingleUserEndpoint::log(const std::string &line)
{
    if (logger_)
        logger_("single-user: " + line);
}

bool SingleUserEndpoint::Start(std::string &error)
{
    if (transport_)
        return true;
    if (!settings_.login.noLogin && !settings_.login.users) {
        error = "the single-user endpoint needs a users table unless logins are off";
        return false;
    }
    stopping_ = false;
    try {
        pool_.reset(new TskThreadPool(nullptr));
        pool_->SetMaxCount(settings_.maxWorkers < 1 ? 1 : settings_.maxWorkers);
        transport_.reset(new SingleUserTransport(*this));
        transport_->SetProtocol(ptSingleUser);
        transport_->SetMode(sktmListen);
        transport_->OnAddClient = [this](TskBaseTransport *, const std::string &userID,
                                         std::int32_t, std::int32_t, TskWord32 &passwordHash,
                                         std::uint32_t &clientID, std::int32_t &errorCode,
                                         bool &isSecure, std::int32_t &serverVersion) {
            addClient(userID, passwordHash, clientID, errorCode, isSecure, serverVersion);
        };
        transport_->OnRemoveClient = [this](TskBaseTransport *, std::uint32_t clientID,
                                            std::int32_t &) { removeClient(clientID); };
        transport_->SetState(sksStarted);
    } catch (const std::exception &e) {
        error = std::string("the single-user protocol could not start: ") + e.what();
        Stop();
        return false;
    }
    // Local clients reach this process through its message socket in the runtime folder; a
    // folder it may not use leaves them nobody to reach, while the network goes on.
    if (!OpenMessageEndpoint()) {
        log("local clients cannot reach this server: its runtime folder ($QUVARO_RUNTIME_DIR, "
            "else $XDG_RUNTIME_DIR/quvaro-msg, else /tmp/quvaro-<uid>) cannot be made, or is "
            "not this user's alone");
        return true;
    }
    log("answering local clients");
    return true;
}

void SingleUserEndpoint::Stop()
{
    Stop(Deadline::Never());
}

bool SingleUserEndpoint::Stop(const Deadline &until)
{
    // No new request goes to a worker; those running end (the handler was told the server
    // stops) before the protocol they reply through goes.
    stopping_ = true;
    while (jobs_.load() > 0) {
        if (until.Expired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (transport_) {
        try {
            // Ends the protocol's thread and waits for the requests still on the workers.
            transport_->SetState(sksInactive);
        } catch (const std::exception &e) {
            log(std::string("stopping failed: ") + e.what());
        }
        transport_.reset();
    }
    pool_.reset();
    // Whoever the transport did not report gone is gone now.
    std::map<std::uint32_t, ClientPtr> left;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        left.swap(clients_);
    }
    for (auto &[id, client] : left)
        removeClient(id, client);
    return true;
}

std::size_t SingleUserEndpoint::ClientCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t count = 0;
    for (const auto &entry : clients_)
        count += entry.second->opened ? 1 : 0;
    return count;
}

SingleUserEndpoint::ClientPtr SingleUserEndpoint::find(std::uint32_t clientId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : it->second;
}

void SingleUserEndpoint::addClient(const std::string &userName, TskWord32 &passwordHash,
                                   std::uint32_t &clientId, std::int32_t &errorCode, bool &isSecure,
                                   std::int32_t &serverVersion)
{
    auto client = std::make_shared<Client>();
    client->info.userName = userName;
    client->info.peerAddress = "local";
    serverVersion = kServerVersion;
    errorCode = 0;
    if (settings_.login.noLogin) {
        client->knownUser = true;
        passwordHash = 0;
        isSecure = false;
    } else {
        // An unknown user is answered as a known one with a wrong password, so that a caller
        // cannot tell which names exist; its check is refused whatever it shows.
        auto hash = settings_.login.users->HashOf(userName);
        client->knownUser = hash.has_value();
        passwordHash = hash ? *hash : decoyHash();
        isSecure = true;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (;;) {
        std::uint32_t id = nextClientId_++;
        if (nextClientId_ == 0)
            nextClientId_ = kFirstClientId;
        if (id != 0 && clients_.find(id) == clients_.end()) {
            clientId = id;
            break;
        }
    }
    client->info.clientId = clientId;
    clients_.emplace(clientId, std::move(client));
}

void SingleUserEndpoint::removeClient(std::uint32_t clientId)
{
    ClientPtr client;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = clients_.find(clientId);
        if (it == clients_.end())
            return;
        client = std::move(it->second);
        clients_.erase(it);
    }
    removeClient(clientId, client);
}

void SingleUserEndpoint::removeClient(std::uint32_t clientId, const ClientPtr &client)
{
    // After a request still running for the client: the handler hears of it once, last.
    std::lock_guard<std::mutex> serial(client->serial);
    client->gone = true;
    if (!client->opened)
        return;
    client->opened = false;
    try {
        handler_.ConnectionClosed(clientId);
    } catch (const std::exception &e) {
        log(std::string("releasing the client's objects failed: ") + e.what());
    }
    log("user " + Quoted(client->info.userName) + " gone");
}

void SingleUserEndpoint::receive(TskTransportMessage &message)
{
    std::uint32_t clientId = message.ClientID;
    std::uint32_t requestId = message.RequestID;
    std::uint32_t msgId = message.MsgID;
    if (msgId == sknmCheckSecure) {
        // The login step is answered before the next block is read: the client's first
        // request must find the login done.
        bool keep = process(
            clientId, msgId, requestId, message.Timeout, message.Data.data(), message.Data.size(),
            [&](const Reply &reply) { transport_->Answer(clientId, requestId, msgId, reply); });
        if (!keep)
            transport_->TerminateConnection(clientId);
        return;
    }
    // Counted before the stop is looked at, so that Stop either sees the job or the job sees
    // the stop.
    ++jobs_;
    if (stopping_.load()) {
        --jobs_;
        return;
    }
    auto shared = std::make_shared<TskTransportMessage>(std::move(message));
    try {
        pool_->ProcessThreadRequest([this, shared](std::int32_t) { runJob(*shared); },
                                    static_cast<std::int32_t>(requestId));
    } catch (const std::exception &e) {
        --jobs_;
        log(std::string("a request could not be handed to a worker: ") + e.what());
        transport_->TerminateConnection(clientId);
    }
}

void SingleUserEndpoint::runJob(const TskTransportMessage &message)
{
    std::uint32_t clientId = message.ClientID;
    try {
        bool keep =
            process(clientId, message.MsgID, message.RequestID, message.Timeout,
                    message.Data.data(), message.Data.size(), [&](const Reply &reply) {
                        transport_->Answer(clientId, message.RequestID, message.MsgID, reply);
                    });
        if (!keep)
            transport_->TerminateConnection(clientId);
    } catch (const std::exception &e) {
        log("the reply to client " + std::to_string(clientId) + " failed: " + e.what());
    }
    --jobs_;
}

bool SingleUserEndpoint::process(std::uint32_t clientId, std::uint32_t msgId,
                                 std::uint32_t requestId, std::int32_t timeout,
                                 const std::uint8_t *data, std::size_t size,
                                 const std::function<void(const Reply &)> &reply)
{
    ClientPtr client = find(clientId);
    if (!client)
        return false;
    std::lock_guard<std::mutex> serial(client->serial);
    if (client->gone)
        return false;
    if (!client->opened) {
        // The first scrambled request is the check; its client identifier matched, so the
        // client knows the hash it was given for.
        if (msgId != sknmCheckSecure || !client->knownUser) {
            log("login refused: user " + Quoted(client->info.userName));
            return false;
        }
        try {
            handler_.ConnectionOpened(client->info);
        } catch (const std::exception &e) {
            log(std::string("the client could not be registered: ") + e.what());
            return false;
        }
        client->opened = true;
        log("user " + Quoted(client->info.userName) + " logged in");
        reply(Reply{});
        return true;
    }

    if (msgId == sknmWireAdditions) {
        const bool refuse = !settings_.grantWireAdditions ||
                            (settings_.hooks && settings_.hooks->refuseWireAdditions.load());
        reply(AnswerWireAdditions(client->info, std::span(data, size), refuse));
        return true;
    }

    Reply answer;
    {
        // The client hears now and then that its request is being worked on (see WorkNotices).
        WorkNotices::Scope working(&workNotices_, timeout,
                                   [this, clientId, msgId, requestId,
                                    block = (client->info.wireAdditions & skwaWorkNotices) != 0] {
                                       transport_->SendNotice(clientId, block, msgId, requestId);
                                   });
        try {
            answer = handler_.Handle(
                client->info, IncomingRequest{msgId, requestId, timeout, std::span(data, size)});
        } catch (const EskException &e) {
            answer = Reply{e.ErrorCode() != 0 ? e.ErrorCode() : kInternalFailure, {}, 0};
            log("message " + std::to_string(msgId) + " failed: " + std::string(e.Message()));
        } catch (const std::bad_alloc &) {
            answer = Reply{kOutOfMemory, {}, 0};
        } catch (const std::exception &e) {
            answer = Reply{kInternalFailure, {}, 0};
            log("message " + std::to_string(msgId) + " failed: " + e.what());
        }
    }
    reply(answer);
    return true;
}

} // namespace sk2server
