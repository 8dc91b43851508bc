// The sk2server command line: what it may say and what it means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sk2server {

struct ServerOptions {
    std::string root;
    std::string listen = "127.0.0.1"; // IPv4 address to listen on
    std::string name;                 // given to discovery; the host name when not set
    std::string users;                // users file
    bool noLogin = false;
    // --no-additions: serve the protocol alone, granting no client any of the wire additions.
    bool noAdditions = false;
    std::string demoDir; // --create-demo
    bool help = false;
    // --transaction-age: the longest a write transaction may last, in minutes; the server's own
    // default when not given.
    std::optional<int> transactionAgeMinutes;
    // --sql-temp, --sql-temp-total: the temporary disk of one SQL statement, and of all of them
    // together, in MiB; the server's own defaults when not given.
    std::optional<std::uint64_t> sqlTempMiB;
    std::optional<std::uint64_t> sqlTempTotalMiB;
};

// Parses the arguments (without the program name). An error message when they are not usable:
// an unknown or repeated option, a missing value, no root, an address that is not IPv4,
// --no-login beside a non-loopback address or a users file, neither --users nor --no-login, an
// unreadable users file, a name that is empty or longer than 31 characters, a transaction age
// that is not a whole number of minutes from 1 to 1440, or a temporary disk that is not a whole
// number of MiB from 1 to 1048576.
std::optional<std::string> ParseServerOptions(const std::vector<std::string> &args,
                                              ServerOptions &options);

} // namespace sk2server
