// Bitmap files. Layout: a 14-byte file header ("BM", file size, two reserved words, offset of
// the pixels), then the bitmap header (its first four bytes give its size: 12 for the core
// header, 40 for the info header, 52/56 with bit masks, 108 for V4, 124 for V5), the bit masks
// when a 40-byte header asks for bit fields, the colour table for 8 bits per pixel or fewer
// (3 bytes per entry after a core header, 4 otherwise, blue first), then the rows, each padded
// to 4 bytes, bottom row first unless the height is negative. Little-endian throughout.
#include "BmpImage.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <string>

#include "io/ByteReader.h"

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;
constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kV4HeaderSize = 108;
constexpr std::uint32_t kLcsSrgb = 0x73524742; // 'sRGB'
constexpr std::uint64_t kRlePixelsPerByte = 1024;
// Longer headers than V5 are unknown; they still start like an info header.
constexpr std::uint32_t kMaxHeaderSize = 4096;

[[noreturn]] void invalid(const char *why)
{
    throw EInvalidGraphic(std::string("Bitmap image is not valid: ") + why);
}

// One colour channel given by a bit mask.
struct Channel {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    unsigned bits = 0;

    // False for a mask whose bits are not contiguous.
    bool Set(std::uint32_t m)
    {
        mask = m;
        shift = bits = 0;
        if (m == 0)
            return true;
        shift = static_cast<unsigned>(std::countr_zero(m));
        std::uint32_t v = m >> shift;
        if ((v & (v + 1)) != 0)
            return false;
        bits = static_cast<unsigned>(std::popcount(v));
        return true;
    }

    int Value(std::uint32_t pixel) const
    {
        if (bits == 0)
            return 0;
        std::uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8)
            return static_cast<int>(v >> (bits - 8));
        return static_cast<int>(v * 255 / ((1u << bits) - 1));
    }
};

struct Layout {
    std::int64_t width = 0;
    std::int64_t height = 0; // rows, positive
    bool topDown = false;
    unsigned bpp = 0;
    std::uint32_t compression = kBiRgb;
    std::uint32_t masks[4] = {};
    std::vector<QRgb> palette;
};

QRgb paletteColour(const Layout &layout, unsigned index)
{
    return index < layout.palette.size() ? layout.palette[index] : qRgb(0, 0, 0);
}

