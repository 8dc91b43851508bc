// Variants, and dates, times and numbers as text.
#include "vcl/Variants.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Gregorian rule: 1900 is not a leap year because it divides by 100, but 2000 is because it
// divides by 400.
bool IsLeapYear(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Month must be 1 to 12, since it indexes the table directly; callers check the range first.
int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Day 1 is 1 January of year 1.
std::int32_t DayNumber(int year, int month, int day)
{
    // Whole years before this one, with one leap day for every fourth year, minus centuries, plus
    // every fourth century. For example, 1 January of year 1 gives y = 0 and day 1, and 30
    // December 1899 gives DateDelta.
    int y = year - 1;
    std::int32_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m)
        days += DaysInMonth(year, m);
    return days + day;
}

void DayNumberToDate(std::int32_t dayNumber, int &year, int &month, int &day)
{
    // 400 years hold 146097 days.
    std::int32_t d = dayNumber - 1;
    // Peels off whole 400-year cycles, then centuries of 36524 days, then 4-year blocks of 1461
    // days, then single years. The caps at 3 handle the last day of a cycle or block. For d =
    // 146096, d / 36524 is 4, and the cap keeps it at 3, so the trace ends on 31 December of year
    // 400.
    int y = 1 + 400 * (d / 146097);
    d %= 146097;
    int century = std::min<std::int32_t>(d / 36524, 3);
    y += century * 100;
    d -= century * 36524;
    y += 4 * (d / 1461);
    d %= 1461;
    int single = std::min<std::int32_t>(d / 365, 3);
    y += single;
    d -= single * 365;
    month = 1;
    // Walks the months of the year found, so d ends as the zero-based day of the month.
    while (d >= DaysInMonth(y, month)) {
        d -= DaysInMonth(y, month);
        ++month;
    }
    year = y;
    day = static_cast<int>(d) + 1;
}

