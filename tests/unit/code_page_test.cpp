// The ANSI code page (Windows-1252), UTF-8/UTF-16 conversions, case mapping and comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "win/CodePage.h"

namespace {

TEST(CodePageTest, BytesMapToTheirWindows1252CodePoints)
{
    struct Case {
        unsigned char byte;
        char16_t unit;
    } cases[] = {
        {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0x0081},
        {0x82, 0x201A}, {0x83, 0x0192}, {0x85, 0x2026}, {0x88, 0x02C6}, {0x8A, 0x0160},
        {0x8C, 0x0152}, {0x8D, 0x008D}, {0x8E, 0x017D}, {0x8F, 0x008F}, {0x90, 0x0090},
        {0x91, 0x2018}, {0x94, 0x201D}, {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC},
        {0x99, 0x2122}, {0x9C, 0x0153}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0xA0, 0x00A0},
        {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AnsiCharToWide(c.byte), c.unit) << int(c.byte);
        EXPECT_EQ(static_cast<unsigned char>(WideCharToAnsi(c.unit)), c.byte) << int(c.byte);
    }
    // Every byte survives the round trip.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(CodePageTest, WhatTheCodePageLacksBecomesOneQuestionMarkPerCodePoint)
{
    struct Case {
        std::u16string wide;
        std::string ansi;
    } cases[] = {
        {u"\u4E2D\u6587", "??"},
        {u"a\U0001F600b", "a?b"}, // a pair is one code point
        {u"a\xD83D"
         u"b",
         "a?b"},            // unpaired high surrogate
        {u"a\xDE00", "a?"}, // unpaired low surrogate
        {u"\xD83D", "?"},   // high surrogate at the end
        {u"\u0100\u20AC", "?\x80"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WideToAnsi(c.wide), c.ansi);
        EXPECT_EQ(WideToAnsiLength(c.wide), c.ansi.size());
    }
}

TEST(CodePageTest, PrefixForBytesNeverSplitsAPair)
{
    std::u16string text = u"ab\U0001F600c"; // five units, four code points
    struct Case {
        std::size_t maxBytes;
        std::size_t units;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 5}, {100, 5}};
    for (const Case &c : cases)
        EXPECT_EQ(WidePrefixForAnsiBytes(text, c.maxBytes), c.units) << c.maxBytes;
}

TEST(CodePageTest, Utf8Conversions)
{
    EXPECT_EQ(Utf8ToAnsi("Caf\xC3\xA9 \xE2\x82\xAC"), "Caf\xE9 \x80");
    EXPECT_EQ(AnsiToUtf8("Caf\xE9 \x80"), "Caf\xC3\xA9 \xE2\x82\xAC");
    struct Case {
        std::string utf8;
        std::string ansi;
    } malformed[] = {
        {"a\xC3", "a?"},              // cut short
        {"\xC0\xAF", "??"},           // overlong
        {"\xED\xA0\x80", "???"},      // an encoded surrogate
        {"\xF4\x90\x80\x80", "????"}, // above U+10FFFF
        {"\x80x", "?x"},              // stray continuation byte
        {"\xE4\xB8\xAD", "?"},        // well formed, not in the code page
    };
    for (const Case &c : malformed)
        EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);

    EXPECT_EQ(Utf8ToWide("a\xF0\x9F\x98\x80"), u"a\U0001F600");
    EXPECT_EQ(WideToUtf8(u"a\U0001F600"), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(Utf8ToWide("\xFFx"), u"\uFFFDx");
}

TEST(CodePageTest, ExactConversionsNameTheFirstCharacterTheCodePageLacks)
{
    struct Case {
        std::string utf8;
        bool ok;
        std::string ansi;    // when ok
        char32_t unmappable; // when not
    } cases[] = {
        {"", true, "", 0},
        {"plain", true, "plain", 0},
        {"why?", true, "why?", 0}, // a question mark of the text's own is no substitute
        {"S\xC3\xA3o \xE2\x82\xAC \xC2\x81", true, "S\xE3o \x80 \x81", 0},
        {"K\xC3\xB6ln \xE6\x9D\xB1\xE4\xBA\xAC", false, "", 0x6771},
        {"a\xF0\x9F\x98\x80", false, "", 0x1F600},
        {"\xC2\x80", false, "", 0x80}, // a control point the code page has no byte for
        {"\xC4\x80\xE2\x82\xAC", false, "", 0x0100},
        // A substitute already in the text is no character of the code page either.
        {"\xEF\xBF\xBD", false, "", 0xFFFD},
        // Bytes that are not UTF-8 are refused, never replaced.
        {"a\xC3", false, "", 0xFFFD},
        {"\xC0\xAF", false, "", 0xFFFD},
    };
    for (const Case &c : cases) {
        std::string ansi = "old";
        char32_t unmappable = 1;
        EXPECT_EQ(Utf8ToAnsiExact(c.utf8, ansi, unmappable), c.ok) << c.utf8;
        if (c.ok) {
            EXPECT_EQ(ansi, c.ansi) << c.utf8;
        } else {
            EXPECT_EQ(unmappable, c.unmappable) << c.utf8;
        }
        // The same text as UTF-16 gives the same answer.
        const std::u16string wide = Utf8ToWide(c.utf8);
        ansi = "old";
        unmappable = 1;
        EXPECT_EQ(WideToAnsiExact(wide, ansi, unmappable), c.ok) << c.utf8;
        if (c.ok) {
            EXPECT_EQ(ansi, c.ansi) << c.utf8;
        } else {
            EXPECT_EQ(unmappable, c.unmappable) << c.utf8;
        }
    }
    std::string ansi;
    char32_t unmappable = 0;
    EXPECT_FALSE(WideToAnsiExact(u"ab\xD83D", ansi, unmappable));
    EXPECT_EQ(unmappable, 0xD83Du);
    EXPECT_EQ(CodePointName(0x6771), "U+6771");
    EXPECT_EQ(CodePointName(0xE9), "U+00E9");
    EXPECT_EQ(CodePointName(0x1F600), "U+1F600");
}

