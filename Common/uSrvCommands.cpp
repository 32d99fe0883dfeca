/*
 * Builds, encodes, sends and checks the fixed-size command messages exchanged with the service. A
 * sender fills a TServiceCommand and passes it to SendServiceCommand. That stamps the process id,
 * runs one shared-memory transaction, and reads the result the service wrote back into the same
 * bytes. Name and password are encoded and decoded with the same setting-derived key. The service
 * side calls FindCommandProfile and then CheckCommandCredentials on the profile it found.
 */
#include "Common/uSrvCommands.h"

#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "platform/Registry.h"
#include "platform/Text.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ks {

uint32_t CommandWaitTime(uint8_t code) {
  // Only stop-service and close-trays get the shorter setup wait; every other code gets the
  // console wait.
  return code == scStopService || code == scCloseTrays ? kSetupCommandWait : kConsoleCommandWait;
}

std::string CommandEncodingKey() {
  return InstallationSetting(kCommandKeyValue, kBuiltInCommandKey);
}

namespace {
// The span views the string's storage, so the key string must outlive its use. Both callers keep
// it in a local for the whole call.
std::span<const uint8_t> KeyBytes(const std::string& key) {
  return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}
} // namespace

std::string EncodeCommandText(const std::string& utf8) {
  std::string key = CommandEncodingKey();
  std::string hex = hexXorEncode(utf8ToCp1250(utf8), KeyBytes(key));
  // Hex doubles the length, so cutting to 64 digits keeps the first 32 Windows-1250 bytes.
  if (hex.size() > cmsg::TextMax) hex.resize(cmsg::TextMax);
  return hex;
}

std::string DecodeCommandText(const std::string& hex) {
  std::string key = CommandEncodingKey();
  return hexXorDecode(hex, KeyBytes(key));
}

void PutNoticeRecord(uint8_t* at, const TNoticeRecord& n) {
  // Zero-filling first leaves the unused bytes of both short strings at zero. The name takes 33
  // bytes (a length byte plus 32), so the image path starts at 33, and its 256 bytes end where the
  // kind byte sits at 289.
  std::memset(at, 0, kNoticeRecordSize);
  putShortStr(at + nrec::ProfileName, 32, utf8ToCp1250(n.ProfileName));
  putShortStr(at + nrec::ImagePath, 255, utf8ToCp1250(n.ImagePath));
  at[nrec::Kind] = n.Kind;
}

TNoticeRecord GetNoticeRecord(const uint8_t* at) {
  TNoticeRecord n;
  n.ProfileName = cp1250ToUtf8(getShortStr(at + nrec::ProfileName, 32));
  n.ImagePath = cp1250ToUtf8(getShortStr(at + nrec::ImagePath, 255));
  n.Kind = at[nrec::Kind];
  return n;
}

// ---------------------------------------------------------------- TServiceCommand

TServiceCommand TServiceCommand::FromBytes(const uint8_t* data, uint32_t size) {
  TServiceCommand m;
  // Input longer than the message is cut at 1180 bytes.
  std::memcpy(m.Bytes.data(), data, std::min<uint32_t>(size, kCommandMessageSize));
  return m;
}

uint32_t TServiceCommand::U32(uint32_t off) const { return GetU32(Bytes.data(), off); }
void TServiceCommand::PutU32(uint32_t off, uint32_t v) { ks::PutU32(Bytes.data(), off, v); }

void TServiceCommand::SetName(const std::string& utf8) {
  putShortStr(Bytes.data() + cmsg::Name, cmsg::TextMax, EncodeCommandText(utf8));
}
void TServiceCommand::SetPassword(const std::string& utf8) {
  putShortStr(Bytes.data() + cmsg::Password, cmsg::TextMax, EncodeCommandText(utf8));
}
std::string TServiceCommand::NameBytes() const {
  return DecodeCommandText(getShortStr(Bytes.data() + cmsg::Name, cmsg::TextMax));
}
std::string TServiceCommand::PasswordBytes() const {
  return DecodeCommandText(getShortStr(Bytes.data() + cmsg::Password, cmsg::TextMax));
}

