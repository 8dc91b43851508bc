// Text files as the field editors read and write them: ANSI with CR LF after every line, UTF-8
// from other programs read into the code page, and what cannot be read refused by name; and the
// file errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "fixture_files.h"
#include "gui/FileIo.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each char into a byte so expectations compare directly with what ReadWholeFile returns; a
// char above 0x7F keeps its bit pattern, so "\xe9" becomes the byte 0xE9.
Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

TEST(TextFile, WritesAnsiLinesEachEndedByCrLf)
{
    // Every case below rewrites this one path, so each expectation also shows that WriteTextFile
    // replaces the earlier contents rather than appending to them.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("memo.txt"));
    struct Case {
        QString text;
        std::string bytes;
    };
    // The last line gets CR LF as well, so "a\nb" ends in "\r\n" and "\n" alone gives two line
    // ends; empty text gives an empty file with no line end at all; each accented character and
    // the euro sign become a single byte.
    const Case cases[] = {
        {QStringLiteral("a\nb"), "a\r\nb\r\n"},
        {QString::fromUtf8("caf\u00e9 \u20ac"), "caf\xe9 \x80\r\n"},
        {QStringLiteral("\n"), "\r\n\r\n"},
        {QString(), ""},
    };
    for (const Case &c : cases) {
        WriteTextFile(path, c.text);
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
    // CR LF, bare LF and bare CR each end a line, and a final line end adds no empty line:
    // "a\rb\r\n\r\n" has three line ends and reads as "a\nb\n". A lone byte 0xE9 reads as an
    // accented character, and an empty file reads as a null string.
    const Case cases[] = {
        {"a\r\nb\r\n", QStringLiteral("a\nb")},
        {"a\nb", QStringLiteral("a\nb")},
        {"a\rb\r\n\r\n", QStringLiteral("a\nb\n")},
        {"caf\xe9", QString::fromUtf8("caf\u00e9")},
        {"", QString()},
    };
    for (const Case &c : cases) {
        // WriteWholeFile puts the bytes down as they are, without the line-end conversion that
        // WriteTextFile applies.
        WriteWholeFile(path, std::string_view(c.bytes));
        EXPECT_EQ(ReadTextFile(path), c.text) << c.bytes;
    }
}

QString fixture(const char *name)
{
    // Fixture names are looked up under the "text/" folder of the test fixtures.
    return QString::fromStdString(quvaro_test::FixturePath(std::string("text/") + name));
}

TEST(TextFile, ReadsTheEncodingsOtherProgramsWriteIntoTheCodePage)
{
    // All three fixtures must read as this same text, so ReadTextFile has to tell plain UTF-8,
    // UTF-8 after a byte-order mark and code-page bytes apart from their content alone.
    const QString text = QString::fromUtf8("caf\u00e9 d\u00e9j\u00e0 vu\nna\u00efve fa\u00e7ade");
    for (const char *name : {"utf8.txt", "utf8-mark.txt", "windows-1252.txt"})
        EXPECT_EQ(ReadTextFile(fixture(name)), text) << name;
    struct Case {
        const char *name;
        std::vector<std::string> says;
    };
    // Each message is checked only by substrings. The quote after each name shows the file is
    // named in quotes. A UTF-16 file with a mark "holds" UTF-16, one without "looks like" it, and
    // a UTF-8 character outside the code page is refused by its line and code point.
    const Case refused[] = {
        {"utf16le-mark.txt", {"utf16le-mark.txt\" holds UTF-16 text", "save it as UTF-8"}},
        {"utf16le-no-mark.txt",
         {"utf16le-no-mark.txt\" looks like UTF-16 text", "save it as UTF-8"}},
        {"utf8-beyond-code-page.txt",
         {"Line 2 of the file \"", "utf8-beyond-code-page.txt\": the character U+0141 cannot"}},
    };
    for (const Case &c : refused) {
        try {
            ReadTextFile(fixture(c.name));
            // ADD_FAILURE instead of FAIL, so the remaining cases still run after one that does
            // not throw.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EReadError &e) {
            for (const std::string &part : c.says)
                EXPECT_NE(e.Message().find(part), std::string::npos) << e.Message();
        }
    }
}

TEST(TextFile, TellsWhereAMarkedFileStopsBeingUtf8)
{
    struct Case {
        std::string bytes;
        const char *line;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF"
         "caf\xC3\xA9\r\ncaf\xE9\r\n",
         "Line 2 "},
        {"\xEF\xBB\xBFone\rtwo\nthree\xC3", "Line 3 "},
    };
    for (const Case &c : cases) {
        try {
            TextFileToAnsi(c.bytes, QStringLiteral("marked.txt"));
            ADD_FAILURE() << c.line << ": no error";
        } catch (const EReadError &e) {
            // rfind with position 0 returns 0 only when the message begins with the expected "Line
            // N " prefix.
            EXPECT_EQ(e.Message().rfind(c.line, 0), 0u) << e.Message();
            EXPECT_NE(e.Message().find("not UTF-8, as the file's byte-order mark says"),
                      std::string::npos)
                << e.Message();
        }
    }
}

