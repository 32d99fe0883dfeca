/*
 * Answers questions about the active console session, its user and process owners through a
 * session provider, and starts programs there through a launcher. Every account is returned with
 * the host name as its domain. RunInConsoleSession retries while the session is missing and falls
 * back to a plain start, and the help calls run kshelper through it while helpStarted_ records
 * whether a quit must be sent.
 */
#include "Common/uXPFunc.h"

#include "Common/uKsCommon.h"

#include <unistd.h>

#include <thread>

namespace ks {

TXPFunc::TXPFunc(SessionProvider& sessions, Launcher& launcher) : sessions_(sessions), launcher_(launcher) {
  // Real sleeping by default; tests swap in their own function.
  Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::string HostDomain() {
  char buf[256] = {};
  // One byte is held back so that even a truncated host name stays zero-terminated. A failure
  // gives an empty domain.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

SessionId TXPFunc::ActiveConsoleSession() { return sessions_.ActiveConsoleSession(); }

bool TXPFunc::SessionOfProcess(pid_t pid, SessionId& session) {
  auto s = sessions_.SessionOfProcess(pid);
  session = s.value_or(0);
  return s.has_value();
}

pid_t TXPFunc::ShellProcess() {
  auto s = sessions_.Find(ActiveConsoleSession());
  return s ? s->leader : 0;
}

bool TXPFunc::UserOfSession(SessionId session, TAccount& account) {
  auto s = sessions_.Find(session);
  if (!s) return false;
  account = {s->user, HostDomain()};
  return true;
}

bool TXPFunc::LoggedOnConsoleUser(TAccount& account) {
  // The first active session in the provider's order wins.
  for (const auto& s : sessions_.Sessions())
    if (s.active) {
      account = {s.user, HostDomain()};
      return true;
    }
  return false;
}

bool TXPFunc::ProcessOwner(pid_t pid, TAccount& account, bool& interactive) {
  auto owner = ks::ProcessOwner(pid);
  if (!owner) return false;
  account = {owner->account, HostDomain()};
  interactive = sessions_.SessionOfProcess(pid).has_value();
  return true;
}

bool TXPFunc::RunInConsoleSession(const std::string& program, const std::vector<std::string>& params, bool asUser,
                                  pid_t* pid) {
  SessionId session = ActiveConsoleSession();
  if (asUser) {
    // Right after a logon the session may not be there yet: ask a few times.
    for (int i = 1; session == 0 && i < 10; ++i) {
      Sleep(std::chrono::milliseconds(200));
      session = ActiveConsoleSession();
    }
  }
  if (session != 0) {
    LaunchRequest req{program, params, session, asUser ? RunAs::SessionUser : RunAs::ServiceAccount};
    if (launcher_.Start(req, pid)) return true;
  }
  // Reached when no session was found or the session start failed: session 0, run as the caller.
  return launcher_.Start(LaunchRequest{program, params, 0, RunAs::Caller}, pid);
}

bool TXPFunc::ShowHelp(const std::string& topic) {
  bool ok = RunInConsoleSession(ExeDir() + "kshelper", {"/showhelp:" + ExeDir() + "Kestrin.qch::/" + topic}, true);
  // Set even when the start failed, so a later CloseHelp still sends the quit request.
  helpStarted_ = true;
  return ok;
}

bool TXPFunc::ShowUrl(const std::string& address) {
  bool ok = RunInConsoleSession(ExeDir() + "kshelper", {"/showurl:" + address}, true);
  helpStarted_ = true;
  return ok;
}

void TXPFunc::CloseHelp() {
  if (!helpStarted_) return;
  RunInConsoleSession(ExeDir() + "kshelper", {"/quit"}, true);
  helpStarted_ = false;
}

} // namespace ks
