// Variant values (what fields, parameters, Locate and Lookup pass around) and the conversions
// between dates, times, numbers and their text.
//
// Text forms, the same whatever the locale: numbers with '.' as decimal point and 15 significant
// digits; dates "yyyy-mm-dd"; times "hh:nn:ss"; date-times "yyyy-mm-dd hh:nn:ss" (the time is
// left out at midnight). Reading also takes "m/d/yyyy" dates and "h:nn[:ss[.zzz]]" times with an
// optional AM or PM.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/SysUtils.h"

// A date and time: whole days since 30 December 1899, the time as the fraction of a day (for a
// date before that day the fraction still counts forward from midnight).
using TDateTime = double;

constexpr std::int32_t MSecsPerDay = 86400000;
// Day number (1 January of year 1 is day 1) of 30 December 1899.
constexpr std::int32_t DateDelta = 693594;

// A date and time as day number (1 January of year 1 is day 1) and milliseconds of the day.
struct TTimeStamp {
    std::int32_t Time = 0; // 0 .. 86399999
    std::int32_t Date = 0;
};

// EConvertError for an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
bool TryEncodeDate(int year, int month, int day, TDateTime &result);
void DecodeDate(TDateTime value, int &year, int &month, int &day);
void DecodeTime(TDateTime value, int &hour, int &minute, int &second, int &millisecond);
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp &stamp);
// Milliseconds since the start of day 1 (the form of timestamp values in record buffers).
double TimeStampToMSecs(const TTimeStamp &stamp);
TTimeStamp MSecsToTimeStamp(double msecs);

std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value);
std::string DateTimeToStr(TDateTime value);
// EConvertError "'%s' is not a valid date" / "... time" / "... date and time".
TDateTime StrToDate(std::string_view text);
TDateTime StrToTime(std::string_view text);
TDateTime StrToDateTime(std::string_view text);

// At most Precision significant digits (1 to 17).
std::string FloatToStr(double value, int precision = 15);
std::string IntToStr(std::int64_t value);
// EConvertError "'%s' is not a valid floating point value" / "... integer value". Blanks around
// the number are allowed.
double StrToFloat(std::string_view text);
std::int64_t StrToInt64(std::string_view text);
std::int32_t StrToInt(std::string_view text);

enum class TVarType : std::uint8_t {
    Empty, // unassigned
    Null,
    Boolean,
    Integer, // 64-bit integer
    Float,
    Currency, // a number with four decimals, held as a double
    Date,     // a TDateTime
    String,   // ANSI text
    Bytes,
    Array,
};

// A conversion that the value's type does not allow.
class EVariantError : public Exception {
public:
    using Exception::Exception;
};

// A value of one of the types above. Converting reads the value as the asked type: numbers from
// text by the text forms above; Null and Empty convert to nothing (EVariantError) except to text
// (empty).
class Variant {
public:
    Variant() = default;
    Variant(bool value);
    Variant(int value);
    Variant(std::int64_t value);
    Variant(double value);
    Variant(const char *value);
    Variant(std::string value);
    Variant(std::string_view value);

    static Variant Null();
    static Variant FromCurrency(double value);
    static Variant FromDateTime(TDateTime value);
    static Variant FromBytes(std::vector<std::uint8_t> bytes);
    static Variant FromArray(std::vector<Variant> items);

    TVarType Type() const { return type_; }
    bool IsEmpty() const { return type_ == TVarType::Empty; }
    bool IsNull() const { return type_ == TVarType::Null; }
    // Empty or Null.
    bool IsClear() const { return IsEmpty() || IsNull(); }
    bool IsArray() const { return type_ == TVarType::Array; }

    bool AsBoolean() const;
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsFloat() const;
    TDateTime AsDateTime() const;
    std::string AsString() const;
    std::vector<std::uint8_t> AsBytes() const;

    // The items of an array (EVariantError for other types).
    std::int32_t ArrayCount() const;
    const Variant &Item(std::int32_t index) const;

    // Same type and value (arrays item by item); Empty equals only Empty, Null only Null.
    bool operator==(const Variant &other) const;

    // The type's name for messages ("Null", "Integer", "String" ...).
    static const char *TypeName(TVarType type);

private:
    [[noreturn]] void CannotConvert(TVarType to) const;

    TVarType type_ = TVarType::Empty;
    bool boolean_ = false;
    std::int64_t integer_ = 0;
    double number_ = 0;
    std::string text_;
    std::vector<std::uint8_t> bytes_;
    std::vector<Variant> items_;
};
