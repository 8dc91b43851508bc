// The application's tests against a real sk2server run in the test's own process (inside
// netns-run, so its discovery answers stay in the test's private network namespace): the test
// server (test_server.h) on the sample database, as the main window's tree finds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>

#include "test_server.h"

constexpr const char *kUser = "demo";
constexpr const char *kPassword = "secret";

// A server root with the sample database "Demo" (of Size) and further empty aliases, served with
// discovery and the single-user protocol, listening on ListenAddress ("0.0.0.0" for all); it
// can stop and start again. Its one user is kUser with kPassword.
class AppTestServer : private quvaro_test::ServerFolder, public quvaro_test::TestServer {
public:
    AppTestServer(std::string name, sk2server::DemoSize size, std::vector<std::string> aliases = {},
                  std::string listenAddress = "127.0.0.1")
        : ServerFolder({.aliases = std::move(aliases),
                        .demo = size,
                        .users = {{kUser, kPassword}},
                        .prefix = "quvaro-tree-"}),
          TestServer(Folder(), {.name = std::move(name),
                                .listenAddress = std::move(listenAddress),
                                .discovery = true,
                                .singleUser = true})
    {
        TestServer::ObserveRequests(
            [this](std::uint32_t, std::uint32_t msgId, std::span<const std::uint8_t> body) {
                std::lock_guard<std::mutex> lock(observerLock_);
                if (observer_)
                    observer_(msgId, Hooks());
                if (bodyObserver_)
                    bodyObserver_(msgId, body);
            });
    }
    // The server goes before its folder.
    ~AppTestServer() { Stop(); }

    using ServerFolder::Root;
    using ServerFolder::UsersFile;

    // The next Start listens on Address.
    void SetListenAddress(const std::string &address) { Options().listenAddress = address; }
    // The next Start checks no password (as sk2server --no-login does) when NoLogin.
    void SetNoLogin(bool noLogin) { Options().usersFile = noLogin ? std::string() : UsersFile(); }
    // The running server refuses the next Count logins (10036) whatever they carry, as it would
    // after its users file changed.
    void RefuseLogins(int count) { Hooks().refuseLogins = count; }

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
    const ServerFolder &Folder() const { return *this; }

    std::mutex observerLock_;
    std::function<void(std::uint32_t, sk2server::TestHooks &)> observer_;
    std::function<void(std::uint32_t, std::span<const std::uint8_t>)> bodyObserver_;
};
