// The Skerry 2 wire: the pure codec of message blocks, stream framing, scrambling, discovery
// datagrams and handshake layouts (shared with sk2server), then the communication protocols.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "io/ByteReader.h"
#include "skllexcp.h"
#include "skwire.h"

// ============================================================================================
// Wire codec. No sockets, no threads: these routines only turn bytes into values and back.
// ============================================================================================

// ---- Message blocks ---------------------------------------------------------------------------
//
// A block is a 32-byte header followed by one part of the message data:
//   0 MsgID  4 BlockLen  8 TotalLen  12 ClientID  16 RequestID  20 ErrorCode  24 Timeout
//   28 FirstPart  29 LastPart  30 reserved  31 MsgType  32.. data (BlockLen - 32 bytes)
// A message longer than MaxMessageSize - 32 bytes goes out as several blocks, each with its own
// copy of the header; TotalLen is the whole message's data length in every one of them.

struct TskMsgHeader {
    std::uint32_t MsgID = 0;
    std::int32_t BlockLen = 0;
    std::int32_t TotalLen = 0;
    std::uint32_t ClientID = 0;
    std::uint32_t RequestID = 0;
    std::int32_t ErrorCode = 0;
    std::int32_t Timeout = 0;
    bool FirstPart = false;
    bool LastPart = false;
    std::uint8_t Reserved = 0;
    std::uint8_t MsgType = 0;
};

// Writes the 32 header bytes to Out.
void EncodeMsgHeader(const TskMsgHeader &header, std::uint8_t *out);
// Reads the header at the start of a block of Size bytes; False when Size < 32. A flag byte
// other than 0 counts as set.
bool DecodeMsgHeader(const std::uint8_t *data, std::size_t size, TskMsgHeader &header);
// Writes to Out the 32-byte work notice (skmtWorkNotice) for the request of that message
// identifier and identity on the connection of ClientID, unscrambled.
void EncodeWorkNotice(std::uint32_t msgID, std::uint32_t clientID, std::uint32_t requestID,
                      std::uint8_t *out);

// Number of blocks a message of DataLen bytes takes (one for an empty message).
std::int32_t MessageBlockCount(std::int32_t dataLen, std::int32_t maxMessageSize);
// Bytes of all those blocks together, headers included.
std::size_t MessageWireSize(std::int32_t dataLen, std::int32_t maxMessageSize);

using TskScrambleTable = std::array<std::uint8_t, skcScrambleTableSize>;

// Builds in Out the block that carries Data from Offset on: the header comes from Header (its
// MsgID, ClientID, RequestID, ErrorCode, Timeout, Reserved and MsgType), with TotalLen :=
// DataLen, FirstPart := (Offset = 0), LastPart := (the rest fits), BlockLen := part + 32. Out
// needs room for MaxMessageSize bytes. With a table the block is scrambled as it is built.
// Returns BlockLen, or 0 for impossible arguments (negative length, offset outside the data,
// MaxMessageSize not above 32).
std::int32_t BuildMessageBlock(const TskMsgHeader &header, const std::uint8_t *data,
                               std::int32_t dataLen, std::int32_t offset,
                               std::int32_t maxMessageSize, std::uint8_t *out,
                               const TskScrambleTable *table = nullptr);

// Builds every block of the message back to back in Out (MessageWireSize bytes), so that a
// stream protocol can hand the whole message to one write. Returns the bytes written (0 for
// impossible arguments).
std::size_t BuildMessage(const TskMsgHeader &header, const std::uint8_t *data, std::int32_t dataLen,
                         std::int32_t maxMessageSize, std::uint8_t *out,
                         const TskScrambleTable *table = nullptr);

