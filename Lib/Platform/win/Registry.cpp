// Read-only registry access over the key/value file; the file is read again at every OpenKey.
#include "win/Registry.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include "win/CodePage.h"

namespace {

// Checked by ReadWholeFile: a file of exactly 1048576 bytes is read, while one byte more makes the
// whole file refused.
constexpr std::size_t kMaxFileSize = 1 << 20; // a larger file is not a configuration
// A trimmed line longer than this is skipped as a whole, like a malformed one.
constexpr std::size_t kMaxLineLength = 4096;

// Drops spaces and tabs at both ends only, so "  a b\t" gives "a b"; an all-blank text gives an
// empty view.
std::string_view Trim(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Case is ignored, so "hklm" and "HKEY_Local_Machine" both give HKEY_LOCAL_MACHINE; any other
// name, including one with blanks left around it, gives nullopt.
std::optional<HKEY> RootFromName(std::string_view name)
{
    const std::string upper = AsciiUpperCase(name);
    if (upper == "HKEY_LOCAL_MACHINE" || upper == "HKLM") {
        return HKEY_LOCAL_MACHINE;
    }
    if (upper == "HKEY_CURRENT_USER" || upper == "HKCU") {
        return HKEY_CURRENT_USER;
    }
    if (upper == "HKEY_CLASSES_ROOT" || upper == "HKCR") {
        return HKEY::HKEY_CLASSES_ROOT;
    }
    if (upper == "HKEY_USERS" || upper == "HKU") {
        return HKEY::HKEY_USERS;
    }
    return std::nullopt;
}

// A key path in one spelling: upper case, single backslashes, none at either end.
std::string NormalizeKey(std::string_view key)
{
    std::string result;
    for (char c : AsciiUpperCase(key)) {
        if (c == '\\' && (result.empty() || result.back() == '\\')) {
            continue;
        }
        result.push_back(c);
    }
    while (!result.empty() && result.back() == '\\') {
        result.pop_back();
    }
    return result;
}

// Tab is the only byte below 0x20 allowed; carriage returns are removed before the call, so a line
// with any other control byte, such as an embedded NUL, is skipped. Bytes 0x7F and above pass.
bool HasControlBytes(std::string_view text)
{
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Reading one byte past the limit tells an oversized file from one of exactly kMaxFileSize
    // bytes without asking for its size; nullopt covers both an unopenable and an oversized file.
    std::string content(kMaxFileSize + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    const auto count = static_cast<std::size_t>(in.gcount());
    if (count > kMaxFileSize) {
        return std::nullopt;
    }
    content.resize(count);
    return content;
}

} // namespace

std::string RegistryFilePath()
{
    // The variable is taken as given, relative paths too; the two fallbacks need an absolute
    // directory (leading '/'), and an empty result makes OpenKeyReadOnly fail.
    if (const char *env = std::getenv("QUVARO_CLIENT_CONFIG"); env != nullptr && *env != 0) {
        return env;
    }
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/quvaro/client.conf";
    }
    if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.config/quvaro/client.conf";
    }
    return {};
}

TRegistry::TRegistry() = default;

void TRegistry::SetRootKey(HKEY rootKey)
{
    // The values held belong to a key under the old root, so they are dropped and the caller must
    // open a key again.
    CloseKey();
    rootKey_ = rootKey;
}

bool TRegistry::OpenKeyReadOnly(const std::string &key)
{
    // Closing first means a failed open leaves no key open and no values from the previous one.
    CloseKey();
    const std::string path = RegistryFilePath();
    const std::optional<std::string> content = path.empty() ? std::nullopt : ReadWholeFile(path);
    if (!content) {
        return false;
    }
    const std::string wanted = NormalizeKey(key);
    bool found = false;
    bool inWanted = false;
    std::string_view rest = *content;
    // Lines are split at '\n'; a last line without one is still handled, and a '\r' before it is
    // dropped so CRLF files read the same.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = Trim(line);
        if (line.empty() || line.size() > kMaxLineLength || HasControlBytes(line) ||
            line.front() == '#' || line.front() == ';') {
            continue;
        }
        // Any line starting with '[' ends the current section, even a malformed one, whose values
        // are then ignored until the next well-formed section.
        if (line.front() == '[') {
            inWanted = false;
            if (line.back() != ']') {
                continue;
            }
            const std::string_view section = Trim(line.substr(1, line.size() - 2));
            const std::size_t slash = section.find('\\');
            const std::optional<HKEY> root = RootFromName(section.substr(0, slash));
            // The part after the root keeps its leading backslash, which NormalizeKey removes; a
            // section with only a root gives an empty key, matched by opening "" or "\".
            const std::string_view sectionKey =
                slash == std::string_view::npos ? std::string_view() : section.substr(slash);
            inWanted = root && *root == rootKey_ && NormalizeKey(sectionKey) == wanted;
            // Once set, found stays true: the key may appear in several sections, whose values are
            // merged, a later one replacing an earlier value of the same name.
            found = found || inWanted;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inWanted || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = Trim(line.substr(0, equals));
        std::string_view value = Trim(line.substr(equals + 1));
        // Quotes are removed only as a pair around the trimmed value, so a value written as " a "
        // keeps both blanks, while a single " stays as it is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // A line with nothing before '=' is ignored; an empty value is stored and reads as empty.
        if (!name.empty()) {
            values_[AsciiUpperCase(name)] = std::string(value);
        }
    }
    if (!found) {
        values_.clear();
        return false;
    }
    // Reached when at least one section matched, even one with no values.
    open_ = true;
    return true;
}

bool TRegistry::OpenKey(const std::string &key, bool /*canCreate*/)
{
    return OpenKeyReadOnly(key);
}

void TRegistry::CloseKey()
{
    open_ = false;
    values_.clear();
}

bool TRegistry::ValueExists(const std::string &name) const
{
    // Unlike ReadString, this tells a value stored empty from a missing one.
    return open_ && values_.count(AsciiUpperCase(name)) != 0;
}

std::string TRegistry::ReadString(const std::string &name) const
{
    if (!open_) {
        return {};
    }
    auto it = values_.find(AsciiUpperCase(name));
    return it == values_.end() ? std::string() : it->second;
}
