// Day and week overviews of every child, and the day record operations that
// keep a user's totals in step.
#pragma once

#include "Common/uKsLogs.h"
#include "Common/uUser.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace ks {

// Today's day record and week totals into the user's fields; LastFlushTick := 0.
// Result: WeekMinutes > 0.
bool RefreshUserStats(TKsUser& user, int today);
// UpdateDayRecord for a user: the record written is kept in DayTotals.
void UpdateDayRecord(TKsUser& user, SysTime now, int addRequests, int addPages, bool markSlot, uint8_t newAlert);

struct TLogItem {
  int Day = 0;
  int Minutes = 0;
  int Pages = 0;
  uint8_t AlertState = 0;
  std::string Slots = std::string(kSlotsPerDay, '0');
};

// Entry 0: the week; entries 1..7: Monday..Sunday.
struct TUserLog {
  std::array<TLogItem, 8> Items;
  const TKsUser* User = nullptr; // not owned
  void Assign(const TUserLog& other) { *this = other; }
};

class TDBLogList {
public:
  // `users` stands for the process's user file; when null the list loads one of its own.
  explicit TDBLogList(const TKsUserFile* users = nullptr) : users_(users) {}
  void Load(int day);

  std::vector<TUserLog> Logs;
  int WeekStart = 0;
  int WeekEnd = 0;
  int Day = 0;

private:
  const TKsUserFile* users_;
  std::unique_ptr<TKsUserFile> own_;
};

} // namespace ks
