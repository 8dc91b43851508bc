// The users file: who may log in and the password hash each must present. The file holds
// hashes, never passwords.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sk2server {

// The users file is UTF-8 text, one user per line:
//
//     # comment
//     NAME:HASH
//
// NAME is the login name (1 to 31 characters once in the client's code page, no ':'), matched
// without regard to ASCII letter case. HASH is the ElfHash of the password's characters in the
// client's code page, written as 8 hexadecimal digits; it is what the client proves it knows.
// `UserFileLine` (sk2server --hash-password NAME) makes a line. Blank lines and lines starting
// with '#' are skipped; blanks around NAME and HASH are ignored, and so is a UTF-8 byte-order
// mark at the start of the file.
//
// Refused when loading, with the line's number: a hash of fewer than 8 digits (a password
// typed in by mistake), a hash of 0 (the empty password: the client's first, automatic login
// attempt uses it), a hash with any of its top four bits set (no password hashes to one), a
// duplicate name, a malformed line, a file with no user at all.
class UserTable {
public:
    struct User {
        std::string name; // in the client's code page (Windows-1252)
        std::uint32_t hash = 0;
    };

    // Reads Path; False with a message naming the file (and line) in Error.
    bool Load(const std::string &path, std::string &error);
    // Parses the text of a users file; Source names it in messages.
    bool Parse(std::string_view text, std::string_view source, std::string &error);

    // The hash of the user named Name (as the client sent it), or none for an unknown user.
    std::optional<std::uint32_t> HashOf(std::string_view name) const;
    const std::vector<User> &Users() const { return users_; }

private:
    std::vector<User> users_;
};

// The password hash the client sends for Password (UTF-8): ElfHash of its characters in the
// client's code page.
std::uint32_t PasswordHash(std::string_view passwordUtf8);

// A users-file line for Name and Password (both UTF-8), or none with a reason in Error (empty
// or over-long name or password, a ':' in the name, a password whose hash is 0).
std::optional<std::string> UserFileLine(std::string_view nameUtf8, std::string_view passwordUtf8,
                                        std::string &error);

} // namespace sk2server
