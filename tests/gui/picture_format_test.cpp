// Picture formats: bitmap files read from bytes written by hand from the file layout, each kind
// of damage refused; JPEG through libjpeg; GIF and ICO through Qt; extension and content rules
// of the picture used by image fields; files of every format as other programs write them, and
// every cut copy of each refused.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>

#include "QtTestApplication.h"
#include "fixture_files.h"
#include "gui/BmpImage.h"
#include "gui/FileIo.h"
#include "gui/JpegImage.h"
#include "gui/Picture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

// Little-endian byte building for hand-written files.
struct Le {
    // The file built so far; every call appends at the end, so the order of the calls is the order
    // of the fields in the file.
    Bytes b;
    // Appends the low byte of each value and returns the builder so that calls chain; a value
    // above 255 keeps only its low 8 bits, so 256 would be written as 0.
    Le &u8(std::initializer_list<int> v)
    {
        for (int x : v)
            b.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    // Writes the low byte first and drops bits above 16: 0x1234 becomes 0x34, 0x12.
    Le &u16(unsigned v) { return u8({int(v & 0xFF), int(v >> 8 & 0xFF)}); }
    // Writes the least significant byte first: 54 (0x36) becomes 36 00 00 00.
    Le &u32(std::uint32_t v)
    {
        return u8({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
    }
    // Goes through the unsigned form, so -2 is written as FE FF FF FF; this is how the top-down
    // bitmap below gets its negative height.
    Le &i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
};

// File header and 40-byte info header.
Le bitmapHeaders(std::int32_t width, std::int32_t height, unsigned bpp, std::uint32_t compression,
                 std::uint32_t pixelOffset, std::uint32_t colorsUsed = 0)
{
    Le f;
    // The 14-byte file header: signature, file size and reserved word left zero, then the offset
    // of the pixels. The tests decode files with a zero size field, so the reader does not need
    // it.
    f.u8({'B', 'M'}).u32(0).u32(0).u32(pixelOffset);
    // The 40-byte info header begins at byte 14, so width sits at 18, height at 22, planes at 26,
    // bits per pixel at 28 and compression at 30; the damage cases below overwrite those offsets.
    f.u32(40).i32(width).i32(height).u16(1).u16(bpp).u32(compression).u32(0);
    // 14 + 40 = 54 bytes in all, so a pixel offset of 54 puts the pixels right after the headers,
    // and callers with a colour table add its size (4 bytes per entry) to 54.
    f.i32(2835).i32(2835).u32(colorsUsed).u32(0);
    return f;
}

// 2 x 2, 24 bits, bottom row first: top row red, white; bottom row blue, green.
Bytes twoByTwo24()
{
    // The two header blocks fill the first 54 bytes, so offset 54 puts the pixels directly after
    // them; there is no colour table and no compression.
    Le f = bitmapHeaders(2, 2, 24, 0, 54);
    // Each pixel is stored blue, green, red, so FF 00 00 is blue and 00 FF 00 is green; 2 pixels ×
    // 3 = 6 bytes, padded with two zeros to 8 because rows are multiples of 4.
    f.u8({0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0, 0});
    // The second stored row is the top one: 00 00 FF is red and FF FF FF is white. The whole file
    // is 54 + 16 = 70 bytes.
    f.u8({0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
    return f.b;
}

QRgb px(const QImage &image, int x, int y)
{
    return image.pixel(x, y);
}

TEST(BitmapReader, ReadsHandWrittenFiles)
{
    QImage image = DecodeBmp(twoByTwo24());
    ASSERT_EQ(image.size(), QSize(2, 2));
    EXPECT_EQ(px(image, 0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(px(image, 1, 0), qRgb(255, 255, 255));
    EXPECT_EQ(px(image, 0, 1), qRgb(0, 0, 255));
    EXPECT_EQ(px(image, 1, 1), qRgb(0, 255, 0));
    // A 24-bit file has no alpha, so the decoded image must not claim one.
    EXPECT_FALSE(image.hasAlphaChannel());
}

TEST(BitmapReader, ReadsPalettesAndTopDownRows)
{
    // 1 bit, 3 x 2, top-down (negative height); colour 1 = R 0x30 G 0x20 B 0x10.
    Le one = bitmapHeaders(3, -2, 1, 0, 54 + 8, 2);
    // Two palette entries of 4 bytes each (blue, green, red, unused): entry 0 black, entry 1 blue
    // 0x10, green 0x20, red 0x30; 2 × 4 = 8 is why the pixels start at 54 + 8.
    one.u8({0, 0, 0, 0, 0x10, 0x20, 0x30, 0});
    // Each 1-bit row of 3 pixels uses the top 3 bits of a byte and is padded to 4 bytes: 0xA0 is
    // 1010 0000 and 0x40 is 0100 0000. With the negative height the first row is y 0.
    one.u8({0xA0, 0, 0, 0}).u8({0x40, 0, 0, 0}); // 1 0 1, then 0 1 0
    QImage image = DecodeBmp(one.b);
    ASSERT_EQ(image.size(), QSize(3, 2));
    EXPECT_EQ(px(image, 0, 0), qRgb(0x30, 0x20, 0x10));
    EXPECT_EQ(px(image, 1, 0), qRgb(0, 0, 0));
    EXPECT_EQ(px(image, 2, 0), qRgb(0x30, 0x20, 0x10));
    EXPECT_EQ(px(image, 1, 1), qRgb(0x30, 0x20, 0x10));

    // Core header (12 bytes) with its 3-byte colour table of 256 entries.
    Le core;
    // Pixel offset = 14 file header + 12 core header + 768 colour-table bytes (256 entries × 3).
    core.u8({'B', 'M'}).u32(0).u32(0).u32(14 + 12 + 768);
    // The core header holds width and height as 16-bit values (2 and 1), then planes 1 and 8 bits
    // per pixel; it has no colours-used field, so an 8-bit picture takes all 256 entries.
    core.u32(12).u16(2).u16(1).u16(1).u16(8);
    for (int i = 0; i < 256; ++i)
        core.u8({i, 0, 255 - i}); // blue, green, red
    // Indices 5 and 200, padded to 4 bytes. Entry 5 has red 255 − 5 = 250 and blue 5; entry 200
    // has red 55 and blue 200, which the checks below expect.
    core.u8({5, 200, 0, 0});
    image = DecodeBmp(core.b);
    ASSERT_EQ(image.size(), QSize(2, 1));
    EXPECT_EQ(px(image, 0, 0), qRgb(250, 0, 5));
    EXPECT_EQ(px(image, 1, 0), qRgb(55, 0, 200));
}

TEST(BitmapReader, ReadsRunLengthData)
{
    // RLE8, 4 x 2, bottom row first. Palette: black, red, blue.
    Le rle8 = bitmapHeaders(4, 2, 8, 1, 54 + 12, 3);
    // Three 4-byte entries, so the data starts at 54 + 12: index 0 black, index 1 red (only the
    // third byte set), index 2 blue (only the first byte set).
    rle8.u8({0, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0});
    // Pairs: (2, 1) is two pixels of index 1; (0, 2) is a move followed by its offsets right 1,
    // down 0; (1, 2) is one pixel of index 2; (0, 0) ends the row. Rows go bottom first, so this
    // fills y 1.
    rle8.u8({2, 1, 0, 2, 1, 0, 1, 2, 0, 0}); // red red, move right 1, blue, end of row
    // (0, 3) starts a literal of three indices, 2 1 2, padded with one zero to an even length; (0,
    // 1) ends the picture. Pixel 3 of this row is never written and reads black.
    rle8.u8({0, 3, 2, 1, 2, 0, 0, 1});       // literal blue red blue (padded), end
    QImage image = DecodeBmp(rle8.b);
    ASSERT_EQ(image.size(), QSize(4, 2));
    const QRgb black = qRgb(0, 0, 0), red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255);
    EXPECT_EQ(px(image, 0, 1), red);
    EXPECT_EQ(px(image, 1, 1), red);
    EXPECT_EQ(px(image, 2, 1), black); // skipped by the move
    EXPECT_EQ(px(image, 3, 1), blue);
    EXPECT_EQ(px(image, 0, 0), blue);
    EXPECT_EQ(px(image, 1, 0), red);
    EXPECT_EQ(px(image, 2, 0), blue);
    EXPECT_EQ(px(image, 3, 0), black);

    // RLE4, 5 x 1: one run of five alternating white and black.
    Le rle4 = bitmapHeaders(5, 1, 4, 2, 54 + 8, 2);
    // Two entries: index 0 black, index 1 white.
    rle4.u8({0, 0, 0, 0, 255, 255, 255, 0});
    // A run of 5 using the nibbles of 0x10 in turn, high first: 1 0 1 0 1, so white, black, white,
    // black, white; (0, 1) then ends the picture.
    rle4.u8({5, 0x10, 0, 1});
    image = DecodeBmp(rle4.b);
    const QRgb white = qRgb(255, 255, 255);
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(px(image, x, 0), x % 2 ? black : white) << x;

    // Runs that go past the picture are dropped, not written.
    Le wild = bitmapHeaders(2, 1, 8, 1, 54 + 4, 1);
    // One palette entry, red. The run of 255 and the move of 200, 200 both reach far past a 2 × 1
    // picture, as does the run of 9 after them. Decoding must not throw or write outside, and
    // pixel 0 must end red.
    wild.u8({0, 0, 255, 0}).u8({255, 0, 0, 2, 200, 200, 9, 0, 0, 1});
    image = DecodeBmp(wild.b);
    EXPECT_EQ(px(image, 0, 0), qRgb(255, 0, 0));
}

TEST(BitmapReader, ReadsBitFieldsAndAlpha)
{
    // 16 bits 5-6-5 with the masks after a 40-byte header.
    Le f565 = bitmapHeaders(2, 1, 16, 3, 54 + 12);
    // Three 4-byte masks follow the 40-byte header, hence offset 54 + 12. Pixel 0xF800 (bytes 00
    // F8) is full red and 0x07E0 (E0 07) full green; 31 in 5 bits and 63 in 6 bits must both scale
    // to 255.
    f565.u32(0xF800).u32(0x07E0).u32(0x001F).u8({0x00, 0xF8, 0xE0, 0x07});
    QImage image = DecodeBmp(f565.b);
    EXPECT_EQ(px(image, 0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(px(image, 1, 0), qRgb(0, 255, 0));

    // 16 bits without bit fields: 5-5-5.
    Le f555 = bitmapHeaders(2, 1, 16, 0, 54);
    // Without masks, 16 bits mean 5 bits per channel: 0x7FFF is white and 0x001F pure blue.
    f555.u8({0xFF, 0x7F, 0x1F, 0x00});
    image = DecodeBmp(f555.b);
    EXPECT_EQ(px(image, 0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(px(image, 1, 0), qRgb(0, 0, 255));

    // 32 bits with a V4 header carrying an alpha mask.
    Le v4;
    // The V4 header is 108 bytes, so the pixels start at 14 + 108 = 122.
    v4.u8({'B', 'M'}).u32(0).u32(0).u32(14 + 108);
    // Header size 108, 1 × 1, one plane, 32 bits, compression 3 (bit fields), image size 4, then
    // zero resolution and colour counts.
    v4.u32(108).i32(1).i32(1).u16(1).u16(32).u32(3).u32(4).i32(0).i32(0).u32(0).u32(0);
    // Red, green, blue and alpha masks, then the colour-space field.
    v4.u32(0x00FF0000).u32(0x0000FF00).u32(0x000000FF).u32(0xFF000000).u32(0x73524742);
    // 40 basic bytes + 16 of masks + 4 of colour space = 60, so 48 zero bytes complete the
    // 108-byte header.
    for (int i = 0; i < 48; ++i)
        v4.u8({0});
    // The masks put blue in the lowest byte, so these bytes read blue 0x30, green 0x20, red 0x10,
    // alpha 0x80.
    v4.u8({0x30, 0x20, 0x10, 0x80});
    image = DecodeBmp(v4.b);
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(px(image, 0, 0), qRgba(0x10, 0x20, 0x30, 0x80));

    // 32 bits without bit fields: the fourth byte is not alpha.
    Le plain = bitmapHeaders(1, 1, 32, 0, 54);
    // A fourth byte of 0 would make the pixel fully transparent if it were taken as alpha; the
    // opaque result shows it is ignored.
    plain.u8({0x30, 0x20, 0x10, 0x00});
    image = DecodeBmp(plain.b);
    EXPECT_FALSE(image.hasAlphaChannel());
    EXPECT_EQ(px(image, 0, 0), qRgb(0x10, 0x20, 0x30));
}

TEST(BitmapReader, RefusesEachKindOfDamage)
{
    struct Damage {
        const char *what;
        Bytes bytes;
    };
    // Copies the valid 2 × 2 file and applies one change, so each case is a decodable file with
    // exactly one fault.
    auto with = [](auto change) {
        Bytes b = twoByTwo24();
        change(b);
        return b;
    };
    // Overwrites four bytes least significant first at an offset; the offset must already lie
    // inside the file, since nothing grows it.
    auto put32 = [](Bytes &b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto put16 = [](Bytes &b, std::size_t at, unsigned v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // 8 bits with 256 colours declares a 1024-byte table and a pixel offset of 54 + 1024 = 1078,
    // yet no bytes follow the headers.
    Le bigPalette = bitmapHeaders(2, 2, 8, 0, 1078, 256);
    Le badMask = bitmapHeaders(1, 1, 32, 3, 54 + 12);
    // The red mask 0xF0F0 has zero bits between its set bits.
    badMask.u32(0xF0F0).u32(0xFF00).u32(0xFF).u32(0);
    Le wideMask = bitmapHeaders(1, 1, 16, 3, 54 + 12);
    // The red mask 0x1F0000 sets bits above the 16 a pixel holds.
    wideMask.u32(0x1F0000).u32(0x07E0).u32(0x1F).u32(0);
    // Offsets follow the header layout: 10 is the pixel offset, 14 the header size, 18 width, 22
    // height, 28 bits per pixel, 30 compression. 0x80000000 is the smallest 32-bit height, whose
    // negation does not fit in 32 bits; 100000 × 100000 is 10^10 pixels; the pixel offset 1000
    // lies past the 70-byte file and 20 inside the headers.
    const Damage cases[] = {
        {"empty", {}},
        {"signature", with([](Bytes &b) { b[1] = 'X'; })},
        {"truncated header", with([](Bytes &b) { b.resize(20); })},
        {"unknown header size", with([&](Bytes &b) { put32(b, 14, 30); })},
        {"zero width", with([&](Bytes &b) { put32(b, 18, 0); })},
        {"negative width", with([&](Bytes &b) { put32(b, 18, 0xFFFFFFFE); })},
        {"zero height", with([&](Bytes &b) { put32(b, 22, 0); })},
        {"smallest height", with([&](Bytes &b) { put32(b, 22, 0x80000000u); })},
        {"huge picture", with([&](Bytes &b) {
             put32(b, 18, 100000);
             put32(b, 22, 100000);
         })},
        {"bits per pixel", with([&](Bytes &b) { put16(b, 28, 7); })},
        {"RLE8 at 24 bits", with([&](Bytes &b) { put32(b, 30, 1); })},
        {"embedded JPEG", with([&](Bytes &b) { put32(b, 30, 4); })},
        {"unknown compression", with([&](Bytes &b) { put32(b, 30, 9); })},
        {"truncated pixels", with([](Bytes &b) { b.resize(b.size() - 4); })},
        {"pixels past the end", with([&](Bytes &b) { put32(b, 10, 1000); })},
        {"pixels inside the header", with([&](Bytes &b) { put32(b, 10, 20); })},
        {"truncated colour table", bigPalette.b},
        {"mask with a gap", badMask.b},
        {"mask wider than the pixel", wideMask.b},
    };
    // Every case must throw EInvalidGraphic with the bitmap prefix; a decode that returns is
    // reported under the case's name, and any other exception escapes and fails the test.
    for (const Damage &c : cases) {
        try {
            DecodeBmp(c.bytes);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EInvalidGraphic &e) {
            EXPECT_THAT(e.Message(), StartsWith("Bitmap image is not valid: ")) << c.what;
        }
    }
}

TEST(BitmapWriter, WritesTheDocumentedLayout)
{
    // Dots per metre are set so the resolution fields match 2835 in the expected bytes.
    QImage red(1, 1, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    red.setDotsPerMeterX(2835);
    red.setDotsPerMeterY(2835);
    Le expected;
    // File size 58 = 54 header bytes + one row of 3 pixel bytes padded to 4.
    expected.u8({'B', 'M'}).u32(58).u32(0).u32(54);
    // An opaque image is written as 24 bits, uncompressed, with image size 4.
    expected.u32(40).i32(1).i32(1).u16(1).u16(24).u32(0).u32(4).i32(2835).i32(2835);
    // Colours used and colours important are zero, then blue 00, green 00, red FF and one padding
    // byte.
    expected.u32(0).u32(0).u8({0x00, 0x00, 0xFF, 0x00});
    EXPECT_EQ(EncodeBmp(red), expected.b);

    // An image with translucency gets a V4 header and 32 bits: 14 + 108 + 4 = 126 bytes.
    QImage translucent(1, 1, QImage::Format_ARGB32);
    translucent.setPixel(0, 0, qRgba(0x10, 0x20, 0x30, 0x80));
    Bytes b = EncodeBmp(translucent);
    ASSERT_EQ(b.size(), 14u + 108 + 4);
    // Reads a little-endian 32-bit value from the written bytes.
    auto u32at = [&](std::size_t at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 |
               std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
    };
    EXPECT_EQ(u32at(10), 122u);        // pixel offset
    EXPECT_EQ(u32at(14), 108u);        // V4 header
    EXPECT_EQ(b[28], 32);              // bits per pixel
    EXPECT_EQ(u32at(30), 3u);          // bit fields
    // The masks start right after the 40 basic header bytes, at 14 + 40 = 54; alpha is the fourth
    // mask, at 54 + 12 = 66.
    EXPECT_EQ(u32at(54), 0x00FF0000u); // red mask
    EXPECT_EQ(u32at(66), 0xFF000000u); // alpha mask
    // The pixel holds blue, green, red, alpha, and its colour bytes equal the colour that was set,
    // not a premultiplied form.
    EXPECT_EQ(Bytes(b.begin() + 122, b.end()), (Bytes{0x30, 0x20, 0x10, 0x80}));
}

QImage testPattern(int width, int height, bool alpha)
{
    // Red grows with x, green with y, blue is (x + y) mod 256, and alpha varies only when asked
    // for, so rows and columns are distinct and a flipped or shifted row shows up. At width 37, x
    // 36 gives red 36 × 255 / 37 = 248.
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgba(x * 255 / width, y * 255 / height, (x + y) % 256,
                                 alpha ? (x * 37 + y * 11) % 256 : 255));
    return image;
}

TEST(BitmapWriter, RoundTripsExactly)
{
    for (bool alpha : {false, true}) {
        // 37 pixels × 3 bytes = 111, so each 24-bit row needs one padding byte.
        QImage image = testPattern(37, 13, alpha); // odd width: padded rows
        QImage back = DecodeBmp(EncodeBmp(image));
        // Both sides are brought to ARGB32 because the decoder's format may differ from the
        // source's; the comparison is exact, alpha included.
        EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32),
                  image.convertToFormat(QImage::Format_ARGB32))
            << alpha;
    }
}

// ---- JPEG ----

double meanDifference(const QImage &a, const QImage &b, int *maxDiff)
{
    // Averages the absolute red, green and blue differences over all pixels of a, ignoring alpha,
    // and reports the largest single difference through maxDiff; b must be at least as large as a.
    double sum = 0;
    *maxDiff = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) {
                sum += std::abs(d);
                *maxDiff = std::max(*maxDiff, std::abs(d));
            }
        }
    // One term per channel per pixel: a 64 × 48 picture gives 3 × 3072 = 9216 terms.
    return sum / (3.0 * a.width() * a.height());
}

TEST(Jpeg, RoundTripsWithinTheLossOfItsQuality)
{
    QImage image = testPattern(64, 48, false);
    Bytes jpeg = EncodeJpeg(image, 95);
    ASSERT_GE(jpeg.size(), 4u);
    // A JPEG stream starts with FF D8 and ends with FF D9.
    EXPECT_EQ(jpeg[0], 0xFF); // SOI
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF); // EOI
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    QImage back = DecodeJpeg(jpeg);
    ASSERT_EQ(back.size(), image.size());
    int maxDiff = 0;
    // At quality 95 the mean channel error stays under 3 and no channel is off by 40 or more.
    EXPECT_LT(meanDifference(image, back, &maxDiff), 3.0);
    EXPECT_LT(maxDiff, 40);
    // A lower quality must give a smaller file, which shows the quality argument reaches the
    // encoder.
    EXPECT_LT(EncodeJpeg(image, 10).size(), jpeg.size());
}

// The number of components in the frame header (SOFn: FF Cn, length, precision, height, width,
// components).
int frameComponents(const Bytes &jpeg)
{
    // Scans from byte 2, past the start marker, for a baseline (C0) or progressive (C2) frame
    // marker; after it come two length bytes, precision at i + 4, height at i + 5, width at i + 7
    // and the component count at i + 9, which the bound keeps inside the data. Returns -1 if no
    // frame marker is found.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2))
            return jpeg[i + 9];
    return -1;
}

TEST(Jpeg, GreyStaysGreyAndTransparencyLiesOverWhite)
{
    // A grey image must be written with one component, and it decodes with equal channels near
    // 100.
    QImage grey(8, 8, QImage::Format_Grayscale8);
    grey.fill(100);
    Bytes jpeg = EncodeJpeg(grey, 90);
    EXPECT_EQ(frameComponents(jpeg), 1);
    QRgb p = DecodeJpeg(jpeg).pixel(3, 3);
    EXPECT_NEAR(qRed(p), 100, 2);
    EXPECT_EQ(qRed(p), qGreen(p));
    EXPECT_EQ(qRed(p), qBlue(p));

    // A fully transparent black image is written in three components and decodes near white, so
    // transparent pixels are laid over white rather than taken as their black colour.
    QImage clear(8, 8, QImage::Format_ARGB32);
    clear.fill(qRgba(0, 0, 0, 0));
    Bytes white = EncodeJpeg(clear, 90);
    EXPECT_EQ(frameComponents(white), 3);
    EXPECT_GE(qRed(DecodeJpeg(white).pixel(4, 4)), 250);
}

// A CMYK file as Adobe applications write it (inverted values, Adobe marker), made with libjpeg
// directly because our encoder never writes CMYK.
Bytes adobeCmykJpeg(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k)
{
    // The structures are zeroed before use; the error manager lives on the stack and must outlive
    // every libjpeg call below.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // jpeg_mem_dest allocates the output itself and reports its address and length here once
    // compression finishes; the buffer is released with std::free further down.
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = 8;
    cinfo.image_height = 8;
    cinfo.input_components = 4;
    // The colour space must be set before jpeg_set_defaults, which chooses its defaults from it;
    // for CMYK input libjpeg also writes the Adobe marker.
    cinfo.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::uint8_t row[8 * 4];
    // Every channel is stored as 255 minus its value, the inverted form the test reads back.
    for (int i = 0; i < 8; ++i) {
        row[4 * i] = static_cast<std::uint8_t>(255 - c);
        row[4 * i + 1] = static_cast<std::uint8_t>(255 - m);
        row[4 * i + 2] = static_cast<std::uint8_t>(255 - y);
        row[4 * i + 3] = static_cast<std::uint8_t>(255 - k);
    }
    // The same row is written for each of the 8 scanlines, so every pixel has the same colour.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = row;
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The bytes are copied out before the buffer is freed.
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

TEST(Jpeg, ReadsAdobeCmyk)
{
    // Cyan 0, magenta and yellow full, black 0 is red; with black 128 alone the result is 255 −
    // 128 = 127 in each channel.
    QRgb red = DecodeJpeg(adobeCmykJpeg(0, 255, 255, 0)).pixel(4, 4);
    EXPECT_NEAR(qRed(red), 255, 3);
    EXPECT_NEAR(qGreen(red), 0, 3);
    EXPECT_NEAR(qBlue(red), 0, 3);
    QRgb grey = DecodeJpeg(adobeCmykJpeg(0, 0, 0, 128)).pixel(4, 4);
    EXPECT_NEAR(qRed(grey), 127, 3);
}

TEST(Jpeg, RefusesDamagedData)
{
    Bytes valid = EncodeJpeg(testPattern(32, 32, false), 80);
    // The first half of a valid file, so the stream ends early.
    Bytes truncated(valid.begin(), valid.begin() + valid.size() / 2);
    Bytes huge = valid;
    // Claim 65000 x 65000 in the frame header.
    for (std::size_t i = 2; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            // Sets height (i + 5, i + 6) and width (i + 7, i + 8) of the baseline frame header to
            // big-endian 0xFDE8 = 65000.
            huge[i + 5] = huge[i + 7] = 0xFD;
            huge[i + 6] = huge[i + 8] = 0xE8;
            break;
        }
    struct Damage {
        const char *what;
        Bytes bytes;
        const char *reason;
    };
    // An empty reason matches any message, so for those cases only the prefix is checked.
    const Damage cases[] = {
        {"empty", {}, "empty"},
        {"no markers", {0xFF, 0xD8, 0xFF, 0, 0, 0, 0, 0}, ""},
        {"not a JPEG", {'B', 'M', 0, 0}, ""},
        {"truncated", truncated, "Premature end of JPEG file"},
        {"huge", huge, "too large"},
    };
    for (const Damage &c : cases) {
        try {
            DecodeJpeg(c.bytes);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EInvalidGraphic &e) {
            EXPECT_THAT(e.Message(), StartsWith("JPEG image is not valid: ")) << c.what;
            EXPECT_THAT(e.Message(), HasSubstr(c.reason)) << c.what;
        }
    }
}

// ---- The picture ----

// 2 x 1 GIF: global colour table red, blue; LZW (minimum code size 2) of the indices 0, 1:
// clear (4), 0, 1, end (5) in 3-bit codes, least significant bit first: 0x44 0x0A.
Bytes twoPixelGif()
{
    Le f;
    // Logical screen 2 × 1; flags 0x80 mark a global colour table whose size bits 0 mean 2
    // entries; background index 0 and aspect 0.
    f.u8({'G', 'I', 'F', '8', '9', 'a'}).u16(2).u16(1).u8({0x80, 0, 0});
    // The table holds red (FF 00 00) then blue (00 00 FF).
    f.u8({0xFF, 0, 0, 0, 0, 0xFF});
    // Image separator 0x2C, then left 0, top 0, width 2, height 1 and flags 0.
    f.u8({0x2C}).u16(0).u16(0).u16(2).u16(1).u8({0});
    // Minimum code size 2, one data block of 2 bytes, the block terminator 0 and the trailer 0x3B.
    f.u8({2, 2, 0x44, 0x0A, 0, 0x3B});
    return f.b;
}

// The header record of an enhanced metafile (type 1, size 88) with its bounds in device units.
Bytes emfHeader(std::int32_t left = 0, std::int32_t top = 0, std::int32_t right = -1,
                std::int32_t bottom = -1)
{
    Le f;
    // Record type 1 and record size 88, then the bounds as four 32-bit values; the checks below
    // read them as inclusive, so 0..99 is 100 wide.
    f.u32(1).u32(88).i32(left).i32(top).i32(right).i32(bottom);
    f.i32(0).i32(0).i32(0).i32(0); // frame in 0.01 mm
    // The signature sits at offset 8 + 16 + 16 = 40.
    f.u8({' ', 'E', 'M', 'F'});
    // Zeros fill the record out to its declared 88 bytes.
    while (f.b.size() < 88)
        f.u8({0});
    return f.b;
}

// A placeable Windows metafile header (key, handle, box, units per inch, reserved, checksum)
// followed by the start of a plain header.
Bytes placeableWmf(std::int16_t left, std::int16_t top, std::int16_t right, std::int16_t bottom,
                   std::uint16_t inch)
{
    Le f;
    // The key, written least significant first, gives the bytes D7 CD C6 9A that the format
    // sniffer looks for.
    f.u32(0x9AC6CDD7).u16(0);
    f.u16(static_cast<std::uint16_t>(left)).u16(static_cast<std::uint16_t>(top));
    f.u16(static_cast<std::uint16_t>(right)).u16(static_cast<std::uint16_t>(bottom));
    // Units per inch, then a reserved word and a checksum left zero; the header is 22 bytes.
    f.u16(inch).u32(0).u16(0);
    // The plain header: type 1, header size 9, version 0x300, then zero sizes and counts.
    f.u16(1).u16(9).u16(0x300).u32(0).u16(0).u32(0).u16(0);
    return f.b;
}

TEST(PictureFormat, IsRecognisedByContentAndByExtension)
{
    struct Sniff {
        Bytes bytes;
        TPictureFormat expected;
    };
    // The icon entries hold reserved 0, type 1 and an image count (1, or 0 which is refused); {1,
    // 0, 9, 0, 0, 3} is a plain metafile header without a placeable one; 'B', 'M' alone is too
    // short for a bitmap.
    const Sniff sniffs[] = {
        {EncodeJpeg(testPattern(4, 4, false), 50), TPictureFormat::Jpeg},
        {twoByTwo24(), TPictureFormat::Bitmap},
        {twoPixelGif(), TPictureFormat::Gif},
        {{'G', 'I', 'F', '8', '7', 'a', 1, 0}, TPictureFormat::Gif},
        {{0, 0, 1, 0, 1, 0}, TPictureFormat::Icon},
        {{0, 0, 1, 0, 0, 0}, TPictureFormat::None}, // no images
        {emfHeader(), TPictureFormat::Emf},
        {{0xD7, 0xCD, 0xC6, 0x9A, 0, 0}, TPictureFormat::Wmf},
        {{1, 0, 9, 0, 0, 3}, TPictureFormat::Wmf},
        {{'B', 'M'}, TPictureFormat::None},
        {{0x89, 'P', 'N', 'G'}, TPictureFormat::None},
        {{}, TPictureFormat::None},
    };
    for (const Sniff &s : sniffs)
        EXPECT_EQ(SniffPictureFormat(s.bytes), s.expected) << s.bytes.size();

    struct Extension {
        const char *path;
        TPictureFormat expected;
    };
    // Case does not matter, and only the file name's extension counts, so a directory named p.jpg
    // gives none.
    const Extension extensions[] = {
        {"/p/photo.jpg", TPictureFormat::Jpeg},   {"/p/PHOTO.JPEG", TPictureFormat::Jpeg},
        {"/p/a.bmp", TPictureFormat::Bitmap},     {"/p/a.ico", TPictureFormat::Icon},
        {"/p/a.gif", TPictureFormat::Gif},        {"/p/a.emf", TPictureFormat::Emf},
        {"/p/a.wmf", TPictureFormat::Wmf},        {"/p/a.png", TPictureFormat::None},
        {"/p/noextension", TPictureFormat::None}, {"/p.jpg/x", TPictureFormat::None},
    };
    for (const Extension &e : extensions)
        EXPECT_EQ(PictureFormatOfExtension(QString::fromLatin1(e.path)), e.expected) << e.path;
}

class PictureFiles : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory, and QTemporaryDir removes it with its files when
    // the fixture is destroyed.
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    void write(const char *name, const Bytes &bytes) const { WriteWholeFile(path(name), bytes); }
    // Returns the message of any Exception the load throws, or "no error" when it loads.
    std::string failureOf(TPicture &picture, const char *name)
    {
        try {
            picture.LoadFromFile(path(name));
        } catch (const Exception &e) {
            return e.Message();
        }
        return "no error";
    }

    QTemporaryDir dir;
};

TEST_F(PictureFiles, RefusesUnknownExtensionsFalseMetafilesAndMissingFiles)
{
    // The png name holds valid bitmap bytes, so its refusal shows the extension is checked before
    // the content.
    write("picture.png", twoByTwo24());
    write("picture.xyz", twoByTwo24());
    write("noise.emf", Bytes(100, 7));
    write("noise.wmf", Bytes{1, 2});
    TPicture picture;
    EXPECT_EQ(failureOf(picture, "picture.png"), "Unknown picture file extension (.png)");
    EXPECT_EQ(failureOf(picture, "picture.xyz"), "Unknown picture file extension (.xyz)");
    EXPECT_EQ(failureOf(picture, "noise.emf"),
              "Enhanced Metafile image is not valid: no metafile header");
    EXPECT_EQ(failureOf(picture, "noise.wmf"), "Metafile image is not valid: no metafile header");
    EXPECT_THROW(picture.LoadFromFile(path("missing.bmp")), EFOpenError);
    // After all these failures the picture is still empty.
    EXPECT_TRUE(picture.Empty());
}

TEST_F(PictureFiles, MetafilesKeepTheirBytesAndShowAPlaceholder)
{
    struct Case {
        const char *name;
        Bytes bytes;
        TPictureFormat format;
        QSize shown;
    };
    // Bounds 10..209 and 20..119 give 200 × 100; the default bounds give the 120 × 60 placeholder,
    // as does a plain metafile without a box; a width of 1000001 is cut to 4096 while height 6
    // stays.
    const Case cases[] = {
        {"bounds.emf", emfHeader(10, 20, 209, 119), TPictureFormat::Emf, QSize(200, 100)},
        {"unbounded.emf", emfHeader(), TPictureFormat::Emf, QSize(120, 60)},
        {"inches.wmf", placeableWmf(0, 0, 2880, 1440, 1440), TPictureFormat::Wmf, QSize(192, 96)},
        {"plain.wmf", Bytes{1, 0, 9, 0, 0, 3, 0, 0, 0, 0}, TPictureFormat::Wmf, QSize(120, 60)},
        {"huge.emf", emfHeader(0, 0, 1000000, 5), TPictureFormat::Emf, QSize(4096, 6)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, c.bytes);
        TPicture picture;
        picture.LoadFromFile(path(c.name));
        EXPECT_FALSE(picture.Empty());
        EXPECT_TRUE(picture.IsMetafile());
        EXPECT_EQ(picture.Format(), c.format);
        EXPECT_EQ(picture.Image().size(), c.shown);
        EXPECT_EQ(picture.Image().pixel(0, 0), qRgb(160, 160, 160)); // the placeholder's frame
        // The file's bytes are kept exactly, not re-encoded.
        EXPECT_EQ(picture.SaveToBytes(), c.bytes);

        // Written back unchanged under its own kind of name, refused as a raster format.
        picture.SaveToFile(path("copy"));
        EXPECT_EQ(ReadWholeFile(path("copy")), c.bytes);
        const char *own = c.format == TPictureFormat::Emf ? "copy.emf" : "copy.wmf";
        picture.SaveToFile(path(own));
        EXPECT_EQ(ReadWholeFile(path(own)), c.bytes);
        // A metafile cannot be written as a raster format, and no file is left behind.
        EXPECT_THROW(picture.SaveToFile(path("copy.bmp")), EInvalidGraphic);
        EXPECT_FALSE(QFile::exists(path("copy.bmp")));

        // Field data is recognised by content alone.
        TPicture field;
        field.LoadFromBytes(c.bytes);
        EXPECT_EQ(field.Format(), c.format);
        EXPECT_EQ(field.SaveToBytes(), c.bytes);
    }
}

TEST(Picture, MetafileSizeReadsOnlyWhatTheHeaderHolds)
{
    auto truncated = [](Bytes bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    struct Case {
        Bytes bytes;
        TPictureFormat format;
        QSize size;
    };
    const Case cases[] = {
        {emfHeader(0, 0, 99, 49), TPictureFormat::Emf, QSize(100, 50)},
        {emfHeader(-50, -50, 49, 49), TPictureFormat::Emf, QSize(100, 100)},
        {emfHeader(10, 10, 5, 20), TPictureFormat::Emf, QSize()}, // right of left's left
        {emfHeader(INT32_MIN, 0, INT32_MAX, 9), TPictureFormat::Emf, QSize()},
        {truncated(emfHeader(0, 0, 99, 49), 20), TPictureFormat::Emf, QSize()},
        {placeableWmf(0, 0, 1000, 500, 1000), TPictureFormat::Wmf, QSize(96, 48)},
        {placeableWmf(-100, -100, 100, 100, 96), TPictureFormat::Wmf, QSize(200, 200)},
        {placeableWmf(0, 0, 1000, 500, 0), TPictureFormat::Wmf, QSize()},
        {placeableWmf(100, 0, 0, 500, 96), TPictureFormat::Wmf, QSize()},
        {Bytes{0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0}, TPictureFormat::Wmf, QSize()},
        {Bytes{1, 0, 9, 0, 0, 3}, TPictureFormat::Wmf, QSize()},
        {Bytes{}, TPictureFormat::Emf, QSize()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MetafileSize(c.bytes, c.format), c.size) << c.bytes.size();
}

TEST(PictureClipboard, RasterAsImageMetafileAsItsOwnBytes)
{
    TPicture photo;
    photo.Assign(testPattern(8, 6, false), TPictureFormat::Jpeg);
    // The caller owns the returned mime data.
    std::unique_ptr<QMimeData> raster(PictureToMimeData(photo));
    EXPECT_TRUE(raster->hasImage());
    EXPECT_TRUE(MimeDataHasPicture(raster.get()));
    TPicture pasted;
    PictureFromMimeData(pasted, raster.get());
    // Although assigned as JPEG, the pasted picture is a bitmap with the same pixels.
    EXPECT_EQ(pasted.Format(), TPictureFormat::Bitmap); // a pasted image is kept as a bitmap
    EXPECT_EQ(pasted.Image().convertToFormat(QImage::Format_RGB32),
              photo.Image().convertToFormat(QImage::Format_RGB32));

    TPicture drawing;
    drawing.LoadFromBytes(emfHeader(0, 0, 9, 9));
    std::unique_ptr<QMimeData> meta(PictureToMimeData(drawing));
    EXPECT_FALSE(meta->hasImage());
    // A metafile is offered only as image/x-emf carrying its own bytes, with no image form.
    EXPECT_EQ(meta->formats(), QStringList{QStringLiteral("image/x-emf")});
    QByteArray raw = meta->data(QStringLiteral("image/x-emf"));
    EXPECT_EQ(Bytes(raw.begin(), raw.end()), emfHeader(0, 0, 9, 9));
    PictureFromMimeData(pasted, meta.get());
    EXPECT_EQ(pasted.Format(), TPictureFormat::Emf);
    EXPECT_EQ(pasted.SaveToBytes(), emfHeader(0, 0, 9, 9));

    // Through the application's clipboard, as the image commands use it.
    QGuiApplication::clipboard()->setMimeData(PictureToMimeData(photo));
    ASSERT_TRUE(MimeDataHasPicture(QGuiApplication::clipboard()->mimeData()));
    TPicture fromClipboard;
    PictureFromMimeData(fromClipboard, QGuiApplication::clipboard()->mimeData());
    EXPECT_EQ(fromClipboard.Image().size(), QSize(8, 6));
}

TEST(PictureClipboard, DataWithoutAPictureLeavesThePictureAlone)
{
    TPicture picture;
    picture.LoadFromBytes(twoByTwo24());
    QMimeData text;
    text.setText(QStringLiteral("not a picture"));
    QMimeData damaged;
    damaged.setData(QStringLiteral("image/x-wmf"), QByteArray("\x01\x02", 2));
    // Plain text, metafile data too short to have a header, and null each throw and leave the
    // bitmap's bytes as they were.
    for (const QMimeData *data :
         {static_cast<const QMimeData *>(&text), static_cast<const QMimeData *>(&damaged),
          static_cast<const QMimeData *>(nullptr)}) {
        EXPECT_THROW(PictureFromMimeData(picture, data), EInvalidGraphic);
        EXPECT_EQ(picture.SaveToBytes(), twoByTwo24());
    }
    EXPECT_FALSE(MimeDataHasPicture(&text));
    // An empty picture yields mime data that holds no picture.
    std::unique_ptr<QMimeData> empty(PictureToMimeData(TPicture()));
    EXPECT_FALSE(MimeDataHasPicture(empty.get()));
}

TEST_F(PictureFiles, DamagedFileLeavesThePictureAsItWas)
{
    Bytes jpeg = EncodeJpeg(testPattern(16, 16, false), 80);
    write("good.bmp", twoByTwo24());
    write("bad.jpg", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
    TPicture picture;
    picture.LoadFromFile(path("good.bmp"));
    // The refusal names the libjpeg message, and the bitmap loaded before stays in format, size
    // and bytes.
    EXPECT_THAT(failureOf(picture, "bad.jpg"), HasSubstr("Premature end of JPEG file"));
    EXPECT_EQ(picture.Format(), TPictureFormat::Bitmap);
    EXPECT_EQ(picture.Image().size(), QSize(2, 2));
    EXPECT_EQ(picture.SaveToBytes(), twoByTwo24());
}

TEST_F(PictureFiles, KeepsTheLoadedBytesAndConvertsOnlyWhenAskedTo)
{
    Bytes jpeg = EncodeJpeg(testPattern(16, 16, false), 80);
    write("photo.jpg", jpeg);
    write("really-a-bitmap.jpg", twoByTwo24());
    TPicture picture;
    picture.LoadFromFile(path("photo.jpg"));
    EXPECT_EQ(picture.Format(), TPictureFormat::Jpeg);
    // The loaded JPEG bytes are kept and saved as they are; writing under a .bmp name converts.
    EXPECT_EQ(picture.SaveToBytes(), jpeg); // not compressed again

    picture.SaveToFile(path("copy.jpg"));
    EXPECT_EQ(ReadWholeFile(path("copy.jpg")), jpeg);
    picture.SaveToFile(path("copy.bmp"));
    Bytes bmp = ReadWholeFile(path("copy.bmp"));
    EXPECT_EQ(SniffPictureFormat(bmp), TPictureFormat::Bitmap);
    // The written bitmap decodes to exactly the picture's image in RGB32.
    EXPECT_EQ(DecodeBmp(bmp), picture.Image().convertToFormat(QImage::Format_RGB32));

    // The content decides the decoder once the extension is a picture's.
    picture.LoadFromFile(path("really-a-bitmap.jpg"));
    EXPECT_EQ(picture.Format(), TPictureFormat::Bitmap);
}

TEST(Picture, FieldDataByContent)
{
    TPicture picture;
    picture.LoadFromBytes(twoPixelGif());
    EXPECT_EQ(picture.Format(), TPictureFormat::Gif);
    ASSERT_EQ(picture.Image().size(), QSize(2, 1));
    EXPECT_EQ(picture.Image().pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(picture.Image().pixel(1, 0), qRgb(0, 0, 255));

    // Empty bytes clear the picture without an error, and an empty picture saves as no bytes.
    picture.LoadFromBytes({});
    EXPECT_TRUE(picture.Empty());
    EXPECT_TRUE(picture.SaveToBytes().empty());
    EXPECT_THROW(picture.LoadFromBytes(Bytes{1, 2, 3, 4}), EInvalidGraphic);
    // The picture is still empty after the refused load, and saving it to this path throws.
    EXPECT_THROW(picture.SaveToFile(QStringLiteral("/nonexistent/x.bmp")), EInvalidGraphic);
}

// A file cut anywhere is refused as a whole, whatever its format: never shown with its missing
// part empty, and the picture it was to replace stays as it was.
TEST(Picture, RefusesEveryTruncatedPicture)
{
    struct Case {
        const char *file;
        TPictureFormat format;
        QSize size;
    };
    const Case cases[] = {
        {"pattern-rgb24.bmp", TPictureFormat::Bitmap, QSize(24, 16)},
        {"pattern-rle8.bmp", TPictureFormat::Bitmap, QSize(24, 16)},
        {"pattern-rle4.bmp", TPictureFormat::Bitmap, QSize(24, 16)},
        {"pattern-baseline.jpg", TPictureFormat::Jpeg, QSize(24, 16)},
        {"pattern-progressive.jpg", TPictureFormat::Jpeg, QSize(24, 16)},
        {"pattern.gif", TPictureFormat::Gif, QSize(24, 16)},
        {"pattern.ico", TPictureFormat::Icon, QSize(16, 16)},
        {"pattern.emf", TPictureFormat::Emf, QSize(24, 16)},
        {"pattern.wmf", TPictureFormat::Wmf, QSize(32, 21)},
    };
    // A 3 × 3 image differs from every fixture's size, so any change made by a refused load is
    // seen.
    const QImage before = testPattern(3, 3, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Bytes whole = quvaro_test::ReadFixture(std::string("pictures/") + c.file);
        ASSERT_FALSE(whole.empty());
        TPicture complete;
        complete.LoadFromBytes(whole);
        EXPECT_EQ(complete.Format(), c.format);
        EXPECT_EQ(complete.Image().size(), c.size);

        std::vector<std::size_t> accepted;
        std::vector<std::size_t> changed;
        std::string halfMessage;
        // Every cut from 1 byte to one short of the whole is tried; length 0 is left out because
        // empty bytes clear a picture without an error.
        for (std::size_t length = 1; length < whole.size(); ++length) {
            TPicture picture;
            picture.Assign(before);
            try {
                picture.LoadFromBytes(std::span(whole.data(), length));
                accepted.push_back(length);
            } catch (const EInvalidGraphic &e) {
                // A refused load must leave the assigned image in place.
                if (picture.Image() != before)
                    changed.push_back(length);
                // The message is kept from the cut at half the file, where the data is cut short.
                if (length == whole.size() / 2)
                    halfMessage = e.Message();
            }
        }
        EXPECT_TRUE(accepted.empty()) << "cut copies shown: " << testing::PrintToString(accepted);
        EXPECT_TRUE(changed.empty()) << "refused but changed: " << testing::PrintToString(changed);
        // Either the decoders' own truncation wording or libjpeg's message is accepted.
        EXPECT_THAT(halfMessage, testing::AnyOf(HasSubstr("truncated"),
                                                HasSubstr("Premature end of JPEG file")));
    }
}

TEST(Picture, AssignedImagesAreWrittenInTheirFormat)
{
    QImage image = testPattern(16, 16, false);
    struct AssignCase {
        TPictureFormat format;
    };
    // Bitmap, JPEG and icon are written in their own format and read back at the same size.
    for (TPictureFormat format :
         {TPictureFormat::Bitmap, TPictureFormat::Jpeg, TPictureFormat::Icon}) {
        TPicture picture;
        picture.Assign(image, format);
        Bytes bytes = picture.SaveToBytes();
        EXPECT_EQ(SniffPictureFormat(bytes), format);
        TPicture back;
        back.LoadFromBytes(bytes);
        EXPECT_EQ(back.Format(), format);
        EXPECT_EQ(back.Image().size(), image.size());
    }
    TPicture picture;
    // GIF and enhanced metafile are refused as targets for an assigned image.
    EXPECT_THROW(picture.Assign(image, TPictureFormat::Gif), EInvalidGraphic);
    EXPECT_THROW(picture.Assign(image, TPictureFormat::Emf), EInvalidGraphic);
}

} // namespace
