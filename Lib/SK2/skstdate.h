// Day-number dates and second-of-day times: the values of the date and time field types, and
// their conversion to and from the platform's date-time.
#pragma once

#include <cstdint>

// Days from 1 January 1600 (day 0) for dates from 1600 to 3999; -1 means no date.
using TStDate = std::int32_t;
// Seconds since midnight, 0 to 86399; -1 means no time.
using TStTime = std::int32_t;
// The platform's date-time: days since 30 December 1899, the fraction being the time of day.
using TDateTime = double;

constexpr TStDate StBadDate = -1;
constexpr TStTime StBadTime = -1;
constexpr int StMinYear = 1600;
constexpr int StMaxYear = 3999;
constexpr TStTime StSecondsInDay = 86400;

// Gregorian, except that years divisible by 4000 are not leap years.
bool StDateIsLeapYear(int year);
// A year of 100 or more unchanged; a two-digit year placed in Epoch's century, or the next one
// when it is below Epoch mod 100.
int StDateResolveCentury(int year, int epoch);
// 0 when the resolved year is outside 1600 .. 3999 or Month outside 1 .. 12.
int StDateDaysInMonth(int month, int year, int epoch);
bool StDateIsValid(int day, int month, int year, int epoch);
// The day number, or StBadDate for an invalid date.
TStDate StDateFromDMY(int day, int month, int year, int epoch);
// The date of a day number. StBadDate, and any number outside the days of 1600 .. 3999 (say from a
// damaged record), give 0, 0, 0 and False.
bool StDateToDMY(TStDate date, int &day, int &month, int &year);
// Hours, minutes and seconds of a time. StBadTime, and any time outside 0 .. 86399, give 0, 0, 0
// and False, so a damaged value never wraps into a plausible time.
bool StTimeToHMS(TStTime time, std::uint8_t &hours, std::uint8_t &minutes, std::uint8_t &seconds);

// The day number of a date-time's date (StBadDate when it lies outside 1600 .. 3999).
TStDate StDateFromDateTime(TDateTime dateTime);
// The date-time of a day at midnight; 0 for StBadDate or a number outside the range.
TDateTime StDateToDateTime(TStDate date);
// The time of day of a time (whole seconds); 0 for StBadTime or a time outside the day.
TDateTime StTimeToDateTime(TStTime time);
