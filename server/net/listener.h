// The server's TCP side: a listening socket, an accepting thread and one thread per client
// connection with blocking reads; client identifiers handed out from a table.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.h"
#include "base/log.h"
#include "net/connection.h"
#include "net/connection_slots.h"
#include "net/login_throttle.h"
#include "net/work_notices.h"

namespace sk2server {

struct ListenerSettings {
    std::string address = "127.0.0.1"; // an IPv4 address of this machine, or 0.0.0.0
    std::uint16_t port = skcTCPPort;
    // Logged-in clients at most; a login beyond them is refused "Too many connections".
    std::size_t maxConnections = 256;
    // Connections that have not logged in yet, in all and per address; beyond them a newcomer
    // takes the place of one of them (see ConnectionSlots).
    std::size_t maxWaiting = 128;
    std::size_t maxWaitingPerAddress = 32;
    LoginThrottleSettings throttle;
    // A client that takes nothing off its socket for this long is hung up (milliseconds).
    std::int32_t sendTimeout = 60000;
    ConnectionSettings connection;
};

class Listener {
public:
    using Logger = std::function<void(const std::string &line)>;

    // Handler and Hooks (which may be null) must outlive the listener.
    Listener(ListenerSettings settings, RequestHandler &handler, Logger logger,
             TestHooks *hooks = nullptr);
    // Stops.
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds and listens, then accepts on a thread of its own. False with a message (a port in
    // use says so) when the socket cannot be set up.
    bool Start(std::string &error);
    // Stops accepting, hangs every connection up and waits for all their threads; each
    // logged-in client's ConnectionClosed has run when this returns. Idempotent.
    void Stop();
    // The same, waiting for the threads until Until at most. False when some of them still run
    // then (a request that does not end): they keep what they use, which must outlive them.
    bool Stop(const Deadline &until);

    // Closes the listening socket and keeps the connections; StartListening opens it again.
    // For tests of a server that goes away and comes back.
    void StopListening();
    bool StartListening(std::string &error);
    bool IsListening() const { return acceptThread_.joinable(); }

    std::size_t ConnectionCount() const;
    // Logged-in clients and connections waiting at their login.
    std::size_t LoggedInCount() const { return slots_.LoggedIn(); }
    std::size_t WaitingCount() const { return slots_.Waiting(); }
    // Bytes that connections hold in unfinished requests, all together.
    std::size_t PendingRequestBytes() const { return pendingBudget_.Used(); }
    std::vector<std::uint32_t> ClientIds() const;
    // Hangs one connection up as if the network had dropped it; False for an unknown client.
    bool HangUp(std::uint32_t clientId);
    void HangUpAll();

private:
    struct Live {
        int fd = -1; // -1 once the connection thread has closed it
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    // False when accepting failed for want of resources: the caller pauses before the next try.
    bool accept();
    void serve(Live &live, std::uint32_t clientId, std::string peer);
    std::uint32_t newClientIdLocked();
    void reapLocked(std::vector<std::thread> &finished);
    void reap();
    void wake();

    ListenerSettings settings_;
    RequestHandler &handler_;
    Logger logger_;
    TestHooks *hooks_;
    ConnectionSlots slots_;
    PendingBudget pendingBudget_;
    LoginThrottle throttle_;
    LogLimiter preLoginLog_;
    LogLimiter acceptLog_{1, std::chrono::seconds(60)};
    WorkNotices workNotices_;

    int listenFd_ = -1;
    int wakeFd_ = -1; // eventfd: stops the accepting thread's wait
    std::atomic<bool> stopAccepting_{false};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::condition_variable ended_; // a connection's thread is done
    std::map<std::uint32_t, std::unique_ptr<Live>> connections_;
    std::uint32_t nextClientId_ = 1;
};

// Text of an IPv4 socket address, "a.b.c.d:port".
std::string SocketAddressText(const void *sockaddrIn);

} // namespace sk2server
