// Whole-file reads and writes for the field editors and pictures, with the platform's file
// errors; text files as the system reads and writes them (ANSI, or UTF-8 from other programs).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

// A file larger than this is refused rather than read into memory.
constexpr std::uint64_t kMaxWholeFileBytes = 1ull << 30;

std::vector<std::uint8_t> ReadWholeFile(const QString &path);
// Creates or truncates the file.
void WriteWholeFile(const QString &path, std::span<const std::uint8_t> bytes);
void WriteWholeFile(const QString &path, std::string_view bytes);

// The bytes of a text file that another program may have written, as ANSI text: read as
// TTextFileCheck tells (UTF-8 converted to the code page, the UTF-8 byte-order mark dropped;
// anything else as it is), line ends as they are. Raises EReadError naming the file (Path) for
// UTF-16 and UTF-32 text (UTF-16 without its mark told as what the file "looks like"), for text
// that is not UTF-8 after the UTF-8 mark, and for a character the code page lacks, with its line
// and the character: no character is ever replaced.
std::string TextFileToAnsi(std::string_view bytes, const QString &path);
// ANSI text as the bytes of a file that reads back as the same text: the bytes as they are,
// unless they would read as something else (they happen to be UTF-8 throughout, or begin like a
// UTF-16 byte-order mark); then the text in UTF-8 after the UTF-8 mark.
std::string AnsiToTextFile(std::string_view ansi);

// A text file's lines joined by '\n', read as TextFileToAnsi reads it; lines ended by CR LF, LF
// or CR; a line break at the very end adds no empty line.
QString ReadTextFile(const QString &path);
// Text's lines ('\n' between them), each followed by CR LF, in ANSI written as AnsiToTextFile
// writes it; text holding a character the code page lacks is written whole in UTF-8 after the
// UTF-8 mark instead: no character is ever replaced. Empty text makes an empty file. Text holding
// half of a UTF-16 pair, which no file can hold, raises EWriteError naming the file and the
// character, and nothing is written.
void WriteTextFile(const QString &path, const QString &text);
