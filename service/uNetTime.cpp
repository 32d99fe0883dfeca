#include "service/uNetTime.h"

namespace ks {

TTimeZoneRecord DefaultTimeZone(const Registry& reg) {
  TTimeZoneRecord z;
  for (const char* key : {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Time Zones\\Warsaw",
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Time Zones\\Central European",
                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\Central European Standard Time"}) {
    if (!reg.keyExists(Hive::LocalMachine, key)) continue;
    z.StandardName = reg.read(Hive::LocalMachine, key, "Std").value_or("");
    z.DaylightName = reg.read(Hive::LocalMachine, key, "Dlt").value_or("");
  }
  z.Bias = kDefaultZoneBias;
  z.StandardBias = 0;
  z.DaylightBias = -60;
  // A fixed bias without transition dates would be an hour wrong every summer:
  // the database zone carries the summer rule.
  z.ZoneName = kDefaultZoneName;
  return z;
}

bool ClockTrusted(SysTime lastCheck, SysTime now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastCheck).count();
  return elapsed >= 8500 && elapsed <= 11500;
}

bool SyncNetTime(SystemTime& clock, const TTimeZoneRecord& zone, const std::string& server,
                 std::chrono::milliseconds timeout, const std::function<SysTime()>& now, std::stop_token stop) {
  auto offset = clock.standardOffsetMinutes();
  if (!offset || *offset != -zone.Bias) clock.setTimeZone(zone.ZoneName);
  // Two setters would fight: a clock that a time daemon keeps is left to it.
  if (clock.ntpSynced()) return true;
  auto target = ParseTimeServer(server);
  if (!target) return false;
  TSntpResult r = SntpQuery(target->Host, target->Port, timeout, now, stop);
  if (r.Status != 0 || stop.stop_requested()) return false;
  return clock.setUtc(r.Time);
}

} // namespace ks
