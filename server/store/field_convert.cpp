// Carrying field values between types and sizes.
#include "store/field_convert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/result_codes.h"
#include "io/LittleEndian.h"
#include "vcl/FilterExpr.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

// Reads little-endian UTF-16 units from V, low byte first, until a zero unit, MaxUnits units, or
// no whole unit left; an odd trailing byte is ignored. Example: bytes 41 00 42 00 00 00 with
// MaxUnits 3 give two units, A and B, and stop at the zero.
std::u16string wideOf(std::span<const std::uint8_t> v, std::size_t maxUnits)
{
    std::u16string w;
    for (std::size_t i = 0; i < maxUnits && 2 * i + 1 < v.size(); ++i) {
        const char16_t c = static_cast<char16_t>(v[2 * i] | v[2 * i + 1] << 8);
        if (c == 0)
            break;
        w.push_back(c);
    }
    return w;
}

// The text of a string-type value, read within its field.
std::string textOf(TskFieldType type, std::span<const std::uint8_t> v)
{
    // Cuts a span at its first NUL byte, or keeps all of it when it has none.
    auto upToNul = [](std::span<const std::uint8_t> s) {
        std::size_t n = 0;
        while (n < s.size() && s[n] != 0)
            ++n;
        return std::string(reinterpret_cast<const char *>(s.data()), n);
    };
    switch (type) {
    case sktChar:
        // One byte at most; an empty value and a zero byte both give empty text.
        return upToNul(v.first(std::min<std::size_t>(1, v.size())));
    case sktWideChar:
        // A wide char holds one UTF-16 unit, turned into ANSI text.
        return WideToAnsi(wideOf(v, 1));
    case sktShortString:
    case sktANSIShortString:
        if (v.empty())
            return {};
        // The first byte is the length, clamped to the bytes actually present, and the text still
        // stops at an earlier NUL. Example: bytes 05 61 62 (size 3) read min(5, 2) = 2 bytes,
        // "ab".
        return upToNul(v.subspan(1, std::min<std::size_t>(v[0], v.size() - 1)));
    case sktWideString:
        // The whole field is read as units, up to the first zero unit.
        return WideToAnsi(wideOf(v, v.size() / 2));
    default:
        return upToNul(v);
    }
}

// Writes Text in the form of field type Type into Out, cutting what does not fit. Out must already
// be zero-filled (ConvertFieldValue does this): bytes left unwritten serve as terminators and
// padding.
void putText(TskFieldType type, const std::string &text, std::span<std::uint8_t> out)
{
    if (out.empty())
        return;
    switch (type) {
    case sktChar:
        out[0] = text.empty() ? 0 : static_cast<std::uint8_t>(text[0]);
        return;
    case sktWideChar:
    case sktWideString: {
        const std::u16string w = AnsiToWide(text);
        // A wide string keeps its last unit for the terminating zero: a 10-byte field holds 4
        // units and the zero. A wide char holds exactly one unit.
        const std::size_t room =
            type == sktWideChar ? 1 : (out.size() / 2 > 0 ? out.size() / 2 - 1 : 0);
        for (std::size_t i = 0; i < w.size() && i < room && 2 * i + 1 < out.size(); ++i) {
            out[2 * i] = static_cast<std::uint8_t>(w[i]);
            out[2 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
        }
        return;
    }
    case sktShortString:
    case sktANSIShortString: {
        // The length byte takes one byte of Out and can count at most 255. Example: 300 characters
        // into a 400-byte field give n = 300, a length byte of 255, and 255 bytes copied.
        const std::size_t n = std::min(text.size(), out.size() - 1);
        out[0] = static_cast<std::uint8_t>(std::min<std::size_t>(n, 255));
        std::memcpy(out.data() + 1, text.data(), out[0]);
        return;
    }
    default: // NUL-terminated within the field
        // The last byte of Out stays zero as the terminator, so an 8-byte field holds 7
        // characters.
        std::memcpy(out.data(), text.data(), std::min(text.size(), out.size() - 1));
        return;
    }
}

bool isUnsigned(TskFieldType type)
{
    return type == sktByte || type == sktWord16 || type == sktWord32 || type == sktAutoInc;
}

// The default of 4 bytes covers every integer type not listed, the 32-bit and AutoInc types among
// them.
std::size_t integerBytes(TskFieldType type)
{
    switch (type) {
    case sktByte:
    case sktInt8:
        return 1;
    case sktWord16:
    case sktInt16:
        return 2;
    case sktComp:
        return 8;
    default:
        return 4;
    }
}

std::int64_t integerOf(TskFieldType type, std::span<const std::uint8_t> v)
{
    const std::size_t bytes = integerBytes(type);
    // A value shorter than its type supplies only its low bytes; the rest read as zero.
    const std::uint64_t raw = LoadLE(v.data(), std::min<std::size_t>(bytes, v.size()));
    // Unsigned types are zero-extended; an 8-byte value is already a full 64-bit two's complement.
    if (isUnsigned(type) || bytes == 8)
        return static_cast<std::int64_t>(raw);
    // Sign extension: flipping and then subtracting the sign bit. Example: Int16 raw 0xFFFE gives
    // 0x7FFE - 0x8000 = -2.
    const std::uint64_t sign = 1ull << (8 * bytes - 1);
    return static_cast<std::int64_t>((raw ^ sign) - sign);
}

TskResult putInteger(TskFieldType type, std::int64_t x, std::span<std::uint8_t> out)
{
    const std::size_t bytes = integerBytes(type);
    if (bytes < 8) {
        // Example: Int8 accepts -128..127, Word16 0..65535; the 8-byte type takes any int64
        // unchecked.
        const std::int64_t lo = isUnsigned(type) ? 0 : -(std::int64_t{1} << (8 * bytes - 1));
        const std::int64_t hi = isUnsigned(type) ? (std::int64_t{1} << (8 * bytes)) - 1
                                                 : (std::int64_t{1} << (8 * bytes - 1)) - 1;
        if (x < lo || x > hi)
            return kOutOfRange;
    }
    StoreLE(out.data(), static_cast<std::uint64_t>(x), std::min<std::size_t>(bytes, out.size()));
    return kOk;
}

long double numberOf(TskFieldType type, std::span<const std::uint8_t> v)
{
    // A zeroed 10-byte copy lets the 4-, 8- and 10-byte reads below stay inside it, and makes a
    // short value read as zero-padded.
    std::uint8_t b[10] = {};
    std::memcpy(b, v.data(), std::min<std::size_t>(v.size(), 10));
    switch (type) {
    case sktSingle: {
        float f;
        std::memcpy(&f, b, 4);
        return f;
    }
    case sktExtended:
        return ExtendedToLongDouble(b);
    case sktCurrency:
        // Currency is a 64-bit integer in ten-thousandths: a stored 12345 reads as 1.2345.
        return static_cast<long double>(static_cast<std::int64_t>(LoadLE64(b))) / 10000;
    default: {
        double d;
        std::memcpy(&d, b, 8);
        return d;
    }
    }
}

// A whole number nearest X (halves to even), when one of 64 bits holds it.
bool roundToInteger(long double x, std::int64_t &out)
{
    const long double r = std::nearbyint(x);
    // The bound sits just below 2^63 (about 9.223e18), so the cast cannot overflow; NaN and
    // infinities are refused too.
    if (!std::isfinite(r) || r < -9.2e18L || r > 9.2e18L)
        return false;
    out = static_cast<std::int64_t>(r);
    return true;
}

TskResult putNumber(TskFieldType type, long double x, std::span<std::uint8_t> out)
{
    switch (type) {
    case sktSingle: {
        // Only finite values beyond float's range are refused; infinities and NaN are stored as
        // such.
        if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max())
            return kOutOfRange;
        const float f = static_cast<float>(x);
        std::memcpy(out.data(), &f, std::min<std::size_t>(4, out.size()));
        return kOk;
    }
    case sktExtended: {
        std::uint8_t b[10];
        // The value passes through double, so long double precision beyond double's is lost.
        DoubleToExtended(static_cast<double>(x), b);
        std::memcpy(out.data(), b, std::min<std::size_t>(10, out.size()));
        return kOk;
    }
    case sktCurrency: {
        std::int64_t scaled = 0;
        // Scaled and rounded: 1.23456 becomes 12346, stored as 1.2346; magnitudes above about
        // 9.2e14 are refused.
        if (!roundToInteger(x * 10000, scaled))
            return kOutOfRange;
        StoreLE(out.data(), static_cast<std::uint64_t>(scaled),
                std::min<std::size_t>(8, out.size()));
        return kOk;
    }
    default: {
        const double d = static_cast<double>(x);
        std::memcpy(out.data(), &d, std::min<std::size_t>(8, out.size()));
        return kOk;
    }
    }
}

} // namespace

