/*
 * Gives a named, machine-wide exclusive lock held as an open-file-description lock on a file in
 * the IPC run folder. tryAcquire returns an owner whose destructor closes the descriptor, which
 * releases the lock. isHeld tests for a holder without taking the lock.
 */
#include "platform/MachineLock.h"

#include "platform/FileUtil.h"
#include "platform/Ipc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

// Maps a name to a file: a leading "Global\" is dropped and separators become "_". So "Global\a/b"
// gives "a_b.lock", an empty name gives "_.lock" and ".." gives "_...lock".
std::filesystem::path MachineLock::lockPath(std::string_view winName) {
  std::string name(winName);
  if (name.rfind("Global\\", 0) == 0) name.erase(0, 7);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return std::filesystem::path(ipcRunDir()) / (name + ".lock");
}

MachineLock::~MachineLock() {
  // The file stays: removing it could part a waiting taker from the lock it tests.
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<MachineLock> MachineLock::tryAcquire(std::string_view winName) {
  return tryAcquire(winName, 0644, -1);
}

std::unique_ptr<MachineLock> MachineLock::tryAcquire(std::string_view winName, unsigned mode, long group) {
  auto path = lockPath(winName);
  try {
    makeDirs(path.parent_path());
  } catch (...) {
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return nullptr;
  if (group >= 0 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
    // Not the owner or not in the group: the file keeps its group.
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // A zero length locks the whole file. F_OFD_SETLK fails at once when another open description
  // holds it, even in the same process, instead of waiting.
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<MachineLock> l(new MachineLock);
  l->fd_ = fd;
  return l;
}

bool MachineLock::isHeld(std::string_view winName) {
  int fd = ::open(lockPath(winName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  // The probe reports any lock that would conflict with reading; a missing file counts as not
  // held.
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

} // namespace ks
