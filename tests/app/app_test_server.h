// The application's tests against a real sk2server run in the test's own process (inside
// netns-run, so its discovery answers stay in the test's private network namespace).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>

#include "demo.h"
#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "server_main.h"
#include "skhash.h"

constexpr const char *kUser = "demo";
constexpr const char *kPassword = "secret";

// A server root with the sample database "Demo" (of Size) and further empty aliases, served by
// the server's network layer and dispatcher on threads of this process, listening on
// ListenAddress ("0.0.0.0" for all); it can stop and start again. Its one user is kUser with
// kPassword.
class AppTestServer {
public:
    AppTestServer(std::string name, sk2server::DemoSize size, std::vector<std::string> aliases = {},
                  std::string listenAddress = "127.0.0.1")
        : name_(std::move(name)), listenAddress_(std::move(listenAddress))
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quvaro-tree-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base_ = buf.data();
        std::string error;
        if (!sk2server::CreateDemo(Root(), error, {}, size))
            throw std::runtime_error(error);
        for (const std::string &alias : aliases)
            std::filesystem::create_directories(Root() + "/" + alias);
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08X", ElfHash(std::string(kPassword)));
        std::ofstream(base_ + "/users") << kUser << ":" << hash << "\n";
        Start();
    }
    ~AppTestServer()
    {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    AppTestServer(const AppTestServer &) = delete;
    AppTestServer &operator=(const AppTestServer &) = delete;

    std::string Root() const { return base_ + "/root"; }

    void Start()
    {
        std::string error;
        engine_ = sk2server::ServerEngine::Create(Root(), error);
        if (!engine_)
            throw std::runtime_error(error);
        dispatcher_ = std::make_unique<sk2server::Dispatcher>(*engine_);
        sk2server::NetworkOptions options;
        options.serverName = name_;
        options.listenAddress = listenAddress_;
        options.usersFile = UsersFile();
        options.discovery = true;
        options.singleUser = true;
        options.log = [](const std::string &) {};
        server_ = std::make_unique<sk2server::Server>(options, *dispatcher_);
        server_->Hooks().onRequest = [this](std::uint32_t, std::uint32_t msgId,
                                            std::span<const std::uint8_t> body) {
            std::lock_guard<std::mutex> lock(observerLock_);
            if (observer_)
                observer_(msgId, server_->Hooks());
            if (bodyObserver_)
                bodyObserver_(msgId, body);
        };
        if (!server_->Start(error))
            throw std::runtime_error(error);
    }
    // The server goes away: every connection is hung up, nothing answers any more.
    void Stop()
    {
        if (server_)
            server_->Stop();
        server_.reset();
        dispatcher_.reset();
        engine_.reset();
    }

    // The next Start listens on Address.
    void SetListenAddress(const std::string &address) { listenAddress_ = address; }

    bool Running() const { return server_ != nullptr; }
    // Called on the server's threads for every request before it is answered; the hooks may be
    // set to fail that very request. Nil stops it.
    void ObserveRequests(std::function<void(std::uint32_t msgId, sk2server::TestHooks &)> observer)
    {
        std::lock_guard<std::mutex> lock(observerLock_);
        observer_ = std::move(observer);
    }
    // The same with each request's body. Nil stops it.
    void ObserveRequestBodies(
        std::function<void(std::uint32_t msgId, std::span<const std::uint8_t> body)> observer)
    {
        std::lock_guard<std::mutex> lock(observerLock_);
        bodyObserver_ = std::move(observer);
    }
    // The running server's engine (nil while stopped), and the users file it logs in with.
    sk2server::ServerEngine *Engine() const { return engine_.get(); }
    std::string UsersFile() const { return base_ + "/users"; }
    std::size_t Connections() const { return dispatcher_ ? dispatcher_->ConnectionCount() : 0; }
    std::size_t OpenDatabases() const { return engine_ ? engine_->OpenDatabaseCount() : 0; }

    // Waits (serving the GUI thread's events) until nothing is open on the server any more.
    bool WaitUntilIdle(int ms = 5000) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Connections() != 0 || OpenDatabases() != 0) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::string name_;
    std::string listenAddress_;
    std::string base_;
    std::unique_ptr<sk2server::ServerEngine> engine_;
    std::unique_ptr<sk2server::Dispatcher> dispatcher_;
    std::unique_ptr<sk2server::Server> server_;
    std::mutex observerLock_;
    std::function<void(std::uint32_t, sk2server::TestHooks &)> observer_;
    std::function<void(std::uint32_t, std::span<const std::uint8_t>)> bodyObserver_;
};
