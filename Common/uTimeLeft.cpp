#include "Common/uTimeLeft.h"

#include "Common/uKsLogs.h"
#include "Common/uLogList.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace ks {

TTimeLeft ComputeTimeLeft(TKsUser& user, SysTime now) {
  TTimeLeft r;
  r.Hint = "Kestrin - " + user.GetName();
  if (user.GetId() == -1 || user.IsParent() || !user.TimeLimitEnabled()) return r;
  const int today = DayOf(now);
  RefreshUserStats(user, today);
  {
    // A record that is there but cannot be read counts as a fresh one.
    TDayRecord probe;
    std::error_code ec;
    r.DayRecordDamaged = std::filesystem::exists(DayRecordFileName(user.GetId(), today), ec) &&
                         !ReadDayRecord(user.GetId(), today, probe);
  }
  r.Limited = true;
  r.LeftToday = user.RemainingToday(now);
  r.LeftInAllowedHours = user.RemainingInAllowedHours(now);
  r.LeftThisWeek = user.RemainingThisWeek(now);
  r.Left = std::min({r.LeftToday, r.LeftInAllowedHours, r.LeftThisWeek});
  // A granted half-hour is open to its end whatever the limits say.
  if (user.SlotGrantedAt(now)) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    r.Left = std::max(r.Left, 30 - tm.tm_min % 30);
  }
  r.Hint += "\nCzas pozostały:\ndziś " + std::to_string(r.Left) + " minut\nw tygodniu " + std::to_string(r.LeftThisWeek) +
            " minut";
  return r;
}

std::string TimeLeftWarning(int32_t left) {
  // Nothing at 0: the child then gets the notice that the time is over.
  if (left < 1 || left > 29) return "";
  std::string s = "Czas pozostały do wykorzystania: " + std::to_string(left) + " minut";
  if (left <= 4) s += "y";
  return s;
}

} // namespace ks
