// The Skerry 2 wire codec and the communication protocols.
#include "skllprot.h"

#include <algorithm>

// ============================================================================================
// Wire codec.
// ============================================================================================

namespace {

// A negative length, or a maximum leaving no room for data after the header, makes any split
// impossible; callers then return 0.
bool validSplit(std::int32_t dataLen, std::int32_t maxMessageSize)
{
    return dataLen >= 0 && maxMessageSize > skcMsgHeaderSize;
}

std::string_view cut(std::string_view text, std::size_t maxLen)
{
    return text.substr(0, std::min(text.size(), maxLen));
}

// XORs Size bytes with the table from entry 0 on, 256 at a time (the inner loop vectorises).
void xorWithTable(std::uint8_t *bytes, std::size_t size, const TskScrambleTable &table)
{
    while (size > 0) {
        // Each run covers at most the table and restarts at entry 0: 300 bytes go as runs of 256
        // and 44.
        std::size_t run = std::min<std::size_t>(size, table.size());
        for (std::size_t i = 0; i < run; ++i)
            bytes[i] ^= table[i];
        bytes += run;
        size -= run;
    }
}

// The same as copying Size bytes and then XORing them in place, in one pass: the table is taken
// from its entry At on, as if the bytes stood that far into the scrambled part.
void xorCopyWithTable(std::uint8_t *__restrict to, const std::uint8_t *__restrict from,
                      std::size_t size, const TskScrambleTable &table, std::size_t at)
{
    while (size > 0) {
        // The first run ends at the table's end, later ones start at entry 0; At must be below the
        // table size. At = 24 with 300 bytes uses entries 24..255, then 0..67.
        std::size_t run = std::min<std::size_t>(size, table.size() - at);
        for (std::size_t i = 0; i < run; ++i)
            to[i] = from[i] ^ table[at + i];
        to += run;
        from += run;
        size -= run;
        at = 0;
    }
}

} // namespace

// ---- Message blocks ---------------------------------------------------------------------------

void EncodeMsgHeader(const TskMsgHeader &header, std::uint8_t *out)
{
    // Must change together with DecodeMsgHeader, which reads the fields in this same order.
    TskByteWriter writer(out, skcMsgHeaderSize);
    writer.U32(header.MsgID);
    writer.I32(header.BlockLen);
    writer.I32(header.TotalLen);
    writer.U32(header.ClientID);
    writer.U32(header.RequestID);
    writer.I32(header.ErrorCode);
    writer.I32(header.Timeout);
    writer.U8(header.FirstPart ? 1 : 0);
    writer.U8(header.LastPart ? 1 : 0);
    writer.U8(header.Reserved);
    writer.U8(header.MsgType);
}

void EncodeWorkNotice(std::uint32_t msgID, std::uint32_t clientID, std::uint32_t requestID,
                      std::uint8_t *out)
{
    // Defaults leave TotalLen, ErrorCode and Timeout at 0: one header-only block.
    TskMsgHeader header;
    header.MsgID = msgID;
    header.BlockLen = skcMsgHeaderSize;
    header.ClientID = clientID;
    header.RequestID = requestID;
    header.FirstPart = true;
    header.LastPart = true;
    header.MsgType = skmtWorkNotice;
    EncodeMsgHeader(header, out);
}

bool DecodeMsgHeader(const std::uint8_t *data, std::size_t size, TskMsgHeader &header)
{
    TskByteReader reader(data, size);
    TskMsgHeader result;
    result.MsgID = reader.U32();
    result.BlockLen = reader.I32();
    result.TotalLen = reader.I32();
    result.ClientID = reader.U32();
    result.RequestID = reader.U32();
    result.ErrorCode = reader.I32();
    result.Timeout = reader.I32();
    result.FirstPart = reader.U8() != 0;
    result.LastPart = reader.U8() != 0;
    result.Reserved = reader.U8();
    result.MsgType = reader.U8();
    // Copied out only once every read succeeded, so a short buffer leaves Header unchanged.
    if (!reader.Ok())
        return false;
    header = result;
    return true;
}

