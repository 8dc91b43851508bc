// The users files of tests and benchmarks: a server's users and their passwords, written as
// the server's own `--hash-password` writes each line.
#pragma once

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/users.h"

namespace quvaro_test {

// One user of a users file, with the password a client types (UTF-8).
struct TestUser {
    std::string name;
    std::string password;
};

// The text of a users file for Users, each line as `sk2server --hash-password` makes it.
// Throws when the server would refuse a name or a password.
inline std::string UsersFileText(const std::vector<TestUser> &users)
{
    std::string text = "# test users\n";
    for (const TestUser &user : users) {
        std::string error;
        std::optional<std::string> line = sk2server::UserFileLine(user.name, user.password, error);
        if (!line)
            throw std::runtime_error("no users-file line for " + user.name + ": " + error);
        text += *line + "\n";
    }
    return text;
}

inline void WriteUsersFile(const std::string &path, const std::vector<TestUser> &users)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << UsersFileText(users);
    if (!out.flush())
        throw std::runtime_error("cannot write the users file " + path);
}

} // namespace quvaro_test
