// Picture formats: JPEG through libjpeg and BMP by our own codecs; GIF and ICO through Qt's
// image plugins, after our own check that the file is whole (Qt's readers show a cut file as a
// picture with its missing part empty); metafiles recognised, kept as bytes and shown as a
// placeholder.
#include "Picture.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QPainter>

#include "AnsiText.h"
#include "BmpImage.h"
#include "FileIo.h"
#include "GifImage.h"
#include "JpegImage.h"
#include "io/ByteReader.h"

namespace {

// Gives the format's name as it appears in the error messages built in this file; the final return
// covers a value outside the enumerators.
const char *formatName(TPictureFormat format)
{
    switch (format) {
    case TPictureFormat::None:
        return "none";
    case TPictureFormat::Bitmap:
        return "Bitmap";
    case TPictureFormat::Jpeg:
        return "JPEG";
    case TPictureFormat::Gif:
        return "GIF";
    case TPictureFormat::Icon:
        return "Icon";
    case TPictureFormat::Emf:
        return "Enhanced Metafile";
    case TPictureFormat::Wmf:
        return "Metafile";
    }
    return "unknown";
}

// A span shorter than the prefix never matches, so callers may test short data without a length
// check of their own.
bool startsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The array wraps the bytes without copying them (fromRawData), so the span must outlive the
// returned array and any device reading from it.
QByteArray qtBytes(std::span<const std::uint8_t> bytes)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()),
                                   static_cast<qsizetype>(bytes.size()));
}

// The size is read from the header before decoding, so a picture whose width times height exceeds
// kMaxPicturePixels is refused before its pixels are allocated; the product is taken in 64 bits so
// two large sides cannot overflow it.
QImage decodeWithQt(std::span<const std::uint8_t> bytes, const char *qtFormat, const char *name)
{
    QByteArray data = qtBytes(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, qtFormat);
    // Keeps the reader on the format the caller named instead of choosing one from the content.
    reader.setDecideFormatFromContent(false);
    // An invalid size skips the limit check; a header that cannot be read then fails in the read
    // below.
    QSize size = reader.size();
    if (size.isValid() &&
        static_cast<std::uint64_t>(size.width()) * static_cast<std::uint64_t>(size.height()) >
            kMaxPicturePixels)
        throw EInvalidGraphic(std::string(name) + " image is not valid: the picture is too large");
    QImage image = reader.read();
    // A null image means the read failed; the reader's own error text is added to the message.
    if (image.isNull())
        throw EInvalidGraphic(std::string(name) +
                              " image is not valid: " + QStringToAnsi(reader.errorString()));
    return image;
}

std::vector<std::uint8_t> encodeWithQt(const QImage &image, const char *qtFormat, const char *name)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, qtFormat);
    // A failed write raises with the writer's error text rather than returning partial bytes.
    if (!writer.write(image))
        throw EInvalidGraphic(std::string(name) +
                              " image cannot be written: " + QStringToAnsi(writer.errorString()));
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// A metafile that declares no usable size shows at this size; one that declares a huge size is
// cut to the largest placeholder, as the placeholder shows nothing of the drawing anyway.
constexpr QSize kPlaceholderSize(120, 60);
constexpr int kMaxPlaceholderSide = 4096;

const char *metafileMime(TPictureFormat format)
{
    // Any format other than Emf gives the WMF type, so only metafile formats should be passed.
    return format == TPictureFormat::Emf ? "image/x-emf" : "image/x-wmf";
}

QImage metafilePlaceholder(QSize size)
{
    // Example: an empty size (MetafileSize found none) becomes 120 by 60, and a declared 10000 by
    // 300 becomes 4096 by 300, as each side is bounded on its own.
    if (size.isEmpty())
        size = kPlaceholderSize;
    size = size.boundedTo(QSize(kMaxPlaceholderSide, kMaxPlaceholderSide));
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QColor(160, 160, 160));
    // The rectangle is shrunk by one pixel on the right and bottom so the frame's right and bottom
    // lines fall inside the image.
    painter.drawRect(image.rect().adjusted(0, 0, -1, -1));
    painter.setPen(Qt::darkGray);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("(metafile)"));
    return image;
}

[[noreturn]] void truncated(TPictureFormat format)
{
    throw EInvalidGraphic(std::string(formatName(format)) +
                          " image is not valid: the data is truncated");
}

