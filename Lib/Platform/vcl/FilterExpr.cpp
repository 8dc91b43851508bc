// The dataset framework's filter expressions: parser and node builder.
#include "vcl/FilterExpr.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "io/LittleEndian.h"
#include "win/CodePage.h"

// Thirty-eight entries, one for each field data type value from 0 to 37, in the shape LogicalType
// reads from a field map: entry i is the logical type for data type i. A map gives fltUnknown for
// any data type past its end.
const std::uint8_t FilterFieldTypeMap[38] = {0,  1,  5,  6,  12, 4, 7, 7, 8, 2,  10, 11, 9,
                                             15, 6,  3,  3,  3,  3, 3, 3, 3, 17, 1,  1,  18,
                                             20, 21, 22, 23, 3,  3, 0, 0, 0, 1,  11, 8};

namespace {

// Days from 1 January of year 1 to 30 December 1899, the platform's date-time zero.
constexpr double DateTimeDelta = 693594;
constexpr double MillisecondsPerDay = 86400000;

// Builder errors carry position 0. Parser::build catches them and throws them again with the
// position of the text that made the node.
[[noreturn]] void raise(std::string message)
{
    throw EFilterExprError(std::move(message), 0);
}

// Lists the logical types encodeConstant can write a constant for. A field whose type is not
// listed is rejected by NewConstNode and by the parser's checkComparable before any bytes are
// made.
bool isSupportedType(std::uint16_t type)
{
    switch (type) {
    case fltString:
    case fltDate:
    case fltBoolean:
    case fltInt16:
    case fltInt32:
    case fltFloat:
    case fltBytes:
    case fltTime:
    case fltTimestamp:
    case fltUInt16:
    case fltUInt32:
    case fltExtended:
        return true;
    default:
        return false;
    }
}

// Only spaces and tabs are dropped. A CR or LF stays and makes the number and date readers fail.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A whole number text: [+|-]digits[.digits][e[+|-]digits].
std::optional<double> parseDouble(std::string_view s)
{
    s = trim(s);
    // std::from_chars accepts a leading '-' but not a '+', so a '+' is removed here first.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be used: "1.5x" gives nullopt, not 1.5.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseInteger(std::string_view s)
{
    s = trim(s);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    std::int64_t value = 0;
    // An integer too large for 64 bits fails here with an out-of-range error and goes on to the
    // double path below.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size())
        return value;
    // 1e3 or 30.0 are whole numbers too.
    std::optional<double> d = parseDouble(s);
    // "1e3" gives 1000 and "30.0" gives 30, but "30.5" fails. Values past about ±9.2e18, such as
    // "99999999999999999999", also fail, because they would not convert to int64.
    if (d && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18)
        return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

bool isLeap(int y)
{
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12. FilterDayCount checks the month before calling this.
    return (m == 2 && isLeap(y)) ? 29 : days[m - 1];
}

// Reads an unsigned decimal of 1 to maxDigits digits at s[pos].
bool readDigits(std::string_view s, std::size_t &pos, int maxDigits, int &value, int *digits)
{
    int n = 0;
    value = 0;
    // Reading stops after maxDigits digits, so "20245" with 4 read as 2024 and leaves pos at the
    // '5'. The caller then sees a wrong separator.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && n < maxDigits) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
        ++n;
    }
    // The digit count is reported even when no digit was read (0), so callers can tell "1" from
    // "01" in the checks that follow.
    if (digits)
        *digits = n;
    return n > 0;
}

// 'yyyy-mm-dd' or 'm/d/yyyy' at s[pos]; the day count.
std::optional<std::int32_t> readDate(std::string_view s, std::size_t &pos)
{
    int a = 0, b = 0, c = 0, n = 0;
    if (!readDigits(s, pos, 4, a, &n) || pos >= s.size())
        return std::nullopt;
    int year, month, day;
    // The ISO form needs a year of exactly four digits. "24-01-02" is rejected because n is 2.
    if (s[pos] == '-' && n == 4) {
        ++pos;
        if (!readDigits(s, pos, 2, b, nullptr) || pos >= s.size() || s[pos] != '-')
            return std::nullopt;
        ++pos;
        if (!readDigits(s, pos, 2, c, nullptr))
            return std::nullopt;
        year = a, month = b, day = c;
    } else if (s[pos] == '/' && n <= 2) {
        ++pos;
        if (!readDigits(s, pos, 2, b, nullptr) || pos >= s.size() || s[pos] != '/')
            return std::nullopt;
        ++pos;
        // The year in the slash form must have exactly four digits, so '1/2/24' fails.
        if (!readDigits(s, pos, 4, c, &n) || n != 4)
            return std::nullopt;
        month = a, day = b, year = c;
    } else {
        return std::nullopt;
    }
    // Impossible dates such as 2023-02-29 or 2024-13-01 get 0 from FilterDayCount and are rejected
    // here.
    std::int32_t count = FilterDayCount(year, month, day);
    if (count == 0)
        return std::nullopt;
    return count;
}

// 'h:mm[:ss[.zzz]]' with an optional AM or PM at s[pos]; milliseconds since midnight.
std::optional<std::int32_t> readTime(std::string_view s, std::size_t &pos)
{
    int h = 0, m = 0, sec = 0, ms = 0, n = 0;
    // The hour has one or two digits, so "7:05" is accepted. Minutes and seconds below must have
    // exactly two.
    if (!readDigits(s, pos, 2, h, nullptr) || pos >= s.size() || s[pos] != ':')
        return std::nullopt;
    ++pos;
    if (!readDigits(s, pos, 2, m, &n) || n != 2)
        return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!readDigits(s, pos, 2, sec, &n) || n != 2)
            return std::nullopt;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            if (!readDigits(s, pos, 3, ms, &n))
                return std::nullopt;
            // A short fraction is scaled to milliseconds: ".5" gives 500 and ".05" gives 50.
            for (; n < 3; ++n)
                ms *= 10;
        }
    }
    // The scan for AM/PM uses a copy of pos. Without a suffix, pos stays before any trailing
    // spaces and atEnd decides on them.
    std::size_t p = pos;
    while (p < s.size() && s[p] == ' ')
        ++p;
    // Only the two letters are checked. In "1:00 AMX", AM is consumed and the caller's atEnd then
    // fails on the 'X'.
    if (p + 2 <= s.size() && (AsciiUpper(s[p + 1]) == 'M') &&
        (AsciiUpper(s[p]) == 'A' || AsciiUpper(s[p]) == 'P')) {
        if (h < 1 || h > 12)
            return std::nullopt;
        bool pm = AsciiUpper(s[p]) == 'P';
        // 12 AM becomes hour 0, 12 PM stays 12, and 1 PM becomes 13. With a suffix, the hour must
        // be 1 to 12.
        h = (h % 12) + (pm ? 12 : 0);
        pos = p + 2;
    }
    if (h > 23 || m > 59 || sec > 59)
        return std::nullopt;
    // Worked example: 1:02:03.004 gives ((1*60+2)*60+3)*1000+4 = 3723004.
    return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