std::int32_t MessageBlockCount(std::int32_t dataLen, std::int32_t maxMessageSize)
{
    if (!validSplit(dataLen, maxMessageSize))
        return 0;
    std::int32_t partMax = maxMessageSize - skcMsgHeaderSize;
    // Rounds up: at MaxMessageSize 64 each block carries 32 bytes, so 100 bytes take 99 / 32 + 1 =
    // 4 blocks; empty data still takes one.
    return dataLen == 0 ? 1 : (dataLen - 1) / partMax + 1;
}

std::size_t MessageWireSize(std::int32_t dataLen, std::int32_t maxMessageSize)
{
    if (!validSplit(dataLen, maxMessageSize))
        return 0;
    // Data plus one header per block: 100 bytes at MaxMessageSize 64 give 100 + 4 * 32 = 228
    // bytes.
    return static_cast<std::size_t>(dataLen) +
           static_cast<std::size_t>(MessageBlockCount(dataLen, maxMessageSize)) * skcMsgHeaderSize;
}

std::int32_t BuildMessageBlock(const TskMsgHeader &header, const std::uint8_t *data,
                               std::int32_t dataLen, std::int32_t offset,
                               std::int32_t maxMessageSize, std::uint8_t *out,
                               const TskScrambleTable *table)
{
    // An offset equal to DataLen is accepted only for the empty message, whose one block carries
    // no data; Data may be null only then.
    if (!validSplit(dataLen, maxMessageSize) || offset < 0 || offset > dataLen ||
        (offset == dataLen && dataLen != 0) || (dataLen > 0 && data == nullptr))
        return 0;
    std::int32_t toGo = dataLen - offset;
    // At 100 bytes, MaxMessageSize 64 and Offset 96: part 4, BlockLen 36, FirstPart false,
    // LastPart true.
    std::int32_t partLen = std::min(toGo, maxMessageSize - skcMsgHeaderSize);
    TskMsgHeader block = header;
    block.TotalLen = dataLen;
    block.BlockLen = partLen + skcMsgHeaderSize;
    block.FirstPart = offset == 0;
    block.LastPart = partLen == toGo;
    EncodeMsgHeader(block, out);
    const auto blockLen = static_cast<std::size_t>(block.BlockLen);
    // IsScrambledBlock reads the MsgID just encoded into Out, so attach blocks go out in clear
    // even when a table is given.
    if (table == nullptr || !IsScrambledBlock(out, blockLen)) {
        if (partLen > 0)
            std::memcpy(out + skcMsgHeaderSize, data + offset, static_cast<std::size_t>(partLen));
        return block.BlockLen;
    }
    // The header scrambled in place, the data as it is copied (one pass over it, not two).
    xorWithTable(out + 8, skcMsgHeaderSize - 8, *table);
    // The data then continues at entry (32 - 8) % 256 = 24, exactly as if the whole block were
    // copied and then passed to ScrambleBlock.
    if (partLen > 0)
        xorCopyWithTable(out + skcMsgHeaderSize, data + offset, static_cast<std::size_t>(partLen),
                         *table, (skcMsgHeaderSize - 8) % table->size());
    return block.BlockLen;
}

std::size_t BuildMessage(const TskMsgHeader &header, const std::uint8_t *data, std::int32_t dataLen,
                         std::int32_t maxMessageSize, std::uint8_t *out,
                         const TskScrambleTable *table)
{
    std::size_t written = 0;
    std::int32_t offset = 0;
    // Out needs MessageWireSize bytes; blocks are laid back to back. 100 bytes at MaxMessageSize
    // 64 give blocks of 64, 64, 64 and 36, 228 in all.
    for (;;) {
        std::int32_t blockLen =
            BuildMessageBlock(header, data, dataLen, offset, maxMessageSize, out + written, table);
        if (blockLen == 0)
            return 0;
        written += static_cast<std::size_t>(blockLen);
        offset += blockLen - skcMsgHeaderSize;
        // An empty message adds 0 to Offset, which equals DataLen, so one block is built.
        if (offset >= dataLen)
            return written;
    }
}

// ---- Keep-alive -------------------------------------------------------------------------------

void EncodeKeepAlive(std::uint8_t *out)
{
    StoreLE32(out, sknmKeepAlive);
}

