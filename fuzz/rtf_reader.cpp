// Feeds arbitrary bytes to the RTF reader: every input ends in a document or an ERichTextError,
// and what the writer makes of a document read from RTF reads back to the same paragraphs.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>

#include "gui/RichText.h"

namespace {

QStringList paragraphs(const QTextDocument &doc)
{
    QStringList texts;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        texts << b.text();
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Documents need fonts, and fonts need a GUI application (never a real display).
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
    std::string_view rtf(reinterpret_cast<const char *>(data), size);
    QTextDocument doc;
    try {
        LoadRichText(rtf, doc);
    } catch (const ERichTextError &) {
        return 0;
    }
    if (!IsRtf(rtf))
        return 0; // plain text keeps control characters that RTF does not carry
    std::string written = WriteRtf(doc);
    QTextDocument back;
    ReadRtf(written, back);
    if (paragraphs(back) != paragraphs(doc))
        std::abort();
    return 0;
}
