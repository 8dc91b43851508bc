// Read-only registry access over a small key/value file: the client configuration lives there
// instead of in a system registry. Nothing is ever written or created.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Root keys.
enum class HKEY : std::uint32_t {
    HKEY_CLASSES_ROOT = 0x80000000u,
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
    HKEY_USERS = 0x80000003u,
};
inline constexpr HKEY HKEY_CURRENT_USER = HKEY::HKEY_CURRENT_USER;
inline constexpr HKEY HKEY_LOCAL_MACHINE = HKEY::HKEY_LOCAL_MACHINE;

// The file: $QUVARO_CLIENT_CONFIG, else $XDG_CONFIG_HOME/quvaro/client.conf, else
// ~/.config/quvaro/client.conf. Its form, one item a line:
//     # comment (also ';')
//     [HKEY_LOCAL_MACHINE\Software\Larkspur\Skerry\2.0\Client Configuration]
//     Protocol=TCP/IP
//     ServerName="ALPHA@10.0.0.7"
// A section names a key with its root (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU);
// key and value names ignore letter case. Blanks around names and values are dropped; double
// quotes around a value keep its blanks. Lines that fit none of these forms are skipped.
std::string RegistryFilePath();

// The platform's registry object, reading only.
class TRegistry {
public:
    TRegistry();

    HKEY RootKey() const { return rootKey_; }
    void SetRootKey(HKEY rootKey);

    // Opens Key (a leading backslash is allowed) under the root key. False when the file or the
    // key does not exist; CanCreate is accepted and ignored: this store never creates a key.
    bool OpenKey(const std::string &key, bool canCreate);
    bool OpenKeyReadOnly(const std::string &key);
    void CloseKey();
    bool KeyIsOpen() const { return open_; }

    bool ValueExists(const std::string &name) const;
    // The value's text; empty when it does not exist.
    std::string ReadString(const std::string &name) const;

private:
    HKEY rootKey_ = HKEY_CURRENT_USER;
    bool open_ = false;
    std::map<std::string, std::string> values_; // upper-cased name -> value
};
