#include "update/uKsUpdater.h"

#include "Common/BWSecureFile.h"
#include "Common/BWShareMem.h"
#include "Common/uAppSettings.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uUpdateMsg.h"
#include "platform/FileVersion.h"
#include "platform/Text.h"
#include "update/uActivityReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cmath>
#include <ctime>
#include <filesystem>

#ifndef KESTRIN_UPDATE_URL
#define KESTRIN_UPDATE_URL "https://update.kestrin.invalid/kestrin/kestrin-upd.pl"
#endif

namespace ks {

namespace fs = std::filesystem;

std::string BuiltInUpdateUrl() { return KESTRIN_UPDATE_URL; }

std::string UpdateServerUrl() { return InstallationSetting("UpdateUrl", KESTRIN_UPDATE_URL); }

TUpdChannelSender DefaultUpdateChannelSender() {
  return [](uint8_t command, const std::string& text, TUpdAnswer& answer) {
    std::array<uint8_t, umsg::Size> msg{};
    putLE32(msg.data() + umsg::Pid, static_cast<uint32_t>(::getpid()));
    msg[umsg::Command] = command;
    putShortStr(msg.data() + umsg::Text, umsg::TextMax, utf8ToCp1250(text));
    TBWShareMemClient client(kUpdateChannelSize, kUpdateChannelName);
    client.WaitTime = UpdateCommandWaitTime(command);
    if (!client.Transact(msg.data(), umsg::Size)) return false;
    answer.Value = getLE32(msg.data() + umsg::Value);
    answer.Result = msg[umsg::Result];
    answer.Text = cp1250ToUtf8(getShortStr(msg.data() + umsg::Text, umsg::TextMax));
    return true;
  };
}

bool HasAutoSwitch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() != 5 || (a[0] != '/' && a[0] != '-')) continue;
    std::string rest = a.substr(1);
    std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::toupper(c); });
    if (rest == "AUTO") return true;
  }
  return false;
}

namespace {

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), s.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

std::string VersionOf(const std::string& path) {
  std::string v;
  if (EndsWithNoCase(path, ".dat")) {
    v = GetDatFileVersion(path);
  } else if (auto note = ReadVersionNote(path)) {
    v = note->fileVersion;
  }
  return v.empty() ? "-" : v;
}

// The regular files of a folder, sorted by name (the order a listing of an NTFS folder gives).
std::vector<std::string> FilesOf(const std::string& dir, const char* suffix = nullptr) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    std::string n = it->path().filename().string();
    if (suffix && !EndsWithNoCase(n, suffix)) continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

std::string WithSlash(std::string d) {
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return -1;
  auto s = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(s);
}

std::unique_ptr<TKsCustomAppSettings> OpenSettings(int edition, SysTime now) {
  if (edition == 1) return std::make_unique<TKsHmSettings>(std::string(), now);
  return std::make_unique<TKsCustomAppSettings>(std::string(), now);
}

std::string TimeStamp(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

// The day of a moment (whole days of the local date-time number).
int DayOf(SysTime t) { return static_cast<int>(std::floor(toDateTime(t))); }

} // namespace

TNameValueList FileVersionParams(const std::string& appDir, const std::string& exeDir, const std::string& dbDir) {
  TNameValueList out;
  const std::string app = WithSlash(appDir), exe = WithSlash(exeDir), db = WithSlash(dbDir);
  for (const auto& n : FilesOf(app)) out.emplace_back(n, VersionOf(app + n));
  // An installed system keeps its programs apart from its data.
  if (!SameFolder(app, exe))
    for (const auto& n : FilesOf(exe)) out.emplace_back(n, VersionOf(exe + n));
  static const std::pair<const char*, const char*> kSystemFiles[] = {
      {"kslsp.dll", "libkslsp.so"},   {"KsSrv.dll", "libksengine.so"}, {"KsSrv.exe", "kssrv"},
      {"KsSetup.dll", "libkssetup.so"}, {"KslsI.dll", "libkslsi.so"},  {"kssacl.exe", nullptr},
      {"SvComSvc.dll", nullptr}};
  for (const auto& [name, local] : kSystemFiles) out.emplace_back(name, local ? VersionOf(exe + local) : "-");
  for (const auto& n : FilesOf(db, ".dat")) out.emplace_back(n, VersionOf(db + n));
  return out;
}

