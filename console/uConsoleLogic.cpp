/*
 * Holds the console's logic that does not depend on widgets. It formats error texts and builds
 * service commands sent through a TCommandSender. It checks write rights and decides whether to
 * ask the service for a copy that has them. It finds the console's session and starts helpers as
 * that session's user through TSessionStarter. TLoginLogic checks typed passwords, fills
 * TParentCredentials for later login commands, and clears a used emergency password through
 * SaveUsers. SaveUsers turns error callbacks into EWriteError; its callers restore the in-memory
 * record when it throws. Help and address display go through THelpLauncher, and there are also
 * progress geometry and skin colour lookups.
 */
#include "console/uConsoleLogic.h"

#include "Common/uKsCommon.h"
#include "ui/uMessageSink.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace ks::console {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Fills the first two "%s" in order with a and b. The second search starts after the inserted a,
// so a "%s" inside a is not replaced. "x %s y %s" with "1","2" gives "x 1 y 2"; with only one
// placeholder, b is dropped.
std::string Format2(const char* fmt, const std::string& a, const std::string& b) {
  std::string out = fmt;
  size_t p = out.find("%s");
  if (p != std::string::npos) {
    out.replace(p, 2, a);
    p = out.find("%s", p + a.size());
    if (p != std::string::npos) out.replace(p, 2, b);
  }
  return out;
}

void Wipe(std::string& s) {
  // explicit_bzero zeroes the characters in place and is not dropped as a dead store; clear then
  // sets the length to 0.
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

} // namespace

// ---------------------------------------------------------------- errors

std::string InternalErrorText(const std::string& id, const std::string& text) {
  return Format2("Internal Error with ID: %s and message: %s", id, text);
}

std::string WriteErrorText(const std::string& file, const std::string& reason) {
  return Format2("Nie można zapisać pliku %s: %s", file, reason);
}

EWriteError::EWriteError(const std::string& file, const std::string& reason)
    : EKsError(WriteErrorText(file, reason)) {}

// ---------------------------------------------------------------- service commands

int32_t TServiceCommandSender::Send(TServiceCommand& msg) { return SendServiceCommand(msg, kConsoleCommandWait); }

int32_t SendLoginParent(TCommandSender& s, const std::string& name, const std::string& password) {
  TServiceCommand msg(scLoginParent);
  msg.SetName(name);
  msg.SetPassword(password);
  int32_t r = s.Send(msg);
  // The command buffer held the name and password; it is zeroed once the reply is back, before msg
  // leaves scope.
  msg.Bytes.fill(0);
  return r;
}

int32_t SendReload(TCommandSender& s) {
  TServiceCommand msg(scReload);
  return s.Send(msg);
}

int32_t SendIsParent(TCommandSender& s) {
  TServiceCommand msg(scIsParent);
  return s.Send(msg);
}

int32_t SendRunProgram(TCommandSender& s, const std::string& program) {
  TServiceCommand msg(scRunProgram);
  // A program that SetProgram refuses is never sent; the caller gets this command's failure result
  // instead.
  if (!msg.SetProgram(program, "")) return FailedCommandResult(scRunProgram);
  return s.Send(msg);
}

// ---------------------------------------------------------------- rights

bool CanWritePath(const std::string& path) {
  if (path.empty()) return false;
  // AT_EACCESS checks with the effective ids, which are the rights the console really writes with.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  // Any error other than a missing path counts as not writable.
  if (errno != ENOENT) return false;
  // A missing file: whether it can be made in its folder.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Trailing slashes are cut first, because "/a/b/" would otherwise have parent "/a/b" rather than
  // "/a". A lone "/" is kept.
  std::filesystem::path dir = std::filesystem::path(trimmed).parent_path();
  if (dir.empty()) dir = ".";
  // Creating an entry needs write and search rights on the folder. A bare file name checks the
  // current folder.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

TRightsPaths InstallationRightsPaths() { return {DbDir() + "users.dat", DefaultSettingsFileName(), LogDir()}; }

bool HasConsoleRights(const TRightsPaths& paths, const TWriteCheck& canWrite) {
  // All three paths must be writable, and the check stops at the first failure.
  return canWrite(paths.UsersFile) && canWrite(paths.SettingsFile) && canWrite(paths.LogDir);
}

bool HasRunBySvcSwitch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Only nine-character arguments are considered: '/' or '-' plus eight letters compared in
    // upper case, so "-runbysvc" and "/RunBySvc" both match.
    if (a.size() != 9 || (a[0] != '/' && a[0] != '-')) continue;
    std::string rest = a.substr(1);
    std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::toupper(c); });
    if (rest == "RUNBYSVC") return true;
  }
  return false;
}

