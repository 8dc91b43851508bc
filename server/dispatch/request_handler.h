// What the network layer hands a complete request to, and gets the reply from: the interface
// the message dispatcher implements, and the handler that serves no message at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "skllexcp.h"

namespace sk2server {

// A logged-in client, as the network layer knows it.
struct ClientInfo {
    std::uint32_t clientId = 0; // the identifier in every block of this connection
    std::string userName;       // as the client sent it (its code page)
    std::string peerAddress;    // "address:port", for log lines
    // The wire additions (skwireadd.h) granted to this connection at its request; none until
    // then, so a client that never asks hears nothing but the protocol.
    std::uint32_t wireAdditions = 0;
};

// One complete request (all its parts joined).
struct IncomingRequest {
    std::uint32_t msgId = 0;
    std::uint32_t requestId = 0;
    // The client's time-out in milliseconds (0: no limit). The client waits 500 ms longer for
    // the reply, so a wait on the server side must end before that.
    std::int32_t timeoutMs = 0;
    std::span<const std::uint8_t> body;
};

struct Reply {
    TskResult errorCode = 0;
    std::vector<std::uint8_t> body;
    // The reply's message identifier; 0 means the request's own. A bundle reply sets 255.
    std::uint32_t msgId = 0;
};

// Receives every complete request of every logged-in client. Handle runs on the connection's
// own thread, so calls for different clients run at the same time; calls for one client come
// one after the other, each reply sent before the next request is read.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    // A client has logged in; its requests follow.
    virtual void ConnectionOpened(const ClientInfo &client) {}
    // The reply to one request. A body that cannot be decoded gets an error code, never an
    // exception; an exception that escapes is answered with an error code all the same.
    virtual Reply Handle(const ClientInfo &client, const IncomingRequest &request) = 0;
    // The client is gone (hung up by either side, or the server stops): whatever it held must
    // be released. Called once for every client that was opened, on its connection's thread.
    virtual void ConnectionClosed(std::uint32_t clientId) = 0;
    // The client's connection has nothing to do (called about once a keep-alive interval while
    // the client is logged in and no request of it runs), on the connection's own thread.
    virtual void Idle(std::uint32_t clientId, std::chrono::steady_clock::time_point now) {}
    // The server is stopping: waits in Handle (for locks, for instance) should end now. The
    // clients are hung up right after, each with its ConnectionClosed.
    virtual void ServerStopping() {}
};

// Serves nothing: every request is answered "Capability not supported." with an empty body.
class UnsupportedRequestHandler : public RequestHandler {
public:
    Reply Handle(const ClientInfo &client, const IncomingRequest &request) override;
    void ConnectionClosed(std::uint32_t clientId) override {}
};

} // namespace sk2server
