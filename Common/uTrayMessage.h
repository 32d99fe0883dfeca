// The tray channel of a session and the 524-byte message the service sends
// there: byte 0 the command, bytes 4-7 set to 1 by the tray when it handled the
// message, bytes 8 on the data (a profile id, or a text ended by a zero).
#pragma once

#include "Common/uFilterRecord.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace ks {

inline constexpr uint32_t kTrayMessageSize = 524;
inline constexpr uint32_t kTrayMessageWait = 3000;
inline constexpr uint32_t kTrayDataOffset = 8;

// tmMessage: caption and text in Windows-1250, each ended by a zero, from byte 8.
// tmTimeAnswer and tmTimeRequest: the answer to a child's request for time, and a
// child's request shown in a parent's session (uTimeGrants.h: the data).
enum TTrayCommand : uint8_t {
  tmProfileChanged = 1,
  tmQuit = 2,
  tmPurgeUrl = 3,
  tmMessage = 4,
  tmTimeAnswer = 5,
  tmTimeRequest = 6,
};

// The tray channel of a session. Its machine-wide name "Global\KT-..._<session>"
// carries the session already; here it lives with that session's own channels,
// in the folder the service prepares for the session's account (command 13), so
// the tray serves it as that account. Open it for `session` explicitly:
//   TBWShareMemClient c(kTrayMessageSize, TrayChannelName(s), s);
inline std::string TrayChannelName(uint32_t session) {
  return "Local\\KT-35204D81-5B7A-4D80-82DB-824F5D31504A_" + std::to_string(session);
}


// Data of command 1: the profile id as 4 bytes, little-endian.
inline std::string TrayProfileData(int32_t id) {
  std::string d(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(d.data()), 0, static_cast<uint32_t>(id));
  return d;
}

// A zero-filled message; data that does not fit is cut, and a text always keeps its final zero.
inline std::array<uint8_t, kTrayMessageSize> BuildTrayMessage(uint8_t command, const std::string& data) {
  std::array<uint8_t, kTrayMessageSize> m{};
  m[0] = command;
  std::memcpy(m.data() + kTrayDataOffset, data.data(), std::min<size_t>(data.size(), kTrayMessageSize - kTrayDataOffset - 1));
  return m;
}

// Data of command 4: caption and text in Windows-1250, each ended by a zero.
inline std::string TrayTextDataOf(const std::string& caption, const std::string& text) {
  return utf8ToCp1250(caption) + std::string(1, '\0') + utf8ToCp1250(text) + std::string(1, '\0');
}

inline uint32_t TrayMessageHandled(const uint8_t* m) { return GetU32(m, 4); }

} // namespace ks