// Icon directory: reserved word, type, count, then 16-byte entries whose last two fields are
// the size and the offset of each image's data.
void checkIconComplete(std::span<const std::uint8_t> bytes)
{
    // Example: an entry with offset 22 and size 1000 needs at least 1022 bytes. The sum is taken
    // in 64 bits so it cannot wrap, and the loop stops once the reader is no longer Ok, which the
    // check after it turns into the truncation error.
    TskByteReader r(bytes);
    r.Skip(4);
    unsigned count = r.U16();
    for (unsigned i = 0; i < count && r.Ok(); ++i) {
        r.Skip(8);
        std::uint64_t size = r.U32();
        std::uint64_t offset = r.U32();
        if (r.Ok() && offset + size > bytes.size())
            truncated(TPictureFormat::Icon);
    }
    if (!r.Ok())
        truncated(TPictureFormat::Icon);
}

// A metafile declares its whole size in its header: an EMF in bytes at offset 48, a WMF in
// 16-bit words at offset 6 of its plain header (after the 22-byte placeable header when there is
// one). Zero declares nothing.
void checkMetafileComplete(std::span<const std::uint8_t> bytes, TPictureFormat format)
{
    std::size_t start = 0; // where the declared size counts from
    std::uint64_t unit = 1;
    std::size_t field = 48;
    if (format == TPictureFormat::Wmf) {
        // Example of a placeable WMF: start 22 and field 28; a declared 500 words means 1000
        // bytes, so the data must hold at least 1022 bytes. An EMF counts bytes from offset 0.
        start = startsWith(bytes, {0xD7, 0xCD, 0xC6, 0x9A}) ? 22 : 0;
        unit = 2;
        field = start + 6;
    }
    TskByteReader r(bytes);
    r.Skip(field);
    std::uint64_t declared = r.U32() * unit;
    // A declared size of zero passes whenever the field itself could be read.
    if (!r.Ok() || start + declared > bytes.size())
        truncated(format);
}

[[noreturn]] void unsupported(TPictureFormat format)
{
    throw EInvalidGraphic(std::string("Unsupported picture format (") + formatName(format) + ")");
}

} // namespace

TPictureFormat SniffPictureFormat(std::span<const std::uint8_t> bytes)
{
    // The tests run in order and the first match wins; data that meets no test, or is shorter than
    // a test's length requirement, falls through to the later tests and finally to None.
    if (startsWith(bytes, {0xFF, 0xD8, 0xFF}))
        return TPictureFormat::Jpeg;
    if (startsWith(bytes, {'B', 'M'}) && bytes.size() >= 18)
        return TPictureFormat::Bitmap;
    if (startsWith(bytes, {'G', 'I', 'F', '8', '7', 'a'}) ||
        startsWith(bytes, {'G', 'I', 'F', '8', '9', 'a'}))
        return TPictureFormat::Gif;
    // Icon directory: reserved 0, type 1, a non-zero count.
    if (startsWith(bytes, {0, 0, 1, 0}) && bytes.size() >= 6 && (bytes[4] | bytes[5]) != 0)
        return TPictureFormat::Icon;
    // Enhanced metafile: header record (type 1) with " EMF" at offset 40.
    if (startsWith(bytes, {1, 0, 0, 0}) && bytes.size() >= 44 &&
        std::memcmp(bytes.data() + 40, " EMF", 4) == 0)
        return TPictureFormat::Emf;
    // Windows metafile: the placeable header's key, or a plain header (type 1 or 2, 9 words).
    if (startsWith(bytes, {0xD7, 0xCD, 0xC6, 0x9A}) || startsWith(bytes, {1, 0, 9, 0}) ||
        startsWith(bytes, {2, 0, 9, 0}))
        return TPictureFormat::Wmf;
    return TPictureFormat::None;
}

bool IsMetafileFormat(TPictureFormat format)
{
    return format == TPictureFormat::Emf || format == TPictureFormat::Wmf;
}