TKsUpdater::TKsUpdater(bool autoMode, TKsUpdaterEnv env)
    : auto_(autoMode), env_(std::move(env)), edition_(env_.Edition >= 0 ? env_.Edition : GetEdition()),
      http_(std::make_unique<TBWHttpUpdate2>()) {
  if (!env_.Send) env_.Send = DefaultUpdateChannelSender();
  TBWHttpUpdate2& h = *http_;
  h.MaxRetries = 3;
  h.ResumeFiles = true;
  h.ShowProxyUserForm = !auto_ && static_cast<bool>(env_.ProxyPrompt);
  h.ProxyPrompt = env_.ProxyPrompt;
  h.LogOptions = kAllLogOptions & ~(updLogAppendDateTime | updLogStdCmdMsg);
  h.AppName = "ksupdate";
  h.AppVersionFromResource = true;
  h.UnzipFiles = true;
  h.ParamsOptions = updSendAppName | updSendAppVersion | updProductVersion | updSendCpuInfo | updSendWinVer | updSendSysDate;
  h.CmdDelimiter = ' ';
  h.HandleStdCmd = true;
  h.XorSendStr = true;
  h.FilesToRecvDir = UpdateDir();
  h.UnzipDir = UpdateDir();
  h.CaFile = env_.CaFile.empty() ? InstallationSetting("UpdateCaFile", "") : env_.CaFile;
  h.WaitHook = env_.WaitHook;
  h.Now = env_.Now;
  // Whatever the program's umask, the service and the group work with what is written here.
  h.CreateModes = [](const std::string&) { return std::make_pair(mode_t(0660), mode_t(02770)); };
  AttachEvents();
}

bool TKsUpdater::IsDue() const {
  auto s = OpenSettings(edition_, env_.Now());
  if (!s->UpdateEnabled) return false;
  return toDateTime(env_.Now()) - s->UpdateLastDate >= s->UpdatePeriod;
}

void TKsUpdater::Abort() { http_->Abort(); }

void TKsUpdater::Log(const std::string& message) {
  std::string line = TimeStamp(env_.Now()) + " " + message;
  lines_.push_back(line);
  WriteLogFile();
  if (env_.OnLog) env_.OnLog(line, message);
}

