// Starting programs inside a login session: as the session's user (its uid, groups
// and desktop environment), as the service's own account on that session's
// display, or as the caller. Programs are started with an argument vector, never
// through a shell.
#pragma once

#include "platform/Sessions.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks {

// SystemAccount: the named system account (its uid, gid and groups), in no
// session, with a clean environment and no desktop variables.
enum class RunAs { SessionUser, ServiceAccount, Caller, SystemAccount };

struct LaunchRequest {
  std::string program;
  std::vector<std::string> args;
  SessionId session = 0;
  RunAs as = RunAs::SessionUser;
  std::string account = {}; // RunAs::SystemAccount
};

struct LaunchPlan {
  bool dropPrivileges = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string account; // for the supplementary groups
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd = "/";
  // Set when the start must not happen (a system account that does not exist).
  std::string refusal;
};

// What the start will do, decided without side effects. `leaderEnv` is the
// environment of the session's leader process (only the desktop variables are taken).
LaunchPlan PlanLaunch(const LaunchRequest& req, const std::optional<SessionInfo>& session,
                      const std::vector<std::string>& leaderEnv);
std::vector<std::string> ReadProcessEnvironment(pid_t pid);

class Launcher {
public:
  virtual ~Launcher() = default;
  // True when the program was started (its process exists after start-up).
  virtual bool Start(const LaunchRequest& req, pid_t* pid = nullptr) = 0;
  // Starts the program and waits up to `limit` for its end: its exit status, or
  // nullopt when it could not start, was ended by a signal or is still running.
  virtual std::optional<int> StartAndWait(const LaunchRequest& req, std::chrono::milliseconds limit) {
    (void)req;
    (void)limit;
    return std::nullopt;
  }
};

// Executes a plan (fork, drop privileges, exec) and waits, bounded, until the
// program is up. The program is not the caller's child, so nothing needs reaping.
bool ExecutePlan(const LaunchPlan& plan, pid_t* pid, std::string* error = nullptr,
                 std::chrono::milliseconds upWait = std::chrono::milliseconds(200));

// Executes a plan as the caller's child and waits, bounded, for its exit status.
std::optional<int> ExecutePlanAndWait(const LaunchPlan& plan, std::chrono::milliseconds limit,
                                      std::string* error = nullptr);

// With the file-driven session table every start is also recorded, one line a
// start, in <root>/run/kestrin/launches, and programs run as the caller.
std::filesystem::path LaunchLogPath();
std::unique_ptr<Launcher> MakeLauncher(SessionProvider& sessions);

} // namespace ks
