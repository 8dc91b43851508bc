// Field values as SQL sees them, and back.
#include "store/sql_values.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "vcl/FilterExpr.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

// The number of milliseconds in one day: 24 × 60 × 60 × 1000.
constexpr std::int64_t kMsPerDay = 86400000;
// Date fields count days from 1 January 1600 (day 0), for the years 1600 to 3999; -1 is no date.
constexpr std::int32_t kNoDate = -1;
// A date-time field counts days on the scale where 1 January of year 1 is day 1.
constexpr std::int64_t kDateTimeDay1970 = 719163;

template <class T> T load(const std::uint8_t *p)
{
    // memcpy reads and writes values at any alignment within the record image, in the machine's
    // byte order.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void store(std::uint8_t *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Moves the start of the year to March so that the leap day comes last. E.g. 2000-02-29
    // becomes year 1999, day of year (153·11+2)/5 + 28 = 365.
    y -= m <= 2;
    // An era is 400 years (146097 days). Subtracting 399 first makes the division round down for
    // negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0: era 4 × 146097
    // + day of era 135080 − 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: 0 gives 1970, 1, 1.
void civilFromDays(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The year of the era (0 to 399). The corrections remove the leap days so that dividing by 365
    // finds the year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the civil year after the March-based year.
    y += m <= 2;
}

// These are days since 1970, like every other day count here. kDay4000 − kDay1600 is the count of
// days a date field can hold: 2400 years, 876582 days.
const std::int64_t kDay1600 = daysFromCivil(1600, 1, 1);
const std::int64_t kDay4000 = daysFromCivil(4000, 1, 1);
// The first day of year 1 and of year 10000 bound the date-times that have a text form.
const std::int64_t kDayYear1 = daysFromCivil(1, 1, 1);
const std::int64_t kDayYear10000 = daysFromCivil(10000, 1, 1);

unsigned daysInMonth(std::int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian leap rule: 1900 is not a leap year, 2000 is.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return days[m - 1];
}

// Reads exactly N decimal digits at Pos.
bool digits(std::string_view text, std::size_t &pos, int n, int &value)
{
    // The length is checked before any read, so text shorter than N fails instead of reading past
    // its end.
    if (pos + static_cast<std::size_t>(n) > text.size())
        return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // Pos moves only on success.
    pos += static_cast<std::size_t>(n);
    return true;
}

bool expect(std::string_view text, std::size_t &pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

bool parseDate(std::string_view text, std::size_t &pos, std::int64_t &days)
{
    int y = 0, m = 0, d = 0;
    if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, m) ||
        !expect(text, pos, '-') || !digits(text, pos, 2, d))
        return false;
    // The day is checked against its month, so 2023-02-29 fails. Year 0 is refused, and four
    // digits can never be negative.
    if (y < 1 || m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, m))
        return false;
    days = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return true;
}

// HH:MM[:SS[.fff]] into milliseconds of the day; Fraction allows the part after the seconds.
bool parseTime(std::string_view text, std::size_t &pos, bool fraction, std::int64_t &ms)
{
    int h = 0, mi = 0, s = 0;
    if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi))
        return false;
    // The seconds are optional: "12:30" gives 45000000 ms.
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!digits(text, pos, 2, s))
            return false;
    }
    // Hour 24 and a 60th second are refused.
    if (h > 23 || mi > 59 || s > 59)
        return false;
    ms = ((h * 60LL + mi) * 60 + s) * 1000;
    if (fraction && pos < text.size() && text[pos] == '.') {
        ++pos;
        // Each digit is worth a tenth of the one before: ".25" adds 200 + 50 = 250 ms. From the
        // fourth digit on, scale is 0, so further digits are read but add nothing.
        int scale = 100;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ms += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A dot with no digit after it fails.
        if (pos == start)
            return false;
    }
    return true;
}