// Splits a message into blocks built one at a time in BlockBuffer (MaxMessageSize bytes) and
// hands each to Send(const std::uint8_t *block, std::int32_t blockLen) -> TskResult. Stops after
// the last block or at the first non-zero result, which is returned (the remaining parts are
// not sent). Impossible arguments send nothing and give 293.
template <class SendBlock>
TskResult SendMessageBlocks(const TskMsgHeader &header, const std::uint8_t *data,
                            std::int32_t dataLen, std::int32_t maxMessageSize,
                            std::uint8_t *blockBuffer, SendBlock &&send)
{
    std::int32_t offset = 0;
    for (;;) {
        std::int32_t blockLen =
            BuildMessageBlock(header, data, dataLen, offset, maxMessageSize, blockBuffer);
        if (blockLen == 0)
            return 293; // "Transport error occurred.": nothing sendable was given

        TskResult result = send(static_cast<const std::uint8_t *>(blockBuffer), blockLen);
        if (result != 0)
            return result;
        if (blockBuffer[skoLastPart] != 0)
            return 0;
        offset += blockLen - skcMsgHeaderSize;
    }
}

// ---- Keep-alive -------------------------------------------------------------------------------

void EncodeKeepAlive(std::uint8_t *out); // the 4 bytes of the value 10
bool IsKeepAlive(const std::uint8_t *data, std::size_t size);

// ---- Scrambling (obfuscation only) ------------------------------------------------------------
//
// Every block of at least 8 bytes whose MsgID is not sknmAttach has its bytes from offset 8 on
// combined by exclusive or with the connection's 256-byte table, restarting at entry 0 every
// 256 bytes; MsgID and BlockLen stay in clear so the stream can be cut first. The same
// operation descrambles. The table repeats and comes from a 32-bit code, so this hides nothing
// from anyone who watches the wire: it is not encryption and must not be relied on as such.

// Fills Table from Code with the generator of skwire.h.
void BuildScrambleTable(std::uint32_t code, TskScrambleTable &table);
// A connection's scramble code taken from a tick count (0 becomes the fallback code).
std::uint32_t ScrambleCodeFromTick(std::uint32_t tick);
// The code both sides key the connection with after the attach: the listener's code, XORed
// with the password hash when the connection is secure.
std::uint32_t AttachScrambleCode(std::uint32_t code, std::uint32_t passwordHash, bool isSecure);

// True when a block of Size bytes is scrambled on the wire.
bool IsScrambledBlock(const std::uint8_t *block, std::size_t size);
// Scrambles (or descrambles) a block in place; blocks that are never scrambled are left alone.
void ScrambleBlock(std::uint8_t *block, std::size_t size, const TskScrambleTable &table);
// Copies a block to Dest and scrambles the copy; the source is left unchanged.
void ScrambleBlockCopy(const std::uint8_t *block, std::size_t size, const TskScrambleTable &table,
                       std::uint8_t *dest);

// ---- Stream framing ---------------------------------------------------------------------------

enum class TskCutResult {
    Ok,          // every complete block and keep-alive was delivered; the rest waits for more
    BadBlockLen, // a header's BlockLen is below 32 or above the maximum: the stream is lost
    Refused,     // the receiver did not take a block (or threw): the connection must go
};

// Cuts a connection's byte stream into keep-alive values and blocks by the header's BlockLen.
// The receive buffer holds at least MaxMessageSize bytes, so a block that passed the length check
// always fits and the cutter can never stall on a full buffer. A larger buffer (BufferSize) lets
// one read take several blocks; the largest block it accepts stays MaxMessageSize, which is the
// wire's limit and not the buffer's. Once it has reported BadBlockLen or
// Refused it is broken for good: the caller hangs the connection up (a waiting request then
// fails at once with 292) and Cut delivers nothing more.
//
// Callbacks: OnKeepAlive() for each keep-alive value; OnBlock(std::uint8_t *block,
// std::int32_t blockLen) -> bool for each complete block, which the receiver may descramble in
// place; False means "not taken". Neither callback may destroy the cutter: a hang-up requested
// during delivery must be carried out after Cut returns.
class TskStreamCutter {
public:
    explicit TskStreamCutter(std::int32_t maxMessageSize = skcMaxWinsockMsgSize,
                             std::size_t bufferSize = 0);