QImage newImage(const Layout &layout, bool alpha)
{
    QImage image(static_cast<int>(layout.width), static_cast<int>(layout.height),
                 alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        invalid("out of memory");
    return image;
}

QRgb *imageRow(QImage &image, const Layout &layout, std::int64_t fileRow)
{
    std::int64_t y = layout.topDown ? fileRow : layout.height - 1 - fileRow;
    return reinterpret_cast<QRgb *>(image.scanLine(static_cast<int>(y)));
}

QImage decodeUncompressed(const Layout &layout, std::span<const std::uint8_t> pixels)
{
    std::uint64_t width = static_cast<std::uint64_t>(layout.width);
    std::uint64_t stride = (width * layout.bpp + 31) / 32 * 4;
    if (stride * static_cast<std::uint64_t>(layout.height) > pixels.size())
        invalid("the pixel data is truncated");

    Channel channels[4];
    bool alpha = false;
    if (layout.bpp == 16 || layout.bpp == 32) {
        std::uint32_t masks[4] = {layout.masks[0], layout.masks[1], layout.masks[2],
                                  layout.masks[3]};
        if (layout.compression == kBiRgb) {
            // Without bit fields: 5-5-5 or 8-8-8, and no alpha.
            bool five = layout.bpp == 16;
            masks[0] = five ? 0x7C00 : 0xFF0000;
            masks[1] = five ? 0x03E0 : 0x00FF00;
            masks[2] = five ? 0x001F : 0x0000FF;
            masks[3] = 0;
        }
        for (int c = 0; c < 4; ++c) {
            if (!channels[c].Set(masks[c]))
                invalid("a colour mask is not contiguous");
            if (layout.bpp == 16 && (masks[c] >> 16) != 0)
                invalid("a colour mask is wider than the pixel");
        }
        alpha = masks[3] != 0;
    }

    QImage image = newImage(layout, alpha);
    for (std::int64_t row = 0; row < layout.height; ++row) {
        const std::uint8_t *src = pixels.data() + static_cast<std::uint64_t>(row) * stride;
        QRgb *dst = imageRow(image, layout, row);
        for (std::uint64_t x = 0; x < width; ++x) {
            switch (layout.bpp) {
            case 1:
                dst[x] = paletteColour(layout, (src[x / 8] >> (7 - x % 8)) & 1);
                break;
            case 4:
                dst[x] = paletteColour(layout, (src[x / 2] >> (x % 2 ? 0 : 4)) & 15);
                break;
            case 8:
                dst[x] = paletteColour(layout, src[x]);
                break;
            case 24:
                dst[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
                break;
            default: {
                std::uint32_t px =
                    layout.bpp == 16 ? static_cast<std::uint32_t>(src[2 * x] | src[2 * x + 1] << 8)
                                     : LoadLE32(src + 4 * x);
                dst[x] = qRgba(channels[0].Value(px), channels[1].Value(px), channels[2].Value(px),
                               alpha ? channels[3].Value(px) : 255);
            }
            }
        }
    }
    return image;
}

// Run-length data: pairs (count, index) repeat an index; a zero count escapes: 0 ends the row,
// 1 ends the picture, 2 moves right and up by the next two bytes, 3 or more copies that many
// indices that follow literally (padded to an even number of bytes). RLE4 packs two indices in
// each byte, high nibble first. Pixels that fall outside the picture are dropped. Data that
// stops before the end mark is a cut file, refused like any other truncated picture rather than
// shown with its missing rows in colour 0.
QImage decodeRle(const Layout &layout, std::span<const std::uint8_t> pixels)
{
    const bool four = layout.compression == kBiRle4;
    const std::uint64_t width = static_cast<std::uint64_t>(layout.width);
    const std::uint64_t height = static_cast<std::uint64_t>(layout.height);
    // Runs and moves let a few bytes claim a huge picture. Real files, even blank ones coded
    // row by row, stay far below this many pixels per byte of data.
    if (width * height > kRlePixelsPerByte * std::max<std::uint64_t>(pixels.size(), 4096))
        invalid("the run-length data is too short for the picture");
    std::vector<std::uint8_t> indices(width * height, 0);
    std::uint64_t x = 0, y = 0;
    auto put = [&](unsigned index) {
        if (x < width && y < height)
            indices[y * width + x] = static_cast<std::uint8_t>(index);
        ++x;
    };
    TskByteReader r(pixels);
    bool ended = false;
    while (!ended && r.Remaining() >= 2) {
        unsigned count = r.U8();
        unsigned value = r.U8();
        if (count > 0) {
            // Past the last row nothing more is drawn; only the end mark is still looked for.
            for (unsigned i = 0; i < count && y < height; ++i)
                put(four ? (i % 2 ? value & 15 : value >> 4) : value);
            continue;
        }
        if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            ended = true;
        } else if (value == 2) {
            x += r.U8();
            y += r.U8();
        } else {
            std::size_t size = four ? (value + 1) / 2 : value;
            std::span<const std::uint8_t> literal = r.Bytes(size + size % 2);
            if (!r.Ok())
                break;
            for (unsigned i = 0; i < value && y < height; ++i)
                put(four ? (i % 2 ? literal[i / 2] & 15 : literal[i / 2] >> 4) : literal[i]);
        }
    }
    if (!ended || !r.Ok())
        invalid("the run-length data is truncated");
    QImage image = newImage(layout, false);
    for (std::uint64_t row = 0; row < height; ++row) {
        QRgb *dst = imageRow(image, layout, static_cast<std::int64_t>(row));
        const std::uint8_t *src = indices.data() + row * width;
        for (std::uint64_t col = 0; col < width; ++col)
            dst[col] = paletteColour(layout, src[col]);
    }
    return image;
}

} // namespace

