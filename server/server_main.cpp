// The running server and the program's entry points around it.
#include "server_main.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "base/log.h"
#include "skllprot.h"

namespace sk2server {

namespace {

bool isLoopbackAddress(const std::string &address)
{
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string hostName()
{
    // One byte is kept back from gethostname, so the zeroed buffer still ends in a nul if the name
    // is cut without one.
    char host[256] = {};
    // A failed call or an empty name falls back to "sk2server". Otherwise the name is cut to
    // skcNetNameMax characters, the limit Start checks discovery names against.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "sk2server";
    return std::string(host).substr(0, skcNetNameMax);
}

sigset_t shutdownSignals()
{
    // BlockShutdownSignals and the sigwait in RunServer both build their set here. The signals
    // sigwait waits for must be the ones blocked, or they would end the process instead of being
    // received.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

NetworkOptions NetworkOptionsFrom(const ServerOptions &commandLine)
{
    // Only the command-line fields are copied. noAdditions is turned into wireAdditions, and
    // singleUser, the port, the limits and the log keep their defaults.
    NetworkOptions options;
    options.listenAddress = commandLine.listen;
    options.serverName = commandLine.name;
    options.usersFile = commandLine.users;
    options.noLogin = commandLine.noLogin;
    options.wireAdditions = !commandLine.noAdditions;
    return options;
}

Server::Server(NetworkOptions options, RequestHandler &handler)
    : options_(std::move(options)), handler_(handler)
{
    // An empty log means standard error. Filling it in here lets log() and the parts given
    // options_.log call it without a check.
    if (!options_.log)
        options_.log = LogToStderr;
}

Server::~Server()
{
    // Stop returns at once when the server never started or has stopped already. Otherwise it
    // waits for running requests with no deadline.
    Stop();
}

void Server::log(const std::string &line)
{
    options_.log(line);
}

bool Server::Start(std::string &error)
{
    // A running server reports success without checking the options again.
    if (!stopped_)
        return true;
    const NetworkOptions &o = options_;
    in_addr listen{};
    if (inet_pton(AF_INET, o.listenAddress.c_str(), &listen) != 1) {
        error = "'" + o.listenAddress + "' is not an IPv4 address";
        return false;
    }
    // Repeated here because a program that embeds the server fills NetworkOptions itself, without
    // passing the command-line checks.
    if (o.noLogin && !isLoopbackAddress(o.listenAddress)) {
        error = "--no-login is allowed only while listening on loopback";
        return false;
    }
    if (!o.noLogin) {
        if (o.usersFile.empty()) {
            error = "a users file is required unless --no-login is given";
            return false;
        }
        if (!users_.Load(o.usersFile, error))
            return false;
    }
    // lastMsgInterval may be 0. Every other interval, time-out and limit must be at least 1.
    if (o.keepAliveInterval < 1 || o.keepAliveRetries < 1 || o.lastMsgInterval < 0 ||
        o.loginTimeout < 1 || o.sendTimeout < 1 || o.maxConnections < 1 || o.maxWaiting < 1 ||
        o.maxWaitingPerAddress < 1) {
        error = "keep-alive, time-out and connection limits must be positive";
        return false;
    }

    // Discovery uses discoveryNames when given, else serverName, else the host name. The first of
    // them is the one named in the "serving" log line.
    std::vector<std::string> names = o.discoveryNames;
    if (names.empty())
        names.push_back(o.serverName.empty() ? hostName() : o.serverName);
    for (const std::string &name : names) {
        // The client refuses such names in discovery replies; better to say so here.
        if (name.empty() || name.size() > static_cast<std::size_t>(skcNetNameMax) ||
            !IsValidDiscoveryName(name)) {
            error = "server name '" + name +
                    "' must have 1 to 31 characters, no '@' and no control character";
            return false;
        }
    }

    ListenerSettings ls;
    ls.address = o.listenAddress;
    ls.port = o.port;
    ls.maxConnections = o.maxConnections;
    ls.maxWaiting = o.maxWaiting;
    ls.maxWaitingPerAddress = o.maxWaitingPerAddress;
    ls.throttle = o.loginThrottle;
    ls.sendTimeout = o.sendTimeout;
    // Without login, connections get no users table at all, rather than an empty one.
    ls.connection.login.users = o.noLogin ? nullptr : &users_;
    ls.connection.login.noLogin = o.noLogin;
    ls.connection.login.keepAliveInterval = o.keepAliveInterval;
    ls.connection.login.keepAliveRetries = o.keepAliveRetries;
    ls.connection.login.lastMsgInterval = o.lastMsgInterval;
    ls.connection.loginTimeout = o.loginTimeout;
    ls.connection.limits = o.limits;
    ls.connection.grantWireAdditions = o.wireAdditions;
    // From here on, each part that starts is stopped again if a later one fails. They are held in
    // locals and moved into the members only once all have started, so a failed Start leaves the
    // members as they were.
    auto listener = std::make_unique<Listener>(ls, handler_, options_.log, &hooks_);
    if (!listener->Start(error))
        return false;

    std::unique_ptr<DiscoveryResponder> discovery;
    if (o.discovery) {
        DiscoverySettings ds;
        ds.names = names;
        ds.netName = DiscoveryNetName(o.listenAddress);
        ds.listenAddress = o.listenAddress;
        ds.limits = o.discoveryLimits;
        discovery = std::make_unique<DiscoveryResponder>(ds, options_.log);
        if (!discovery->Start(error)) {
            listener->Stop();
            return false;
        }
    }
    std::unique_ptr<SingleUserEndpoint> singleUser;
    if (o.singleUser) {
        SingleUserSettings su;
        // Single-user clients log in under the same settings as TCP connections, taken from the
        // listener settings.
        su.login = ls.connection.login;
        su.hooks = &hooks_;
        su.grantWireAdditions = o.wireAdditions;
        singleUser = std::make_unique<SingleUserEndpoint>(su, handler_, options_.log);
        if (!singleUser->Start(error)) {
            if (discovery)
                discovery->Stop();
            listener->Stop();
            return false;
        }
    }
    listener_ = std::move(listener);
    discovery_ = std::move(discovery);
    singleUser_ = std::move(singleUser);
    // stopped_ turns false only after everything has started, so after a failed Start both Stop
    // and the destructor do nothing.
    stopped_ = false;
    log("serving \"" + names.front() + "\" on " + o.listenAddress + ":" + std::to_string(o.port) +
        (o.noLogin ? " without login" : "") + (o.discovery ? ", answering discovery" : "") +
        (o.singleUser ? ", single-user clients too" : "") +
        (o.wireAdditions ? "" : ", the protocol alone (no addition)"));
    return true;
}

void Server::Stop()
{
    Stop(Deadline::Never());
}

bool Server::Stop(const Deadline &until)
{
    // stopped_ is set before any part stops, so a second call, including the one from the
    // destructor, returns true at once.
    if (stopped_)
        return true;
    stopped_ = true;
    // Discovery stops first, so no client learns of the server while it hangs up. The handler is
    // told before the listener hangs up its clients.
    if (discovery_)
        discovery_->Stop();
    handler_.ServerStopping();
    bool ended = listener_->Stop(until);
    if (singleUser_)
        ended = singleUser_->Stop(until) && ended;
    if (ended)
        log("stopped");
    return ended;
}

void BlockShutdownSignals()
{
    sigset_t set = shutdownSignals();
    // Threads created later inherit this mask, so only a thread that calls sigwait ever receives
    // SIGINT or SIGTERM.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a vanished client fail with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

int RunServer(const NetworkOptions &options, RequestHandler &handler)
{
    // The signals are blocked before the server exists, so any thread it starts inherits the mask.
    BlockShutdownSignals();
    Server server(options, handler);
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "sk2server: %s\n", error.c_str());
        return 1;
    }
    sigset_t set = shutdownSignals();
    int signal = 0;
    // The loop repeats only while sigwait reports an error. It leaves once a SIGINT or SIGTERM has
    // been taken; which one does not matter.
    while (sigwait(&set, &signal) != 0) {
    }
    // The caller's options may still have no log, since only the server's own copy was given the
    // default.
    options.log ? options.log("shutting down") : LogToStderr("shutting down");
    // Each request is waited for at most kStopBound, 5 s, after the stop begins.
    if (!server.Stop(Deadline::In(kStopBound))) {
        // A request that does not heed the stop (work within one step of SQL that never looks
        // at its stop) would keep the server up for as long as it runs. Its connection, the
        // handler and the databases are still in its use, so nothing of them is torn down:
        // the process ends here, as a killed one would for those requests. What was committed
        // is in the files already, and an open transaction goes as it would after a crash.
        const std::string line = "stopped, leaving requests that did not end within " +
                                 std::to_string(kStopBound.count()) + " s";
        options.log ? options.log(line) : LogToStderr(line);
        // _Exit runs no destructors and flushes no stdio buffers, so log lines still buffered are
        // flushed first. The server and the handler are left in place for the requests that still
        // use them.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

int HashPasswordCommand(const std::string &user)
{
    // Echo is turned off only when standard input is a terminal whose settings can be read.
    // Otherwise the password is read as a plain line, for example from a pipe.
    bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password for %s: ", user.c_str());
        std::fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also discards input typed before the prompt.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        } else {
            terminal = false;
        }
    }
    std::string password;
    bool got = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        // The saved settings come back before any return, and a newline stands in for the Enter
        // that was not echoed.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    if (!got) {
        std::fprintf(stderr, "sk2server: no password given\n");
        // Exit code 2 means no password could be read, or UserFileLine refused it. 1 is what
        // RunServer returns when the server cannot start.
        return 2;
    }
    // Drops the carriage return of a CRLF line end, so it does not become part of the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    std::string error;
    auto line = UserFileLine(user, password, error);
    if (!line) {
        std::fprintf(stderr, "sk2server: %s\n", error.c_str());
        return 2;
    }
    // The users-file line goes to standard output and the prompt to standard error, so the output
    // can be redirected straight into a users file.
    std::printf("%s\n", line->c_str());
    return 0;
}

} // namespace sk2server
