// Day-number dates from 1600 to 3999 and second-of-day times, and their platform date-times.
#include <cstdint>

#include <gtest/gtest.h>

#include "skstdate.h"

namespace {

TEST(DayDates, LeapYears)
{
    // Within the supported years 1600 to 3999 the Gregorian rule decides, so 1700, 1900 and 2100
    // are common years and 1600, 2000 and 2400 are leap. 4000 and 8000 would be leap by that rule,
    // but they lie past the range and answer false.
    const struct {
        int year;
        bool leap;
    } cases[] = {{1600, true},  {1700, false}, {1900, false}, {2000, true},
                 {2004, true},  {2100, false}, {2400, true},  {3999, false},
                 {4000, false}, {8000, false}, {1996, true},  {1999, false}};
    for (const auto &c : cases)
        EXPECT_EQ(StDateIsLeapYear(c.year), c.leap) << c.year;
}

TEST(DayDates, ResolveCentury)
{
    // A year below 100 is placed in the hundred years that start at the epoch. 5 would be 1905,
    // which is before 1950, so it becomes 2005. 60 becomes 1960, and 50 stays 1950 because the
    // epoch year itself is inside the window.
    EXPECT_EQ(StDateResolveCentury(5, 1950), 2005);
    EXPECT_EQ(StDateResolveCentury(60, 1950), 1960);
    EXPECT_EQ(StDateResolveCentury(50, 1950), 1950);
    EXPECT_EQ(StDateResolveCentury(49, 1950), 2049);
    // Years of 100 or more are taken as they stand, even when they lie before the epoch.
    EXPECT_EQ(StDateResolveCentury(1999, 1950), 1999);
    EXPECT_EQ(StDateResolveCentury(100, 1950), 100);
    EXPECT_EQ(StDateResolveCentury(0, 2000), 2000);
}

TEST(DayDates, DaysInMonthAndValidity)
{
    // The third argument is the epoch for two-digit years. Months outside 1 to 12 and years
    // outside 1600 to 3999 give 0 days rather than an error.
    EXPECT_EQ(StDateDaysInMonth(2, 1700, 0), 28);
    EXPECT_EQ(StDateDaysInMonth(2, 2000, 0), 29);
    EXPECT_EQ(StDateDaysInMonth(4, 2000, 0), 30);
    EXPECT_EQ(StDateDaysInMonth(12, 3999, 0), 31);
    EXPECT_EQ(StDateDaysInMonth(13, 2000, 0), 0);
    EXPECT_EQ(StDateDaysInMonth(0, 2000, 0), 0);
    EXPECT_EQ(StDateDaysInMonth(1, 1599, 0), 0);
    EXPECT_EQ(StDateDaysInMonth(1, 4000, 0), 0);
    EXPECT_EQ(StDateDaysInMonth(2, 4, 1950), 29); // 2004
    EXPECT_FALSE(StDateIsValid(0, 1, 2000, 0));
    EXPECT_FALSE(StDateIsValid(32, 1, 2000, 0));
    EXPECT_TRUE(StDateIsValid(31, 12, 3999, 0));
}

TEST(DayDates, FromDMY)
{
    // Day 0 is 1 January 1600, so a date's number is the count of days before it since then. 29
    // February 1600 is 31 + 28 = 59, and 1 January 1601 is 366 because 1600 was a leap year. Any
    // invalid or out-of-range date gives StBadDate.
    const struct {
        int day, month, year, epoch;
        TStDate expected;
    } cases[] = {
        {1, 1, 1600, 0, 0},
        {31, 1, 1600, 0, 30},
        {1, 2, 1600, 0, 31},
        {29, 2, 1600, 0, 59},
        {1, 3, 1600, 0, 60},
        {29, 2, 1700, 0, StBadDate},
        {29, 2, 4000, 0, StBadDate},
        {31, 12, 1599, 0, StBadDate},
        {31, 4, 2000, 0, StBadDate},
        // 400 Gregorian years are 146097 days.
        {1, 1, 2000, 0, 146097},
        {1, 1, 1601, 0, 366},
        // 2400 years minus the 1600-01-01 day count: 1 January 4000 would be 876582, so
        // 31 December 3999 is the day before.
        {31, 12, 3999, 0, 876581},
        {1, 1, 0, 2000, 146097},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StDateFromDMY(c.day, c.month, c.year, c.epoch), c.expected)
            << c.day << "." << c.month << "." << c.year;
}

TEST(DayDates, ToDMYInvertsFromDMYOverTheWholeRange)
{
    // Day 59 is the leap day of 1600, and the last day number maps back to 31 December 3999, so
    // both ends are pinned before the full sweep.
    int day = 0, month = 0, year = 0;
    ASSERT_TRUE(StDateToDMY(59, day, month, year));
    EXPECT_EQ(day, 29);
    EXPECT_EQ(month, 2);
    EXPECT_EQ(year, 1600);
    TStDate last = StDateFromDMY(31, 12, 3999, 0);
    ASSERT_TRUE(StDateToDMY(last, day, month, year));
    EXPECT_EQ(day, 31);
    EXPECT_EQ(month, 12);
    EXPECT_EQ(year, 3999);

    // Every day number maps to a valid date that maps back, one day after the other.
    int prevDay = 0, prevMonth = 1, prevYear = 1600;
    // The sweep covers all 876582 day numbers. Each must convert to a valid date, convert back to
    // the same number, and be exactly one calendar step after the previous one, which catches
    // skipped or repeated days at month and year ends.
    for (TStDate date = 0; date <= last; ++date) {
        ASSERT_TRUE(StDateToDMY(date, day, month, year)) << date;
        ASSERT_TRUE(StDateIsValid(day, month, year, 0)) << date;
        ASSERT_EQ(StDateFromDMY(day, month, year, 0), date);
        if (date > 0) {
            bool nextDay = day == prevDay + 1 && month == prevMonth && year == prevYear;
            bool nextMonth = day == 1 && month == prevMonth + 1 && year == prevYear;
            // A change of year is only accepted from December to 1 January, checked through
            // prevMonth being 12.
            bool nextYear = day == 1 && month == 1 && prevMonth == 12 && year == prevYear + 1;
            ASSERT_TRUE(nextDay || nextMonth || nextYear) << date;
        }
        prevDay = day;
        prevMonth = month;
        prevYear = year;
    }
}

// -1 is no date; any other number outside the range (from a damaged record) is refused the same
// way instead of producing a wrapped date.
TEST(DayDates, OutOfRangeDayNumbers)
{
    // 876582 is 1 January 4000, the first number past the range; the other values cover negative
    // and extreme inputs.
    for (TStDate date : {StBadDate, -2, -1000000, 876582, 2000000000, INT32_MAX, INT32_MIN}) {
        // The outputs start at 9 so the test can see that a refused number sets day, month and
        // year to 0 instead of leaving them untouched.
        int day = 9, month = 9, year = 9;
        EXPECT_FALSE(StDateToDMY(date, day, month, year)) << date;
        EXPECT_EQ(day, 0);
        EXPECT_EQ(month, 0);
        EXPECT_EQ(year, 0);
        // Conversion to the platform date-time gives 0.0 for these same numbers.
        EXPECT_EQ(StDateToDateTime(date), 0.0) << date;
    }
}

TEST(DayDates, TimeToHMS)
{
    // Times count seconds since midnight, so 3661 is 1 hour, 1 minute and 1 second, and 86399 is
    // 23:59:59. 86400 and above, negative values and StBadTime are refused.
    const struct {
        TStTime time;
        bool valid;
        int hours, minutes, seconds;
    } cases[] = {
        {0, true, 0, 0, 0},          {3661, true, 1, 1, 1},   {86399, true, 23, 59, 59},
        {StBadTime, false, 0, 0, 0}, {86400, false, 0, 0, 0}, {1000000, false, 0, 0, 0},
        {-5, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Starting at 99 shows that a refused time zeroes all three outputs.
        std::uint8_t h = 99, m = 99, s = 99;
        EXPECT_EQ(StTimeToHMS(c.time, h, m, s), c.valid) << c.time;
        EXPECT_EQ(h, c.hours) << c.time;
        EXPECT_EQ(m, c.minutes) << c.time;
        EXPECT_EQ(s, c.seconds) << c.time;
    }
}

// The platform's date-time counts days from 30 December 1899: 1 January 2000 is 36526, and
// 1 January 1600 lies 109571 days before day 0 (300 years with 73 leap days, less two days).
TEST(DayDates, PlatformDateTimes)
{
    // 146097 - 109571 = 36526, the platform value for 1 January 2000.
    EXPECT_EQ(StDateToDateTime(146097), 36526.0);
    EXPECT_EQ(StDateToDateTime(0), -109571.0);
    EXPECT_EQ(StDateToDateTime(109571), 0.0);
    EXPECT_EQ(StDateFromDateTime(36526.0), 146097);
    // The fraction of the day is dropped, so any time on 1 January 2000 gives the same day number.
    EXPECT_EQ(StDateFromDateTime(36526.99), 146097);
    EXPECT_EQ(StDateFromDateTime(-109571.75), 0); // the date part of a negative date-time
    // -109572 is the day before 1 January 1600 and is refused. Because -109571.75 keeps its date
    // part toward zero, it gives day 0 rather than this out-of-range day.
    EXPECT_EQ(StDateFromDateTime(-109572.0), StBadDate);
    EXPECT_EQ(StDateFromDateTime(0.0), 109571);
    // Values far outside the range are refused rather than overflowing the 32-bit day number.
    EXPECT_EQ(StDateFromDateTime(1e300), StBadDate);
    EXPECT_EQ(StDateFromDateTime(-1e300), StBadDate);
    TStDate last = StDateFromDMY(31, 12, 3999, 0);
    EXPECT_EQ(StDateFromDateTime(StDateToDateTime(last)), last);
    // One platform day after 31 December 3999 is already out of range.
    EXPECT_EQ(StDateFromDateTime(StDateToDateTime(last) + 1), StBadDate);

    // A time is a fraction of a day: 43200 seconds is half of 86400.
    EXPECT_EQ(StTimeToDateTime(43200), 0.5);
    EXPECT_EQ(StTimeToDateTime(0), 0.0);
    // Invalid times, including 90000 seconds, which is past a full day, convert to 0.0, the same
    // value as midnight.
    EXPECT_EQ(StTimeToDateTime(StBadTime), 0.0);
    EXPECT_EQ(StTimeToDateTime(90000), 0.0);
    EXPECT_DOUBLE_EQ(StTimeToDateTime(3661), 3661.0 / 86400.0);
}

} // namespace
