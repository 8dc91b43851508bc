// The server's side of the login: the answer to an attach request, and what the check that
// follows it must show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "skllexcp.h"
#include "skwire.h"

namespace sk2server {

class UserTable;

inline constexpr std::int32_t kServerVersion = 20500;

// How clients log in.
struct LoginPolicy {
    // Users and their password hashes; not read with NoLogin.
    const UserTable *users = nullptr;
    // Every user name is accepted and the connection is not secure: the scramble code goes out
    // as it is. Only for a server that listens on loopback.
    bool noLogin = false;
    // Keep-alive settings sent to the client.
    std::int32_t lastMsgInterval = skcLastMsgInterval;
    std::int32_t keepAliveInterval = skcKeepAliveInterval;
    std::int32_t keepAliveRetries = skcKeepAliveRetries;
};

struct AttachDecision {
    // Error code of the attach reply; non-zero refuses the login (no body, the connection is
    // hung up once the reply has gone).
    TskResult errorCode = 0;
    // The 25-byte attach reply.
    std::vector<std::uint8_t> body;
    // False when the user is unknown: the attach is answered as for a known user with a wrong
    // password (so that a caller cannot tell which names exist), and the check that follows
    // is refused whatever it shows.
    bool knownUser = false;
    std::string userName;
};

// Answers an attach request body. ClientId is the identifier the connection gets; ScrambleCode
// the connection's own code, from which the server's scramble table is built. DecoyHash (any
// value from 1 to $0FFFFFFF, fresh for every attempt) stands in for an unknown user's hash.
AttachDecision DecideAttach(std::span<const std::uint8_t> body, const LoginPolicy &policy,
                            std::uint32_t clientId, std::uint32_t scrambleCode,
                            std::uint32_t decoyHash);

} // namespace sk2server
