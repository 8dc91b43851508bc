// GIF layout: "GIF87a" or "GIF89a", the logical screen (width, height, flags, background,
// aspect), the global colour table when flag 0x80 is set (3 x 2^(1 + flags & 7) bytes), then
// blocks: 0x21 extensions (a label, then sub-blocks), 0x2C images (position, size, flags, an
// optional local colour table, the LZW minimum code size, then sub-blocks), and the 0x3B
// trailer. Sub-blocks are a length byte and that many bytes, ended by a zero length.
// Little-endian throughout.
#include "GifImage.h"

#include <array>
#include <string>
#include <vector>

#include "io/ByteReader.h"

namespace {

constexpr unsigned kMaxCodeBits = 12;
constexpr unsigned kMaxCodes = 1u << kMaxCodeBits;

[[noreturn]] void invalid(const char *why)
{
    throw EInvalidGraphic(std::string("GIF image is not valid: ") + why);
}

void skipColourTable(TskByteReader &r, std::uint8_t flags)
{
    if (flags & 0x80)
        r.Skip(3u << ((flags & 7) + 1));
}

// The sub-blocks' bytes joined; the reader fails when they run past the end.
std::vector<std::uint8_t> readSubBlocks(TskByteReader &r)
{
    std::vector<std::uint8_t> data;
    for (;;) {
        std::uint8_t size = r.U8();
        if (!r.Ok() || size == 0)
            return data;
        std::span<const std::uint8_t> block = r.Bytes(size);
        data.insert(data.end(), block.begin(), block.end());
    }
}

// The number of pixels an LZW stream codes, counted from the lengths of its strings (their
// contents do not matter here). Codes are read least significant bit first; the code size grows
// when the table fills its current range, up to 12 bits.
std::uint64_t lzwPixelCount(std::span<const std::uint8_t> data, unsigned minCodeSize)
{
    const unsigned clear = 1u << minCodeSize;
    const unsigned end = clear + 1;
    std::array<std::uint32_t, kMaxCodes> length{};
    for (unsigned code = 0; code < clear; ++code)
        length[code] = 1;
    unsigned codeSize = minCodeSize + 1;
    unsigned next = clear + 2;
    bool havePrevious = false;
    unsigned previous = 0;
    std::uint64_t pixels = 0;
    std::uint32_t bitBuffer = 0;
    unsigned bits = 0;
    std::size_t pos = 0;
    for (;;) {
        while (bits < codeSize && pos < data.size()) {
            bitBuffer |= static_cast<std::uint32_t>(data[pos++]) << bits;
            bits += 8;
        }
        if (bits < codeSize)
            return pixels; // the data stops without the end code
        unsigned code = bitBuffer & ((1u << codeSize) - 1);
        bitBuffer >>= codeSize;
        bits -= codeSize;
        if (code == clear) {
            codeSize = minCodeSize + 1;
            next = clear + 2;
            havePrevious = false;
            continue;
        }
        if (code == end)
            return pixels;
        if (!havePrevious) {
            if (code > clear)
                invalid("the picture data is damaged");
            pixels += 1;
        } else if (code < next) {
            pixels += length[code];
        } else if (code == next) {
            pixels += length[previous] + 1;
        } else {
            invalid("the picture data is damaged");
        }
        if (havePrevious && next < kMaxCodes) {
            length[next] = length[previous] + 1;
            ++next;
            if (next >= (1u << codeSize) && codeSize < kMaxCodeBits)
                ++codeSize;
        }
        havePrevious = true;
        previous = code;
    }
}

} // namespace

void CheckGifComplete(std::span<const std::uint8_t> bytes)
{
    TskByteReader r(bytes);
    r.Skip(6 + 4); // signature, screen size
    std::uint8_t screenFlags = r.U8();
    r.Skip(2);
    skipColourTable(r, screenFlags);
    while (r.Ok()) {
        std::uint8_t introducer = r.U8();
        if (!r.Ok())
            break;
        if (introducer == 0x3B)
            return;
        if (introducer == 0x21) {
            r.U8(); // label
            readSubBlocks(r);
            continue;
        }
        if (introducer != 0x2C)
            invalid("the block structure is damaged");
        r.Skip(4); // position
        std::uint64_t width = r.U16();
        std::uint64_t height = r.U16();
        skipColourTable(r, r.U8());
        unsigned minCodeSize = r.U8();
        std::vector<std::uint8_t> data = readSubBlocks(r);
        if (!r.Ok())
            break;
        if (minCodeSize < 1 || minCodeSize >= kMaxCodeBits)
            invalid("the picture data is damaged");
        if (lzwPixelCount(data, minCodeSize) < width * height)
            invalid("the picture data is truncated");
    }
    invalid("the data is truncated");
}
