/*
 * Writes and removes systemd unit files, reports readiness and errors to systemd and the journal,
 * and keeps one instance per service name. A running instance holds an open-file-description write
 * lock on its pid file in the IPC run directory. runningInstance reads the pid only while such a
 * lock is held, and stopInstance signals that pid and polls until it changes.
 */
#include "platform/ServiceHost.h"

#include "platform/FileUtil.h"
#include "platform/Ipc.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace ks {

namespace {
std::string pidPath(const std::string& name) { return ipcRunDir() + name + ".pid"; }

// Quotes a value for a unit file's ExecStart or Environment line.
std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    // A literal percent sign is doubled, so "50%" becomes "50%%"; quotes and backslashes get a
    // backslash before them.
    if (c == '%') o += '%'; // unit files expand %-specifiers
    o += c;
  }
  return o + "\"";
}

bool lockHeld(int fd) {
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  // Asks whether a whole-file read lock would conflict. The kernel sets l_type to F_UNLCK when
  // nothing blocks it, so any other result means a writer holds the lock. Open-file-description
  // locks conflict across descriptions even within one process.
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}
} // namespace

std::string unitDir() { return withSlash(underRoot("etc/systemd/system").string()); }

std::string unitText(const UnitSpec& spec) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + spec.description + "\n";
  t += "After=systemd-logind.service\n\n";
  t += "[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + quoted(spec.execStart) + "\n";
  for (const auto& e : spec.environment) t += "Environment=" + quoted(e) + "\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=" + spec.restartSec + "\n";
  t += "TimeoutStopSec=15s\n";
  // The trays the service started in sessions outlive a stop or restart of it.
  t += "KillMode=process\n\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

bool installUnit(const UnitSpec& spec, std::string* error) {
  try {
    makeDirs(unitDir());
    std::string file = unitDir() + spec.name + ".service", text = unitText(spec);
    if (readWholeFile(file) != text) atomicWriteFile(file, text); // a unit already right stays untouched
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool uninstallUnit(const std::string& name, std::string* error) {
  std::error_code ec;
  // A missing file is not an error for remove, so uninstalling twice still succeeds.
  std::filesystem::remove(unitDir() + name + ".service", ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

// With Type=notify in the unit, systemd treats the service as started only after READY=1.
void notifyReady() { sd_notify(0, "READY=1"); }
void notifyStopping() { sd_notify(0, "STOPPING=1"); }

void alert(const std::string& caption, const std::string& text) {
  sd_journal_print(LOG_ERR, "%s: %s", caption.c_str(), text.c_str());
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

InstanceLock::~InstanceLock() {
  // The file stays: removing it could part a starting instance from the lock it waits for.
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& name) {
  try {
    makeDirs(ipcRunDir());
  } catch (...) {
    return nullptr;
  }
  std::unique_ptr<InstanceLock> l(new InstanceLock);
  l->path_ = pidPath(name);
  // The file is reused across runs. fchmod sets the mode even when the umask removed bits at
  // creation.
  l->fd_ = ::open(l->path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (l->fd_ < 0) return nullptr;
  ::fchmod(l->fd_, 0644);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(l->fd_, F_OFD_SETLK, &fl) != 0) {
    ::close(l->fd_);
    l->fd_ = -1; // held by a running instance; do not remove its file
    return nullptr;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(l->fd_, 0) != 0 || ::pwrite(l->fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return nullptr;
  return l;
}

pid_t runningInstance(const std::string& name) {
  int fd = ::open(pidPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (lockHeld(fd)) {
    char buf[32] = {};
    if (::pread(fd, buf, sizeof buf - 1, 0) > 0) pid = static_cast<pid_t>(std::atol(buf));
  }
  ::close(fd);
  return pid;
}

StopResult stopInstance(const std::string& name, std::chrono::milliseconds wait) {
  pid_t pid = runningInstance(name);
  if (pid <= 0) return StopResult::NotRunning;
  // ESRCH means the process has already exited; other errors, such as missing permission, count as
  // failure.
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH ? StopResult::NotRunning : StopResult::Failed;
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    // The result differs from pid once the lock is released (giving 0) or a new instance holds it.
    // It is polled every 50 ms until wait runs out.
    if (runningInstance(name) != pid) return StopResult::Stopped;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return StopResult::Failed;
}

} // namespace ks
