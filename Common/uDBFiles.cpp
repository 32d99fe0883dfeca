/*
 * Reads, writes and converts the filter's list files. Fixed-size record lists are written as
 * secure file images, the application list as a string file, and the parent's allow/deny lists as
 * tab-separated text. Text is UTF-8 in memory and Windows-1250 on disk. CompileUserLists keys each
 * saved parent entry with the engine's key function and writes the user URL list.
 */
#include "Common/uDBFiles.h"

#include "Common/KsError.h"
#include "Common/SecureRewrite.h"
#include "Common/uFilterEngine.h"
#include "Common/uKsCommon.h"
#include "Common/uUser2.h"
#include "platform/DynLib.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace ks {

// Converts between UTF-8 and Windows-1250 around the 64-byte short string; the extension record
// does the same with 6 bytes.
std::string TWordRecord::Text() const { return cp1250ToUtf8(getShortStr(Word.data(), 64)); }
void TWordRecord::SetText(const std::string& utf8) { putShortStr(Word.data(), 64, utf8ToCp1250(utf8)); }
std::string TFileExtRecord::Text() const { return cp1250ToUtf8(getShortStr(Ext.data(), 6)); }
void TFileExtRecord::SetText(const std::string& utf8) { putShortStr(Ext.data(), 6, utf8ToCp1250(utf8)); }

void WriteRecordList(const std::string& fileName, uint16_t recSize, const void* records, size_t count,
                     int32_t verMajor, int32_t verMinor, const std::string& description) {
  // Header and records are built into one image in memory and written in a single replace. A
  // system error is rethrown as EKsError naming the file.
  std::string header = MakeSecureHeader(recSize, verMajor, verMinor, description);
  std::string image = BuildSecureFileImage(reinterpret_cast<const uint8_t*>(header.data()), recSize,
                                           static_cast<const uint8_t*>(records), count);
  try {
    atomicWriteFile(fileName, image);
  } catch (const std::system_error& e) {
    throw EKsError(FormatMsg("File: %s Write Error: %s", fileName, e.code().message()));
  }
}

// ---- application list ----

namespace {
// Splits on LF and drops one trailing CR per line. A final newline adds no empty line, but blank
// lines in between stay: "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

std::vector<TAppRule> ParseAppList(const std::string& utf8Text) {
  std::vector<TAppRule> out;
  for (const auto& line : Lines(utf8Text)) {
    // A line needs two class digits and at least one path character. "02{APP_DIR}x.exe" gives
    // class 2 and path "{APP_DIR}x.exe"; "0Gx" gives class -1.
    if (line.size() <= 2) continue;
    int hi = HexDigit(line[0]), lo = HexDigit(line[1]);
    // A class that is not hexadecimal is kept as an unknown state.
    out.push_back({hi < 0 || lo < 0 ? -1 : hi * 16 + lo, line.substr(2)});
  }
  return out;
}

std::string FormatAppList(const std::vector<TAppRule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    char cls[8];
    // Only the low byte is written, as two upper-case hex digits: 1 becomes "01", and -1 becomes
    // "FF", which reads back as 255.
    std::snprintf(cls, sizeof cls, "%02X", static_cast<unsigned>(r.Class) & 0xFF);
    out += cls + r.Path + "\n";
  }
  return out;
}

std::string AppClassName(int cls) {
  switch (cls) {
  case acFilter: return "kontroluj treść";
  case acBlock: return "blokuj zawsze";
  case acAllow: return "zezwalaj zawsze";
  default: return "unknown state";
  }
}

std::vector<TAppRule> ReadAppList(const std::string& fileName) {
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) return {};
  TKsStringFile f(fileName);
  if (!f.OpenReadOnly()) {
    f.Close();
    return {};
  }
  std::string text = f.ReadText();
  f.Close();
  return ParseAppList(cp1250ToUtf8(text));
}

