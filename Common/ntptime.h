// One SNTP query: a 48-byte client request to a time server over UDP and the
// checked answer.
#pragma once

#include "platform/DateTime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace ks {

inline constexpr uint16_t kSntpPort = 123;
inline constexpr size_t kSntpPacketSize = 48;

struct TSntpResult {
  int Status = 1; // 0 only when the whole exchange succeeded
  std::chrono::milliseconds Delay{0};
  SysTime Time{}; // the server's time now: its transmit time plus half the delay
};

// Asks `host` (a dotted address, else looked up) on `port`. `now` gives the times
// the request leaves and the answer arrives; `timeout` bounds the wait for the
// answer, and a stop request ends the wait early (status 1). The answer counts only
// when it is a server's (mode 4, version 1 to 4) answer to this very request (its
// originate time is our transmit time), from a synchronised server (leap indicator
// not 3, stratum 1 to 15), with a non-zero transmit time.
TSntpResult SntpQuery(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                      const std::function<SysTime()>& now, std::stop_token stop = {});

struct TTimeServer {
  std::string Host;
  uint16_t Port = kSntpPort;
};
// "host" or "host:port" (port 1 to 65535); nullopt when malformed.
std::optional<TTimeServer> ParseTimeServer(const std::string& text);
// The installation setting "TimeServer" (default "pool.ntp.org"; under an installation root
// other than "/", the loopback address).
inline constexpr const char* kTimeServerValue = "TimeServer";
inline constexpr const char* kDefaultTimeServer = "pool.ntp.org";
std::string ConfiguredTimeServer();

} // namespace ks
