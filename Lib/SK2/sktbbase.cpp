// Field comparison and key-part comparisons.
#include "sktbbase.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "skllexcp.h"
#include "sksrbase.h"
#include "win/CodePage.h"

namespace {

constexpr TskResult kCannotCompareBlobs = 178; // SK_SERVER_STRINGS
constexpr TskResult kUnknownFieldType = 325;   // SK_GENERAL_STRINGS

// memcpy reads fields that record layout leaves unaligned.
template <class T> T load(const void *p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Uses only <, so two float or double values that are unordered (NaN) give 0.
template <class T> int order(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

std::uint32_t limitOf(const TskCompareInfo &info)
{
    return info.PartialLength != 0 ? info.PartialLength : info.Length;
}

int applyAscending(const TskCompareInfo &info, int cmp)
{
    return info.Ascend ? cmp : -cmp;
}

// Only ASCII letters fold; bytes of 128 and above compare unchanged.
unsigned char foldAscii(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// A length-prefixed string's characters, cut to Limit.
std::string_view shortStr(const void *key, std::uint32_t limit)
{
    const auto *bytes = static_cast<const char *>(key);
    // Example: a length byte of 10 with limit 4 gives the first 4 characters.
    std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(bytes[0]), limit);
    return {bytes + 1, length};
}

// A NUL-terminated string's characters, at most Limit of them.
std::string_view nullStr(const void *key, std::uint32_t limit)
{
    const auto *chars = static_cast<const char *>(key);
    // Searches for the NUL only within limit, so an unterminated field is read as exactly limit
    // characters.
    const void *nul = std::memchr(chars, 0, limit);
    std::size_t length = nul ? static_cast<const char *>(nul) - chars : limit;
    return {chars, length};
}

// A NUL-terminated UTF-16 text, at most Limit units; units are read byte-wise since record
// fields carry no alignment.
std::u16string wideStr(const void *key, std::uint32_t limit)
{
    const auto *bytes = static_cast<const std::uint8_t *>(key);
    std::u16string text;
    for (std::uint32_t i = 0; i < limit; ++i) {
        // Little-endian units, read byte-wise so no alignment is assumed.
        char16_t unit = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

int compareShortStr(std::string_view a, std::string_view b, bool noCase)
{
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (noCase) {
            ca = foldAscii(ca);
            cb = foldAscii(cb);
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // A common prefix puts the shorter string first: "AB" before "ABC".
    return order(a.size(), b.size());
}

// The 80-bit extended format: 64-bit significand with an explicit integer bit, 15-bit biased
// exponent and the sign in the top bit of the last two bytes. Ordered without converting, so
// values that a double cannot tell apart still order correctly; a NaN is unordered (0).
int compareExtended(const void *p1, const void *p2)
{
    const auto *a = static_cast<const std::uint8_t *>(p1);
    const auto *b = static_cast<const std::uint8_t *>(p2);
    std::uint64_t mantA = load<std::uint64_t>(a);
    std::uint64_t mantB = load<std::uint64_t>(b);
    std::uint16_t seA = static_cast<std::uint16_t>(a[8] | a[9] << 8);
    std::uint16_t seB = static_cast<std::uint16_t>(b[8] | b[9] << 8);
    std::uint16_t expA = seA & 0x7FFF;
    std::uint16_t expB = seB & 0x7FFF;
    constexpr std::uint64_t kFraction = 0x7FFFFFFFFFFFFFFFull;
    // Exponent all ones with a nonzero fraction (integer bit ignored) is a NaN; an infinity has
    // fraction 0 and still orders above every finite value.
    if ((expA == 0x7FFF && (mantA & kFraction) != 0) ||
        (expB == 0x7FFF && (mantB & kFraction) != 0))
        return 0;
    // A zero significand counts as zero whatever its exponent or sign, so +0 and -0 are equal.
    bool zeroA = mantA == 0;
    bool zeroB = mantB == 0;
    if (zeroA && zeroB)
        return 0;
    bool negA = !zeroA && (seA & 0x8000);
    bool negB = !zeroB && (seB & 0x8000);
    if (negA != negB)
        return negA ? -1 : 1;
    // Same sign: order the magnitudes (a zero has the smallest).
    int magnitude;
    if (zeroA || zeroB)
        magnitude = zeroA ? -1 : 1;
    else if (expA != expB)
        magnitude = expA < expB ? -1 : 1;
    else
        magnitude = order(mantA, mantB);
    // For negative values the larger magnitude is the smaller number.
    return negA ? -magnitude : magnitude;
}

} // namespace

int KeyCompareBytes(const void *key1, const void *key2, const TskCompareInfo &info)
{
    std::uint32_t limit = limitOf(info);
    // A zero limit compares nothing and gives equal; sign reduces memcmp's result to -1, 0 or 1.
    int cmp = limit == 0 ? 0 : std::memcmp(key1, key2, limit);
    return applyAscending(info, sign(cmp));
}

int KeyCompareShortStr(const void *key1, const void *key2, const TskCompareInfo &info)
{
    std::uint32_t limit = limitOf(info);
    int cmp = compareShortStr(shortStr(key1, limit), shortStr(key2, limit), info.NoCase);
    return applyAscending(info, cmp);
}

int KeyCompareNullStr(const void *key1, const void *key2, const TskCompareInfo &info)
{
    std::uint32_t limit = limitOf(info);
    const auto *a = static_cast<const unsigned char *>(key1);
    const auto *b = static_cast<const unsigned char *>(key2);
    int cmp = 0;
    // Stops at the first difference or at a NUL both share. Example: 'a' against 'C' gives 0x61 -
    // 0x43 = 30, with NoCase 'A' - 'C' = -2.
    for (std::uint32_t i = 0; i < limit; ++i) {
        unsigned char ca = info.NoCase ? foldAscii(a[i]) : a[i];
        unsigned char cb = info.NoCase ? foldAscii(b[i]) : b[i];
        if (ca != cb) {
            cmp = static_cast<int>(ca) - static_cast<int>(cb);
            break;
        }
        if (ca == 0)
            break;
    }
    return applyAscending(info, cmp);
}

int KeyCompareAnsiShortStr(const void *key1, const void *key2, const TskCompareInfo &info)
{
    std::uint32_t limit = limitOf(info);
    std::string_view a = shortStr(key1, limit);
    std::string_view b = shortStr(key2, limit);
    // The locale result can be any integer; sign brings it to -1, 0 or 1 before the direction is
    // applied.
    int cmp = info.NoCase ? AnsiCompareText(a, b) : AnsiCompareStr(a, b);
    return applyAscending(info, sign(cmp));
}

int KeyCompareAnsiNullStr(const void *key1, const void *key2, const TskCompareInfo &info)
{
    std::uint32_t limit = limitOf(info);
    std::string_view a = nullStr(key1, limit);
    std::string_view b = nullStr(key2, limit);
    int cmp = info.NoCase ? AnsiCompareText(a, b) : AnsiCompareStr(a, b);
    return applyAscending(info, sign(cmp));
}

int KeyCompareWideChar(const void *key1, const void *key2, const TskCompareInfo &info)
{
    const auto *a = static_cast<const std::uint8_t *>(key1);
    const auto *b = static_cast<const std::uint8_t *>(key2);
    // Reads exactly one UTF-16 unit, little-endian; the info's lengths play no part.
    char16_t ca = static_cast<char16_t>(a[0] | a[1] << 8);
    char16_t cb = static_cast<char16_t>(b[0] | b[1] << 8);
    std::u16string_view sa(&ca, 1);
    std::u16string_view sb(&cb, 1);
    int cmp = info.NoCase ? WideCompareText(sa, sb) : WideCompareStr(sa, sb);
    return applyAscending(info, sign(cmp));
}

int KeyCompareWideStr(const void *key1, const void *key2, const TskCompareInfo &info)
{
    std::uint32_t limit = limitOf(info);
    std::u16string a = wideStr(key1, limit);
    std::u16string b = wideStr(key2, limit);
    int cmp = info.NoCase ? WideCompareText(a, b) : WideCompareStr(a, b);
    return applyAscending(info, sign(cmp));
}

int CompareFieldValues(const void *value1, const void *value2, TskFieldType fieldType, bool noCase,
                       std::uint32_t length)
{
    // Defaults: Ascend true and PartialLength 0, so each comparison below is ascending over
    // Length.
    TskCompareInfo info;
    info.NoCase = noCase;
    switch (fieldType) {
    case sktBoolean:
        // Any nonzero byte is true, and false orders before true.
        return order(load<std::uint8_t>(value1) != 0, load<std::uint8_t>(value2) != 0);
    case sktChar: {
        auto a = load<std::uint8_t>(value1);
        auto b = load<std::uint8_t>(value2);
        if (noCase) {
            a = foldAscii(a);
            b = foldAscii(b);
        }
        return order(a, b);
    }
    case sktWideChar:
        return KeyCompareWideChar(value1, value2, info);
    case sktByte:
        return order(load<std::uint8_t>(value1), load<std::uint8_t>(value2));
    case sktWord16:
        return order(load<std::uint16_t>(value1), load<std::uint16_t>(value2));
    case sktWord32:
    // AutoInc values order as unsigned 32-bit numbers.
    case sktAutoInc:
        return order(load<std::uint32_t>(value1), load<std::uint32_t>(value2));
    case sktInt8:
        return order(load<std::int8_t>(value1), load<std::int8_t>(value2));
    case sktInt16:
        return order(load<std::int16_t>(value1), load<std::int16_t>(value2));
    case sktInt32:
    // Day and second numbers order as signed, so StBadDate and StBadTime (-1) come before every
    // real value.
    case sktSysToolsDate:
    case sktSysToolsTime:
        return order(load<std::int32_t>(value1), load<std::int32_t>(value2));
    case sktSingle:
        return order(load<float>(value1), load<float>(value2));
    case sktDouble:
    case sktDateTime:
        return order(load<double>(value1), load<double>(value2));
    case sktExtended:
        return compareExtended(value1, value2);
    case sktComp:
    case sktCurrency:
        // Comp and Currency are 64-bit integers, Currency scaled, so integer order is value order.
        return order(load<std::int64_t>(value1), load<std::int64_t>(value2));
    case sktBLOB:
    case sktBLOBMemo:
    case sktBLOBFmtMemo:
    case sktBLOBOLEObj:
    case sktBLOBGraphic:
    case sktBLOBDBSOLEObj:
    case sktBLOBTypedBin:
    case sktBLOBFile:
        // BLOB fields have no order here; the comparison is refused with error 178.
        RaiseTableErrorNoArgs<EskServerException>(SK_SERVER_STRINGS, kCannotCompareBlobs);
    case sktByteArray:
        info.Length = length;
        return KeyCompareBytes(value1, value2, info);
    case sktShortString:
        // The field length includes the length byte: a 21-byte field allows 20 characters; a field
        // of 0 or 1 bytes holds no character and compares equal.
        info.Length = length > 0 ? length - 1 : 0;
        return length > 1 ? KeyCompareShortStr(value1, value2, info) : 0;
    case sktANSIShortString:
        info.Length = length > 0 ? length - 1 : 0;
        return length > 1 ? KeyCompareAnsiShortStr(value1, value2, info) : 0;
    case sktNullString:
        info.Length = length;
        // No guard is needed: a length of 0 makes the loop run no times and gives 0.
        return KeyCompareNullStr(value1, value2, info);
    case sktANSINullString:
        info.Length = length;
        return length > 0 ? KeyCompareAnsiNullStr(value1, value2, info) : 0;
    case sktWideString:
        // Bytes become UTF-16 units: a 40-byte field allows 20 units, and a 1-byte field holds
        // none and compares equal.
        info.Length = length / 2;
        return info.Length > 0 ? KeyCompareWideStr(value1, value2, info) : 0;
    default:
        break;
    }
    // The unknown type's number goes into the message.
    RaiseTableError<EskServerException>(SK_GENERAL_STRINGS, kUnknownFieldType,
                                        {static_cast<int>(fieldType)});
}
