// The filter data files other than the URL lists: word, address and download-type
// lists, the application list, the parent's "allow.mem"/"deny.mem" lists and
// their compilation into the user URL list.
#pragma once

#include "Common/BWSecureFile.h"
#include "Common/uSecUrlManager.h"
#include "platform/DateTime.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

struct TWordRecord {
  std::array<uint8_t, 65> Word{}; // string[64], Windows-1250
  uint8_t B65 = 0, B66 = 0;
  std::string Text() const;             // UTF-8
  void SetText(const std::string& utf8); // cut to 64 bytes
};
static_assert(sizeof(TWordRecord) == 67);

struct TInAddrRecord {
  std::array<uint8_t, 4> Address{}; // network order
  uint32_t Category = 0;            // category code in the low byte (little-endian on disk)
};
static_assert(sizeof(TInAddrRecord) == 8);

struct TFileExtRecord {
  std::array<uint8_t, 7> Ext{}; // string[6]
  std::string Text() const;
  void SetText(const std::string& utf8);
};
static_assert(sizeof(TFileExtRecord) == 7);

class TKsWordsFile : public TBWSecureFile {
public:
  explicit TKsWordsFile(std::string fileName) : TBWSecureFile(67, std::move(fileName)) {}
  bool ReadItem(int32_t index, TWordRecord& rec) { return ReadRecord(index, reinterpret_cast<uint8_t*>(&rec)); }
};
class TKsInAddrFile : public TBWSecureFile {
public:
  explicit TKsInAddrFile(std::string fileName) : TBWSecureFile(8, std::move(fileName)) {}
  bool ReadItem(int32_t index, TInAddrRecord& rec) { return ReadRecord(index, reinterpret_cast<uint8_t*>(&rec)); }
};
class TKsFileExtFile : public TBWSecureFile {
public:
  explicit TKsFileExtFile(std::string fileName) : TBWSecureFile(7, std::move(fileName)) {}
  bool ReadItem(int32_t index, TFileExtRecord& rec) { return ReadRecord(index, reinterpret_cast<uint8_t*>(&rec)); }
};

// Writes a whole record list (write beside, rename over). Throws EKsError.
void WriteRecordList(const std::string& fileName, uint16_t recSize, const void* records, size_t count,
                     int32_t verMajor = 1, int32_t verMinor = 0, const std::string& description = {});
// Reads every record of a list in order; errors go through the file's reporting
// (an exception unless `handler` absorbs them).
template <class File, class Rec> std::vector<Rec> ReadAllItems(File& f) {
  std::vector<Rec> out;
  bool wasOpen = f.IsOpen();
  if (!wasOpen && !f.OpenReadOnly()) {
    f.Close();
    return out;
  }
  for (int32_t i = 0; i < f.GetRecCount(); ++i) {
    Rec r;
    if (f.ReadItem(i, r)) out.push_back(r);
  }
  if (!wasOpen) f.Close();
  return out;
}

// Application list ("app.dat"): one rule per line, class in two hex digits, then the path or mask.
enum TAppClass : int { acFilter = 0, acBlock = 1, acAllow = 2 };
struct TAppRule {
  int Class = 0;
  std::string Path; // UTF-8, may hold directory macros
};
std::vector<TAppRule> ParseAppList(const std::string& utf8Text);
std::string FormatAppList(const std::vector<TAppRule>& rules);
// Polish name of a class, as the console shows it ("unknown state" for others).
std::string AppClassName(int cls);
std::vector<TAppRule> ReadAppList(const std::string& fileName);
// Written as a version 1.0 string file with the Modified date stamped.
void WriteAppList(const std::string& fileName, const std::vector<TAppRule>& rules, SysTime now);

// The parent's own lists.
struct TMemEntry {
  std::string Url;      // UTF-8
  std::string Category; // one character, may be empty
  std::string IsSend;   // "0" or "1", may be empty
};
// allow.mem keeps URLs of up to 255 characters, deny.mem of up to 256.
inline constexpr size_t kAllowUrlMax = 255, kDenyUrlMax = 256;
std::vector<TMemEntry> ParseMemList(const std::string& cpText, size_t urlMax);
std::string FormatMemList(const std::vector<TMemEntry>& entries, size_t urlMax);
// A missing file reads as an empty list.
std::vector<TMemEntry> ReadMemList(const std::string& fileName, size_t urlMax);
void WriteMemList(const std::string& fileName, const std::vector<TMemEntry>& entries, size_t urlMax);
// The address a parent's entry keeps: TAB, CR and LF taken out (they would break
// the line), trimmed and lower-cased; empty when nothing is left.
std::string NormalMemAddress(const std::string& utf8);
// A row added by the parent: the normal address, the category code for a
// forbidden entry (a blank for an allowed one) and IsSend "0".
TMemEntry NewMemEntry(const std::string& address, bool forbidden, char category);
std::string AllowMemFileName(); // DbDir + "allow.mem"
std::string DenyMemFileName();  // DbDir + "deny.mem"

// Records of one parent's entry (verdict 2 allowed, 1 forbidden), keys from `keyFn`.
using TKeyFunction = void (*)(const char* text, uint8_t* key20);
std::vector<TUrlRecord> CompileMemEntry(const TMemEntry& e, int verdict, TKeyFunction keyFn);

inline constexpr const char* kEngineLoadError = "Błąd ładowania pliku: KsSrv.dll !";
// Saves the two lists, loads the engine's key function from `enginePath` (empty:
// ExeDir + the engine's file name) and builds DbDir + "uurls.dat.upd". False with
// `message` set when the engine or its key entry cannot be loaded (the lists
// are saved all the same).
bool SaveAndCompileUserLists(const std::vector<TMemEntry>& allowed, const std::vector<TMemEntry>& denied,
                             const std::string& enginePath, std::string& message);
// The same from the lists already saved in DbDir.
bool CompileUserLists(const std::string& enginePath, std::string& message);

} // namespace ks
