// Windows-1252 tables of our own, UTF-8/UTF-16 conversions and comparisons in the user's locale.
#include "CodePage.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <wchar.h>

namespace {

// Bytes 0x80 to 0x9F; every other byte is the code point of the same value. The five bytes the
// code page leaves undefined keep their own value, so every byte survives a round trip.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98-9F
};

// The Unicode replacement character, given for every malformed UTF-8 sequence.
constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Decodes the code point at text[i] and advances i; an unpaired surrogate gives itself.
char32_t nextWide(std::u16string_view text, std::size_t &i)
{
    char16_t u = text[i++];
    if (isHighSurrogate(u) && i < text.size() && isLowSurrogate(text[i])) {
        char16_t low = text[i++];
        // A surrogate pair combines into one code point. For example, D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
    }
    return u;
}

// Decodes one UTF-8 sequence at text[i] and advances i past it; a malformed sequence gives
// kReplacement and advances by one byte.
char32_t nextUtf8(std::string_view text, std::size_t &i)
{
    // Bytes are read unsigned so that lead-byte masks work for 0x80 and above.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    char32_t cp;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        // A stray continuation byte, or a lead of 0xF8 and above, is malformed.
        ++i;
        return kReplacement;
    }
    // The sequence runs past the end of the text.
    if (text.size() - i < length) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            // Advancing by one byte, not by the sequence length, lets the next byte be decoded
            // afresh. It may start a valid sequence of its own.
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, such as C0 80 decoding to 0 below the minimum of 0x80, as well as
    // values past U+10FFFF and surrogates.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += length;
    return cp;
}

void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Code points from 0x10000 up take four bytes. Callers only pass values up to 0x10FFFF.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendWide(std::u16string &out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // For example, 0x1F600 becomes 0xF600, which splits into D83D and DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Letter case within the code page: the Latin-1 letters, plus the five letter pairs and the
// capital of y-diaeresis that live in 0x80-0x9F.
unsigned char upperAnsi(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 0x20);
    // Skips 0xF7, which in Latin-1 is the division sign and has no case.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<unsigned char>(c - 0x20);
    switch (c) {
    case 0x9A:
        return 0x8A; // s caron
    case 0x9C:
        return 0x8C; // oe
    case 0x9E:
        return 0x8E; // z caron
    case 0xFF:
        return 0x9F; // y diaeresis
    default:
        return c;
    }
}

unsigned char lowerAnsi(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c + 0x20);
    // Skips 0xD7, the multiplication sign. 0xDF is outside the range and keeps its own value.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return static_cast<unsigned char>(c + 0x20);
    switch (c) {
    case 0x8A:
        return 0x9A;
    case 0x8C:
        return 0x9C;
    case 0x8E:
        return 0x9E;
    case 0x9F:
        return 0xFF;
    default:
        return c;
    }
}

// The user's locale from the environment, made once; nil when the environment names a locale
// that is not installed.
locale_t userLocale()
{
    // newlocale with "" reads LC_ALL and LANG. The static is built once on first use and kept for
    // the program's life.
    static const locale_t locale = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    return locale;
}

// Case folding beyond the code page needs full Unicode case data, which the "C" locale lacks;
// the built-in C.UTF-8 locale has it whatever the user's settings.
locale_t foldLocale()
{
    static const locale_t locale = [] {
        locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return utf8 != nullptr ? utf8 : userLocale();
    }();
    return locale;
}

char32_t foldCase(char32_t cp)
{
    // Characters the code page holds fold through its own tables, converting to a byte and back.
    // WideCharToAnsi also returns '?' for characters it lacks, so a real '?' is told apart by its
    // code point.
    char c = WideCharToAnsi(cp);
    if (c != '?' || cp == U'?')
        return AnsiCharToWide(lowerAnsi(static_cast<unsigned char>(c)));
    locale_t locale = foldLocale();
    if (locale != nullptr)
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    return cp;
}

