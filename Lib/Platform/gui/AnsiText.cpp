// ANSI text to and from QString through the code page's own tables.
#include "AnsiText.h"

#include <algorithm>

#include <QStringList>

#include "vcl/DBCommon.h"
#include "vcl/DBFields.h"
#include "win/CodePage.h"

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

std::string FieldTextToAnsi(const QString &text, const TField &field)
{
    const QByteArray utf8 = text.toUtf8();
    const std::string_view bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    std::string ansi;
    const std::size_t stop = Utf8ToAnsiExact(bytes, ansi);
    if (stop == bytes.size())
        return ansi;
    // The character that stopped it: one UTF-8 sequence, four bytes at most.
    const auto rest = static_cast<qsizetype>(bytes.size() - stop);
    const auto first =
        QString::fromUtf8(utf8.constData() + stop, std::min<qsizetype>(rest, 4)).toUcs4();
    const unsigned character = first.isEmpty() ? 0xFFFDu : static_cast<unsigned>(first.front());
    DatabaseErrorFmt("Field '%s': the character U+%.4x cannot be stored in the ANSI code page",
                     {field.DisplayName(), character});
}

QString AnsiLinesToText(std::string_view bytes)
{
    QString text = QStringFromAnsi(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

std::string TextToAnsiLines(const QString &text)
{
    std::string bytes;
    if (!text.isEmpty()) {
        for (const QString &line : text.split(QLatin1Char('\n')))
            bytes += QStringToAnsi(line) + "\r\n";
    }
    return bytes;
}
