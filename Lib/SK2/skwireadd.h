// The additions sk2server and this client library make to the Skerry 2 wire, and the one
// request by which a connection agrees on them; shared by the client library and the server.
//
// A peer built to the protocol alone never sees an addition. After the login's check request
// succeeds, the client sends one request of message sknmWireAdditions, whose body lists the
// additions it wants. A server that knows the message answers with the additions it grants
// (never one that was not asked for) and uses each on this connection only from then on. Any
// other answer (an error code, as a server that does not know the message gives, or a body
// that is not the expected one) grants nothing, and the client then uses none of them: both
// sides speak the protocol's own exchange.
//
// Body of the request and of its reply (little-endian):
//   +0 u16 version of this layout (1); a later one keeps this head and the meaning of every bit
//   +2 u16 word count N, 1 to 8
//   +4 N x u32 the bit set: bit b of word w is addition 32w + b; bits a side does not know are
//      neither asked for nor granted
// The reply has the same layout: the additions granted, a subset of those asked for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Outside every group of the protocol's message catalogue (the transport's identifiers below
// 256, the server operations $0100 to $0BFF).
inline constexpr std::uint32_t sknmWireAdditions = 0x7A00;
inline constexpr std::uint16_t skcWireAdditionsVersion = 1;
inline constexpr std::uint16_t skcWireAdditionsMaxWords = 8;

using TskWireAdditions = std::uint32_t;

// A read of one record ($0800, $0801, $0802, $0808) whose request gives the cursor's bookmark
// size B is answered with the record followed by its bookmark (R + B bytes) instead of the
// record alone.
inline constexpr TskWireAdditions skwaRecordBookmark = 1u << 0;
// A record count ($0517) through a server filter may be answered 15444 ("The server-side
// filter timed out.") after the filter's time-out; the same request again goes on counting
// where it stopped while the table is unchanged, and counts afresh after a write to it.
inline constexpr TskWireAdditions skwaCountSlices = 1u << 1;
// Cursor filters ($070C, $070D) evaluate the compare operator 40, "contains": the right
// operand's text occurs in the left one's. Without it the operator is one of those that
// evaluate False.
inline constexpr TskWireAdditions skwaFilterContains = 1u << 2;
// While the server works on a request of this connection, it sends work notices for it (blocks
// of type skmtWorkNotice, skwire.h) where it would send the bare keep-alive to any other
// client; each moves the end of the client's wait for that request's reply.
inline constexpr TskWireAdditions skwaWorkNotices = 1u << 3;

// The body of a request or reply holding Additions.
std::vector<std::uint8_t> EncodeWireAdditions(TskWireAdditions additions);
// Reads a body of the layout above (any version from 1 on, exactly as long as its word count
// says) into Additions (the bits of the first word). False for anything else.
bool DecodeWireAdditions(std::span<const std::uint8_t> body, TskWireAdditions &additions);
// The additions a reply grants when the client asked for Asked: a reply of error code 0 whose
// body decodes and grants nothing that was not asked for; nothing otherwise.
TskWireAdditions GrantedWireAdditions(TskWireAdditions asked, std::int32_t errorCode,
                                      std::span<const std::uint8_t> body);
