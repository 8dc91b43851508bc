// Bounded little-endian byte reader and writer.
#include "io/ByteReader.h"

#include <algorithm>
#include <bit>

float TskByteReader::F32()
{
    // The float's bits are read as a 32-bit integer, so they come in the same byte order as U32.
    return std::bit_cast<float>(U32());
}

double TskByteReader::F64()
{
    return std::bit_cast<double>(U64());
}

std::span<const std::uint8_t> TskByteReader::Bytes(std::size_t count)
{
    // When claim refuses, nothing is consumed and an empty span comes back; otherwise the span
    // points into the reader's data without copying.
    if (!claim(count))
        return {};
    std::span<const std::uint8_t> result(data_ + pos_, count);
    pos_ += count;
    return result;
}

bool TskByteReader::Read(void *dest, std::size_t count)
{
    auto bytes = Bytes(count);
    // An empty span cannot tell success from failure when count is 0, so Ok() decides; a failed
    // read zero-fills dest.
    if (count == 0)
        return Ok();
    if (bytes.empty()) {
        std::memset(dest, 0, count);
        return false;
    }
    std::memcpy(dest, bytes.data(), count);
    return true;
}

std::string TskByteReader::ShortString(std::size_t maxLen)
{
    std::size_t length = U8();
    auto chars = Bytes(length);
    // All length bytes are consumed even when maxLen is smaller; only the returned text is cut,
    // e.g. length 10, maxLen 4 uses 11 bytes and returns 4 chars.
    if (Failed())
        return {};
    length = std::min(length, maxLen);
    return std::string(reinterpret_cast<const char *>(chars.data()), length);
}

std::string TskByteReader::NameField(std::size_t fieldSize)
{
    auto field = Bytes(fieldSize);
    if (field.empty())
        return {};
    // The length byte is capped at fieldSize - 1, so with fieldSize 8 and length byte 20, the 7
    // bytes after it are returned; the whole field is consumed either way.
    std::size_t length = std::min<std::size_t>(field[0], fieldSize - 1);
    return std::string(reinterpret_cast<const char *>(field.data() + 1), length);
}

void TskByteWriter::F32(float value)
{
    U32(std::bit_cast<std::uint32_t>(value));
}

void TskByteWriter::F64(double value)
{
    U64(std::bit_cast<std::uint64_t>(value));
}

void TskByteWriter::Bytes(const void *src, std::size_t count)
{
    if (!claim(count) || count == 0)
        return;
    std::memcpy(data_ + pos_, src, count);
    pos_ += count;
}

void TskByteWriter::Zeros(std::size_t count)
{
    if (!claim(count))
        return;
    std::memset(data_ + pos_, 0, count);
    pos_ += count;
}

void TskByteWriter::ShortString(std::string_view text, std::size_t maxLen)
{
    std::size_t length = std::min({text.size(), maxLen, std::size_t{255}});
    // The whole string is claimed up front, so it is written entirely or not at all; 255 is the
    // most one length byte holds.
    if (!claim(1 + length))
        return;
    U8(static_cast<std::uint8_t>(length));
    Bytes(text.data(), length);
}

void TskByteWriter::NameField(std::string_view text, std::size_t fieldSize)
{
    if (fieldSize == 0 || !claim(fieldSize))
        return;
    // Exactly fieldSize bytes are written: the length byte, the text, then zeros, e.g. "abc" in 8
    // gives 3, a, b, c and four zeros.
    std::size_t length = std::min({text.size(), fieldSize - 1, std::size_t{255}});
    U8(static_cast<std::uint8_t>(length));
    Bytes(text.data(), length);
    Zeros(fieldSize - 1 - length);
}
