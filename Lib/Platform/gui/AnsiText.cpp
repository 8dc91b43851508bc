// ANSI text to and from QString through the code page's own tables.
#include "AnsiText.h"

#include <algorithm>

#include <QStringList>

#include "vcl/DBCommon.h"
#include "vcl/DBFields.h"
#include "win/CodePage.h"

// Builds the QString straight from AnsiToWide's UTF-16 units, since QChar and char16_t are both
// one UTF-16 code unit.
QString QStringFromAnsi(std::string_view text)
{
    std::u16string wide = AnsiToWide(text);
    return QString(reinterpret_cast<const QChar *>(wide.data()),
                   static_cast<qsizetype>(wide.size()));
}

std::string QStringToAnsi(const QString &text)
{
    return WideToAnsi(std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()),
                                          static_cast<std::size_t>(text.size())));
}

// On failure Utf8ToAnsiExact leaves the first character it could not map in unmappable. The error
// names that character, and DatabaseErrorFmt raises, so this path gives no value.
std::string FieldTextToAnsi(const QString &text, const TField &field)
{
    const QByteArray utf8 = text.toUtf8();
    std::string ansi;
    char32_t unmappable = 0;
    if (Utf8ToAnsiExact(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                        ansi, unmappable))
        return ansi;
    DatabaseErrorFmt("Field '%s': the character %s cannot be stored in the ANSI code page",
                     {field.DisplayName(), CodePointName(unmappable)});
}

QString AnsiLinesToText(std::string_view bytes)
{
    QString text = QStringFromAnsi(bytes);
    // CR LF is replaced before a lone CR. Otherwise "a\r\nb" would become "a\n\nb" rather than
    // "a\nb".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Only one final line end goes, so "a\r\n\r\n" gives "a\n" and keeps the empty last line.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

std::string TextToAnsiLines(const QString &text)
{
    std::string bytes;
    // Every line, the last included, gets CR LF. So "a\n" splits into "a" and "" and becomes
    // "a\r\n\r\n", which AnsiLinesToText reads back as "a\n".
    if (!text.isEmpty()) {
        for (const QString &line : text.split(QLatin1Char('\n')))
            bytes += QStringToAnsi(line) + "\r\n";
    }
    return bytes;
}
