/*
 * Turns day numbers, with day 0 being 30 December 1899, into calendar fields, Polish names and
 * dd.mm.yyyy text, and builds Polish duration texts. DayInfo and MonthInfo both rest on DecodeDay
 * and Weekday, which use std::chrono's civil calendar.
 */
#include "Common/TimeUtilities.h"

#include "Common/KsError.h"

#include <chrono>
#include <cstdio>

namespace ks {

namespace {
using namespace std::chrono;
const sys_days kEpoch = sys_days(year(1899) / December / day(30));
} // namespace

// E.g. 1900 is not a leap year, 2000 is.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int month, int y) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) throw EKsError("U:TimeUtilities F:IleDniMaMiesiac: Błędne dane wejściowe!");
  return month == 2 && IsLeapYear(y) ? 29 : days[month - 1];
}

std::string MonthName(int month) {
  static const char* names[] = {"styczeń", "luty",     "marzec",   "kwiecień",    "maj",      "czerwiec",
                                "lipiec",  "sierpień", "wrzesień", "październik", "listopad", "grudzień"};
  return month >= 1 && month <= 12 ? names[month - 1] : std::string();
}

std::string WeekdayName(int weekday) {
  static const char* names[] = {"poniedz.", "wtorek", "środa", "czwartek", "piątek", "sobota", "niedziela"};
  return weekday >= 1 && weekday <= 7 ? names[weekday - 1] : std::string();
}

int Weekday(int dayNumber) {
  // iso_encoding gives Monday 1 to Sunday 7; day 0 was a Saturday, so Weekday(0) is 6.
  unsigned wd = weekday(kEpoch + days(dayNumber)).iso_encoding();
  return static_cast<int>(wd);
}

void DecodeDay(int dayNumber, int& y, int& m, int& d) {
  year_month_day ymd(kEpoch + days(dayNumber));
  y = static_cast<int>(ymd.year());
  m = static_cast<int>(static_cast<unsigned>(ymd.month()));
  d = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

std::string DayText(int dayNumber) {
  int y = 0, m = 0, d = 0;
  DecodeDay(dayNumber, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  return buf;
}

TDayInfo DayInfo(int dayNumber) {
  TDayInfo i;
  i.DayNumber = dayNumber;
  DecodeDay(dayNumber, i.Year, i.Month, i.Day);
  i.Weekday = Weekday(dayNumber);
  // Weeks change on Mondays: day 8, a Sunday, gives (8 − 7) / 7 = 0, and day 9, a Monday, gives (9
  // − 1) / 7 = 1.
  i.WeekNumber = (dayNumber - i.Weekday) / 7;
  // Distinct for each month of each year; e.g. March 2024 gives 2024 × 12 + 3 = 24291.
  i.MonthNumber = i.Year * 12 + i.Month;
  i.MonthName = MonthName(i.Month);
  i.IsWeekend = i.Weekday >= 6;
  i.WeekdayName = WeekdayName(i.Weekday);
  // E.g. a Wednesday (weekday 3) has its Monday two days back and its Sunday four days ahead.
  i.WeekStart = dayNumber - (i.Weekday - 1);
  i.WeekEnd = dayNumber + (7 - i.Weekday);
  return i;
}

TOpisMiesiaca MonthInfo(int dayNumber, int today) {
  TDayInfo d = DayInfo(dayNumber), t = DayInfo(today);
  TOpisMiesiaca m;
  m.Month = d.Month;
  m.MonthName = d.MonthName;
  m.DaysInMonth = DaysInMonth(d.Month, d.Year);
  m.Weekday = Weekday(dayNumber - (d.Day - 1));
  // Comparing MonthNumber rather than Month keeps the same month of another year from counting as
  // today's.
  m.CurrentDay = d.MonthNumber == t.MonthNumber ? t.Day : 0;
  return m;
}

namespace {
// Polish plural forms: 1 takes the singular; numbers ending in 2..4 (but not
// 12..14) the "few" form (2, 3, 4, 22, 23, 24, ...); every other number the "many" form.
std::string WordForm(int64_t n, const char* one, const char* few, const char* many) {
  // E.g. 22 takes the few form, while 12, 21 and 0 take the many form.
  if (n == 1) return one;
  int64_t last = n % 10, lastTwo = n % 100;
  if (last >= 2 && last <= 4 && !(lastTwo >= 12 && lastTwo <= 14)) return few;
  return many;
}
} // namespace

std::string HourWord(int64_t n) { return WordForm(n, "godzina", "godziny", "godzin"); }
std::string MinuteWord(int64_t n) { return WordForm(n, "minuta", "minuty", "minut"); }

std::string DurationText(int64_t seconds, int style) {
  // Hours are not folded into days and leftover seconds are dropped; e.g. 7500 s gives 2 and 5, "2
  // godziny i 5 minut" in style 0.
  int64_t hours = seconds / 3600, minutes = (seconds / 60) % 60;
  auto h = [&] {
    switch (style) {
    case 0: return std::to_string(hours) + " " + HourWord(hours);
    case 1: return std::to_string(hours) + "'";
    default: return std::to_string(hours) + "h";
    }
  };
  auto m = [&] {
    switch (style) {
    case 0: return std::to_string(minutes) + " " + MinuteWord(minutes);
    case 1: return std::to_string(minutes) + "\"";
    default: return std::to_string(minutes) + "min";
    }
  };
  // Under an hour only minutes show, so 59 s gives "0 minut"; whole hours show no minutes.
  if (hours == 0) return m();
  if (minutes == 0) return h();
  return h() + (style == 0 ? " i " : " ") + m();
}

} // namespace ks