std::string_view Trim(std::string_view text)
{
    // Only spaces and tabs count as blanks.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Reads a run of digits; false when there is none or it is too long.
bool ReadNumber(std::string_view &text, int &value, std::size_t maxDigits)
{
    // Reads at most maxDigits digits. If another digit follows, the number is too long and the
    // call fails: "12345" with maxDigits 4 fails. On failure, text is left unconsumed.
    std::size_t n = 0;
    value = 0;
    while (n < text.size() && n < maxDigits && text[n] >= '0' && text[n] <= '9')
        value = value * 10 + (text[n++] - '0');
    if (n == 0 || (n < text.size() && text[n] >= '0' && text[n] <= '9'))
        return false;
    text.remove_prefix(n);
    return true;
}

bool ReadChar(std::string_view &text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

bool ParseDate(std::string_view &text, TDateTime &result)
{
    // Works on a copy so that text only advances when the whole date is good.
    int a = 0, b = 0, c = 0;
    std::string_view rest = text;
    if (!ReadNumber(rest, a, 4))
        return false;
    // "yyyy-mm-dd" with a year of up to four digits.
    if (ReadChar(rest, '-')) {
        if (!ReadNumber(rest, b, 2) || !ReadChar(rest, '-') || !ReadNumber(rest, c, 2))
            return false;
        if (!TryEncodeDate(a, b, c, result))
            return false;
    } else if (ReadChar(rest, '/')) {
        // "m/d/yyyy": the first number is the month, so the arguments are reordered for
        // TryEncodeDate.
        if (!ReadNumber(rest, b, 2) || !ReadChar(rest, '/') || !ReadNumber(rest, c, 4))
            return false;
        if (!TryEncodeDate(c, a, b, result))
            return false;
    } else {
        return false;
    }
    text = rest;
    return true;
}

bool ParseTime(std::string_view &text, TDateTime &result)
{
    int hour = 0, minute = 0, second = 0, msec = 0;
    std::string_view rest = text;
    // Hours and minutes are required. Seconds, and milliseconds after them, are optional.
    if (!ReadNumber(rest, hour, 2) || !ReadChar(rest, ':') || !ReadNumber(rest, minute, 2))
        return false;
    if (ReadChar(rest, ':')) {
        if (!ReadNumber(rest, second, 2))
            return false;
        if (ReadChar(rest, '.')) {
            std::string_view digits = rest;
            int value = 0;
            if (!ReadNumber(rest, value, 3))
                return false;
            // The digit count scales the fraction: ".5" gives 500 ms, ".05" gives 50 and ".005"
            // gives 5.
            std::size_t n = digits.size() - rest.size();
            msec = n == 1 ? value * 100 : n == 2 ? value * 10 : value;
        }
    }
    std::string_view tail = Trim(rest);
    if (tail.size() >= 2) {
        // Clearing bit 0x20 upper-cases ASCII letters, so "am", "Pm" and "PM" all match.
        char m0 = static_cast<char>(tail[0] & ~0x20), m1 = static_cast<char>(tail[1] & ~0x20);
        if ((m0 == 'A' || m0 == 'P') && m1 == 'M') {
            // In 12-hour form, 12 AM becomes 0 and 12 PM stays 12, while 1 PM becomes 13. Hour 0
            // or 13 before AM/PM is refused.
            if (hour < 1 || hour > 12)
                return false;
            hour = hour % 12 + (m0 == 'P' ? 12 : 0);
            // Whatever follows the suffix is left in rest for the caller to reject.
            rest = tail.substr(2);
        }
    }
    // Checked after the AM/PM shift, since that can change the hour. ReadNumber never yields a
    // negative number.
    if (hour > 23 || minute > 59 || second > 59)
        return false;
    // Only the time of day: a fraction in [0, 1).
    result = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / MSecsPerDay;
    text = rest;
    return true;
}

[[noreturn]] void NotValid(const char *what, std::string_view text)
{
    // The message quotes the caller's text as given, blanks included.
    throw EConvertError(Format("'%s' is not a valid %s", {text, what}));
}

} // namespace

// =============================================================================================
// Dates and times

bool TryEncodeDate(int year, int month, int day, TDateTime &result)
{
    // Years outside 1 to 9999 and impossible days such as 29 February 1900 give false, and result
    // is left untouched.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    // For example, 1899-12-30 gives 0 and 1899-12-31 gives 1.
    result = DayNumber(year, month, day) - DateDelta;
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime result = 0;
    if (!TryEncodeDate(year, month, day, result))
        throw EConvertError("Invalid argument to date encode");
    return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond)
{
    // Each part must be within its normal clock range. Leap seconds and 24:00 are refused.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999)
        throw EConvertError("Invalid argument to time encode");
    return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / MSecsPerDay;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value)
{
    // For negative values, the fraction still counts forward from midnight. So -1.25 gives the day
    // before day 0 at 06:00, with whole = -1 and msecs = 21600000.
    double whole = std::trunc(value);
    auto msecs = static_cast<std::int64_t>(std::llround(std::fabs(value - whole) * MSecsPerDay));
    TTimeStamp stamp;
    stamp.Date = static_cast<std::int32_t>(whole) + DateDelta;
    // For example, 0.9999999999 rounds to 86400000 ms. It becomes time 0 of the day one step
    // further from day 0, in the value's direction.
    if (msecs >= MSecsPerDay) {
        // Rounding reached the next midnight.
        msecs -= MSecsPerDay;
        stamp.Date += value < 0 ? -1 : 1;
    }
    stamp.Time = static_cast<std::int32_t>(msecs);
    return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp &stamp)
{
    // Reverses DateTimeToTimeStamp: for a date before day 0, the forward-counting fraction is
    // subtracted from the negative day count.
    double days = stamp.Date - DateDelta;
    double fraction = static_cast<double>(stamp.Time) / MSecsPerDay;
    return days < 0 ? days - fraction : days + fraction;
}

double TimeStampToMSecs(const TTimeStamp &stamp)
{
    // Date is made double before multiplying, because today's day numbers times 86400000 far
    // exceed the 32-bit range.
    return static_cast<double>(stamp.Date) * MSecsPerDay + stamp.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs)
{
    TTimeStamp stamp;
    // floor rather than truncation keeps Time non-negative for a negative input. It then lands on
    // the earlier day.
    stamp.Date = static_cast<std::int32_t>(std::floor(msecs / MSecsPerDay));
    stamp.Time = static_cast<std::int32_t>(msecs - static_cast<double>(stamp.Date) * MSecsPerDay);
    return stamp;
}

void DecodeDate(TDateTime value, int &year, int &month, int &day)
{
    TTimeStamp stamp = DateTimeToTimeStamp(value);
    // DayNumberToDate needs day number 1 or later. Anything earlier decodes as 0/0/0.
    if (stamp.Date <= 0) {
        year = month = day = 0;
        return;
    }
    DayNumberToDate(stamp.Date, year, month, day);
}

void DecodeTime(TDateTime value, int &hour, int &minute, int &second, int &millisecond)
{
    // Uses the timestamp's rounded milliseconds, so 0.75 gives 64800000 ms, which is 18:00:00.000.
    std::int32_t msecs = DateTimeToTimeStamp(value).Time;
    hour = msecs / 3600000;
    minute = msecs / 60000 % 60;
    second = msecs / 1000 % 60;
    millisecond = msecs % 1000;
}

std::string DateToStr(TDateTime value)
{
    int y = 0, m = 0, d = 0;
    DecodeDate(value, y, m, d);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

std::string TimeToStr(TDateTime value)
{
    int h = 0, n = 0, s = 0, ms = 0;
    DecodeTime(value, h, n, s, ms);
    char text[16];
    // Milliseconds are not written.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, n, s);
    return text;
}

std::string DateTimeToStr(TDateTime value)
{
    // Uses the same rounding as DecodeTime, so a time under half a millisecond after midnight
    // prints as a bare date.
    if (DateTimeToTimeStamp(value).Time == 0)
        return DateToStr(value);
    return DateToStr(value) + " " + TimeToStr(value);
}

TDateTime StrToDate(std::string_view text)
{
    std::string_view rest = Trim(text);
    TDateTime result = 0;
    // Anything left after the date, such as a time, makes the text invalid.
    if (!ParseDate(rest, result) || !rest.empty())
        NotValid("date", text);
    return result;
}

TDateTime StrToTime(std::string_view text)
{
    std::string_view rest = Trim(text);
    TDateTime result = 0;
    // Trailing text other than blanks is invalid.
    if (!ParseTime(rest, result) || !Trim(rest).empty())
        NotValid("time", text);
    return result;
}

TDateTime StrToDateTime(std::string_view text)
{
    std::string_view rest = Trim(text);
    TDateTime date = 0, time = 0;
    // A date is required, while the time after it is optional and may be separated by blanks.
    if (!ParseDate(rest, date))
        NotValid("date and time", text);
    rest = Trim(rest);
    if (!rest.empty() && (!ParseTime(rest, time) || !Trim(rest).empty()))
        NotValid("date and time", text);
    // Follows the same sign rule as TimeStampToDateTime, so a time on a date before 1899-12-30 is
    // subtracted.
    return date < 0 ? date - time : date + time;
}

// =============================================================================================
// Numbers

std::string FloatToStr(double value, int precision)
{
    // NaN and infinities get fixed words, since to_chars would write them in lower case.
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    // to_chars ignores the locale, so the decimal point stays '.'.
    char text[40];
    // The general format picks fixed or exponent notation. With precision 15, 0.1 gives "0.1" and
    // 1e20 gives "1E+20" after the upper-casing below.
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general,
                                std::clamp(precision, 1, 17));
    std::string out(text, result.ptr);
    for (char &c : out)
        if (c == 'e')
            c = 'E';
    return out;
}

std::string IntToStr(std::int64_t value)
{
    return std::to_string(value);
}

double StrToFloat(std::string_view text)
{
    std::string_view t = Trim(text);
    // from_chars refuses a leading '+', so one is dropped first. A '-' is left for from_chars to
    // read.
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Fails on empty text, on out-of-range values, and on trailing characters such as "1.5x".
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        NotValid("floating point value", text);
    return value;
}

std::int64_t StrToInt64(std::string_view text)
{
    std::string_view t = Trim(text);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // "12.5" fails here, since the whole text must be consumed.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        NotValid("integer value", text);
    return value;
}

std::int32_t StrToInt(std::string_view text)
{
    std::int64_t value = StrToInt64(text);
    // Reads as 64 bits first, so a value such as 3000000000 is reported as invalid instead of
    // wrapping.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        NotValid("integer value", text);
    return static_cast<std::int32_t>(value);
}

// =============================================================================================
// Variants

Variant::Variant(bool value) : type_(TVarType::Boolean), boolean_(value)
{
}
// Both integer constructors give the 64-bit Integer type.
Variant::Variant(int value) : type_(TVarType::Integer), integer_(value)
{
}
Variant::Variant(std::int64_t value) : type_(TVarType::Integer), integer_(value)
{
}
Variant::Variant(double value) : type_(TVarType::Float), number_(value)
{
}
Variant::Variant(const char *value) : type_(TVarType::String), text_(value ? value : "")
{
}
Variant::Variant(std::string value) : type_(TVarType::String), text_(std::move(value))
{
}
Variant::Variant(std::string_view value) : type_(TVarType::String), text_(value)
{
}

Variant Variant::Null()
{
    Variant v;
    v.type_ = TVarType::Null;
    return v;
}

Variant Variant::FromCurrency(double value)
{
    // Built through the double constructor so that number_ holds the value, then retagged.
    // FromDateTime does the same.
    Variant v(value);
    v.type_ = TVarType::Currency;
    return v;
}

Variant Variant::FromDateTime(TDateTime value)
{
    Variant v(value);
    v.type_ = TVarType::Date;
    return v;
}

Variant Variant::FromBytes(std::vector<std::uint8_t> bytes)
{
    Variant v;
    v.type_ = TVarType::Bytes;
    v.bytes_ = std::move(bytes);
    return v;
}

Variant Variant::FromArray(std::vector<Variant> items)
{
    Variant v;
    v.type_ = TVarType::Array;
    v.items_ = std::move(items);
    return v;
}

// The Float type is named "Double" in messages.
const char *Variant::TypeName(TVarType type)
{
    switch (type) {
    case TVarType::Empty:
        return "Empty";
    case TVarType::Null:
        return "Null";
    case TVarType::Boolean:
        return "Boolean";
    case TVarType::Integer:
        return "Integer";
    case TVarType::Float:
        return "Double";
    case TVarType::Currency:
        return "Currency";
    case TVarType::Date:
        return "Date";
    case TVarType::String:
        return "String";
    case TVarType::Bytes:
        return "Bytes";
    case TVarType::Array:
        return "Array";
    }
    return "Unknown";
}

// Does not return: the conversion functions rely on this after their switch, where they have no
// return of their own.
void Variant::CannotConvert(TVarType to) const
{
    throw EVariantError(Format("Could not convert variant of type (%s) into type (%s)",
                               {TypeName(type_), TypeName(to)}));
}

bool Variant::AsBoolean() const
{
    switch (type_) {
    case TVarType::Boolean:
        return boolean_;
    case TVarType::Integer:
        return integer_ != 0;
    case TVarType::Float:
    case TVarType::Currency:
    case TVarType::Date:
        return number_ != 0;
    case TVarType::String: {
        // The text is compared after blanks are trimmed. OR-ing 0x20 lower-cases ASCII letters, so
        // "TRUE" and " False " both match.
        std::string_view t = Trim(text_);
        auto same = [t](std::string_view word) {
            if (t.size() != word.size())
                return false;
            for (std::size_t i = 0; i < t.size(); ++i)
                if ((t[i] | 0x20) != word[i])
                    return false;
            return true;
        };
        if (same("true"))
            return true;
        if (same("false"))
            return false;
        // Other text is read as a number and is true when non-zero: "1" and "-0.5" are true, "0"
        // is false. Unreadable text raises EVariantError, not EConvertError.
        try {
            return StrToFloat(t) != 0;
        } catch (const EConvertError &) {
            CannotConvert(TVarType::Boolean);
        }
    }
    default:
        CannotConvert(TVarType::Boolean);
    }
}

std::int64_t Variant::AsInt64() const
{
    switch (type_) {
    case TVarType::Boolean:
        // True converts to -1, not 1.
        return boolean_ ? -1 : 0;
    case TVarType::Integer:
        return integer_;
    case TVarType::Float:
    case TVarType::Currency:
    case TVarType::Date:
        // The bound stays just under the 64-bit limit of about 9.22e18. NaN fails the negated test
        // and is refused.
        if (!(std::fabs(number_) < 9.2e18))
            CannotConvert(TVarType::Integer);
        // llrint uses the current rounding mode. In the default mode, 2.5 gives 2 and 3.5 gives 4.
        return std::llrint(number_);
    case TVarType::String:
        try {
            // Integer text is read exactly first. Text such as "3.7" then goes through StrToFloat
            // and rounds to 4. Text that is not a number at all raises EConvertError from
            // StrToFloat.
            return StrToInt64(text_);
        } catch (const EConvertError &) {
            double value = StrToFloat(text_);
            if (!(std::fabs(value) < 9.2e18))
                CannotConvert(TVarType::Integer);
            return std::llrint(value);
        }
    default:
        CannotConvert(TVarType::Integer);
    }
}

std::int32_t Variant::AsInteger() const
{
    std::int64_t value = AsInt64();
    // The overflow message differs from the CannotConvert one, so a caller can tell a type that
    // cannot convert from a value that does not fit.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        throw EVariantError("Overflow while converting variant of type (" +
                            std::string(TypeName(type_)) + ") into type (Integer)");
    return static_cast<std::int32_t>(value);
}

