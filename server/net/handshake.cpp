// The server's side of the login.
#include "net/handshake.h"

#include "base/result_codes.h"
#include "net/users.h"
#include "skllprot.h"

namespace sk2server {

namespace {

constexpr TskResult kUnknownUserOrPassword = 10036; // "Unknown user name or password."

} // namespace

// A body that does not decode gets kInvalidParameter with no reply body and an empty user name.
// With noLogin the hash stays 0 and the reply is marked not secure.
AttachDecision DecideAttach(std::span<const std::uint8_t> body, const LoginPolicy &policy,
                            std::uint32_t clientId, std::uint32_t scrambleCode,
                            std::uint32_t decoyHash)
{
    AttachDecision decision;
    TskAttachRequest request;
    if (!DecodeAttachRequest(body.data(), body.size(), request)) {
        decision.errorCode = kInvalidParameter;
        return decision;
    }
    decision.userName = request.UserID;

    std::uint32_t hash = 0;
    bool secure = !policy.noLogin;
    if (policy.noLogin) {
        decision.knownUser = true;
    } else {
        std::optional<std::uint32_t> known;
        if (policy.users)
            known = policy.users->HashOf(request.UserID);
        decision.knownUser = known.has_value();
        // When the user is unknown or there is no user table, the decoy hash hides the scramble
        // code just as a real hash would.
        hash = known ? *known : decoyHash;
        // This also refuses a known user whose stored hash is 0.
        if (hash == 0) {
            // No usable hash at all (a decoy of 0 would send the scramble code in clear).
            decision.errorCode = kUnknownUserOrPassword;
            decision.knownUser = false;
            return decision;
        }
    }

    TskAttachReply reply;
    reply.ClientID = clientId;
    reply.ServerVersion = kServerVersion;
    // In the noLogin case, hash is 0 and secure is false.
    reply.ScrambleCode = AttachScrambleCode(scrambleCode, hash, secure);
    reply.LastMsgInterval = policy.lastMsgInterval;
    reply.KeepAliveInterval = policy.keepAliveInterval;
    reply.KeepAliveRetries = policy.keepAliveRetries;
    reply.IsSecure = secure;
    decision.body.resize(skcAttachReplySize);
    EncodeAttachReply(reply, decision.body.data());
    return decision;
}

} // namespace sk2server
