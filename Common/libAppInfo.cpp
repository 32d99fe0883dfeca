/*
 * Saves and loads a TBWAppInfo's declared properties as texts, in an INI section or under a
 * registry key made of Path and Section. StoredText turns a property into text and encodes it when
 * it is listed in EncodedProperties, and AssignText decodes, parses and sets it on the way back.
 * Path must be set before Save, SaveProperty or Load.
 */
#include "Common/libAppInfo.h"

#include "Common/KsError.h"
#include "Common/uKsCommon.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

namespace ks {

TBWAppInfo::TBWAppInfo() {
  auto k = AppInfoKey();
  CryptKey.assign(k.begin(), k.end());
}

// Copies only where values are stored; CryptKey and EncodedProperties keep their own values.
void TBWAppInfo::Assign(const TBWAppInfo& other) {
  Path = other.Path;
  StoreInRegistry = other.StoreInRegistry;
  RootKey = other.RootKey;
  Section = other.Section;
  DefaultValue = other.DefaultValue;
}

std::string TBWAppInfo::EncodeValue(const std::string& text) const {
  return ks::EncodeValue(text, {reinterpret_cast<const uint8_t*>(CryptKey.data()), CryptKey.size()});
}

std::string TBWAppInfo::DecodeValue(const std::string& text) const {
  return ks::DecodeValue(text, {reinterpret_cast<const uint8_t*>(CryptKey.data()), CryptKey.size()});
}

std::string TBWAppInfo::EncodeProperty(const std::string&, const std::string& text) const { return EncodeValue(text); }
std::string TBWAppInfo::DecodeProperty(const std::string&, const std::string& stored) { return DecodeValue(stored); }

bool TBWAppInfo::IsEncoded(const std::string& propName) const {
  for (const auto& n : EncodedProperties)
    if (utf8IEquals(n, propName)) return true;
  return false;
}

std::string TBWAppInfo::StoredText(const PropDef& p) const {
  PropValue v = p.get(*this);
  std::string text;
  if (IsOrdinal(p.kind))
    text = OrdinalToText(std::get<int64_t>(v));
  else if (p.kind == PropKind::Float)
    text = FloatToText(std::get<double>(v));
  else if (p.kind == PropKind::String)
    text = std::get<std::string>(v);
  else
    throw EKsError(FormatMsg("Invalid property: %s", p.name));
  return IsEncoded(p.name) ? EncodeProperty(p.name, text) : text;
}

void TBWAppInfo::AssignText(const PropDef& p, const std::string& stored) {
  std::string text = IsEncoded(p.name) ? DecodeProperty(p.name, stored) : stored;
  // A text equal to DefaultValue leaves the property as it was, and the loaders pass DefaultValue
  // for a missing entry.
  if (text == DefaultValue) return;
  // Only Integer, Enumeration (used by BoolProp), Float and String are set; Char, Set and Other
  // throw.
  switch (p.kind) {
  case PropKind::Integer:
  case PropKind::Enumeration: p.set(*this, PropValue(TextToInt(text))); break;
  case PropKind::Float: p.set(*this, PropValue(TextToFloat(text))); break;
  case PropKind::String: p.set(*this, PropValue(text)); break;
  default: throw EKsError(FormatMsg("Invalid property: %s", p.name));
  }
}

// E.g. Path "A" and Section "B" give "A\B".
std::string TBWAppInfo::RegistryKey() const { return Section.empty() ? Path : Path + "\\" + Section; }

bool TBWAppInfo::Save() { return SaveProps(nullptr); }
bool TBWAppInfo::SaveProperty(const std::string& propName) { return SaveProps(&propName); }

bool TBWAppInfo::SaveProps(const std::string* only) {
  if (Path.empty()) throw EKsError("No path specified");
  std::vector<std::pair<std::string, std::string>> items;
  // Every text is made before anything is written, so an unsupported kind throws before the store
  // changes; a propName matching nothing writes nothing.
  for (const auto& p : Properties())
    if (!only || utf8IEquals(p.name, *only)) items.emplace_back(p.name, StoredText(p));
  if (StoreInRegistry) {
    Registry reg;
    reg.createKey(RootKey, RegistryKey());
    for (const auto& [n, v] : items) reg.write(RootKey, RegistryKey(), n, v);
    return true;
  }
  IniFile(Path).update([&](IniDoc& doc) {
    for (const auto& [n, v] : items) doc.set(Section, n, v);
  });
  return true;
}

bool TBWAppInfo::Load() { return StoreInRegistry ? LoadRegistry() : LoadIni(); }

bool TBWAppInfo::LoadIni() {
  if (Path.empty()) throw EKsError("No path specified");
  IniDoc doc = IniFile(Path).load();
  for (const auto& p : Properties()) AssignText(p, doc.read(Section, p.name, DefaultValue));
  return true;
}

bool TBWAppInfo::LoadRegistry() {
  if (Path.empty()) throw EKsError("No path specified");
  Registry reg;
  // A missing key returns false and leaves every property unchanged.
  if (!reg.keyExists(RootKey, RegistryKey())) return false;
  for (const auto& p : Properties()) {
    auto v = reg.read(RootKey, RegistryKey(), p.name);
    AssignText(p, v ? *v : DefaultValue);
  }
  return true;
}

} // namespace ks