std::wstring toCodePoints(std::u16string_view text, bool fold)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = nextWide(text, i);
        // Folding is done per code point, so a surrogate pair is folded as one character.
        out += static_cast<wchar_t>(fold ? foldCase(cp) : cp);
    }
    return out;
}

int sign(int v)
{
    return (v > 0) - (v < 0);
}

int compareCodePoints(const std::wstring &a, const std::wstring &b)
{
    // Compares by raw wchar_t values, then reduces the result to -1, 0 or 1.
    int r = a.compare(b);
    return sign(r);
}

int collate(std::u16string_view a, std::u16string_view b, bool ignoreCase)
{
    // Both sides are folded before collating, so case-insensitive comparison never depends on the
    // locale's own case rules.
    std::wstring wa = toCodePoints(a, ignoreCase);
    std::wstring wb = toCodePoints(b, ignoreCase);
    locale_t locale = userLocale();
    // Without an installed user locale, only the code-point order is used.
    if (locale != nullptr) {
        // wcscoll stops at a NUL; the code-point comparison below settles what it cannot see.
        int r = sign(wcscoll_l(wa.c_str(), wb.c_str(), locale));
        if (r != 0)
            return r;
    }
    return compareCodePoints(wa, wb);
}

} // namespace

char16_t AnsiCharToWide(unsigned char c)
{
    // Only 0x80 to 0x9F need the table. Every other byte is its own code point.
    if (c >= 0x80 && c <= 0x9F)
        return kHighControls[c - 0x80];
    return c;
}

char WideCharToAnsi(char32_t codePoint)
{
    // Code points below 0x80 and from 0xA0 to 0xFF map to the byte of the same value. Others need
    // a search of the 32 table entries.
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return static_cast<char>(codePoint);
    for (int i = 0; i < 32; ++i)
        if (kHighControls[i] == codePoint)
            return static_cast<char>(0x80 + i);
    // A character the code page lacks becomes '?'.
    return '?';
}

std::u16string AnsiToWide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char c : text)
        out += AnsiCharToWide(static_cast<unsigned char>(c));
    return out;
}

std::string WideToAnsi(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A surrogate pair is one code point and yields one byte.
        out += WideCharToAnsi(nextWide(text, i));
    }
    return out;
}

std::size_t WideToAnsiLength(std::u16string_view text)
{
    std::size_t length = 0;
    // Each code point becomes exactly one byte, so the Ansi length equals the code-point count.
    for (std::size_t i = 0; i < text.size(); ++length)
        nextWide(text, i);
    return length;
}

std::size_t WidePrefixForAnsiBytes(std::u16string_view text, std::size_t maxBytes)
{
    std::size_t i = 0;
    // Returns the count of UTF-16 units covering at most maxBytes Ansi bytes, never splitting a
    // pair. For "a" followed by a pair, maxBytes 1 gives 1 and maxBytes 2 gives 3.
    for (std::size_t bytes = 0; i < text.size() && bytes < maxBytes; ++bytes)
        nextWide(text, i);
    return i;
}

std::string Utf8ToAnsi(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Malformed sequences decode as U+FFFD, which then becomes '?'.
    for (std::size_t i = 0; i < text.size();)
        out += WideCharToAnsi(nextUtf8(text, i));
    return out;
}

namespace {

// The code page's byte for a code point, or False when it has none.
bool ansiByteOf(char32_t codePoint, char &byte)
{
    byte = WideCharToAnsi(codePoint);
    // The code-point check keeps a real '?' from reading as a failure.
    return byte != '?' || codePoint == U'?';
}

} // namespace

namespace {

// Text decoded by Next (nextUtf8 or nextWide) into Ansi, stopping at the first character the code
// page lacks (Unmappable).
template <class Text, class Next>
bool toAnsiExact(Text text, Next next, std::string &ansi, char32_t &unmappable)
{
    ansi.clear();
    ansi.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next(text, i);
        char byte = 0;
        if (!ansiByteOf(cp, byte)) {
            // On failure, ansi holds the text converted so far. On success, unmappable is not
            // written.
            unmappable = cp;
            return false;
        }
        ansi += byte;
    }
    return true;
}

} // namespace

