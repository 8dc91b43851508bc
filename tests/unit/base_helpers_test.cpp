// The low-level helpers: tick timers, compares, short strings, names and paths, bit arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skllbase.h"
#include "win/Sync.h"

namespace {

// The timer starts 0x100 ticks before the 32-bit tick count wraps, so an interval of 0x200 ends
// past the wrap: 0xFFFFFF00 + 0x200 = 0x1_00000100, kept to 32 bits as 0x100.
TEST(TickTimer, ExpiryAcrossTheWrap)
{
    win::ScopedTickCount tick(0xFFFFFF00u);
    TskTickTimer timer;
    StartTickTimer(timer, 0x200);
    EXPECT_EQ(timer.StartTick, 0xFFFFFF00u);
    EXPECT_EQ(timer.ExpireTick, 0x00000100u);
    EXPECT_FALSE(timer.Infinite);

    // The cases check that a tick counts as unexpired only inside the half-open window from
    // StartTick up to ExpireTick. 0x10 is numerically below the start, yet only 0x110 ticks have
    // passed, so it is not expired; 0x100 is the expiry itself, and 0xFFFFFE00 lies before the
    // start, so both read as expired.
    const struct {
        std::uint32_t now;
        bool expired;
    } cases[] = {{0xFFFFFF00u, false}, {0xFFFFFFF0u, false}, {0x00000010u, false},
                 {0x000000FFu, false}, {0x00000100u, true},  {0x00000200u, true},
                 {0xFFFFFE00u, true}};
    for (const auto &c : cases) {
        tick.Set(c.now);
        EXPECT_EQ(TickTimerExpired(timer), c.expired) << std::hex << c.now;
    }
}

TEST(TickTimer, WithoutWrapAndClamping)
{
    win::ScopedTickCount tick(1000);
    TskTickTimer timer;
    StartTickTimer(timer, 50);
    // A tick one below the start lies outside the window and reads as expired. 1049 is the last
    // unexpired tick, and 1050 = 1000 + 50 is the first expired one.
    tick.Set(999);
    EXPECT_TRUE(TickTimerExpired(timer));
    tick.Set(1049);
    EXPECT_FALSE(TickTimerExpired(timer));
    tick.Set(1050);
    EXPECT_TRUE(TickTimerExpired(timer));

    const struct {
        std::int32_t timeout;
        std::uint32_t interval;
    } clamps[] = {{0, 1}, {-5, 1}, {5000000, 3600000}, {3600000, 3600000}, {7, 7}};
    for (const auto &c : clamps) {
        StartTickTimer(timer, c.timeout);
        // The interval is checked as a difference because both ticks move with the current tick,
        // which is still 1050 here.
        EXPECT_EQ(timer.ExpireTick - timer.StartTick, c.interval) << c.timeout;
    }

    // Only -1 means infinite. Both ticks stay zero, and no tick value expires the timer, not even
    // the largest.
    StartTickTimer(timer, -1);
    EXPECT_TRUE(timer.Infinite);
    EXPECT_EQ(timer.StartTick, 0u);
    EXPECT_EQ(timer.ExpireTick, 0u);
    tick.Set(0xFFFFFFFFu);
    EXPECT_FALSE(TickTimerExpired(timer));
}

// Each typed compare returns -1, 0 or 1 judged in its own type. So 200 against 100 as bytes gives
// 1, while -100 against 100 as short ints gives -1.
TEST(Compare, TypedThreeWay)
{
    EXPECT_EQ(CompareByte(200, 100), 1);
    EXPECT_EQ(CompareShortInt(-100, 100), -1);
    EXPECT_EQ(CompareWord(65535, 1), 1);
    EXPECT_EQ(CompareSmallInt(-1, 1), -1);
    EXPECT_EQ(CompareCardinal(0xFFFFFFFFu, 1), 1);
    EXPECT_EQ(CompareInteger(-1, 1), -1);
    EXPECT_EQ(CompareInteger(7, 7), 0);
    // CompareUInt64 takes each value as two 32-bit halves compared unsigned, and the low halves
    // matter only when the high ones tie. In the first call the side with the larger low half
    // still loses, and in the second a high half of 0x80000000 ranks above 0x7FFFFFFF.
    EXPECT_EQ(CompareUInt64(0xFFFFFFFFu, 0, 0, 1), -1);
    EXPECT_EQ(CompareUInt64(0, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu), 1);
    EXPECT_EQ(CompareUInt64(5, 9, 5, 9), 0);

    // Bytes are compared unsigned, so 0x80 is above 0x7F. Counts of 2 or 0 stop before the
    // differing byte and give 0.
    const unsigned char a[] = {1, 2, 0x80};
    const unsigned char b[] = {1, 2, 0x7F};
    EXPECT_EQ(CompareBytes(a, b, 3), 1);
    EXPECT_EQ(CompareBytes(a, b, 2), 0);
    EXPECT_EQ(CompareBytes(a, b, 0), 0);
}

// maxLen bounds how many characters are compared, so "ABC" and "ABD" tie at 2, and a proper prefix
// sorts first. Case folding leaves non-letters alone: '{' (0x7B) stays above '[' (0x5B). Bytes
// above 0x7F compare unsigned and are not folded, so 0xE9 stays above 0xC9 even without case.
TEST(Compare, ShortStrings)
{
    const struct {
        const char *s1;
        const char *s2;
        int maxLen;
        bool noCase;
        int expected;
    } cases[] = {
        {"ABC", "ABD", 2, false, 0},    {"AB", "ABC", 255, false, -1}, {"abc", "ABC", 255, true, 0},
        {"{", "[", 255, true, 1},       {"abc", "ABC", 255, false, 1}, {"\xE9", "e", 255, false, 1},
        {"\xE9", "\xC9", 255, true, 1}, {"", "", 255, false, 0},       {"x", "", 0, false, 0},
    };
    for (const auto &c : cases) {
        int got = c.noCase ? CompareShortStrNoCase(c.s1, c.s2, c.maxLen)
                           : CompareShortStr(c.s1, c.s2, c.maxLen);
        EXPECT_EQ(got, c.expected) << c.s1 << " / " << c.s2 << " / " << c.maxLen;
    }
}

// ClampInt keeps both bounds inclusive, and ApplyAscending negates a compare result when false.
// ValueOrDefault replaces only zero, so a negative value is kept.
TEST(Arithmetic, SmallHelpers)
{
    EXPECT_EQ(IntMin(-3, 2), -3);
    EXPECT_EQ(IntMax(-3, 2), 2);
    EXPECT_EQ(ClampInt(5, 10, 20), 10);
    EXPECT_EQ(ClampInt(10, 10, 20), 10);
    EXPECT_EQ(ClampInt(25, 10, 20), 20);
    EXPECT_EQ(ClampInt(15, 10, 20), 15);
    EXPECT_EQ(ApplyAscending(true, -1), -1);
    EXPECT_EQ(ApplyAscending(false, -1), 1);
    EXPECT_EQ(ValueOrDefault(0, 9), 9);
    EXPECT_EQ(ValueOrDefault(-4, 9), -4);
}

// TskNetName holds 31 characters, and appending stops at that capacity instead of writing into the
// guard bytes after it. "server" (6) plus 25 of the 40 x's fills 31, so the later 'y' is dropped.
TEST(ShortString, AppendCutsToTheDestinationsCapacity)
{
    // A 31-character name followed by guard bytes that must survive.
    struct {
        TskNetName name;
        unsigned char guard[8];
    } box;
    std::memset(box.guard, 0xEE, sizeof box.guard);
    box.name.Assign("server");
    ShStrAppend(box.name, std::string(40, 'x'));
    EXPECT_EQ(box.name.Length(), 31u);
    EXPECT_EQ(box.name.View(), "server" + std::string(25, 'x'));
    ShStrAppendChar(box.name, 'y');
    EXPECT_EQ(box.name.Length(), 31u);
    for (unsigned char g : box.guard)
        EXPECT_EQ(g, 0xEE);

    TskNetAddress address("name");
    ShStrAppendChar(address, '@');
    ShStrAppend(address, "127.0.0.1");
    EXPECT_EQ(address.View(), "name@127.0.0.1");

    // The raw form: capacity 4 after the length byte.
    unsigned char raw[1 + 4 + 1] = {0};
    raw[5] = 0xEE;
    ShStrAppend(raw, 4, "abcdef");
    EXPECT_EQ(ShStrView(raw), "abcd");
    EXPECT_EQ(raw[5], 0xEE);

    // A length byte from outside that claims more than the capacity reads only the capacity.
    TskNetName bad;
    bad.Bytes[0] = 200;
    EXPECT_EQ(bad.Length(), 31u);
}

TEST(ShortString, PooledCopies)
{
    // An empty text yields the shared empty string instead of a fresh copy. ShStrFree resets the
    // caller's pointer to nullptr whichever kind it was given.
    TskPShortString empty = ShStrNew("");
    EXPECT_TRUE(ShStrIsSharedEmpty(empty));
    EXPECT_EQ(ShStrView(empty), "");
    ShStrFree(empty);
    EXPECT_EQ(empty, nullptr);

    TskPShortString p = ShStrNew("CUSTOMER");
    // The copy is a length byte followed by the text.
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(std::memcmp(p + 1, "CUSTOMER", 9), 0); // the NUL after the text included
    ShStrFree(p);
    EXPECT_EQ(p, nullptr);

    // Text longer than 255 is cut to 255 because the length is one byte, and the NUL still sits at
    // index 256 = 1 + 255.
    TskPShortString longCopy = ShStrNew(std::string(300, 'q'));
    EXPECT_EQ(ShStrView(longCopy), std::string(255, 'q'));
    EXPECT_EQ(longCopy[256], 0);
    ShStrFree(longCopy);

    TskPShortString nil = nullptr;
    ShStrFree(nil); // nothing to free
}

TEST(ShortString, ConversionsFromAndToNulTerminatedText)
{
    TskShortStr s;
    // A null source gives empty text. Longer text is cut to the destination's capacity: 255 for
    // TskShortStr, 31 for TskNetName.
    PCharToShStr(nullptr, s);
    EXPECT_EQ(s.View(), "");
    std::string longText(300, 'k');
    PCharToShStr(longText.c_str(), s);
    EXPECT_EQ(s.Length(), 255u);
    TskNetName n;
    PCharToShStr(longText.c_str(), n);
    EXPECT_EQ(n.Length(), 31u);

    // At most the given count is copied, copying stops early at the NUL ("ab" with 10 gives "ab"),
    // and a negative count gives empty text.
    PCharToShStrLen(nullptr, 10, s);
    EXPECT_EQ(s.View(), "");
    PCharToShStrLen("abcdef", 3, s);
    EXPECT_EQ(s.View(), "abc");
    PCharToShStrLen("ab", 10, s);
    EXPECT_EQ(s.View(), "ab");
    PCharToShStrLen("abc", -1, s);
    EXPECT_EQ(s.View(), "");

    // ShStrToPChar writes at most size - 1 characters plus a NUL, so size 4 gives "abc" and out[4]
    // keeps its 'Z'. A null destination comes back as null.
    char out[6];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(ShStrToPChar(out, 4, "abcdef"), out);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'Z');
    EXPECT_EQ(ShStrToPChar(nullptr, 4, "abc"), nullptr);