std::string NoRightsText(const std::string& exePath) { return "Program: " + exePath + " Brak uprawnień systemowych"; }

TRightsOutcome DecideRights(bool hasRights, bool runBySvc, const std::string& exePath, TCommandSender& sender,
                            ksui::TMessageSink& sink) {
  TRightsOutcome out;
  // With rights the default-constructed outcome is returned unchanged.
  if (hasRights) return out;
  out.Proceed = false;
  if (runBySvc) {
    // The service started this copy and it still cannot write: nothing more to try.
    out.ExitCode = 1;
    out.Shown = TRightsOutcome::Box::NoRights;
    ksui::TMessage m;
    m.kind = ksui::TMsgKind::Error;
    m.caption = Q(kNoRightsCaption);
    m.text = Q(NoRightsText(exePath));
    sink.ask(m);
    return out;
  }
  // When the service answers 1, no box is shown and Proceed stays false, so this copy ends while
  // the service's copy takes over.
  if (SendRunProgram(sender, exePath) == 1) return out; // the service starts the copy with rights
  out.ExitCode = 1;
  out.Shown = TRightsOutcome::Box::StartFailed;
  // If the service could not start a copy, an error box is shown and the exit code is 1.
  sink.error(Q(kStartFailedText));
  return out;
}

// ---------------------------------------------------------------- starting programs

std::optional<SessionId> ConsoleSession(SessionProvider& sessions, bool runsAsRoot,
                                        const std::function<const char*(const char*)>& getEnv) {
  if (runsAsRoot) {
    // Only root could have given a root process this variable: the service set it
    // for the session it started the console in.
    const char* name = getEnv ? getEnv("XDG_SESSION_ID") : nullptr;
    if (name && *name) {
      SessionId id = SessionIdFromName(name);
      // The name must map to a session the provider still knows; otherwise the process's own
      // session is used.
      if (id && sessions.Find(id)) return id;
    }
  }
  // Also used when not running as root or when no environment getter was given.
  return sessions.SessionOfProcess(::getpid());
}

TSessionStarter::TSessionStarter(SessionProvider& sessions, Launcher& launcher, bool runsAsRoot,
                                 std::function<const char*(const char*)> getEnv)
    : sessions_(sessions), launcher_(launcher), root_(runsAsRoot), getEnv_(std::move(getEnv)) {}

std::optional<LaunchPlan> TSessionStarter::Plan(const std::string& program, const std::vector<std::string>& args) {
  auto sid = ConsoleSession(sessions_, root_, getEnv_);
  if (!sid) return std::nullopt;
  auto info = sessions_.Find(*sid);
  std::vector<std::string> env;
  // The leader's environment is read only for a positive leader pid; otherwise the plan gets an
  // empty environment.
  if (info && info->leader > 0) env = ReadProcessEnvironment(info->leader);
  return PlanLaunch(LaunchRequest{program, args, *sid, RunAs::SessionUser}, info, env);
}

bool TSessionStarter::Start(const std::string& program, const std::vector<std::string>& args) {
  // Log is optional: each failure writes a line only when it is set.
  auto log = [&](const std::string& line) {
    if (Log) Log(line);
  };
  // access checks with the real ids and runs before the session lookup, so a missing or
  // non-executable program is logged with its errno text.
  if (::access(program.c_str(), X_OK) != 0) {
    log("kestrin: cannot start " + program + ": " + std::strerror(errno));
    return false;
  }
  auto sid = ConsoleSession(sessions_, root_, getEnv_);
  if (!sid) {
    log("kestrin: cannot start " + program + ": no session of the console");
    return false;
  }
  // As the session's user, never with the console's own rights.
  if (!launcher_.Start(LaunchRequest{program, args, *sid, RunAs::SessionUser})) {
    log("kestrin: cannot start " + program);
    return false;
  }
  return true;
}

