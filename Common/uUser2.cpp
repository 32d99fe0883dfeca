/*
 * Keeps one text as the only record of a secure record file, turns objects into INI-style text and
 * back, and loads and saves each user's extension properties. The string file picks its record
 * layout from the minor version: above 1, a 4-byte little-endian length comes before the record;
 * otherwise the header's record size fixes it. FindSection locates a "[section]" header ignoring
 * case, and the two INI helpers cut or replace the body after it. TObjectStoredInIni writes its
 * property table as name=value lines and resets its defaults before every load. TKsUserExtProperty
 * reads its section at construction and saves through WriteText's write-beside-and-rename.
 */
#include "Common/uUser2.h"

#include "Common/KsError.h"
#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ks {

// ---- TKsStringFile ----

TKsStringFile::TKsStringFile(std::string fileName) : TBWSecureFile(0, std::move(fileName)) {}

bool TKsStringFile::WriteText(int32_t verMajor, int32_t verMinor, const std::string& description,
                              const std::string& text, double modified) {
  // Set before CreateNew so that the overridden WriteBlock already uses the chosen layout. Minor
  // version 2 and above carry a length before the record, so the header's record size no longer
  // has to fit the text.
  LengthPrefixed = verMinor > 1;
  if (verMinor < 2) {
    // Under minor version 1 the text's length is the header record size. A 70000-byte text is
    // refused here before any file is touched.
    if (text.size() > 0xFFFF) {
      // The header's 16-bit record size cannot describe a longer text.
      DoError("File: %s Write Error: %s", "text longer than 65535 bytes");
      return false;
    }
    SetRecSize(static_cast<uint32_t>(text.size()));
  }
  // Built beside the target and renamed over it: a save cut short leaves the old
  // file or the new one. The object stays open on the new file afterwards.
  const std::string target = FileName_;
  // FileName_ is switched to the temporary name only while the file is created and written. It is
  // restored before the commit, so later reopens and error messages name the target.
  const std::string tmp = tempNameBeside(target).string();
  FileName_ = tmp;
  bool ok = CreateNew(verMajor, verMinor, description);
  // An empty text writes no record at all. A later ReadText then finds a record count below 1 and
  // returns an empty string.
  if (ok && !text.empty()) ok = WriteString(text);
  if (ok && modified != 0) SetModified(modified);
  FileName_ = target;
  if (ok && IsOpen_) {
    try {
      // The data is flushed to disk before the temporary file takes the target's name, so the name
      // never points at a file whose contents are not stored yet.
      if (::fsync(Fd_) != 0) throw std::system_error(errno, std::generic_category(), tmp);
      keepRightsAndCommit(Fd_, tmp, target, newFileMode(std::filesystem::path(target).parent_path()));
      return true;
    } catch (const std::system_error& e) {
      DoError("File: %s Write Error: %s", e.code().message());
    }
  }
  // Every failed path comes here. It closes the object and deletes the temporary file, so the
  // target keeps its previous contents.
  Close();
  ::unlink(tmp.c_str());
  return false;
}

bool TKsStringFile::WriteString(const std::string& text) {
  // The record size is set to the text's exact length, so WriteRecord writes exactly those bytes.
  SetRecSize(static_cast<uint32_t>(text.size()));
  return WriteRecord(0, reinterpret_cast<const uint8_t*>(text.data()));
}

std::string TKsStringFile::ReadText() {
  // Opens on demand. A file with no record, or a record that fails to load, gives the same empty
  // string as an empty text.
  if (!IsOpen_ && !Open()) return {};
  if (GetRecCount() < 1) return {};
  if (!LoadRecord(0)) return {};
  return std::string(reinterpret_cast<const char*>(Buffer_.data()), RecSize_);
}

bool TKsStringFile::Open() {
  bool ok = TBWSecureFile::Open();
  // The layout follows the minor version stored in the file, not whatever the flag held before.
  if (ok) LengthPrefixed = GetVerMinor() > 1;
  return ok;
}

bool TKsStringFile::WriteBlock(int32_t index, const uint8_t* buffer, size_t count) {
  if (LengthPrefixed) {
    uint8_t len[4];
    // Little-endian: a record size of 0x01020304 is written as the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(RecSize_ >> (8 * i));
    int err = 0;
    if (Fd_ < 0 || !RawWrite(len, 4, err)) {
      DoError("File: %s Write Error: %s", err ? std::strerror(err) : "WriteError");
      return false;
    }
  }
  return TBWSecureFile::WriteBlock(index, buffer, count);
}