bool IsKeepAlive(const std::uint8_t *data, std::size_t size)
{
    // Only an exact 4-byte payload counts; a longer one starting with the same value does not.
    return size == skcKeepAliveSize && LoadLE32(data) == sknmKeepAlive;
}

// ---- Scrambling -------------------------------------------------------------------------------

void BuildScrambleTable(std::uint32_t code, TskScrambleTable &table)
{
    std::uint32_t state = code;
    for (auto &entry : table) {
        // One step of a linear congruential generator in wrapping unsigned 32-bit arithmetic; the
        // same code always gives the same table, so both ends scramble alike.
        state = state * skcScrambleMultiplier + skcScrambleIncrement;
        entry = static_cast<std::uint8_t>(state >> skcScrambleByteShift);
    }
}

std::uint32_t ScrambleCodeFromTick(std::uint32_t tick)
{
    return tick != 0 ? tick : skcScrambleFallbackCode;
}

std::uint32_t AttachScrambleCode(std::uint32_t code, std::uint32_t passwordHash, bool isSecure)
{
    // The two ends agree on a secure code only when their password hashes match.
    return isSecure ? code ^ passwordHash : code;
}

bool IsScrambledBlock(const std::uint8_t *block, std::size_t size)
{
    // Blocks under 8 bytes have nothing after the clear MsgID and BlockLen; attach blocks stay
    // clear because the attach reply is what carries the scramble code.
    return size >= 8 && LoadLE32(block) != sknmAttach;
}

void ScrambleBlock(std::uint8_t *block, std::size_t size, const TskScrambleTable &table)
{
    if (IsScrambledBlock(block, size))
        xorWithTable(block + 8, size - 8, table);
}

void ScrambleBlockCopy(const std::uint8_t *block, std::size_t size, const TskScrambleTable &table,
                       std::uint8_t *dest)
{
    // memmove lets Dest overlap Block; with Size 0 nothing is copied or scrambled.
    if (size > 0)
        std::memmove(dest, block, size);
    ScrambleBlock(dest, size, table);
}

// ---- Stream framing ---------------------------------------------------------------------------

TskStreamCutter::TskStreamCutter(std::int32_t maxMessageSize, std::size_t bufferSize)
    : maxMessageSize_(std::max(maxMessageSize, skcMsgHeaderSize)),
      capacity_(std::max(bufferSize, static_cast<std::size_t>(maxMessageSize_))),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_))
{
}

void TskStreamCutter::Commit(std::size_t count)
{
    // Clamped so an overstated count cannot push FillCount past the buffer.
    fill_ += std::min(count, FreeCount());
}

std::size_t TskStreamCutter::Append(const void *data, std::size_t count)
{
    // Excess bytes are refused, not queued: the caller must Cut to free room and append the rest.
    count = std::min(count, FreeCount());
    if (count > 0)
        std::memcpy(FreeSpace(), data, count);
    fill_ += count;
    return count;
}

void TskStreamCutter::consume(std::size_t count)
{
    count = std::min(count, fill_);
    if (count == 0)
        return;
    // Moving the tail to the front keeps the free space one run after FillCount.
    std::memmove(buffer_.get(), buffer_.get() + count, fill_ - count);
    fill_ -= count;
}

TskStreamCutter::Next TskStreamCutter::inspect(std::size_t pos, std::int32_t &blockLen)
{
    TskByteReader reader(buffer_.get() + pos, fill_ - pos);
    std::uint32_t first = reader.U32();
    if (reader.Failed())
        return Next::NeedMore;
    if (first == sknmKeepAlive)
        return Next::KeepAlive;
    // The length is checked as soon as it is there, not only once the whole header is: a bad
    // length is final, and waiting for more bytes behind it could wait for ever.
    blockLen = reader.I32();
    if (reader.Failed())
        return Next::NeedMore;
    if (blockLen < skcMsgHeaderSize || blockLen > maxMessageSize_)
        return Next::Bad;
    // Remaining() plus the 8 bytes just read is what is buffered from Pos; with BlockLen 36, 40
    // buffered bytes give Block and 30 give NeedMore.
    return reader.Remaining() + 8 >= static_cast<std::size_t>(blockLen) ? Next::Block
                                                                        : Next::NeedMore;
}

