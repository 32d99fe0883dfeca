/*
 * Backs the options dialog: text for site addresses, proxy ports, free space and screenshot
 * estimates, the tray's URL purge, the parent password change, and loading and saving the dialog's
 * lists. On OK, SaveOptions writes the changed URL lists, compiles them and asks the service to
 * swap them in, then saves the fixed settings keys, then writes the changed application list. A
 * failure to write a file surfaces as EWriteError naming that file, and an exception stops the
 * steps after it.
 */
#include "console/uOptionsLogic.h"

#include "Common/BWShareMem.h"
#include "Common/uKsCommon.h"
#include "Common/uTrayMessage.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "ui/uMessageSink.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ks::console {

namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }

// Only `s`'s prefix is lowercased, so `prefix` must be given in lower case.
bool StartsWithI(const std::string& s, const char* prefix) {
  std::string p(prefix);
  return s.size() >= p.size() && utf8Lower(s.substr(0, p.size())) == p;
}

// Counts code points by skipping UTF-8 continuation bytes.
size_t Utf8Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Every '.' of the formatted number becomes a comma.
std::string WithComma(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  std::string s(buf);
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

void WriteMem(const std::string& file, const std::vector<TMemEntry>& entries, size_t urlMax) {
  try {
    atomicWriteFile(file, FormatMemList(entries, urlMax));
  } catch (const std::system_error& e) {
    throw EWriteError(file, e.code().message());
  }
}

} // namespace

std::string UserSiteAddress(const std::string& url) {
  if (StartsWithI(url, "www") || StartsWithI(url, "http")) return url;
  return "www." + url;
}