    // Only trailing spaces are removed, so the tab stops the trim and "name \t" remains. All-blank
    // input becomes empty.
    ShStrTrimRight("name \t  ", s);
    EXPECT_EQ(s.View(), "name \t");
    ShStrTrimRight("    ", s);
    EXPECT_EQ(s.View(), "");
}

TEST(Names, ExtensionAndSeparatorPositions)
{
    // FindExtAndPathSep gives 1-based positions. sep is the last backslash, or 0 if there is none.
    // dot is the last '.' after it, or length + 1 when there is none. In "C:\A.B\TABLE" the
    // separator is at 7, and since the dot in A.B lies before it, dot = 12 + 1 = 13. The table
    // name is the text between the two positions.
    const struct {
        const char *path;
        int dot;
        int sep;
        const char *table;
    } cases[] = {
        {"C:\\A.B\\TABLE", 13, 7, "TABLE"},
        {"TABLE.SK2", 6, 0, "TABLE"},
        {"C:\\DATA\\CUSTOMER.SK2", 17, 8, "CUSTOMER"},
        {"A.B.C", 4, 0, "A.B"},
        {"", 1, 0, ""},
        {"DIR\\", 5, 4, ""},
    };
    for (const auto &c : cases) {
        int dot = -1, sep = -1;
        FindExtAndPathSep(c.path, dot, sep);
        EXPECT_EQ(dot, c.dot) << c.path;
        EXPECT_EQ(sep, c.sep) << c.path;
        EXPECT_EQ(ExtractTableName(c.path), c.table) << c.path;
    }
    std::string forty(40, 'N');
    TskNetName name;
    // Written into a TskNetName, the 40-character table name is cut to 31.
    ExtractTableName("X:\\" + forty + ".SK2", name);
    EXPECT_EQ(name.View(), std::string(31, 'N'));
}

