// TBWHttpUpdate2: the update protocol. A scrambled multipart POST, a
// "BWHTTPSCR" script in answer, and the downloads, uploads and archives the
// script asks for. Whatever the server sends stays inside FilesToRecvDir and
// UnzipDir.
#include "update/bwHttpUpdate2.h"

#include "platform/FileVersion.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/utsname.h>

namespace fs = std::filesystem;

namespace ks {
namespace {

// Bounds on how many parameters may follow the command word; -1 means no bound on that side. For
// example, "file" takes one or two parameters (a URL and an optional local name).
struct TStandardCmdDef {
  const char* name;
  int least, most;
};
// ExecuteLine consults this table only when HandleStdCmd is set. A lowercased command that is
// missing from the table goes to OnCmd instead. "#" and "error" accept any number of parameters.
constexpr TStandardCmdDef kStdCmds[9] = {
    {"#", -1, -1},      {"lastversion", 1, 1}, {"sourceurl", 1, 1}, {"msg", 1, -1},     {"msgdlg", 1, -1},
    {"msgfile", 1, 1}, {"file", 1, 2},        {"sendfile", 2, 2},  {"error", -1, -1},
};

// Formats exactly two ints into a 512-byte buffer, so overlong output is cut rather than
// overflowing. Callers with only one number pass 0 as the second.
std::string Fmt(const char* fmt, int a, int b) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Only A-Z change, so the bytes of multibyte UTF-8 characters pass through untouched.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool EndsWithSep(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// An empty string stays empty, so paths later joined to it remain relative. A trailing backslash
// also counts as a separator.
std::string WithSep(std::string s) {
  if (!s.empty() && !EndsWithSep(s)) s += '/';
  return s;
}

// Splits at CR LF, LF or CR; a final line end makes no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find_first_of("\r\n", i);
    if (e == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, e - i));
    i = e + 1;
    // A CR directly followed by LF is one line end, but two CRs are two. For example, "a\r\rb"
    // gives "a", "" and "b".
    if (text[e] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  return lines;
}

// Returns the trimmed text after the first colon of the first line that starts with `key`. It
// returns empty when the file is unreadable or no line matches. In /proc/cpuinfo that means the
// first processor's entry.
std::string ReadFirstLineWith(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      size_t c = line.find(':');
      if (c != std::string::npos) return trim(line.substr(c + 1));
    }
  }
  return {};
}

// Returns the value of KEY= with one pair of matching surrounding quotes removed, or empty when
// the key is absent. For example, PRETTY_NAME="Some OS 12" gives Some OS 12.
std::string OsReleaseValue(const char* key) {
  std::ifstream in("/etc/os-release");
  std::string line, prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      std::string v = line.substr(prefix.size());
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

} // namespace

TSysInfoFields ReadSysInfoFields() {
  TSysInfoFields f;
  // The vendor is capped at 10 characters, and the model name at 48 characters before trimming.
  f.cpuManufacture = ReadFirstLineWith("/proc/cpuinfo", "vendor_id").substr(0, 10);
  f.cpuName = trim(ReadFirstLineWith("/proc/cpuinfo", "model name").substr(0, 48));
  std::string mhz = ReadFirstLineWith("/proc/cpuinfo", "cpu MHz");
  // The frequency is rounded half up: "2399.998" plus 0.5 is 2400.498, which truncates to 2400.
  if (!mhz.empty()) f.cpuFreq = std::to_string(static_cast<long>(std::strtod(mhz.c_str(), nullptr) + 0.5));
  f.winVer = OsReleaseValue("PRETTY_NAME");
  f.winType = OsReleaseValue("VARIANT");
  utsname u{};
  if (::uname(&u) == 0) {
    int major = 0, minor = 0;
    // Only the first two numbers of the kernel release are kept, so "6.1.0-18" gives "6.1". If two
    // numbers cannot be read, winVerNo stays empty.
    if (std::sscanf(u.release, "%d.%d", &major, &minor) == 2)
      f.winVerNo = std::to_string(major) + "." + std::to_string(minor);
  }
  return f;
}

