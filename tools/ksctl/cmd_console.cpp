// ksctl commands of the console's housekeeping: the clean-up of old visit logs
// the console runs when it closes, and the system information of its feedback mail.
#include "Command.h"

#include "Common/KsError.h"
#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogCleanup.h"
#include "Common/uSystemInfo.h"
#include "Common/uKsRights.h"
#include "Common/uUser.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace ksctl {
namespace {

std::unique_ptr<ks::TKsUserFile> OpenUsers() {
  const std::string file = ks::UsersFileName();
  if (!std::filesystem::exists(file))
    throw Failure{ks::FormatMsg("File: %s Open Error: %s", file, "No such file or directory")};
  auto f = std::make_unique<ks::TKsUserFile>(file, false);
  // A dry run needs no right to change it.
  if (!ks::MayWrite(file) && !f->OpenReadOnly()) return f;
  f->LoadAll(); // damage raises the file's own message
  return f;
}

int Purge(Args& a) {
  const bool dryRun = a.flag("--dry-run");
  const int today = a.intOption("--today", ks::DayOf(std::chrono::system_clock::now()));
  a.done();
  if (!dryRun) RequireWriteRight(ks::LogDir());
  ks::TKsHmSettings settings({}, std::chrono::system_clock::now());
  auto range = ks::CleanupRange(settings.LogDeletionDate, today);
  if (!range) {
    std::cout << "nothing to delete before day " << today - ks::kLogKeepDays << "\n";
    return 0;
  }
  auto users = OpenUsers();
  const auto ids = ks::ChildIdsLastFirst(*users);
  const auto files = ks::FindLogFiles(ids, range->first, range->second);
  size_t n = 0;
  for (const auto& list : files) {
    for (const auto& f : list) std::cout << (dryRun ? "would delete " : "deleted ") << f << "\n";
    n += dryRun ? list.size() : ks::RemoveLogFiles(list);
  }
  std::cout << n << (dryRun ? " files would be deleted" : " files deleted") << " (days " << range->first << ".."
            << range->second << ")\n";
  return 0;
}
Registration regPurge("log purge", "log purge [--dry-run] [--today DAY]", Purge);

int SysInfo(Args& a) {
  a.done();
  const char* session = std::getenv("XDG_SESSION_TYPE");
  std::cout << ks::SystemInfoText(ks::GatherSystemFacts(session ? session : "", ""));
  return 0;
}
Registration regSysInfo("sysinfo", "sysinfo", SysInfo);

} // namespace
} // namespace ksctl
