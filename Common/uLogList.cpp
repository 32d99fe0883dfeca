/*
 * Copies day records into user objects and builds a weekly table of the days of every account that
 * is not the parent. Load reads each day of the week that contains the given day into Items[1..7]
 * and sums those days into Items[0].
 */
#include "Common/uLogList.h"
#include "Common/uTimeGrants.h"

#include "Common/TimeUtilities.h"

#include <algorithm>

namespace ks {

bool RefreshUserStats(TKsUser& user, int today) {
  // The result is ignored: without a record, DayTotals becomes a fresh record.
  ReadDayRecordReadOnly(user.GetId(), today, user.DayTotals);
  bool any = WeekTotals(user.GetId(), today, user.WeekTotals);
  user.Grant = user.TimeLimitEnabled() ? LoadDayGrant(user, today) : TDayGrant{};
  user.LastFlushTick = 0;
  return any;
}

void UpdateDayRecord(TKsUser& user, SysTime now, int addRequests, int addPages, bool markSlot, uint8_t newAlert) {
  user.DayTotals = UpdateDayRecord(user.GetId(), now, addRequests, addPages, markSlot, newAlert);
}

void TDBLogList::Load(int day) {
  TDayInfo info = DayInfo(day);
  Day = day;
  WeekStart = info.WeekStart;
  WeekEnd = info.WeekEnd;
  // Logs is cleared before the users are loaded, so a failed load leaves an empty list while Day
  // and the week bounds are already set.
  Logs.clear();
  const TKsUserFile* users = users_;
  if (!users) {
    try {
      // Owned by the list, so the User pointers stored below stay valid after Load returns.
      own_ = std::make_unique<TKsUserFile>(UsersFileName(), false);
      own_->OnError = [](TBWSecureFile*, const std::string&) {};
      if (!own_->LoadAll()) return;
    } catch (...) {
      return; // an unreadable user file leaves the list empty
    }
    users = own_.get();
  }
  for (const auto& u : users->Users) {
    if (u->IsParent()) continue;
    TUserLog log;
    log.User = u.get();
    for (int j = 1; j <= 7; ++j) {
      TLogItem& item = log.Items[static_cast<size_t>(j)];
      item.Day = WeekStart + j - 1;
      TDayRecord r;
      if (ReadDayRecordReadOnly(u->GetId(), item.Day, r)) {
        item.Minutes = r.Minutes;
        item.Pages = r.Pages;
        item.AlertState = r.AlertState;
        item.Slots.assign(r.Slots.begin(), r.Slots.end());
      }
      log.Items[0].Minutes += item.Minutes;
      log.Items[0].Pages += item.Pages;
      // The week's alert is the largest day value, so a single day with 2 marks the whole week.
      log.Items[0].AlertState = std::max(log.Items[0].AlertState, item.AlertState);
    }
    Logs.push_back(std::move(log));
  }
}

} // namespace ks
