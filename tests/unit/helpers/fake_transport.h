// A transport that sends nothing: it records every request a remote engine makes and answers
// each from a script, through the reply callback, as the real transport does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "skllcomm.h"
#include "skwireadd.h"

namespace engine_test {

using Bytes = std::vector<std::uint8_t>;

struct SentRequest {
    std::uint32_t ClientID = 0;
    std::uint32_t MsgID = 0;
    std::int32_t Timeout = 0;
    Bytes Body;
};

// How the transport answers one request.
struct ScriptedReply {
    enum Kind { Answer, TimeOut, Fail, Silent } How = Answer;
    std::int32_t MsgID = -1; // -1: the request's own
    TskResult ErrorCode = 0;
    Bytes Body;
};

inline ScriptedReply Answer(Bytes body, TskResult error = 0, std::int32_t msgID = -1)
{
    return ScriptedReply{ScriptedReply::Answer, msgID, error, std::move(body)};
}
inline ScriptedReply TimedOut()
{
    return ScriptedReply{ScriptedReply::TimeOut, -1, 288, {}};
}
// A request the transport fails itself (a lost connection, a send failure).
inline ScriptedReply Failed(TskResult code)
{
    return ScriptedReply{ScriptedReply::Fail, -1, code, {}};
}
// No reply at all reaches the callback.
inline ScriptedReply Silent()
{
    return ScriptedReply{ScriptedReply::Silent, -1, 0, {}};
}

class FakeTransport : public TskBaseTransport {
public:
    explicit FakeTransport(TComponent *owner = nullptr) : TskBaseTransport(owner) {}

    // The login.
    TskResult LoginResult = 0;
    std::uint32_t LoginClientID = 0x77;
    std::function<void()> LoginThrows; // called inside ConnectAndAttach when set
    std::string LastUserName;
    TskWord32 LastPasswordHash = 0;

    // The request for the wire additions a login sends is answered here, apart from Sent and
    // the script: as a server that does not know it ("Capability not supported."), unless
    // GrantWireAdditions holds what the server grants. WireAdditionsAsked keeps what was asked.
    std::optional<TskWireAdditions> GrantWireAdditions;
    std::vector<TskWireAdditions> WireAdditionsAsked;

    std::vector<SentRequest> Sent;
    std::vector<std::uint32_t> Terminated;
    // Answers in order; when none is left a request gets an empty reply with code 0.
    std::deque<ScriptedReply> Replies;
    std::vector<std::string> ServerNames;

    void Script(ScriptedReply reply) { Replies.push_back(std::move(reply)); }

    TskResult Request(std::uint32_t, std::uint32_t clientID, std::uint32_t msgID,
                      std::int32_t timeout, const void *data, std::int32_t length,
                      TskReplyCallback callback, void *cookie) override
    {
        CheckStarted();
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        if (msgID == sknmWireAdditions) {
            TskWireAdditions asked = 0;
            DecodeWireAdditions(std::span(bytes, static_cast<std::size_t>(length)), asked);
            WireAdditionsAsked.push_back(asked);
            const Bytes granted = EncodeWireAdditions(GrantWireAdditions.value_or(0) & asked);
            if (GrantWireAdditions)
                callback(static_cast<std::int32_t>(msgID), 0, granted.data(),
                         static_cast<std::int32_t>(granted.size()), cookie);
            else
                callback(static_cast<std::int32_t>(msgID), 12289, nullptr, 0, cookie);
            return 0;
        }
        Sent.push_back(
            {clientID, msgID, timeout, length > 0 ? Bytes(bytes, bytes + length) : Bytes()});
        ScriptedReply reply;
        if (!Replies.empty()) {
            reply = std::move(Replies.front());
            Replies.pop_front();
        }
        const std::int32_t replyMsgID =
            reply.MsgID >= 0 ? reply.MsgID : static_cast<std::int32_t>(msgID);
        switch (reply.How) {
        case ScriptedReply::Answer:
            callback(replyMsgID, reply.ErrorCode, reply.Body.empty() ? nullptr : reply.Body.data(),
                     static_cast<std::int32_t>(reply.Body.size()), cookie);
            break;
        case ScriptedReply::TimeOut:
        case ScriptedReply::Fail:
            callback(static_cast<std::int32_t>(msgID), reply.ErrorCode, nullptr, -1, cookie);
            break;
        case ScriptedReply::Silent:
            break;
        }
        return reply.ErrorCode;
    }

    TskResult ConnectAndAttach(const std::string &userName, TskWord32 passwordHash, std::int32_t,
                               std::uint32_t &clientID) override
    {
        CheckStarted();
        LastUserName = userName;
        LastPasswordHash = passwordHash;
        if (LoginThrows)
            LoginThrows();
        if (LoginResult == 0)
            clientID = LoginClientID;
        return LoginResult;
    }
    void TerminateConnection(std::uint32_t clientID) override { Terminated.push_back(clientID); }
    void GetServerNames(std::vector<std::string> *list, std::int32_t) override
    {
        if (list)
            *list = ServerNames;
    }

    std::uint32_t GetConnectionID(std::int32_t) override { return 0; }
    std::int32_t ConnectionCount() override { return 0; }
    std::string GetProtocolName() override { return "Fake"; }
    bool IsConnected() override { return true; }
    void ThreadStep() override {}

    // Tells the dependents that the server's connection Client was lost.
    void LoseConnection(std::uint32_t client) { DefaultConnectionLost(this, client); }

protected:
    void EnterInitializing() override {}
    void EnterShuttingDown() override {}
    void EnterInactive() override {}
    void EnterStarting() override {}
};

} // namespace engine_test
