// The typed packets of the network connection: the 8-byte frame, the packet
// objects serialised from their declared properties, and the packet types.
// Pure functions: everything read here may come from a peer, so every length is
// checked against what is left of the body.
#pragma once

#include "Common/Persistent.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::net {

inline constexpr uint16_t kPktMagic = 2558;
inline constexpr size_t kPktHeaderSize = 8;
inline constexpr size_t kMaxPktBody = 32768;     // the receiver keeps at most this much body
inline constexpr size_t kFilePartSize = 31744;   // bytes of file in one part
inline constexpr int kSocketSendBuffer = 33792;  // one part and its header fit

// Packet types.
enum : uint16_t {
  ptFileBegin = 4,
  ptFileBeginAns = 5,
  ptFilePart = 6,
  ptFilePartAns = 7,
  ptFileAbortBySender = 8,
  ptFileAbortByReceiver = 9,
  ptFileExec = 10,
  ptFileExecAns = 11,
  ptPing = 12,
  ptPong = 13,
  ptGetCompInfo = 14,
  ptGetCompInfoAns = 15,
  ptGetFileInfo = 28,
  ptGetFileInfoAns = 29,
};

// How a property travels: integer kinds as 4 bytes (signed for Integer), Boolean,
// enumerations and Char as 1 byte, short strings with a length byte, long strings
// and string lists (their text) with a 4-byte length.
enum class PktKind { Integer, Unsigned, Boolean, Byte, ShortString, LongString, StringList };

class TKsPacketObj;
struct PktProp {
  std::string name;
  PktKind kind;
  std::function<PropValue(const TKsPacketObj&)> get;
  std::function<void(TKsPacketObj&, const PropValue&)> set;
};
using PktPropList = std::vector<PktProp>;

// Base of every packet. Texts are UTF-8 in memory and Windows-1250 on the wire.
class TKsPacketObj {
public:
  virtual ~TKsPacketObj() = default;
  // Declaration order, base first.
  virtual const PktPropList& Properties() const;
  // Strings sent XOR-hex encoded.
  virtual bool Encrypted() const { return false; }
  // The wire order: sorted by name, letter case ignored.
  const PktPropList& WireProperties() const;
};

class TKsPacketCryptObj : public TKsPacketObj {
public:
  bool Encrypted() const override { return true; }
};

class TPktProtocolVer : public TKsPacketCryptObj {
public:
  uint16_t ProtocolVersion = 1;
  const PktPropList& Properties() const override;
};

class TPktFileObj : public TKsPacketObj {
public:
  uint16_t FileId = 0;
  const PktPropList& Properties() const override;
};

class TPktFileBegin : public TPktFileObj {
public:
  std::string FileName;
  int32_t FileSize = 0;
  const PktPropList& Properties() const override;
};

class TPktFileBeginAns : public TPktFileObj {
public:
  bool Accepted = false;
  const PktPropList& Properties() const override;
};

class TPktFilePart : public TPktFileObj {
public:
  bool IsLastPart = false;
  int32_t RangeBegin = 0;
  int32_t RangeEnd = 0;
  const PktPropList& Properties() const override;
};

class TPktFilePartAns : public TPktFileObj {
public:
  bool Accepted = false;
  const PktPropList& Properties() const override;
};

class TPktFileAbort : public TPktFileObj {};

class TPktFileExec : public TKsPacketCryptObj {
public:
  int32_t CmdShow = 0;
  uint8_t ExecMode = 0;
  std::string FileName, Params, UserDomain, UserName, UserPasswd;
  const PktPropList& Properties() const override;
};

class TPktFileExecAns : public TKsPacketObj {
public:
  uint32_t ExecErrCode = 0;
  std::string ExecErrMsg;
  bool ExecResult = false;
  const PktPropList& Properties() const override;
};

class TPktGetCompInfoAns : public TKsPacketObj {
public:
  std::string CompInfo;
  uint32_t Win32BuildNumber = 0, Win32MajorVersion = 0, Win32MinorVersion = 0;
  const PktPropList& Properties() const override;
};

class TPktGetFileInfo : public TKsPacketObj {
public:
  std::string FileName;
  const PktPropList& Properties() const override;
};

class TPktGetFileInfoAns : public TKsPacketObj {
public:
  std::string FileInfo;
  const PktPropList& Properties() const override;
};

// The XOR-hex string form of the encrypted packets, on Windows-1250 bytes.
std::string CryptPktString(std::string_view plain);
std::string DecryptPktString(std::string_view hex);

// The object's body bytes.
std::string SerializePacket(const TKsPacketObj& obj);
// Fills `obj` from the start of `body`; the number of bytes used, or nothing
// when the body does not parse (a length running past its end, a short body).
std::optional<size_t> DeserializePacket(TKsPacketObj& obj, std::string_view body);

// Header and body. Throws EKsError for a body over kMaxPktBody.
std::string EncodeFrame(uint16_t type, std::string_view body);

struct TKsFrame {
  uint16_t type = 0;
  std::string body;
};
enum class FrameStatus { NeedMore, Complete, BadMagic, TooLong };
// Looks for one frame at the start of `data`. Complete: `out` and `used` set.
// NeedMore: a header or body not complete yet. BadMagic, TooLong: protocol errors.
FrameStatus ParseFrame(std::string_view data, TKsFrame& out, size_t& used);

} // namespace ks::net
