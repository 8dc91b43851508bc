// The client's binding to Windows Sockets: the one-time loading, the wrappers that raise, and
// the address texts.
#include "skllwsck.h"

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <vector>

#include "sksrmgr.h"

namespace {

// The version word asked of the start-up call of Windows Sockets 2.
constexpr std::uint16_t kVersion2 = 0x0202;

constexpr int kWinsockErrorText = 384;
constexpr int kWinsockAddressFamilyInet = 2;
constexpr int kWinsockAddressFamilyIpx = 6;

// Loading state shared by every function below and always read and changed under its own lock:
// whether a load was tried, the level reached (0 when none), the installed families and a start-up
// function that tests can put in place.
struct LoadState {
    std::mutex lock; // the loading lock: every step of a load runs under it
    bool attempted = false;
    std::uint8_t level = 0;
    std::uint8_t installed = 0;
    TskWinsockStartup startup = nullptr;
};

LoadState &State()
{
    // Allocated once and never deleted, so the state outlives static destruction and a late
    // finalization still finds it.
    static LoadState *state = new LoadState;
    return *state;
}

int CallStartup(const LoadState &state, std::uint16_t version)
{
    winsock::WSADATA data;
    // A start-up function put in place by WinsockResetForTesting replaces the library's own;
    // nullptr means the real WSAStartup.
    return state.startup != nullptr ? state.startup(version, &data)
                                    : winsock::WSAStartup(version, &data);
}

// The families Windows Sockets 2 reports as installed.
std::uint8_t EnumerateInstalled()
{
    std::uint8_t installed = 0;
    std::uint32_t length = 0;
    winsock::WSAPROTOCOL_INFO probe;
    // The first call passes one probe record with length 0, so it fails with WSAENOBUFS and sets
    // Length to the bytes needed; the vector is sized from that (a length of three records gives
    // four) and the call is repeated.
    int count = winsock::WSAEnumProtocols(nullptr, &probe, &length);
    std::vector<winsock::WSAPROTOCOL_INFO> records;
    if (count == winsock::SOCKET_ERROR) {
        if (winsock::WSAGetLastError() != winsock::WSAENOBUFS)
            return 0;
        records.resize(length / sizeof(winsock::WSAPROTOCOL_INFO) + 1);
        length = static_cast<std::uint32_t>(records.size() * sizeof(winsock::WSAPROTOCOL_INFO));
        count = winsock::WSAEnumProtocols(nullptr, records.data(), &length);
        if (count == winsock::SOCKET_ERROR)
            return 0;
    }
    // Only records held in the vector are read, bounded by both the returned count and the
    // vector's size; families other than the two checked add nothing.
    for (int i = 0; i < count && static_cast<std::size_t>(i) < records.size(); ++i) {
        if (records[static_cast<std::size_t>(i)].iAddressFamily == kWinsockAddressFamilyInet)
            installed |= skwpTCPIP;
        else if (records[static_cast<std::size_t>(i)].iAddressFamily == kWinsockAddressFamilyIpx)
            installed |= skwpIPXSPX;
    }
    return installed;
}

int HexDigit(char c)
{
    // Only uppercase letters are recognised, so callers upper-case first.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Cut(std::string_view text, std::size_t max)
{
    // Keeps at most Max characters; the address and host texts in this file are cut to 31.
    return std::string(text.substr(0, std::min(text.size(), max)));
}

} // namespace

bool WinsockLoad()
{
    LoadState &state = State();
    std::lock_guard guard(state.lock);
    // Only the first call since start-up or the last reset tries to load; later calls report the
    // stored outcome, so a failed start-up is not retried.
    if (state.attempted)
        return state.level != 0;
    state.attempted = true;
    state.level = 0;
    state.installed = 0;
    // Windows Sockets 2 is part of this platform's layer, so the first candidate is always
    // found and the older library is never looked for; its start-up decides.
    if (CallStartup(state, kVersion2) == 0) {
        // The level is recorded only on success, and that level is what later tells finalization
        // to call WSACleanup.
        state.level = 2;
        state.installed = EnumerateInstalled();
        return true;
    }
    return false;
}

std::uint8_t WinsockLoadedLevel()
{
    LoadState &state = State();
    std::lock_guard guard(state.lock);
    return state.level;
}

std::uint8_t WinsockInstalledProtocols()
{
    LoadState &state = State();
    std::lock_guard guard(state.lock);
    return state.installed;
}

void skllwsckFinalize()
{
    LoadState &state = State();
    std::lock_guard guard(state.lock);
    // WSACleanup balances only a start-up that succeeded; afterwards a new WinsockLoad tries
    // again, while a test start-up function stays in place.
    if (state.level != 0)
        winsock::WSACleanup();
    state.attempted = false;
    state.level = 0;
    state.installed = 0;
}

void WinsockResetForTesting(TskWinsockStartup startup)
{
    LoadState &state = State();
    std::lock_guard guard(state.lock);
    if (state.level != 0)
        winsock::WSACleanup();
    state.attempted = false;
    state.level = 0;
    state.installed = 0;
    // A nullptr Startup puts the real WSAStartup back for the next load.
    state.startup = startup;
}

EskWinsockException CreateWinsockException(int error)
{
    // Without a Windows Sockets error table the message gets an empty text for the code.
    std::string text =
        SK_WINSOCK_ERROR_STRINGS != nullptr ? SK_WINSOCK_ERROR_STRINGS->GetString(error) : "";
    return EskWinsockException(
        TableMessage(SK_GENERAL_STRINGS, kWinsockErrorText, {error, error, text}),
        kWinsockErrorText);
}

void RaiseWinsockError(int error)
{
    throw CreateWinsockException(error);
}

TSocket WinsockSocket(int family, int type, int protocol)
{
    TSocket socket = winsock::socket(family, type, protocol);
    if (socket == winsock::INVALID_SOCKET)
        RaiseWinsockError(winsock::WSAGetLastError());
    return socket;
}

void WinsockAsyncSelect(TSocket socket, HWND window, long eventMask)
{
    // Events in EventMask are reported to Window as skwmCommsNotify messages; a failure raises
    // with the library's last error.
    if (winsock::WSAAsyncSelect(socket, window, skwmCommsNotify, eventMask) != 0)
        RaiseWinsockError(winsock::WSAGetLastError());
}

int WinsockGetSockOpt(TSocket socket, int level, int option, void *value, int *length)
{
    int result = winsock::getsockopt(socket, level, option, static_cast<char *>(value), length);
    if (result == winsock::SOCKET_ERROR)
        RaiseWinsockError(winsock::WSAGetLastError());
    return result;
}

int WinsockSetSockOpt(TSocket socket, int level, int option, const void *value, int length)
{
    int result =
        winsock::setsockopt(socket, level, option, static_cast<const char *>(value), length);
    if (result == winsock::SOCKET_ERROR)
        RaiseWinsockError(winsock::WSAGetLastError());
    return result;
}

void WinsockClose(TSocket socket)
{
    if (socket == winsock::INVALID_SOCKET)
        return;
    // An invalid socket is ignored, so a handle that was never opened can be passed; both
    // directions are shut down before the handle is released.
    winsock::shutdown(socket, winsock::SD_BOTH);
    winsock::closesocket(socket);
}

void WinsockCheckError(int result, bool connecting)
{
    if (result != winsock::SOCKET_ERROR)
        return;
    int error = winsock::WSAGetLastError();
    // On a non-blocking socket WSAEWOULDBLOCK means the operation is pending, not failed.
    if (error == 0 || error == winsock::WSAEWOULDBLOCK)
        return;
    // While connecting, these codes come from repeating a connect on a socket that is already
    // connecting or connected, so they pass without being raised.
    if (connecting && (error == winsock::WSAEALREADY || error == winsock::WSAEISCONN ||
                       error == winsock::WSAEINVAL))
        return;
    RaiseWinsockError(error);
}

std::string WinsockInetNtoa(std::uint32_t address)
{
    in_addr a{};
    // The address is used as it lies in memory (network byte order), which is what in_addr
    // expects.
    a.s_addr = address;
    return Cut(winsock::inet_ntoa(a), 31);
}

bool WinsockInetAddr(std::string_view text, std::uint32_t &address)
{
    std::string copy = Cut(text, 31);
    std::uint32_t value = winsock::inet_addr(copy.c_str());
    if (value == INADDR_NONE)
        return false;
    address = value;
    return true;
}

std::string WinsockIPXAddrToStr(const std::uint8_t netNum[4], const std::uint8_t node[6])
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Eight hex digits, a colon and six pairs joined by dashes make 26 characters: net 0A 00 00 01
    // with node 00 11 22 33 44 55 gives 0A000001:00-11-22-33-44-55.
    text.reserve(26);
    for (int i = 0; i < 4; ++i) {
        text.push_back(digits[netNum[i] >> 4]);
        text.push_back(digits[netNum[i] & 0x0F]);
    }
    text.push_back(':');
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            text.push_back('-');
        text.push_back(digits[node[i] >> 4]);
        text.push_back(digits[node[i] & 0x0F]);
    }
    return text;
}

