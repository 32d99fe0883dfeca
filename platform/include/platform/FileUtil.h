// Whole-file helpers: a rewrite goes to a file beside the target and is renamed
// over it, so a reader or a crash never sees a half-written file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ks {

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& p);

// Every file a save builds beside its target ends with this suffix, so that
// what a killed save leaves behind can be recognised and removed.
inline constexpr const char* kTempSuffix = ".kstmp";
// A fresh name beside `target` for such a file (unique per process and call).
std::filesystem::path tempNameBeside(const std::filesystem::path& target);

// Rights of a file that does not exist yet, inside `folder`: the folder's read and
// write bits (0775 -> 0664, 0771 -> 0660, 0750 -> 0640), never writable by others.
mode_t newFileMode(const std::filesystem::path& folder);

// Writes `bytes` to a temporary file beside `p`, flushes it to disk (unless
// `durable` is false) and renames it over `p`. Readers see the old or the new
// file, never a part. A file that is replaced keeps its mode and group (and its
// owner, where the caller may give it); a new file gets `newMode` when given,
// else newFileMode() of its folder, whatever the umask. Throws std::system_error.
void atomicWriteFile(const std::filesystem::path& p, std::string_view bytes, bool durable = true,
                     std::optional<mode_t> newMode = std::nullopt);
// Gives the open temporary file `fd` the rights of `target` (when it exists) or
// `newMode`; then renames `tmp` over `target`. Used by saves that write the file
// themselves. Throws std::system_error (and removes `tmp`).
void keepRightsAndCommit(int fd, const std::filesystem::path& tmp, const std::filesystem::path& target,
                         mode_t newMode);
// Creates the folder and its parents with mode 0755; throws std::system_error.
void makeDirs(const std::filesystem::path& p);

// Removes files ending in kTempSuffix older than `age` under `dir` (and its
// subfolders when `recursive`); returns how many went. Errors are skipped.
int removeStaleTempFiles(const std::filesystem::path& dir, std::chrono::seconds age, bool recursive);

// The group that may change the installation's data: "kestrin", or the calling
// account's own group where that group does not exist (tests, the demo). A root
// other than "/" with an etc/group of its own is looked up there.
struct InstallationGroup {
  gid_t gid = 0;
  bool named = false; // true when it is the group "kestrin"
};
InstallationGroup installationGroup();
// Whether the calling process is root or a member of `gid`.
bool callerInGroup(gid_t gid);
// Gives an existing file or folder its group (owner root when the caller is root)
// and mode; false with errno when it could not.
bool setRights(const std::filesystem::path& p, gid_t gid, mode_t mode);

// An exclusive advisory lock on a lock file, held for the object's lifetime.
class FileLock {
public:
  explicit FileLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

private:
  int fd_ = -1;
};

} // namespace ks
