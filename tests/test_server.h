// The one way tests and benchmarks run sk2server inside their own process: a scratch folder to
// serve (empty aliases, the sample database, a users file), and the server over it: the engine,
// the dispatcher and the network layer, with the controls a test needs and no client can reach.
//
//     quvaro_test::ServerFolder folder({.aliases = {"Main"}, .users = {{"alice", "secret"}}});
//     quvaro_test::TestServer server(folder, {.name = "Quay"});
//     // a client now logs in to "Quay@127.0.0.1" as alice with the password secret
//
// A server that listens takes the fixed ports (TCP 25445, discovery on UDP 25445): run the
// program inside tests/netns-run. Failures to make the folder or to start the server throw
// std::runtime_error with the server's own message. The sk2server program itself, as a child
// process, is tests/server_program.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "demo.h"
#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "scratch_dir.h"
#include "server_main.h"
#include "users_file.h"

namespace quvaro_test {

// The name a test server goes by unless told otherwise; a client finds it as "QUVTEST@127.0.0.1".
inline constexpr const char *kTestServerName = "QUVTEST";

struct ServerFolderOptions {
    // Empty databases, one folder each under the root.
    std::vector<std::string> aliases;
    // The sample database "Demo" of this size.
    std::optional<sk2server::DemoSize> demo;
    // Who may log in; none: the folder has no users file and a server on it takes anyone.
    std::vector<TestUser> users;
    // The start of the scratch folder's name.
    std::string prefix = "quvaro-server-";
};

// A scratch folder holding the root a server serves (Root()) and its users file beside it
// (UsersFile()), with room for a test's own files (Path()); removed with everything in it.
class ServerFolder {
public:
    explicit ServerFolder(ServerFolderOptions options = {}) : scratch_(options.prefix)
    {
        std::filesystem::create_directories(Root());
        for (const std::string &alias : options.aliases)
            std::filesystem::create_directories(Root() + "/" + alias);
        if (options.demo) {
            std::string error;
            if (!sk2server::CreateDemo(Root(), error, {}, *options.demo))
                throw std::runtime_error("cannot make the sample database: " + error);
        }
        if (!options.users.empty()) {
            usersFile_ = Path() + "/users";
            WriteUsersFile(usersFile_, options.users);
        }
    }
    ServerFolder(const ServerFolder &) = delete;
    ServerFolder &operator=(const ServerFolder &) = delete;

    const std::string &Path() const { return scratch_.Path(); }
    std::string Root() const { return Path() + "/root"; }
    // Empty when the folder has no users.
    const std::string &UsersFile() const { return usersFile_; }

private:
    ScratchDir scratch_;
    std::string usersFile_;
};

struct TestServerOptions {
    // The folder served (it must exist); unused when Handler is given.
    std::string root;
    // Who may log in; empty: anyone, with any password (the program's --no-login).
    std::string usersFile;
    // The name discovery answers with.
    std::string name = kTestServerName;
    // 127.0.0.1 answers this machine alone; 0.0.0.0 also answers from the address of the
    // namespace's other interface where it has one (tests/netns-run --shape desktop).
    std::string listenAddress = "127.0.0.1";
    // Answer the discovery broadcast (UDP 25445).
    bool discovery = false;
    // Also answer clients of the single-user protocol on this machine.
    bool singleUser = false;
    // False: no network at all; the test calls the dispatcher itself (GetDispatcher()).
    bool listen = true;
    sk2server::EngineOptions engine;
    sk2server::DispatcherOptions dispatcher;
    // A handler of the test's own that the network serves instead of a dispatcher on an engine
    // (it must outlive the server); the server then has no engine and no dispatcher.
    sk2server::RequestHandler *handler = nullptr;
    // Sets the rest of the network options (ports, time-outs, limits) after the above.
    std::function<void(sk2server::NetworkOptions &)> network;
    // Where the server's log lines go (from its threads); empty: nowhere.
    std::function<void(const std::string &line)> log;
    // Keep every request's client and message for Requests().
    bool keepRequests = false;
};

// The server in this process: made and started by the constructor, stopped by the destructor,
// and able to stop and start again on the same root (with fresh handles; the request log and
// the observer stay).
class TestServer {
public:
    // Sees every complete request on the server's threads: the client id, the message and its
    // body. It runs before the request is answered, so it may set Hooks() to fail that request.
    using RequestObserver = std::function<void(std::uint32_t client, std::uint32_t msgId,
                                               std::span<const std::uint8_t> body)>;

