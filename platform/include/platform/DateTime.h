// Date-times as the files store them: days since 1899-12-30 with the time of day
// as the fraction, in local time.
#pragma once

#include <chrono>

namespace ks {

using SysTime = std::chrono::system_clock::time_point;

// Local wall-clock time of `t` as a date-time number.
double toDateTime(SysTime t);
// The instant of a local date-time number (the inverse of toDateTime).
SysTime fromDateTime(double dt);
// Day number (whole days since 1899-12-30) of a local calendar date.
int dayNumber(int year, unsigned month, unsigned day);

} // namespace ks
