// Unpacking received archives with libzip. Every name is checked before
// anything is written, and each file is written beside its target and renamed,
// so an archive can neither leave UnzipDir nor write through a link.
#include "update/bwHttpUpdate2.h"

#include "platform/Text.h"

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ks {
namespace {

// zip_discard closes the archive without writing anything back to it.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The entry's name as UTF-8: as written when marked UTF-8 (or plain ASCII), else Windows-1250.
std::string EntryName(zip_t* z, zip_uint64_t i) {
  const char* raw = zip_get_name(z, i, ZIP_FL_ENC_RAW);
  if (!raw) return {};
  std::string r = raw;
  const char* strict = zip_get_name(z, i, ZIP_FL_ENC_STRICT);
  // When the strict decoding equals the raw bytes, the name is UTF-8 flagged or plain ASCII and is
  // used as is. Any other name is read as Windows-1250.
  if (strict && r == strict) return r;
  return cp1250ToUtf8(r);
}

// Empty when the name may be written below the folder, else the reason.
bool SafeRelative(std::string& name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty() || name.front() == '/' || (name.size() >= 2 && name[1] == ':')) return false;
  size_t start = 0;
  std::string stripped = name;
  if (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  for (;;) {
    size_t e = stripped.find('/', start);
    std::string part = stripped.substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    if (e == std::string::npos) break;
    start = e + 1;
  }
  return true;
}

// Creates the folders below `base` leading to `rel`, refusing any that is a link.
bool MakeDirsInside(const std::string& base, const std::string& rel, mode_t mode) {
  std::string cur = base;
  size_t start = 0;
  for (;;) {
    size_t e = rel.find('/', start);
    if (e == std::string::npos) return true;
    cur += rel.substr(start, e - start) + "/";
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else {
      if (::mkdir(cur.c_str(), mode & 0777) != 0 && errno != EEXIST) return false;
      ::chmod(cur.c_str(), mode);
    }
    start = e + 1;
  }
}

} // namespace

// All names and types are checked before anything is written, so one bad entry fails the archive
// with nothing unpacked. Each failure sets ErrorText, logs, and raises OnUnzipError.
bool TBWHttpUpdate2::Unzip(const std::string& archive, std::vector<std::string>& written) {
  std::string archiveName = fs::path(archive).filename().string();
  Log(updLogUnzip, "Dekompresja pliku: " + archiveName);
  if (OnUnzipBegin) OnUnzipBegin(*this, archive);
  auto fail = [&](const std::string& reason) {
    SetErrorText(reason);
    Log(updLogUnzip, "Błąd dekompresji pliku: " + archiveName + ", " + reason);
    if (OnUnzipError) OnUnzipError(*this, archive);
    return false;
  };

  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(reason);
  }
  // The password applies to every encrypted entry of this archive.
  if (!UnzipPassword.empty()) zip_set_default_password(z.get(), UnzipPassword.c_str());

  std::string dir = UnzipDir.empty() ? std::string("./") : UnzipDir;
  bool info = false;
  // Unpacking anywhere below FilesToRecvDir + InfoMsgs/ gives every entry the readable 0664 and
  // 02775 modes.
  if (!FilesToRecvDir.empty() && dir.rfind(FilesToRecvDir + "InfoMsgs/", 0) == 0) info = true;

  struct Entry {
    zip_uint64_t index;
    std::string rel;
    bool isDir;
  };
  std::vector<Entry> entries;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string name = EntryName(z.get(), idx);
    std::string shown = name;
    if (!SafeRelative(name)) return fail("Niedozwolona nazwa w archiwum: " + shown);
    // SafeRelative guarantees the name is not empty here.
    bool isDir = name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // For Unix-made entries the upper 16 bits of the external attributes hold the file's st_mode.
    if (zip_file_get_external_attributes(z.get(), idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      mode_t m = static_cast<mode_t>(attr >> 16);
      // Only links, devices, pipes and sockets are refused; many writers leave the type bits empty.
      if ((m & S_IFMT) != 0 && !S_ISREG(m) && !S_ISDIR(m)) return fail("Niedozwolony rodzaj pliku w archiwum: " + shown);
    }
    entries.push_back({idx, name, isDir});
  }
  size_t files = 0;
  // The number of file entries is the progress denominator. Progress is reported only after a file
  // is written, so it is at least 1 there.
  for (const auto& e : entries) files += e.isDir ? 0 : 1;

  mode_t dirMode = 02770, fileMode = 0660;
  size_t done = 0;
  std::vector<char> buf(1 << 16);
  for (const auto& e : entries) {
    std::string rel = e.isDir ? e.rel : e.rel;
    // This also covers entries whose own path begins with InfoMsgs/ when the archive is unpacked
    // straight into FilesToRecvDir.
    bool infoEntry = info || (dir == FilesToRecvDir && rel.rfind("InfoMsgs/", 0) == 0);
    mode_t dm = infoEntry ? 02775 : dirMode, fm = infoEntry ? 0664 : fileMode;
    if (!MakeDirsInside(dir, e.isDir ? rel : rel, dm)) return fail("Nie można utworzyć folderu dla " + rel);
    if (e.isDir) continue;
    std::string target = dir + rel;
    // The temporary file is made in the target's folder so the rename stays on one filesystem.
    // rename replaces a link at the target rather than writing through it.
    std::string tmp = target + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail("Nie można zapisać pliku " + target);
    zip_file_t* zf = zip_fopen_index(z.get(), e.index, 0);
    if (!zf) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(zip_strerror(z.get()));
    }
    bool ok = true;
    std::string reason;
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) {
        ok = false;
        reason = zip_file_strerror(zf);
        break;
      }
      if (n == 0) break;
      if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) {
        ok = false;
        reason = "Nie można zapisać pliku " + target;
        break;
      }
    }
    // fchmod runs before the rename, so the file never appears under its name with mkstemp's 0600
    // mode.
    zip_fclose(zf);
    ::fchmod(fd, fm);
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
      ok = false;
      reason = "Nie można zapisać pliku " + target;
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      return fail(reason);
    }
    // Paths are collected in archive order, and ExecuteScript splices them into FilesReceived.
    written.push_back(target);
    ++done;
    // For example, with four files the progress reported is 25, 50, 75 and then 100.
    if (OnUnzipProgress) OnUnzipProgress(*this, static_cast<int>(done * 100 / files));
  }
  if (done != files) return fail("Nie rozpakowano wszystkich plików");
  Log(updLogUnzip, "Dekompresja pliku zakończona");
  if (OnUnzipDone) OnUnzipDone(*this, archive);
  return true;
}

} // namespace ks