std::optional<int> TSessionStarter::StartAndWait(const std::string& program, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit) {
  if (::access(program.c_str(), X_OK) != 0) {
    if (Log) Log("kestrin: cannot start " + program + ": " + std::strerror(errno));
    return std::nullopt;
  }
  auto sid = ConsoleSession(sessions_, root_, getEnv_);
  if (!sid) {
    if (Log) Log("kestrin: cannot start " + program + ": no session of the console");
    return std::nullopt;
  }
  auto status = launcher_.StartAndWait(LaunchRequest{program, args, *sid, RunAs::SessionUser}, limit);
  // An empty status from the launcher is passed through after logging.
  if (!status && Log) Log("kestrin: " + program + " gave no exit status");
  return status;
}

// ---------------------------------------------------------------- the parent's credentials

TParentCredentials::~TParentCredentials() { Clear(); }

void TParentCredentials::Set(const std::string& name, const std::string& password) {
  // The old name and password are wiped before the new ones are copied in.
  Clear();
  name_ = name;
  password_ = password;
  has_ = true;
}

void TParentCredentials::Clear() {
  Wipe(name_);
  Wipe(password_);
  has_ = false;
}

std::optional<int32_t> SendLoginParentWith(TCommandSender& s, const TParentCredentials& creds,
                                           ksui::TMessageSink& sink) {
  // Without stored credentials (no password login yet, or cleared after an emergency login) the
  // parent is warned and nothing is sent.
  if (!creds.Has()) {
    sink.warning(Q(kNeedNewPasswordText));
    return std::nullopt;
  }
  return SendLoginParent(s, creds.Name(), creds.Password());
}

// ---------------------------------------------------------------- login and recovery

std::optional<std::string> TLoginLogic::ParentName() const {
  if (TKsUser* p = users_.GetParent()) return p->GetName();
  return std::nullopt;
}

TLoginCheck TLoginLogic::Check(const std::string& typed) const {
  TKsUser* p = users_.GetParent();
  // A file with no parent account treats every input as wrong.
  if (!p) return TLoginCheck::Wrong;
  // The regular password is tried first, so a string matching both logs in normally and leaves the
  // emergency password in place.
  if (p->CheckPassword(typed)) return TLoginCheck::Password;
  if (p->CheckEmergencyPassword(typed)) return TLoginCheck::Emergency;
  return TLoginCheck::Wrong;
}

void TLoginLogic::Accept(TLoginCheck how, const std::string& typed) {
  TKsUser* p = users_.GetParent();
  if (!p || how == TLoginCheck::Wrong) return;
  if (how == TLoginCheck::Password) {
    // The typed password is kept for later login commands sent through SendLoginParentWith.
    creds_.Set(p->GetName(), typed);
    return;
  }
  // One time only: cleared and saved before the parent goes on.
  TUserRecord before = p->Record;
  // The whole record is copied first, so a failed save restores it exactly before the error is
  // rethrown.
  p->SetEmergencyPassword("");
  try {
    SaveUsers(users_);
  } catch (...) {
    p->Record = before;
    throw;
  }
  // An emergency login keeps no credentials, so later login commands only warn.
  creds_.Clear();
}

void SaveUsers(TKsUserFile& users) {
  std::string failure;
  // The caller's handlers are saved here and put back after SaveAll, so they do not see this
  // save's errors; ErrorProc is null during the save.
  auto previous = users.OnError;
  auto previousProc = users.ErrorProc;
  users.OnError = [&](TBWSecureFile*, const std::string& msg) {
    // Only the first reported message is kept.
    if (failure.empty()) failure = msg;
  };
  users.ErrorProc = nullptr;
  try {
    users.SaveAll();
  } catch (const std::exception& e) {
    // An exception counts only when no callback message came first.
    if (failure.empty()) failure = e.what();
  }
  users.OnError = previous;
  users.ErrorProc = previousProc;
  if (failure.empty()) return;
  const std::string tag = "Write Error: ";
  size_t at = failure.find(tag);
  // Only the text after the tag is used: "x Write Error: disk full" gives "disk full". Text
  // without the tag is used whole.
  throw EWriteError(users.FileName(), at == std::string::npos ? failure : failure.substr(at + tag.size()));
}

bool EnsureEmergencyPassword(TKsUserFile& users) {
  TKsUser* p = users.GetParent();
  // Returns false and changes nothing when there is no parent or the parent already has an
  // emergency password.
  if (!p || !p->GetEmergencyPassword().empty()) return false;
  std::string fresh = NewEmergencyPassword();
  TUserRecord before = p->Record;
  p->SetEmergencyPassword(fresh);
  // The local copy is zeroed as soon as it is in the record.
  Wipe(fresh);
  try {
    SaveUsers(users);
  } catch (...) {
    p->Record = before;
    throw;
  }
  // True only when a new password was set and saved.
  return true;
}

