// Calendar facts and Polish duration texts used by the log readers.
#pragma once

#include <cstdint>
#include <string>

namespace ks {

bool IsLeapYear(int year);
// Throws EKsError "U:TimeUtilities F:IleDniMaMiesiac: Błędne dane wejściowe!" for a bad month.
int DaysInMonth(int month, int year);
std::string MonthName(int month);     // 1..12, "styczeń".."grudzień"
std::string WeekdayName(int weekday); // 1 = Monday .. 7 = Sunday
int Weekday(int dayNumber);           // ISO: 1 = Monday .. 7 = Sunday
void DecodeDay(int dayNumber, int& year, int& month, int& day);
// "dd.mm.yyyy" of a day number, as dates are shown to the parent.
std::string DayText(int dayNumber);

struct TDayInfo {
  int DayNumber = 0;
  int WeekNumber = 0;
  int MonthNumber = 0;
  int Day = 0;
  int Weekday = 0;
  int Month = 0;
  std::string MonthName;
  int Year = 0;
  bool IsWeekend = false;
  std::string WeekdayName;
  int WeekStart = 0; // the Monday
  int WeekEnd = 0;   // the Sunday
};
TDayInfo DayInfo(int dayNumber);

struct TOpisMiesiaca {
  std::string MonthName;
  int DaysInMonth = 0;
  int Weekday = 0; // of the 1st
  int Month = 0;
  int CurrentDay = 0; // day of the month when the month is today's, else 0
};
TOpisMiesiaca MonthInfo(int dayNumber, int today);

// Style 0: "2 godziny i 5 minut"; style 1: "2' 5\""; style 2: "2h 5min".
std::string DurationText(int64_t seconds, int style);
std::string HourWord(int64_t n);
std::string MinuteWord(int64_t n);

} // namespace ks
