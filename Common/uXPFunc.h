// Sessions and starting programs on the desktop of the person at the console:
// the operations the service, the tray and the console share.
#pragma once

#include "platform/Launcher.h"
#include "platform/Sessions.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ks {

struct TAccount {
  std::string Name;
  std::string Domain;
};

class TXPFunc {
public:
  TXPFunc(SessionProvider& sessions, Launcher& launcher);

  SessionId ActiveConsoleSession();
  // False (session 0) when the process has no session.
  bool SessionOfProcess(pid_t pid, SessionId& session);
  // The leader of the active console session's graphical login; 0 when none.
  pid_t ShellProcess();
  bool UserOfSession(SessionId session, TAccount& account);
  bool LoggedOnConsoleUser(TAccount& account);
  // Interactive: the process belongs to a login session.
  bool ProcessOwner(pid_t pid, TAccount& account, bool& interactive);

  // Starts `program` in the active console session, as its user or as the
  // service's own account; nobody logged on (after 10 tries, 200 ms apart) or a
  // failed start falls back to a plain start as the caller.
  bool RunInConsoleSession(const std::string& program, const std::vector<std::string>& params, bool asUser,
                           pid_t* pid = nullptr);

  // Help requests through the help launcher of the installation.
  bool ShowHelp(const std::string& topic);
  bool ShowUrl(const std::string& address);
  void CloseHelp();
  bool HelpStarted() const { return helpStarted_; }

  // Tests: replaces the 200 ms sleep between tries.
  std::function<void(std::chrono::milliseconds)> Sleep;

private:
  SessionProvider& sessions_;
  Launcher& launcher_;
  bool helpStarted_ = false;
};

// The host name, standing for the account domain.
std::string HostDomain();

} // namespace ks