// ---------------------------------------------------------------- addresses and help

std::optional<std::string> OpenableAddress(const std::string& address) {
  // Only spaces and tabs are trimmed; an all-blank address gives nullopt.
  size_t b = address.find_first_not_of(" \t");
  size_t e = address.find_last_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  std::string a = address.substr(b, e - b + 1);

  // A scheme is letters, digits, "+", "-" and "." before a colon; "host:8080" is a port.
  size_t colon = a.find(':');
  bool hasScheme = false;
  // A scheme must start with a letter and end before the first colon.
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(a[0]))) {
    hasScheme = std::all_of(a.begin(), a.begin() + static_cast<long>(colon), [](unsigned char c) {
      return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
    if (hasScheme && colon + 1 < a.size() && std::isdigit(static_cast<unsigned char>(a[colon + 1])))
      hasScheme = false;
  }
  if (hasScheme) {
    std::string scheme = a.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (a.compare(colon, 3, "://") != 0 || a.size() == colon + 3) return std::nullopt;
  } else {
    a = (a.rfind("//", 0) == 0 ? "http:" : "http://") + a;
  }

  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : a) {
    // Double quotes, control bytes and DEL become %XX in upper-case hex, e.g. an inner tab becomes
    // "%09". All other bytes, non-ASCII included, pass as they are.
    if (c == '"' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A destructor must not throw, so any failure from closing is swallowed.
THelpLauncher::~THelpLauncher() {
  try {
    CloseHelp();
  } catch (...) {
  }
}

bool THelpLauncher::ShowHelp(const std::string& topic) {
  // started_ is set even when Start fails, so CloseHelp still sends "/quit".
  started_ = true;
  return starter_.Start(HelperPath(), {"/showhelp:" + exeDir_ + "Kestrin.qch::/" + topic});
}

bool THelpLauncher::ShowUrl(const std::string& address) {
  auto a = OpenableAddress(address);
  // A refused address starts nothing and leaves started_ as it was.
  if (!a) return false;
  started_ = true;
  return starter_.Start(HelperPath(), {"/showurl:" + *a});
}

void THelpLauncher::CloseHelp() {
  // "/quit" is sent at most once per start, and its result is ignored.
  if (!started_) return;
  started_ = false;
  starter_.Start(HelperPath(), {"/quit"});
}

bool OpenForbiddenUrl(const std::string& address, TCommandSender& sender, ksui::TMessageSink& sink,
                      const TParentCredentials& creds, THelpLauncher& help,
                      const std::function<void()>& processEvents) {
  // The address is checked again inside ShowUrl, on the untrimmed text.
  if (!OpenableAddress(address)) return false;
  auto pump = [&] {
    // processEvents runs ten times around the blocking service call and helper start.
    if (processEvents)
      for (int i = 0; i < 10; ++i) processEvents();
  };
  pump();
  // An answer other than 1 means the parent is not logged in, so the parent is asked. Ok sends the
  // stored login; Cancel or a failed login still opens the address.
  if (SendIsParent(sender) != 1) {
    ksui::TMessage m;
    m.kind = ksui::TMsgKind::Information;
    m.caption = ksui::TMessageSink::kCaption;
    m.text = Q(kFilterOnText);
    m.buttons = ksui::TMsgButtons::OkCancel;
    if (sink.ask(m) == ksui::TMsgAnswer::Ok) SendLoginParentWith(sender, creds, sink);
  }
  bool ok = help.ShowUrl(address);
  pump();
  return ok;
}

// ---------------------------------------------------------------- progress window

int ProgressHeight(int kind, const TProgressGeometry& g) {
  // With GaugeHeight 20 and Gauge1Top 10, kind 0 gives 20. With Gauge2Top 50, kind 2 gives
  // 10+50+20=80.
  int half = g.GaugeHeight / 2;
  switch (kind) {
  case 0: return half + g.Gauge1Top;
  case 1: return half + g.Gauge2Top;
  case 2: return half + g.Gauge2Top + g.GaugeHeight;
  default: throw EInternalError("KJN78", "Unhandled progress type!");
  }
}

int ProgressPercent(double fraction) {
  // The negated range test also rejects NaN. 0.125 gives 12.5, which lround rounds away from zero
  // to 13.
  if (!(fraction >= 0.0 && fraction <= 1.0)) throw EInternalError("KJV37", "Wrong parameters");
  return static_cast<int>(std::lround(fraction * 100.0));
}

double ItemFraction(int i, int n) {
  // The divisor is at least i, so the result stays at or below 1 for i≥0. i=3, n=2 gives 1.0; i=0,
  // n=0 gives 0.
  int d = std::max(n, i);
  if (d == 0) d = 1;
  return static_cast<double>(i) / d;
}

// ---------------------------------------------------------------- skins and colours

std::optional<TRgb> ParseDelphiColor(const std::string& text) {
  // Accepts exactly '$' plus six hex digits, in either case.
  if (text.size() != 7 || text[0] != '$') return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 1; i < 7; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  TRgb c;
  // The first two digits go to B and the last two to R: "$123456" gives B 0x12, G 0x34, R 0x56.
  c.B = static_cast<uint8_t>(v >> 16);
  c.G = static_cast<uint8_t>(v >> 8);
  c.R = static_cast<uint8_t>(v);
  return c;
}

std::string SkinName(int skin) {
  static const char* n[] = {"skXPSteel", "skXPGreen", "skExOs"};
  // Outside 0..2 the name is empty, so SkinColor's key matches no built-in line and gives its
  // fallback.
  return skin >= 0 && skin <= 2 ? n[skin] : "";
}

std::string SkinCaption(int skin) {
  static const char* n[] = {"Metalowa XP", "Zielona XP", "Niebieska ExOs"};
  return skin >= 0 && skin <= 2 ? n[skin] : "";
}

std::string ColorTypeName(TColorType t) {
  static const char* n[] = {"ctFace", "ctInside", "ctFrame", "ctHighlight"};
  return t >= 0 && t <= 3 ? n[t] : "";
}

const std::string& SkinColorsText() {
  static const std::string table = "skXPSteel-ctFace=$EFE3E7\n"
                                   "skXPSteel-ctInside=$FFFFFF\n"
                                   "skXPSteel-ctFrame=$FF0000\n"
                                   "skXPSteel-ctHighlight=$39CBFF\n"
                                   "skXPGreen-ctFace=$84BAAD\n"
                                   "skXPGreen-ctInside=$FFFFFF\n"
                                   "skXPGreen-ctFrame=$FF0000\n"
                                   "skXPGreen-ctHighlight=$94B6FF\n"
                                   "skExOs-ctFace=$E7E7E7\n"
                                   "skExOs-ctInside=$FFFFFF\n"
                                   "skExOs-ctFrame=$FF0000\n"
                                   "skExOs-ctHighlight=$E78E5A\n";
  return table;
}

TRgb SkinColor(int skin, TColorType t, const std::string& table) {
  // Used when no line has the key or its value does not parse.
  const TRgb missing{0x00, 0xFF, 0x00};
  std::string key = SkinName(skin) + "-" + ColorTypeName(t) + "=";
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    // A trailing CR is cut so that CRLF tables parse too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line that starts with the key, e.g. "skExOs-ctFrame=", wins.
    if (line.compare(0, key.size(), key) == 0) return ParseDelphiColor(line.substr(key.size())).value_or(missing);
  }
  return missing;
}

void SaveSetting(TKsHmSettings& settings, const std::string& propName) {
  try {
    settings.SaveProperty(propName);
  } catch (const std::exception& e) {
    // Standard exceptions become EWriteError naming settings.Path; anything else passes through
    // unchanged.
    throw EWriteError(settings.Path, e.what());
  }
}

void SaveSkin(TKsHmSettings& settings, TSkin skin) {
  TSkin old = settings.Skin;
  // The new skin is set before saving and the old one put back if the save throws, so memory and
  // the saved file stay in step.
  settings.Skin = skin;
  try {
    SaveSetting(settings, "Skin");
  } catch (...) {
    settings.Skin = old;
    throw;
  }
}

int32_t SimpleModeChildId(const TKsUserFile& users) {
  // Three or more accounts give -1; otherwise the first child's id, or -1 when there is no child.
  if (users.Count() >= 3) return -1;
  TKsUser* child = users.GetFirstChild();
  return child ? child->GetId() : -1;
}

} // namespace ks::console