void WriteAppList(const std::string& fileName, const std::vector<TAppRule>& rules, SysTime now) {
  TKsStringFile f(fileName);
  std::string error;
  // Keeps the file's last reported error so the exception can carry it; the generic text is used
  // only when none was reported.
  f.OnError = [&error](TBWSecureFile*, const std::string& m) { error = m; };
  if (!f.WriteText(1, 0, "", utf8ToCp1250(FormatAppList(rules)), toDateTime(now)))
    throw EKsError(error.empty() ? FormatMsg("File: %s Write Error: %s", fileName, "WriteError") : error);
  f.Close();
}

// ---- allow.mem / deny.mem ----

std::vector<TMemEntry> ParseMemList(const std::string& cpText, size_t urlMax) {
  std::vector<TMemEntry> out;
  for (const auto& line : Lines(cpText)) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Using <= lets the loop reach the text after the last tab. Empty fields are dropped, so
    // "u\t\t1" gives the fields "u" and "1", and "1" becomes the category.
    while (start <= line.size()) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) tab = line.size();
      if (tab > start) fields.push_back(line.substr(start, tab - start)); // empty fields are skipped
      start = tab + 1;
    }
    if (fields.empty()) continue;
    TMemEntry e;
    // The URL is cut to urlMax Windows-1250 bytes before conversion; category and IsSend keep only
    // their first byte.
    e.Url = cp1250ToUtf8(fields[0].substr(0, urlMax));
    if (fields.size() > 1) e.Category = cp1250ToUtf8(fields[1].substr(0, 1));
    if (fields.size() > 2) e.IsSend = cp1250ToUtf8(fields[2].substr(0, 1));
    out.push_back(std::move(e));
  }
  return out;
}

std::string FormatMemList(const std::vector<TMemEntry>& entries, size_t urlMax) {
  std::string out;
  for (const auto& e : entries) {
    // An empty category goes out as one blank: reading skips empty fields, so a
    // line written "url TAB TAB 0" would come back with category "0" and no IsSend.
    std::string category = utf8ToCp1250(e.Category).substr(0, 1);
    if (category.empty()) category = " ";
    // Each line is URL, category and IsSend, each followed by a TAB, then CRLF: {"a.pl","X","0"}
    // gives "a.pl\tX\t0\t\r\n".
    out += utf8ToCp1250(e.Url).substr(0, urlMax) + "\t" + category + "\t" + utf8ToCp1250(e.IsSend).substr(0, 1) +
           "\t\r\n";
  }
  return out;
}

std::vector<TMemEntry> ReadMemList(const std::string& fileName, size_t urlMax) {
  // A file that cannot be read gives an empty list. The raw bytes go to ParseMemList, which
  // converts field by field.
  auto text = readWholeFile(fileName);
  return text ? ParseMemList(*text, urlMax) : std::vector<TMemEntry>{};
}

void WriteMemList(const std::string& fileName, const std::vector<TMemEntry>& entries, size_t urlMax) {
  try {
    atomicWriteFile(fileName, FormatMemList(entries, urlMax));
  } catch (const std::system_error& e) {
    throw EKsError(FormatMsg("File: %s Write Error: %s", fileName, e.code().message()));
  }
}

std::string NormalMemAddress(const std::string& utf8) {
  std::string s;
  // Control characters are removed before trimming, so " a\tb " becomes "ab".
  for (char c : utf8)
    if (c != '\t' && c != '\r' && c != '\n') s += c;
  return utf8Lower(trim(s));
}

TMemEntry NewMemEntry(const std::string& address, bool forbidden, char category) {
  return {NormalMemAddress(address), forbidden ? std::string(1, category) : std::string(" "), "0"};
}

std::string AllowMemFileName() { return DbDir() + "allow.mem"; }
std::string DenyMemFileName() { return DbDir() + "deny.mem"; }

// ---- compilation ----

namespace {
bool StartsWithI(const std::string& s, const char* prefix) {
  std::string p(prefix);
  return s.size() >= p.size() && cpIEquals(s.substr(0, p.size()), p);
}

TUrlRecord MakeRecord(const std::string& cpText, uint8_t category, uint8_t attributes, TKeyFunction keyFn) {
  TUrlRecord r;
  keyFn(cpText.c_str(), r.Key.data());
  r.Category = category;
  r.Attributes = attributes;
  return r;
}
} // namespace