TskPayloadKind ClassifyPayload(const std::uint8_t *data, std::size_t size,
                               std::int32_t maxMessageSize)
{
    if (IsKeepAlive(data, size))
        return TskPayloadKind::KeepAlive;
    TskByteReader reader(data, size);
    reader.Skip(skoBlockLen);
    std::int32_t blockLen = reader.I32();
    // A payload must be exactly one block: 40 bytes with BlockLen 36 are Malformed, though a
    // stream would take them as a block and 4 more bytes.
    if (reader.Failed() || size < static_cast<std::size_t>(skcMsgHeaderSize) ||
        size > static_cast<std::size_t>(maxMessageSize) ||
        static_cast<std::size_t>(blockLen) != size || blockLen < 0)
        return TskPayloadKind::Malformed;
    return TskPayloadKind::Block;
}

// ---- Discovery datagrams ----------------------------------------------------------------------

void EncodeServerNameRequest(std::uint8_t *out)
{
    StoreLE32(out, sknmServerNameRequest);
}

bool IsServerNameRequest(const std::uint8_t *data, std::size_t size)
{
    return size == skcServerNameRequestSize && LoadLE32(data) == sknmServerNameRequest;
}

void EncodeServerNameReply(std::string_view serverName, std::string_view netName, std::uint8_t *out)
{
    TskByteWriter writer(out, skcServerNameReplySize);
    writer.U32(sknmServerNameReply);
    writer.NameField(serverName, skcNameFieldSize);
    writer.NameField(netName, skcNameFieldSize);
}

bool IsValidDiscoveryName(std::string_view name)
{
    // Bytes are compared as unsigned, so those of 0x80 and above pass; an empty name holds nothing
    // forbidden and is accepted.
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '@' || byte < 0x20 || byte == 0x7F;
    });
}

bool DecodeServerNameReply(const std::uint8_t *data, std::size_t size, TskServerNameReply &reply)
{
    // A short or padded datagram is refused before any field is read.
    if (size != static_cast<std::size_t>(skcServerNameReplySize))
        return false;
    TskByteReader reader(data, size);
    if (reader.U32() != sknmServerNameReply)
        return false;
    TskServerNameReply result;
    result.ServerName = reader.NameField(skcNameFieldSize);
    result.NetName = reader.NameField(skcNameFieldSize);
    // Reply is written only after both names pass.
    if (!reader.Ok() || !IsValidDiscoveryName(result.ServerName) ||
        !IsValidDiscoveryName(result.NetName))
        return false;
    reply = std::move(result);
    return true;
}

bool DiscoveryEntryFromReply(const std::uint8_t *data, std::size_t size,
                             std::string_view senderAddress, std::string &entry)
{
    TskServerNameReply reply;
    if (!DecodeServerNameReply(data, size, reply))
        return false;
    // The address part comes from where the datagram came from, not from the reply; with '@'
    // refused in the name, an entry can only point back at its sender.
    entry = MakeNetAddress(reply.ServerName, senderAddress);
    return true;
}

std::string MakeNetAddress(std::string_view name, std::string_view address)
{
    name = cut(name, skcNetNameMax);
    address = cut(address, skcNetNameMax);
    // Equality is tested after cutting, so two texts that differ only past 31 characters also
    // collapse into one; "alpha" and "beta" give "alpha@beta".
    if (name == address)
        return std::string(name);
    std::string result;
    result.reserve(name.size() + 1 + address.size());
    result.append(name).append(1, '@').append(address);
    return result;
}

void SplitNetName(std::string_view text, std::string &name, std::string &address)
{
    // Only the first at sign splits, so "a@b@c" gives name "a" and address "b@c", and "@b" gives
    // an empty name.
    auto at = text.find('@');
    if (at == std::string_view::npos) {
        name = cut(text, skcNetNameMax);
        address = name;
        return;
    }
    name = cut(text.substr(0, at), skcNetNameMax);
    address = cut(text.substr(at + 1), skcNetNameMax);
}

// ---- Handshake layouts ------------------------------------------------------------------------

