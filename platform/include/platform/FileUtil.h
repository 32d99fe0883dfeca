// Whole-file helpers: a rewrite goes to a file beside the target and is renamed
// over it, so a reader or a crash never sees a half-written file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ks {

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& p);
// Writes `bytes` to a temporary file beside `p`, flushes it to disk (unless
// `durable` is false) and renames it over `p`. Readers see the old or the new
// file, never a part. The file gets mode 0644 whatever the umask. Throws std::system_error.
void atomicWriteFile(const std::filesystem::path& p, std::string_view bytes, bool durable = true);
// Creates the folder and its parents with mode 0755; throws std::system_error.
void makeDirs(const std::filesystem::path& p);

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