QSize MetafileSize(std::span<const std::uint8_t> bytes, TPictureFormat format)
{
    // Any other format, or a WMF without the placeable key, leaves width and height at zero and so
    // returns an empty size.
    TskByteReader r(bytes);
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (format == TPictureFormat::Emf) {
        // Header record: type, size, then the bounds in device units (inclusive).
        r.Skip(8);
        std::int64_t left = r.I32();
        std::int64_t top = r.I32();
        std::int64_t right = r.I32();
        std::int64_t bottom = r.I32();
        // The bounds are inclusive: left 0 and right 99 give a width of 100.
        width = right - left + 1;
        height = bottom - top + 1;
    } else if (format == TPictureFormat::Wmf && r.U32() == 0x9AC6CDD7) {
        // Placeable header: key, handle, box in logical units, units per inch.
        r.Skip(2);
        std::int64_t left = r.I16();
        std::int64_t top = r.I16();
        std::int64_t right = r.I16();
        std::int64_t bottom = r.I16();
        std::int64_t inch = r.U16();
        // Zero units per inch would divide by zero, so it declares no size.
        if (inch == 0)
            return {};
        // Example: a box from 0 to 2880 at 1440 units per inch gives 2880 * 96 / 1440 = 192
        // pixels.
        width = (right - left) * 96 / inch;
        height = (bottom - top) * 96 / inch;
    }
    // Reads past the data, sizes that are not positive, or sizes beyond int all give an empty
    // size, which the placeholder replaces with its default.
    if (!r.Ok() || width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
        return {};
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

TPictureFormat PictureFormatOfExtension(const QString &path)
{
    // Only the text after the last dot counts: "photo.tar.JPG" gives Jpeg.
    QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("bmp"))
        return TPictureFormat::Bitmap;
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return TPictureFormat::Jpeg;
    if (ext == QLatin1String("gif"))
        return TPictureFormat::Gif;
    if (ext == QLatin1String("ico"))
        return TPictureFormat::Icon;
    if (ext == QLatin1String("emf"))
        return TPictureFormat::Emf;
    if (ext == QLatin1String("wmf"))
        return TPictureFormat::Wmf;
    return TPictureFormat::None;
}

QImage DecodePicture(std::span<const std::uint8_t> bytes, TPictureFormat format)
{
    // GIF and ICO data is checked to be whole before Qt decodes it; metafiles raise, and None
    // falls through to the unknown-format error.
    switch (format) {
    case TPictureFormat::Bitmap:
        return DecodeBmp(bytes);
    case TPictureFormat::Jpeg:
        return DecodeJpeg(bytes);
    case TPictureFormat::Gif:
        CheckGifComplete(bytes);
        return decodeWithQt(bytes, "gif", "GIF");
    case TPictureFormat::Icon:
        checkIconComplete(bytes);
        return decodeWithQt(bytes, "ico", "Icon");
    case TPictureFormat::Emf:
    case TPictureFormat::Wmf:
        unsupported(format);
    case TPictureFormat::None:
        break;
    }
    throw EInvalidGraphic("Unknown picture format");
}

std::vector<std::uint8_t> EncodePicture(const QImage &image, TPictureFormat format, int jpegQuality)
{
    // GIF can be read but not written; ICO is written through Qt's plugin.
    switch (format) {
    case TPictureFormat::Bitmap:
        return EncodeBmp(image);
    case TPictureFormat::Jpeg:
        return EncodeJpeg(image, jpegQuality);
    case TPictureFormat::Icon:
        return encodeWithQt(image, "ico", "Icon");
    case TPictureFormat::Gif:
        throw EInvalidGraphic("GIF image cannot be written: only reading is supported");
    case TPictureFormat::Emf:
    case TPictureFormat::Wmf:
        unsupported(format);
    case TPictureFormat::None:
        break;
    }
    throw EInvalidGraphic("Unknown picture format");
}

void TPicture::Assign(const QImage &image, TPictureFormat format)
{
    // A null image clears the picture instead of being kept.
    if (image.isNull()) {
        Clear();
        return;
    }
    // The format is checked before any member changes, so a refused format leaves the picture as
    // it was.
    if (format != TPictureFormat::Bitmap && format != TPictureFormat::Jpeg &&
        format != TPictureFormat::Icon)
        throw EInvalidGraphic(std::string("A picture cannot be kept as ") + formatName(format));
    image_ = image;
    format_ = format;
    // The old bytes no longer match the new image, so SaveToBytes encodes the new image instead of
    // returning them.
    encoded_.clear();
}

void TPicture::Clear()
{
    image_ = QImage();
    format_ = TPictureFormat::None;
    encoded_.clear();
}

void TPicture::load(std::span<const std::uint8_t> bytes, TPictureFormat format)
{
    // Every step that can throw (the header match, the completeness check, decoding) runs before a
    // member changes, so a failure leaves the picture unchanged.
    QImage image;
    if (IsMetafileFormat(format)) {
        // A metafile must be recognised by its content as exactly the format asked for.
        if (SniffPictureFormat(bytes) != format)
            throw EInvalidGraphic(std::string(formatName(format)) +
                                  " image is not valid: no metafile header");
        checkMetafileComplete(bytes, format);
        image = metafilePlaceholder(MetafileSize(bytes, format));
    } else {
        image = DecodePicture(bytes, format);
    }
    image_ = std::move(image);
    format_ = format;
    // The bytes are kept so that saving in the same format returns them unchanged.
    encoded_.assign(bytes.begin(), bytes.end());
}

void TPicture::LoadFromFile(const QString &path)
{
    // The extension decides only whether the file is accepted; recognisable content decides the
    // format. Example: x.jpg holding BMP data loads as Bitmap, while unrecognised content is
    // decoded in the extension's format.
    TPictureFormat byExtension = PictureFormatOfExtension(path);
    if (byExtension == TPictureFormat::None)
        throw EInvalidGraphic(::Format("Unknown picture file extension (.%s)",
                                       {QStringToAnsi(QFileInfo(path).suffix())}));
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    TPictureFormat byContent = SniffPictureFormat(bytes);
    load(bytes, byContent != TPictureFormat::None ? byContent : byExtension);
}

void TPicture::SaveToFile(const QString &path) const
{
    if (image_.isNull())
        throw EInvalidGraphic("The picture is empty");
    TPictureFormat target = PictureFormatOfExtension(path);
    // A metafile may be saved only under its own extension or an unregistered one; no other format
    // can be made from its placeholder.
    if (IsMetafile() && target != TPictureFormat::None && target != format_)
        throw EInvalidGraphic(std::string("A ") + formatName(format_) + " cannot be saved as " +
                              formatName(target));
    // The same format or an unregistered extension writes SaveToBytes (the kept bytes when there
    // are any); another raster format encodes the decoded image again with this picture's JPEG
    // quality.
    if (target == TPictureFormat::None || target == format_)
        WriteWholeFile(path, SaveToBytes());
    else
        WriteWholeFile(path, EncodePicture(image_, target, jpegQuality_));
}

void TPicture::LoadFromBytes(std::span<const std::uint8_t> bytes)
{
    // Empty bytes clear the picture; unrecognised bytes raise before anything changes.
    if (bytes.empty()) {
        Clear();
        return;
    }
    TPictureFormat format = SniffPictureFormat(bytes);
    if (format == TPictureFormat::None)
        throw EInvalidGraphic("Unknown picture format");
    load(bytes, format);
}

std::vector<std::uint8_t> TPicture::SaveToBytes() const
{
    if (image_.isNull())
        return {};
    // A picture taken through Assign has no kept bytes and is encoded here in its own format.
    if (!encoded_.empty())
        return encoded_;
    return EncodePicture(image_, format_, jpegQuality_);
}

void TPicture::SetJpegQuality(int quality)
{
    // Example: 0 is kept as 1, and 150 as 100.
    jpegQuality_ = std::clamp(quality, 1, 100);
}

QMimeData *PictureToMimeData(const TPicture &picture)
{
    // An empty picture still gives a new, empty QMimeData that the caller owns.
    auto *data = new QMimeData;
    if (picture.IsMetafile()) {
        std::vector<std::uint8_t> bytes = picture.SaveToBytes();
        data->setData(QString::fromLatin1(metafileMime(picture.Format())),
                      QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size())));
    } else if (!picture.Empty()) {
        data->setImageData(picture.Image());
    }
    return data;
}

