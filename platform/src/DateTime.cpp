/*
 * Converts between system-clock instants and serial day numbers counted from 1899-12-30, whose
 * fraction is the local time of day. Both directions go through the process's local time zone
 * (localtime_r and mktime), so results depend on TZ, and precision is kept to milliseconds.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <ctime>

namespace ks {

int dayNumber(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // 1899-12-30 is day 0, so 1900-01-01 gives 2.
  auto d = sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)));
  auto epoch = sys_days(1899y / December / 30d);
  return static_cast<int>((d - epoch).count());
}

double toDateTime(SysTime t) {
  using namespace std::chrono;
  std::time_t tt = system_clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&tt, &lt);
  int day = dayNumber(lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday));
  auto subsec = duration_cast<milliseconds>(t - system_clock::from_time_t(tt)).count();
  double secs = lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + static_cast<double>(subsec) / 1000.0;
  // Local noon on 1899-12-31 gives 1 + 43200/86400 = 1.5.
  return day + secs / 86400.0;
}

SysTime fromDateTime(double dt) {
  using namespace std::chrono;
  double whole = std::floor(dt);
  auto ymd = year_month_day(sys_days(1899y / December / 30d) + days(static_cast<int>(whole)));
  // Rounded to milliseconds; a fraction that rounds up to 86400 s makes tm_hour 24, which mktime
  // normalises into the next day.
  double secs = std::round((dt - whole) * 86400.0 * 1000.0) / 1000.0;
  std::tm lt{};
  lt.tm_year = static_cast<int>(ymd.year()) - 1900;
  lt.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  lt.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // -1 lets mktime decide whether daylight saving time applies at that local time.
  lt.tm_isdst = -1;
  long whole_secs = static_cast<long>(secs);
  lt.tm_hour = static_cast<int>(whole_secs / 3600);
  lt.tm_min = static_cast<int>(whole_secs / 60 % 60);
  lt.tm_sec = static_cast<int>(whole_secs % 60);
  std::time_t tt = mktime(&lt);
  return system_clock::from_time_t(tt) + milliseconds(static_cast<long>(std::round((secs - whole_secs) * 1000)));
}

} // namespace ks