bool atEnd(std::string_view s, std::size_t pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
        ++pos;
    // Trailing spaces and tabs are allowed after a date or time. Anything else makes the text
    // invalid.
    return pos == s.size();
}

// A platform date-time split into a day count and milliseconds of the day.
bool splitDateTime(double value, std::int32_t &days, std::int32_t &ms)
{
    // NaN and infinity have no day count and are rejected.
    if (!std::isfinite(value))
        return false;
    // floor keeps the time part positive for negative values: -1.25 gives whole -2 and 0.75 of a
    // day, which is 64800000 ms.
    double whole = std::floor(value);
    double msOfDay = std::round((value - whole) * MillisecondsPerDay);
    // Rounding can reach a full day, for example a fraction of 0.9999999999. The excess then moves
    // to the next day instead of giving 86400000 ms.
    if (msOfDay >= MillisecondsPerDay) {
        whole += 1;
        msOfDay = 0;
    }
    double count = whole + DateTimeDelta;
    // Only day counts 1 to the count of 9999-12-31 are kept, the range FilterDayCount itself
    // accepts.
    if (count < 1 || count > FilterDayCount(9999, 12, 31))
        return false;
    days = static_cast<std::int32_t>(count);
    ms = static_cast<std::int32_t>(msOfDay);
    return true;
}

void putDouble(std::vector<std::uint8_t> &out, double value)
{
    std::uint64_t bits;
    // The double's bits are copied, not converted, so the constant holds the exact 8-byte value in
    // little-endian order.
    std::memcpy(&bits, &value, 8);
    AppendLE(out, bits, 8);
}

std::string numberText(const TFilterValue &value)
{
    char buf[64];
    // An integer prints as plain digits. A double prints in to_chars' shortest round-trip form,
    // which always fits in 64 bytes.
    auto r = value.kind == TFilterValue::Kind::Integer
                 ? std::to_chars(buf, buf + sizeof buf, value.integer)
                 : std::to_chars(buf, buf + sizeof buf, value.number);
    return std::string(buf, r.ptr);
}

// Used only to build error texts. A string is shown in single quotes, and quotes inside it are not
// doubled.
std::string describe(const TFilterValue &value)
{
    switch (value.kind) {
    case TFilterValue::Kind::Null:
        return "NULL";
    case TFilterValue::Kind::Boolean:
        return value.boolean ? "True" : "False";
    case TFilterValue::Kind::String:
        return "'" + value.text + "'";
    default:
        return numberText(value);
    }
}

