// The client's binding to Windows Sockets: loaded once on first use under a lock, socket
// failures raised as EskWinsockException, and the conversions between addresses and texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "skllexcp.h"
#include "winsock/Winsock.h"

using TSocket = winsock::SOCKET;

// Every asynchronous socket notification reaches a protocol's window as this message: the
// socket in wParam, the event in the low 16 bits of lParam, the error in the high 16 bits.
inline constexpr UINT skwmCommsNotify = 0x13F1;

// Bits of the installed protocol set.
inline constexpr std::uint8_t skwpTCPIP = 0x01;
inline constexpr std::uint8_t skwpIPXSPX = 0x02;

// Loads Windows Sockets the first time it is called and remembers the outcome: later calls
// (also after a failure) return it without trying again.
bool WinsockLoad();
// 0 while not loaded, 1 for Windows Sockets 1.1, 2 for Windows Sockets 2.
std::uint8_t WinsockLoadedLevel();
// The installed protocol families (skwpTCPIP, skwpIPXSPX); 0 while not loaded.
std::uint8_t WinsockInstalledProtocols();

// Unit shut-down: the library's clean-up when it was loaded; the next WinsockLoad loads again.
void skllwsckFinalize();
// Test seam: forgets the loading outcome and uses Startup in place of WSAStartup from the next
// WinsockLoad on (nil: the real one).
using TskWinsockStartup = int (*)(std::uint16_t version, winsock::WSADATA *data);
void WinsockResetForTesting(TskWinsockStartup startup);

// The exception for a Winsock error: general text 384 with the error in decimal and
// hexadecimal and its text from SK_WINSOCK_ERROR_STRINGS (empty when the table has none); its
// ErrorCode is 384.
EskWinsockException CreateWinsockException(int error);
[[noreturn]] void RaiseWinsockError(int error);

// The wrappers raise EskWinsockException with WSAGetLastError when the call fails.
TSocket WinsockSocket(int family, int type, int protocol);
void WinsockAsyncSelect(TSocket socket, HWND window, long eventMask);
int WinsockGetSockOpt(TSocket socket, int level, int option, void *value, int *length);
int WinsockSetSockOpt(TSocket socket, int level, int option, const void *value, int length);
// Shuts both directions down, then closes; results ignored. Nothing for INVALID_SOCKET.
void WinsockClose(TSocket socket);
// Nothing unless Result is SOCKET_ERROR. Errors 0 and WSAEWOULDBLOCK are ignored, and while
// Connecting also WSAEALREADY, WSAEISCONN and WSAEINVAL; any other error raises.
void WinsockCheckError(int result, bool connecting);

// Dotted decimal text of an IPv4 address held in network byte order.
std::string WinsockInetNtoa(std::uint32_t address);
// Reads a dotted IPv4 text (at most 31 characters are used); False for anything else,
// including "255.255.255.255", whose value is the same as INADDR_NONE.
bool WinsockInetAddr(std::string_view text, std::uint32_t &address);

// NNNNNNNN:XX-XX-XX-XX-XX-XX, the network number and the node in memory order, upper case.
std::string WinsockIPXAddrToStr(const std::uint8_t netNum[4], const std::uint8_t node[6]);
// Reads that pattern in either letter case; False at any other character. Never writes beyond
// the 4 network bytes and the 6 node bytes; an empty text gives True and writes nothing.
bool WinsockStrToIPXAddr(std::string_view text, std::uint8_t netNum[4], std::uint8_t node[6]);

// The local host's name and the address of Index in its address list (Index -1: the name and
// address 0). False when the name or the look-up fails, or the list has no such entry.
bool WinsockGetLocalHost(int index, std::string &hostName, std::uint32_t &address);
// The local IPX network number and node; False when no IPX socket can be made or bound.
bool WinsockGetLocalIPXAddr(std::uint8_t netNum[4], std::uint8_t node[6]);
// The official name (at most 31 characters) and first address of a host; False when unknown.
bool WinsockHostAddress(std::string_view hostName, std::string &officialName,
                        std::uint32_t &address);
