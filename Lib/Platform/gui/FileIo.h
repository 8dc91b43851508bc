// Whole-file reads and writes for the field editors and pictures, with the platform's file
// errors; text files as the system writes them (ANSI, CR LF after every line).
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

// A text file's lines joined by '\n': ANSI text, lines ended by CR LF, LF or CR; a line break
// at the very end adds no empty line.
QString ReadAnsiTextFile(const QString &path);
// Text's lines ('\n' between them), each followed by CR LF, in ANSI (characters the code page
// lacks become '?'). Empty text makes an empty file.
void WriteAnsiTextFile(const QString &path, const QString &text);
