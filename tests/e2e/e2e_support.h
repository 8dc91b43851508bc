// What the end-to-end tests share: a scratch server root with its users file, the server run
// in this process (with its test hooks) or as the sk2server program, and the client side: a
// remote engine on a TCP/IP legacy transport, logged in, with the sample table's dictionary and
// records made field by field.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "server_main.h"
#include "skclreng.h"
#include "skerry_units.h"
#include "skhash.h"
#include "sklldict.h"
#include "sklllgcy.h"
#include "skunits.h"
#include "vcl/Classes.h"
#include "win/Messages.h"

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

constexpr const char *kServerName = "QUVTEST";
constexpr const char *kUser = "SYSDBA";
constexpr const char *kPassword = "masterkey";
constexpr std::int32_t kTimeout = 5000;

inline TskWord32 HashOf(const std::string &password)
{
    return ElfHash(password);
}

// A server root with the aliases Main and Second and a users file naming kUser, all removed
// with it.
class ServerRoot {
public:
    ServerRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sk2e2e-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base_ = buf.data();
        std::filesystem::create_directories(Root() + "/Main");
        std::filesystem::create_directories(Root() + "/Second");
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08X", HashOf(kPassword));
        std::ofstream(UsersFile()) << "# test users\n" << kUser << ":" << hash << "\n";
    }
    ~ServerRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    ServerRoot(const ServerRoot &) = delete;
    ServerRoot &operator=(const ServerRoot &) = delete;

    std::string Root() const { return base_ + "/root"; }
    std::string UsersFile() const { return base_ + "/users"; }

private:
    std::string base_;
};

// The server's network layer and dispatcher on threads of this process, with the controls a
// test needs and no client can reach: hang one client up, refuse logins for a while, stop and
// start again (on the same root, with fresh handles).
class InProcessServer {
public:
    explicit InProcessServer(const ServerRoot &root, bool discovery = false)
        : InProcessServer(root, discovery, "127.0.0.1", kServerName)
    {
    }
    // Listening on ListenAddress ("0.0.0.0" for all) under Name.
    InProcessServer(const ServerRoot &root, bool discovery, const std::string &listenAddress,
                    const std::string &name)
        : root_(root.Root()), usersFile_(root.UsersFile()), discovery_(discovery),
          listenAddress_(listenAddress), name_(name)
    {
        Start();
    }
    ~InProcessServer() { Stop(); }

    void Start()
    {
        std::string error;
        engine_ = sk2server::ServerEngine::Create(root_, error);
        if (!engine_)
            throw std::runtime_error(error);
        dispatcher_ = std::make_unique<sk2server::Dispatcher>(*engine_);
        sk2server::NetworkOptions options;
        options.serverName = name_;
        options.listenAddress = listenAddress_;
        options.usersFile = usersFile_;
        options.discovery = discovery_;
        options.log = [](const std::string &) {};
        server_ = std::make_unique<sk2server::Server>(options, *dispatcher_);
        server_->Hooks().onRequest = [log = log_](std::uint32_t client, std::uint32_t msg,
                                                  std::span<const std::uint8_t> body) {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->requests.emplace_back(client, msg);
            if (log->observer)
                log->observer(client, msg, body);
        };
        if (!server_->Start(error))
            throw std::runtime_error(error);
    }
    // Every client is hung up and the server's objects released; nothing answers any more.
    void Stop()
    {
        if (server_)
            server_->Stop();
        server_.reset();
        dispatcher_.reset();
        engine_.reset();
    }
    bool Running() const { return server_ != nullptr; }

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
    // The requests every client sent (its client id and the message), across restarts, until
    // ForgetRequests.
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
    // Observer sees every complete request (client id, message, body) on the server's threads,
    // across restarts; it may be set while clients are connected. Nil stops it.
    using RequestObserver =
        std::function<void(std::uint32_t client, std::uint32_t msg, std::span<const std::uint8_t>)>;
    void ObserveRequests(RequestObserver observer)
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->observer = std::move(observer);
    }

    sk2server::Server &Server() { return *server_; }
    sk2server::TestHooks &Hooks() { return server_->Hooks(); }
    sk2server::ServerEngine &Engine() { return *engine_; }
    std::size_t Connections() const { return dispatcher_ ? dispatcher_->ConnectionCount() : 0; }

