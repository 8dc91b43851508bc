// Numbers of the Skerry 2 wire shared by the client library and sk2server: block layout and
// limits, transport-level message identifiers, ports, handshake sizes and the scramble generator.
#pragma once

#include <cstdint>

// Message blocks.
inline constexpr std::int32_t skcMsgHeaderSize = 32;
inline constexpr std::int32_t skcMaxWinsockMsgSize = 24576; // TCP/IP and IPX/SPX, header included
inline constexpr std::int32_t skcMaxSUPMsgSize = 65536;     // single user, header included

// Offsets of the header fields (all integers little-endian).
inline constexpr int skoMsgID = 0;
inline constexpr int skoBlockLen = 4;
inline constexpr int skoTotalLen = 8;
inline constexpr int skoClientID = 12;
inline constexpr int skoRequestID = 16;
inline constexpr int skoErrorCode = 20;
inline constexpr int skoTimeout = 24;
inline constexpr int skoFirstPart = 28;
inline constexpr int skoLastPart = 29;
inline constexpr int skoReserved = 30;
inline constexpr int skoMsgType = 31;

// MsgType.
inline constexpr std::uint8_t skmtRequest = 1;
inline constexpr std::uint8_t skmtReply = 2;
// A work notice: sk2server's word that it still works on a request, sent only on a connection
// whose client asked for work notices (skwaWorkNotices, skwireadd.h), so never to a peer that
// does not know the type. One block of the header alone, scrambled as every block is: MsgID and
// RequestID those of the request worked on, ClientID the connection's, TotalLen, ErrorCode and
// Timeout 0, FirstPart and LastPart 1. It answers nothing: the request's reply still follows.
inline constexpr std::uint8_t skmtWorkNotice = 3;

// Transport-level message identifiers (server operations start at 12).
inline constexpr std::uint32_t sknmClientDetach = 2;
inline constexpr std::uint32_t sknmServerNameRequest = 6;
inline constexpr std::uint32_t sknmServerNameReply = 7;
inline constexpr std::uint32_t sknmCheckSecure = 9;
inline constexpr std::uint32_t sknmKeepAlive = 10; // a bare 4-byte value, never inside a block
inline constexpr std::uint32_t sknmConnect = 13;   // performed by the transport thread, not sent
inline constexpr std::uint32_t sknmAttach = 15;    // never scrambled
inline constexpr std::uint32_t sknmBundle = 255;

inline constexpr std::int32_t skcKeepAliveSize = 4;

// Name fields: a length byte and at most 31 characters in 32 bytes.
inline constexpr std::int32_t skcNameFieldSize = 32;
inline constexpr std::int32_t skcNetNameMax = 31;
inline constexpr std::int32_t skcNetAddressMax = 63;

// Discovery datagrams (no header, never scrambled).
inline constexpr std::int32_t skcServerNameRequestSize = 4;
inline constexpr std::int32_t skcServerNameReplySize = 68;

// Ports and IPX sockets (sent in network byte order).
inline constexpr std::uint16_t skcTCPPort = 25445;
inline constexpr std::uint16_t skcUDPServerPort = 25445;
inline constexpr std::uint16_t skcUDPClientPort = 25701;
inline constexpr std::uint16_t skcIPXServerSocket = 25445;
inline constexpr std::uint16_t skcIPXClientSocket = 25701;
inline constexpr std::uint16_t skcSPXSocket = 25957;

// Handshake.
inline constexpr std::int32_t skcConnectRequestSize = 32;
inline constexpr std::int32_t skcConnectReplySize = 4;
inline constexpr std::int32_t skcAttachRequestSize = 72;
inline constexpr std::int32_t skcAttachReplySize = 25;
inline constexpr std::int32_t skcClientVersion = 20500;

// Keep-alive defaults, also the values a listener sends in its attach reply.
inline constexpr std::int32_t skcKeepAliveInterval = 5000;
inline constexpr std::int32_t skcKeepAliveRetries = 5;
inline constexpr std::int32_t skcLastMsgInterval = 30000;

// The scramble-table generator. Both peers must use exactly these numbers: a 32-bit linear
// congruential generator (state := state * multiplier + increment, modulo 2^32) seeded with the
// connection's scramble code; each step yields one table byte, the top 8 bits of the new state
// (the low bits of a power-of-two LCG repeat with short periods).
inline constexpr std::uint32_t skcScrambleMultiplier = 1664525u;
inline constexpr std::uint32_t skcScrambleIncrement = 1013904223u;
inline constexpr int skcScrambleByteShift = 24;
inline constexpr std::int32_t skcScrambleTableSize = 256;
// Replaces a tick count of 0 as a connection's scramble code.
inline constexpr std::uint32_t skcScrambleFallbackCode = 0x5EC0A7E1u;
