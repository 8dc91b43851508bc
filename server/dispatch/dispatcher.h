// The server's request dispatcher: every message of the catalogue decoded, checked against the
// connection that sent it, carried out on the engine and answered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "dispatch/request_handler.h"
#include "dispatch/server_engine.h"

namespace sk2server {

struct DispatcherOptions {
    // The longest a request waits for a lock or for another connection's write, whatever its
    // time-out says (0, "no limit", included). The connection's thread answers no keep-alive
    // while it waits, and a client hangs up after about a minute of silence, so this stays
    // well below that.
    std::int32_t maxWaitMs = 20000;
    // How long before the client's own time-out a wait gives up, so that the refusal still
    // arrives while the client waits (it waits time-out + 500 ms).
    std::int32_t waitMarginMs = 250;
    // What one connection may hold open at once; beyond it the open is refused.
    std::size_t maxSessions = 32;
    std::size_t maxDatabases = 32;
    std::size_t maxCursors = 1024;
    // A write transaction whose connection sends no request for this long is rolled back, so
    // that a client that left one open cannot keep every other writer out (milliseconds; 0:
    // never).
    std::int32_t idleTransactionMs = 300000;
    // A write transaction older than this is rolled back whatever its connection sends, so that
    // a client cannot keep the others out by sending a request now and then (milliseconds; 0:
    // never).
    std::int32_t maxTransactionAgeMs = 1800000;
};

struct DispatchConnection;

class Dispatcher : public RequestHandler {
public:
    // Engine must outlive the dispatcher.
    explicit Dispatcher(ServerEngine &engine, DispatcherOptions options = DispatcherOptions());
    // Releases whatever connections still hold.
    ~Dispatcher() override;
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    void ConnectionOpened(const ClientInfo &client) override;
    Reply Handle(const ClientInfo &client, const IncomingRequest &request) override;
    void ConnectionClosed(std::uint32_t clientId) override;
    void Idle(std::uint32_t clientId, std::chrono::steady_clock::time_point now) override;
    void ServerStopping() override;

    // Connections the dispatcher knows of, a closed one until what it held is released (tests
    // and diagnostics).
    std::size_t ConnectionCount() const;
    const DispatcherOptions &Options() const { return options_; }

private:
    ServerEngine &engine_;
    DispatcherOptions options_;
    std::atomic<std::uint32_t> nextSessionId_{1};
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::unique_ptr<DispatchConnection>> connections_;
    std::size_t releasing_ = 0; // closed connections whose objects are being released
};

} // namespace sk2server