private:
    std::string root_;
    std::string usersFile_;
    bool discovery_;
    std::string listenAddress_;
    std::string name_;
    struct RequestLog {
        std::mutex mutex;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
        RequestObserver observer;
    };
    std::shared_ptr<RequestLog> log_ = std::make_shared<RequestLog>();
    std::unique_ptr<sk2server::ServerEngine> engine_;
    std::unique_ptr<sk2server::Dispatcher> dispatcher_;
    std::unique_ptr<sk2server::Server> server_;
};

// True once something accepts connections on 127.0.0.1:25445.
inline bool PortOpen()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(25445);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return open;
}

// The sk2server program as a child process.
class ServerProcess {
public:
    ServerProcess(const std::string &program, const ServerRoot &root)
    {
        pid_ = fork();
        if (pid_ == 0) {
            std::string r = root.Root(), u = root.UsersFile();
            execl(program.c_str(), program.c_str(), "--root", r.c_str(), "--name", kServerName,
                  "--users", u.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!PortOpen() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~ServerProcess() { Kill(SIGTERM); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool Running() const { return pid_ > 0; }
    // Sends Signal and waits for the end; the exit status, or -1.
    int Kill(int signal)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = 0;
};

// The test thread's window messages (a transport's notices reach its creating thread so), for
// about Ms milliseconds or until Done holds.
template <class Done> bool PumpUntil(Done &&done, std::uint32_t ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        MsgWaitForInput(1);
    }
}

// A remote engine on a started TCP/IP transport to the test server.
class ClientSide {
public:
    // ServerName: a discovery entry (name@address) or a plain name.
    explicit ClientSide(const std::string &serverName = std::string(kServerName) + "@127.0.0.1")
        : transport(new TskLegacyTransport(nullptr)), engine(new TSKRemoteServerEngine(nullptr))
    {
        transport->SetMode(sktmSend);
        transport->SetProtocol(ptTCPIP);
        transport->SetServerName(serverName);
        engine->SetTransport(transport.get());
        transport->SetState(sksStarted);
        engine->SetState(sksStarted);
    }
    ~ClientSide()
    {
        engine.reset();
        transport.reset();
    }

    TskResult Login(TskClientID &client, const std::string &user = kUser,
                    const std::string &password = kPassword)
    {
        TskWord32 hash = HashOf(password);
        return engine->ClientAdd(client, user, user, kTimeout, hash);
    }

    TskComponentPtr<TskLegacyTransport> transport;
    TskComponentPtr<TSKRemoteServerEngine> engine;
};

// The sample table: 0 Id AutoInc | 1 Name ShortString(20) | 2 Age Int16; index 1 "ByName".
inline std::unique_ptr<TskDataDictionary> PeopleDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d->AddField("Name", "", sktShortString, 20, 0, false, nullptr);
    d->AddField("Age", "", sktInt16, 0, 0, false, nullptr);
    d->AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, true);
    return d;
}

inline Bytes Person(const TskDataDictionary &d, const std::string &name, std::int16_t age)
{
    Bytes r(d.RecordLength());
    d.InitRecord(r.data());
    Bytes s(d.FieldLength(1), 0);
    s[0] = static_cast<std::uint8_t>(name.size());
    std::memcpy(s.data() + 1, name.data(), name.size());
    d.SetRecordField(1, r.data(), s.data());
    d.SetRecordField(2, r.data(), &age);
    return r;
}

inline std::string NameOf(const TskDataDictionary &d, const std::uint8_t *record)
{
    const std::uint8_t *p = record + d.FieldOffset(1);
    return std::string(reinterpret_cast<const char *>(p + 1), p[0]);
}

inline std::uint32_t IdOf(const TskDataDictionary &d, const std::uint8_t *record)
{
    std::uint32_t id = 0;
    std::memcpy(&id, record + d.FieldOffset(0), 4);
    return id;
}

} // namespace e2e