std::string twoDigits(unsigned v)
{
    // Only for values 0 to 99.
    return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

bool integral(double r)
{
    // NaN and the infinities never count as whole numbers.
    return std::isfinite(r) && std::floor(r) == r;
}

// An SQL value as an integer within [Low, High], taking a real only when it is a whole number.
bool integerIn(const SqlValue &value, std::int64_t low, std::int64_t high, std::int64_t &out)
{
    // A real is taken only within −2^63 ≤ r < 2^63. The upper bound is exclusive because 2^63 does
    // not fit in an int64. Text and blobs never convert.
    if (value.kind == SqlValue::Kind::Integer) {
        out = value.integer;
    } else if (value.kind == SqlValue::Kind::Real && integral(value.real) &&
               value.real >= -9223372036854775808.0 && value.real < 9223372036854775808.0) {
        out = static_cast<std::int64_t>(value.real);
    } else {
        return false;
    }
    return out >= low && out <= high;
}

// An SQL number as a double that stands for it exactly.
bool exactDouble(const SqlValue &value, double &out)
{
    if (value.kind == SqlValue::Kind::Real) {
        out = value.real;
        return true;
    }
    if (value.kind != SqlValue::Kind::Integer)
        return false;
    out = static_cast<double>(value.integer);
    // Refuses an integer the double cannot hold; e.g. 2^53 + 1 becomes 2^53 and fails. Testing
    // against 2^63 before the cast keeps INT64_MAX, which rounds up to 2^63, from overflowing the
    // cast back.
    return out < 9223372036854775808.0 && static_cast<std::int64_t>(out) == value.integer;
}

std::string ansiText(std::string_view utf8)
{
    // Field text is in the ANSI code page, and SQL's text is UTF-8.
    return Utf8ToAnsi(utf8);
}

std::string textOf(const std::uint8_t *p, std::size_t n)
{
    return AnsiToUtf8(std::string_view(reinterpret_cast<const char *>(p), n));
}

std::size_t boundedLength(const std::uint8_t *p, std::size_t max)
{
    // The bytes before the first NUL, or all Max bytes when none of them is NUL.
    const void *nul = std::memchr(p, 0, max);
    return nul ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - p) : max;
}

// Memo fields are BLOBs to the dictionary but text to a statement.
bool isMemo(TskFieldType type)
{
    return type == sktBLOBMemo || type == sktBLOBFmtMemo;
}

} // namespace

const char *SqlDeclaredType(TskFieldType type)
{
    // Families not listed here are the BLOB kinds: memo fields are declared TEXT, the rest BLOB.
    switch (FieldFamilyOf(type)) {
    case TskFieldFamily::Boolean:
        return "BOOLEAN";
    case TskFieldFamily::Integer:
        return "INTEGER";
    case TskFieldFamily::Float:
        return "REAL";
    case TskFieldFamily::DateTime:
        return type == sktSysToolsDate ? "DATE" : type == sktSysToolsTime ? "TIME" : "TIMESTAMP";
    case TskFieldFamily::Text:
        return "TEXT";
    default:
        return isMemo(type) ? "TEXT" : "BLOB";
    }
}

bool IsSqlTextType(TskFieldType type)
{
    const TskFieldFamily family = FieldFamilyOf(type);
    // Date and time fields reach SQL as text, so they count among its text types.
    return family == TskFieldFamily::Text || family == TskFieldFamily::DateTime || isMemo(type);
}

