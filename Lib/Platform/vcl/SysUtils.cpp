// Exception basics and Format.
#include "SysUtils.h"

#include <cinttypes>
#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdio>

// Formats text in the manner of the system's Format routine: Format walks the format string once,
// copying plain characters and expanding each % directive of the form
// %[index:][-][width][.precision]type. Directives take arguments in order; an index directive
// moves that position, and a '*' width or precision also takes an argument. Integers go through
// formatInteger, floats through printfDouble (with groupThousands for %n and %m), and any mismatch
// raises EConvertError through formatError. Abort raises EAbort.
void Abort()
{
    throw EAbort();
}

TExceptionHandler ApplicationExceptionHandler = nullptr;

namespace {

// Never returns, which callers rely on: the default of the switches below, and the float case that
// would otherwise read v without setting it. The message holds the whole format string.
[[noreturn]] void formatError(std::string_view format)
{
    throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

// Digits of a value in the "C" conventions: std::to_chars never looks at the locale, which a Qt
// program sets from the user's environment.
std::string printfDouble(char type, int precision, double value)
{
    // 'f' maps to fixed and 'E' to scientific; anything else (the 'G' of %g) gets general style,
    // where precision counts significant digits.
    std::chars_format style = type == 'f'   ? std::chars_format::fixed
                              : type == 'E' ? std::chars_format::scientific
                                            : std::chars_format::general;
    // Fixed notation of the largest double needs about 309 integer digits, so 400 plus the
    // requested fraction digits leaves room.
    std::string buffer(400 + static_cast<std::size_t>(precision), '\0');
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, style,
                                   precision);
    // On failure the directive yields an empty text, which width padding may still fill.
    if (ec != std::errc())
        return {};
    buffer.resize(static_cast<std::size_t>(end - buffer.data()));
    // std::to_chars writes a lowercase exponent letter; %e and %g show it uppercase.
    if (type != 'f') {
        for (char &c : buffer)
            if (c == 'e')
                c = 'E';
    }
    return buffer;
}

// Thousands separators for %n.
std::string groupThousands(const std::string &fixed)
{
    // Example: "-1234567.89" keeps the '-', finds the point at 8 and 7 digits, and puts a comma
    // where 6 and 3 digits remain: "-1,234,567.89".
    std::size_t start = (!fixed.empty() && fixed[0] == '-') ? 1 : 0;
    std::size_t point = fixed.find('.');
    if (point == std::string::npos)
        point = fixed.size();
    std::string out = fixed.substr(0, start);
    std::size_t digits = point - start;
    for (std::size_t i = 0; i < digits; ++i) {
        out += fixed[start + i];
        std::size_t left = digits - i - 1;
        if (left > 0 && left % 3 == 0)
            out += ',';
    }
    out += fixed.substr(point);
    return out;
}

// A negative 32-bit value shows as its 32-bit pattern under %x and %u, as the system shows it.
std::uint64_t asUnsigned32(std::int64_t v)
{
    // Example: -1 gives 0xFFFFFFFF, shown as FFFFFFFF or 4294967295; values below INT32_MIN keep
    // their 64-bit pattern.
    if (v < 0 && v >= INT32_MIN)
        return static_cast<std::uint32_t>(v);
    return static_cast<std::uint64_t>(v);
}

std::string formatInteger(char type, int precision, const FormatArg &arg, std::string_view format)
{
    std::string digits;
    bool negative = false;
    char buffer[32];
    switch (arg.kind()) {
    case FormatArg::Kind::Int: {
        std::int64_t v = arg.asInt();
        if (type == 'x') {
            std::snprintf(buffer, sizeof buffer, "%" PRIX64, asUnsigned32(v));
        } else if (type == 'u') {
            std::snprintf(buffer, sizeof buffer, "%" PRIu64, asUnsigned32(v));
        } else {
            // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
            negative = v < 0;
            std::snprintf(buffer, sizeof buffer, "%" PRIu64,
                          negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
        }
        break;
    }
    case FormatArg::Kind::UInt:
    case FormatArg::Kind::Pointer:
        std::snprintf(buffer, sizeof buffer, type == 'x' ? "%" PRIX64 : "%" PRIu64, arg.asUInt());
        break;
    default:
        formatError(format);
    }
    digits = buffer;
    // Precision is a minimum digit count, zero-padded before the sign is added: "%.5d" of -42
    // gives "-00042".
    if (precision >= 0 && static_cast<int>(digits.size()) < precision)
        digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

} // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args)
{
    return Format(format, args.begin(), args.size());
}

std::string Format(std::string_view format, const FormatArg *args, std::size_t count)
{
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t next = 0;
    std::size_t i = 0;
    // Raises once the arguments run out; each call moves on to the next one.
    auto takeArg = [&]() -> const FormatArg & {
        if (next >= count)
            formatError(format);
        return args[next++];
    };
    // A '*' takes an integer argument as the number; otherwise decimal digits, capped at 100000 so
    // the int cannot overflow. False when nothing was read, so callers choose the default.
    auto readNumber = [&](int &value) -> bool {
        if (i < format.size() && format[i] == '*') {
            const FormatArg &a = takeArg();
            if (a.kind() != FormatArg::Kind::Int && a.kind() != FormatArg::Kind::UInt)
                formatError(format);
            value = static_cast<int>(a.kind() == FormatArg::Kind::Int ? a.asInt() : a.asUInt());
            ++i;
            return true;
        }
        bool any = false;
        value = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            value = value * 10 + (format[i] - '0');
            if (value > 100000)
                formatError(format);
            ++i;
            any = true;
        }
        return any;
    };

    while (i < format.size()) {
        char c = format[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i >= format.size())
            formatError(format);
        if (format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Optional argument index "n:".
        std::size_t digitsEnd = i;
        while (digitsEnd < format.size() && format[digitsEnd] >= '0' && format[digitsEnd] <= '9')
            ++digitsEnd;
        // Digits count as an index only when a ':' follows; otherwise they are the width. "%1:s"
        // uses argument 1, and the next directive without an index goes on with argument 2.
        if (digitsEnd > i && digitsEnd < format.size() && format[digitsEnd] == ':') {
            int number = 0;
            readNumber(number);
            next = static_cast<std::size_t>(number);
            ++i;
        }
        bool left = false;
        if (i < format.size() && format[i] == '-') {
            left = true;
            ++i;
        }
        int width = -1;
        // readNumber leaves 0 when no digits follow, which would mean width 0, so the absent width
        // is set back to -1.
        if (!readNumber(width))
            width = -1;
        int precision = -1;
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A '.' with no digits ("%.f") means precision 0.
            if (!readNumber(precision))
                precision = 0;
        }
        if (i >= format.size())
            formatError(format);
        // OR-ing 0x20 lowers an ASCII letter; other characters change too but end in the default
        // case's error.
        char type = static_cast<char>(format[i++] | 0x20); // types are case-insensitive
        const FormatArg &arg = takeArg();
        std::string text;
        switch (type) {
        case 'd':
        case 'u':
        case 'x':
            text = formatInteger(type, precision, arg, format);
            break;
        case 'p':
            if (arg.kind() != FormatArg::Kind::Pointer)
                formatError(format);
            {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%016" PRIX64, arg.asUInt());
                text = buffer;
            }
            break;
        case 's':
            if (arg.kind() != FormatArg::Kind::String)
                formatError(format);
            text = std::string(arg.asString());
            // For strings, precision is a maximum length: "%.3s" of "abcdef" gives "abc".
            if (precision >= 0 && text.size() > static_cast<std::size_t>(precision))
                text.resize(static_cast<std::size_t>(precision));
            break;
        case 'f':
        case 'e':
        case 'g':
        case 'n':
        case 'm': {
            double v;
            if (arg.kind() == FormatArg::Kind::Float)
                v = arg.asFloat();
            else
                formatError(format);
            if (type == 'e') {
                // Mantissa with precision significant digits (default 15), exponent with at
                // least three digits: 1.50000000000000E+002.
                int digits = precision < 0 ? 15 : std::max(1, precision);
                std::string s = printfDouble('E', digits - 1, v);
                std::size_t e = s.find('E');
                // The exponent digits start two past the 'E', after its sign; only they are padded
                // to three.
                if (e != std::string::npos && e + 2 <= s.size()) {
                    std::string exp = s.substr(e + 2);
                    while (exp.size() < 3)
                        exp.insert(0, "0");
                    s = s.substr(0, e + 2) + exp;
                }
                text = s;
            } else if (type == 'g') {
                text = printfDouble('G', precision < 0 ? 15 : std::max(1, precision), v);
            } else {
                // %f, %n and %m default to 2 decimals; %m formats exactly as %n here, with no
                // currency sign.
                text = printfDouble('f', precision < 0 ? 2 : precision, v);
                if (type == 'n' || type == 'm')
                    text = groupThousands(text);
            }
            break;
        }
        default:
            formatError(format);
        }
        // Width only pads with spaces, on the right for '-', on the left otherwise; a longer text
        // is never cut.
        if (width >= 0 && text.size() < static_cast<std::size_t>(width)) {
            std::string pad(static_cast<std::size_t>(width) - text.size(), ' ');
            text = left ? text + pad : pad + text;
        }
        out += text;
    }
    return out;
}
