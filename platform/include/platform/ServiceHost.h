// Running a program as a system service: the systemd unit it is installed as,
// readiness and stop notices, alerts to the journal, and stopping the running
// instance from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ks {

struct UnitSpec {
  std::string name;        // unit file name without ".service"
  std::string description;
  std::string execStart;   // program path (no arguments)
  std::vector<std::string> environment; // "NAME=value"
  std::string restartSec = "500ms";
};

// <root>/etc/systemd/system/ (trailing "/").
std::string unitDir();
// The unit file's text.
std::string unitText(const UnitSpec& spec);
// Writes (or rewrites) the unit. Installing over an installed unit succeeds.
bool installUnit(const UnitSpec& spec, std::string* error = nullptr);
// Removes the unit. Removing a unit that is not there succeeds.
bool uninstallUnit(const std::string& name, std::string* error = nullptr);

// Readiness and stopping notices to the service manager (nothing without NOTIFY_SOCKET).
void notifyReady();
void notifyStopping();

// A message for a person where a service has no desktop: the system journal
// and standard error.
void alert(const std::string& caption, const std::string& text);

// One running instance per service name: a lock on <run>/<name>.pid that holds
// the process id, released by the kernel when the process ends.
class InstanceLock {
public:
  ~InstanceLock();
  static std::unique_ptr<InstanceLock> acquire(const std::string& name);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

private:
  InstanceLock() = default;
  int fd_ = -1;
  std::string path_;
};

// Process id of the running instance, or 0.
pid_t runningInstance(const std::string& name);
enum class StopResult { Stopped, NotRunning, Failed };
// Asks the running instance to stop (SIGTERM) and waits for it to end.
StopResult stopInstance(const std::string& name, std::chrono::milliseconds wait);

} // namespace ks
