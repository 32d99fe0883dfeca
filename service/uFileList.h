// File housekeeping of the service: trimming a folder (the screenshots) to a size
// limit, swapping in downloaded copies of the filter data files, and replacing a
// file that may be in use.
#pragma once

#include "Common/KsError.h"
#include "Common/uFileList.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ks {

class TSecUrlManager;

// The service's part of the file list: deleting the oldest files down to a size.
class TDeleteFileList : public TFileList {
public:
  // Deletes files, the oldest first, until the total size is at or below the
  // limit; the newest file goes only when it is the last one left. True when the
  // total fits in the end.
  bool DeleteUntil(uint64_t limit);

  // How a file is deleted (tests put failures in).
  std::function<bool(const std::string&)> DeleteFile;
};

// The clean-up thread: collects, deletes until the limit and frees itself.
class TDeleteFileListThread {
public:
  static void Start(const std::string& dir, const std::string& mask, bool subdirs, uint64_t limit);
  // Clean-ups still running (tests wait for 0).
  static int Running();
};

// The service's screenshot clean-up: the folder's "*.jpg" files with its
// subfolders, trimmed to limitMb megabytes on a thread of its own.
void StartScreenShotCleanup(const std::string& scrShootDir, uint64_t limitMb);

// Swaps in path + ".upd": the old file becomes path + ".bac" (an older ".bac" is
// overwritten). False, changing nothing, when either file is missing.
bool ReplaceUpdatedFile(const std::string& path);

enum class TUrlListKind { Urls, UrlsUp, UserUrls };
std::string UrlListFileName(TUrlListKind kind); // DbDir() + "urls.dat" ...

// What swapping the filter files needs of the service.
class TUpdatedFilesHost {
public:
  virtual ~TUpdatedFilesHost() = default;
  // Runs f under the exclusion that filter requests take, so that no request
  // sees a list closed or half swapped.
  virtual void Exclusive(const std::function<void()>& f) = 0;
  // The service's open list object of that kind (nullptr when it has none).
  virtual TSecUrlManager* UrlList(TUrlListKind kind) = 0;
  virtual void RebuildAddressList() = 0;
  virtual void LoadWords() = 0;
  virtual void LoadAppRules() = 0;
};

// Closes the service's list, swaps its ".upd" copy in and reopens it, all under
// the exclusion. The result of the swap.
bool ReplaceUpdatedUrlList(TUpdatedFilesHost& host, TUrlListKind kind);
// Every updated filter file: the two shipped URL lists, ip.dat (rebuilds the
// address list), words.dat, app.dat, and the 256 pairs of extension lists.
void ReplaceUpdatedFiles(TUpdatedFilesHost& host);

// A failed system call, as "Błąd Win32. Funkcja: %s Kod: %d.\n%s".
class EWin32Error : public EKsError {
public:
  EWin32Error(const std::string& function, int code);
  int Code;
};

// Puts `tmpFile` in place of `dest` at once: a program that has the old file
// open keeps its old copy until it restarts. A destination on another file
// system first gets a copy ("tmp..." beside it). Without a destination the
// temporary file is deleted. Raises EWin32Error on failure.
void RestartReplace(const std::string& tmpFile, const std::optional<std::string>& dest);

} // namespace ks
