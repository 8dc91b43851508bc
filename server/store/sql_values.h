// Field values as SQL sees them: how each field type reads in a statement and binds as a
// parameter, and how an SQL value goes back into a field of a result's record.
//
//   Boolean                                              INTEGER 0 or 1
//   Byte, Word16, Word32, AutoInc, Int8, Int16, Int32, Comp   INTEGER
//   Single, Double, Extended                             REAL
//   Currency                                             REAL (its value, four decimals)
//   Char, WideChar and the string types                  TEXT (UTF-8)
//   Date                                                 TEXT 'YYYY-MM-DD'
//   Time                                                 TEXT 'HH:MM:SS'
//   DateTime                                             TEXT 'YYYY-MM-DD HH:MM:SS', and '.mmm'
//                                                        when the milliseconds are not 0
//   ByteArray                                            BLOB of the field's bytes
//   Memo and formatted memo BLOBs                        TEXT; the other BLOB types BLOB
// A null field, and a date that holds no date, is NULL. The texts of dates and times sort as
// the values do, so they compare with literals and parameters of the same form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sklldict.h"

namespace sk2server {

// One value of SQL's storage classes; Bytes holds the text (UTF-8) or the BLOB.
struct SqlValue {
    enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };

    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;

    static SqlValue Null() { return SqlValue(); }
    static SqlValue Integer(std::int64_t v)
    {
        SqlValue s;
        s.kind = Kind::Integer;
        s.integer = v;
        return s;
    }
    static SqlValue Real(double v)
    {
        SqlValue s;
        s.kind = Kind::Real;
        s.real = v;
        return s;
    }
    static SqlValue Text(std::string v)
    {
        SqlValue s;
        s.kind = Kind::Text;
        s.bytes = std::move(v);
        return s;
    }
    static SqlValue Blob(std::string v)
    {
        SqlValue s;
        s.kind = Kind::Blob;
        s.bytes = std::move(v);
        return s;
    }
};

// The declared type of a field's column ("INTEGER", "REAL", "TEXT", "DATE", "TIME",
// "TIMESTAMP", "BOOLEAN", "BLOB"): it gives the column SQL's affinity for its values.
const char *SqlDeclaredType(TskFieldType type);

// Whether a type's values read as TEXT in SQL (so that only letter-exact comparisons use its
// indexes).
bool IsSqlTextType(TskFieldType type);

// The SQL value of a field of Type, Length bytes at Data in record form. The BLOB types have no
// value here (their contents are read from the BLOB store): False, as for the reserved types.
bool SqlValueOfField(TskFieldType type, std::uint32_t length, const std::uint8_t *data,
                     SqlValue &value);

// The record form (Length bytes at Data, zero-filled first) of an SQL value for a field of Type,
// when the value converts without changing: an integer within the field's range, a number that
// the field holds as it is, a date or time text of the forms above, a text that fits (text is
// converted to the ANSI code page; characters it lacks become '?'), a BLOB that fits. False and
// nothing written otherwise; NULL is False too (the caller sets the null bit). BLOB types: False.
bool FieldOfSqlValue(TskFieldType type, std::uint32_t length, const SqlValue &value,
                     std::uint8_t *data);

// The text of a number as SQL prints it in a result column of text: integers in decimal, reals
// shortest round-trip ("1.5", "1e+300").
std::string SqlNumberText(const SqlValue &value);

// Dates and times in the forms above, and back; the parsers take exactly those forms (and a
// date-time without its seconds or milliseconds, or with 'T' between date and time).
std::string SqlDateText(std::int64_t daysSince1970);
std::string SqlTimeText(std::int32_t secondsOfDay);
bool ParseSqlDate(std::string_view text, std::int64_t &daysSince1970);
bool ParseSqlTime(std::string_view text, std::int32_t &secondsOfDay);
// Milliseconds since 1970-01-01 00:00.
bool ParseSqlTimestamp(std::string_view text, std::int64_t &msSince1970);
std::string SqlTimestampText(std::int64_t msSince1970);

} // namespace sk2server