bool SqlValueOfField(TskFieldType type, std::uint32_t length, const std::uint8_t *p,
                     SqlValue &value)
{
    // Length counts the terminator or length byte, so the text has at most Length − 1 bytes; a
    // zero length gives 0. Only a type with no SQL form returns false: a damaged value becomes
    // NULL or clipped text instead.
    const std::size_t chars = length > 0 ? length - 1 : 0;
    switch (type) {
    case sktBoolean:
        value = SqlValue::Integer(p[0] != 0 ? 1 : 0);
        return true;
    case sktByte:
        value = SqlValue::Integer(p[0]);
        return true;
    case sktInt8:
        value = SqlValue::Integer(static_cast<std::int8_t>(p[0]));
        return true;
    case sktWord16:
        value = SqlValue::Integer(load<std::uint16_t>(p));
        return true;
    case sktInt16:
        value = SqlValue::Integer(load<std::int16_t>(p));
        return true;
    case sktWord32:
    case sktAutoInc:
        value = SqlValue::Integer(load<std::uint32_t>(p));
        return true;
    case sktInt32:
        value = SqlValue::Integer(load<std::int32_t>(p));
        return true;
    case sktComp:
        value = SqlValue::Integer(load<std::int64_t>(p));
        return true;
    case sktSingle:
        value = SqlValue::Real(load<float>(p));
        return true;
    case sktDouble:
        value = SqlValue::Real(load<double>(p));
        return true;
    case sktExtended:
        value = SqlValue::Real(static_cast<double>(ExtendedToLongDouble(p)));
        return true;
    case sktCurrency:
        // Currency is an int64 in ten-thousandths: 12345 reads as 1.2345.
        value = SqlValue::Real(static_cast<double>(load<std::int64_t>(p)) / 10000.0);
        return true;
    case sktSysToolsDate: {
        const std::int32_t day = load<std::int32_t>(p);
        // Day 0 is 1600-01-01. Negative days, the no-date mark included, and days after 3999-12-31
        // read as NULL.
        if (day == kNoDate || day < 0 || day >= kDay4000 - kDay1600)
            value = SqlValue::Null();
        else
            value = SqlValue::Text(SqlDateText(day + kDay1600));
        return true;
    }
    case sktSysToolsTime: {
        // A time field holds the seconds of the day, 0 to 86399.
        const std::int32_t seconds = load<std::int32_t>(p);
        if (seconds < 0 || seconds >= 86400)
            value = SqlValue::Null();
        else
            value = SqlValue::Text(SqlTimeText(seconds));
        return true;
    }
    case sktDateTime: {
        const double v = load<double>(p);
        // The whole part is the day and the fraction the time of day; e.g. 719163.5 reads as
        // 1970-01-01 12:00:00.
        const double day = std::floor(v);
        // Outside the years 1 to 9999 no text can stand for it: the day number itself.
        if (!std::isfinite(v) || day < 1 || day >= kDayYear10000 - kDayYear1 + 1) {
            value = SqlValue::Real(v);
            return true;
        }
        const auto days = static_cast<std::int64_t>(day) - kDateTimeDay1970;
        // A fraction just under 1 can round to a full day of ms; SqlTimestampText's division then
        // carries it into the next day at 00:00.
        const auto ms = static_cast<std::int64_t>(std::llround((v - day) * kMsPerDay));
        value = SqlValue::Text(SqlTimestampText(days * kMsPerDay + ms));
        return true;
    }
    case sktChar:
        // A NUL character reads as empty text.
        value = SqlValue::Text(p[0] == 0 ? std::string() : textOf(p, 1));
        return true;
    case sktWideChar: {
        const auto c = load<char16_t>(p);
        value = SqlValue::Text(c == 0 ? std::string() : WideToUtf8(std::u16string_view(&c, 1)));
        return true;
    }
    case sktShortString:
    case sktANSIShortString:
        // The length byte of a damaged record may claim more than the field holds.
        value = SqlValue::Text(textOf(p + 1, std::min<std::size_t>(p[0], chars)));
        return true;
    case sktNullString:
    case sktANSINullString:
        // The text ends at the first NUL within the field's Chars bytes.
        value = SqlValue::Text(textOf(p, boundedLength(p, chars)));
        return true;
    case sktWideString: {
        const std::size_t units = length / 2;
        std::u16string wide(units, u'\0');
        std::memcpy(wide.data(), p, units * 2);
        // The field holds Length/2 UTF-16 units. The text ends at the first NUL; when there is
        // none, find returns npos and every unit is kept.
        wide.resize(std::min(wide.find(u'\0'), units));
        value = SqlValue::Text(WideToUtf8(wide));
        return true;
    }
    case sktByteArray:
        // The whole field is taken, trailing bytes included.
        value = SqlValue::Blob(std::string(reinterpret_cast<const char *>(p), length));
        return true;
    default:
        return false;
    }
}

