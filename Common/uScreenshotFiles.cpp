/*
 * Lists and reads a day's screenshot pictures through a folder descriptor. OpenFolder opens the
 * folder once, OpenPicture opens each name relative to it with openat, and ReadUpTo pulls the
 * bytes. ScanScreenshotFolder collects sorted .jpg names, reads each picture's head, and keeps it
 * only when JpegDimensions finds a frame header within the pixel limit. ReadScreenshotFile applies
 * the same opening steps to a single path.
 */
#include "Common/uScreenshotFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace ks {

namespace {

// The header of a picture is read up to this size for its dimensions.
constexpr int64_t kHeaderBytes = 1024 * 1024;

// Owns one descriptor and closes it on scope exit, so every early return in the scans releases
// what it opened. Copying is deleted to keep a single owner.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

private:
  int fd_;
};

int OpenFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // Trailing slashes are dropped but a lone "/" is kept. O_NOFOLLOW makes a folder that is itself
  // a link fail to open.
  if (f.empty()) return -1;
  return ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens `name` inside the folder: no link, no blocking on a FIFO or device; a
// regular file of 1..maxBytes bytes, else -1.
int OpenPicture(int dirFd, const std::string& name, int64_t maxBytes, int64_t& size) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The fstat below checks the object actually
  // opened, not the name.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > maxBytes) {
    ::close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

std::optional<std::string> ReadUpTo(int fd, int64_t limit) {
  std::string out;
  // The buffer is sized to the limit up front and shrunk to what was read when the file ends
  // early. An interrupted read is retried.
  out.resize(static_cast<size_t>(limit));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

} // namespace

bool IsJpegName(const std::string& name) {
  // At least five characters are required, so a bare ".jpg" is refused.
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg";
}

std::optional<std::pair<int, int>> JpegDimensions(const std::string& b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 1 < b.size()) {
    if (at(i) != 0xFF) return std::nullopt;
    while (i < b.size() && at(i) == 0xFF) ++i; // fill bytes
    if (i >= b.size()) return std::nullopt;
    const unsigned m = at(i++);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue; // markers without a length
    if (m == 0xD9 || m == 0xDA) return std::nullopt;     // end or scan before a frame header
    if (i + 1 >= b.size()) return std::nullopt;
    // The segment length counts its own two bytes, so i += len below lands on the next marker.
    const size_t len = (static_cast<size_t>(at(i)) << 8) | at(i + 1);
    if (len < 2) return std::nullopt;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 7 > b.size() || len < 7) return std::nullopt;
      // After the length comes the precision byte at i+2, then height and width. For example,
      // bytes 00 11 08 04 38 07 80 starting at i give h 1080 and w 1920.
      const int h = (at(i + 3) << 8) | at(i + 4);
      const int w = (at(i + 5) << 8) | at(i + 6);
      if (w <= 0 || h <= 0) return std::nullopt;
      return std::make_pair(w, h);
    }
    i += len;
  }
  return std::nullopt;
}

std::vector<TScreenshotFile> ScanScreenshotFolder(const std::string& folder) {
  std::vector<TScreenshotFile> out;
  Fd dir(OpenFolder(folder));
  if (dir.get() < 0) return out;
  // fdopendir takes its own descriptor; keep `dir` for openat.
  int listFd = ::dup(dir.get());
  if (listFd < 0) return out;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return out;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (IsJpegName(n)) names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const auto& n : names) {
    int64_t size = 0;
    Fd f(OpenPicture(dir.get(), n, kScreenshotMaxBytes, size));
    if (f.get() < 0) continue;
    // The frame header is near the start; read further only for a long one.
    auto head = ReadUpTo(f.get(), std::min<int64_t>(size, 64 * 1024));
    if (!head) continue;
    auto dims = JpegDimensions(*head);
    // The second read continues at the offset where the first one stopped, so head grows to at
    // most min(size, 1 MiB) bytes.
    if (!dims && size > static_cast<int64_t>(head->size())) {
      auto rest = ReadUpTo(f.get(), std::min(size, kHeaderBytes) - static_cast<int64_t>(head->size()));
      if (!rest) continue;
      *head += *rest;
      dims = JpegDimensions(*head);
    }
    // The product is taken in 64 bits because two 16-bit dimensions can multiply past the range of
    // int.
    if (!dims || static_cast<int64_t>(dims->first) * dims->second > kScreenshotMaxPixels) continue;
    out.push_back({n, prefix + n, size, dims->first, dims->second});
  }
  return out;
}

std::optional<std::string> ReadScreenshotFile(const std::string& path, int64_t maxBytes) {
  const auto slash = path.rfind('/');
  // Example: "/a.jpg" gives folder "/", and "b.jpg" gives folder ".".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  Fd dir(OpenFolder(folder));
  if (dir.get() < 0) return std::nullopt;
  int64_t size = 0;
  Fd f(OpenPicture(dir.get(), name, maxBytes, size));
  if (f.get() < 0) return std::nullopt;
  return ReadUpTo(f.get(), size);
}

std::string ScreenshotCaption(const std::string& fileName) {
  std::string s = fileName;
  const auto dot = s.rfind('.');
  if (dot != std::string::npos) s.erase(dot);
  std::replace(s.begin(), s.end(), '_', ':');
  return s;
}

} // namespace ks
