// Feeds arbitrary bytes to our own picture readers (bitmap, JPEG through libjpeg), the checks
// that a GIF or an icon is whole before Qt decodes them, the content sniffing and the metafile
// headers: every input ends in a picture or an EInvalidGraphic, and a small decoded bitmap
// survives a write and a read unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <QGuiApplication>

#include "gui/BmpImage.h"
#include "gui/GifImage.h"
#include "gui/JpegImage.h"
#include "gui/Picture.h"

namespace {

void checkPicture(const QImage &image)
{
    if (image.isNull() ||
        static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) >
            kMaxPicturePixels)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Qt's GIF and icon readers are image plugins, found through the application.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int qtArgc = 1;
    static char *qtArgv[] = {(*argv)[0], nullptr};
    static auto *app = new QGuiApplication(qtArgc, qtArgv);
    (void)app;
    (void)argc;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    (void)SniffPictureFormat(bytes);
    for (TPictureFormat format : {TPictureFormat::Emf, TPictureFormat::Wmf}) {
        QSize size = MetafileSize(bytes, format);
        if (!size.isEmpty() && (size.width() <= 0 || size.height() <= 0))
            std::abort();
    }
    try {
        QImage image = DecodeBmp(bytes);
        checkPicture(image);
        if (static_cast<std::uint64_t>(image.width()) * image.height() <= 4096) {
            QImage back = DecodeBmp(EncodeBmp(image));
            if (back.convertToFormat(QImage::Format_ARGB32) !=
                image.convertToFormat(QImage::Format_ARGB32))
                std::abort();
        }
    } catch (const EInvalidGraphic &) {
    }
    try {
        checkPicture(DecodeJpeg(bytes));
    } catch (const EInvalidGraphic &) {
    }
    try {
        CheckGifComplete(bytes);
    } catch (const EInvalidGraphic &) {
    }
    // Field data: whatever the content says it is. A metafile only shows a placeholder, whose
    // text would load the font library (and its caches, kept for the process) into the run.
    if (IsMetafileFormat(SniffPictureFormat(bytes)))
        return 0;
    try {
        TPicture picture;
        picture.LoadFromBytes(bytes);
        if (!picture.Empty())
            checkPicture(picture.Image());
    } catch (const EInvalidGraphic &) {
    }
    return 0;
}
