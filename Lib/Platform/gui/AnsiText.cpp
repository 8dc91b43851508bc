// ANSI text to and from QString through the code page's own tables.
#include "AnsiText.h"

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
