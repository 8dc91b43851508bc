// Whole-file reads and writes through QFile.
#include "FileIo.h"

#include <QDir>
#include <QFile>

#include "AnsiText.h"

namespace {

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
    qint64 written = size == 0 ? 0 : file.write(data, static_cast<qint64>(size));
    if (written != static_cast<qint64>(size) || !file.flush())
        throw EWriteError(fileMessage("Error writing file \"%s\". %s", path, file));
    file.close();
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
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxWholeFileBytes)
        throw EReadError(Format("File \"%s\" is too large to load",
                                {QStringToAnsi(QDir::toNativeSeparators(path))}));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    qint64 got = 0;
    while (got < size) {
        qint64 n = file.read(reinterpret_cast<char *>(bytes.data()) + got, size - got);
        if (n < 0)
            throw EReadError(fileMessage("Error reading file \"%s\". %s", path, file));
        if (n == 0)
            break; // the file shrank while being read
        got += n;
    }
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

QString ReadAnsiTextFile(const QString &path)
{
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return AnsiLinesToText(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

void WriteAnsiTextFile(const QString &path, const QString &text)
{
    WriteWholeFile(path, std::string_view(TextToAnsiLines(text)));
}
