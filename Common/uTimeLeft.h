// The time a child has left, as the tray shows it in its hint and ksctl reports
// it: one computation, so that the two never disagree.
#pragma once

#include "Common/uUser.h"

#include <cstdint>
#include <string>

namespace ks {

struct TTimeLeft {
  std::string Hint;   // "Kestrin - " + name, then the figures when they apply
  bool Limited = false; // a child with a time limit is logged in: the figures apply
  int32_t LeftToday = 0, LeftThisWeek = 0, LeftInAllowedHours = 0, Left = 0;
  bool DayRecordDamaged = false; // today's record exists but could not be read
};

// Refreshes the user's used minutes (today's day record and the week's totals)
// at `now` and computes the figures; nobody (Id -1), a parent or a user without
// a time limit gets the name only.
TTimeLeft ComputeTimeLeft(TKsUser& user, SysTime now);

// The warning popup's text for `left` minutes, "" when none is shown (0, or 30 and more).
std::string TimeLeftWarning(int32_t left);

} // namespace ks