// The value of Value in the form of logical type Type, or an error text. Type may change: a 32-bit
// integer field also stands for unsigned 32-bit and auto-increment fields, so a value above
// 2147483647 (up to 4294967295) becomes an unsigned 32-bit constant.
std::string encodeConstant(const TFilterValue &value, std::uint16_t &type, int size,
                           std::vector<std::uint8_t> &out)
{
    using K = TFilterValue::Kind;
    // out starts empty for each call. A returned error text means the caller must not use out.
    out.clear();
    // Error prefix: Str("abc") with an integer type gives "'abc' is not a valid integer".
    const std::string bad = describe(value) + " is not a valid ";
    switch (type) {
    case fltString: {
        if (value.kind == K::String) {
            // A string constant is stored with a NUL terminator, so a NUL inside it would cut the
            // value short. Such a string is refused.
            if (value.text.find('\0') != std::string::npos)
                return "a string constant cannot hold a NUL character";
            out.assign(value.text.begin(), value.text.end());
        } else if (value.kind == K::Integer || value.kind == K::Float) {
            // A number compared with a string field is stored as its text: Int(42) becomes "42"
            // followed by a NUL.
            std::string t = numberText(value);
            out.assign(t.begin(), t.end());
        } else {
            return bad + "string";
        }
        out.push_back(0);
        return {};
    }
    case fltBoolean: {
        std::optional<bool> b;
        if (value.kind == K::Boolean)
            b = value.boolean;
        else if (value.kind == K::Integer)
            b = value.integer != 0;
        else if (value.kind == K::Float)
            b = value.number != 0;
        else if (value.kind == K::String) {
            // Text is trimmed and matched without regard to letter case. Any other text that reads
            // as a number counts as true unless it is 0, so "2.5" is true and " 0 " is false.
            if (SameAsciiText(trim(value.text), "TRUE"))
                b = true;
            else if (SameAsciiText(trim(value.text), "FALSE"))
                b = false;
            else if (auto d = parseDouble(value.text))
                b = *d != 0;
        }
        if (!b)
            return bad + "boolean";
        // A boolean constant takes two bytes, 1 or 0.
        AppendLE(out, *b ? 1 : 0, 2);
        return {};
    }
    case fltInt16:
    case fltInt32:
    case fltUInt16:
    case fltUInt32: {
        std::optional<std::int64_t> v;
        // A Float is taken only when it is whole and within ±9.2e18, so 3.0 is accepted and 3.5 is
        // refused. Strings go through parseInteger.
        if (value.kind == K::Integer)
            v = value.integer;
        else if (value.kind == K::Float && std::trunc(value.number) == value.number &&
                 std::fabs(value.number) < 9.2e18)
            v = static_cast<std::int64_t>(value.number);
        else if (value.kind == K::String)
            v = parseInteger(value.text);
        if (!v)
            return bad + "integer";
        // type is a reference, so the widening reaches the caller and the node's DataType. For
        // example, 3000000000 against a 32-bit integer field becomes an unsigned 32-bit constant.
        if (type == fltInt32 && *v > INT32_MAX && *v <= 4294967295LL)
            type = fltUInt32;
        std::int64_t lo = type == fltInt16 ? -32768 : type == fltInt32 ? INT32_MIN : 0;
        std::int64_t hi = type == fltInt16    ? 32767
                          : type == fltInt32  ? INT32_MAX
                          : type == fltUInt16 ? 65535
                                              : 4294967295LL;
        // For example, 70000 for a 16-bit field gives "70000 is out of range for the field". A
        // negative value for an unsigned field fails the same way.
        if (*v < lo || *v > hi)
            return describe(value) + " is out of range for the field";
        // 16-bit types take two bytes and 32-bit types take four.
        AppendLE(out, static_cast<std::uint64_t>(*v),
                 (type == fltInt16 || type == fltUInt16) ? 2 : 4);
        return {};
    }
    case fltFloat:
    case fltExtended: {
        std::optional<double> v;
        // An integer above 2^53 loses precision when it becomes a double.
        if (value.kind == K::Integer)
            v = static_cast<double>(value.integer);
        else if (value.kind == K::Float)
            v = value.number;
        else if (value.kind == K::String)
            v = parseDouble(value.text);
        if (!v)
            return bad + "number";
        // fltFloat is stored as an 8-byte double and fltExtended as the 10-byte extended form from
        // DoubleToExtended.
        if (type == fltFloat) {
            putDouble(out, *v);
        } else {
            std::uint8_t ext[10];
            DoubleToExtended(*v, ext);
            out.assign(ext, ext + 10);
        }
        return {};
    }
    case fltDate:
    case fltTime:
    case fltTimestamp: {
        std::int32_t days = 0, ms = 0;
        bool ok = false;
        // A date-time value keeps only the part the type needs: fltDate writes just the day count
        // and fltTime just the milliseconds.
        if (value.kind == K::DateTime) {
            ok = splitDateTime(value.number, days, ms);
        } else if (value.kind == K::String) {
            std::string_view s = trim(value.text);
            std::size_t pos = 0;
            if (type == fltTime) {
                std::optional<std::int32_t> t = readTime(s, pos);
                ok = t && atEnd(s, pos);
                ms = t.value_or(0);
            } else if (std::optional<std::int32_t> d = readDate(s, pos)) {
                days = *d;
                ok = atEnd(s, pos);
                // Only a timestamp may have a time after the date, separated by one or more
                // spaces. For example, '2024-01-02 13:30' gives FilterDayCount(2024,1,2) days and
                // 48600000 ms. A date alone gives 0 ms.
                if (!ok && type == fltTimestamp && pos < s.size() && s[pos] == ' ') {
                    while (pos < s.size() && s[pos] == ' ')
                        ++pos;
                    std::optional<std::int32_t> t = readTime(s, pos);
                    ok = t && atEnd(s, pos);
                    ms = t.value_or(0);
                }
            }
        }
        const char *what = type == fltDate ? "date" : type == fltTime ? "time" : "timestamp";
        if (!ok)
            return bad + what;
        if (type == fltDate)
            AppendLE(out, static_cast<std::uint32_t>(days), 4);
        else if (type == fltTime)
            AppendLE(out, static_cast<std::uint32_t>(ms), 4);
        else
            putDouble(out, days * MillisecondsPerDay + ms);
        return {};
    }
    case fltBytes: {
        if (value.kind != K::String)
            return bad + "byte value";
        // A size above zero is the field's byte length. Longer text is refused and shorter text is
        // padded with zero bytes. With a size of 0 or less, the text is stored at its own length.
        if (size > 0 && value.text.size() > static_cast<std::size_t>(size))
            return describe(value) + " is longer than the field";
        out.assign(value.text.begin(), value.text.end());
        if (size > 0)
            out.resize(static_cast<std::size_t>(size), 0);
        return {};
    }
    default:
        // This also covers fltUnknown, the type LogicalType gives for a data type outside the
        // field map.
        return "this type of value cannot be used in a filter expression";
    }
}

} // namespace

// This ten-byte constant is returned for a null root and for a text that is empty or all blank.
std::vector<std::uint8_t> EmptyFilterExpression()
{
    return {2, 0, 10, 0, 0, 0, 0, 0, 0, 0};
}

bool TFilterFieldList::FindField(std::string_view name, TFilterField &field) const
{
    // Names compare without regard to ASCII letter case, and the first match wins when two fields
    // share a name. On failure, field is left unchanged.
    for (const TFilterField &f : fields_)
        if (SameAsciiText(f.Name, name)) {
            field = f;
            return true;
        }
    return false;
}

TFilterValue TFilterValue::Bool(bool v)
{
    TFilterValue r;
    r.kind = Kind::Boolean;
    r.boolean = v;
    return r;
}

TFilterValue TFilterValue::Int(std::int64_t v)
{
    TFilterValue r;
    r.kind = Kind::Integer;
    r.integer = v;
    return r;
}

TFilterValue TFilterValue::Float(double v)
{
    TFilterValue r;
    r.kind = Kind::Float;
    r.number = v;
    return r;
}

TFilterValue TFilterValue::Str(std::string v)
{
    TFilterValue r;
    r.kind = Kind::String;
    r.text = std::move(v);
    return r;
}

// A date-time shares the number member with Float. Only kind tells them apart, and encodeConstant
// reads a date-time through splitDateTime.
TFilterValue TFilterValue::DateTime(double v)
{
    TFilterValue r;
    r.kind = Kind::DateTime;
    r.number = v;
    return r;
}

// --- Extended floats and day counts ---------------------------------------------------------

void DoubleToExtended(double value, std::uint8_t out[10])
{
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    // signbit keeps the sign of -0.0, which compares equal to zero and would lose it otherwise.
    const bool negative = std::signbit(value);
    if (std::isnan(value)) {
        exponent = 0x7FFF;
        // Both NaN and infinity use the all-ones exponent. Infinity has only the explicit integer
        // bit set; NaN also has the top fraction bit, the quiet-NaN pattern.
        mantissa = 0xC000000000000000ULL;
    } else if (std::isinf(value)) {
        exponent = 0x7FFF;
        mantissa = 0x8000000000000000ULL;
    } else if (value != 0) {
        int e = 0;
        // frexp gives m in [0.5, 1), so ldexp(m, 64) puts m's leading bit at bit 63, the explicit
        // integer bit. The exponent becomes (e - 1) + 16383. Example: 1.0 gives m 0.5 and e 1, so
        // the mantissa is 0x8000000000000000 and the exponent 16383.
        double m = std::frexp(std::fabs(value), &e); // value = m * 2^e, m in [0.5, 1)
        mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
        exponent = static_cast<std::uint16_t>(e + 16382);
    }
    StoreLE64(out, mantissa);
    StoreLE16(out + 8, static_cast<std::uint16_t>(exponent | (negative ? 0x8000 : 0)));
}

