// The server's endpoint for clients on the same machine that use the single-user protocol: a
// listening transport whose hidden window lives on its own thread, the same login and the same
// request handler as the TCP listener, and a small pool of workers for the requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/deadline.h"
#include "net/handshake.h"
#include "net/work_notices.h"
#include "dispatch/request_handler.h"
#include "skllbase.h"

class TskThreadPool;
struct TskTransportMessage;

namespace sk2server {

class SingleUserTransport;
struct TestHooks;

struct SingleUserSettings {
    // Users and their password hashes (or NoLogin); the keep-alive fields are not used.
    LoginPolicy login;
    // Workers for the requests of all single-user clients together.
    std::int32_t maxWorkers = 8;
    // The test program's faults (the TCP listener's); may be null.
    TestHooks *hooks = nullptr;
    // As ConnectionSettings::grantWireAdditions.
    bool grantWireAdditions = true;
};

class SingleUserEndpoint {
public:
    using Logger = std::function<void(const std::string &line)>;

    // Handler must outlive the endpoint, and so must the users of Settings.
    SingleUserEndpoint(SingleUserSettings settings, RequestHandler &handler, Logger logger);
    ~SingleUserEndpoint();
    SingleUserEndpoint(const SingleUserEndpoint &) = delete;
    SingleUserEndpoint &operator=(const SingleUserEndpoint &) = delete;

    // Makes the hidden window and answers partner searches. False with a message when the
    // protocol could not start (nothing is left running then).
    bool Start(std::string &error);
    // Hangs every client up (each one's objects released through the handler). Idempotent.
    void Stop();
    // The same, waiting for the requests that run until Until at most. False when some still
    // run then: the endpoint is left as it is, for them.
    bool Stop(const Deadline &until);

    // Clients that have logged in and are still connected.
    std::size_t ClientCount() const;

private:
    friend class SingleUserTransport;

    struct Client {
        ClientInfo info;
        bool knownUser = false;
        bool opened = false; // the handler was told of the login
        bool gone = false;
        // Requests of one client reach the handler one after the other.
        std::mutex serial;
    };
    using ClientPtr = std::shared_ptr<Client>;

    // On the transport's or a pool thread.
    void addClient(const std::string &userName, TskWord32 &passwordHash, std::uint32_t &clientId,
                   std::int32_t &errorCode, bool &isSecure, std::int32_t &serverVersion);
    void removeClient(std::uint32_t clientId);
    // A complete message of a client, on the transport's thread; RunJob on a worker.
    void receive(TskTransportMessage &message);
    void runJob(const TskTransportMessage &message);
    void removeClient(std::uint32_t clientId, const std::shared_ptr<Client> &client);
    // Answers one complete request through Reply; False when the client must be hung up.
    bool process(std::uint32_t clientId, std::uint32_t msgId, std::uint32_t requestId,
                 std::int32_t timeout, const std::uint8_t *data, std::size_t size,
                 const std::function<void(const Reply &)> &reply);
    ClientPtr find(std::uint32_t clientId) const;
    void log(const std::string &line);

    SingleUserSettings settings_;
    RequestHandler &handler_;
    Logger logger_;

    mutable std::mutex mutex_;
    std::map<std::uint32_t, ClientPtr> clients_;
    std::uint32_t nextClientId_;

    std::atomic<bool> stopping_{false};
    std::atomic<int> jobs_{0};
    // Keeps clients waiting for long requests (see WorkNotices).
    WorkNotices workNotices_;
    TskComponentPtr<TskThreadPool> pool_;
    TskComponentPtr<SingleUserTransport> transport_;
};

} // namespace sk2server