double Variant::AsFloat() const
{
    switch (type_) {
    case TVarType::Boolean:
        // True converts to -1, as in AsInt64.
        return boolean_ ? -1 : 0;
    case TVarType::Integer:
        return static_cast<double>(integer_);
    case TVarType::Float:
    case TVarType::Currency:
    case TVarType::Date:
        return number_;
    case TVarType::String:
        // Unreadable text raises EConvertError from StrToFloat here.
        return StrToFloat(text_);
    default:
        CannotConvert(TVarType::Float);
    }
}

TDateTime Variant::AsDateTime() const
{
    switch (type_) {
    // Boolean is not accepted, unlike the numeric conversions.
    case TVarType::Integer:
        return static_cast<double>(integer_);
    case TVarType::Float:
    case TVarType::Currency:
    case TVarType::Date:
        return number_;
    case TVarType::String:
        // The text must begin with a date; a bare time such as "10:30" is refused.
        return StrToDateTime(text_);
    default:
        CannotConvert(TVarType::Date);
    }
}

std::string Variant::AsString() const
{
    switch (type_) {
    case TVarType::Empty:
    case TVarType::Null:
        return {};
    case TVarType::Boolean:
        return boolean_ ? "True" : "False";
    case TVarType::Integer:
        return IntToStr(integer_);
    case TVarType::Float:
    case TVarType::Currency:
        return FloatToStr(number_);
    case TVarType::Date:
        // A Date variant prints in the date-time text form, with the time dropped at midnight.
        return DateTimeToStr(number_);
    case TVarType::String:
        return text_;
    case TVarType::Bytes:
        // Each byte becomes one char unchanged.
        return std::string(bytes_.begin(), bytes_.end());
    case TVarType::Array:
        break;
    }
    CannotConvert(TVarType::String);
}