long double ExtendedToLongDouble(const std::uint8_t in[10])
{
    const std::uint64_t mantissa = LoadLE64(in);
    const std::uint16_t top = LoadLE16(in + 8);
    const int exponent = top & 0x7FFF;
    const bool negative = (top & 0x8000) != 0;
    long double result;
    if (exponent == 0x7FFF) {
        // Shifting out the integer bit leaves the fraction. A zero fraction means infinity;
        // anything else is NaN.
        result = (mantissa << 1) == 0 ? std::numeric_limits<long double>::infinity()
                                      : std::numeric_limits<long double>::quiet_NaN();
    } else {
        // A denormal has exponent 0 and counts as exponent 1 without the integer bit.
        int e = (exponent == 0 ? 1 : exponent) - 16383 - 63;
        // value = mantissa * 2^(exponent - 16383 - 63). Example: exponent 16383 and mantissa 2^63
        // give exactly 1. The precision kept depends on how wide long double is.
        result = std::ldexp(static_cast<long double>(mantissa), e);
    }
    return negative ? -result : result;
}

std::int32_t FilterDayCount(int year, int month, int day)
{
    // 0 means "no such date" and is never a valid count, because 1 January of year 1 is day 1.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > daysInMonth(year, month))
        return 0;
    const int y = year - 1;
    // Days in the whole years before the date, by the Gregorian leap rule. For 2000-03-01: y =
    // 1999 gives 729635 + 499 - 19 + 4 = 730119. January and February add 60, and the day adds 1,
    // for 730180.
    std::int32_t count = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m)
        count += daysInMonth(year, m);
    return count + day;
}

// --- Builder --------------------------------------------------------------------------------

TFilterExpr::TFilterExpr(TFilterOptions options, std::span<const std::uint8_t> fieldMap)
    : options_(options), fieldMap_(fieldMap.begin(), fieldMap.end())
{
}

// Every node is owned by nodes_. Pointers from the New*Node methods stay valid until the builder
// is destroyed, because the vector moves only the unique_ptrs, never the nodes.
TFilterExpr::~TFilterExpr() = default;

std::uint16_t TFilterExpr::LogicalType(const TFilterField &field) const
{
    // Both negative data types and data types past the end of the map give fltUnknown, which
    // isSupportedType rejects.
    if (field.DataType < 0 || static_cast<std::size_t>(field.DataType) >= fieldMap_.size())
        return fltUnknown;
    return fieldMap_[static_cast<std::size_t>(field.DataType)];
}

