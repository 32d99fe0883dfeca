/*
 * Turns packet objects into body bytes and back, and wraps bodies in 8-byte frames. Each packet
 * class lists its fields as PktProp entries built by the Ord and Str helpers, whose get and set
 * closures carry values through the int64_t or string alternatives of PropValue. WireProperties
 * sorts that list by name, ignoring case, and caches it per dynamic type. SerializePacket and
 * DeserializePacket walk the same sorted list, so both sides agree on field order though no names
 * travel on the wire. Strings are converted between UTF-8 and Windows-1250, and for objects whose
 * Encrypted() is true they are XORed with a repeating 8-byte key and sent as lowercase hex.
 */
#include "setup/uKsNetTypes.h"

#include "Common/KsError.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <typeindex>

namespace ks::net {

namespace {

// Builds a property for any integral member. get widens the member to int64_t, and set narrows the
// int64_t back to M with static_cast, so an out-of-range value wraps as that cast does. The casts
// to T require that the object passed really is a T.
template <class T, class M> PktProp Ord(std::string name, M T::*m, PktKind kind) {
  return {std::move(name), kind,
          [m](const TKsPacketObj& o) { return PropValue(static_cast<int64_t>(static_cast<const T&>(o).*m)); },
          [m](TKsPacketObj& o, const PropValue& v) { static_cast<T&>(o).*m = static_cast<M>(std::get<int64_t>(v)); }};
}
// These wrappers only fix the kind. Int, Bool and Byte also pin the member type, while Uns takes
// any integral member, such as the uint16_t FileId. Bool's setter turns any nonzero int64_t into
// true.
template <class T> PktProp Int(std::string name, int32_t T::*m) { return Ord(std::move(name), m, PktKind::Integer); }
template <class T, class M> PktProp Uns(std::string name, M T::*m) { return Ord(std::move(name), m, PktKind::Unsigned); }
template <class T> PktProp Bool(std::string name, bool T::*m) { return Ord(std::move(name), m, PktKind::Boolean); }
template <class T> PktProp Byte(std::string name, uint8_t T::*m) { return Ord(std::move(name), m, PktKind::Byte); }
// Strings default to LongString, which has a 4-byte length on the wire. Pass ShortString to get a
// one-byte length.
template <class T> PktProp Str(std::string name, std::string T::*m, PktKind kind = PktKind::LongString) {
  return {std::move(name), kind, [m](const TKsPacketObj& o) { return PropValue(static_cast<const T&>(o).*m); },
          [m](TKsPacketObj& o, const PropValue& v) { static_cast<T&>(o).*m = std::get<std::string>(v); }};
}

// Copies the base list and appends the class's own entries, which gives the declaration order with
// the base first. The wire order is decided later by WireProperties.
PktPropList Extend(const PktPropList& base, PktPropList own) {
  PktPropList all = base;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// Compares case-insensitively with tolower on each byte. Each char goes through unsigned char
// because tolower on a negative char is undefined. Example: "FileId" sorts before "FileName"
// because 'i' < 'n'.
bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

const char kCryptKey[] = "718%9061";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes little-endian: 0x01020304 appends the bytes 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// There is no bounds check here, so every caller first makes sure that four bytes remain from
// `at`.
uint32_t GetU32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}
uint16_t GetU16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

} // namespace

// The list is empty, so a class that overrides nothing, such as TKsPacketCryptObj itself,
// serialises to an empty body.
const PktPropList& TKsPacketObj::Properties() const {
  static const PktPropList none;
  return none;
}

// The sorted copy is built the first time each dynamic type asks for it, and it is kept for the
// life of the program. std::map nodes never move, so the returned reference stays valid after
// later insertions and after the lock is released. stable_sort keeps declaration order for names
// that differ only in case.
const PktPropList& TKsPacketObj::WireProperties() const {
  // One sorted table per class, made once.
  static std::mutex m;
  static std::map<std::type_index, PktPropList> sorted;
  std::lock_guard lock(m);
  auto it = sorted.find(typeid(*this));
  if (it == sorted.end()) {
    PktPropList list = Properties();
    std::stable_sort(list.begin(), list.end(), [](const PktProp& a, const PktProp& b) { return LessNoCase(a.name, b.name); });
    it = sorted.emplace(typeid(*this), std::move(list)).first;
  }
  return it->second;
}

// Each Properties() keeps its own function-local static, so its list is built once. A subclass
// copies its base's list into its own list when that list is first built.
const PktPropList& TPktProtocolVer::Properties() const {
  static const PktPropList p = {Uns("ProtocolVersion", &TPktProtocolVer::ProtocolVersion)};
  return p;
}
const PktPropList& TPktFileObj::Properties() const {
  static const PktPropList p = {Uns("FileId", &TPktFileObj::FileId)};
  return p;
}
const PktPropList& TPktFileBegin::Properties() const {
  static const PktPropList p = Extend(TPktFileObj::Properties(), {Str("FileName", &TPktFileBegin::FileName),
                                                                 Int("FileSize", &TPktFileBegin::FileSize)});
  return p;
}
const PktPropList& TPktFileBeginAns::Properties() const {
  static const PktPropList p = Extend(TPktFileObj::Properties(), {Bool("Accepted", &TPktFileBeginAns::Accepted)});
  return p;
}
const PktPropList& TPktFilePart::Properties() const {
  static const PktPropList p =
      Extend(TPktFileObj::Properties(), {Bool("IsLastPart", &TPktFilePart::IsLastPart),
                                         Int("RangeBegin", &TPktFilePart::RangeBegin), Int("RangeEnd", &TPktFilePart::RangeEnd)});
  return p;
}
const PktPropList& TPktFilePartAns::Properties() const {
  static const PktPropList p = Extend(TPktFileObj::Properties(), {Bool("Accepted", &TPktFilePartAns::Accepted)});
  return p;
}
const PktPropList& TPktFileExec::Properties() const {
  // This packet is encrypted, so all five strings travel as XOR-hex. The declared order is already
  // alphabetical and matches the wire order.
  static const PktPropList p = {Int("CmdShow", &TPktFileExec::CmdShow),         Byte("ExecMode", &TPktFileExec::ExecMode),
                                Str("FileName", &TPktFileExec::FileName),       Str("Params", &TPktFileExec::Params),
                                Str("UserDomain", &TPktFileExec::UserDomain),   Str("UserName", &TPktFileExec::UserName),
                                Str("UserPasswd", &TPktFileExec::UserPasswd)};
  return p;
}
const PktPropList& TPktFileExecAns::Properties() const {
  static const PktPropList p = {Uns("ExecErrCode", &TPktFileExecAns::ExecErrCode),
                                Str("ExecErrMsg", &TPktFileExecAns::ExecErrMsg),
                                Bool("ExecResult", &TPktFileExecAns::ExecResult)};
  return p;
}
const PktPropList& TPktGetCompInfoAns::Properties() const {
  static const PktPropList p = {Str("CompInfo", &TPktGetCompInfoAns::CompInfo),
                                Uns("Win32BuildNumber", &TPktGetCompInfoAns::Win32BuildNumber),
                                Uns("Win32MajorVersion", &TPktGetCompInfoAns::Win32MajorVersion),
                                Uns("Win32MinorVersion", &TPktGetCompInfoAns::Win32MinorVersion)};
  return p;
}
const PktPropList& TPktGetFileInfo::Properties() const {
  static const PktPropList p = {Str("FileName", &TPktGetFileInfo::FileName)};
  return p;
}
const PktPropList& TPktGetFileInfoAns::Properties() const {
  static const PktPropList p = {Str("FileInfo", &TPktGetFileInfoAns::FileInfo)};
  return p;
}

// Each byte is XORed with key byte i % 8 and written as two lowercase hex digits, so the output is
// twice the input length. An empty input gives an empty output.
std::string CryptPktString(std::string_view plain) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(plain.size() * 2);
  for (size_t i = 0; i < plain.size(); ++i) {
    auto b = static_cast<uint8_t>(plain[i] ^ kCryptKey[i % 8]);
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// Reads the input in pairs, and an odd trailing character is ignored. A pair that is not valid hex
// does not stop decoding but still yields one byte. The key position is the pair index, which
// lines up with CryptPktString.
std::string DecryptPktString(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    int b = hi < 0 || lo < 0 ? 32 : hi * 16 + lo;
    out.push_back(static_cast<char>(b ^ kCryptKey[(i / 2) % 8]));
  }
  return out;
}

std::string SerializePacket(const TKsPacketObj& obj) {
  std::string out;
  const bool crypt = obj.Encrypted();
  for (const PktProp& p : obj.WireProperties()) {
    PropValue v = p.get(obj);
    switch (p.kind) {
    case PktKind::Integer:
    // Both kinds write the low 32 bits little-endian. Signedness matters only when the value is
    // read back.
    case PktKind::Unsigned: PutU32(out, static_cast<uint32_t>(std::get<int64_t>(v))); break;
    case PktKind::Boolean:
    // The getter widened the bool, so false and true become the bytes 0 and 1.
    case PktKind::Byte: out.push_back(static_cast<char>(std::get<int64_t>(v) & 0xFF)); break;
    case PktKind::ShortString:
    case PktKind::LongString:
    case PktKind::StringList: {
      std::string s = utf8ToCp1250(std::get<std::string>(v));
      // Truncation works on Windows-1250 bytes and happens before encryption. Encryption doubles
      // the length, so 127 bytes become 254 hex characters and still fit the one-byte length. A
      // plain short string may keep 255 bytes.
      if (p.kind == PktKind::ShortString) s.resize(std::min(s.size(), crypt ? size_t{127} : size_t{255}));
      if (crypt) s = CryptPktString(s);
      // The length recorded is that of the bytes actually sent, which is the hex text when the
      // packet is encrypted.
      if (p.kind == PktKind::ShortString)
        out.push_back(static_cast<char>(s.size()));
      else
        PutU32(out, static_cast<uint32_t>(s.size()));
      out += s;
      break;
    }
    }
  }
  return out;
}

// Fields are read in the same sorted order. On nullopt, the properties already read stay set in
// obj. The count returned may be less than body.size(), and trailing bytes are left to the caller.
std::optional<size_t> DeserializePacket(TKsPacketObj& obj, std::string_view body) {
  size_t at = 0;
  const bool crypt = obj.Encrypted();
  // `at` never passes body.size(), so left() cannot underflow.
  auto left = [&] { return body.size() - at; };
  for (const PktProp& p : obj.WireProperties()) {
    switch (p.kind) {
    case PktKind::Integer:
    case PktKind::Unsigned: {
      if (left() < 4) return std::nullopt;
      uint32_t u = GetU32(body, at);
      at += 4;
      // Integer sign-extends, so 0xFFFFFFFF becomes -1, while Unsigned gives 4294967295. The
      // setter then casts to the member type, so a uint16_t FileId keeps only the low 16 bits.
      p.set(obj, PropValue(p.kind == PktKind::Integer ? static_cast<int64_t>(static_cast<int32_t>(u))
                                                      : static_cast<int64_t>(u)));
      break;
    }
    case PktKind::Boolean:
    case PktKind::Byte: {
      if (left() < 1) return std::nullopt;
      auto b = static_cast<uint8_t>(body[at++]);
      // Any nonzero byte reads as true.
      p.set(obj, PropValue(static_cast<int64_t>(p.kind == PktKind::Boolean ? (b != 0) : b)));
      break;
    }
    case PktKind::ShortString:
    case PktKind::LongString:
    case PktKind::StringList: {
      size_t len;
      if (p.kind == PktKind::ShortString) {
        if (left() < 1) return std::nullopt;
        len = static_cast<uint8_t>(body[at++]);
      } else {
        if (left() < 4) return std::nullopt;
        len = GetU32(body, at);
        at += 4;
      }
      // The length is checked against the bytes that remain, so a length sent by the peer cannot
      // make substr run past the body. A 4-byte length near four billion simply fails here.
      if (len > left()) return std::nullopt;
      std::string_view raw = body.substr(at, len);
      at += len;
      // The hex is decrypted first, and then the Windows-1250 bytes are converted to UTF-8.
      p.set(obj, PropValue(cp1250ToUtf8(crypt ? DecryptPktString(raw) : std::string(raw))));
      break;
    }
    }
  }
  return at;
}

// The header is magic (2 bytes), type (2 bytes) and body length (4 bytes), all little-endian, 8
// bytes in total. A body of exactly kMaxPktBody bytes is still allowed.
std::string EncodeFrame(uint16_t type, std::string_view body) {
  if (body.size() > kMaxPktBody) throw EKsError("packet body of " + std::to_string(body.size()) + " bytes is too long");
  std::string out;
  out.reserve(kPktHeaderSize + body.size());
  out.push_back(static_cast<char>(kPktMagic & 0xFF));
  out.push_back(static_cast<char>(kPktMagic >> 8));
  out.push_back(static_cast<char>(type & 0xFF));
  out.push_back(static_cast<char>(type >> 8));
  PutU32(out, static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

FrameStatus ParseFrame(std::string_view data, TKsFrame& out, size_t& used) {
  // The magic is checked as soon as two bytes are there, so a stream that starts wrong is rejected
  // without waiting for a full header.
  if (data.size() >= 2 && GetU16(data, 0) != kPktMagic) return FrameStatus::BadMagic;
  if (data.size() < kPktHeaderSize) return FrameStatus::NeedMore;
  uint32_t len = GetU32(data, 4);
  // The length is checked before the body arrives, so a caller never waits to collect more than
  // kMaxPktBody.
  if (len > kMaxPktBody) return FrameStatus::TooLong;
  // Example: the header says len 10. With 12 bytes in data, only 4 body bytes are present, which
  // gives NeedMore. With 18 bytes the result is Complete and used is 18, and anything after
  // belongs to the next frame. out and used change only on Complete.
  if (data.size() - kPktHeaderSize < len) return FrameStatus::NeedMore;
  out.type = GetU16(data, 2);
  out.body.assign(data.substr(kPktHeaderSize, len));
  used = kPktHeaderSize + len;
  return FrameStatus::Complete;
}

} // namespace ks::net
