// A machine-wide named lock (the stand-in of a named mutex that one program
// creates and others test for): an open-file-description lock on
// <root>/run/kestrin/<name>.lock, released by the kernel when its holder ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ks {

class MachineLock {
public:
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  // Takes the lock; nullptr when another holder has it or the file cannot be made.
  static std::unique_ptr<MachineLock> tryAcquire(std::string_view winName);
  // The same with the file's mode and group (best effort; group -1 keeps it), so
  // that only the owner and the group can open it for writing and hold the lock.
  static std::unique_ptr<MachineLock> tryAcquire(std::string_view winName, unsigned mode, long group);
  // True when some process (this one included) holds the lock. Only tests: never
  // takes the lock, so it cannot get in a holder's way.
  static bool isHeld(std::string_view winName);
  // The lock file of a name ("Global\" dropped, separators replaced).
  static std::filesystem::path lockPath(std::string_view winName);

private:
  MachineLock() = default;
  int fd_ = -1;
};

} // namespace ks
