// The backstop under the in-process filter: the service's packet-filter table
// kept in step with the filtered accounts and their blocked ports. Made at the
// service's start, changed at every login, logout and profile change, left in
// place when the service dies (the child stays filtered) and removed at a clean
// stop. Where the kernel or the rights do not allow it, the service runs on
// without it and says why once.
#pragma once

#include "Common/uFilterRecord.h"
#include "platform/PacketFilter.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace ks {

// The installation setting that turns the backstop on under a root other than
// "/" (tests in a network namespace of their own); on "/" it is on unless "0".
inline constexpr const char* kBackstopValue = "Backstop";

class TBackstop {
public:
  // `filter` null: the kernel's, through libnftables.
  explicit TBackstop(std::unique_ptr<PacketFilter> filter = nullptr);

  // Whether this installation keeps the table at all.
  static bool Wanted();
  // Checks the kernel's support; a refusal goes to `report` once.
  void Start(const std::function<void(const std::string&)>& report);
  // The wanted content; applied when it differs from what the table holds.
  void Update(const BackstopRules& rules);
  // A connection the in-process filter decided passes the redirect (for a minute:
  // time enough to be made).
  // `address`: 4 or 16 bytes in network order.
  void MarkDecided(uint16_t localPort, const std::string& address, uint16_t port);
  // The installation check at every logon: a table that went missing (a flush of
  // the machine's rules) is made again, and a backstop that is off says why.
  void Check();
  // Removes the table (a clean stop).
  void Stop();
  bool On() const;
  // "on", or "off: " and the reason.
  std::string Status() const;

private:
  mutable std::mutex m_;
  std::unique_ptr<PacketFilter> filter_;
  bool on_ = false;
  std::string why_ = "not started";
  BackstopRules applied_;
  bool hasApplied_ = false;
  std::function<void(const std::string&)> report_;
};

// "80, 8080 ,x,70000" -> {80, 8080}: the profile's list of blocked ports.
std::set<uint16_t> ParsePortList(const std::string& text);

} // namespace ks
