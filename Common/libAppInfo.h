// TBWAppInfo: stores an object's declared properties in an INI file or in the
// registry, some of them encoded with the value encoding.
#pragma once

#include "Common/Persistent.h"
#include "platform/Registry.h"

#include <string>
#include <vector>

namespace ks {

class TBWAppInfo : public TPersistent {
public:
  TBWAppInfo();

  bool StoreInRegistry = false;
  Hive RootKey = Hive::CurrentUser;
  std::string Path;
  std::string Section;
  std::string DefaultValue;
  std::string CryptKey; // key bytes of the value encoding
  std::vector<std::string> EncodedProperties;

  virtual void Assign(const TBWAppInfo& other);
  virtual std::string EncodeValue(const std::string& text) const;
  virtual std::string DecodeValue(const std::string& text) const;
  virtual bool IsEncoded(const std::string& propName) const;
  // The stored form of an encoded property and back; EncodeValue/DecodeValue unless
  // a class keeps a property under a key of its own.
  virtual std::string EncodeProperty(const std::string& propName, const std::string& text) const;
  virtual std::string DecodeProperty(const std::string& propName, const std::string& stored);
  virtual bool Save();
  virtual bool Load();
  bool SaveProperty(const std::string& propName);

private:
  bool SaveProps(const std::string* only);
  bool LoadIni();
  bool LoadRegistry();
  // Text of a property as stored (already encoded when it is an encoded one).
  std::string StoredText(const PropDef& p) const;
  void AssignText(const PropDef& p, const std::string& text);
  std::string RegistryKey() const;
};

} // namespace ks