bool MimeDataHasPicture(const QMimeData *data)
{
    return data != nullptr && (data->hasImage() || data->hasFormat(QStringLiteral("image/x-emf")) ||
                               data->hasFormat(QStringLiteral("image/x-wmf")));
}

void PictureFromMimeData(TPicture &picture, const QMimeData *data)
{
    if (data != nullptr) {
        // The metafile forms are tried first, EMF before WMF; a damaged metafile raises rather
        // than falling back to the image form.
        for (TPictureFormat format : {TPictureFormat::Emf, TPictureFormat::Wmf}) {
            QByteArray bytes = data->data(QString::fromLatin1(metafileMime(format)));
            if (!bytes.isEmpty()) {
                // The load goes into a separate picture that is moved in only once it has
                // succeeded, so a failed paste leaves Picture unchanged.
                TPicture pasted;
                pasted.LoadFromBytes(
                    std::span(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                              static_cast<std::size_t>(bytes.size())));
                picture = std::move(pasted);
                return;
            }
        }
        if (data->hasImage()) {
            QImage image = qvariant_cast<QImage>(data->imageData());
            // A null image falls through to the no-picture error.
            if (!image.isNull()) {
                picture.Assign(image, TPictureFormat::Bitmap);
                return;
            }
        }
    }
    throw EInvalidGraphic("The clipboard holds no picture");
}
