// Finding the network server: one UDP datagram with the query text to a
// (broadcast) address, and the first machine that answers with the answer text.
#pragma once

#include <string>

namespace ks::net {

class TBWBroadcastCustom {
public:
  virtual ~TBWBroadcastCustom() = default;
  std::string ClientIdStr = "BWBrodcastC";
  std::string ServerIdStr = "BWBrodcastS";
  std::string Port = "8382";
};

class TBWBroadcastClnt : public TBWBroadcastCustom {
public:
  // Where the query goes: the whole local network unless told otherwise.
  std::string Target = "255.255.255.255";
  // Sends the query and waits up to `timeOutMs`; the dotted address of the first
  // machine whose datagram equals ServerIdStr, or an empty text.
  std::string Query(int timeOutMs);
  const std::string& LastAnswer() const { return FAnswer; }
  // Why the last query could not be sent (empty when it was).
  const std::string& LastError() const { return FError; }

private:
  std::string FAnswer, FError;
};

} // namespace ks::net
