// The running server's network side: users, the TCP listener and the discovery responder put
// together, the run-until-signalled entry point of the program, and the password-hash helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "net/discovery.h"
#include "net/listener.h"
#include "server_options.h"
#include "net/single_user.h"
#include "net/users.h"

namespace sk2server {

struct NetworkOptions {
    // What the command line sets.
    std::string listenAddress = "127.0.0.1"; // IPv4 address, or 0.0.0.0 for all
    std::string serverName;                  // the name in discovery; empty: the host name
    std::string usersFile;                   // required unless NoLogin
    bool noLogin = false;                    // only while listening on loopback
    // False: no connection gets any of the wire additions (--no-additions).
    bool wireAdditions = true;
    // Also answer clients on this machine that use the single-user protocol (the program
    // turns it on unless told not to).
    bool singleUser = false;

    // What only a program that embeds the server sets (tests among them).
    std::vector<std::string> discoveryNames; // several names; empty: ServerName alone
    bool discovery = true;
    std::uint16_t port = skcTCPPort;
    std::int32_t keepAliveInterval = skcKeepAliveInterval; // milliseconds
    std::int32_t keepAliveRetries = skcKeepAliveRetries;
    std::int32_t lastMsgInterval = skcLastMsgInterval; // milliseconds
    std::int32_t loginTimeout = 8000;                  // milliseconds
    std::int32_t sendTimeout = 60000;                  // milliseconds
    std::size_t maxConnections = 256;                  // logged-in clients
    std::size_t maxWaiting = 128;          // connections not logged in yet, all addresses
    std::size_t maxWaitingPerAddress = 32; // the same, per address
    LoginThrottleSettings loginThrottle;
    AssemblerLimits limits;
    DiscoveryRateLimits discoveryLimits;
    // Where log lines go; empty: standard error, time-stamped.
    std::function<void(const std::string &line)> log;
};

// The network options of a command line (address, name, users file, no-login); the rest keep
// their defaults.
NetworkOptions NetworkOptionsFrom(const ServerOptions &commandLine);

class Server {
public:
    // Handler must outlive the server.
    Server(NetworkOptions options, RequestHandler &handler);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Checks the options, reads the users file, listens and answers discovery. False with a
    // message when any of it fails (nothing is left running then).
    bool Start(std::string &error);
    // Tells the handler, hangs every client up (each one's objects released) and closes the
    // sockets. Idempotent.
    void Stop();
    // The same, waiting for the requests that still run until Until at most. False when some
    // still run then: what they use (the handler, the server) must outlive them.
    bool Stop(const Deadline &until);

    // Null before Start.
    Listener *GetListener() { return listener_.get(); }
    DiscoveryResponder *GetDiscovery() { return discovery_.get(); }
    // Null unless SingleUser is on and the server started.
    SingleUserEndpoint *GetSingleUser() { return singleUser_.get(); }
    TestHooks &Hooks() { return hooks_; }
    const NetworkOptions &Options() const { return options_; }

private:
    void log(const std::string &line);

    NetworkOptions options_;
    RequestHandler &handler_;
    TestHooks hooks_;
    UserTable users_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<DiscoveryResponder> discovery_;
    std::unique_ptr<SingleUserEndpoint> singleUser_;
    bool stopped_ = true;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards, so
// that RunServer can wait for them. Call it first thing in main, before any thread exists.
void BlockShutdownSignals();

// How long a stopping server waits for the requests that still run (each told to stop).
inline constexpr std::chrono::seconds kStopBound{5};

// Runs the server until SIGINT or SIGTERM, then shuts it down cleanly. Returns the exit code:
// 0 after a clean stop, 1 when the server could not start (the reason on standard error).
// Requests that still run kStopBound after the signal are not waited for: the process ends at
// once with 0, as a killed one would for them (every commit acknowledged is in the files).
int RunServer(const NetworkOptions &options, RequestHandler &handler);

// Reads a password from standard input (without echo on a terminal) and prints the users-file
// line for User. Returns the exit code.
int HashPasswordCommand(const std::string &user);

} // namespace sk2server
