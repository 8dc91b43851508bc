// The users file: parsing, look-up and the line maker for new users.
#include "net/users.h"

#include <cstdio>
#include <fstream>

#include "skhash.h"
#include "skwire.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

// Larger files are not users files; refusing them keeps a mistaken --users from eating memory.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Names end up in 31-character name fields; a control character could not be typed at the
// login prompt and would only hide a mistake.
std::optional<std::string> checkName(std::string_view ansi)
{
    if (ansi.empty())
        return "empty user name";
    if (ansi.size() > static_cast<std::size_t>(skcNetNameMax))
        return "user name longer than 31 characters";
    for (char c : ansi) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "control character in user name";
        if (c == ':')
            return "':' in user name";
    }
    return std::nullopt;
}

// Exactly eight digits, as the line maker writes them: a shorter value is far more likely a
// password typed where its hash belongs than a hash.
std::optional<std::uint32_t> parseHash(std::string_view text)
{
    if (text.size() != 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace

bool UserTable::Load(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read users file " + path;
        return false;
    }
    std::string text;
    text.resize(kMaxFileSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        error = "cannot read users file " + path;
        return false;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) {
        error = "users file " + path + " is larger than 1 MiB";
        return false;
    }
    return Parse(text, path, error);
}

bool UserTable::Parse(std::string_view text, std::string_view source, std::string &error)
{
    std::vector<User> users;
    std::size_t lineNo = 0;
    // Some editors start a UTF-8 file with a byte-order mark; it belongs to no name.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    auto fail = [&](const std::string &why) {
        error = std::string(source) + ", line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (!text.empty()) {
        ++lineNo;
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#')
            continue;

        std::size_t colon = line.rfind(':');
        if (colon == std::string_view::npos)
            return fail("expected NAME:HASH");
        std::string name = Utf8ToAnsi(trim(line.substr(0, colon)));
        if (auto why = checkName(name))
            return fail(*why);
        auto hash = parseHash(trim(line.substr(colon + 1)));
        if (!hash)
            return fail("the hash must be 8 hexadecimal digits, as sk2server --hash-password "
                        "prints it (a password does not belong in this file)");
        if (*hash == 0)
            return fail("hash 0 is the empty password, which is not allowed");
        if (*hash & 0xF0000000u)
            return fail("not a password hash (its top four bits are always 0)");
        for (const User &u : users)
            if (SameAsciiText(u.name, name))
                return fail("user '" + AnsiToUtf8(name) + "' given twice");
        users.push_back(User{std::move(name), *hash});
    }
    if (users.empty()) {
        error = std::string(source) + ": no users (nobody could log in)";
        return false;
    }
    users_ = std::move(users);
    return true;
}

std::optional<std::uint32_t> UserTable::HashOf(std::string_view name) const
{
    for (const User &u : users_)
        if (SameAsciiText(u.name, name))
            return u.hash;
    return std::nullopt;
}

std::uint32_t PasswordHash(std::string_view passwordUtf8)
{
    return ElfHash(Utf8ToAnsi(passwordUtf8));
}

std::optional<std::string> UserFileLine(std::string_view nameUtf8, std::string_view passwordUtf8,
                                        std::string &error)
{
    std::string name = Utf8ToAnsi(trim(nameUtf8));
    if (auto why = checkName(name)) {
        error = *why;
        return std::nullopt;
    }
    std::string password = Utf8ToAnsi(passwordUtf8);
    if (password.empty()) {
        error = "empty password";
        return std::nullopt;
    }
    // The login prompt takes at most 31 characters, so a longer password could never be typed.
    if (password.size() > static_cast<std::size_t>(skcNetNameMax)) {
        error = "password longer than 31 characters";
        return std::nullopt;
    }
    std::uint32_t hash = ElfHash(password);
    if (hash == 0) {
        error = "this password hashes to 0, which the server refuses; choose another";
        return std::nullopt;
    }
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", hash);
    return AnsiToUtf8(name) + ":" + digits;
}

} // namespace sk2server
