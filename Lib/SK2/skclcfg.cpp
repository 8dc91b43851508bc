// The client configuration, read through the platform's read-only registry.
#include "skclcfg.h"

#include "skclbase.h"
#include "sksrmgr.h"
#include "win/Registry.h"

namespace {

constexpr std::int32_t kRegistryRootText = 1009;
// The text of 1009 in SK_CLIENT_STRINGS, for a read before the string tables are open.
constexpr const char *kRegistryRootDefault = "\\Software\\Larkspur\\Skerry\\2.0";
constexpr std::size_t kMaxProtocolLength = 255;
constexpr std::size_t kMaxServerNameLength = 63;

struct KnownProtocol {
    const char *Name;
    TskProtocolType Protocol;
};

// In the order the names are tried.
constexpr KnownProtocol kKnownProtocols[] = {
    {"TCP/IP", ptTCPIP},
    {"IPX/SPX", ptIPXSPX},
    {"Single User", ptSingleUser},
};

char UpperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    }
    return true;
}

const KnownProtocol *FindProtocol(std::string_view name)
{
    for (const KnownProtocol &known : kKnownProtocols) {
        if (SameIgnoringCase(name, known.Name))
            return &known;
    }
    return nullptr;
}

// The value's text, or empty when the key or the value does not exist. Opening never creates
// the key: a read must not write.
std::string ReadConfigValue(const std::string &valueName)
{
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKeyReadOnly(ClientConfigKey()))
        return {};
    if (!registry.ValueExists(valueName))
        return {};
    return registry.ReadString(valueName);
}

} // namespace

std::string ClientConfigKey()
{
    std::string root = SK_CLIENT_STRINGS ? SK_CLIENT_STRINGS->GetString(kRegistryRootText)
                                         : std::string(kRegistryRootDefault);
    return root + "\\Client Configuration";
}

TskClientProtocol ReadClientProtocol()
{
    std::string name = ReadConfigValue("Protocol");
    if (name.size() > kMaxProtocolLength)
        name.resize(kMaxProtocolLength);
    TskClientProtocol result;
    if (const KnownProtocol *known = FindProtocol(name)) {
        result.Protocol = known->Protocol;
        result.Name = name;
    }
    return result;
}

std::string ReadClientServerName()
{
    std::string name = ReadConfigValue("ServerName");
    if (name.size() > kMaxServerNameLength)
        name.resize(kMaxServerNameLength);
    return name;
}

std::string ProtocolNameOf(TskProtocolType protocol)
{
    for (const KnownProtocol &known : kKnownProtocols) {
        if (known.Protocol == protocol)
            return known.Name;
    }
    return {};
}

TskProtocolType ProtocolTypeFromName(std::string_view name)
{
    const KnownProtocol *known = FindProtocol(name);
    return known ? known->Protocol : ptSingleUser;
}