int32_t ProxyPortFromText(const std::string& text) {
  std::string t = trim(text);
  // One leading minus is allowed; empty text, a lone "-", more than nine digits or any non-digit
  // gives -1.
  size_t digits = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (t.size() == digits || t.size() - digits > 9) return -1;
  for (size_t i = digits; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return -1;
  return static_cast<int32_t>(std::strtol(t.c_str(), nullptr, 10));
}

// A negative port shows as empty text.
std::string ProxyPortText(int32_t port) { return port < 0 ? std::string() : std::to_string(port); }

std::string FreeSpaceText(uint64_t freeKb) {
  std::string amount;
  // E.g. 512 gives "512 KB" and 1536 gives "1,5 MB".
  if (freeKb < 1024)
    amount = std::to_string(freeKb) + " KB";
  else if (freeKb < 1024ull * 1024)
    amount = WithComma("%.1f MB", static_cast<double>(freeKb) / 1024);
  else
    amount = WithComma("%.1f  GB", static_cast<double>(freeKb) / (1024.0 * 1024));
  return "Wolnego miejsca na dysku: " + amount;
}

std::optional<uint64_t> FreeSpaceKb(const std::string& path) {
  // An empty path means the root.
  std::filesystem::path p = path.empty() ? std::filesystem::path("/") : std::filesystem::path(path);
  std::error_code ec;
  p = std::filesystem::absolute(p, ec);
  // The screenshot folder may not exist yet: its nearest existing parent tells
  // which file system it will be on.
  while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks available to unprivileged users, multiplied by the fragment size.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 1024;
}

TScreenshotEstimate EstimateScreenshots(int percent, int width, int height, int64_t limitMb, int frequency) {
  TScreenshotEstimate e;
  const double s = percent / 100.0;
  // E.g. 50% of 1920x1080: 0.25 * 4147200 * 0.06 / 1024 = 60.75 KB; a 100 MB limit then holds 1686
  // shots, and a frequency of 1 gives 1686 / 60 = 28 hours.
  e.KbPerShot = s * (static_cast<double>(width) * height * 2) * s * 0.06 / 1024;
  // A zero or negative size or frequency leaves Count and Hours at their defaults.
  if (e.KbPerShot <= 0 || frequency <= 0) return e;
  e.Count = std::llround(static_cast<double>(limitMb) * 1024 / e.KbPerShot);
  e.Hours = std::llround(static_cast<double>(e.Count) / (60.0 / frequency));
  return e;
}

// The share of the screen's area for a side percent, e.g. 50 gives 25.
int AreaPercent(int percent) { return static_cast<int>(std::lround(percent * percent / 100.0)); }

std::string KeepHoursText(int64_t hours) {
  return "Przy wybranych ustawieniach, program zachowa zrzuty ekranu z ostatnich <b>" + std::to_string(hours) +
         " godzin";
}

std::string AreaPercentText(int percent) { return std::to_string(AreaPercent(percent)) + "% wielkości ekranu"; }

// ---------------------------------------------------------------- the tray

void TSessionTrayPurger::Purge(const std::string& url) {
  if (!session_) return;
  TBWShareMemClient client(kTrayMessageSize, TrayChannelName(*session_), *session_);
  // Without a running tray server no message is sent.
  if (!client.ServerRunning()) return;
  client.WaitTime = kTrayMessageWait;
  // The URL is converted to cp1250 and ends with a NUL byte.
  auto msg = BuildTrayMessage(tmPurgeUrl, utf8ToCp1250(url) + std::string(1, '\0'));
  client.Transact(msg.data(), kTrayMessageSize);
}

std::optional<SessionId> OwnConsoleSession() {
  auto sessions = MakeSessionProvider();
  return ConsoleSession(*sessions, ::geteuid() == 0, [](const char* n) -> const char* { return std::getenv(n); });
}

// ---------------------------------------------------------------- password

TPasswordChange ChangeParentPassword(TKsUserFile& users, TParentCredentials& creds, TCommandSender& sender,
                                     ksui::TMessageSink& sink, const std::string& first, const std::string& second) {
  // Checks run in this order, and each failure warns and returns with nothing saved.
  const std::string a = trim(first), b = trim(second);
  if (a.empty()) {
    sink.warning(Q(kPasswordEmptyText));
    return TPasswordChange::Empty;
  }
  // The minimum is counted in characters, not bytes.
  if (Utf8Length(a) < kPasswordMinLength) {
    sink.warning(Q(kPasswordShortText));
    return TPasswordChange::TooShort;
  }
  if (a != b) {
    sink.warning(Q(kPasswordDifferText));
    return TPasswordChange::Different;
  }
  TKsUser* parent = users.GetParent();
  // Reached only after the checks pass; nothing is saved then.
  if (!parent) throw EKsError(kNoParentText);
  parent->SetPassword(a);
  SaveUsers(users);
  // After an emergency login the console held no password: commands 1 and 9 work again.
  creds.Set(parent->GetName(), a);
  sink.information(Q(kPasswordChangedText));
  SendReload(sender);
  return TPasswordChange::Changed;
}

// ---------------------------------------------------------------- loading and OK

TOptionsLists LoadOptionsLists() {
  TOptionsLists l;
  l.Allowed = ReadMemList(AllowMemFileName(), kAllowUrlMax);
  l.Denied = ReadMemList(DenyMemFileName(), kDenyUrlMax);
  for (auto& r : ReadAppList(DbDir() + "app.dat"))
    if (r.Class >= 0) l.Apps.push_back(std::move(r));
  return l;
}

const std::vector<std::string>& OptionsKeys() {
  static const std::vector<std::string> keys{
      "UpdateEnabled",   "UpdateExeFiles", "AutoTimeControl", "ProxyEnabled",     "ProxyServer",
      "ProxyPort",       "ProxyUserName",  "ProxyPassword",   "ScrshotEnabled",   "ScrshotFrequency",
      "ScrshotHDSize",   "ScrshotPicSize", "AppInternetControl"};
  return keys;
}

void SaveOptions(const TOptionsLists& lists, TOptionsSaveEnv& env) {
  // Unchanged URL lists are neither written nor compiled nor sent.
  if (lists.UrlsChanged) {
    WriteMem(AllowMemFileName(), lists.Allowed, kAllowUrlMax);
    WriteMem(DenyMemFileName(), lists.Denied, kDenyUrlMax);
    std::string message;
    bool compiled = false;
    // An EWriteError passes through as it is; any other exception becomes one naming
    // uurls.dat.upd.
    try {
      compiled = CompileUserLists(env.EnginePath, message);
    } catch (const EWriteError&) {
      throw;
    } catch (const std::exception& e) {
      throw EWriteError(DbDir() + "uurls.dat.upd", e.what());
    }
    // A failed compile or missing credentials only warns, and then no command is sent.
    if (!compiled) {
      env.Sink.warning(QString::fromStdString(message));
    } else if (!env.Creds.Has()) {
      env.Sink.warning(Q(kNeedNewPasswordText));
    } else {
      TServiceCommand msg(scReplaceUserUrls);
      msg.SetName(env.Creds.Name());
      msg.SetPassword(env.Creds.Password());
      // Only a result of 1 means the service swapped the new list in.
      if (env.Sender.Send(msg) != 1) env.Sink.warning(Q(kListRefusedText));
    }
  }
  // The settings keys are saved even when a warning was shown above.
  for (const auto& key : OptionsKeys()) SaveSetting(env.Settings, key);
  if (lists.AppsChanged) {
    const std::string file = DbDir() + "app.dat";
    try {
      WriteAppList(file, lists.Apps, env.Now);
    } catch (const std::exception& e) {
      throw EWriteError(file, e.what());
    }
  }
}

} // namespace ks::console
