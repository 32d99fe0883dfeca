// SNTP timestamps (32-bit seconds since 1900-01-01 00:00 UTC and a 32-bit binary
// fraction, network byte order) to and from time points.
#pragma once

#include "platform/DateTime.h"

#include <cstdint>

namespace ks {

// Seconds from 1601-01-01 (the file-time epoch) to the protocol epochs.
inline constexpr int64_t kSecondsFrom1601To1900 = 9435484800LL;
inline constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
// Seconds from 1900-01-01 to 1970-01-01.
inline constexpr int64_t kSecondsFrom1900To1970 = kSecondsFrom1601To1970 - kSecondsFrom1601To1900;

struct TNtpTimestamp {
  uint32_t Seconds = 0;
  uint32_t Fraction = 0;
  bool operator==(const TNtpTimestamp&) const = default;
};

// The fraction in whole milliseconds (0..1000: 1000 carries into the next second),
// and milliseconds back as a fraction.
uint32_t NtpFractionToMs(uint32_t fraction);
uint32_t MsToNtpFraction(uint32_t ms);

// The 32-bit seconds wrap on 2036-02-07 06:28:16 UTC: seconds with the top bit set
// lie from 1968 to 2036, those with it clear from 2036 on.
SysTime NtpToTime(TNtpTimestamp ts);
// Millisecond resolution: the fraction is a whole number of milliseconds.
TNtpTimestamp TimeToNtp(SysTime t);

// Eight bytes in network order.
TNtpTimestamp ReadNtpTimestamp(const uint8_t* p);
void WriteNtpTimestamp(uint8_t* p, TNtpTimestamp ts);

} // namespace ks
