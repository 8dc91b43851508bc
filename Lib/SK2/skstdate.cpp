// Day-number dates and second-of-day times.
#include "skstdate.h"

#include <cmath>

namespace {

// Month lengths indexed by month - 1; StDateDaysInMonth raises February's 28 to 29 in a leap year.
constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days from 1 January 1970 of a proleptic Gregorian date (the platform's calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts from 1 March, so the leap day falls at the end of the counted year and January and
    // February belong to the year before. Trace for 1 January 1970: y = 1969, era = 4, yoe = 369,
    // doy = 306, doe = 135080, and 4 x 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Rounds toward minus infinity for negative years, so yoe stays in 0 .. 399.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int &year, int &month, int &day)
{
    // Shifts day 0 to 1 March of year 0, the start of the first 400-year era.
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the extra leap days of the 4-, 100- and 400-year cycles before dividing by 365,
    // giving the year of the era (0 .. 399).
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 belong to the civil year after the March-based year y.
    year = static_cast<int>(y + (month <= 2));
}

// Day 0 of the platform's date-time, 30 December 1899, in days from 1 January 1970.
constexpr std::int64_t kDateTimeEpoch = -25569;

// Day number of 31 December 3999, the highest valid date; computed on first use only.
TStDate lastDay()
{
    static const TStDate last = StDateFromDMY(31, 12, StMaxYear, 0);
    return last;
}

} // namespace

bool StDateIsLeapYear(int year)
{
    return year % 4 == 0 && year % 4000 != 0 && (year % 100 != 0 || year % 400 == 0);
}

int StDateResolveCentury(int year, int epoch)
{
    if (year >= 100)
        return year;
    // Example: year 30 with epoch 1950 gives century 1900, and 30 < 50 moves it to 2030; year 70
    // gives 1970.
    int century = epoch - epoch % 100;
    if (year < epoch % 100)
        century += 100;
    return year + century;
}

int StDateDaysInMonth(int month, int year, int epoch)
{
    year = StDateResolveCentury(year, epoch);
    if (year < StMinYear || year > StMaxYear || month < 1 || month > 12)
        return 0;
    if (month == 2 && StDateIsLeapYear(year))
        return 29;
    return kDaysIn[month - 1];
}

bool StDateIsValid(int day, int month, int year, int epoch)
{
    return day >= 1 && day <= StDateDaysInMonth(month, year, epoch);
}

TStDate StDateFromDMY(int day, int month, int year, int epoch)
{
    if (!StDateIsValid(day, month, year, epoch))
        return StBadDate;
    year = StDateResolveCentury(year, epoch);
    // January and February 1600 come before the first 1 March the formula counts from.
    if (year == StMinYear && month == 1)
        return day - 1;
    if (year == StMinYear && month == 2)
        return day + 30;
    if (month < 3) {
        month += 9;
        --year;
    } else {
        month -= 3;
    }
    int c = year - StMinYear;
    // Counts from 1 March 1600 in whole centuries (146097 / 4 days), years (1461 / 4 days) and
    // March-based months. Example: 1 March 1700 gives c = 100, 36524 + 0 + 0 + 1 + 59 = 36584.
    return ((c / 100) * 146097) / 4 + ((c % 100) * 1461) / 4 + (153 * month + 2) / 5 + day + 59;
}

bool StDateToDMY(TStDate date, int &day, int &month, int &year)
{
    if (date < 0 || date > lastDay()) {
        day = month = year = 0;
        return false;
    }
    // Days 0 .. 59 are January and February 1600, which lie before the formula's 1 March start.
    if (date <= 59) {
        year = StMinYear;
        if (date <= 30) {
            month = 1;
            day = date + 1;
        } else {
            month = 2;
            day = date - 30;
        }
        return true;
    }
    // Inverse of StDateFromDMY's formula. Trace for day 60: t = 3, y = 0, d = 1, u = 2, m = 0, day
    // = 1, so 1 March 1600.
    int t = (date - 59) * 4 - 1;
    int y = (t / 146097) * 100;
    int d = (t % 146097) / 4;
    t = d * 4 + 3;
    y += t / 1461;
    d = ((t % 1461) + 4) / 4;
    int u = 5 * d - 3;
    int m = u / 153;
    day = ((u % 153) + 5) / 5;
    // March-based months 10 and 11 are January and February of the next year.
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        ++y;
    }
    month = m;
    year = y + StMinYear;
    return true;
}

bool StTimeToHMS(TStTime time, std::uint8_t &hours, std::uint8_t &minutes, std::uint8_t &seconds)
{
    if (time < 0 || time >= StSecondsInDay) {
        hours = minutes = seconds = 0;
        return false;
    }
    // Example: 3661 gives 1, 1 and 1.
    hours = static_cast<std::uint8_t>(time / 3600);
    minutes = static_cast<std::uint8_t>((time % 3600) / 60);
    seconds = static_cast<std::uint8_t>(time % 60);
    return true;
}

TStDate StDateFromDateTime(TDateTime dateTime)
{
    // Far outside 1600 .. 3999 (or not a number): no date, before any integer conversion.
    if (!(dateTime > -200000.0 && dateTime < 800000.0))
        return StBadDate;
    int year = 0;
    int month = 0;
    int day = 0;
    // trunc drops the time of day toward zero, so -1.25 gives day -1; adding the epoch turns the
    // day into days from 1 January 1970, so 25569.0 gives 0.
    civilFromDays(static_cast<std::int64_t>(std::trunc(dateTime)) + kDateTimeEpoch, year, month,
                  day);
    // Epoch 0 is harmless: every year the range check lets through is 100 or more and stays
    // unchanged.
    return StDateFromDMY(day, month, year, 0);
}

TDateTime StDateToDateTime(TStDate date)
{
    int day = 0;
    int month = 0;
    int year = 0;
    if (!StDateToDMY(date, day, month, year))
        return 0;
    return static_cast<TDateTime>(
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        kDateTimeEpoch);
}

TDateTime StTimeToDateTime(TStTime time)
{
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    if (!StTimeToHMS(time, hours, minutes, seconds))
        return 0;
    // Example: 43200 seconds gives 0.5.
    return (hours * 3600.0 + minutes * 60.0 + seconds) / StSecondsInDay;
}