bool TServiceCommand::SetProgram(const std::string& path, const std::string& params) {
  std::string p = utf8ToCp1250(path), a = utf8ToCp1250(params);
  // Both texts plus their two terminators must fit the 1028-byte area; for example, a 10-byte path
  // and 5-byte parameters need 17. An embedded zero would split the fields, so it is refused.
  if (p.size() + 1 + a.size() + 1 > cmsg::DataSize || p.find('\0') != std::string::npos ||
      a.find('\0') != std::string::npos)
    return false;
  uint8_t* d = Bytes.data() + cmsg::Data;
  std::memset(d, 0, cmsg::DataSize);
  std::memcpy(d, p.data(), p.size());
  std::memcpy(d + p.size() + 1, a.data(), a.size());
  return true;
}

bool TServiceCommand::GetProgram(std::string& path, std::string& params) const {
  const char* d = reinterpret_cast<const char*>(Bytes.data() + cmsg::Data);
  const void* end = std::memchr(d, 0, cmsg::DataSize);
  if (!end) return false;
  size_t pathLen = static_cast<const char*>(end) - d;
  // When the path's terminator is the area's last byte, rest is 0 and the parameters come out
  // empty. A parameter text without a terminator runs to the end of the area.
  size_t rest = cmsg::DataSize - pathLen - 1;
  const char* p = d + pathLen + 1;
  const void* pend = std::memchr(p, 0, rest);
  size_t paramLen = pend ? static_cast<size_t>(static_cast<const char*>(pend) - p) : rest;
  path = cp1250ToUtf8(std::string_view(d, pathLen));
  params = cp1250ToUtf8(std::string_view(p, paramLen));
  return true;
}

// ---------------------------------------------------------------- sending

bool SendServiceMessage(TServiceCommand& msg, uint32_t waitMs) {
  msg.SetSenderPid(static_cast<uint32_t>(::getpid()));
  TBWShareMemClient client(kCommandMessageSize, kCommandChannelName);
  client.WaitTime = waitMs;
  return client.Transact(msg.Bytes.data(), kCommandMessageSize);
}

int32_t FailedCommandResult(uint8_t code) { return code == scGetProfile ? -1 : 0; }

int32_t SendServiceCommand(TServiceCommand& msg, uint32_t waitMs) {
  uint8_t code = msg.Code();
  // The result field is cleared before sending, so it holds 0 until the service writes its answer
  // over the message.
  msg.SetResult(0);
  if (!SendServiceMessage(msg, waitMs)) return FailedCommandResult(code);
  return msg.Result();
}

int32_t SendServiceCommand(uint8_t code, const std::string& name, const std::string& password, uint32_t waitMs) {
  TServiceCommand msg(code);
  msg.SetName(name);
  msg.SetPassword(password);
  return SendServiceCommand(msg, waitMs);
}

// ---------------------------------------------------------------- credential check

const TKsUser* FindCommandProfile(const TKsUserFile& users, const TServiceCommand& msg, int checks) {
  if (checks & ccById) return users.FindById(msg.ProfileId());
  return users.FindByName(cp1250ToUtf8(msg.NameBytes()));
}

bool CheckCommandCredentials(const TUserRecord& profile, const TServiceCommand& msg, int checks,
                             bool passwordWaived) {
  TKsUser user(profile, -1);
  // The decoded name is compared byte for byte with the stored 32-character name, so letter case
  // matters in this step.
  if ((checks & ccName) && msg.NameBytes() != getShortStr(profile.data() + urec::Name, 32)) return false;
  if ((checks & ccPassword) && !passwordWaived) {
    std::string typed = msg.PasswordBytes();
    // A profile without a password accepts only an empty typed one.
    if (!user.HasPassword()) {
      if (!typed.empty()) return false;
    } else if (!user.CheckPassword(cp1250ToUtf8(typed))) {
      return false;
    }
  }
  if ((checks & ccById) && user.GetId() != msg.ProfileId()) return false;
  // With ccParent, the parent flag is the final answer. kParentCheck (1|2|8) therefore checks
  // name, password and parent, but no Id.
  if (checks & ccParent) return user.IsParent();
  return true;
}

} // namespace ks
