// libjpeg behind a setjmp error manager: a fatal error returns here as a clear exception instead
// of ending the process, and libjpeg never prints.
#include "JpegImage.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// Progressive files may hold any number of scans, each a full pass over the picture; a real
// encoder writes about ten.
constexpr int kMaxScans = 500;

// The jpeg_error_mgr comes first, so the pointer libjpeg keeps in cinfo->err can be cast back to
// the whole ErrorManager. Message holds the reason that DecodeJpeg and EncodeJpeg put into their
// exception.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Formats libjpeg's current message into the message buffer, then jumps back to the setjmp in
// decode or encode, which returns false.
[[noreturn]] void fail(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// libjpeg's error_exit hook must not return, so it leaves through fail's longjmp.
void errorExit(j_common_ptr cinfo)
{
    fail(cinfo);
}

// Corrupt-data warnings are tolerated as viewers do, but data that simply stops is a damaged
// file: libjpeg would pad it with grey and call it a picture.
void emitMessage(j_common_ptr cinfo, int level)
{
    // Negative levels are warnings. Trace messages (level 0 and up) are dropped without a count.
    if (level < 0) {
        if (cinfo->err->msg_code == JWRN_JPEG_EOF)
            fail(cinfo);
        cinfo->err->num_warnings++;
    }
}

// An empty output hook keeps libjpeg from writing any message to the console.
void outputMessage(j_common_ptr)
{
}

// Progress monitor that libjpeg calls as it works. Only a decompressor is checked, and it stops
// once it passes kMaxScans. It writes its own text and jumps directly instead of going through
// format_message, so that text is kept.
void checkScans(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor)
        return;
    auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "Too many scans (more than %d)",
                      kMaxScans);
        std::longjmp(err->jump, 1);
    }
}

// Starts from libjpeg's standard handlers and replaces the three hooks that would print or end the
// process.
void installErrorManager(ErrorManager &err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.emit_message = emitMessage;
    err.pub.output_message = outputMessage;
    err.message[0] = '\0';
}

// Everything that changes after setjmp lives in this caller-owned object, so nothing that a
// longjmp returns past is left indeterminate.
struct Decoder {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    jpeg_progress_mgr progress{};
    // Set only after jpeg_create_decompress has run, so the destructor never destroys a struct
    // that was never created.
    bool created = false;
    std::vector<JSAMPLE> row;
    QImage image;

    // Frees libjpeg's memory whether decode returned normally, returned false or was jumped out
    // of.
    ~Decoder()
    {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
};

// Values from a file with an Adobe marker are used as stored; other values are inverted first.
// Each channel is then multiplied by k: for example c 200 and k 128 give 200*128/255 = 100.
void cmykToRgb(const JSAMPLE *cmyk, QRgb *out, JDIMENSION width, bool adobeInverted)
{
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4) {
        int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!adobeInverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        out[x] = qRgb(c * k / 255, m * k / 255, y * k / 255);
    }
}

bool decode(Decoder &dec, const std::uint8_t *data, std::size_t size)
{
    // The error manager must be in place before jpeg_create_decompress, which can already report
    // errors through it.
    dec.cinfo.err = &dec.err.pub;
    installErrorManager(dec.err);
    // A nonzero return means fail or checkScans jumped here; the reason is already in err.message.
    if (setjmp(dec.err.jump))
        return false;
    jpeg_create_decompress(&dec.cinfo);
    dec.created = true;
    dec.progress.progress_monitor = checkScans;
    dec.cinfo.progress = &dec.progress;
    jpeg_mem_src(&dec.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&dec.cinfo, TRUE);
    // Widened to 64 bits before multiplying, because a 65535x65535 header would overflow 32 bits.
    // An 8192x8192 picture is exactly kMaxPicturePixels and still passes.
    std::uint64_t pixels =
        static_cast<std::uint64_t>(dec.cinfo.image_width) * dec.cinfo.image_height;
    if (pixels == 0 || pixels > kMaxPicturePixels) {
        std::snprintf(dec.err.message, sizeof dec.err.message, "Picture %s (%ux%u)",
                      pixels == 0 ? "has no pixels" : "too large", dec.cinfo.image_width,
                      dec.cinfo.image_height);
        return false;
    }
    // libjpeg turns YCCK into CMYK on output. Both colour spaces then go through cmykToRgb.
    bool cmyk = dec.cinfo.jpeg_color_space == JCS_CMYK || dec.cinfo.jpeg_color_space == JCS_YCCK;
    // QImage's RGB32 is B, G, R, X in memory on this byte order.
    dec.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
    // Sets output_width and output_height, which the QImage is sized from.
    jpeg_start_decompress(&dec.cinfo);
    dec.image = QImage(static_cast<int>(dec.cinfo.output_width),
                       static_cast<int>(dec.cinfo.output_height), QImage::Format_RGB32);
    if (dec.image.isNull()) {
        std::snprintf(dec.err.message, sizeof dec.err.message, "Out of memory");
        return false;
    }
    // CMYK rows are decoded into a 4-byte-per-pixel buffer and converted. All other rows are
    // decoded straight into the image's scan line.
    if (cmyk)
        dec.row.resize(static_cast<std::size_t>(dec.cinfo.output_width) * 4);
    while (dec.cinfo.output_scanline < dec.cinfo.output_height) {
        int line = static_cast<int>(dec.cinfo.output_scanline);
        JSAMPROW row = cmyk ? dec.row.data() : dec.image.scanLine(line);
        // An in-memory source never suspends; a row that does not come would loop for ever.
        if (jpeg_read_scanlines(&dec.cinfo, &row, 1) != 1) {
            std::snprintf(dec.err.message, sizeof dec.err.message, "No more rows");
            return false;
        }
        if (cmyk)
            cmykToRgb(dec.row.data(), reinterpret_cast<QRgb *>(dec.image.scanLine(line)),
                      dec.cinfo.output_width, dec.cinfo.saw_Adobe_marker);
    }
    // Reads on to the end marker, so data that stops after the last row also raises JWRN_JPEG_EOF,
    // which emitMessage turns into a failure.
    jpeg_finish_decompress(&dec.cinfo);
    return true;
}

