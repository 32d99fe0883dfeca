/*
 * Housekeeping of the service's files. A collected file list is trimmed oldest first to a byte
 * limit, on detached threads that a shared counter tracks. Downloaded ".upd" copies of the filter
 * data files are swapped in, keeping ".bac" backups, with each affected loader re-run afterwards.
 * URL lists are closed and reopened around their swap under the host's exclusion. RestartReplace
 * moves a temporary file over a destination by rename, copying it beside the destination first
 * when the two lie on different file systems.
 */
#include "service/uFileList.h"

#include "Common/uKsCommon.h"
#include "Common/uSecUrlManager.h"
#include "platform/DateTime.h"
#include "platform/FileMask.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace ks {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- TFileList

bool TDeleteFileList::DeleteUntil(uint64_t limit) {
  std::error_code ec;
  // Files that vanished since they were collected are dropped so their sizes are not counted; a
  // failed check also drops the entry.
  std::erase_if(Items, [&](const TFileItem& i) { return !fs::exists(i.Path, ec); });
  // Oldest first, with ties broken by path so the order does not depend on collection order.
  std::stable_sort(Items.begin(), Items.end(), [](const TFileItem& a, const TFileItem& b) {
    return a.Date != b.Date ? a.Date < b.Date : a.Path < b.Path;
  });
  auto remove = DeleteFile ? DeleteFile : [](const std::string& p) { return ::unlink(p.c_str()) == 0; };
  uint64_t total = TotalSize();
  size_t i = 0;
  // E.g. sizes a=5, b=3, c=4 (c newest), limit 6, total 12: a goes (7), then b goes (4), which
  // fits. With limit 2, c is then tried as the only one left.
  for (;;) {
    if (total <= limit) return true;
    // The newest (last) item is only tried when it is the only one left.
    bool tryable = i < Items.size() && (i + 1 < Items.size() || Items.size() == 1);
    if (!tryable) return false;
    if (remove(Items[i].Path)) {
      total -= Items[i].Size;
      Items.erase(Items.begin() + static_cast<long>(i));
    } else {
      // A file that cannot be deleted stays and is stepped over. The loop ends with false once
      // only the newest remains and others are still listed.
      ++i;
    }
  }
}

// ---------------------------------------------------------------- clean-up thread

namespace {
// Raised before the thread is created, so Running never reports 0 while a clean-up is pending.
std::atomic<int> gCleanups{0};
}

void TDeleteFileListThread::Start(const std::string& dir, const std::string& mask, bool subdirs, uint64_t limit) {
  ++gCleanups;
  try {
    // Arguments are captured by value because the detached thread outlives this call.
    std::thread([dir, mask, subdirs, limit] {
      try {
        TDeleteFileList list;
        list.Collect(dir, subdirs, mask);
        list.DeleteUntil(limit);
      } catch (...) {
        // Whatever stays is tried again at the next service start.
      }
      // Every exception is caught above, so the count always falls once the thread is done.
      --gCleanups;
    }).detach();
  } catch (...) {
    --gCleanups;
  }
}

int TDeleteFileListThread::Running() { return gCleanups.load(); }

void StartScreenShotCleanup(const std::string& scrShootDir, uint64_t limitMb) {
  // Megabytes to bytes, e.g. 100 becomes 104857600.
  TDeleteFileListThread::Start(scrShootDir, "*.jpg", true, limitMb << 20);
}

// ---------------------------------------------------------------- updated files

bool ReplaceUpdatedFile(const std::string& path) {
  std::error_code ec;
  std::string upd = path + ".upd", bac = path + ".bac";
  if (!fs::exists(path, ec) || !fs::exists(upd, ec)) return false;
  ::unlink(bac.c_str());
  // The old file moves aside first; when the second rename fails it is moved back.
  if (::rename(path.c_str(), bac.c_str()) != 0) return false;
  if (::rename(upd.c_str(), path.c_str()) == 0) return true;
  ::rename(bac.c_str(), path.c_str()); // never leave the list missing
  return false;
}

std::string UrlListFileName(TUrlListKind kind) {
  switch (kind) {
  case TUrlListKind::Urls: return DbDir() + "urls.dat";
  case TUrlListKind::UrlsUp: return DbDir() + "urlsup.dat";
  case TUrlListKind::UserUrls: return DbDir() + "uurls.dat";
  }
  return {};
}

