// The console's decisions, apart from its windows: rights at start-up, the
// parent's login and credentials, password recovery, opening addresses and help,
// the progress window's arithmetic, skin colours and settings writes. Every
// outside party (the service, the program starter, the message box) comes in
// through a narrow interface, so tests drive each decision with fakes.
#pragma once

#include "Common/KsError.h"
#include "Common/uAppSettings.h"
#include "Common/uSrvCommands.h"
#include "Common/uUser.h"
#include "platform/Launcher.h"
#include "platform/Sessions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ksui {
class TMessageSink;
}

namespace ks::console {

// ---------------------------------------------------------------- errors

using ks::EInternalError;
std::string InternalErrorText(const std::string& id, const std::string& text);

// A file the console could not write: "Nie można zapisać pliku %s: %s".
class EWriteError : public EKsError {
public:
  EWriteError(const std::string& file, const std::string& reason);
};
std::string WriteErrorText(const std::string& file, const std::string& reason);

// ---------------------------------------------------------------- service commands

// The console's side of the command channel: one exchange, 5000 ms.
class TCommandSender {
public:
  virtual ~TCommandSender() = default;
  // Sends msg and gives the service's result (the failed-exchange result when
  // the service did not answer).
  virtual int32_t Send(TServiceCommand& msg) = 0;
};

// The real channel.
class TServiceCommandSender : public TCommandSender {
public:
  int32_t Send(TServiceCommand& msg) override;
};

// Command 1: the parent becomes the session's profile.
int32_t SendLoginParent(TCommandSender& s, const std::string& name, const std::string& password);
// Command 4: reload the configuration (no name, no password).
int32_t SendReload(TCommandSender& s);
// Command 5: 1 when the session's active profile is the parent.
int32_t SendIsParent(TCommandSender& s);
// Command 10: start `program` (no parameters) in the sender's session.
int32_t SendRunProgram(TCommandSender& s, const std::string& program);

// ---------------------------------------------------------------- rights

// Whether this process may write `path` (effective ids, faccessat AT_EACCESS);
// for a missing file, whether it may create it in its folder.
bool CanWritePath(const std::string& path);
using TWriteCheck = std::function<bool(const std::string& path)>;

// What the console must be able to write: users.dat, the settings file and LogDir.
struct TRightsPaths {
  std::string UsersFile, SettingsFile, LogDir;
};
TRightsPaths InstallationRightsPaths();
bool HasConsoleRights(const TRightsPaths& paths, const TWriteCheck& canWrite = CanWritePath);

// The switch RUNBYSVC with a slash or a hyphen, in any letter case.
bool HasRunBySvcSwitch(const std::vector<std::string>& args);

inline const char* const kStartFailedText =
    "Uruchomienie aplikacji nie powiodło się. Sprawdź czy serwis systemowy Kestrina jest uruchomiony!";
inline const char* const kNoRightsCaption = "Kestrin - Błąd";
std::string NoRightsText(const std::string& exePath);

struct TRightsOutcome {
  bool Proceed = true;  // the console runs on
  int ExitCode = 0;     // when it does not
  enum class Box { None, StartFailed, NoRights } Shown = Box::None;
};
// Step 1 of the start: with rights, on; without them and without RUNBYSVC, ask
// the service to start the console with rights (command 10) and end; without
// them but started by the service, say so and end. Boxes go to `sink`.
TRightsOutcome DecideRights(bool hasRights, bool runBySvc, const std::string& exePath, TCommandSender& sender,
                            ksui::TMessageSink& sink);

// ---------------------------------------------------------------- starting programs

// Starts the parent's helpers (kshelper, ksinfomsgs, xdg-email) in the console's
// session as that session's user.
class TProgramStarter {
public:
  virtual ~TProgramStarter() = default;
  virtual bool Start(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts and waits up to `limit` for the end: the exit status, or nullopt when
  // the program could not start, or did not end in time.
  virtual std::optional<int> StartAndWait(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    (void)program;
    (void)args;
    (void)limit;
    return std::nullopt;
  }
};

// The console's session: a console running as root was started by the service
// for a user's session and takes the one named by XDG_SESSION_ID; otherwise
// the session of the own process.
std::optional<SessionId> ConsoleSession(SessionProvider& sessions, bool runsAsRoot,
                                        const std::function<const char*(const char*)>& getEnv);

class TSessionStarter : public TProgramStarter {
public:
  TSessionStarter(SessionProvider& sessions, Launcher& launcher, bool runsAsRoot,
                  std::function<const char*(const char*)> getEnv);
  // The start the console would make, without making it (nullopt: no session).
  std::optional<LaunchPlan> Plan(const std::string& program, const std::vector<std::string>& args);
  bool Start(const std::string& program, const std::vector<std::string>& args) override;
  std::optional<int> StartAndWait(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) override;
  // Where a missing program or failed start is told (one line each).
  std::function<void(const std::string&)> Log;

private:
  SessionProvider& sessions_;
  Launcher& launcher_;
  bool root_;
  std::function<const char*(const char*)> getEnv_;
};

// ---------------------------------------------------------------- the parent's credentials

// The parent's name and typed password, in memory only: never logged or
// written, wiped when replaced and at exit. Empty after an emergency login.
class TParentCredentials {
public:
  TParentCredentials() = default;
  ~TParentCredentials();
  TParentCredentials(const TParentCredentials&) = delete;
  TParentCredentials& operator=(const TParentCredentials&) = delete;