struct Encoder {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    bool created = false;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;

    ~Encoder()
    {
        if (created)
            jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

bool encode(Encoder &enc, const QImage &source, bool grey, int quality)
{
    enc.cinfo.err = &enc.err.pub;
    installErrorManager(enc.err);
    // Same pattern as decode: a jump lands here, and the Encoder's destructor releases whatever
    // was created.
    if (setjmp(enc.err.jump))
        return false;
    jpeg_create_compress(&enc.cinfo);
    enc.created = true;
    // libjpeg allocates and grows the output buffer and writes its address and length into buffer
    // and size. The destructor frees it with free.
    jpeg_mem_dest(&enc.cinfo, &enc.buffer, &enc.size);
    enc.cinfo.image_width = static_cast<JDIMENSION>(source.width());
    enc.cinfo.image_height = static_cast<JDIMENSION>(source.height());
    // The component count and colour space have to be set before jpeg_set_defaults, which chooses
    // its settings from in_color_space.
    enc.cinfo.input_components = grey ? 1 : 3;
    enc.cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&enc.cinfo);
    jpeg_set_quality(&enc.cinfo, quality, TRUE);
    jpeg_start_compress(&enc.cinfo, TRUE);
    // Each row of source is handed over as it is. Grayscale8 has one byte per pixel and RGB888 has
    // three, matching input_components.
    while (enc.cinfo.next_scanline < enc.cinfo.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(source.constScanLine(static_cast<int>(enc.cinfo.next_scanline)));
        jpeg_write_scanlines(&enc.cinfo, &row, 1);
    }
    jpeg_finish_compress(&enc.cinfo);
    return true;
}

// The picture as rows libjpeg takes: 8-bit grey, or RGB with transparency laid over white.
QImage encoderInput(const QImage &image, bool &grey)
{
    // The grey flag tells encode to write one component per pixel.
    grey = image.format() == QImage::Format_Grayscale8;
    if (grey)
        return image;
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB888);
    QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QImage rgb(argb.size(), QImage::Format_RGB888);
    if (rgb.isNull())
        throw EInvalidGraphic("JPEG image cannot be written: out of memory");
    for (int y = 0; y < argb.height(); ++y) {
        auto *in = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        uchar *out = rgb.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            int a = qAlpha(in[x]);
            // Blends over white with rounding. Alpha 255 keeps c and alpha 0 gives 255. For c 0 at
            // alpha 128: (0 + 255*127 + 127)/255 = 127.
            auto over = [a](int c) { return (c * a + 255 * (255 - a) + 127) / 255; };
            out[3 * x] = static_cast<uchar>(over(qRed(in[x])));
            out[3 * x + 1] = static_cast<uchar>(over(qGreen(in[x])));
            out[3 * x + 2] = static_cast<uchar>(over(qBlue(in[x])));
        }
    }
    return rgb;
}

} // namespace

QImage DecodeJpeg(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        throw EInvalidGraphic("JPEG image is not valid: the data is empty");
    auto dec = std::make_unique<Decoder>();
    // The Decoder is read after decode returns, so its message and image survive a jump.
    if (!decode(*dec, bytes.data(), bytes.size()))
        throw EInvalidGraphic(std::string("JPEG image is not valid: ") + dec->err.message);
    return std::move(dec->image);
}

std::vector<std::uint8_t> EncodeJpeg(const QImage &image, int quality)
{
    if (image.isNull())
        throw EInvalidGraphic("JPEG image cannot be written: the picture is empty");
    if (image.width() > JPEG_MAX_DIMENSION || image.height() > JPEG_MAX_DIMENSION)
        throw EInvalidGraphic("JPEG image cannot be written: the picture is too large");
    bool grey = false;
    QImage source = encoderInput(image, grey);
    auto enc = std::make_unique<Encoder>();
    if (!encode(*enc, source, grey, std::clamp(quality, 1, 100)))
        throw EInvalidGraphic(std::string("JPEG image cannot be written: ") + enc->err.message);
    // The bytes are copied out before the Encoder, and with it libjpeg's buffer, is freed.
    return std::vector<std::uint8_t>(enc->buffer, enc->buffer + enc->size);
}
