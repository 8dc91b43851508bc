// Whole-file reads and writes through QFile.
#include "FileIo.h"

#include <QDir>
#include <QFile>

#include "AnsiText.h"
#include "win/CodePage.h"

namespace {

// The format's first %s takes the native path, the second the QFile error text.
std::string fileMessage(const char *format, const QString &path, const QFile &file)
{
    return Format(
        format, {QStringToAnsi(QDir::toNativeSeparators(path)), QStringToAnsi(file.errorString())});
}

void writeBytes(const QString &path, const char *data, std::size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EFCreateError(fileMessage("Cannot create file \"%s\". %s", path, file));
    // Empty data writes nothing and leaves an empty file.
    qint64 written = size == 0 ? 0 : file.write(data, static_cast<qint64>(size));
    // A short write or a failed flush both count as write errors.
    if (written != static_cast<qint64>(size) || !file.flush())
        throw EWriteError(fileMessage("Error writing file \"%s\". %s", path, file));
    file.close();
    // Closing can still fail while pushing out buffered bytes, so the error is checked after
    // close.
    if (file.error() != QFileDevice::NoError)
        throw EWriteError(fileMessage("Error writing file \"%s\". %s", path, file));
}

} // namespace

std::vector<std::uint8_t> ReadWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFOpenError(fileMessage("Cannot open file \"%s\". %s", path, file));
    qint64 size = file.size();
    // A negative size or one over kMaxWholeFileBytes is refused before any memory is allocated.
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxWholeFileBytes)
        throw EReadError(Format("File \"%s\" is too large to load",
                                {QStringToAnsi(QDir::toNativeSeparators(path))}));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    qint64 got = 0;
    while (got < size) {
        // read may return fewer bytes than asked, so it is called again until the size is reached.
        qint64 n = file.read(reinterpret_cast<char *>(bytes.data()) + got, size - got);
        if (n < 0)
            throw EReadError(fileMessage("Error reading file \"%s\". %s", path, file));
        if (n == 0)
            break; // the file shrank while being read
        got += n;
    }
    // If the file shrank, the vector is cut to the bytes actually read.
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

void WriteWholeFile(const QString &path, std::span<const std::uint8_t> bytes)
{
    writeBytes(path, reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

void WriteWholeFile(const QString &path, std::string_view bytes)
{
    writeBytes(path, bytes.data(), bytes.size());
}

namespace {

// The line (1-based) that Text ends on: CR LF, LF and CR each end one.
long long lineAtEnd(std::string_view text)
{
    long long line = 1;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            ++line;
    return line;
}

std::string nativeName(const QString &path)
{
    return QStringToAnsi(QDir::toNativeSeparators(path));
}

} // namespace

std::string TextFileToAnsi(std::string_view bytes, const QString &path)
{
    TTextFileCheck check;
    check.Feed(bytes);
    switch (check.Encoding()) {
    case TTextEncoding::Ansi:
        // Bytes judged ANSI come back unchanged.
        return std::string(bytes);
    case TTextEncoding::Utf16:
    case TTextEncoding::Utf32:
        throw EReadError(
            Format("The file \"%s\" %s %s text, which cannot be loaded; save it as "
                   "UTF-8 or Windows-1252 text and load that",
                   {nativeName(path), std::string(check.Unmarked() ? "looks like" : "holds"),
                    std::string(check.Encoding() == TTextEncoding::Utf16 ? "UTF-16" : "UTF-32")}));
    case TTextEncoding::Utf8:
        break;
    }
    std::string_view text = bytes;
    // Only the UTF-8 mark is dropped; the rest must be UTF-8.
    if (text.starts_with(kUtf8Mark))
        text.remove_prefix(kUtf8Mark.size());
    TUtf8Check utf8;
    if (!utf8.Feed(text) || !utf8.Valid()) {
        // Only a file with the mark gets here: find the byte where its text stops being UTF-8.
        TUtf8Check prefix;
        std::size_t bad = 0;
        // Feeds one byte at a time until the check refuses one; bad is the number accepted, and
        // the line is counted over those bytes. If none is refused, bad covers the whole text.
        while (bad < text.size() && prefix.Feed(text.substr(bad, 1)))
            ++bad;
        throw EReadError(Format("Line %d of the file \"%s\": the text is not UTF-8, as the "
                                "file's byte-order mark says it is",
                                {lineAtEnd(text.substr(0, bad)), nativeName(path)}));
    }
    std::string ansi;
    char32_t unmappable = 0;
    // The line of an unmappable character is counted over the ANSI text as it stands when the
    // conversion stops.
    if (!Utf8ToAnsiExact(text, ansi, unmappable))
        throw EReadError(Format("Line %d of the file \"%s\": the character %s cannot be stored in "
                                "the ANSI code page (Windows-1252)",
                                {lineAtEnd(ansi), nativeName(path), CodePointName(unmappable)}));
    return ansi;
}

std::string AnsiToTextFile(std::string_view ansi)
{
    TTextFileCheck check;
    check.Feed(ansi);
    // Bytes that already read back as ANSI are written as they are; anything else becomes UTF-8
    // after the mark, so reading it back gives the same text.
    if (check.Encoding() == TTextEncoding::Ansi)
        return std::string(ansi);
    return std::string(kUtf8Mark) + AnsiToUtf8(ansi);
}

QString ReadTextFile(const QString &path)
{
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return AnsiLinesToText(TextFileToAnsi(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), path));
}

void WriteTextFile(const QString &path, const QString &text)
{
    // The QString's UTF-16 units are viewed in place, not converted.
    const std::u16string_view wide(reinterpret_cast<const char16_t *>(text.utf16()),
                                   static_cast<std::size_t>(text.size()));
    std::string ansi;
    char32_t unmappable = 0;
    // Text the code page holds exactly goes the ANSI way, with its lines ended by TextToAnsiLines.
    if (WideToAnsiExact(wide, ansi, unmappable)) {
        WriteWholeFile(path, std::string_view(AnsiToTextFile(TextToAnsiLines(text))));
        return;
    }
    // The text the field could not take is kept whole where the user saves it; the editors'
    // loaders read the file and refuse it by its character, as the field does, and other
    // programs read it as it was typed.
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char16_t unit = wide[i];
        // A high half (D800 to DBFF) followed by a low half (DC00 to DFFF) is a pair, and both
        // units are stepped over; a half of either kind standing alone throws before anything is
        // written.
        const bool paired = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() &&
                            wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
        if (paired)
            ++i;
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            throw EWriteError(Format("The text cannot be written to the file \"%s\": it holds %s, "
                                     "half of a character, which no text file can hold",
                                     {nativeName(path), CodePointName(unit)}));
    }
    // The mark comes first, then each line followed by CR LF: "a\nb" becomes the mark, "a\r\n" and
    // "b\r\n".
    std::string utf8(kUtf8Mark);
    for (const QString &line : text.split(QLatin1Char('\n')))
        utf8 += WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t *>(line.utf16()),
                                               static_cast<std::size_t>(line.size()))) +
                "\r\n";
    WriteWholeFile(path, std::string_view(utf8));
}