bool WinsockStrToIPXAddr(std::string_view text, std::uint8_t netNum[4], std::uint8_t node[6])
{
    bool inNode = false;
    int index = 0;   // the byte being written in the current field
    int nibbles = 0; // nibbles of that byte read so far
    std::uint8_t value = 0;
    auto store = [&] {
        // Digits beyond a field's size are read but never stored outside it.
        if (inNode ? index < 6 : index < 4)
            (inNode ? node : netNum)[index] = value;
        ++index;
        nibbles = 0;
        value = 0;
    };
    for (char c : text) {
        // Lowercase hex letters are accepted by upper-casing them before HexDigit.
        char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        int digit = HexDigit(upper);
        if (digit >= 0) {
            value = static_cast<std::uint8_t>((value << 4) | digit);
            // Every second nibble completes a byte.
            if (++nibbles == 2)
                store();
        } else if (upper == '-' || upper == ':') {
            // A separator ends the byte under way; the first one moves on to the node.
            if (nibbles != 0)
                store();
            // Only the first separator switches fields; later ones just end a byte. Trace of
            // A:1-2: netNum[0] becomes 0A at the colon, node[0] becomes 01 at the dash and node[1]
            // becomes 02 after the loop.
            if (!inNode) {
                inNode = true;
                index = 0;
            }
        } else {
            // Any other character fails, and bytes already stored stay as written; bytes never
            // reached keep the caller's values, and empty text returns true.
            return false;
        }
    }
    if (nibbles != 0)
        store();
    return true;
}