std::vector<std::uint8_t> Variant::AsBytes() const
{
    if (type_ == TVarType::Bytes)
        return bytes_;
    if (type_ == TVarType::String)
        return std::vector<std::uint8_t>(text_.begin(), text_.end());
    CannotConvert(TVarType::Bytes);
}

std::int32_t Variant::ArrayCount() const
{
    if (type_ != TVarType::Array)
        throw EVariantError("Variant is not an array");
    return static_cast<std::int32_t>(items_.size());
}

const Variant &Variant::Item(std::int32_t index) const
{
    // ArrayCount raises for a non-array before any bounds check.
    if (index < 0 || index >= ArrayCount())
        throw EVariantError(Format("Variant array index out of bounds (%d)", {index}));
    return items_[static_cast<std::size_t>(index)];
}

bool Variant::operator==(const Variant &other) const
{
    // A Float and a Currency with the same number are unequal, because the types differ.
    if (type_ != other.type_)
        return false;
    switch (type_) {
    case TVarType::Empty:
    case TVarType::Null:
        return true;
    case TVarType::Boolean:
        return boolean_ == other.boolean_;
    case TVarType::Integer:
        return integer_ == other.integer_;
    case TVarType::Float:
    case TVarType::Currency:
    case TVarType::Date:
        // Plain double comparison, so a NaN value never equals itself.
        return number_ == other.number_;
    case TVarType::String:
        return text_ == other.text_;
    case TVarType::Bytes:
        return bytes_ == other.bytes_;
    case TVarType::Array:
        // Vector equality calls this operator item by item, which compares nested arrays
        // recursively.
        return items_ == other.items_;
    }
    return false;
}
