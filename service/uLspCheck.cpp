#include "service/uLspCheck.h"

#include <cstdlib>
#include <filesystem>

#include "platform/DynLib.h"
#include "platform/FileUtil.h"
#include "platform/Ipc.h"
#include "platform/Root.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace ks {

namespace {

// The dynamic loader named by the running program (its PT_INTERP), which is
// what reads the preload list. Empty for a statically linked program.
std::string loaderPath() {
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(out) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            break;
          }
        return 1; // the main program comes first; nothing else is wanted
      },
      &path);
  return path;
}

// The check's lock: a shared flock on a file under the run folder, held for
// the object's lifetime. Several holders may coexist; a test for it takes an
// exclusive lock without waiting.
class CheckLock {
public:
  CheckLock() {
    try {
      makeDirs(ipcRunDir());
    } catch (...) {
      return;
    }
    fd_ = ::open(LspCheckLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_SH) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CheckLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CheckLock(const CheckLock&) = delete;
  CheckLock& operator=(const CheckLock&) = delete;

private:
  int fd_ = -1;
};

} // namespace

std::string LspCheckLockPath() { return ipcRunDir() + kLspCheckLockName + ".lock"; }

bool LspCheckLockHeld() {
  int fd = ::open(LspCheckLockPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

void CheckLspInstall() {
  try {
    // Without the loader that reads the preload list there is nothing to check.
    {
      std::string loader = loaderPath();
      DynLib probe;
      if (loader.empty() || !probe.Open(loader)) return;
    }
    // The library search path, the program's own folder first.
    DynLib lib;
    if (!lib.Open(exeDir() + kLspCheckLibrary) && !lib.Open(kLspCheckLibrary)) return;
    auto entry = reinterpret_cast<void (*)()>(lib.Sym("kslsi_6"));
    if (!entry) return;
    // The library must repair the preload list of our installation root, which
    // need not be the one in the environment: never the machine's by mistake.
    if (auto setRoot = reinterpret_cast<void (*)(const char*)>(lib.Sym("kslsi_set_root")))
      setRoot(installRoot().c_str());
    else if (installRoot() != std::filesystem::path(std::getenv("KESTRIN_ROOT") ? std::getenv("KESTRIN_ROOT") : "/"))
      return;
    CheckLock lock;
    try {
      entry();
    } catch (...) {
    }
  } catch (...) {
    // The service keeps running whatever the check met.
  }
}

} // namespace ks