std::vector<TUrlRecord> CompileMemEntry(const TMemEntry& e, int verdict, TKeyFunction keyFn) {
  std::string text = utf8ToCp1250(e.Url);
  if (StartsWithI(text, "http://")) text.erase(0, 7);
  if (StartsWithI(text, "www.")) text.erase(0, 4);
  for (auto& c : text)
    if (c == '\\') c = '/';
  // "http://" + text split into host, path, document and parameters.
  size_t hostEnd = text.find_first_of("/?");
  std::string host = cpLowerStr(text.substr(0, hostEnd));
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.erase(colon); // the engine keys hosts without a port
  std::string restText = hostEnd == std::string::npos ? std::string() : text.substr(hostEnd);
  size_t q = restText.find('?');
  std::string params = q == std::string::npos ? std::string() : restText.substr(q);
  std::string pathDoc = restText.substr(0, q);
  size_t lastSlash = pathDoc.rfind('/');
  std::string path = lastSlash == std::string::npos ? std::string() : pathDoc.substr(0, lastSlash + 1);
  std::string doc = lastSlash == std::string::npos ? pathDoc : pathDoc.substr(lastSlash + 1);
  // A lone "/" is not a path, so "ex.pl/" compiles like "ex.pl". "ex.pl/dir/" does have a path;
  // its trailing slash is dropped, giving the key text "ex.pl/dir".
  bool hasPath = (!path.empty() && path != "/") || !doc.empty() || !params.empty();
  if (doc.empty() && !path.empty() && path.back() == '/') path.pop_back();
  uint8_t cat = e.Category.empty() ? ' ' : static_cast<uint8_t>(utf8ToCp1250(e.Category)[0]);
  auto v = static_cast<uint8_t>(verdict);
  if (host.empty()) return {};
  // With a path there are two records. The host gets one marked HasPaths with a blank category.
  // The full text gets one with attributes verdict*4+32 (40 allowed, 36 forbidden). Without a path
  // there is one host record with Domain plus the verdict.
  if (hasPath)
    return {MakeRecord(host, ' ', urlattr::HasPaths, keyFn),
            MakeRecord(host + path + doc + params, cat, static_cast<uint8_t>(v * 4 + 32), keyFn)};
  return {MakeRecord(host, cat, static_cast<uint8_t>(urlattr::Domain + v), keyFn)};
}

bool CompileUserLists(const std::string& enginePath, std::string& message) {
  auto allowed = ReadMemList(AllowMemFileName(), kAllowUrlMax);
  auto denied = ReadMemList(DenyMemFileName(), kDenyUrlMax);
  DynLib lib;
  TEngineKey key = nullptr;
  // Only the key entry is bound. If the library fails to open or lacks that entry, key stays null
  // and nothing is written.
  if (lib.Open(enginePath.empty() ? ExeDir() + kEngineFileName : enginePath)) key = BindEngineKey(lib);
  if (!key) {
    message = kEngineLoadError;
    return false;
  }
  std::vector<TUrlRecord> recs;
  // Allowed entries (verdict 2) go in before forbidden ones (verdict 1); the result is written as
  // version 1.1.
  for (const auto& e : allowed)
    for (const auto& r : CompileMemEntry(e, 2, key)) recs.push_back(r);
  for (const auto& e : denied)
    for (const auto& r : CompileMemEntry(e, 1, key)) recs.push_back(r);
  WriteUrlList(DbDir() + "uurls.dat.upd", std::move(recs), 1, 1, "");
  message.clear();
  return true;
}

bool SaveAndCompileUserLists(const std::vector<TMemEntry>& allowed, const std::vector<TMemEntry>& denied,
                             const std::string& enginePath, std::string& message) {
  // Both lists are written before compiling, so they stay saved even when the engine cannot be
  // loaded. A failed write throws and skips compiling.
  WriteMemList(AllowMemFileName(), allowed, kAllowUrlMax);
  WriteMemList(DenyMemFileName(), denied, kDenyUrlMax);
  return CompileUserLists(enginePath, message);
}

} // namespace ks
