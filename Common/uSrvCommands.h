// Service commands: the fixed 1180-byte message that the user-side programs send
// through the command channel, answered by the service in place; the notice
// record of command 11; the credential check the service applies.
//
// Names and passwords travel as typed, XOR-hex encoded with a 10-character key
// shared by every program. The service enciphers the password and checks it
// against the profile, so a stored form read out of users.dat is no credential.
#pragma once

#include "Common/uUser.h"

#include <array>
#include <cstdint>
#include <string>

namespace ks {

inline constexpr uint32_t kCommandMessageSize = 1180;

// Field offsets of the command message (integers 32-bit little-endian).
namespace cmsg {
inline constexpr uint32_t Pid = 0;
inline constexpr uint32_t Code = 4; // u8
inline constexpr uint32_t Result = 8;
inline constexpr uint32_t ProfileId = 12;
inline constexpr uint32_t Name = 16;     // length byte + up to 64 hex digits
inline constexpr uint32_t Password = 81; // length byte + up to 64 hex digits
inline constexpr uint32_t TextMax = 64;
inline constexpr uint32_t Param = 148;
inline constexpr uint32_t Data = 152;
inline constexpr uint32_t DataSize = kCommandMessageSize - Data; // 1028
} // namespace cmsg

enum TServiceCommandCode : uint8_t {
  scLoginParent = 1,
  scGetProfile = 2,
  scChangeUser = 3,
  scReload = 4,
  scIsParent = 5,
  scStopService = 6,
  scCloseTrays = 7,
  scReplaceFiles = 8,
  scReplaceUserUrls = 9,
  scRunProgram = 10,
  scGetNotice = 11,
  scPrepareTrayChannel = 13,
  scMarkInfoMsgRead = 14, // the information-message viewer (path at the data area)
  scRequestTime = 15,     // the child's tray asks for extra time (uTimeGrants.h: the data)
  scAnswerTime = 16,      // a parent grants extra time or refuses a request
};

// Credential check bits.
enum TCredentialCheck : int { ccName = 1, ccPassword = 2, ccById = 4, ccParent = 8 };
inline constexpr int kParentCheck = ccName | ccPassword | ccParent; // commands 1 and 9
inline constexpr int kChangeUserCheck = ccName | ccPassword | ccById; // command 3

// Waits of the senders: the tray and the console 5000 ms, the installer library
// (commands 6 and 7) 1000 ms, the service's update installer (command 8) 5000 ms.
inline constexpr uint32_t kTrayCommandWait = 5000;
inline constexpr uint32_t kConsoleCommandWait = 5000;
inline constexpr uint32_t kSetupCommandWait = 1000;
uint32_t CommandWaitTime(uint8_t code);

// The encoding key: HKEY_LOCAL_MACHINE "SOFTWARE\Kestrin" "CommandKey", with the
// suite's built-in value when absent. Every program must use the same key.
std::string CommandEncodingKey();
inline constexpr const char* kCommandKeyValue = "CommandKey";
inline constexpr const char* kBuiltInCommandKey = "QzWarnelUx";

// Text of the name and password fields: the Windows-1250 form XOR the key as
// lower-case hex, cut to 64 digits (so only the first 32 characters travel).
std::string EncodeCommandText(const std::string& utf8);
// The Windows-1250 bytes of an encoded field (a pair that is not hex counts as 32).
std::string DecodeCommandText(const std::string& hex);

// Notice kinds of command 11.
enum TNoticeKind : uint8_t { nkLoginNeeded = 1, nkProgramBlocked = 2, nkAddressBlocked = 3, nkOutsideTime = 4 };

inline constexpr uint32_t kNoticeRecordSize = 290;
namespace nrec {
inline constexpr uint32_t ProfileName = 0; // string[32]
inline constexpr uint32_t ImagePath = 33;  // string[255]
inline constexpr uint32_t Kind = 289;      // u8
} // namespace nrec

// The notice record, with its texts in UTF-8.
struct TNoticeRecord {
  std::string ProfileName;
  std::string ImagePath;
  uint8_t Kind = 0;
};
void PutNoticeRecord(uint8_t* at, const TNoticeRecord& n);
TNoticeRecord GetNoticeRecord(const uint8_t* at);

// One command message, zero-filled when made.
class TServiceCommand {
public:
  TServiceCommand() = default;
  explicit TServiceCommand(uint8_t code) { SetCode(code); }
  // A copy of a received message (shorter input is zero-filled).
  static TServiceCommand FromBytes(const uint8_t* data, uint32_t size);

  std::array<uint8_t, kCommandMessageSize> Bytes{};

  uint32_t SenderPid() const { return U32(cmsg::Pid); }
  void SetSenderPid(uint32_t pid) { PutU32(cmsg::Pid, pid); }
  uint8_t Code() const { return Bytes[cmsg::Code]; }
  void SetCode(uint8_t c) { Bytes[cmsg::Code] = c; }
  int32_t Result() const { return static_cast<int32_t>(U32(cmsg::Result)); }
  void SetResult(int32_t r) { PutU32(cmsg::Result, static_cast<uint32_t>(r)); }
  int32_t ProfileId() const { return static_cast<int32_t>(U32(cmsg::ProfileId)); }
  void SetProfileId(int32_t id) { PutU32(cmsg::ProfileId, static_cast<uint32_t>(id)); }
  uint32_t Param() const { return U32(cmsg::Param); }
  void SetParam(uint32_t v) { PutU32(cmsg::Param, v); }

  // Name and password are given as typed (UTF-8) and stored encoded.
  void SetName(const std::string& utf8);
  void SetPassword(const std::string& utf8);
  // Decoded Windows-1250 bytes of the fields.
  std::string NameBytes() const;
  std::string PasswordBytes() const;

  // Command 10: the program path, a zero, the parameters, a zero. False when the
  // two texts do not fit the data area.
  bool SetProgram(const std::string& path, const std::string& params);
  // False when the data area holds no terminated path.
  bool GetProgram(std::string& path, std::string& params) const;

  void SetNotice(const TNoticeRecord& n) { PutNoticeRecord(Bytes.data() + cmsg::Data, n); }
  TNoticeRecord Notice() const { return GetNoticeRecord(Bytes.data() + cmsg::Data); }

private:
  uint32_t U32(uint32_t off) const;
  void PutU32(uint32_t off, uint32_t v);
};

// Sends a message and waits up to waitMs for the answer, which replaces the
// message. Puts the own process id in first. True when the service answered.
bool SendServiceMessage(TServiceCommand& msg, uint32_t waitMs);
// The result a sender takes when the exchange failed: -1 for command 2, else 0.
int32_t FailedCommandResult(uint8_t code);
// Sends msg and gives the service's result, or the failed-exchange result.
int32_t SendServiceCommand(TServiceCommand& msg, uint32_t waitMs);
int32_t SendServiceCommand(uint8_t code, const std::string& name, const std::string& password, uint32_t waitMs);

// Step 1 of the credential check: the profile the message names, by Id (bit 4;
// the placeholder user when the Id is unknown) or by name ignoring case; nullptr
// when there is none.
const TKsUser* FindCommandProfile(const TKsUserFile& users, const TServiceCommand& msg, int checks);
// Steps 2 to 5 on that profile: the exact name, the typed password (a profile
// without a password takes an empty one), the Id, the parent flag. With
// passwordWaived the password is not asked for. A wrong password costs the
// user database's delay.
bool CheckCommandCredentials(const TUserRecord& profile, const TServiceCommand& msg, int checks,
                             bool passwordWaived = false);

} // namespace ks