    explicit TestServer(TestServerOptions options) : options_(std::move(options)) { Start(); }
    // Serves Folder's root, logging in Folder's users (anyone when it has none).
    TestServer(const ServerFolder &folder, TestServerOptions options = {})
        : TestServer(WithFolder(folder, std::move(options)))
    {
    }
    ~TestServer() { Stop(); }
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Makes what Stop released and starts listening again. Throws when that fails.
    void Start()
    {
        if (Running())
            return;
        std::string error;
        sk2server::RequestHandler *handler = options_.handler;
        if (handler == nullptr) {
            engine_ = sk2server::ServerEngine::Create(options_.root, error, options_.engine);
            if (!engine_)
                throw std::runtime_error("the test server's engine: " + error);
            dispatcher_ = std::make_unique<sk2server::Dispatcher>(*engine_, options_.dispatcher);
            handler = dispatcher_.get();
        }
        if (!options_.listen)
            return;
        server_ = std::make_unique<sk2server::Server>(NetworkOptionsOf(options_), *handler);
        server_->Hooks().onRequest = [log = log_](std::uint32_t client, std::uint32_t msgId,
                                                  std::span<const std::uint8_t> body) {
            std::lock_guard<std::mutex> lock(log->mutex);
            if (log->keep)
                log->requests.emplace_back(client, msgId);
            if (log->observer)
                log->observer(client, msgId, body);
        };
        if (!server_->Start(error)) {
            Stop();
            throw std::runtime_error("the test server does not start: " + error);
        }
    }
    // Every client is hung up and everything released; nothing answers any more. Idempotent.
    void Stop()
    {
        if (server_)
            server_->Stop();
        server_.reset();
        dispatcher_.reset();
        engine_.reset();
    }
    bool Running() const { return server_ != nullptr || dispatcher_ != nullptr; }

    // The options the next Start uses (a test may change the address or the name between a
    // Stop and a Start).
    TestServerOptions &Options() { return options_; }
    // The network options a server with Options gets.
    static sk2server::NetworkOptions NetworkOptionsOf(const TestServerOptions &options)
    {
        sk2server::NetworkOptions network;
        network.serverName = options.name;
        network.listenAddress = options.listenAddress;
        network.usersFile = options.usersFile;
        network.noLogin = options.usersFile.empty();
        network.discovery = options.discovery;
        network.singleUser = options.singleUser;
        network.log = options.log ? options.log : [](const std::string &) {};
        if (options.network)
            options.network(network);
        return network;
    }

    // What is running; each only while it runs (and the network only when it listens).
    sk2server::ServerEngine &Engine() { return *engine_; }
    sk2server::Dispatcher &GetDispatcher() { return *dispatcher_; }
    sk2server::Server &Network() { return *server_; }
    sk2server::TestHooks &Hooks() { return server_->Hooks(); }
    // Connections the dispatcher knows, and databases open on the engine (0 while stopped).
    std::size_t Connections() const { return dispatcher_ ? dispatcher_->ConnectionCount() : 0; }
    std::size_t OpenDatabases() const { return engine_ ? engine_->OpenDatabaseCount() : 0; }

    // Hangs up the client the server knows as ClientId, as a broken network would; False when
    // there is no such client.
    bool DropClient(std::uint32_t clientId)
    {
        return server_ && server_->GetListener() && server_->GetListener()->HangUp(clientId);
    }
    // Every login is refused (10036) from now until RefuseLogins(false).
    void RefuseLogins(bool refuse)
    {
        Hooks().refuseLogins = refuse ? std::numeric_limits<int>::max() : 0;
    }

    // Observer sees every request from now on, across restarts; it may be set while clients are
    // connected. Nil stops it.
    void ObserveRequests(RequestObserver observer)
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->observer = std::move(observer);
    }
    // The requests every client sent (its client id and the message), across restarts, until
    // ForgetRequests; kept only with the option KeepRequests.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Requests() const
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->requests;
    }
    void ForgetRequests()
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->requests.clear();
    }

private:
    static TestServerOptions WithFolder(const ServerFolder &folder, TestServerOptions options)
    {
        options.root = folder.Root();
        options.usersFile = folder.UsersFile();
        return options;
    }

    // Shared with the server's hook, which may still run while a stop hangs its clients up.
    struct RequestLog {
        explicit RequestLog(bool keepRequests) : keep(keepRequests) {}
        std::mutex mutex;
        const bool keep;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
        RequestObserver observer;
    };

    TestServerOptions options_;
    std::shared_ptr<RequestLog> log_ = std::make_shared<RequestLog>(options_.keepRequests);
    std::unique_ptr<sk2server::ServerEngine> engine_;
    std::unique_ptr<sk2server::Dispatcher> dispatcher_;
    std::unique_ptr<sk2server::Server> server_;
};

} // namespace quvaro_test