QImage DecodeBmp(std::span<const std::uint8_t> bytes)
{
    TskByteReader r(bytes);
    if (r.U8() != 'B' || r.U8() != 'M')
        invalid("no bitmap signature");
    r.Skip(8); // file size and reserved words: often wrong, never needed
    std::uint32_t pixelOffset = r.U32();
    std::uint32_t headerSize = r.U32();
    if (!r.Ok())
        invalid("the header is truncated");

    Layout layout;
    bool core = headerSize == 12;
    if (core) {
        layout.width = r.U16();
        layout.height = r.U16();
        r.U16(); // planes
        layout.bpp = r.U16();
    } else if (headerSize >= kInfoHeaderSize && headerSize <= kMaxHeaderSize) {
        layout.width = r.I32();
        layout.height = r.I32();
        r.U16(); // planes
        layout.bpp = r.U16();
        layout.compression = r.U32();
        r.Skip(12); // image size, resolution
        std::uint32_t colorsUsed = r.U32();
        r.Skip(4);
        if (headerSize >= 52)
            for (int c = 0; c < 3; ++c)
                layout.masks[c] = r.U32();
        if (headerSize >= 56)
            layout.masks[3] = r.U32();
        r.Skip(kFileHeaderSize + headerSize - r.Position());
        if (headerSize < 52 &&
            (layout.compression == kBiBitfields || layout.compression == kBiAlphaBitfields)) {
            for (int c = 0; c < 3; ++c)
                layout.masks[c] = r.U32();
            if (layout.compression == kBiAlphaBitfields)
                layout.masks[3] = r.U32();
        }
        if (layout.bpp <= 8) {
            std::uint64_t entries = colorsUsed != 0 ? colorsUsed : 1u << layout.bpp;
            layout.palette.resize(std::min<std::uint64_t>(entries, 1u << layout.bpp));
        }
    } else {
        invalid("the bitmap header has an unknown size");
    }
    if (core && layout.bpp <= 8)
        layout.palette.resize(1u << layout.bpp);
    if (!r.Ok())
        invalid("the header is truncated");

    if (layout.height < 0) {
        layout.topDown = true;
        layout.height = -layout.height;
    }
    if (layout.width <= 0 || layout.height == 0)
        invalid("the picture has no pixels");
    if (static_cast<std::uint64_t>(layout.width) * static_cast<std::uint64_t>(layout.height) >
        kMaxPicturePixels)
        invalid("the picture is too large");

    switch (layout.compression) {
    case kBiRgb:
        if (layout.bpp != 1 && layout.bpp != 4 && layout.bpp != 8 && layout.bpp != 16 &&
            layout.bpp != 24 && layout.bpp != 32)
            invalid("unsupported number of bits per pixel");
        break;
    case kBiRle8:
        if (layout.bpp != 8)
            invalid("RLE8 data needs 8 bits per pixel");
        break;
    case kBiRle4:
        if (layout.bpp != 4)
            invalid("RLE4 data needs 4 bits per pixel");
        break;
    case kBiBitfields:
    case kBiAlphaBitfields:
        if (layout.bpp != 16 && layout.bpp != 32)
            invalid("bit fields need 16 or 32 bits per pixel");
        break;
    case kBiJpeg:
    case kBiPng:
        invalid("embedded JPEG or PNG data is not supported");
    default:
        invalid("unknown compression");
    }

    if (!layout.palette.empty()) {
        std::size_t entry = core ? 3 : 4;
        std::span<const std::uint8_t> table = r.Bytes(layout.palette.size() * entry);
        if (!r.Ok())
            invalid("the colour table is truncated");
        for (std::size_t i = 0; i < layout.palette.size(); ++i)
            layout.palette[i] = qRgb(table[i * entry + 2], table[i * entry + 1], table[i * entry]);
    }

    std::size_t dataStart = pixelOffset == 0 ? r.Position() : pixelOffset;
    if (dataStart < r.Position())
        invalid("the pixel data overlaps the header");
    if (dataStart > bytes.size())
        invalid("the pixel data is missing");
    std::span<const std::uint8_t> pixels = bytes.subspan(dataStart);
    if (layout.compression == kBiRle8 || layout.compression == kBiRle4)
        return decodeRle(layout, pixels);
    return decodeUncompressed(layout, pixels);
}

std::vector<std::uint8_t> EncodeBmp(const QImage &image)
{
    if (image.isNull())
        throw EInvalidGraphic("Bitmap image cannot be written: the picture is empty");
    const bool alpha = image.hasAlphaChannel();
    const QImage source =
        image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const std::uint32_t headerSize = alpha ? kV4HeaderSize : kInfoHeaderSize;
    const unsigned bpp = alpha ? 32 : 24;
    const std::uint64_t width = static_cast<std::uint64_t>(source.width());
    const std::uint64_t height = static_cast<std::uint64_t>(source.height());
    const std::uint64_t stride = (width * bpp + 31) / 32 * 4;
    const std::uint64_t dataSize = stride * height;
    const std::uint64_t total = kFileHeaderSize + headerSize + dataSize;
    if (total > UINT32_MAX)
        throw EInvalidGraphic("Bitmap image cannot be written: the picture is too large");

    std::vector<std::uint8_t> out(total, 0);
    TskByteWriter w(out.data(), out.size());
    w.U8('B');
    w.U8('M');
    w.U32(static_cast<std::uint32_t>(total));
    w.U32(0);
    w.U32(kFileHeaderSize + headerSize);
    w.U32(headerSize);
    w.I32(source.width());
    w.I32(source.height()); // positive: bottom row first
    w.U16(1);
    w.U16(static_cast<std::uint16_t>(bpp));
    w.U32(alpha ? kBiBitfields : kBiRgb);
    w.U32(static_cast<std::uint32_t>(dataSize));
    w.I32(source.dotsPerMeterX());
    w.I32(source.dotsPerMeterY());
    w.U32(0); // colours used
    w.U32(0); // colours important
    if (alpha) {
        w.U32(0x00FF0000);
        w.U32(0x0000FF00);
        w.U32(0x000000FF);
        w.U32(0xFF000000);
        w.U32(kLcsSrgb);
        w.Zeros(36 + 12); // end points and gamma, unused with sRGB
    }
    std::uint8_t *rows = out.data() + kFileHeaderSize + headerSize;
    for (std::uint64_t y = 0; y < height; ++y) {
        auto *src =
            reinterpret_cast<const QRgb *>(source.constScanLine(static_cast<int>(height - 1 - y)));
        std::uint8_t *dst = rows + y * stride;
        for (std::uint64_t x = 0; x < width; ++x) {
            if (alpha) {
                StoreLE32(dst + 4 * x, src[x]); // ARGB32 is exactly the masks above
            } else {
                dst[3 * x] = static_cast<std::uint8_t>(qBlue(src[x]));
                dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(src[x]));
                dst[3 * x + 2] = static_cast<std::uint8_t>(qRed(src[x]));
            }
        }
    }
    return out;
}
