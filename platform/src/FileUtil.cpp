/*
 * Provides whole-file reads, replacement of files through a temporary file beside the target,
 * removal of leftover temporaries, folder creation, group lookups and an exclusive lock file.
 * atomicWriteFile writes to a name from tempNameBeside, then keepRightsAndCommit gives it the old
 * file's owner, group and mode (or newFileMode's mode when there is no old file) and renames it
 * over the target, so the target name goes from old to new content in one step. The shared
 * kTempSuffix is how removeStaleTempFiles finds temporaries whose write never reached its rename.
 */
#include "platform/FileUtil.h"

#include "platform/Root.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <atomic>
#include <sstream>
#include <vector>
#include <system_error>

namespace ks {

std::optional<std::string> readWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace {
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}
} // namespace

std::filesystem::path tempNameBeside(const std::filesystem::path& target) {
  // Unique per process and call: pid plus a counter (no random source to open).
  static std::atomic<uint64_t> counter{0};
  auto tmp = target;
  // For target "a.ini" in process 4321 the first call gives "a.ini.4321_0" plus kTempSuffix, in
  // the target's own folder so the rename stays on one file system.
  tmp += "." + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + kTempSuffix;
  return tmp;
}

// Keeps the folder's owner and group read/write bits and gives others at most read: a 0775 folder
// gives 0664, a 0700 folder 0600. An empty folder means the current one; a folder that cannot be
// stat'ed gives 0644.
mode_t newFileMode(const std::filesystem::path& folder) {
  struct stat st{};
  std::filesystem::path f = folder.empty() ? std::filesystem::path(".") : folder;
  if (::stat(f.c_str(), &st) != 0) return 0644;
  return static_cast<mode_t>((st.st_mode & 0660) | (st.st_mode & 0004));
}

// On failure it unlinks the temporary and throws but leaves fd open for the caller to close. An
// existing target's rights always win; newMode applies only when there is none.
void keepRightsAndCommit(int fd, const std::filesystem::path& tmp, const std::filesystem::path& target,
                         mode_t newMode) {
  struct stat old{};
  int rc;
  if (::stat(target.c_str(), &old) == 0) {
    // A rewrite keeps the owner (where we may give it), the group and the mode.
    if (::fchown(fd, ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1), old.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Not a member of the file's group: the group would change, so the save must not go on.
      int e = errno;
      ::unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category(), target.string());
    }
    rc = ::fchmod(fd, old.st_mode & 07777);
  } else {
    rc = ::fchmod(fd, newMode);
  }
  if (rc != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), tmp.string());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), target.string());
  }
}

// Steps run as full write, optional fsync, rights, rename, close; any failure before the rename
// removes the temporary and leaves the target as it was.
void atomicWriteFile(const std::filesystem::path& p, std::string_view bytes, bool durable,
                     std::optional<mode_t> newMode) {
  auto tmp = tempNameBeside(p);
  // Created without rights for anybody else; the final rights come before the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno(tmp.string());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category(), tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // With durable set, the data reaches storage before the rename shows it under the target name.
  if (durable && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), tmp.string());
  }
  try {
    keepRightsAndCommit(fd, tmp, p, newMode ? *newMode : newFileMode(p.parent_path()));
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throwErrno(p.string());
}

// Deletes regular files ending in kTempSuffix that were last written at least age ago and returns
// how many went. Entries that cannot be examined are skipped; an iterator error ends the walk
// quietly with the count so far.
int removeStaleTempFiles(const std::filesystem::path& dir, std::chrono::seconds age, bool recursive) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  auto limit = fs::file_time_type::clock::now() - age;
  auto consider = [&](const fs::directory_entry& e) {
    std::error_code ec2;
    if (!e.is_regular_file(ec2)) return;
    const std::string name = e.path().filename().string();
    const std::string suffix = kTempSuffix;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return;
    auto t = e.last_write_time(ec2);
    if (ec2 || t > limit) return;
    if (fs::remove(e.path(), ec2)) ++removed;
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) {
        it.disable_recursion_pending();
        continue;
      }
      consider(*it);
    }
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) consider(*it);
  }
  return removed;
}

// Yields the group's id with true when found, else the effective gid with false. From a root's own
// etc/group, a line "name:x:1234:..." gives 1234; the id must be at most nine digits, so stoul
// cannot throw.
InstallationGroup installationGroup() {
  // A root other than "/" that has account files of its own (a scratch root the
  // package was installed into) names its groups there, as it does everything else.
  std::error_code ec;
  std::filesystem::path groupFile = underRoot("etc/group");
  if (std::filesystem::weakly_canonical(installRoot(), ec) != "/" && std::filesystem::exists(groupFile, ec)) {
    std::ifstream in(groupFile);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("kestrin:", 0) != 0) continue;
      std::istringstream fields(line);
      std::string name, password, id;
      if (std::getline(fields, name, ':') && std::getline(fields, password, ':') && std::getline(fields, id, ':') &&
          !id.empty() && id.find_first_not_of("0123456789") == std::string::npos && id.size() < 10)
        return {static_cast<gid_t>(std::stoul(id)), true};
    }
    return {::getegid(), false};
  }
  std::vector<char> buf(16384);
  struct group gr{};
  struct group* res = nullptr;
  if (::getgrnam_r("kestrin", &gr, buf.data(), buf.size(), &res) == 0 && res) return {res->gr_gid, true};
  return {::getegid(), false};
}

// Root counts as a member of every group; the second getgroups result bounds the scan in case the
// list shrank.
bool callerInGroup(gid_t gid) {
  if (::geteuid() == 0 || ::getegid() == gid) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

bool setRights(const std::filesystem::path& p, gid_t gid, mode_t mode) {
  // Only a root caller gives ownership to root; others keep the owner and change just the group.
  // chmod is skipped when lchown fails.
  if (::lchown(p.c_str(), ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1), gid) != 0) return false;
  return ::chmod(p.c_str(), mode) == 0;
}

// Builds one component at a time, so "/a/b" is checked as "/", "/a", "/a/b"; EEXIST from a
// concurrent creator is accepted.
void makeDirs(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return; // the common case: one look
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) throwErrno(cur.string());
    ::chmod(cur.c_str(), 0755);
  }
}

// Blocks until the exclusive flock is granted, retrying on EINTR; the lock lasts until the
// destructor closes the descriptor, and the lock file is left in place.
FileLock::FileLock(const std::filesystem::path& lockFile) {
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throwErrno(lockFile.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd_);
      throw std::system_error(e, std::generic_category(), lockFile.string());
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

} // namespace ks