bool Utf8ToAnsiExact(std::string_view text, std::string &ansi, char32_t &unmappable)
{
    // A malformed sequence decodes as the replacement character, which the code page lacks.
    return toAnsiExact(text, nextUtf8, ansi, unmappable);
}

bool WideToAnsiExact(std::u16string_view text, std::string &ansi, char32_t &unmappable)
{
    return toAnsiExact(text, nextWide, ansi, unmappable);
}

std::string CodePointName(char32_t codePoint)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    // Writes at least four hex digits, more when needed: 0xE9 gives "U+00E9" and 0x1F600 gives
    // "U+1F600".
    for (char32_t rest = codePoint; rest != 0 || digits.size() < 4; rest >>= 4)
        digits.insert(digits.begin(), kDigits[rest & 0xF]);
    return "U+" + digits;
}

bool TUtf8Check::Feed(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const unsigned char *const end = p + bytes.size();
    // pending_, low_ and high_ survive between calls, so a sequence split across chunks is checked
    // as one. Once bad_ is set, later bytes are ignored.
    while (p != end && !bad_) {
        if (pending_ == 0) {
            // Runs of ASCII go eight bytes at a time.
            while (end - p >= 8) {
                std::uint64_t word;
                // memcpy reads the eight bytes without needing an aligned address. Any set top bit
                // drops out to the byte-by-byte path.
                std::memcpy(&word, p, sizeof word);
                if ((word & 0x8080808080808080ull) != 0)
                    break;
                p += 8;
            }
            if (p == end)
                break;
            const unsigned char lead = *p++;
            if (lead < 0x80)
                continue;
            nonAscii_ = true;
            low_ = 0x80;
            high_ = 0xBF;
            // 0xC0 and 0xC1 are refused here, because they could only begin overlong two-byte
            // forms.
            if (lead >= 0xC2 && lead <= 0xDF) {
                pending_ = 1;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                pending_ = 2;
                // No overlong form, no surrogate.
                if (lead == 0xE0)
                    low_ = 0xA0;
                else if (lead == 0xED)
                    high_ = 0x9F;
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                pending_ = 3;
                // No overlong form, nothing beyond U+10FFFF.
                if (lead == 0xF0)
                    low_ = 0x90;
                else if (lead == 0xF4)
                    high_ = 0x8F;
            } else {
                bad_ = true;
            }
            continue;
        }
        const unsigned char next = *p++;
        // The narrowed range applies only to the first continuation byte. Later ones take the full
        // 0x80 to 0xBF again.
        if (next < low_ || next > high_) {
            bad_ = true;
            break;
        }
        --pending_;
        low_ = 0x80;
        high_ = 0xBF;
    }
    return !bad_;
}

namespace {

// The characters whose bytes tell UTF-16 without its byte-order mark.
constexpr std::size_t kUtf16Probe = 4;

} // namespace

bool TTextFileCheck::LooksLikeUtf16(std::string_view start)
{
    // Needs the full eight bytes, four 16-bit units.
    if (start.size() < 2 * kUtf16Probe)
        return false;
    for (const bool lowFirst : {true, false}) {
        // Each unit must have a zero high byte and a non-zero low byte, as ASCII-range text has in
        // UTF-16. Both byte orders are tried.
        bool all = true;
        for (std::size_t i = 0; i < kUtf16Probe && all; ++i) {
            const char low = start[2 * i + (lowFirst ? 0 : 1)];
            const char high = start[2 * i + (lowFirst ? 1 : 0)];
            all = low != 0 && high == 0;
        }
        if (all)
            return true;
    }
    return false;
}