TExprNode *TFilterExpr::add(std::unique_ptr<TExprNode> node)
{
    // Depth is one more than the deeper operand, so a leaf is 1 and a comparison of a field with a
    // constant is 2.
    int depth = 0;
    for (const TExprNode *child : {node->Left, node->Right})
        if (child && child->Depth > depth)
            depth = child->Depth;
    node->Depth = depth + 1;
    // The error is raised before the node is stored, so a node that is too deep is freed and never
    // joins nodes_.
    if (node->Depth > FilterExprMaxDepth)
        raise("the filter expression is nested too deeply");
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

TExprNode *TFilterExpr::NewFieldNode(const TFilterField &field)
{
    // The field number is written as two bytes, so it must be in 0 to 65535.
    if (field.FieldNo < 0 || field.FieldNo > 65535)
        raise("field '" + field.Name + "' has no number a filter can name");
    auto node = std::make_unique<TExprNode>();
    node->NodeClass = fncField;
    node->FieldNo = static_cast<std::uint16_t>(field.FieldNo);
    // The name is cut at its first NUL because it is written as a NUL-terminated literal.
    node->FieldName = field.Name.substr(0, field.Name.find('\0'));
    return add(std::move(node));
}

TExprNode *TFilterExpr::NewConstNode(const TFilterValue &value, std::uint16_t logicalType, int size)
{
    auto node = std::make_unique<TExprNode>();
    node->NodeClass = fncConstant;
    // encodeConstant may change logicalType, for example from 32-bit integer to unsigned 32-bit,
    // so DataType is set from it only afterwards.
    std::string error = encodeConstant(value, logicalType, size, node->Data);
    if (!error.empty())
        raise(error);
    node->DataType = logicalType;
    if (node->Data.size() > FilterExprMaxSize)
        raise("the filter expression is too large");
    return add(std::move(node));
}

TExprNode *TFilterExpr::NewConstNode(const TFilterField &field, const TFilterValue &value)
{
    std::uint16_t type = LogicalType(field);
    if (!isSupportedType(type))
        raise("field '" + field.Name + "' cannot be used in a filter expression");
    // The field's Size is passed on, so byte fields are padded to or checked against their length.
    return NewConstNode(value, type, field.Size);
}

TExprNode *TFilterExpr::NewUnaryNode(TFilterOperator op, TExprNode *operand)
{
    // This is a programming error, not a bad expression, so it is std::invalid_argument rather
    // than EFilterExprError. The parser's build does not catch it.
    if (!operand)
        throw std::invalid_argument("TFilterExpr: a unary node needs an operand");
    auto node = std::make_unique<TExprNode>();
    node->NodeClass = fncUnary;
    node->Operator = op;
    node->Left = operand;
    return add(std::move(node));
}

TExprNode *TFilterExpr::NewBinaryNode(TFilterOperator op, TExprNode *left, TExprNode *right)
{
    if (!left || !right)
        throw std::invalid_argument("TFilterExpr: a binary node needs two operands");
    auto node = std::make_unique<TExprNode>();
    node->NodeClass = fncBinary;
    node->Operator = op;
    node->Left = left;
    node->Right = right;
    return add(std::move(node));
}

TExprNode *TFilterExpr::NewCompareNode(TFilterOperator op, TExprNode *left, TExprNode *right,
                                       bool caseInsensitive, std::uint16_t partialLength)
{
    if (!left || !right)
        throw std::invalid_argument("TFilterExpr: a compare node needs two operands");
    auto node = std::make_unique<TExprNode>();
    node->NodeClass = fncCompare;
    node->Operator = op;
    node->Left = left;
    node->Right = right;
    node->CaseInsensitive = caseInsensitive;
    node->PartialLength = partialLength;
    return add(std::move(node));
}

TExprNode *TFilterExpr::NewFieldCompareNode(const TFilterField &field, TFilterOperator op,
                                            const TFilterValue &value, bool partial)
{
    // A null value becomes a blank test: = null gives IS BLANK and <> null gives NOT BLANK. Other
    // operators are refused.
    if (value.kind == TFilterValue::Kind::Null) {
        if (op != fopEqual && op != fopNotEqual)
            raise("field '" + field.Name + "' can only be tested for a null value with = or <>");
        return NewUnaryNode(op == fopEqual ? fopIsBlank : fopNotBlank, NewFieldNode(field));
    }
    std::uint16_t partialLength = 0;
    // Here a partial value is the prefix itself, with no '*' to remove. Partial matching applies
    // only to a string field with a string value; otherwise partialLength stays 0.
    if (partial && LogicalType(field) == fltString && value.kind == TFilterValue::Kind::String) {
        if (value.text.empty()) // every value starts with the empty text
            return NewUnaryNode(op == fopNotEqual ? fopIsBlank : fopNotBlank, NewFieldNode(field));
        if (value.text.size() > 65535)
            raise("the filter expression is too large");
        partialLength = static_cast<std::uint16_t>(value.text.size());
    }
    TExprNode *constant = NewConstNode(field, value);
    // Letter case comes from the builder's own options here, unlike parsed text, which uses the
    // text's options.
    return NewCompareNode(op, NewFieldNode(field), constant, (options_ & foCaseInsensitive) != 0,
                          partialLength);
}

std::vector<std::uint8_t> TFilterExpr::GetFilterData(const TExprNode *root) const
{
    if (!root)
        return EmptyFilterExpression();

    // Pre-order: the root first, then each node's operands left to right. A node given as the
    // operand of two parents is written twice, so the result is always a tree.
    struct Entry {
        const TExprNode *node;
        std::size_t left = 0, right = 0; // indexes of the operands in Order
    };
    std::vector<Entry> order;
    struct Pending {
        const TExprNode *node;
        int depth;
        std::size_t parent;
        bool isRight;
    };
    constexpr std::size_t noParent = static_cast<std::size_t>(-1);
    // Right is pushed before left so left is popped first. This gives pre-order, with the root at
    // index 0.
    std::vector<Pending> stack{{root, 1, noParent, false}};
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        // Depth is counted again along each path of the walk, because a shared node is copied into
        // each place it is used.
        if (p.depth > FilterExprMaxDepth)
            raise("the filter expression is nested too deeply");
        // The node count is capped at a tenth of FilterExprMaxSize before any sizes are summed, so
        // a graph with heavy sharing stops early.
        if (order.size() >= FilterExprMaxSize / 10)
            raise("the filter expression is too large");
        const std::size_t index = order.size();
        order.push_back({p.node});
        if (p.parent != noParent)
            (p.isRight ? order[p.parent].right : order[p.parent].left) = index;
        if (p.node->Right)
            stack.push_back({p.node->Right, p.depth + 1, index, true});
        if (p.node->Left)
            stack.push_back({p.node->Left, p.depth + 1, index, false});
    }

    // Offsets of the nodes and of their literals.
    std::vector<std::size_t> nodeOffset(order.size()), literalOffset(order.size());
    std::size_t nodeBytes = 0, literalBytes = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const TExprNode *n = order[i].node;
        // Node offsets count from the start of the node area and literal offsets from the start of
        // the literal area. Both follow the pre-order.
        nodeOffset[i] = nodeBytes;
        nodeBytes += FilterNodeSize(n->NodeClass);
        literalOffset[i] = literalBytes;
        if (n->NodeClass == fncField)
            literalBytes += n->FieldName.size() + 1;
        else if (n->NodeClass == fncConstant)
            literalBytes += n->Data.size();
    }
    const std::size_t total = FilterExprHeaderSize + nodeBytes + literalBytes;
    if (total > FilterExprMaxSize)
        raise("the filter expression is too large");

    std::vector<std::uint8_t> out;
    out.reserve(total);
    AppendLE(out, FilterExprVersion, 2);
    // Header fields, two bytes each: version, total size, node count, start of the node area, and
    // start of the literal area.
    AppendLE(out, total, 2);
    AppendLE(out, order.size(), 2);
    AppendLE(out, FilterExprHeaderSize, 2);
    AppendLE(out, FilterExprHeaderSize + nodeBytes, 2);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const TExprNode *n = order[i].node;
        // Leaves keep the default operand index 0. The values computed here are written only for
        // the node classes below that use them.
        const std::size_t left = nodeOffset[order[i].left];
        const std::size_t right = nodeOffset[order[i].right];
        // Every node starts with its class and operator as four bytes each. The fields after that
        // depend on the class.
        AppendLE(out, n->NodeClass, 4);
        AppendLE(out, n->Operator, 4);
        switch (n->NodeClass) {
        case fncUnary:
            AppendLE(out, left, 2);
            break;
        case fncBinary:
            AppendLE(out, left, 2);
            AppendLE(out, right, 2);
            break;
        case fncCompare:
            AppendLE(out, n->CaseInsensitive ? 1 : 0, 2);
            AppendLE(out, n->PartialLength, 2);
            AppendLE(out, left, 2);
            AppendLE(out, right, 2);
            break;
        case fncField:
            AppendLE(out, n->FieldNo, 2);
            AppendLE(out, literalOffset[i], 2);
            break;
        case fncConstant:
            AppendLE(out, n->DataType, 2);
            AppendLE(out, n->Data.size(), 2);
            AppendLE(out, literalOffset[i], 2);
            break;
        default:
            break;
        }
    }
    // Literals are written in the same pre-order as literalOffset was summed, so each node's
    // stored offset finds its own bytes.
    for (const Entry &e : order) {
        const TExprNode *n = e.node;
        if (n->NodeClass == fncField) {
            out.insert(out.end(), n->FieldName.begin(), n->FieldName.end());
            out.push_back(0);
        } else if (n->NodeClass == fncConstant) {
            out.insert(out.end(), n->Data.begin(), n->Data.end());
        }
    }
    return out;
}