void EncodeConnectRequest(std::string_view address, std::uint8_t *out)
{
    TskByteWriter writer(out, skcConnectRequestSize);
    writer.NameField(address, skcNameFieldSize);
}

bool DecodeConnectRequest(const std::uint8_t *data, std::size_t size, std::string &address)
{
    // Only the name field is read; bytes after it are not looked at, and Address changes only when
    // the read succeeded.
    TskByteReader reader(data, size);
    std::string result = reader.NameField(skcNameFieldSize);
    if (!reader.Ok())
        return false;
    address = std::move(result);
    return true;
}

void EncodeConnectReply(std::uint32_t clientID, std::uint8_t *out)
{
    StoreLE32(out, clientID);
}

bool DecodeConnectReply(const std::uint8_t *data, std::size_t size, std::uint32_t &clientID)
{
    TskByteReader reader(data, size);
    std::uint32_t value = reader.U32();
    if (!reader.Ok())
        return false;
    clientID = value;
    return true;
}

void EncodeAttachRequest(std::string_view userName, std::int32_t timeout, std::uint8_t *out,
                         std::int32_t clientVersion)
{
    TskByteWriter writer(out, skcAttachRequestSize);
    writer.NameField(userName, skcNameFieldSize);
    writer.NameField(userName, skcNameFieldSize);
    // Timeout and version follow at 64 and 68, giving the 72 bytes DecodeAttachRequest expects.
    writer.I32(timeout);
    writer.I32(clientVersion);
}

bool DecodeAttachRequest(const std::uint8_t *data, std::size_t size, TskAttachRequest &request)
{
    TskByteReader reader(data, size);
    TskAttachRequest result;
    result.UserName = reader.NameField(skcNameFieldSize);
    result.UserID = reader.NameField(skcNameFieldSize);
    result.Timeout = reader.I32();
    result.ClientVersion = reader.I32();
    if (!reader.Ok())
        return false;
    request = std::move(result);
    return true;
}

void EncodeAttachReply(const TskAttachReply &reply, std::uint8_t *out)
{
    TskByteWriter writer(out, skcAttachReplySize);
    // 6 * 4 + 1 = 25 bytes, in the order DecodeAttachReply reads them.
    writer.U32(reply.ClientID);
    writer.I32(reply.ServerVersion);
    writer.U32(reply.ScrambleCode);
    writer.I32(reply.LastMsgInterval);
    writer.I32(reply.KeepAliveInterval);
    writer.I32(reply.KeepAliveRetries);
    writer.U8(reply.IsSecure ? 1 : 0);
}

bool DecodeAttachReply(const std::uint8_t *data, std::size_t size, TskAttachReply &reply)
{
    TskByteReader reader(data, size);
    TskAttachReply result;
    result.ClientID = reader.U32();
    result.ServerVersion = reader.I32();
    result.ScrambleCode = reader.U32();
    result.LastMsgInterval = reader.I32();
    result.KeepAliveInterval = reader.I32();
    result.KeepAliveRetries = reader.I32();
    result.IsSecure = reader.U8() != 0;
    if (!reader.Ok())
        return false;
    // The peer's keep-alive values come out as sent; ClampKeepAliveSettings is the step that
    // bounds them.
    reply = result;
    return true;
}

void ClampKeepAliveSettings(TskAttachReply &reply)
{
    // Each value is clamped on its own: a retry count of 0 becomes 1 and one above 100 becomes
    // 100.
    reply.KeepAliveRetries =
        std::clamp(reply.KeepAliveRetries, skcMinKeepAliveRetries, skcMaxKeepAliveRetries);
    // An interval of 200 becomes skcMinKeepAliveInterval, 1000; anything above skcMaxKeepAliveTime
    // comes down to it.
    reply.KeepAliveInterval =
        std::clamp(reply.KeepAliveInterval, skcMinKeepAliveInterval, skcMaxKeepAliveTime);
    // LastMsgInterval may not drop below the default keep-alive interval, whatever
    // KeepAliveInterval was clamped to above.
    reply.LastMsgInterval =
        std::clamp(reply.LastMsgInterval, skcMinLastMsgInterval, skcMaxKeepAliveTime);
}

// ============================================================================================
// Communication protocols.
// ============================================================================================