// Without an injected generator, one Mersenne Twister seeded from random_device is held by
// shared_ptr, so every copy of the function draws from the same state. NewKey runs here so Key()
// is never empty before the first BuildFormFields.
TBWHttpUpdate2::TBWHttpUpdate2(std::function<uint32_t()> random) : random_(std::move(random)) {
  ResumeFiles = true;
  if (!random_) {
    auto gen = std::make_shared<std::mt19937>(std::random_device{}());
    random_ = [gen] { return static_cast<uint32_t>((*gen)()); };
  }
  NewKey();
}

// With AppVersionFromResource set, the version note of VersionFile (or of the running program) is
// read on every call and gives empty when unreadable. IsLastVersion compares this result with
// LastVersion.
std::string TBWHttpUpdate2::AppVersion() const {
  if (!AppVersionFromResource) return appVersion_;
  auto v = ReadVersionNote(VersionFile.empty() ? "/proc/self/exe" : VersionFile);
  return v ? v->fileVersion : std::string();
}

std::string TBWHttpUpdate2::ProductVersion() const {
  if (!AppVersionFromResource) return productVersion_;
  auto v = ReadVersionNote(VersionFile.empty() ? "/proc/self/exe" : VersionFile);
  return v ? v->productVersion : std::string();
}

// These setters are ignored while AppVersionFromResource is true, because the getters then read
// the version note instead.
void TBWHttpUpdate2::SetAppVersion(const std::string& v) {
  if (!AppVersionFromResource) appVersion_ = v;
}

void TBWHttpUpdate2::SetProductVersion(const std::string& v) {
  if (!AppVersionFromResource) productVersion_ = v;
}

// The first byte, 1 to 17, is the additive shift for field names and for SSL-marked script lines,
// so it is never zero. It is followed by 6 to 10 bytes, each 0 to 254, so the key is 7 to 11 bytes
// long.
void TBWHttpUpdate2::NewKey() {
  key_.clear();
  key_.push_back(static_cast<char>(1 + random_() % 17));
  int n = 6 + static_cast<int>(random_() % 5);
  for (int i = 0; i < n; ++i) key_.push_back(static_cast<char>(random_() % 255));
}