// --- Parser ---------------------------------------------------------------------------------

namespace {

enum class Tok {
    End,
    Name,
    String,
    Number,
    Op,
    LParen,
    RParen,
    And,
    Or,
    Not,
    Is,
    Null,
    True,
    False,
};

struct Token {
    Tok kind = Tok::End;
    std::string text; // name, string contents, number text
    TFilterOperator op = fopNone;
    // Counted from 1 for the first character of the text. This is the position error messages
    // give.
    int pos = 0; // 1-based
};

// Parentheses and NOT nest at most this deep in a text.
constexpr int MaxTextNesting = 256;

// Makes the nodes of a filter text in a builder; the text's options decide letter case and
// partial matches, whatever the builder's own options are.
class Parser {
public:
    Parser(const TFilterFieldLookup &fields, std::string_view text, TFilterOptions options,
           TFilterExpr &expr)
        : fields_(fields), text_(text), options_(options), expr_(expr)
    {
    }

    // The root of the text's expression; nil for a text that is empty or all blank.
    TExprNode *Run()
    {
        // The first token must be read before parsing starts; each step that follows consumes its
        // token with next().
        next();
        if (tok_.kind == Tok::End)
            return nullptr;
        TExprNode *root = expression(0);
        // Anything left over is an error, for example the 'B' in "A = 1 B".
        if (tok_.kind != Tok::End)
            fail(tok_.pos, "unexpected " + describeToken(tok_));
        return root;
    }

    // The expression of Root as bytes; a failure is the text's.
    std::vector<std::uint8_t> Data(const TExprNode *root)
    {
        if (root == nullptr)
            return EmptyFilterExpression();
        try {
            return expr_.GetFilterData(root);
        } catch (const EFilterExprError &e) {
            // Errors from GetFilterData, such as the size limit, have no place in the text, so
            // they are reported at position 1.
            fail(1, e.Message());
        }
    }

private:
    struct Operand {
        // Field sets field, and Literal sets value. Null uses neither, and comparison() or the IS
        // branch handles it before any node is made.
        enum class Kind { Field, Literal, Null } kind = Kind::Literal;
        TFilterField field;
        TFilterValue value;
        int pos = 0;
    };

    [[noreturn]] void fail(int pos, const std::string &message)
    {
        // The position goes both into the message and into the exception, where build and Data use
        // it to tell positioned errors from builder errors.
        throw EFilterExprError(
            Format("Invalid filter expression at position %d: %s", {pos, message}), pos);
    }

    static std::string describeToken(const Token &t)
    {
        switch (t.kind) {
        case Tok::End:
            return "end of expression";
        case Tok::String:
            return "string '" + t.text + "'";
        default:
            return "'" + t.text + "'";
        }
    }