bool ReplaceUpdatedUrlList(TUpdatedFilesHost& host, TUrlListKind kind) {
  std::string path = UrlListFileName(kind);
  std::error_code ec;
  if (!fs::exists(path, ec) || !fs::exists(path + ".upd", ec)) return false;
  // Freeing a large old backup takes time: done before requests are held up.
  ::unlink((path + ".bac").c_str());
  bool replaced = false;
  // Close, swap and Open all run under the exclusion. The list is reopened even when the swap
  // failed, so it serves the old file again.
  host.Exclusive([&] {
    TSecUrlManager* list = host.UrlList(kind);
    if (list) list->Close();
    replaced = ReplaceUpdatedFile(path);
    if (list) list->Open();
  });
  return replaced;
}

void ReplaceUpdatedFiles(TUpdatedFilesHost& host) {
  // The user's own URL list is not swapped here.
  ReplaceUpdatedUrlList(host, TUrlListKind::UrlsUp);
  ReplaceUpdatedUrlList(host, TUrlListKind::Urls);
  // Each loader runs only when its file was actually replaced.
  if (ReplaceUpdatedFile(DbDir() + "ip.dat")) host.RebuildAddressList();
  if (ReplaceUpdatedFile(DbDir() + "words.dat")) host.LoadWords();
  if (ReplaceUpdatedFile(DbDir() + "app.dat")) host.LoadAppRules();
  // The extension lists take effect at the next session refresh.
  for (int i = 0; i < 256; ++i) {
    ReplaceUpdatedFile(DbDir() + ExtListFileName(i, false));
    ReplaceUpdatedFile(DbDir() + ExtListFileName(i, true));
  }
}

// ---------------------------------------------------------------- RestartReplace

namespace {
std::string Win32Message(const std::string& function, int code) {
  if (code == 0) return "A Win32 API function failed";
  return "Błąd Win32. Funkcja: " + function + " Kod: " + std::to_string(code) + ".\n" + std::strerror(code);
}

// Copies src to a new "tmp..." file in dir; the copy's path, or empty with errno set.
std::string CopyBeside(const std::string& src, const std::string& dir) {
  // mkstemp fills in the X's in place. The copy sits in the destination folder, so the later
  // rename stays within one file system.
  std::string tmpl = withSlash(dir) + "tmpXXXXXX";
  int out = ::mkstemp(tmpl.data());
  if (out < 0) return {};
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A short write continues from where it stopped, and EINTR is retried.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) ok = false;
      if (w > 0) done += w;
    }
  }
  // Saved now because the calls below may overwrite errno.
  int err = errno;
  struct stat st {};
  // The copy takes the source's permission bits (the low twelve).
  if (ok && ::fstat(in, &st) == 0) ::fchmod(out, st.st_mode & 07777);
  // The data reaches the disk before a rename can make the file visible.
  if (ok && ::fsync(out) != 0) {
    err = errno;
    ok = false;
  }
  if (in >= 0) ::close(in);
  if (::close(out) != 0 && ok) {
    err = errno;
    ok = false;
  }
  // The failed copy is removed, and the first error is restored for the caller's exception.
  if (!ok) {
    ::unlink(tmpl.c_str());
    errno = err;
    return {};
  }
  return tmpl;
}
} // namespace

EWin32Error::EWin32Error(const std::string& function, int code)
    : EKsError(Win32Message(function, code)), Code(code) {}

void RestartReplace(const std::string& tmpFile, const std::optional<std::string>& dest) {
  std::string source = tmpFile;
  if (dest) {
    std::string destDir = fs::path(*dest).parent_path().string();
    // A bare file name has an empty parent, meaning the current folder.
    if (destDir.empty()) destDir = ".";
    struct stat src {}, dst {};
    if (::stat(source.c_str(), &src) != 0) throw EWin32Error("RestartReplace.MoveFileEx", errno);
    try {
      makeDirs(destDir);
    } catch (const std::system_error& e) {
      throw EWin32Error("RestartReplace.CopyFile", e.code().value());
    }
    if (::stat(destDir.c_str(), &dst) != 0) throw EWin32Error("RestartReplace.CopyFile", errno);
    std::string copy;
    // rename only works within one device, so the source device is compared with the destination
    // folder's.
    if (src.st_dev != dst.st_dev) {
      copy = CopyBeside(source, destDir);
      if (copy.empty()) throw EWin32Error("RestartReplace.CopyFile", errno);
    }
    // A program that has the old file open keeps reading its old copy.
    if (::rename((copy.empty() ? source : copy).c_str(), dest->c_str()) != 0) {
      int err = errno;
      if (!copy.empty()) ::unlink(copy.c_str()); // the first temporary file stays for another try
      throw EWin32Error("RestartReplace.MoveFileEx", err);
    }
    // The source goes only after its copy is in place.
    if (!copy.empty()) ::unlink(source.c_str());
    return;
  }
  if (::unlink(source.c_str()) != 0) throw EWin32Error("RestartReplace.MoveFileEx", errno);
}

} // namespace ks
