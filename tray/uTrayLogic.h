// The tray's decisions, apart from widgets and threads: the user menu, the
// refresh of the user-dependent state, choosing and changing users through the
// service, the tray channel's messages and the queue of notices.
#pragma once

#include "Common/uSrvCommands.h"
#include "Common/uTimeGrants.h"
#include "Common/uTrayMessage.h"
#include "Common/uUser.h"
#include "platform/Ipc.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ks {

class TScreenGrabber;

// What the tray needs from the world around it.
class TTrayServices {
public:
  virtual ~TTrayServices() = default;
  // Sends a command message to the service and waits (5000 ms); false when the
  // exchange failed. The answer replaces the message.
  virtual bool SendCommand(TServiceCommand& msg) = 0;
  // Starts a program in the tray's own session; false when it did not start.
  virtual bool Launch(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) = 0;
  virtual void Log(const std::string& line) = 0;
};

struct TTrayMenuItem {
  std::string name;    // "mmiLogin", "user:<id>", "N1", ...
  std::string caption; // "-" for a separator
  std::string hint;
  int32_t tag = 0;
  bool checked = false, enabled = true, visible = true;
  bool separator() const { return caption == "-"; }
};

struct TTrayTimer {
  bool enabled = false;
  int intervalMs = 0;
};

// The installation the tray works on.
struct TTrayPaths {
  std::string usersFile; // DbDir + "users.dat"
  std::string settingsFile; // empty: the settings' own default
  std::string exeDir, appDir, updateDir;
};

// The switch NOGETUSERID after "/" or "-", letter case ignored.
bool HasNoGetUserIdSwitch(const std::vector<std::string>& args);
// The eight cache addresses of an address text h.
std::vector<std::string> PurgeAddresses(const std::string& h);
// Sunday or Wednesday: the days the viewer is offered at start-up.
bool IsInfoMessageDay(std::chrono::system_clock::time_point now);
// The password field's rules: lower case (Polish letters too), at most 31 characters.
std::string PasswordFieldText(const std::string& typed);
inline constexpr size_t kPasswordMax = 31;

// Who may send which tray command: 1, 2 and 4 root, the command channel's
// account and the updater's account; 3 anyone.
struct TTraySenders {
  uid_t serviceUid = 0;
  std::optional<uid_t> updaterUid; // the system account "kestrin"
  bool allowed(uint8_t command, const PeerCred& peer) const;
};

// A tray message taken off the channel, to be carried out on the GUI thread.
struct TTrayAction {
  uint8_t command = 0;
  int32_t userId = -1;                // 1
  std::vector<std::string> addresses; // 3
  std::string caption, text;          // 4 (UTF-8)
  int32_t granted = 0;                // 5: minutes, -1 the half-hour, 0 refused
  TTimeRequestNote request;           // 6
};
// Checks the sender and marks the message handled (bytes 4-7 := 1). nullopt
// for a refused message, which stays unmarked.
std::optional<TTrayAction> AcceptTrayMessage(uint8_t* m, uint32_t size, const PeerCred& peer, const TTraySenders& senders);

// Notices waiting to be handled: at most 16, a waiting handle once.
class TNoticeQueue {
public:
  static constexpr size_t kMax = 16;
  enum class Push { Queued, Duplicate, Full };
  Push push(uint32_t handle);
  // Waits for the next handle; nullopt once closed.
  std::optional<uint32_t> pop();
  void close();
  size_t size() const;

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<uint32_t> q_;
  bool closed_ = false;
};

// Command 11 for a handle: the notice record, or nullopt when the exchange
// failed or the service did not answer 1.
std::optional<TNoticeRecord> FetchNotice(TTrayServices& services, uint32_t handle);

enum class TChangeResult { Changed, Refused, Failed };

class TTrayLogic {
public:
  TTrayLogic(TTrayServices& services, TTrayPaths paths, int edition);

  // Loads users.dat; false with the error text when it is damaged or missing.
  bool LoadUsers(std::string* error);
  // Start-up steps 7 to 11 (without the threads): users, menu, current user.
  bool Start(bool noGetUserId, std::string* error);

  // Rebuilds the user part of the menu from the loaded users.
  void BuildUserMenu();
  // The user with that id (the placeholder when unknown) becomes current.
  void SetCurrentUser(int32_t id);
  // The refresh's three steps.
  void Refresh();
  // Tray command 1.
  void ProfileChanged(int32_t id);
  // The remaining-time display at `now`: the hint, the remaining-time timer's
  // state, and the warning popup's text when `warn` allows one ("" for none).
  std::string ShowTimeLeft(bool warn, SysTime now);
  // A tick of the remaining-time timer: ten minutes to the next, then the display with warning.
  std::string TimeLeftTick(SysTime now);
  // A tick of the screenshot timer at `now`: the picture written, or "".
  std::string ScreenShotTick(TScreenGrabber& grabber, SysTime now);

  // Choosing from the menu: true when the change can go at once (a parent is
  // current, or the target has no password); false: the login window opens.
  bool ChangeNeedsNoPassword(int32_t targetId) const;
  // Command 3 with the typed password (empty where none is asked). Safe off
  // the GUI thread: it reads only what it is given.
  static TChangeResult SendChangeUser(TTrayServices& services, int32_t id, const std::string& name,
                                      const std::string& typedPassword);

  // Extra time. The menu item shows while a child with a time limit is logged in.
  bool CanAskForTime() const;
  // Command 15: the service's result (TRequestRefusal; 0 when it did not answer).
  static int32_t SendTimeRequest(TTrayServices& services, int32_t minutes, const std::string& message);
  // Command 16 for a request; with the parent's name and typed password when
  // the account is not one of the installation's administrators.
  static int32_t SendTimeAnswer(TTrayServices& services, int32_t requestId, uint32_t action, int32_t minutes,
                                const std::string& parentName = {}, const std::string& password = {});

  // The programs the tray starts.
  void LaunchConsole();
  void LaunchHelp(const std::string& topic);
  void QuitHelp(bool sessionEnding);
  // The viewer, when UpdateDir/InfoMsgs holds a *.htm file.
  bool LaunchInfoMessages(bool admin);
  bool HelpOpened() const { return helpOpened_; }

  const std::vector<TTrayMenuItem>& Menu() const { return menu_; }
  TTrayMenuItem* Item(const std::string& name);
  const TKsUser& CurrentUser() const { return *current_; }
  bool LoggedIn() const { return current_->GetId() != -1; }
  const std::string& Hint() const { return hint_; }
  int IconIndex() const { return iconIndex_; }
  int Edition() const { return edition_; }
  const TTrayTimer& ScreenShotTimer() const { return timScreenShot_; }
  const TTrayTimer& TimeLeftTimer() const { return timTimeLeft_; }
  const TKsUserFile& Users() const { return *users_; }
  // Users in file order (for the login window).
  std::vector<const TKsUser*> UserList() const;

private:
  TTrayServices& services_;
  TTrayPaths paths_;
  int edition_;
  std::unique_ptr<TKsUserFile> users_;
  std::unique_ptr<TKsUser> current_;
  std::vector<TTrayMenuItem> menu_;
  std::string hint_;
  int iconIndex_ = 0;
  TTrayTimer timScreenShot_, timTimeLeft_;
  bool helpOpened_ = false;
  std::string damagedLogged_; // the day record last reported unreadable
  bool captureLogged_ = false, folderLogged_ = false;
};

} // namespace ks
