// String files (one text kept as the single record of a secure record file),
// objects stored as INI-style text, and the per-child extension properties.
#pragma once

#include "Common/BWSecureFile.h"
#include "Common/Persistent.h"
#include "platform/DateTime.h"

#include <string>

namespace ks {

// Text in and out of a string file is raw bytes (Windows-1250 where it is text).
class TKsStringFile : public TBWSecureFile {
public:
  explicit TKsStringFile(std::string fileName);

  // Replaces the file whole (written beside, renamed over); `modified` (a day
  // number, 0 for none) goes into the header's Modified field.
  virtual bool WriteText(int32_t verMajor, int32_t verMinor, const std::string& description, const std::string& text,
                         double modified = 0);
  bool WriteString(const std::string& text);
  std::string ReadText();

  bool Open() override;
  bool WriteBlock(int32_t index, const uint8_t* buffer, size_t count) override;
  bool ReadBlock(int32_t index, uint8_t* buffer, size_t count) override;

  bool LengthPrefixed = false;
};

// INI-style text helpers (text is UTF-8 in memory).
// Body of "[section]" (case-insensitive); empty when the section is missing.
std::string IniSectionBody(const std::string& text, const std::string& section);
// Replaces the body of "[section]", or appends the section when missing.
std::string IniReplaceSection(const std::string& text, const std::string& section, const std::string& body);

class TObjectStoredInIni : public TPersistent {
public:
  explicit TObjectStoredInIni(std::string sectionName);
  TObjectStoredInIni(std::string sectionName, const std::string& text);

  std::string SectionName;

  virtual void SetDefaults() {}
  virtual void LoadFromText(const std::string& text);
  virtual std::string SaveToText() const;
  virtual std::string SaveToSectionText(const std::string& section) const;
  void Assign(const TObjectStoredInIni& other);

  // Property lines without a section line.
  std::string PropertyLines() const;
  void LoadPropertyLines(const std::string& text);

protected:
  // Descendants call this at the end of their constructor, once their
  // defaults and property table exist.
  void Init(const std::string* text);
};

class TKsUserExtProperty : public TObjectStoredInIni {
public:
  explicit TKsUserExtProperty(int32_t userId);

  int32_t UserId;
  bool ActivityReportSend = true;
  std::string PortsToBlock;

  const PropList& Properties() const override;
  void SetDefaults() override;
  std::string FileName() const;
  void Save(SysTime now);
  void Save();
};

// "userext_<id>.dat" in DbDir.
std::string UserExtFileName(int32_t userId);

} // namespace ks
