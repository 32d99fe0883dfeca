/*
 * Starts programs for sessions. PlanLaunch turns a request into a LaunchPlan holding the argument
 * list, a reduced environment, the account and the folder. ExecutePlan forks twice so that the
 * program runs detached, and learns its pid and any exec failure over a close-on-exec pipe.
 * ExecutePlanAndWait forks once and polls for the exit code until a time limit passes.
 * SessionLauncher looks up the session, reads its leader's environment and runs a plan; when the
 * session table file exists, it logs each launch and keeps the service's identity.
 */
#include "platform/Launcher.h"

#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace ks {

// Splits /proc/<pid>/environ on NUL bytes into NAME=value entries and skips empty pieces. When the
// file cannot be read, the result is empty.
std::vector<std::string> ReadProcessEnvironment(pid_t pid) {
  std::vector<std::string> out;
  auto bytes = readWholeFile("/proc/" + std::to_string(pid) + "/environ");
  if (!bytes) return out;
  size_t start = 0;
  while (start < bytes->size()) {
    size_t end = bytes->find('\0', start);
    if (end == std::string::npos) end = bytes->size();
    if (end > start) out.push_back(bytes->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// A program of the system account: nothing of any session, the proxy of the
// caller's own environment, and never another account when this one is missing.
LaunchPlan PlanSystemAccountLaunch(LaunchPlan p, const std::string& account) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  // The 16 KiB buffer holds the strings that pw points into. An empty name or a failed lookup sets
  // refusal and stops, with no fallback account.
  if (account.empty() || getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    p.refusal = "no account " + account;
    return p;
  }
  p.dropPrivileges = true;
  p.uid = res->pw_uid;
  p.gid = res->pw_gid;
  p.account = res->pw_name;
  p.cwd = "/";
  p.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  p.env.push_back(std::string("HOME=") + res->pw_dir);
  p.env.push_back("LANG=C.UTF-8");
  if (installRoot() != std::filesystem::path("/")) p.env.push_back("KESTRIN_ROOT=" + installRoot().string());
  // Both spellings of each proxy variable come from this process's own environment, and only those
  // that are set.
  for (const char* v : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "FTP_PROXY", "ALL_PROXY", "NO_PROXY"})
    if (const char* val = std::getenv(v)) p.env.push_back(std::string(v) + "=" + val);
  return p;
}

} // namespace