    std::int32_t MaxMessageSize() const { return maxMessageSize_; }
    std::size_t FillCount() const { return fill_; }
    bool Broken() const { return status_ != TskCutResult::Ok; }
    TskCutResult Status() const { return status_; }
    // The offending length after BadBlockLen (for the log line), else 0.
    std::int32_t BadBlockLen() const { return badBlockLen_; }

    // Where the next read goes and how much it may read.
    std::uint8_t *FreeSpace() { return buffer_.get() + fill_; }
    std::size_t FreeCount() const { return capacity_ - fill_; }
    // Counts Count bytes read into FreeSpace().
    void Commit(std::size_t count);
    // Copies up to FreeCount() bytes in; returns how many were taken.
    std::size_t Append(const void *data, std::size_t count);

    template <class OnKeepAlive, class OnBlock>
    TskCutResult Cut(OnKeepAlive &&onKeepAlive, OnBlock &&onBlock);

private:
    // Drops the first Count bytes, moving the rest down.
    void consume(std::size_t count);
    // Outcome of inspecting the bytes from Pos on.
    enum class Next { NeedMore, KeepAlive, Block, Bad };
    Next inspect(std::size_t pos, std::int32_t &blockLen);

    std::int32_t maxMessageSize_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t fill_ = 0;
    TskCutResult status_ = TskCutResult::Ok;
    std::int32_t badBlockLen_ = 0;
};

template <class OnKeepAlive, class OnBlock>
TskCutResult TskStreamCutter::Cut(OnKeepAlive &&onKeepAlive, OnBlock &&onBlock)
{
    if (Broken())
        return status_;
    // Consumed bytes are removed once, after the pass, rather than after every block.
    std::size_t pos = 0;
    struct Compact {
        TskStreamCutter &cutter;
        std::size_t &pos;
        ~Compact() { cutter.consume(pos); }
    } compact{*this, pos};
    for (;;) {
        std::int32_t blockLen = 0;
        switch (inspect(pos, blockLen)) {
        case Next::NeedMore:
            return status_;
        case Next::Bad:
            status_ = TskCutResult::BadBlockLen;
            badBlockLen_ = blockLen;
            return status_;
        case Next::KeepAlive:
            pos += skcKeepAliveSize;
            onKeepAlive();
            break;
        case Next::Block: {
            // A receiver that throws leaves the stream in an unknown state: treat it as refused.
            status_ = TskCutResult::Refused;
            bool taken = onBlock(buffer_.get() + pos, blockLen);
            if (!taken)
                return status_;
            status_ = TskCutResult::Ok;
            pos += static_cast<std::size_t>(blockLen);
            break;
        }
        }
    }
}

// Kind of a payload that arrives whole (single-user protocol).
enum class TskPayloadKind { KeepAlive, Block, Malformed };
// A keep-alive is exactly the 4-byte value 10; a block is 32..MaxMessageSize bytes with BlockLen
// equal to its size; anything else is malformed and must be dropped.
TskPayloadKind ClassifyPayload(const std::uint8_t *data, std::size_t size,
                               std::int32_t maxMessageSize);

// ---- Discovery datagrams ----------------------------------------------------------------------
//
// Request: 4 bytes, the value 6. Reply: 68 bytes, the value 7 and two name fields (the server's
// name at 4, its network name at 36).

struct TskServerNameReply {
    std::string ServerName;
    std::string NetName;
};

void EncodeServerNameRequest(std::uint8_t *out);
// Only a datagram of exactly 4 bytes holding 6 is a request.
bool IsServerNameRequest(const std::uint8_t *data, std::size_t size);
// Names longer than 31 characters are cut; the bytes after each text are zero.
void EncodeServerNameReply(std::string_view serverName, std::string_view netName,
                           std::uint8_t *out);