bool TKsStringFile::ReadBlock(int32_t index, uint8_t*, size_t) {
  if (LengthPrefixed) {
    uint8_t len[4];
    int err = 0;
    if (Fd_ < 0 || !RawRead(len, 4, err)) {
      DoError("File: %s Read Error: %s", err ? std::strerror(err) : "ReadError");
      return false;
    }
    // len[3] is widened to 32 bits before its 24-bit shift, so the top byte is not shifted as a
    // signed int.
    uint32_t l = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
    // A damaged length must not make us allocate more than the file holds.
    struct stat st{};
    off_t pos = ::lseek(Fd_, 0, SEEK_CUR);
    // The stored length plus two must fit in what remains after the current position. With 100
    // bytes left, a length of 99 is refused because 99 + 2 > 100. The sum is taken in 64 bits, so
    // a length near 2^32 cannot wrap around.
    if (::fstat(Fd_, &st) != 0 || pos < 0 || static_cast<uint64_t>(l) + 2 > static_cast<uint64_t>(st.st_size - pos)) {
      DoError("File: %s Read Error: %s", "ReadError");
      return false;
    }
    SetRecSize(l);
  } else {
    // Without a length prefix every record has the size written in the header.
    SetRecSize(GetHeaderRecSize());
  }
  // The record is read into the object's own Buffer_ with the size just set; the caller's buffer
  // and count are not used.
  return TBWSecureFile::ReadBlock(index, Buffer_.data(), StoredRecSize_);
}

// ---- INI text ----

namespace {
// Splits at "\r\n", "\r" or "\n", with "\r\n" taken as one break. For example, "a\r\n\nb" gives
// "a", "" and "b". A trailing break adds no empty last line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end;
    if (start < text.size() && text[start] == '\r') ++start;
    if (start < text.size() && text[start] == '\n') ++start;
  }
  return out;
}

// Position of "[section]" ignoring case, and where its body starts and ends.
bool FindSection(const std::string& text, const std::string& section, size_t& head, size_t& bodyStart,
                 size_t& bodyEnd) {
  // Matching happens on lower-cased copies, but offsets are applied to the original text. That
  // only lines up when folding left the byte length unchanged.
  std::string needle = utf8Lower("[" + section + "]");
  std::string lower = utf8Lower(text);
  if (lower.size() != text.size()) {
    // Folding kept byte lengths for every character it changed; fall back to a plain search otherwise.
    lower = text;
    needle = "[" + section + "]";
  }
  // Only the first occurrence of the header counts.
  head = lower.find(needle);
  if (head == std::string::npos) return false;
  bodyStart = head + needle.size();
  while (bodyStart < text.size() && (text[bodyStart] == '\r' || text[bodyStart] == '\n')) ++bodyStart;
  // The body runs up to the next '[' byte wherever it appears, or to the end of the text.
  bodyEnd = text.find('[', bodyStart);
  if (bodyEnd == std::string::npos) bodyEnd = text.size();
  return true;
}
} // namespace

std::string IniSectionBody(const std::string& text, const std::string& section) {
  size_t head, b, e;
  if (!FindSection(text, section, head, b, e)) return {};
  return text.substr(b, e - b);
}

std::string IniReplaceSection(const std::string& text, const std::string& section, const std::string& body) {
  size_t head, b, e;
  // A missing section is appended directly after the existing text. A line break separating it
  // from the previous content must therefore already end `text`.
  if (!FindSection(text, section, head, b, e)) return text + "[" + section + "]\n" + body;
  // Keeps everything up to and including the header and its line breaks, replaces the old body,
  // and keeps everything from the next '[' onward.
  return text.substr(0, b) + body + text.substr(e);
}

// ---- TObjectStoredInIni ----

// Virtual calls do not reach a descendant from here: descendants call Init again
// from their own constructor.
TObjectStoredInIni::TObjectStoredInIni(std::string sectionName) : SectionName(std::move(sectionName)) {
  Init(nullptr);
}

TObjectStoredInIni::TObjectStoredInIni(std::string sectionName, const std::string& text)
    : SectionName(std::move(sectionName)) {
  Init(&text);
}

// Defaults come first so that a null text, or one missing some properties, still leaves every
// field set.
void TObjectStoredInIni::Init(const std::string* text) {
  SetDefaults();
  if (text) LoadFromText(*text);
}

void TObjectStoredInIni::LoadFromText(const std::string& text) {
  // Resetting before loading makes properties absent from the text fall back to their defaults
  // instead of keeping earlier values. An empty SectionName makes the whole text the body.
  SetDefaults();
  LoadPropertyLines(SectionName.empty() ? text : IniSectionBody(text, SectionName));
}

