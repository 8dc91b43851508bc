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
// Text into the code page without a substitute: True with Ansi holding the text when the code
// page has every character of it; otherwise False, with Unmappable the first character it lacks
// (Ansi then holds the text before that character). A malformed UTF-8 sequence counts as U+FFFD,
// an unpaired surrogate as itself.
bool Utf8ToAnsiExact(std::string_view text, std::string &ansi, char32_t &unmappable);
bool WideToAnsiExact(std::u16string_view text, std::string &ansi, char32_t &unmappable);
// How a message names a character: "U+" and at least four upper-case hexadecimal digits.
std::string CodePointName(char32_t codePoint);

// Whether bytes given piece by piece are UTF-8: no malformed, overlong or surrogate sequence, no
// code point beyond U+10FFFF, and no sequence left open at the end. A sequence may straddle two
// pieces.
class TUtf8Check {
public:
    // False once the bytes so far cannot be UTF-8, whatever follows.
    bool Feed(std::string_view bytes);
    // Everything fed is UTF-8 and ends on a whole character.
    bool Valid() const { return !bad_ && pending_ == 0; }
    // A byte above 0x7F was fed.
    bool NonAscii() const { return nonAscii_; }

private:
    bool bad_ = false;
    bool nonAscii_ = false;
    int pending_ = 0; // continuation bytes still to come
    // The range the next continuation byte must fall in (narrower after some lead bytes).
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

// The UTF-8 byte-order mark.
inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// How the system reads a text file that another program may have written (the import, the memo
// and its editors): as UTF-8 when it begins with the UTF-8 byte-order mark, or when it is UTF-8
// throughout and holds a byte above 0x7F (ANSI text with characters above 127 is hardly ever
// UTF-8 by chance; pure ASCII reads the same either way); otherwise as ANSI. UTF-16 and UTF-32
// text, told by its byte-order mark, is neither: the reader refuses it. So is UTF-16 without a
// mark whose first four characters lie below U+0100: each has a zero byte on the same side,
// which text in the code page or in UTF-8 never holds so regularly.
enum class TTextEncoding { Ansi, Utf8, Utf16, Utf32 };

// The encoding of a text file given piece by piece from its start (a mark or a character may
// straddle two pieces).
class TTextFileCheck {
public:
    // False once the encoding is known whatever follows: the rest need not be fed.
    bool Feed(std::string_view bytes);
    // The encoding of what was fed: the whole file, or the part up to where Feed said False.
    TTextEncoding Encoding() const;
    // UTF-16 told by its first characters, without a byte-order mark.
    bool Unmarked() const { return unmarked_; }

private:
    // The encoding the byte-order mark of Start (the file's first bytes) tells; Ansi for none.
    static TTextEncoding MarkOf(std::string_view start);
    // Whether Start's first characters are UTF-16 below U+0100 in either byte order.
    static bool LooksLikeUtf16(std::string_view start);

    // The file's first bytes, until there are enough to tell the marks and UTF-16 without one.
    std::string start_;
    bool started_ = false;
    TTextEncoding marked_ = TTextEncoding::Ansi;
    bool unmarked_ = false;
    TUtf8Check utf8_;
};

// UTF-8 and UTF-16 (malformed input gives U+FFFD per bad unit).
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// Names compared without regard to case by no code page's rules (identifiers, resource, registry
// and user names): only the ASCII letters fold, every other byte stays as it is.
constexpr char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string AsciiUpperCase(std::string_view text);
// A and B the same but for the case of their ASCII letters.
bool SameAsciiText(std::string_view a, std::string_view b);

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