void TKsUpdater::WriteLogFile() {
  std::string bytes;
  for (const auto& l : lines_) bytes += utf8ToCp1250(l) + "\r\n";
  const std::string path = UpdateDir() + kUpdLogFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return; // the log on screen and in the journal still has the line
  ::fchmod(fd, 0660);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool TKsUpdater::Exchange(uint8_t command, const std::string& text, TUpdAnswer& answer) {
  answer = {};
  if (env_.Send(command, text, answer)) return true;
  Log(kUpdNoService);
  return false;
}

void TKsUpdater::AttachEvents() {
  TBWHttpUpdate2& h = *http_;
  auto progress = [this](int p) {
    if (env_.OnProgress) env_.OnProgress(std::clamp(p, 0, 100));
  };
  h.OnAddToLog = [this](TBWHttpUpdate2&, const std::string& m) { Log(m); };
  h.OnDownloadBegin = [progress](TBWWinHttp&) { progress(0); };
  h.OnDownloadProgress = [progress](TBWWinHttp&, int64_t, int pct) { progress(pct); };
  h.OnUploadProgress = [progress](TBWWinHttp&, int pct) { progress(pct); };
  h.OnUnzipProgress = [progress](TBWHttpUpdate2&, int pct) { progress(pct); };
  h.OnUnzipDone = [](TBWHttpUpdate2&, const std::string& archive) {
    std::error_code ec;
    fs::remove(archive, ec);
  };
  auto message = [this](bool isError, const std::string& text) {
    Log(text);
    if (env_.OnScriptMessage) env_.OnScriptMessage(isError, text);
  };
  h.OnStdCmd_Msg = [message](TBWHttpUpdate2&, bool&, const std::string& t) { message(false, t); };
  h.OnStdCmd_Error = [message](TBWHttpUpdate2&, bool&, const std::string& t) { message(true, t); };
  h.OnCmd = [this](TBWHttpUpdate2&, bool& handled, bool&, const std::string& cmd, const std::vector<std::string>& params,
                   const std::string&) {
    std::string text = cmd;
    for (const auto& p : params) text += "\r\n" + p;
    TUpdAnswer a;
    handled = Exchange(6, text, a) && a.Result == 1;
  };
  h.OnStdCmd_SendFile = [this](TBWHttpUpdate2& u, bool&, const std::string&, const std::string&) {
    for (int i = 0; i < dataFileCount_; ++i) {
      std::string path = UpdateDir() + "ufile" + std::to_string(i);
      if (FileSize(path) > 0) u.HttpFilesToSend.emplace_back("ufile" + std::to_string(i), path);
    }
    std::string report = TKsActivityReport::FileName();
    if (FileSize(report) >= 0) u.HttpFilesToSend.emplace_back("report.txt", report);
  };
  h.OnStdCmd_SendFileResult = [this](TBWHttpUpdate2&, bool ok) { sendFileResult_ = ok; };
  h.OnProxyUserDataChanged = [this](TBWWinHttp& w) {
    auto s = OpenSettings(edition_, env_.Now());
    s->ProxyUserName = w.ProxyUserName();
    s->ProxyPassword = w.ProxyPassword();
    s->SaveProperty("ProxyUserName");
    s->SaveProperty("ProxyPassword");
  };
}

TNameValueList TKsUpdater::BuildParams() {
  auto s = OpenSettings(edition_, env_.Now());
  TNameValueList p;
  p.emplace_back("KsVersion", std::to_string(edition_));
  for (auto& e : FileVersionParams(AppDir(), ExeDir(), DbDir())) p.push_back(std::move(e));
  p.emplace_back("SWITCH_AUTOUPDATE", auto_ ? "1" : "0");
  p.emplace_back("infomsgslastfile", s->InfoMsgsLastFile);
  p.emplace_back("infomsgs", s->InfoMsgsEnabled ? "1" : "0");
  return p;
}

TUpdRunResult TKsUpdater::Finish(TUpdRunResult r, const char* message) {
  if (message) Log(message);
  running_ = installing_ = false;
  if (env_.OnAbortEnabled) env_.OnAbortEnabled(true);
  return r;
}

TUpdRunResult TKsUpdater::Run() {
  TBWHttpUpdate2& h = *http_;
  running_ = true;
  sendFileResult_ = false;
  dataFileCount_ = 0;
  if (env_.OnProgress) env_.OnProgress(0);
  // 1-2. The weekly report is built anew for every run.
  Log(kUpdPreparing);
  const SysTime now = env_.Now();
  try {
    TKsActivityReport report(DayOf(now));
    report.Edition = edition_;
    report.Build();
  } catch (const std::exception& e) {
    Log(e.what());
  }
  // 3. Proxy.
  {
    auto s = OpenSettings(edition_, now);
    h.SetProxy(s->ProxyEnabled, s->ProxyServer, s->ProxyPassword, s->ProxyUserName, s->ProxyPort);
  }
  // 4. Params.
  h.Params = BuildParams();
  // 5. May the update start.
  TUpdAnswer a;
  if (!Exchange(1, {}, a)) return Finish(TUpdRunResult::Failed, kUpdFailed1);
  if (a.Result != 1) {
    if (!a.Text.empty()) Log(a.Text);
    return Finish(TUpdRunResult::Failed, kUpdFailed1);
  }
  // 6. The data files.
  if (!Exchange(2, {}, a) || a.Result != 1) return Finish(TUpdRunResult::Failed, kUpdFailed2);
  dataFileCount_ = static_cast<int>(std::min<uint32_t>(a.Value, 16));
  int64_t total = 0;
  for (int i = 0; i < dataFileCount_; ++i) {
    std::string name = "ufile" + std::to_string(i);
    int64_t size = FileSize(UpdateDir() + name);
    if (size < 0) continue;
    h.Params.emplace_back(name, std::to_string(size));
    total += size;
  }
  h.Params.emplace_back("ufilessize", std::to_string(total));
  int64_t reportSize = FileSize(TKsActivityReport::FileName());
  if (reportSize >= 0) h.Params.emplace_back("reportsize", std::to_string(reportSize));
  // 7.
  std::error_code ec;
  fs::remove(UpdateDir() + "update.in", ec);
  fs::remove(UpdateDir() + "update.lst", ec);
  // 8-10. The protocol.
  bool ok = h.RunUpdate(env_.UpdateUrl.empty() ? UpdateServerUrl() : env_.UpdateUrl);
  if (sendFileResult_) Exchange(3, {}, a);
  if (!ok) return Finish(TUpdRunResult::Failed, nullptr);
  // 11. The week of the report is done.
  if (edition_ == 1) {
    TKsActivityReport report(DayOf(now));
    report.Edition = edition_;
    report.Mark();
  }
  // 12.
  if (h.FilesReceived().empty()) {
    Exchange(7, {}, a);
    return Finish(TUpdRunResult::Success, kUpdSuccess);
  }
  // 13. The service installs.
  {
    std::string list;
    for (const auto& f : h.FilesReceived()) list += utf8ToCp1250(f) + "\r\n";
    const std::string path = UpdateDir() + "update.lst";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ::fchmod(fd, 0660);
      [[maybe_unused]] auto n = ::write(fd, list.data(), list.size());
      ::close(fd);
    }
  }
  Log(kUpdInstalling);
  bool installed = false, restart = false;
  if (Exchange(4, {}, a) && a.Result == 1) {
    installing_ = true;
    if (env_.OnAbortEnabled) env_.OnAbortEnabled(false);
    bool answered = true;
    for (;;) {
      answered = Exchange(5, {}, a);
      if (!answered) break;
      if (!a.Text.empty()) Log(a.Text);
      if (env_.OnProgress) env_.OnProgress(static_cast<int>(std::min<uint32_t>(a.Value, 100)));
      if (a.Value >= 100) break;
      if (env_.WaitHook)
        env_.WaitHook(std::chrono::milliseconds(200));
      else
        ::usleep(200 * 1000);
    }
    if (answered && a.Result == 1) {
      installed = true;
      TUpdAnswer end;
      if (Exchange(7, {}, end)) restart = end.Value == 1;
    }
  }
  // 14-15.
  if (!installed) return Finish(TUpdRunResult::Failed, kUpdFailed3);
  if (restart) return Finish(TUpdRunResult::Restart, kUpdRestart);
  return Finish(TUpdRunResult::Success, kUpdSuccess);
}

} // namespace ks