void TObjectStoredInIni::LoadPropertyLines(const std::string& text) {
  for (const auto& line : SplitLines(text)) {
    size_t eq = line.find('=');
    // Lines without '=' are ignored. The name is trimmed but the value is kept exactly as written.
    if (eq == std::string::npos) continue;
    std::string name = trim(line.substr(0, eq));
    std::string value = line.substr(eq + 1);
    const PropDef* p = FindProperty(name);
    // Unknown names and empty values leave the property at its default.
    if (!p || value.empty()) continue;
    if (IsOrdinal(p->kind)) {
      int64_t v = 0;
      try {
        // If the text fails to parse (TextToInt throws EKsError), the property is set to 0 rather
        // than kept at its default. For example, "abc" stores 0.
        v = TextToInt(value);
      } catch (const EKsError&) {
        v = 0;
      }
      p->set(*this, PropValue(v));
    } else if (p->kind == PropKind::String) {
      p->set(*this, PropValue(value));
    }
  }
}

std::string TObjectStoredInIni::PropertyLines() const {
  std::string out;
  for (const auto& p : Properties()) {
    // Lines come out in property-table order, each ending in "\n". Kinds other than ordinal and
    // string are not written.
    if (IsOrdinal(p.kind))
      out += p.name + "=" + OrdinalToText(std::get<int64_t>(p.get(*this))) + "\n";
    else if (p.kind == PropKind::String)
      out += p.name + "=" + std::get<std::string>(p.get(*this)) + "\n";
  }
  return out;
}

std::string TObjectStoredInIni::SaveToText() const {
  return SectionName.empty() ? PropertyLines() : SaveToSectionText(SectionName);
}

std::string TObjectStoredInIni::SaveToSectionText(const std::string& section) const {
  return "[" + section + "]\n" + PropertyLines();
}

void TObjectStoredInIni::Assign(const TObjectStoredInIni& other) {
  SetDefaults();
  // Copies by a round trip through text, so only properties that are both written and read carry
  // over. The other object's SectionName is not copied.
  LoadPropertyLines(other.PropertyLines());
}

// ---- TKsUserExtProperty ----

std::string UserExtFileName(int32_t userId) { return DbDir() + "userext_" + std::to_string(userId) + ".dat"; }

TKsUserExtProperty::TKsUserExtProperty(int32_t userId)
    : TObjectStoredInIni("userid" + std::to_string(userId)), UserId(userId) {
  std::string text;
  std::error_code ec;
  // A missing file, a failed open or any exception leaves the text empty, so Init just applies the
  // defaults.
  if (std::filesystem::exists(FileName(), ec)) {
    try {
      TKsStringFile f(FileName());
      // Errors are silenced here; a damaged or unreadable file simply yields the defaults.
      f.OnError = [](TBWSecureFile*, const std::string&) {};
      if (f.OpenReadOnly()) text = cp1250ToUtf8(f.ReadText());
    } catch (...) {
      text.clear();
    }
  }
  // Called again here, in the descendant's constructor, so this class's SetDefaults and Properties
  // overrides are the ones reached.
  Init(&text);
}

const PropList& TKsUserExtProperty::Properties() const {
  // Built once, on first use: the base table followed by this class's two properties.
  static const PropList props = ExtendProps(TObjectStoredInIni::Properties(),
                                            {BoolProp("ActivityReportSend", &TKsUserExtProperty::ActivityReportSend),
                                             StrProp("PortsToBlock", &TKsUserExtProperty::PortsToBlock)});
  return props;
}

void TKsUserExtProperty::SetDefaults() {
  ActivityReportSend = true;
  PortsToBlock.clear();
}

std::string TKsUserExtProperty::FileName() const { return UserExtFileName(UserId); }

void TKsUserExtProperty::Save(SysTime now) {
  // A UserId of -1 is never saved.
  if (UserId == -1) return;
  TKsStringFile f(FileName());
  std::string error;
  // Captures the message of the last reported error so the exception can carry it; without one a
  // generic write error is used.
  f.OnError = [&error](TBWSecureFile*, const std::string& m) { error = m; };
  // Written with minor version 2 (length-prefixed) and an empty description. The file holds only
  // this user's section, converted to Windows-1250, and its modification time is stamped from
  // `now`.
  if (!f.WriteText(0, 2, "", utf8ToCp1250(SaveToSectionText("userid" + std::to_string(UserId))), toDateTime(now)))
    throw EKsError(error.empty() ? FormatMsg("File: %s Write Error: %s", FileName(), "WriteError") : error);
  f.Close();
}

void TKsUserExtProperty::Save() { Save(std::chrono::system_clock::now()); }

} // namespace ks