    void next()
    {
        std::size_t &p = pos_;
        // Between tokens, CR and LF are skipped along with spaces and tabs.
        while (p < text_.size() &&
               (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\r' || text_[p] == '\n'))
            ++p;
        tok_ = Token();
        tok_.pos = static_cast<int>(p) + 1;
        if (p >= text_.size())
            return;
        const char c = text_[p];
        auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
        auto isNameStart = [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
                   static_cast<unsigned char>(ch) >= 0x80;
        };
        if (c == '(' || c == ')') {
            tok_.kind = c == '(' ? Tok::LParen : Tok::RParen;
            tok_.text = std::string(1, c);
            ++p;
        } else if (c == '\'') {
            ++p;
            tok_.kind = Tok::String;
            for (;;) {
                if (p >= text_.size())
                    fail(tok_.pos, "unterminated string");
                if (text_[p] == '\'') {
                    // Two quotes inside a string stand for one: 'O''Brien' gives O'Brien.
                    if (p + 1 < text_.size() && text_[p + 1] == '\'') {
                        tok_.text += '\'';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                tok_.text += text_[p++];
            }
        } else if (c == '[') {
            // A bracketed name runs to the next ']' with no escape, so it may hold spaces or
            // keywords, as in [Order Date], but never a ']'.
            std::size_t close = text_.find(']', p + 1);
            if (close == std::string_view::npos)
                fail(tok_.pos, "missing ']'");
            tok_.kind = Tok::Name;
            tok_.text = std::string(text_.substr(p + 1, close - p - 1));
            if (tok_.text.empty())
                fail(tok_.pos, "empty field name");
            p = close + 1;
        } else if (c == '=' || c == '<' || c == '>') {
            tok_.kind = Tok::Op;
            std::string_view rest = text_.substr(p);
            // Two-character operators are tried first, so "<>" is not read as '<' followed by '>'.
            if (rest.starts_with("<>"))
                tok_.op = fopNotEqual;
            else if (rest.starts_with("<="))
                tok_.op = fopLessEqual;
            else if (rest.starts_with(">="))
                tok_.op = fopGreaterEqual;
            else
                tok_.op = c == '=' ? fopEqual : c == '<' ? fopLess : fopGreater;
            std::size_t len =
                (tok_.op == fopNotEqual || tok_.op == fopLessEqual || tok_.op == fopGreaterEqual)
                    ? 2
                    : 1;
            tok_.text = std::string(rest.substr(0, len));
            p += len;
        } else if (isDigit(c) || ((c == '-' || c == '+' || c == '.') && p + 1 < text_.size() &&
                                  (isDigit(text_[p + 1]) || text_[p + 1] == '.'))) {
            std::size_t start = p;
            if (c == '-' || c == '+')
                ++p;
            // Digits and dots are taken together. The form is checked later in operand(), where
            // "1.2.3" is an invalid number.
            while (p < text_.size() && (isDigit(text_[p]) || text_[p] == '.'))
                ++p;
            if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
                ++p;
                if (p < text_.size() && (text_[p] == '-' || text_[p] == '+'))
                    ++p;
                while (p < text_.size() && isDigit(text_[p]))
                    ++p;
            }
            tok_.kind = Tok::Number;
            tok_.text = std::string(text_.substr(start, p - start));
            // A number run into a name is refused: "12abc" is not split into 12 and abc.
            if (p < text_.size() && (isNameStart(text_[p]) || isDigit(text_[p])))
                fail(tok_.pos, "invalid number");
        } else if (isNameStart(c)) {
            std::size_t start = p;
            while (p < text_.size() && (isNameStart(text_[p]) || isDigit(text_[p])))
                ++p;
            tok_.text = std::string(text_.substr(start, p - start));
            static const std::pair<const char *, Tok> keywords[] = {
                {"AND", Tok::And},   {"OR", Tok::Or},     {"NOT", Tok::Not},    {"IS", Tok::Is},
                {"NULL", Tok::Null}, {"TRUE", Tok::True}, {"FALSE", Tok::False}};
            tok_.kind = Tok::Name;
            // Keywords are matched without regard to letter case, so "and" and "Null" are
            // keywords. A field with such a name must be written in brackets.
            for (const auto &[word, kind] : keywords)
                if (SameAsciiText(tok_.text, word))
                    tok_.kind = kind;
        } else {
            fail(tok_.pos, "unexpected character '" + std::string(1, c) + "'");
        }
    }

    TExprNode *expression(int nesting)
    {
        TExprNode *left = term(nesting);
        // OR binds more loosely than AND, and both group from the left: "a OR b OR c" is (a OR b)
        // OR c. Loops do not add nesting.
        while (tok_.kind == Tok::Or) {
            const int pos = tok_.pos;
            next();
            TExprNode *right = term(nesting);
            left = build([&] { return expr_.NewBinaryNode(fopOr, left, right); }, pos);
        }
        return left;
    }

    TExprNode *term(int nesting)
    {
        TExprNode *left = factor(nesting);
        while (tok_.kind == Tok::And) {
            const int pos = tok_.pos;
            next();
            TExprNode *right = factor(nesting);
            left = build([&] { return expr_.NewBinaryNode(fopAnd, left, right); }, pos);
        }
        return left;
    }

    TExprNode *factor(int nesting)
    {
        // Only NOT and parentheses raise nesting. This cap keeps the parser's recursion bounded
        // before the builder's own depth limit applies.
        if (nesting >= MaxTextNesting)
            fail(tok_.pos, "the filter expression is nested too deeply");
        const int pos = tok_.pos;
        if (tok_.kind == Tok::Not) {
            next();
            TExprNode *operand = factor(nesting + 1);
            return build([&] { return expr_.NewUnaryNode(fopNot, operand); }, pos);
        }
        if (tok_.kind == Tok::LParen) {
            next();
            TExprNode *inner = expression(nesting + 1);
            if (tok_.kind != Tok::RParen)
                fail(tok_.pos, "')' expected but " + describeToken(tok_) + " found");
            next();
            // Parentheses make no node of their own; they only change grouping.
            return inner;
        }
        Operand left = operand();
        if (tok_.kind == Tok::Is) {
            next();
            bool negate = false;
            if (tok_.kind == Tok::Not) {
                negate = true;
                next();
            }
            if (tok_.kind != Tok::Null)
                fail(tok_.pos, "NULL expected but " + describeToken(tok_) + " found");
            next();
            // "NULL IS NULL" is refused, but a literal may be tested: "5 IS NULL" makes a constant
            // node tested for blank.
            if (left.kind == Operand::Kind::Null)
                fail(left.pos, "NULL cannot be tested for NULL");
            TExprNode *node = operandNode(left, nullptr);
            return build(
                [&] { return expr_.NewUnaryNode(negate ? fopNotBlank : fopIsBlank, node); }, pos);
        }
        if (tok_.kind != Tok::Op)
            fail(tok_.pos, "comparison expected but " + describeToken(tok_) + " found");
        const TFilterOperator op = tok_.op;
        const int opPos = tok_.pos;
        next();
        Operand right = operand();
        return comparison(left, op, right, opPos);
    }

    Operand operand()
    {
        Operand o;
        o.pos = tok_.pos;
        switch (tok_.kind) {
        case Tok::Name:
            o.kind = Operand::Kind::Field;
            if (!fields_.FindField(tok_.text, o.field))
                fail(o.pos, "field '" + tok_.text + "' not found");
            break;
        case Tok::String:
            o.value = TFilterValue::Str(tok_.text);
            break;
        case Tok::Number:
            // Text with no '.', 'e' or 'E' is tried as an integer first. On overflow,
            // "99999999999999999999" falls through and becomes a Float.
            if (auto i = tok_.text.find_first_of(".eE"); i == std::string::npos) {
                std::int64_t v = 0;
                auto [end, ec] = std::from_chars(tok_.text.data() + (tok_.text[0] == '+' ? 1 : 0),
                                                 tok_.text.data() + tok_.text.size(), v);
                if (ec == std::errc() && end == tok_.text.data() + tok_.text.size()) {
                    o.value = TFilterValue::Int(v);
                    break;
                }
            }
            // Text that parses but is infinite, such as "1e999", is reported as an invalid number.
            if (auto d = parseDouble(tok_.text); d && std::isfinite(*d))
                o.value = TFilterValue::Float(*d);
            else
                fail(o.pos, "invalid number '" + tok_.text + "'");
            break;
        case Tok::True:
        case Tok::False:
            o.value = TFilterValue::Bool(tok_.kind == Tok::True);
            break;
        case Tok::Null:
            o.kind = Operand::Kind::Null;
            break;
        default:
            fail(o.pos, "field or constant expected but " + describeToken(tok_) + " found");
        }
        // Each operand consumes exactly one token.
        next();
        return o;
    }

    template <class F> TExprNode *build(F make, int pos)
    {
        try {
            return make();
        } catch (const EFilterExprError &e) {
            // An error with a position already came from this text's fail and passes through. A
            // builder error has position 0 and gets pos.
            if (e.Position() != 0)
                throw;
            fail(pos, e.Message());
        }
    }

    // The node of an operand; a literal takes the logical type of Other when it is a field.
    TExprNode *operandNode(const Operand &o, const Operand *other)
    {
        if (o.kind == Operand::Kind::Field)
            return build([&] { return expr_.NewFieldNode(o.field); }, o.pos);
        if (other && other->kind == Operand::Kind::Field)
            return build([&] { return expr_.NewConstNode(other->field, o.value); }, o.pos);
        // Two literals have no field to take a type from. A string stays a string, a Boolean
        // becomes fltBoolean, an integer within 32 bits becomes fltInt32 and a larger one
        // fltFloat, and a float becomes fltFloat.
        std::uint16_t type = fltString;
        switch (o.value.kind) {
        case TFilterValue::Kind::Boolean:
            type = fltBoolean;
            break;
        case TFilterValue::Kind::Integer:
            type = (o.value.integer >= INT32_MIN && o.value.integer <= INT32_MAX) ? fltInt32
                                                                                  : fltFloat;
            break;
        case TFilterValue::Kind::Float:
            type = fltFloat;
            break;
        default:
            break;
        }
        return build([&] { return expr_.NewConstNode(o.value, type); }, o.pos);
    }

    bool isStringField(const Operand &o) const
    {
        // Partial matches and case-insensitive compares both depend on this test.
        return o.kind == Operand::Kind::Field && expr_.LogicalType(o.field) == fltString;
    }

    void checkComparable(const Operand &o)
    {
        // Only fields are checked here. A literal's type is checked when its constant is encoded.
        if (o.kind == Operand::Kind::Field) {
            std::uint16_t t = expr_.LogicalType(o.field);
            if (!isSupportedType(t))
                fail(o.pos, "field '" + o.field.Name + "' cannot be used in a comparison");
        }
    }

    TExprNode *comparison(const Operand &left, TFilterOperator op, const Operand &right, int opPos)
    {
        using K = Operand::Kind;
        if (left.kind == K::Null || right.kind == K::Null) {
            // "NULL = A" is handled the same as "A IS NULL", and "NULL <> A" the same as "A IS NOT
            // NULL".
            const Operand &other = left.kind == K::Null ? right : left;
            if (other.kind == K::Null)
                fail(opPos, "NULL cannot be compared with NULL");
            if (op != fopEqual && op != fopNotEqual)
                fail(opPos, "NULL can only be compared with = or <>");
            TExprNode *node = operandNode(other, nullptr);
            return build(
                [&] { return expr_.NewUnaryNode(op == fopEqual ? fopIsBlank : fopNotBlank, node); },
                opPos);
        }
        checkComparable(left);
        checkComparable(right);

        // A string field against a string ending in '*': a partial match.
        const Operand *field = isStringField(left)    ? &left
                               : isStringField(right) ? &right
                                                      : nullptr;
        // When both sides are string fields, left is taken as the field. literal is then a field,
        // and the Literal check below rules out a partial match.
        const Operand *literal = field == &left ? &right : field == &right ? &left : nullptr;
        const bool caseInsensitive = (options_ & foCaseInsensitive) != 0;
        // Only = and <> get a partial match, and only when the text's options allow it. With other
        // operators, the '*' stays in the value.
        if (field && literal->kind == K::Literal &&
            literal->value.kind == TFilterValue::Kind::String && !literal->value.text.empty() &&
            literal->value.text.back() == '*' && (op == fopEqual || op == fopNotEqual) &&
            !(options_ & foNoPartialCompare)) {
            const std::string prefix =
                literal->value.text.substr(0, literal->value.text.size() - 1);
            // A lone '*' matches any non-null value: = becomes NOT BLANK and <> becomes IS BLANK.
            if (prefix.empty()) {
                TExprNode *f = operandNode(*field, nullptr);
                return build(
                    [&] {
                        return expr_.NewUnaryNode(op == fopEqual ? fopNotBlank : fopIsBlank, f);
                    },
                    opPos);
            }
            if (prefix.size() > 65535)
                fail(literal->pos, "the filter expression is too large");
            Operand cut = *literal;
            cut.value.text = prefix;
            // The cut literal stays on its own side and takes its type from the field on the other
            // side. 'Sm*' compares the first 2 characters with "Sm".
            TExprNode *l = operandNode(field == &left ? left : cut, &right);
            TExprNode *r = operandNode(field == &left ? cut : right, &left);
            return build(
                [&] {
                    return expr_.NewCompareNode(op, l, r, caseInsensitive,
                                                static_cast<std::uint16_t>(prefix.size()));
                },
                opPos);
        }

        // Each literal is typed by the field opposite it. For example, a string '42' against an
        // integer field is stored as integer 42.
        TExprNode *l = operandNode(left, &right);
        TExprNode *r = operandNode(right, &left);
        const bool stringCompare = isStringField(left) || isStringField(right) ||
                                   (left.kind == K::Literal && right.kind == K::Literal &&
                                    left.value.kind == TFilterValue::Kind::String &&
                                    right.value.kind == TFilterValue::Kind::String);
        // Only a case-insensitive string comparison needs a compare node. Every other comparison
        // is a binary node with the comparison operator.
        if (caseInsensitive && stringCompare)
            return build([&] { return expr_.NewCompareNode(op, l, r, true, 0); }, opPos);
        return build([&] { return expr_.NewBinaryNode(op, l, r); }, opPos);
    }

    const TFilterFieldLookup &fields_;
    // text_ is a view of the caller's text, so the text must outlive the parser. Token texts are
    // copies.
    std::string_view text_;
    TFilterOptions options_;
    TFilterExpr &expr_;
    // pos_ is the index of the next unread character.
    std::size_t pos_ = 0;
    Token tok_;
};

} // namespace

TExprParser::TExprParser(const TFilterFieldLookup &fields, std::string_view text,
                         TFilterOptions options, std::span<const std::uint8_t> fieldMap)
{
    // The builder is local, so its nodes are freed when construction ends and only the bytes are
    // kept in data_. The same options drive both builder and parser.
    TFilterExpr expr(options, fieldMap);
    Parser parser(fields, text, options, expr);
    data_ = parser.Data(parser.Run());
}

TExprNode *TFilterExpr::NewParsedNodes(const TFilterFieldLookup &fields, std::string_view text,
                                       TFilterOptions options)
{
    // The nodes are added to this builder and the root is returned, or nil for blank text, ready
    // for GetFilterData. Nodes made before a failure stay owned by the builder.
    return Parser(fields, text, options, *this).Run();
}