bool FieldOfSqlValue(TskFieldType type, std::uint32_t length, const SqlValue &value,
                     std::uint8_t *p)
{
    // The inverse of SqlValueOfField. Every path returns false before writing anything to P, so a
    // refused value leaves the field untouched. NULL and zero-length fields are always refused.
    if (value.kind == SqlValue::Kind::Null || length == 0)
        return false;
    std::int64_t i = 0;
    double r = 0;
    // Clears the whole field first, so every byte after the text is zero: that ends a null string
    // and pads a short string.
    auto putText = [&](std::string_view text, std::size_t room, bool lengthByte) {
        if (text.size() > room)
            return false;
        std::memset(p, 0, length);
        if (lengthByte) {
            p[0] = static_cast<std::uint8_t>(text.size());
            std::memcpy(p + 1, text.data(), text.size());
        } else {
            std::memcpy(p, text.data(), text.size());
        }
        return true;
    };
    const bool isText = value.kind == SqlValue::Kind::Text;
    switch (type) {
    case sktBoolean:
        if (!integerIn(value, 0, 1, i))
            return false;
        p[0] = static_cast<std::uint8_t>(i);
        return true;
    case sktByte:
        if (!integerIn(value, 0, 0xFF, i))
            return false;
        p[0] = static_cast<std::uint8_t>(i);
        return true;
    case sktInt8:
        if (!integerIn(value, -128, 127, i))
            return false;
        store(p, static_cast<std::int8_t>(i));
        return true;
    case sktWord16:
        if (!integerIn(value, 0, 0xFFFF, i))
            return false;
        store(p, static_cast<std::uint16_t>(i));
        return true;
    case sktInt16:
        if (!integerIn(value, -32768, 32767, i))
            return false;
        store(p, static_cast<std::int16_t>(i));
        return true;
    case sktWord32:
    case sktAutoInc:
        if (!integerIn(value, 0, 0xFFFFFFFFLL, i))
            return false;
        store(p, static_cast<std::uint32_t>(i));
        return true;
    case sktInt32:
        if (!integerIn(value, std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max(), i))
            return false;
        store(p, static_cast<std::int32_t>(i));
        return true;
    case sktComp:
        if (!integerIn(value, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), i))
            return false;
        store(p, i);
        return true;
    case sktSingle: {
        if (!exactDouble(value, r))
            return false;
        const auto f = static_cast<float>(r);
        // Refuses a finite value that a float would change, e.g. 0.1. Infinities and NaN fail
        // isfinite(r) and are stored as they are.
        if (std::isfinite(r) && (!std::isfinite(f) || static_cast<double>(f) != r))
            return false;
        store(p, f);
        return true;
    }
    case sktDouble:
        if (!exactDouble(value, r))
            return false;
        store(p, r);
        return true;
    case sktExtended:
        if (!exactDouble(value, r))
            return false;
        DoubleToExtended(r, p);
        return true;
    case sktCurrency: {
        // The 9.2e14 bound keeps r × 10000 within an int64. The round trip then refuses more than
        // four decimals: 1.23456 scales to 12346, which reads back as 1.2346.
        if (!exactDouble(value, r) || !std::isfinite(r) || std::fabs(r) >= 9.2e14)
            return false;
        const std::int64_t scaled = std::llround(r * 10000.0);
        if (static_cast<double>(scaled) / 10000.0 != r)
            return false;
        store(p, scaled);
        return true;
    }
    case sktSysToolsDate: {
        std::int64_t days = 0;
        // Only text "YYYY-MM-DD" from 1600 to 3999 is taken, stored as days since 1600-01-01.
        if (!isText || !ParseSqlDate(value.bytes, days) || days < kDay1600 || days >= kDay4000)
            return false;
        store(p, static_cast<std::int32_t>(days - kDay1600));
        return true;
    }
    case sktSysToolsTime: {
        std::int32_t seconds = 0;
        if (!isText || !ParseSqlTime(value.bytes, seconds))
            return false;
        store(p, seconds);
        return true;
    }
    case sktDateTime: {
        if (value.kind == SqlValue::Kind::Real) {
            // A day number outside the years a text can show, as it was read.
            store(p, value.real);
            return true;
        }
        std::int64_t ms = 0;
        if (!isText || !ParseSqlTimestamp(value.bytes, ms))
            return false;
        // Rounds toward minus infinity, so a moment before 1970 gets the day before and a positive
        // time of day: −1 ms gives day −1 and 86399999 ms.
        const std::int64_t days = (ms >= 0 ? ms : ms - (kMsPerDay - 1)) / kMsPerDay;
        const std::int64_t msOfDay = ms - days * kMsPerDay;
        store(p, static_cast<double>(days + kDateTimeDay1970) +
                     static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay));
        return true;
    }
    case sktChar: {
        if (!isText)
            return false;
        return putText(ansiText(value.bytes), 1, false);
    }
    case sktWideChar: {
        if (!isText)
            return false;
        const std::u16string wide = Utf8ToWide(value.bytes);
        // More than one UTF-16 unit is refused, so a character that needs a surrogate pair does
        // not fit.
        if (wide.size() > 1)
            return false;
        std::memset(p, 0, length);
        if (!wide.empty())
            store(p, wide[0]);
        return true;
    }
    case sktShortString:
    case sktANSIShortString:
        return isText && length >= 1 &&
               putText(ansiText(value.bytes), std::min<std::size_t>(length - 1, 255), true);
    case sktNullString:
    case sktANSINullString:
        return isText && length >= 1 && putText(ansiText(value.bytes), length - 1, false);
    case sktWideString: {
        if (!isText)
            return false;
        const std::u16string wide = Utf8ToWide(value.bytes);
        // One unit is kept for the terminating NUL: a 10-byte field takes at most 4 units.
        if (length < 2 || wide.size() > length / 2 - 1)
            return false;
        std::memset(p, 0, length);
        std::memcpy(p, wide.data(), wide.size() * 2);
        return true;
    }
    case sktByteArray:
        if (value.kind != SqlValue::Kind::Blob)
            return false;
        // The blob must fit in Length bytes; the rest of the field is zeroed.
        return putText(value.bytes, length, false);
    default:
        return false;
    }
}

