// The network filter's side of the service's channels, as a small library: the
// filter channel's request record, the rules-version block and the notice channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ksfilter {

struct FilterRequest {
  uint32_t Type = 0;   // 2 process, 4 connection, 5 HTTP request, 6 HTTP response data
  uint32_t Pid = 0;
  uint32_t Status = 0; // in: 5 = a login notice was already raised (type 2)
  std::string Image;   // type 2 (UTF-8)
  uint32_t Address = 0; // type 4, network order
  uint32_t Port = 0;
  uint32_t LocalPort = 0; // type 4: the socket's own port, when the filter bound it
  std::string Data;     // type 5 and 6: raw bytes
  // Connection fields the service left in the previous answer.
  uint32_t State = 0;
  uint8_t Kind = 0;
  uint32_t LogStart = 0, LogEnd = 0;
  uint8_t Classifier = 0;
};

struct FilterAnswer {
  bool Answered = false;
  uint32_t DataLen = 0, Type = 0, Status = 0, RulesVersion = 0, Notice = 0, Pid = 0, Verdict = 0;
  uint32_t State = 0;
  uint8_t Kind = 0;
  uint32_t LogStart = 0, LogEnd = 0;
  uint8_t Classifier = 0;
  std::optional<uint32_t> ProcessClass; // status 1
  std::string Data;                     // the data area up to DataLen (raw bytes)
};

struct RulesVersionBlock {
  uint32_t Version = 0, ServiceWord = 0, Reserved = 0;
  // The service's process id, from the second word.
  uint32_t ServicePid() const;
};

class TKsFilterClient {
public:
  explicit TKsFilterClient(uint32_t waitMs = 5000);
  ~TKsFilterClient();
  // Fills the record, sends it and reads the answer. False when no answer came.
  bool Send(const FilterRequest& req, FilterAnswer& ans);
  // nullopt when the service has not created the block.
  static std::optional<RulesVersionBlock> ReadRulesVersion();
  // Writes a notice handle to the session's tray. False when no tray answered.
  bool SendNotice(uint32_t handle);
  // Takes the connection fields of an answer into the next request.
  static void CarryConnection(const FilterAnswer& ans, FilterRequest& next);

private:
  struct Impl;
  Impl* d;
};

} // namespace ksfilter
