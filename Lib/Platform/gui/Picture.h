// The picture of image fields and the 1:1 viewer: one decoded image and the format it came in,
// loaded and saved by file extension or, for field data, by content. Metafiles (EMF, WMF) have no
// renderer here: they keep their bytes unchanged and show as a placeholder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <QImage>
#include <QString>

#include "Graphic.h"

class QMimeData;

enum class TPictureFormat { None, Bitmap, Jpeg, Gif, Icon, Emf, Wmf };

// The format that Bytes start with, or None.
TPictureFormat SniffPictureFormat(std::span<const std::uint8_t> bytes);
// The format registered for the file's extension (bmp, jpg, jpeg, gif, ico, emf, wmf; any
// letter case), or None.
TPictureFormat PictureFormatOfExtension(const QString &path);
bool IsMetafileFormat(TPictureFormat format);

// Decodes Bytes in Format. Metafiles (EMF, WMF) raise "Unsupported picture format": there is no
// renderer for them here.
QImage DecodePicture(std::span<const std::uint8_t> bytes, TPictureFormat format);
std::vector<std::uint8_t> EncodePicture(const QImage &image, TPictureFormat format,
                                        int jpegQuality);
// The size in screen pixels (96 per inch) a metafile declares in its header (an EMF's bounds, a
// placeable WMF's box and units per inch); an empty size when it declares none that is usable.
QSize MetafileSize(std::span<const std::uint8_t> bytes, TPictureFormat format);

class TPicture {
public:
    bool Empty() const { return format_ == TPictureFormat::None; }
    int Width() const { return image_.isNull() ? 0 : image_.width(); }
    int Height() const { return image_.isNull() ? 0 : image_.height(); }
    TPictureFormat Format() const { return format_; }
    bool IsMetafile() const { return IsMetafileFormat(format_); }
    // What shows: the decoded picture, or for a metafile a placeholder of its declared size
    // that says "(metafile)".
    const QImage &Image() const { return image_; }

    // Takes a new image (pasted, drawn) to be kept in Format: Bitmap, Jpeg or Icon.
    void Assign(const QImage &image, TPictureFormat format = TPictureFormat::Bitmap);
    void Clear();

    // The extension must be registered (else "Unknown picture file extension (.%s)"); the data
    // is decoded in the format it turns out to hold. Damaged data raises EInvalidGraphic and
    // leaves the picture unchanged.
    void LoadFromFile(const QString &path);
    // Writes in the format of the file's extension; an unregistered one gets the picture's own.
    // A metafile is written only as itself, byte for byte.
    void SaveToFile(const QString &path) const;
    // Field data: recognised by content. No bytes make an empty picture.
    void LoadFromBytes(std::span<const std::uint8_t> bytes);
    // The picture in its own format: the bytes it was loaded from when it has not been replaced
    // since (so a JPEG is not compressed again); empty for an empty picture.
    std::vector<std::uint8_t> SaveToBytes() const;

    // Quality of JPEG data this picture writes (1 to 100).
    int JpegQuality() const { return jpegQuality_; }
    void SetJpegQuality(int quality);

private:
    void load(std::span<const std::uint8_t> bytes, TPictureFormat format);

    QImage image_;
    TPictureFormat format_ = TPictureFormat::None;
    std::vector<std::uint8_t> encoded_;
    int jpegQuality_ = 90;
};

// The clipboard's forms of a picture: a raster picture as an image (Qt offers it to other
// programs as PNG and BMP); a metafile as its own bytes under image/x-emf or image/x-wmf, with no
// image. The caller owns the returned data (QClipboard::setMimeData takes it).
QMimeData *PictureToMimeData(const TPicture &picture);
bool MimeDataHasPicture(const QMimeData *data);
// Takes the clipboard data's picture: a metafile's bytes, else its image (kept as a bitmap).
// Data without a picture raises EInvalidGraphic and leaves Picture unchanged.
void PictureFromMimeData(TPicture &picture, const QMimeData *data);
