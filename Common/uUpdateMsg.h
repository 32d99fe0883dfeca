// The update channel's 272-byte message, as the updater and the service share it.
#pragma once

#include <cstdint>

namespace ks {

namespace umsg {
inline constexpr uint32_t Size = 272;
inline constexpr uint32_t Pid = 0;
inline constexpr uint32_t Command = 4; // u8, 1 to 7
inline constexpr uint32_t Text = 5;    // length byte + up to 255 characters
inline constexpr uint32_t TextMax = 255;
inline constexpr uint32_t Value = 264;
inline constexpr uint32_t Result = 268; // u8, 1 = success
} // namespace umsg

// How long the updater waits for each command's answer.
inline constexpr uint32_t kUpdateCommandWait = 15000;
inline constexpr uint32_t kPrepareFilesWait = 90000; // command 2
inline uint32_t UpdateCommandWaitTime(uint8_t command) {
  return command == 2 ? kPrepareFilesWait : kUpdateCommandWait;
}

} // namespace ks