bool WinsockGetLocalHost(int index, std::string &hostName, std::uint32_t &address)
{
    char name[256] = {};
    if (winsock::gethostname(name, sizeof name) != 0)
        return false;
    hostent *host = winsock::gethostbyname(name);
    if (host == nullptr)
        return false;
    // A negative index asks for the name only, with Address set to 0.
    if (index < 0) {
        hostName = Cut(name, 31);
        address = 0;
        return true;
    }
    // Each entry up to Index must exist: index 1 needs entries 0 and 1, and a missing one gives
    // false.
    for (int i = 0; i <= index; ++i) {
        if (host->h_addr_list[i] == nullptr)
            return false;
    }
    hostName = Cut(name, 31);
    // Four bytes are copied as they are, in network byte order.
    std::memcpy(&address, host->h_addr_list[index], sizeof address);
    return true;
}

bool WinsockGetLocalIPXAddr(std::uint8_t netNum[4], std::uint8_t node[6])
{
    TSocket socket = winsock::socket(winsock::WSA_AF_IPX, SOCK_DGRAM, winsock::NSPROTO_IPX);
    if (socket == winsock::INVALID_SOCKET)
        return false;
    // Closes the socket on every way out, including the exception WinsockGetSockOpt raises when
    // the query fails.
    struct Closer {
        TSocket socket;
        ~Closer() { winsock::closesocket(socket); }
    } closer{socket};
    winsock::SOCKADDR_IPX local;
    local.sa_family = winsock::WSA_AF_IPX;
    // The packed record is handed over from storage aligned for any address.
    sockaddr_storage address{};
    std::memcpy(&address, &local, sizeof local);
    if (winsock::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof local) != 0)
        return false;
    winsock::IPX_ADDRESS_DATA data;
    int length = sizeof data;
    // A failed query raises instead of returning false.
    WinsockGetSockOpt(socket, winsock::NSPROTO_IPX, winsock::IPX_ADDRESS, &data, &length);
    std::memcpy(netNum, data.netnum, 4);
    std::memcpy(node, data.nodenum, 6);
    return true;
}

bool WinsockHostAddress(std::string_view hostName, std::string &officialName,
                        std::uint32_t &address)
{
    std::string name(hostName);
    hostent *host = winsock::gethostbyname(name.c_str());
    // A name that resolves to no address gives false, just as an unknown name does.
    if (host == nullptr || host->h_addr_list[0] == nullptr)
        return false;
    // The official name is preferred, with the requested name as fallback; only the first address
    // is returned.
    officialName = Cut(host->h_name != nullptr ? host->h_name : name, 31);
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
    return true;
}
