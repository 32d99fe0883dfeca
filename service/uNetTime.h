// The clock check of the service: whether a tick came at the expected pace, the
// prepared time zone, and the work of a tick that found the clock moved.
#pragma once

#include "Common/ntptime.h"
#include "platform/DateTime.h"
#include "platform/Registry.h"
#include "platform/SystemTime.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace ks {

// The zone the machine is kept in, with the names the registry gives it.
struct TTimeZoneRecord {
  int Bias = 0; // minutes, UTC = local + bias
  std::string StandardName;
  int StandardBias = 0;
  std::string DaylightName;
  int DaylightBias = 0;
  std::string ZoneName; // of the time-zone database
};

inline constexpr int kDefaultZoneBias = -60;
inline constexpr const char* kDefaultZoneName = "Europe/Warsaw";

// The names come from the first existing of three keys, a later one overwriting them.
TTimeZoneRecord DefaultTimeZone(const Registry& reg);

// A tick 8.5 to 11.5 seconds after the last accepted check finds the clock trusted.
bool ClockTrusted(SysTime lastCheck, SysTime now);

// The untrusted tick's work: puts the machine back into the prepared zone when its
// standard time is not the zone's (or cannot be read); then, unless a time daemon
// already keeps the clock, asks the time server and sets the clock. True when the
// check counts as accepted (clock set, or kept by the daemon).
bool SyncNetTime(SystemTime& clock, const TTimeZoneRecord& zone, const std::string& server,
                 std::chrono::milliseconds timeout, const std::function<SysTime()>& now, std::stop_token stop = {});

} // namespace ks