// A message is dropped unless its category bit is in LogOptions and a handler is set. The 32-byte
// buffer holds the 20-character "dd.mm.yyyy hh:mm:ss " prefix.
void TBWHttpUpdate2::Log(TBWHttpUpdate2LogOption category, const std::string& msg) {
  if (!(LogOptions & category) || !OnAddToLog) return;
  if (!(LogOptions & updLogAppendDateTime)) {
    OnAddToLog(*this, msg);
    return;
  }
  std::time_t t = std::chrono::system_clock::to_time_t(Now ? Now() : std::chrono::system_clock::now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S ", &tm);
  OnAddToLog(*this, buf + msg);
}

// Post and Form count as uploads and the other modes as downloads. The log line is written before
// RaiseEvent fires the matching base-class event.
void TBWHttpUpdate2::Report(TMoment m) {
  bool upload = Mode() == THttpMode::Post || Mode() == THttpMode::Form;
  switch (m) {
  case TMoment::Begin:
    if (upload)
      Log(updLogUpload, "Wysyłanie danych");
    else
      Log(updLogDownload,
          Fmt("Pobieranie pliku %d z %d", static_cast<int>(filesReceived_.size()) + 1, filesToReciveCnt_));
    break;
  case TMoment::Retry: {
    const char* f = upload ? "Ponowne wysyłania danych (próba %d z %d). Poprzednia próba zakończyła się "
                             "niepowodzeniem (%s)"
                           : "Ponowne pobieranie pliku (próba %d z %d). Poprzednia próba zakończyła się "
                             "niepowodzeniem (%s)";
    std::string pattern = f;
    // The %s is doubled so that snprintf fills only the two %d and leaves "%s" literal. The error
    // text is then substituted, so a % inside ErrorText is never read as a directive.
    replaceAll(pattern, "%s", "%%s");
    std::string text = Fmt(pattern.c_str(), RetryCnt(), MaxRetries);
    replaceAll(text, "%s", ErrorText());
    Log(upload ? updLogUploadRetry : updLogDownloadRetry, text);
    break;
  }
  case TMoment::Done:
    Log(upload ? updLogUpload : updLogDownload, upload ? "Wysyłanie danych zakończone" : "Pobieranie pliku zakończone");
    break;
  case TMoment::Error:
    Log(upload ? updLogUpload : updLogDownload,
        (upload ? "Błąd wysyłania danych (" : "Błąd pobrania pliku (") + ErrorText() + ")");
    break;
  }
  RaiseEvent(m);
}

std::string TBWHttpUpdate2::DefaultSourceUrl(const std::string& updateUrl) {
  std::string u = updateUrl;
  std::string scheme = "http";
  size_t p = u.find("://");
  if (p != std::string::npos) {
    scheme = u.substr(0, p);
    u = u.substr(p + 3);
  }
  size_t hostEnd = u.find_first_of("/\\?#");
  std::string host = u.substr(0, hostEnd);
  std::string path = hostEnd == std::string::npos ? std::string() : u.substr(hostEnd);
  size_t q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    size_t e = host.find(']');
    if (e != std::string::npos) host.resize(e + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
  }
  size_t last = path.find_last_of("/\\");
  path = last == std::string::npos ? std::string("/") : path.substr(0, last + 1);
  return scheme + "://" + host + path;
}

std::string TBWHttpUpdate2::ResolveUrl(const std::string& u) const {
  std::string rest = u;
  size_t p = rest.find("://");
  if (p != std::string::npos) rest = rest.substr(p + 3);
  size_t hostEnd = rest.find_first_of("/\\?#");
  bool bare = p == std::string::npos && hostEnd == std::string::npos;
  if (bare) return sourceUrl_ + u;
  if (p == std::string::npos) return "http://" + u;
  return u;
}

// Both send lists are rebuilt from nothing. Built-in fields come first, then Params, and every
// name and value is converted to Windows-1250.
void TBWHttpUpdate2::BuildFormFields() {
  HttpFieldsToSend.clear();
  HttpFilesToSend.clear();
  TNameValueList fields; // plain, scrambled at the end
  // 2: the chosen facts, in the table's order (texts as Windows-1250).
  auto add = [&](const char* n, const std::string& utf8) { fields.emplace_back(n, utf8ToCp1250(utf8)); };
  if (ParamsOptions & updSendAppName) add("appname", AppName);
  if (ParamsOptions & updSendAppVersion) add("appversion", AppVersion());
  if (ParamsOptions & updProductVersion) add("prodversion", ProductVersion());
  if (ParamsOptions & updSendCpuInfo) {
    TSysInfoFields s = ReadSysInfoFields();
    add("cpumanufacture", s.cpuManufacture);
    add("cpuname", s.cpuName);
    add("cpufreq", s.cpuFreq);
  }
  if (ParamsOptions & updSendWinVer) {
    TSysInfoFields s = ReadSysInfoFields();
    add("winver", s.winVer);
    add("winverno", s.winVerNo);
    add("wintype", s.winType);
  }
  TNameValueList files;
  // OnCustomInfo runs before the Params loop, so the entries it adds are converted and
  // deduplicated like the others. Its files list becomes HttpFilesToSend unscrambled.
  if ((ParamsOptions & updCustomInfo) && OnCustomInfo) OnCustomInfo(*this, Params, files);
  if (ParamsOptions & updSendSysDate) {
    std::time_t t = std::chrono::system_clock::to_time_t(Now ? Now() : std::chrono::system_clock::now());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    add("sysdate", buf);
  }
  // 4
  for (const auto& [name, value] : Params) {
    std::string n = utf8ToCp1250(name);
    // A Params entry removes any earlier field with the same name, including an earlier Params
    // entry, and is appended at the end, so the last one wins.
    std::erase_if(fields, [&](const auto& f) { return f.first == n; });
    fields.emplace_back(n, utf8ToCp1250(value));
  }
  // 5
  if (fields.empty() && files.empty()) fields.emplace_back("dummy", "dummy");
  HttpFilesToSend = files;
  // 1: the key field first, the others scrambled with it. This only hides the
  // fields from a casual look: the key travels with them.
  if (!XorSendStr) {
    HttpFieldsToSend = fields;
    return;
  }
  // Each scrambled request draws a fresh key, and ExecuteScript decodes SSL-marked answers with
  // key_. This call must therefore come before the request whose answer is decoded.
  NewKey();
  std::string keyValue = key_;
  // The key itself travels XORed with kScrambleFixed, which repeats cyclically across the key's
  // bytes.
  for (size_t i = 0; i < keyValue.size(); ++i) keyValue[i] ^= kScrambleFixed[i % kScrambleFixed.size()];
  HttpFieldsToSend.emplace_back(kScrambleKeyField, keyValue);
  unsigned char k0 = static_cast<unsigned char>(key_[0]);
  // The structured binding copies each pair, so `fields` keeps the plain text.
  for (auto [n, v] : fields) {
    // Every byte of a name is shifted by the first key byte modulo 256. Values are XORed
    // cyclically with the whole key; with an 8-byte key, value byte 9 uses key_[1].
    for (char& c : n) c = static_cast<char>(static_cast<unsigned char>(c) + k0);
    for (size_t i = 0; i < v.size(); ++i) v[i] ^= key_[i % key_.size()];
    HttpFieldsToSend.emplace_back(n, v);
  }
}

// Resets the run state, normalizes the folders, derives the source URL, builds the form, posts it
// and executes the answer. A failure in either the request or the script ends in OnUpdateError,
// with ErrorText giving the reason.
bool TBWHttpUpdate2::RunUpdate(const std::string& url) {
  // 1
  Log(updLogUpdateInfo, "Pobieranie plików aktualizacji");
  if (OnUpdateBegin) OnUpdateBegin(*this);
  sourceUrl_.clear();
  // An empty argument keeps the previous URLToUpdate.
  if (!url.empty()) URLToUpdate = url;
  // 2
  aborted_ = false;
  errorText_.clear();
  filesToReciveCnt_ = 0;
  unzipedFileNo_ = 0;
  filesReceived_.clear();
  filesToUnzip_.clear();
  FilesToRecvDir = WithSep(FilesToRecvDir);
  UnzipDir = WithSep(UnzipDir);
  firstRequestOfRun_ = true;
  // 3, 4, 5
  sourceUrl_ = DefaultSourceUrl(URLToUpdate);
  BuildFormFields();
  // The script runs only when the form request succeeded, and ResponseText is its answer.
  bool ok = RunRequest(URLToUpdate, THttpMode::Form) && ExecuteScript(ResponseText());
  // 6
  if (ok) {
    Log(updLogUpdateInfo, "Pobieranie plików aktualizacji zakończone");
    if (OnUpdateDone) OnUpdateDone(*this);
  } else {
    Log(updLogUpdateInfo, "Aktualizacja zakończona niepowodzeniem (" + ErrorText() + ")");
    if (OnUpdateError) OnUpdateError(*this);
  }
  return ok;
}

bool TBWHttpUpdate2::ExecuteScript(const std::string& response) {
  std::vector<std::string> lines = SplitLines(response);
  std::string delim(1, CmdDelimiter);
  // An answer without the marker on its first line becomes a single "error" command carrying the
  // whole answer. That answer then fails through the normal error path as the error text, capped
  // at 255 characters. An empty answer uses "read error" instead.
  if (lines.empty() || lines[0].find("BWHTTPSCR") == std::string::npos) {
    lines = {"error" + delim + (lines.empty() ? std::string("read error") : response)};
  } else {
    // "SSL" on the marker line means every byte of the later lines is increased by the first key
    // byte, using the key drawn by the last BuildFormFields.
    bool ssl = lines[0].find("SSL") != std::string::npos;
    lines.erase(lines.begin());
    if (ssl) {
      unsigned char k0 = static_cast<unsigned char>(key_[0]);
      for (auto& l : lines)
        for (char& c : l) c = static_cast<char>(static_cast<unsigned char>(c) + k0);
    }
  }
  // Conversion to UTF-8 happens after unshifting, so all command handling works on UTF-8.
  for (auto& l : lines) l = cp1250ToUtf8(l);
  // 2
  filesToReciveCnt_ = 0;
  for (const auto& l : lines) {
    std::string cmd = AsciiLower(trim(l.substr(0, l.find(CmdDelimiter))));
    if (cmd == "file" || cmd == "msgfile") ++filesToReciveCnt_;
  }
  // 3
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only a trailing empty line is skipped. An empty line elsewhere gives command "", which is
    // not in the table, so it fails unless OnCmd handles it.
    if (lines[i].empty() && i + 1 == lines.size()) continue;
    // The first failing line stops the script, so later lines and the unpacking never run.
    if (!ExecuteLine(lines[i], static_cast<int>(i) + 1)) return false;
  }
  // 4
  if (!UnzipFiles) return true;
  // Only received files whose extension is .zip in any case are unpacked, in the order they were
  // received.
  for (const auto& f : filesReceived_) {
    std::string ext = AsciiLower(fs::path(f).extension().string());
    if (ext == ".zip") filesToUnzip_.push_back(f);
  }
  for (size_t i = 0; i < filesToUnzip_.size(); ++i) {
    // The index is zero-based and counts entries of FilesToUnzip.
    unzipedFileNo_ = static_cast<int>(i);
    std::vector<std::string> written;
    if (!Unzip(filesToUnzip_[i], written)) return false;
    // The archive's entry is replaced in place by the files it produced. For example, [a.txt,
    // b.zip, c.txt], with b.zip giving x and y, becomes [a.txt, x, y, c.txt].
    auto it = std::find(filesReceived_.begin(), filesReceived_.end(), filesToUnzip_[i]);
    if (it != filesReceived_.end()) {
      it = filesReceived_.erase(it);
      filesReceived_.insert(it, written.begin(), written.end());
    }
  }
  return true;
}

