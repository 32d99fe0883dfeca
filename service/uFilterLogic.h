// Pieces of the filter decisions that need no service state: process records,
// the communicator list, file masks, path extensions and the order in which the
// site lists are asked about a request.
#pragma once

#include "Common/uSecUrlManager.h"
#include "Common/uSrvCommands.h"
#include "platform/Sessions.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ks {

// One process the network filter announced (type 2); lives until the next
// session refresh.
struct TPidRec {
  uint32_t Pid = 0;
  std::string ImagePath; // lower-case, UTF-8
  SessionId Session = 0;
  int Class = 0;          // 0 filter normally, 1 blocked from the network, 2 unrestricted
  bool Listed = false;    // a communicator: blocks are told through notices, not pages
  bool NotListed = true;
  bool Interactive = false;
  std::array<uint8_t, 5> Notices{};
  uint8_t LastNotice = 0;
  uint32_t Handle = 0;    // the notice handle naming this record
  uint64_t StartTime = 0; // clock ticks since boot: with the pid, names the process for good
  // The key visit lines are remembered under: a recycled pid is another process.
  uint64_t Conn() const { return (StartTime << 22) ^ Pid; }
};

// Start time of a process in clock ticks since boot (0 when it is gone), so
// that a recycled process id is not taken for the process it named before.
uint64_t ProcessStartTime(pid_t pid);

// Notice kinds.
inline constexpr uint8_t nkLogin = nkLoginNeeded, nkAppOrPort = nkProgramBlocked, nkAddressOrPage = nkAddressBlocked,
                         nkTime = nkOutsideTime;

// Whether a program's file name (no directory, lower-case) is on the
// communicator list.
bool IsCommunicator(const std::string& lowerFileName);

// File-mask match: "*", "?" and character sets "[a-z]" / "[!a-z]"; "\" is an
// ordinary character. Both sides are expected in the same letter case.
bool MatchesFileMask(std::string_view name, std::string_view mask);

// The characters after the last "." of a request path when that dot is among the
// path's last 7 characters, else empty.
std::string PathExtension(std::string_view path);

struct TUrlVerdict {
  int Verdict = 0; // 0 none, 1 deny, 2 allow
  char Category = ' ';
};

// Looks a text up in one list (0 = the parent's list, 1 = the shipped update, 2 =
// the shipped list); true with the record when found.
using TUrlFind = std::function<bool(int list, const std::string& text, TUrlRecord& rec)>;

// The verdict of the three lists in their order for one request: host and path
// entries, the domain walk from the last label outwards, then the host's own verdict.
TUrlVerdict UrlListsVerdict(const TUrlFind& find, const std::string& host, const std::string& path,
                            const std::string& rest, int listCount = 3);
// The same for a single list.
TUrlVerdict UrlListVerdict(const TUrlFind& find, int list, const std::string& host, const std::string& path,
                           const std::string& rest);

} // namespace ks