TEST(CodePageTest, Utf8CheckTakesTextInPieces)
{
    struct Case {
        std::string bytes;
        bool valid;
        bool nonAscii;
    } cases[] = {
        {"", true, false},
        {"plain ASCII, long enough for the eight-byte steps", true, false},
        {"Jos\xC3\xA9", true, true},
        {"\xEF\xBB\xBF", true, true},
        {"\xF0\x9F\x98\x80 and \xE4\xB8\xAD", true, true},
        {"Jos\xE9", false, true},
        {"a\xC3", false, true},            // cut short at the end
        {"\xC0\xAF", false, true},         // overlong
        {"\xE0\x80\xAF", false, true},     // overlong in three bytes
        {"\xED\xA0\x80", false, true},     // an encoded surrogate
        {"\xF4\x90\x80\x80", false, true}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false, true}, // no such lead byte
        {"\x80", false, true},             // a stray continuation byte
        {"\xC3\xA9\xA9", false, true},     // one continuation too many
        {"0123456789\xC3\xA9", true, true},
    };
    for (const Case &c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.bytes.size()}) {
            TUtf8Check check;
            for (std::size_t i = 0; i < c.bytes.size(); i += std::max<std::size_t>(piece, 1))
                check.Feed(std::string_view(c.bytes).substr(i, piece));
            EXPECT_EQ(check.Valid(), c.valid) << c.bytes << ", pieces of " << piece;
            EXPECT_EQ(check.NonAscii(), c.nonAscii) << c.bytes << ", pieces of " << piece;
        }
    }
    // Once wrong, always wrong.
    TUtf8Check check;
    EXPECT_FALSE(check.Feed("\xFF"));
    EXPECT_FALSE(check.Feed("fine"));
    EXPECT_FALSE(check.Valid());
}

TEST(CodePageTest, CaseMappingCoversTheCodePagesLetters)
{
    EXPECT_EQ(AnsiUpperCase("abz\xE0\xE9\xFE\x9A\x9C\x9E\xFF"), "ABZ\xC0\xC9\xDE\x8A\x8C\x8E\x9F");
    EXPECT_EQ(AnsiLowerCase("ABZ\xC0\xC9\xDE\x8A\x8C\x8E\x9F"), "abz\xE0\xE9\xFE\x9A\x9C\x9E\xFF");
    // Multiplication and division signs and sharp s have no other case here.
    EXPECT_EQ(AnsiUpperCase("\xD7\xF7\xDF"), "\xD7\xF7\xDF");
    EXPECT_EQ(AnsiLowerCase("\xD7\xF7\xDF 1_"), "\xD7\xF7\xDF 1_");
}

int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(CodePageTest, ComparisonsIgnoreCaseOnlyInTheTextForms)
{
    struct Case {
        std::string a, b;
        int text; // AnsiCompareText
        int str;  // AnsiCompareStr
    } cases[] = {
        {"abc", "abc", 0, 0},
        {"abc", "ABC", 0, 1}, // the Str form still tells them apart
        {"\xC9mile", "\xE9MILE", 0, 1},
        {"a", "b", -1, -1},
        {"", "a", -1, -1},
        {"abc", "ab", 1, 1},
        {"a\x8A", "A\x9A", 0, 1}, // S caron and s caron
        {std::string("a\0b", 3), std::string("a\0c", 3), -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sign(AnsiCompareText(c.a, c.b)), c.text) << c.a << " / " << c.b;
        EXPECT_EQ(sign(AnsiCompareText(c.b, c.a)), -c.text) << c.a << " / " << c.b;
        if (c.str == 0)
            EXPECT_EQ(AnsiCompareStr(c.a, c.b), 0);
        else
            EXPECT_NE(AnsiCompareStr(c.a, c.b), 0) << c.a << " / " << c.b;
        if (c.str == -1) {
            EXPECT_LT(AnsiCompareStr(c.a, c.b), 0);
        }
    }
    // Letters outside the code page fold too.
    std::u16string one = u"Stra\u00DFe \u0141\u00F3d\u017A";
    std::u16string other = u"STRA\u00DFE \u0142\u00D3D\u0179";
    EXPECT_EQ(WideCompareText(one, other), 0);
    EXPECT_LT(WideCompareStr(u"a", u"b"), 0);
    EXPECT_NE(WideCompareStr(u"a", u"A"), 0);
}

} // namespace