TEST(Names, Validators)
{
    // A name is refused when it is empty, longer than the given maximum, or contains any listed
    // character, the dot among them.
    EXPECT_FALSE(IsValidName("", 31));
    EXPECT_FALSE(IsValidName("a.b", 31));
    EXPECT_TRUE(IsValidName("CUSTOMER", 31));
    EXPECT_FALSE(IsValidName("ABCD", 3));
    for (char c : std::string("\"*./:<>?\\|"))
        EXPECT_FALSE(IsValidName(std::string("a") + c, 31)) << c;
    EXPECT_TRUE(IsValidExtension("SK2"));
    EXPECT_FALSE(IsValidExtension(""));
    EXPECT_FALSE(IsValidExtension("a*"));

    // A drive colon, a backslash, or exactly "." or ".." marks a name as a path; "..." does not.
    EXPECT_TRUE(IsPathLikeName("C:"));
    EXPECT_TRUE(IsPathLikeName("dir\\x"));
    EXPECT_TRUE(IsPathLikeName("."));
    EXPECT_TRUE(IsPathLikeName(".."));
    EXPECT_FALSE(IsPathLikeName("..."));
    EXPECT_FALSE(IsPathLikeName("ALIAS"));

    // The cases accept the powers of two from 4096 through 65536 and reject values below, between
    // and above them.
    for (std::int64_t size : {4096, 8192, 16384, 32768, 65536})
        EXPECT_TRUE(IsValidBlockSize(size)) << size;
    for (std::int64_t size : {0, 2048, 4097, 65537, 131072})
        EXPECT_FALSE(IsValidBlockSize(size)) << size;

    // Key lengths from 1 to 1024 are accepted.
    EXPECT_FALSE(IsValidKeyLength(0));
    EXPECT_TRUE(IsValidKeyLength(1));
    EXPECT_TRUE(IsValidKeyLength(1024));
    EXPECT_FALSE(IsValidKeyLength(1025));
    EXPECT_TRUE(IsValidKeyLength(65536 + 5)); // taken as unsigned 16-bit: 5
}

// Bit n lives in byte n / 8 under mask 1 << (n % 8). So bit 9 is 0x02 in byte 1, and bit 23 is
// 0x80 in byte 2.
TEST(Bits, SetClearTestAndSetAll)
{
    unsigned char bits[3] = {0, 0, 0};
    BitSet(bits, 0);
    BitSet(bits, 9);
    BitSet(bits, 23);
    EXPECT_EQ(bits[0], 0x01);
    EXPECT_EQ(bits[1], 0x02);
    EXPECT_EQ(bits[2], 0x80);
    EXPECT_TRUE(BitIsSet(bits, 9));
    EXPECT_FALSE(BitIsSet(bits, 8));
    BitClear(bits, 9);
    EXPECT_EQ(bits[1], 0x00);

    unsigned char all[3] = {0, 0, 0};
    // BitSetAll fills whole bytes for the given bit count. Nine bits need two bytes, both set to
    // 0xFF, and the third is left as it was.
    BitSetAll(all, 9);
    EXPECT_EQ(all[0], 0xFF);
    EXPECT_EQ(all[1], 0xFF);
    EXPECT_EQ(all[2], 0x00);
}

} // namespace
