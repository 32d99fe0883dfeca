// ksctl users remaining: how many minutes of online time a child has left now
// (or at a given local moment): today's limit, the week's limit and the allowed
// half-hours, counted from the child's day records. ksctl time query: asks a time
// server by hand (the clock is never set).
#include "Command.h"
#include "Json.h"

#include "Common/ntptime.h"
#include "Common/uKsCommon.h"
#include "Common/uLogList.h"
#include "Common/uTimeLeft.h"
#include "Common/uUser.h"
#include "platform/DateTime.h"
#include "platform/SystemTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace ksctl {
namespace {

ks::SysTime ParseMoment(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d%c", &y, &mo, &d, &h, &mi, &end) != 5 || mo < 1 || mo > 12 || d < 1 ||
      d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59)
    throw UsageError{"--at takes a local moment as \"YYYY-MM-DD HH:MM\", not '" + text + "'"};
  return ks::fromDateTime(ks::dayNumber(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) +
                          (h * 60 + mi + 0.5) / 1440.0);
}

int Remaining(Args& a) {
  std::string at;
  ks::SysTime now = a.option("--at", at) ? ParseMoment(at) : std::chrono::system_clock::now();
  std::string idText = a.next("ID");
  a.done();
  std::string file = ks::UsersFileName();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw Failure{"No user database at " + file};
  ks::TKsUserFile users(file, true);
  int32_t id = 0;
  try {
    size_t used = 0;
    id = std::stoi(idText, &used);
    if (used != idText.size()) throw 0;
  } catch (...) {
    throw UsageError{"ID takes a whole number, not '" + idText + "'"};
  }
  ks::TKsUser* u = users.FindById(id);
  if (!u || u == &ks::NoUser()) throw Failure{"No user with Id " + idText};
  ks::RefreshUserStats(*u, ks::DayOf(now));
  bool allowed = u->IsParent() || u->IsAccessAllowedNow(now);
  int32_t today = u->RemainingToday(now), week = u->RemainingThisWeek();
  int32_t hours = u->TimeLimitEnabled() ? u->RemainingInAllowedHours(now) : 1440;
  int32_t left = allowed ? std::min({today, week, hours}) : 0;
  std::cout << JsonObject()
                   .num("Id", static_cast<int64_t>(id))
                   .str("Name", u->GetName())
                   .str("Hint", ks::ComputeTimeLeft(*u, now).Hint)
                   .boolean("TimeLimitEnabled", u->TimeLimitEnabled())
                   .boolean("AllowedNow", allowed)
                   .num("UsedToday", static_cast<int64_t>(u->TodayMinutes()))
                   .num("LeftToday", static_cast<int64_t>(today))
                   .num("LeftThisWeek", static_cast<int64_t>(week))
                   .num("LeftInAllowedHours", static_cast<int64_t>(hours))
                   .num("Remaining", static_cast<int64_t>(left))
                   .done()
            << "\n";
  return 0;
}
Registration regRemaining("users remaining", "users remaining ID [--at \"YYYY-MM-DD HH:MM\"]", Remaining);

int TimeQuery(Args& a) {
  int timeout = a.intOption("--timeout", 10000);
  if (timeout < 1) throw UsageError{"--timeout takes milliseconds above 0, not " + std::to_string(timeout)};
  std::string server = a.hasNext() ? a.next("HOST[:PORT]") : ks::ConfiguredTimeServer();
  a.done();
  auto target = ks::ParseTimeServer(server);
  if (!target) throw UsageError{"the time server is \"HOST\" or \"HOST:PORT\" (port 1 to 65535), not '" + server + "'"};
  ks::TSntpResult r = ks::SntpQuery(target->Host, target->Port, std::chrono::milliseconds(timeout),
                                    [] { return std::chrono::system_clock::now(); });
  std::cout << JsonObject()
                   .num("status", static_cast<int64_t>(r.Status))
                   .num("delayMs", static_cast<int64_t>(r.Status == 0 ? r.Delay.count() : 0))
                   .str("time", r.Status == 0 ? ks::IsoUtcMs(r.Time) : "")
                   .done()
            << "\n";
  return r.Status == 0 ? 0 : 1;
}
Registration regTimeQuery("time query", "time query [HOST[:PORT]] [--timeout MS]", TimeQuery);

} // namespace
} // namespace ksctl