TTextEncoding TTextFileCheck::MarkOf(std::string_view start)
{
    const auto at = [&](std::size_t i) {
        // Past the end it gives 0x100, which no byte equals, so a short start never matches a
        // mark.
        return i < start.size() ? static_cast<unsigned char>(start[i]) : 0x100u;
    };
    if (start.starts_with(kUtf8Mark))
        return TTextEncoding::Utf8;
    // UTF-32 little-endian starts with the same FF FE as UTF-16, so it is tested first.
    if ((at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) ||
        (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF))
        return TTextEncoding::Utf32;
    if ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))
        return TTextEncoding::Utf16;
    return TTextEncoding::Ansi;
}

bool TTextFileCheck::Feed(std::string_view bytes)
{
    if (!started_) {
        // Buffers up to the first eight bytes before deciding anything. Returning true asks for
        // more bytes.
        const std::size_t take =
            std::min<std::size_t>(2 * kUtf16Probe - start_.size(), bytes.size());
        start_.append(bytes.substr(0, take));
        if (start_.size() < 2 * kUtf16Probe)
            return true;
        started_ = true;
        marked_ = MarkOf(start_);
        if (marked_ == TTextEncoding::Ansi && LooksLikeUtf16(start_)) {
            marked_ = TTextEncoding::Utf16;
            unmarked_ = true;
        }
        // False means the encoding is settled by a mark or by the unmarked UTF-16 pattern, so no
        // more bytes are needed.
        if (marked_ != TTextEncoding::Ansi)
            return false;
        utf8_.Feed(start_);
        // The buffered bytes were fed just above, so they are skipped here and not checked twice.
        bytes.remove_prefix(take);
    }
    return utf8_.Feed(bytes);
}

TTextEncoding TTextFileCheck::Encoding() const
{
    if (!started_) {
        // A file too short to be told UTF-16 without a mark.
        const TTextEncoding marked = MarkOf(start_);
        if (marked != TTextEncoding::Ansi)
            return marked;
        // A fresh checker is used, so this const call leaves the member state alone.
        TUtf8Check utf8;
        utf8.Feed(start_);
        // Pure ASCII counts as Ansi, and only valid UTF-8 with at least one non-ASCII byte counts
        // as UTF-8.
        return utf8.Valid() && utf8.NonAscii() ? TTextEncoding::Utf8 : TTextEncoding::Ansi;
    }
    if (marked_ != TTextEncoding::Ansi)
        return marked_;
    return utf8_.Valid() && utf8_.NonAscii() ? TTextEncoding::Utf8 : TTextEncoding::Ansi;
}

std::string AnsiToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Every byte maps to a code point, so the output is valid UTF-8 of one to three bytes per
    // character.
    for (char c : text)
        appendUtf8(out, AnsiCharToWide(static_cast<unsigned char>(c)));
    return out;
}

std::u16string Utf8ToWide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        appendWide(out, nextUtf8(text, i));
    return out;
}

std::string WideToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = nextWide(text, i);
        // A lone surrogate cannot be written in UTF-8, so it becomes U+FFFD.
        appendUtf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? kReplacement : cp);
    }
    return out;
}

std::string AsciiUpperCase(std::string_view text)
{
    std::string result(text);
    for (char &c : result)
        c = AsciiUpper(c);
    return result;
}

bool SameAsciiText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Sizes are compared first, and each character goes through AsciiUpper.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

std::string AnsiUpperCase(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(upperAnsi(static_cast<unsigned char>(c)));
    return out;
}

std::string AnsiLowerCase(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(lowerAnsi(static_cast<unsigned char>(c)));
    return out;
}

int AnsiCompareStr(std::string_view a, std::string_view b)
{
    // Ansi text is widened so that both Ansi and wide comparisons share the same collation. The
    // result is -1, 0 or 1.
    return collate(AnsiToWide(a), AnsiToWide(b), false);
}

int AnsiCompareText(std::string_view a, std::string_view b)
{
    return collate(AnsiToWide(a), AnsiToWide(b), true);
}

int WideCompareStr(std::u16string_view a, std::u16string_view b)
{
    return collate(a, b, false);
}

int WideCompareText(std::u16string_view a, std::u16string_view b)
{
    return collate(a, b, true);
}
