// Windows Sockets over BSD sockets: the socket calls with Windows Sockets handles, error
// numbers and asynchronous notifications to a window, name look-ups that are safe between
// threads, and the enumeration of installed protocols (TCP/IP present, IPX/SPX absent).
#pragma once

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

#include "win/Messages.h"

namespace winsock {

// A socket handle: a number from this layer's handle table, never a descriptor or pointer.
using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
inline constexpr int SOCKET_ERROR = -1;

// Error numbers (WSAGetLastError), mapped from the system's errno values.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// Windows Sockets error number of an errno value (0 for 0).
int ErrorFromErrno(int error);

// Asynchronous notification events (WSAAsyncSelect); the message's lParam holds the event in
// its low 16 bits and the error number in its high 16 bits.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

inline LPARAM WSAMAKESELECTREPLY(long event, int error)
{
    return static_cast<LPARAM>((static_cast<std::uint32_t>(error) << 16) |
                               (static_cast<std::uint32_t>(event) & 0xFFFFu));
}
inline long WSAGETSELECTEVENT(LPARAM lParam)
{
    return static_cast<long>(static_cast<std::uint32_t>(lParam) & 0xFFFFu);
}
inline int WSAGETSELECTERROR(LPARAM lParam)
{
    return static_cast<int>((static_cast<std::uint32_t>(lParam) >> 16) & 0xFFFFu);
}

// shutdown.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// The IPX/SPX family and its protocols as Windows Sockets numbers them. The family does not
// exist here: a socket of it fails with WSAEAFNOSUPPORT.
inline constexpr int WSA_AF_IPX = 6;
inline constexpr int NSPROTO_IPX = 1000;
inline constexpr int NSPROTO_SPXII = 1256;
inline constexpr int IPX_ADDRESS = 0x4007;

// An IPX socket address: family, network number, node, socket number (14 bytes).
struct SOCKADDR_IPX {
    std::int16_t sa_family = 0;
    std::uint8_t sa_netnum[4] = {};
    std::uint8_t sa_nodenum[6] = {};
    std::uint16_t sa_socket = 0;
} __attribute__((packed));
static_assert(sizeof(SOCKADDR_IPX) == 14);

// The IPX_ADDRESS option record (24 bytes): the adapter asked for, then its network number and
// node; the rest is not read.
struct IPX_ADDRESS_DATA {
    std::int32_t adapternum = 0;
    std::uint8_t netnum[4] = {};
    std::uint8_t nodenum[6] = {};
    std::uint8_t reserved[10] = {};
};
static_assert(sizeof(IPX_ADDRESS_DATA) == 24);

struct WSADATA {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
};

// One installed protocol (WSAEnumProtocols).
struct WSAPROTOCOL_INFO {
    int iAddressFamily = 0;
    int iMaxSockAddr = 0;
    int iMinSockAddr = 0;
    int iSocketType = 0;
    int iProtocol = 0;
    std::uint32_t dwMessageSize = 0;
    char szProtocol[256] = {};
};

// A buffer of WSASend.
struct WSABUF {
    std::uint32_t len = 0;
    char *buf = nullptr;
};

// Version 2.2 or 1.1; nothing else is needed before the calls below. Returns 0 or an error
// number (WSAVERNOTSUPPORTED below 1.1).
int WSAStartup(std::uint16_t versionRequested, WSADATA *data);
int WSACleanup();

int WSAGetLastError();
void WSASetLastError(int error);

// Families AF_INET (2) and WSA_AF_IPX (6, always refused); types SOCK_STREAM and SOCK_DGRAM.
// Sockets block until made non-blocking (FIONBIO or WSAAsyncSelect). A TCP socket may bind a
// port that connections of an earlier listener still hold in their closing state.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr *name, int nameLen);
int connect(SOCKET s, const sockaddr *name, int nameLen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr *addr, int *addrLen);
// Sends never raise SIGPIPE. Flags pass through to the system (MSG_MORE holds a partial segment
// back until the last part of a message).
int send(SOCKET s, const char *buf, int len, int flags);
int sendto(SOCKET s, const char *buf, int len, int flags, const sockaddr *to, int toLen);
// Gathers several buffers into one write; BytesSent gets the count.
int WSASend(SOCKET s, const WSABUF *buffers, std::uint32_t count, std::uint32_t *bytesSent,
            int flags);
int recv(SOCKET s, char *buf, int len, int flags);
// A datagram longer than the buffer fills it and fails with WSAEMSGSIZE; the rest is lost.
int recvfrom(SOCKET s, char *buf, int len, int flags, sockaddr *from, int *fromLen);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
// Levels and options are the system's (SOL_SOCKET, SO_RCVBUF, IPPROTO_TCP, TCP_NODELAY...);
// SO_ERROR reads a Windows Sockets error number.
int setsockopt(SOCKET s, int level, int optName, const char *optVal, int optLen);
int getsockopt(SOCKET s, int level, int optName, char *optVal, int *optLen);
// FIONBIO (non-zero: non-blocking) and FIONREAD (bytes waiting; for a datagram socket the size
// of the next datagram).
int ioctlsocket(SOCKET s, long cmd, std::uint32_t *argp);
int getpeername(SOCKET s, sockaddr *name, int *nameLen);
int getsockname(SOCKET s, sockaddr *name, int *nameLen);

int gethostname(char *name, int nameLen);
// The host's official name and IPv4 addresses, in storage of the calling thread that the next
// call on the same thread replaces. Null (WSAHOST_NOT_FOUND...) when unknown.
hostent *gethostbyname(const char *name);
// INADDR_NONE (also the value of "255.255.255.255") when the text is not an address.
std::uint32_t inet_addr(const char *text);
// Dotted text in storage of the calling thread.
char *inet_ntoa(in_addr address);

// htons, htonl, ntohs and ntohl are the system's own.

// Notifications of Events (FD_...) on S are posted as Message to Window (wParam = S) and raised
// on the thread that owns the window, from its message waits. The socket becomes non-blocking.
// Each kind is posted once and then waits for its re-enabling call: FD_READ for recv/recvfrom,
// FD_ACCEPT for accept, FD_WRITE for a send that failed with WSAEWOULDBLOCK (it is also posted
// once a connection is made, and when this call finds the socket writable); FD_CONNECT comes
// once per connect, FD_CLOSE once, after the unread bytes are gone. Events 0 cancels.
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);

// The installed protocols, as Windows Sockets 2 reports them: with a buffer too small (or none)
// SOCKET_ERROR, WSAENOBUFS and *BufferLength set to the size needed; else the number of records.
// Protocols: a list ended by 0 of the protocol numbers asked for, or null for all.
int WSAEnumProtocols(const int *protocols, WSAPROTOCOL_INFO *buffer, std::uint32_t *bufferLength);

// One IPv4 address of an interface that is up (all in network byte order).
struct InterfaceAddress {
    in_addr address{};
    in_addr netmask{};
    // Where a broadcast to that network goes: the interface's broadcast address, or for
    // loopback the last address of its network; 0 for a link without broadcast.
    in_addr broadcast{};
    bool loopback = false;
};

// Every IPv4 address of the interfaces that are up, in the system's order.
std::vector<InterfaceAddress> GetInterfaceList();
// IPv4 addresses of the interfaces that are up: the others first, loopback last.
std::vector<in_addr> GetInterfaceAddresses();

} // namespace winsock