// A type of any family other than integer and floating converts only into itself, or within its
// own family for text and BLOBs.
bool CanConvertField(TskFieldType from, TskFieldType to)
{
    if (from == to)
        return true;
    const TskFieldFamily a = FieldFamilyOf(from), b = FieldFamilyOf(to);
    if (a == TskFieldFamily::Text || a == TskFieldFamily::Blob)
        return a == b;
    return (a == TskFieldFamily::Integer || a == TskFieldFamily::Float) &&
           (b == TskFieldFamily::Integer || b == TskFieldFamily::Float);
}

TskResult ConvertFieldValue(TskFieldType from, std::span<const std::uint8_t> value, TskFieldType to,
                            std::span<std::uint8_t> out)
{
    if (!CanConvertField(from, to))
        return kInvalidParameter;
    // The writers below depend on this zero fill for terminators, padding and unwritten high
    // bytes.
    std::fill(out.begin(), out.end(), 0);
    const TskFieldFamily a = FieldFamilyOf(from), b = FieldFamilyOf(to);
    // Text of the same type still goes through putText, so a string cut to a new size keeps its
    // length byte or terminator right.
    if (from == to && a != TskFieldFamily::Text) {
        // Byte arrays are cut or padded; every other type keeps its size.
        std::memcpy(out.data(), value.data(), std::min(value.size(), out.size()));
        return kOk;
    }
    if (a == TskFieldFamily::Text) {
        putText(to, textOf(from, value), out);
        return kOk;
    }
    if (a == TskFieldFamily::Blob) { // a BLOB number names the same BLOB whatever its kind
        std::memcpy(out.data(), value.data(), std::min(value.size(), out.size()));
        return kOk;
    }
    // Integer to integer stays in int64, so 8-byte values beyond 2^53 stay exact.
    if (a == TskFieldFamily::Integer && b == TskFieldFamily::Integer)
        return putInteger(to, integerOf(from, value), out);
    const long double x = a == TskFieldFamily::Integer
                              ? static_cast<long double>(integerOf(from, value))
                              : numberOf(from, value);
    if (b == TskFieldFamily::Float)
        return putNumber(to, x, out);
    // A floating value is rounded and then range-checked: 2.5 gives 2, 3.5 gives 4, and 300.4 into
    // a Byte field gives kOutOfRange.
    std::int64_t whole = 0;
    if (!roundToInteger(x, whole))
        return kOutOfRange;
    return putInteger(to, whole, out);
}

} // namespace sk2server