// Accepts exactly 68 bytes starting with 7; length bytes are clamped to 31; a name holding '@'
// or a control character is refused (an '@' would redirect the connection to another address).
bool DecodeServerNameReply(const std::uint8_t *data, std::size_t size, TskServerNameReply &reply);
// True for a name that may appear in a discovery entry: no '@', no control character.
bool IsValidDiscoveryName(std::string_view name);
// The discovery entry for a reply from SenderAddress, or False when the reply is refused.
bool DiscoveryEntryFromReply(const std::uint8_t *data, std::size_t size,
                             std::string_view senderAddress, std::string &entry);

// Name, an at sign and address; the name alone when both are equal. Each part is cut to 31.
std::string MakeNetAddress(std::string_view name, std::string_view address);
// Splits at the first at sign; without one, both parts are the whole text. Each is cut to 31.
void SplitNetName(std::string_view text, std::string &name, std::string &address);

// ---- Handshake layouts ------------------------------------------------------------------------

// sknmConnect request data (never on the wire): a name field holding the server's address.
void EncodeConnectRequest(std::string_view address, std::uint8_t *out);
bool DecodeConnectRequest(const std::uint8_t *data, std::size_t size, std::string &address);
// sknmConnect reply data: the new connection's client identifier.
void EncodeConnectReply(std::uint32_t clientID, std::uint8_t *out);
bool DecodeConnectReply(const std::uint8_t *data, std::size_t size, std::uint32_t &clientID);

// sknmAttach request data, 72 bytes, never scrambled.
struct TskAttachRequest {
    std::string UserName; // offset 0
    std::string UserID;   // offset 32: the one a listener reads
    std::int32_t Timeout = 0;
    std::int32_t ClientVersion = skcClientVersion;
};

// Both name fields hold the user name (cut to 31 characters).
void EncodeAttachRequest(std::string_view userName, std::int32_t timeout, std::uint8_t *out,
                         std::int32_t clientVersion = skcClientVersion);
// False when fewer than 72 bytes came.
bool DecodeAttachRequest(const std::uint8_t *data, std::size_t size, TskAttachRequest &request);

// sknmAttach reply data, 25 bytes, never scrambled.
struct TskAttachReply {
    std::uint32_t ClientID = 0;
    std::int32_t ServerVersion = 0;
    std::uint32_t ScrambleCode = 0; // XORed with the password hash when IsSecure
    std::int32_t LastMsgInterval = skcLastMsgInterval;
    std::int32_t KeepAliveInterval = skcKeepAliveInterval;
    std::int32_t KeepAliveRetries = skcKeepAliveRetries;
    bool IsSecure = false;
};

void EncodeAttachReply(const TskAttachReply &reply, std::uint8_t *out);
// False when fewer than 25 bytes came (the attach then fails).
bool DecodeAttachReply(const std::uint8_t *data, std::size_t size, TskAttachReply &reply);

// Limits a peer's keep-alive settings to workable ranges before a protocol adopts them: at least
// one retry, and no interval so short that every sweep sends a keep-alive.
inline constexpr std::int32_t skcMinKeepAliveRetries = 1;
inline constexpr std::int32_t skcMaxKeepAliveRetries = 100;
inline constexpr std::int32_t skcMinKeepAliveInterval = 1000;
inline constexpr std::int32_t skcMinLastMsgInterval = skcKeepAliveInterval;
inline constexpr std::int32_t skcMaxKeepAliveTime = 3600000;
void ClampKeepAliveSettings(TskAttachReply &reply);

// ============================================================================================
// Communication protocols.
// ============================================================================================
//
// The protocol classes build on this codec in their own units: skllprotbase.h (the base,
// connections, keep-alive), skllprotsock.h (TCP/IP, IPX/SPX, discovery) and skllprotsu.h
// (single user). The Windows Sockets binding they use is skllwsck.h.
