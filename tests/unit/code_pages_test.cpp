// Text in other Windows code pages: bytes to UTF-16 and a code point back to its bytes, damaged
// sequences, and code pages that cannot be converted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "win/CodePages.h"

namespace {

TEST(CodePages, BytesOfEachCodePageReadAsTheirCharacters)
{
    struct Case {
        int codePage;
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {1252, "caf\xe9 \x80", u"caf\u00e9 \u20ac"},
        {1250, "\xf8\x9e\xe8", u"\u0159\u017e\u010d"},
        {1251, "\xcf\xf0\xe8\xe2\xe5\xf2", u"\u041f\u0440\u0438\u0432\u0435\u0442"},
        {1253, "\xca\xe1\xeb\xe7", u"\u039a\u03b1\u03bb\u03b7"},
        // Shift-JIS: two-byte characters (a second byte may be plain ASCII) and a one-byte
        // half-width katakana.
        {932, "\x93\xfa\x96\x7b\x83\x65\xb1", u"\u65e5\u672c\u30c6\uff71"},
        {65001, "\xe2\x82\xac", u"\u20ac"},
        {10000, "\x8e", u"\u00e9"},
        // A byte the code page leaves undefined, and a lead byte with nothing after it, each
        // give one replacement character, and the rest still reads.
        {1251,
         "a\x98"
         "b",
         u"a\ufffdb"},
        {932, "x\x93", u"x\ufffd"},
    };
    for (const Case &c : cases) {
        std::optional<std::u16string> text = CodePageToWide(c.codePage, c.bytes);
        ASSERT_TRUE(text.has_value()) << c.codePage;
        EXPECT_EQ(*text, c.text) << c.codePage << " " << c.bytes;
    }
}

TEST(CodePages, CharactersGoBackToTheirBytesOrToNothing)
{
    struct Case {
        int codePage;
        char32_t codePoint;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {1252, U'\u00e9', "\xe9"},       {1252, U'\u20ac', "\x80"},
        {1252, U'\u041f', std::nullopt}, {1251, U'\u041f', "\xcf"},
        {1251, U'\u00e9', std::nullopt}, {932, U'\u65e5', "\x93\xfa"},
        {1253, U'\u03a9', "\xd9"},       {932, U'\U0001F600', std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CodePointToCodePage(c.codePage, c.codePoint), c.bytes)
            << c.codePage << " " << static_cast<unsigned>(c.codePoint);
}

TEST(CodePages, CodePagesThatCannotBeConvertedAreSaidSo)
{
    for (int codePage : {0, -5, 4242, 70000}) {
        EXPECT_FALSE(CodePageAvailable(codePage)) << codePage;
        EXPECT_FALSE(CodePageToWide(codePage, "\xcf").has_value()) << codePage;
        EXPECT_FALSE(CodePointToCodePage(codePage, U'\u041f').has_value()) << codePage;
    }
    for (int codePage : {1250, 1251, 1252, 1253, 932, 936, 949, 950, 874, 10000})
        EXPECT_TRUE(CodePageAvailable(codePage)) << codePage;
}

} // namespace