LaunchPlan PlanLaunch(const LaunchRequest& req, const std::optional<SessionInfo>& session,
                      const std::vector<std::string>& leaderEnv) {
  LaunchPlan p;
  p.argv.push_back(req.program);
  p.argv.insert(p.argv.end(), req.args.begin(), req.args.end());
  // A SystemAccount plan ignores both session and leaderEnv.
  if (req.as == RunAs::SystemAccount) return PlanSystemAccountLaunch(std::move(p), req.account);
  // Only what a desktop program needs to reach its display and bus.
  static const char* desktopVars[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                      "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE", "LANG"};
  // A leader entry is kept when it starts with one of these names followed by "=": "DISPLAY=:0"
  // matches, but "DISPLAYX=1" does not. Kept entries stay in leaderEnv order.
  for (const auto& e : leaderEnv)
    for (const char* v : desktopVars)
      if (e.rfind(std::string(v) + "=", 0) == 0) p.env.push_back(e);
  // The program's session is the one it was started in, whatever the leader's
  // environment says (the file-driven table's leaders have none).
  if (session && session->id != 0)
    p.env.push_back("XDG_SESSION_ID=" + (session->name.empty() ? std::to_string(session->id) : session->name));
  bool hasDisplay = false;
  // The prefix test at position 0 means WAYLAND_DISPLAY does not count, so the session's display
  // is used only when no DISPLAY entry came from the leader.
  for (const auto& e : p.env) hasDisplay |= e.rfind("DISPLAY=", 0) == 0;
  if (!hasDisplay && session && !session->display.empty()) p.env.push_back("DISPLAY=" + session->display);
  p.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // A program started for an installation under another root must find the same one.
  if (installRoot() != std::filesystem::path("/")) p.env.push_back("KESTRIN_ROOT=" + installRoot().string());
  // Only SessionUser with a found session drops privileges here; Caller and ServiceAccount plans
  // get no uid, HOME or folder from PlanLaunch.
  if (req.as == RunAs::SessionUser && session) {
    p.dropPrivileges = true;
    p.uid = session->uid;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* res = nullptr;
    if (getpwuid_r(session->uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
      p.gid = res->pw_gid;
      p.account = res->pw_name;
      p.cwd = res->pw_dir;
      p.env.push_back(std::string("HOME=") + res->pw_dir);
      p.env.push_back(std::string("USER=") + res->pw_name);
      p.env.push_back(std::string("LOGNAME=") + res->pw_name);
      p.env.push_back(std::string("SHELL=") + res->pw_shell);
    } else {
      // With no passwd entry for the uid, the gid takes the uid's number, the account becomes the
      // session's user name, and cwd keeps the plan's default.
      p.gid = session->uid;
      p.account = session->user;
    }
  }
  return p;
}

namespace {
// Closes every descriptor from 3 upward except keep, leaving 0 to 2 open. With keep 5, it closes 3
// to 4 and then 6 upward; with keep 3, it closes only 4 upward.
void closeAllBut(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// Makes one write with no retry, so a short write counts as failure.
bool writeAll(int fd, const void* p, size_t n) {
  return ::write(fd, p, n) == static_cast<ssize_t>(n);
}
} // namespace

namespace {

// In a forked child: drops to the plan's account, enters its folder and execs;
// the errno when any step failed.
int ExecInChild(const LaunchPlan& plan, std::vector<char*>& argv, std::vector<char*>& envp, std::vector<gid_t>& groups,
                int ngroups) {
  // Groups, then gid, then uid: once the uid is dropped, the groups and gid can no longer be
  // changed. EPERM from setgroups is tolerated so that a run without root can continue.
  int err = 0;
  if (plan.dropPrivileges) {
    if (::setgroups(static_cast<size_t>(ngroups), groups.data()) != 0 && errno != EPERM) err = errno;
    if (!err && ::setgid(plan.gid) != 0) err = errno;
    if (!err && ::setuid(plan.uid) != 0) err = errno;
    // Never run with more rights than asked for.
    if (!err && plan.uid != 0 && ::setuid(0) == 0) err = EPERM;
  }
  if (!err) {
    // If the plan's folder cannot be entered, the child falls back to "/"; only when both fail
    // does the launch stop.
    if (::chdir(plan.cwd.c_str()) != 0 && ::chdir("/") != 0) err = errno;
  }
  if (!err) {
    // The service blocks its stop signals to take them through a descriptor; a program it starts must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only stdin is replaced with /dev/null; stdout and stderr stay as inherited.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(plan.argv[0].c_str(), argv.data(), envp.data());
    // execve returns only on failure, so errno holds the cause that is sent back.
    err = errno;
  }
  return err;
}

// Argument and environment vectors and the supplementary groups, made before fork:
// the child may not allocate.
struct ExecVectors {
  std::vector<char*> argv, envp;
  // There is room for 256 groups. When the account has more, getgrouplist fails, and only the
  // primary group is used.
  std::vector<gid_t> groups = std::vector<gid_t>(256);
  int ngroups = 256;
  explicit ExecVectors(const LaunchPlan& plan) {
    for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (plan.dropPrivileges) {
      if (plan.account.empty() || getgrouplist(plan.account.c_str(), plan.gid, groups.data(), &ngroups) < 0) {
        groups[0] = plan.gid;
        ngroups = 1;
      }
    }
  }
};

} // namespace

// The middle child sends the grandchild's pid, and the grandchild sends an errno only when exec
// fails. On a successful exec, O_CLOEXEC closes the last writer, so the parent reads EOF after the
// pid.
bool ExecutePlan(const LaunchPlan& plan, pid_t* pidOut, std::string* error, std::chrono::milliseconds upWait) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  std::vector<char*> argv, envp;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Supplementary groups are looked up before fork: the child may not allocate.
  std::vector<gid_t> groups(256);
  int ngroups = static_cast<int>(groups.size());
  if (plan.dropPrivileges) {
    if (plan.account.empty() || getgrouplist(plan.account.c_str(), plan.gid, groups.data(), &ngroups) < 0) {
      groups[0] = plan.gid;
      ngroups = 1;
    }
  }
  // The middle child starts a new session, forks the program and exits at once, so the program is
  // no child of this process.
  pid_t mid = ::fork();
  if (mid < 0) {
    if (error) *error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (mid == 0) {
    // Nothing of the parent's but the status pipe: a copy of a descriptor that
    // holds a lock (a channel server's presence) would hold it as long as this
    // child lives, also when the exec fails.
    closeAllBut(fds[1]);
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) {
      writeAll(fds[1], &grand, sizeof grand);
      ::_exit(grand < 0 ? 1 : 0);
    }
    int err = ExecInChild(plan, argv, envp, groups, ngroups);
    writeAll(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_t grand = -1;
  int err = 0;
  // A full second read means the grandchild sent an errno after a failed exec; EOF there means the
  // exec took place.
  bool ok = ::read(fds[0], &grand, sizeof grand) == sizeof grand && grand > 0;
  if (ok && ::read(fds[0], &err, sizeof err) == sizeof err) ok = false; // exec failed
  ::close(fds[0]);
  ::waitpid(mid, nullptr, 0);
  if (!ok) {
    if (error) *error = err ? std::strerror(err) : "cannot start " + plan.argv[0];
    return false;
  }
  // The program counts as started when it is still there after start-up.
  std::this_thread::sleep_for(upWait);
  std::string state;
  // The state letter follows the last ")", because the command name may itself contain ")". For
  // "12 (a) b) S 1", close+2 points at S. A missing file leaves the state empty, which counts as
  // failure.
  if (auto stat = readWholeFile("/proc/" + std::to_string(grand) + "/stat")) {
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size()) state = stat->substr(close + 2, 1);
  }
  if (state.empty() || state == "Z" || state == "X") {
    if (error) *error = plan.argv[0] + " exited at once";
    return false;
  }
  if (pidOut) *pidOut = grand;
  return true;
}

// One fork here, so the program is this process's own child and its exit status can be collected
// with waitpid.
std::optional<int> ExecutePlanAndWait(const LaunchPlan& plan, std::chrono::milliseconds limit, std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  ExecVectors v(plan);
  pid_t pid = ::fork();
  if (pid < 0) {
    if (error) *error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    closeAllBut(fds[1]);
    int err = ExecInChild(plan, v.argv, v.envp, v.groups, v.ngroups);
    writeAll(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  int err = 0;
  const bool execFailed = ::read(fds[0], &err, sizeof err) == sizeof err; // EOF: the exec took place
  ::close(fds[0]);
  if (execFailed) {
    ::waitpid(pid, nullptr, 0);
    if (error) *error = std::strerror(err);
    return std::nullopt;
  }
  // Polls every 10 ms without blocking, so a limit of 1000 ms allows about 100 checks. EINTR just
  // leads to another poll.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Any normal exit returns its code, including non-zero ones; only death by a signal or a
      // waitpid error gives nullopt.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (error) *error = plan.argv[0] + " ended by a signal";
      return std::nullopt;
    }
    if (r < 0 && errno != EINTR) {
      if (error) *error = std::strerror(errno);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Too late: the program runs on, and its end is collected in the background.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  if (error) *error = plan.argv[0] + " did not end in time";
  return std::nullopt;
}

std::filesystem::path LaunchLogPath() { return underRoot("run/kestrin/launches"); }

namespace {

// Names the run-as mode in the launch log's third column.
const char* RunAsName(RunAs as) {
  switch (as) {
  case RunAs::SessionUser: return "user";
  case RunAs::ServiceAccount: return "service";
  case RunAs::Caller: return "caller";
  case RunAs::SystemAccount: return "system";
  }
  return "?";
}

class SessionLauncher : public Launcher {
public:
  SessionLauncher(SessionProvider& s, bool recording) : sessions_(s), recording_(recording) {}
  bool Start(const LaunchRequest& req, pid_t* pid) override {
    // Session id 0 means no session. An id the provider cannot find also plans without one.
    auto session = req.session ? sessions_.Find(req.session) : std::nullopt;
    std::vector<std::string> env;
    if (session && session->leader > 0) env = ReadProcessEnvironment(session->leader);
    LaunchPlan plan = PlanLaunch(req, session, env);
    if (!plan.refusal.empty()) return false;
    if (recording_) {
      Record(req, session);
      plan.dropPrivileges = false; // test tables name accounts that need not exist
    }
    // Without root, a plan for another uid is run under this process's own identity instead of
    // dropping privileges.
    if (plan.dropPrivileges && ::geteuid() != 0 && plan.uid != ::geteuid()) plan.dropPrivileges = false;
    return ExecutePlan(plan, pid);
  }
  std::optional<int> StartAndWait(const LaunchRequest& req, std::chrono::milliseconds limit) override {
    auto session = req.session ? sessions_.Find(req.session) : std::nullopt;
    std::vector<std::string> env;
    if (session && session->leader > 0) env = ReadProcessEnvironment(session->leader);
    LaunchPlan plan = PlanLaunch(req, session, env);
    if (recording_) {
      Record(req, session);
      plan.dropPrivileges = false;
    }
    if (plan.dropPrivileges && ::geteuid() != 0 && plan.uid != ::geteuid()) plan.dropPrivileges = false;
    return ExecutePlanAndWait(plan, limit);
  }

private:
  // Appends one tab-separated line per launch: session id, user, run-as name, program, then each
  // argument, for example "3\tu1\tuser\t/usr/bin/xterm\t-e". The static mutex serialises writers
  // in this process across all launchers.
  void Record(const LaunchRequest& req, const std::optional<SessionInfo>& session) {
    static std::mutex m;
    std::lock_guard lock(m);
    // The user column is the request's account for SystemAccount; otherwise it is the session's
    // user, or empty when there is no session.
    std::string user = req.as == RunAs::SystemAccount ? req.account : session ? session->user : std::string();
    std::string line = std::to_string(req.session) + "\t" + user + "\t" +
                       RunAsName(req.as) + "\t" + req.program;
    for (const auto& a : req.args) line += "\t" + a;
    line += "\n";
    makeDirs(LaunchLogPath().parent_path());
    int fd = ::open(LaunchLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  SessionProvider& sessions_;
  bool recording_;
};

} // namespace

// Recording is decided once, when the launcher is made: if the existence check fails with an
// error, the table counts as absent.
std::unique_ptr<Launcher> MakeLauncher(SessionProvider& sessions) {
  std::error_code ec;
  return std::make_unique<SessionLauncher>(sessions, std::filesystem::exists(SessionTablePath(), ec));
}

} // namespace ks