// The line is split at every delimiter, so two delimiters in a row give an empty parameter. With
// the default space, "file  a" yields the parameters "" and "a".
bool TBWHttpUpdate2::ExecuteLine(const std::string& line, int lineNo) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t e = line.find(CmdDelimiter, start);
    fields.push_back(line.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) break;
    start = e + 1;
  }
  std::string cmd = AsciiLower(trim(fields[0]));
  std::vector<std::string> params(fields.begin() + 1, fields.end());
  size_t firstDelim = line.find(CmdDelimiter);
  // The raw rest of the line after the first delimiter. msg and error use it so their text keeps
  // its inner delimiters.
  std::string afterDelim = firstDelim == std::string::npos ? std::string() : line.substr(firstDelim + 1);
  int n = static_cast<int>(params.size());

  bool handled = false, error = false;
  if (HandleStdCmd) {
    const TStandardCmdDef* def = nullptr;
    for (const auto& d : kStdCmds)
      if (cmd == d.name) {
        def = &d;
        break;
      }
    if (def) {
      // A wrong count leaves `handled` false. OnStdCmdParamsError is told first, OnCmd then gets
      // its chance, and otherwise the line fails as unhandled.
      if ((def->least >= 0 && n < def->least) || (def->most >= 0 && n > def->most)) {
        if (OnStdCmdParamsError) OnStdCmdParamsError(*this, cmd, line, params);
      } else {
        handled = true;
        // "#" is a comment line: it counts as handled and nothing is done.
        if (cmd == "#") {
        } else if (cmd == "lastversion") {
          LastVersion = params[0];
          if (OnStdCmd_LastVersion) OnStdCmd_LastVersion(*this, error);
        } else if (cmd == "sourceurl") {
          // Relative names in later lines resolve against this value. RunUpdate clears it and
          // derives it anew on each run.
          sourceUrl_ = params[0];
          if (OnStdCmd_SourceUrl) OnStdCmd_SourceUrl(*this, error);
        } else if (cmd == "msg" || cmd == "msgdlg") {
          // At most 1024 characters (code points, as the line is text).
          std::string text = afterDelim;
          size_t chars = 0, i = 0;
          while (i < text.size() && chars < 1024) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            // The lead byte sets the step: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
            // otherwise four. A step past the end is clamped by the min below.
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++chars;
          }
          text = trim(text.substr(0, std::min(i, text.size())));
          bool dlg = cmd == "msgdlg";
          Log(dlg ? updLogStdCmdMsgDlg : updLogStdCmdMsg, text);
          // Binds to the member itself, so the chosen handler is called without being copied.
          auto& ev = dlg ? OnStdCmd_MsgDlg : OnStdCmd_Msg;
          if (ev) ev(*this, error, text);
        } else if (cmd == "msgfile") {
          // The message body is fetched into memory and handed over as is. A failed fetch marks
          // the line an error and keeps the request's ErrorText.
          if (!RunRequest(ResolveUrl(params[0]), THttpMode::GetToMemory)) {
            error = true;
          } else if (OnStdCmd_MsgFile) {
            OnStdCmd_MsgFile(*this, error, MemoryStream());
          }
        } else if (cmd == "file") {
          error = !StdFile(params);
        } else if (cmd == "sendfile") {
          error = !StdSendFile(params);
        } else if (cmd == "error") {
          // This command always fails the line. Its text, cut to 255 code points and trimmed,
          // becomes ErrorText, and the flag given to the handler is not read back.
          error = true;
          std::string text = afterDelim;
          size_t chars = 0, i = 0;
          while (i < text.size() && chars < 255) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++chars;
          }
          errorText_ = trim(text.substr(0, std::min(i, text.size())));
          bool dummy = true;
          if (OnStdCmd_Error) OnStdCmd_Error(*this, dummy, errorText_);
        }
      }
    }
  }
  // OnCmd sees only lines the table did not handle, and it may set both `handled` and `error`.
  if (!handled && OnCmd) OnCmd(*this, handled, error, cmd, params, line);
  // Abort is checked after every line, including a successful one, so an abort inside a handler
  // stops the script. Any error text already set is kept.
  if (Aborted()) {
    if (errorText_.empty()) errorText_ = kHttpErrAborted;
    return false;
  }
  if (!handled) {
    SetErrorText(Fmt("Błąd wykonania skrytpu, linia: %d", lineNo, 0));
    return false;
  }
  return !error;
}

