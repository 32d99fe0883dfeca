/*
 * Converts between system time and NTP timestamps (seconds since 1900 plus a 32-bit fraction) to
 * the millisecond, and reads and writes them big-endian as they lie in a packet.
 */
#include "Common/timeconv.h"

namespace ks {

namespace {
// 2^32 / 1000 rounded down; e.g. a fraction of 2^31, half a second, gives 500 ms.
constexpr uint32_t kFractionPerMs = 4294967;
constexpr int64_t kEra = int64_t{1} << 32;
} // namespace

uint32_t NtpFractionToMs(uint32_t fraction) { return fraction / kFractionPerMs; }

uint32_t MsToNtpFraction(uint32_t ms) { return ms * kFractionPerMs; }

SysTime NtpToTime(TNtpTimestamp ts) {
  using namespace std::chrono;
  int64_t since1900 = ts.Seconds;
  // A clear top bit is read as the next era, so timestamps span about 1968 to 2104.
  if (!(ts.Seconds & 0x80000000u)) since1900 += kEra; // the era that begins in 2036
  // Seconds plus the epoch offset are a file time in seconds; less the other offset, Unix time.
  int64_t unixSeconds = since1900 + kSecondsFrom1601To1900 - kSecondsFrom1601To1970;
  return SysTime(duration_cast<SysTime::duration>(seconds(unixSeconds) + milliseconds(NtpFractionToMs(ts.Fraction))));
}

TNtpTimestamp TimeToNtp(SysTime t) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000, rest = ms % 1000;
  // Floors times before 1970; e.g. −1 ms becomes second −1 plus 999 ms.
  if (rest < 0) {
    rest += 1000;
    --secs;
  }
  int64_t since1900 = secs + kSecondsFrom1900To1970;
  // Only the low 32 bits of the seconds are kept, wrapping after 2036 as NtpToTime expects.
  return {static_cast<uint32_t>(static_cast<uint64_t>(since1900) & 0xFFFFFFFFu),
          MsToNtpFraction(static_cast<uint32_t>(rest))};
}

TNtpTimestamp ReadNtpTimestamp(const uint8_t* p) {
  auto be32 = [](const uint8_t* q) {
    return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | uint32_t{q[3]};
  };
  return {be32(p), be32(p + 4)};
}

void WriteNtpTimestamp(uint8_t* p, TNtpTimestamp ts) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(ts.Seconds >> (24 - 8 * i));
    p[4 + i] = static_cast<uint8_t>(ts.Fraction >> (24 - 8 * i));
  }
}

} // namespace ks