  void Set(const std::string& name, const std::string& password);
  void Clear();
  bool Has() const { return has_; }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

private:
  std::string name_, password_;
  bool has_ = false;
};

inline const char* const kNeedNewPasswordText = "Aby wykonać tę operację, ustaw nowe hasło rodzica w opcjach programu.";

// Commands 1 and 9 carry the typed password: without one (after an emergency
// login) the parent is told to set a new password and nothing is sent.
// The result of command 1, or nullopt when it was not sent.
std::optional<int32_t> SendLoginParentWith(TCommandSender& s, const TParentCredentials& creds, ksui::TMessageSink& sink);

// ---------------------------------------------------------------- login and recovery

inline const char* const kNoParentText = "Błąd odczytu bazy użytkowników !";
inline const char* const kWrongPasswordText = "Hasło nieprawidłowe!";
inline const char* const kEmergencyUsedText =
    "Nie zapomnij zmienić hasła w opcjach programu - hasło awaryjne nie \r\nbędzie działało przy następnym "
    "uruchomieniu programu.";
inline const char* const kRecoveryText =
    "Hasło awaryjne może odczytać administrator komputera poleceniem: sudo ksctl users emergency-password";
inline constexpr int kPasswordMaxLength = 31;

enum class TLoginCheck { Password, Emergency, Wrong };

class TLoginLogic {
public:
  TLoginLogic(TKsUserFile& users, TParentCredentials& creds) : users_(users), creds_(creds) {}
  // The parent's name; nullopt when the database holds no parent.
  std::optional<std::string> ParentName() const;
  // The checks in their order; each failed one costs the database's delay. Reads
  // only, so it may run on a worker thread.
  TLoginCheck Check(const std::string& typed) const;
  // Applies an accepted check on the GUI thread: a password login keeps the
  // credentials; an emergency login clears the one-time password, saves the
  // database (EWriteError when it cannot) and keeps none.
  void Accept(TLoginCheck how, const std::string& typed);

private:
  TKsUserFile& users_;
  TParentCredentials& creds_;
};

// Gives the parent an emergency password when it has none, saved before any
// dialog shows; true when one was made. EWriteError when the save failed (the
// parent is then left without one, as before).
bool EnsureEmergencyPassword(TKsUserFile& users);

// Saves the database; a write failure (reported through the file's error
// callback) becomes EWriteError instead of the fatal path, and the old file stays.
void SaveUsers(TKsUserFile& users);

// ---------------------------------------------------------------- addresses and help

// The address to open, or nullopt when it must not be opened: only http and
// https (no scheme gets "http://"), and a double quote, CR or LF percent-encoded
// so that the helper's cutting keeps the whole address.
std::optional<std::string> OpenableAddress(const std::string& address);

inline const char* const kFilterOnText =
    "Aktualnie Kestrin ma włączony filtr - strona zostanie zablokowana. Czy chcesz zalogować rodzica?";

// Help and addresses through kshelper in the console's session.
class THelpLauncher {
public:
  THelpLauncher(TProgramStarter& starter, std::string exeDir) : starter_(starter), exeDir_(std::move(exeDir)) {}
  ~THelpLauncher(); // CloseHelp()
  bool ShowHelp(const std::string& topic);
  // False when the address is refused or the helper cannot start.
  bool ShowUrl(const std::string& address);
  void CloseHelp();
  bool HelpStarted() const { return started_; }
  std::string HelperPath() const { return exeDir_ + "kshelper"; }

private:
  TProgramStarter& starter_;
  std::string exeDir_;
  bool started_ = false;
};

// Opens a forbidden site from the logs or the lists: when the session's profile
// is not the parent, asks whether to log the parent in (command 1), then opens.
// `processEvents` runs ten times before and ten times after the request.
bool OpenForbiddenUrl(const std::string& address, TCommandSender& sender, ksui::TMessageSink& sink,
                      const TParentCredentials& creds, THelpLauncher& help,
                      const std::function<void()>& processEvents);

// ---------------------------------------------------------------- progress window

// Geometry of the progress window's gauges, in pixels from the window's top.
struct TProgressGeometry {
  int Gauge1Top = 0, Gauge2Top = 0, GaugeHeight = 0;
};
// The window's height for kind 0, 1 or 2; EInternalError KJN78 for others.
int ProgressHeight(int kind, const TProgressGeometry& g);
// The gauge position 0..100 of a fraction; EInternalError KJV37 outside 0..1.
int ProgressPercent(double fraction);
// Item i of n: i / max(n, i), the divisor 1 when that is 0.
double ItemFraction(int i, int n);

// ---------------------------------------------------------------- skins and colours

enum TColorType : int { ctFace = 0, ctInside = 1, ctFrame = 2, ctHighlight = 3 };

struct TRgb {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const TRgb&) const = default;
};
// "$BBGGRR" (blue, green, red); nullopt when it is not that form.
std::optional<TRgb> ParseDelphiColor(const std::string& text);
std::string SkinName(int skin);          // "skXPSteel" ...; empty out of range
std::string SkinCaption(int skin);       // "Metalowa XP" ...
std::string ColorTypeName(TColorType t); // "ctFace" ...
// The colour table as name=value lines.
const std::string& SkinColorsText();
// The colour of a skin; a missing key gives $00FF00.
TRgb SkinColor(int skin, TColorType t, const std::string& table = SkinColorsText());

// Writes the skin choice alone, so keys that other programs wrote meanwhile stay
// (EWriteError when the file cannot be written; the setting keeps its old value then).
void SaveSkin(TKsHmSettings& settings, TSkin skin);
// Writes one changed key of the long-lived settings object.
void SaveSetting(TKsHmSettings& settings, const std::string& propName);

// The simple-mode child: GetFirstChild's id with fewer than three records, else -1.
int32_t SimpleModeChildId(const TKsUserFile& users);

} // namespace ks::console
