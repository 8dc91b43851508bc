// Window messages between processes of one user on this machine: one Unix-domain
// SOCK_SEQPACKET socket per process in a private runtime directory, a thread per process that
// hands arriving messages to the owner threads of its windows, and the packet carrying them.
// Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/Messages.h"

namespace ipc {

// One packet per connection and direction, all integers little-endian:
//   0  4  magic 'Q' 'V' 'W' 'M'         36  4  payload length (WM_COPYDATA cbData)
//   4  2  version (1)                   40  8  wParam
//   6  2  kind (PacketKind)             48  8  lParam (an answer: the procedure's result)
//   8  4  sender process id             56  8  dwData (WM_COPYDATA)
//  12  4  send flags / answer status    64  4  time-out of a send in milliseconds
//  16  8  sender window (0: none)       68  4  reserved, 0
//  24  8  target window                 72  .. payload: exactly "payload length" bytes,
//  32  4  message                               only in a WM_COPYDATA send (at most 65536)
// The receiver trusts nothing in it: the sender process id must be the one the kernel reports
// for the connection, and a sender window must belong to that process.
enum class PacketKind : std::uint16_t {
    Post = 1,
    Send = 2,
    Broadcast = 3,
    QueryWindow = 4,
    Answer = 5,
};

// Status of an answer.
enum class AnswerStatus : std::uint32_t { Handled = 0, NoWindow = 1, Hung = 2 };

inline constexpr std::size_t kPacketHeaderSize = 72;
inline constexpr std::size_t kMaxPacketSize = kPacketHeaderSize + kMaxCopyDataSize;

struct Packet {
    PacketKind kind = PacketKind::Post;
    std::uint32_t senderPid = 0;
    std::uint32_t flagsOrStatus = 0;
    HWND senderWindow = 0;
    HWND targetWindow = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::uint64_t dwData = 0;
    std::uint32_t timeoutMs = 0;
    std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> EncodePacket(const Packet &packet);
// Strict: False for anything but one well-formed packet of exactly Size bytes.
bool DecodePacket(const std::uint8_t *data, std::size_t size, Packet &packet);

// The validated runtime directory, or empty when it cannot be used safely.
std::string RuntimeDirectory();
// Opens this process's endpoint (idempotent).
bool OpenEndpoint();
// The socket path of this process's endpoint (empty while closed).
std::string EndpointPath();
// Connections refused because the peer runs as another user, and packets dropped as malformed
// or forged, since the endpoint opened.
std::uint64_t RejectedPeerCount();
std::uint64_t DroppedPacketCount();

// Operations on windows of other processes (the handle names the process).
bool PostRemote(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
bool SendRemote(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                const COPYDATASTRUCT *copyData, UINT flags, UINT timeoutMs, LRESULT *result);
bool RemoteWindowExists(HWND window);
// Posts to every window of every other process with an endpoint; removes the sockets of
// processes that no longer exist.
void BroadcastRemote(HWND from, UINT message, WPARAM wParam, LPARAM lParam);
// Whether another living process has an endpoint, that is, whether a broadcast could reach a
// window outside this process.
bool OtherProcessesTakePart();

} // namespace ipc