// What the code page holds and would read back as something else is written as UTF-8 after
// the mark; everything else stays ANSI.
TEST(TextFile, WhatItWritesReadsBackAsItWas)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("memo.txt"));
    struct Case {
        QString text;
        std::string bytes;
    };
    const Case cases[] = {
        {QString::fromUtf8("caf\u00e9"), "caf\xe9\r\n"},
        {QString::fromUtf8("\u00c3\u00a9t\u00e9"), "\xC3\xA9t\xE9\r\n"},
        {QString::fromUtf8("\u00c3\u00a9t\u00c3\u00a9"),
         "\xEF\xBB\xBF\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9\r\n"},
        {QString::fromUtf8("\u00ff\u00fe"), "\xEF\xBB\xBF\xC3\xBF\xC3\xBE\r\n"},
        {QString::fromUtf8("\u00ef\u00bb\u00bfx"), "\xEF\xBB\xBF\xC3\xAF\xC2\xBB\xC2\xBFx\r\n"},
    };
    for (const Case &c : cases) {
        WriteTextFile(path, c.text);
        EXPECT_EQ(ReadWholeFile(path), bytesOf(c.bytes)) << c.text.toStdString();
        EXPECT_EQ(ReadTextFile(path), c.text);
    }
}

// Text the code page lacks is written whole in UTF-8 after the mark, never with '?' in its place:
// reading it back refuses it by its first such character, as the field refuses it.
TEST(TextFile, TextTheCodePageLacksIsWrittenWholeInUtf8)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("memo.txt"));
    struct Case {
        QString text;
        std::string bytes;
        const char *refused;
    };
    const Case cases[] = {
        {QString::fromUtf8("\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"),
         "\xEF\xBB\xBF\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
         "\xD0\xBC\xD0\xB8\xD1\x80\r\n",
         "Line 1 of the file \"%1\": the character U+041F"},
        {QString::fromUtf8("caf\u00e9\nemoji \U0001F600 and \u2713\u2713"),
         "\xEF\xBB\xBF"
         "caf\xC3\xA9\r\nemoji \xF0\x9F\x98\x80 and \xE2\x9C\x93\xE2\x9C\x93\r\n",
         "Line 2 of the file \"%1\": the character U+1F600"},
        {QString::fromUtf8("\u20ac \u03a9"), "\xEF\xBB\xBF\xE2\x82\xAC \xCE\xA9\r\n", "U+03A9"},
    };
    for (const Case &c : cases) {
        WriteTextFile(path, c.text);
        EXPECT_EQ(ReadWholeFile(path), bytesOf(c.bytes)) << c.text.toStdString();
        try {
            ReadTextFile(path);
            ADD_FAILURE() << c.text.toStdString() << ": read back without an error";
        } catch (const EReadError &e) {
            // %1 is filled with the full path, so the message must name the file exactly as it was
            // given.
            EXPECT_NE(e.Message().find(QString::fromLatin1(c.refused).arg(path).toStdString()),
                      std::string::npos)
                << e.Message();
        }
    }

    // Half of a UTF-16 pair has no form in any file: refused by name, nothing written.
    const QString half = QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b");
    // A path of its own, so the existence check at the end shows the refused write left no file
    // behind.
    const QString none = dir.filePath(QStringLiteral("half.txt"));
    try {
        WriteTextFile(none, half);
        ADD_FAILURE() << "no error";
    } catch (const EWriteError &e) {
        EXPECT_NE(e.Message().find("U+D83D"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find("half.txt"), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(QFile::exists(none));
}

TEST(TextFile, FileErrorsNameTheFile)
{
    QTemporaryDir dir;
    try {
        // Reading a missing file throws EFOpenError, and the message begins with the quoted
        // phrase; writing into a folder that does not exist throws EFCreateError.
        ReadWholeFile(dir.filePath(QStringLiteral("missing.txt")));
        ADD_FAILURE() << "no error";
    } catch (const EFOpenError &e) {
        EXPECT_EQ(e.Message().rfind("Cannot open file \"", 0), 0u) << e.Message();
        EXPECT_NE(e.Message().find("missing.txt"), std::string::npos);
    }
    EXPECT_THROW(
        WriteTextFile(dir.filePath(QStringLiteral("no/such/dir/x.txt")), QStringLiteral("x")),
        EFCreateError);
}

} // namespace
