// The service's own table in the kernel's packet filter (nftables, family inet):
// the backstop under the in-process filter. Traffic of the filtered accounts to
// ports 80 and 443 goes to the service's local proxy, their UDP to port 443
// (QUIC) and their blocked ports are refused. Only this table is ever created,
// changed or removed; other tables of the machine are never touched.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>

namespace ks {

inline constexpr const char* kPacketFilterTable = "kestrin";

struct BackstopRules {
  // The accounts whose sessions have a child's profile active (never root).
  std::set<uid_t> Filtered;
  // The local port of the service's transparent proxy; 0: nothing redirected.
  uint16_t ProxyPort = 0;
  // The TCP ports each filtered account may not reach.
  std::map<uid_t, std::set<uint16_t>> BlockedPorts;
};

// The whole table as one nftables script: it creates the table when missing and
// replaces its content in the same transaction, so the kernel never holds a half
// of it. Root (uid 0) is left out whatever `rules` says.
std::string BackstopScript(const BackstopRules& rules, const std::string& table = kPacketFilterTable);

class PacketFilter {
public:
  virtual ~PacketFilter() = default;
  // Whether the table can be kept here; why not in *why (no rights, no kernel support).
  virtual bool Available(std::string* why) = 0;
  virtual bool Apply(const BackstopRules& rules, std::string* error) = 0;
  // Removes the table; a missing table is no error.
  virtual bool Remove(std::string* error) = 0;
  virtual bool Exists() = 0;
  // A connection the in-process filter decided (its local port, and the address
  // it goes to: 4 or 16 bytes in network order, and port): the redirect lets it
  // pass for `seconds`, time enough for the connection to be made.
  virtual bool MarkDecided(uint16_t localPort, const std::string& address, uint16_t port, unsigned seconds,
                           std::string* error) = 0;
};

// Through libnftables, in the calling process's network namespace.
std::unique_ptr<PacketFilter> MakePacketFilter(const std::string& table = kPacketFilterTable);

} // namespace ks
