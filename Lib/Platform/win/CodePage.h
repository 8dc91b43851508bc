// The ANSI code page (Windows-1252): conversions to and from UTF-16 and UTF-8, case mapping and
// comparisons of ANSI and UTF-16 strings in the user's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One ANSI byte as a UTF-16 unit. Every byte maps; the five bytes that Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control characters of the same value.
char16_t AnsiCharToWide(unsigned char c);
// The ANSI byte of a code point, or '?' when the code page has none.
char WideCharToAnsi(char32_t codePoint);

std::u16string AnsiToWide(std::string_view text);

// UTF-16 to ANSI. Each code point gives one byte: a surrogate pair counts as one code point, and
// whatever the code page cannot show (including an unpaired surrogate) becomes '?'.
std::string WideToAnsi(std::u16string_view text);
// Number of bytes WideToAnsi would give.
std::size_t WideToAnsiLength(std::u16string_view text);
// Length in UTF-16 units of the longest prefix of whole code points that converts to at most
// maxBytes bytes; a surrogate pair is never split.
std::size_t WidePrefixForAnsiBytes(std::u16string_view text, std::size_t maxBytes);

// UTF-8 to ANSI and back. A malformed UTF-8 sequence gives one '?' per bad byte.
std::string Utf8ToAnsi(std::string_view text);
std::string AnsiToUtf8(std::string_view text);
// UTF-8 to ANSI with no substitute for what the code page cannot hold: the bytes of the
// characters converted go to Ansi, and the result is how many bytes of Text they took. That is
// Text's size when every character has its byte; otherwise the character at that offset has
// none (or is no well-formed UTF-8 sequence), which the caller reports rather than store '?'.
std::size_t Utf8ToAnsiExact(std::string_view text, std::string &ansi);
// UTF-8 and UTF-16 (malformed input gives U+FFFD per bad unit).
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// Upper and lower case of ANSI text in the user's locale (letters without a case in the code
// page stay as they are).
std::string AnsiUpperCase(std::string_view text);
std::string AnsiLowerCase(std::string_view text);

// Comparisons in the user's locale (its collation, from the environment); negative, zero or
// positive. The Text forms ignore letter case. Without a usable locale the comparison falls back
// to code points (after case folding for the Text forms).
int AnsiCompareStr(std::string_view a, std::string_view b);
int AnsiCompareText(std::string_view a, std::string_view b);
int WideCompareStr(std::u16string_view a, std::u16string_view b);
int WideCompareText(std::u16string_view a, std::u16string_view b);