std::string SqlNumberText(const SqlValue &value)
{
    char buf[64];
    // Integers are written in decimal. Reals use the shortest form that reads back the same, with
    // ".0" added when it looks like an integer (3.0 gives "3", then "3.0"). NaN and non-numbers
    // give empty text.
    if (value.kind == SqlValue::Kind::Integer) {
        auto end = std::to_chars(buf, buf + sizeof buf, value.integer).ptr;
        return std::string(buf, end);
    }
    if (value.kind != SqlValue::Kind::Real)
        return std::string();
    if (std::isnan(value.real))
        return std::string();
    if (std::isinf(value.real))
        return value.real > 0 ? "Inf" : "-Inf";
    auto end = std::to_chars(buf, buf + sizeof buf, value.real).ptr;
    std::string text(buf, end);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

std::string SqlDateText(std::int64_t days)
{
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    std::string text = std::to_string(y);
    // Years before 1000 are padded to four digits: 987 gives "0987".
    if (text.size() < 4)
        text.insert(0, 4 - text.size(), '0');
    return text + "-" + twoDigits(m) + "-" + twoDigits(d);
}

std::string SqlTimeText(std::int32_t seconds)
{
    const auto s = static_cast<unsigned>(seconds);
    // E.g. 3661 gives "01:01:01".
    return twoDigits(s / 3600) + ":" + twoDigits(s / 60 % 60) + ":" + twoDigits(s % 60);
}

std::string SqlTimestampText(std::int64_t ms)
{
    // Rounds toward minus infinity, as FieldOfSqlValue does, so negative ms fall on the previous
    // day.
    const std::int64_t days = (ms >= 0 ? ms : ms - (kMsPerDay - 1)) / kMsPerDay;
    const auto msOfDay = static_cast<std::int32_t>(ms - days * kMsPerDay);
    std::string text = SqlDateText(days) + " " + SqlTimeText(msOfDay / 1000);
    // The fraction is written only when nonzero, always as three digits: 50 ms gives ".050".
    if (const int fraction = msOfDay % 1000; fraction != 0) {
        text += '.';
        text += static_cast<char>('0' + fraction / 100);
        text += static_cast<char>('0' + fraction / 10 % 10);
        text += static_cast<char>('0' + fraction % 10);
    }
    return text;
}

bool ParseSqlDate(std::string_view text, std::int64_t &days)
{
    std::size_t pos = 0;
    // The whole text must be read: anything after the date fails.
    return parseDate(text, pos, days) && pos == text.size();
}

bool ParseSqlTime(std::string_view text, std::int32_t &seconds)
{
    std::size_t pos = 0;
    std::int64_t ms = 0;
    // No fraction is allowed here: "12:30:15" gives 45015.
    if (!parseTime(text, pos, false, ms) || pos != text.size())
        return false;
    seconds = static_cast<std::int32_t>(ms / 1000);
    return true;
}

bool ParseSqlTimestamp(std::string_view text, std::int64_t &ms)
{
    std::size_t pos = 0;
    std::int64_t days = 0;
    if (!parseDate(text, pos, days))
        return false;
    std::int64_t msOfDay = 0;
    // A date alone means midnight. Otherwise a space or T must follow, then a time that may have a
    // fraction: "1970-01-02T00:00:01.5" gives 86401500.
    if (pos < text.size()) {
        if (text[pos] != ' ' && text[pos] != 'T')
            return false;
        ++pos;
        if (!parseTime(text, pos, true, msOfDay) || pos != text.size())
            return false;
    }
    ms = days * kMsPerDay + msOfDay;
    return true;
}

} // namespace sk2server
