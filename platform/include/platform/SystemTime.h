// The machine's clock and time zone. On the installation root "/" these are the
// real ones; under any other root nothing of the machine is touched: each clock
// setting is appended to <root>/run/kestrin/clock.jsonl as {"utc":"…Z"}, the zone
// is <root>/etc/localtime, and the clock never counts as synchronised.
#pragma once

#include "platform/DateTime.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ks {

class SystemTime {
public:
  virtual ~SystemTime() = default;
  // Sets the clock to a UTC instant.
  virtual bool setUtc(SysTime t) = 0;
  // Minutes east of UTC of the zone's standard (winter) time; nullopt when the
  // zone cannot be read.
  virtual std::optional<int> standardOffsetMinutes() = 0;
  // A zone of the time-zone database ("Europe/Warsaw").
  virtual bool setTimeZone(std::string_view name) = 0;
  // Something (a time daemon) already keeps the clock synchronised.
  virtual bool ntpSynced() = 0;
};

// The layer of the installation root (see above).
std::unique_ptr<SystemTime> MakeSystemTime();
std::unique_ptr<SystemTime> MakeSystemTime(const std::filesystem::path& root);

// "2024-01-15T10:00:00.123Z".
std::string IsoUtcMs(SysTime t);

// Where the time-zone database lies.
inline constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";
// The clock record under a root other than "/".
std::filesystem::path ClockRecordPath(const std::filesystem::path& root);

// Standard offset (minutes east of UTC) of a time-zone file, from the rule its
// footer carries; nullopt when it is missing or not a zone file.
std::optional<int> ZoneFileStandardOffset(const std::filesystem::path& file);
// Of a POSIX TZ rule: "CET-1CEST,M3.5.0,M10.5.0/3" -> 60, "EST5EDT" -> -300.
std::optional<int> PosixTzStandardOffset(std::string_view rule);

} // namespace ks