bool TBWHttpUpdate2::LocalPathFor(const std::string& url, const std::string* name, std::string& path) {
  std::string rel;
  if (name) {
    rel = *name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
  } else {
    std::string u = url;
    size_t q = u.find_first_of("?#");
    if (q != std::string::npos) u.resize(q);
    size_t s = u.find("://");
    if (s != std::string::npos) u = u.substr(s + 3);
    size_t slash = u.find_last_of("/\\");
    if (slash == std::string::npos) return false; // only a host
    rel = u.substr(slash + 1);
  }
  // The local path stays inside FilesToRecvDir.
  if (rel.empty() || rel.front() == '/' || (rel.size() >= 2 && rel[1] == ':') || rel.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t e = rel.find('/', start);
    std::string part = rel.substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (e == std::string::npos) break;
    start = e + 1;
  }
  path = FilesToRecvDir + rel;
  return true;
}

bool TBWHttpUpdate2::StdFile(const std::vector<std::string>& p) {
  std::string url = ResolveUrl(p[0]);
  std::string path;
  if (!LocalPathFor(url, p.size() > 1 ? &p[1] : nullptr, path)) {
    SetErrorText("Nieprawidłowa nazwa pliku: " + (p.size() > 1 ? p[1] : p[0]));
    return false;
  }
  FileNameToRecv = path;
  std::string infoDir = FilesToRecvDir + "InfoMsgs/";
  // CreateModes is replaced on every file command. Files under InfoMsgs/ get 0664 with setgid
  // folders of 02775; all others get 0660 and 02770.
  CreateModes = [infoDir](const std::string& target) -> std::pair<mode_t, mode_t> {
    // Files below InfoMsgs/ are read by every session's viewer.
    if (target.rfind(infoDir, 0) == 0) return {0664, 02775};
    return {0660, 02770};
  };
  if (!RunRequest(url, THttpMode::GetToFile, path)) return false;
  // Only successful downloads join filesReceived_, which drives the download counter and the later
  // unpacking.
  filesReceived_.push_back(path);
  bool error = false;
  if (OnStdCmd_File) OnStdCmd_File(*this, error, path);
  return !error;
}

// Both send lists are cleared, so OnStdCmd_SendFile must fill them from p[0] (the URL) and p[1]
// (the name). These fields go out unscrambled. If both lists stay empty the line fails.
// OnStdCmd_SendFileResult is called in every case, with false on any failure.
bool TBWHttpUpdate2::StdSendFile(const std::vector<std::string>& p) {
  HttpFilesToSend.clear();
  HttpFieldsToSend.clear();
  bool error = false;
  if (OnStdCmd_SendFile) OnStdCmd_SendFile(*this, error, p[0], p[1]);
  bool ok = false;
  if (!error) {
    if (HttpFilesToSend.empty() && HttpFieldsToSend.empty()) {
      SetErrorText("Brak danych do wysłania");
    } else {
      ok = RunRequest(ResolveUrl(p[0]), THttpMode::Form);
    }
  }
  if (OnStdCmd_SendFileResult) OnStdCmd_SendFileResult(*this, ok);
  return ok;
}

} // namespace ks
