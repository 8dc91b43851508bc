// Text files as the field editors read and write them: ANSI with CR LF after every line; and
// the file errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "gui/FileIo.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

TEST(TextFile, WritesAnsiLinesEachEndedByCrLf)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("memo.txt"));
    struct Case {
        QString text;
        std::string bytes;
    };
    const Case cases[] = {
        {QStringLiteral("a\nb"), "a\r\nb\r\n"},
        {QString::fromUtf8("caf\u00e9 \u20ac \u03a9"), "caf\xe9 \x80 ?\r\n"},
        {QStringLiteral("\n"), "\r\n\r\n"},
        {QString(), ""},
    };
    for (const Case &c : cases) {
        WriteAnsiTextFile(path, c.text);
        EXPECT_EQ(ReadWholeFile(path), bytesOf(c.bytes)) << c.text.toStdString();
    }
}

TEST(TextFile, ReadsAnyLineEndWithoutATrailingEmptyLine)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("memo.txt"));
    struct Case {
        std::string bytes;
        QString text;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", QStringLiteral("a\nb")},
        {"a\nb", QStringLiteral("a\nb")},
        {"a\rb\r\n\r\n", QStringLiteral("a\nb\n")},
        {"caf\xe9", QString::fromUtf8("caf\u00e9")},
        {"", QString()},
    };
    for (const Case &c : cases) {
        WriteWholeFile(path, std::string_view(c.bytes));
        EXPECT_EQ(ReadAnsiTextFile(path), c.text) << c.bytes;
    }
}

TEST(TextFile, FileErrorsNameTheFile)
{
    QTemporaryDir dir;
    try {
        ReadWholeFile(dir.filePath(QStringLiteral("missing.txt")));
        ADD_FAILURE() << "no error";
    } catch (const EFOpenError &e) {
        EXPECT_EQ(e.Message().rfind("Cannot open file \"", 0), 0u) << e.Message();
        EXPECT_NE(e.Message().find("missing.txt"), std::string::npos);
    }
    EXPECT_THROW(
        WriteAnsiTextFile(dir.filePath(QStringLiteral("no/such/dir/x.txt")), QStringLiteral("x")),
        EFCreateError);
}

} // namespace
