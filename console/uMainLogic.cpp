/*
 * Makes the main window's decisions from the user file, the settings and callbacks standing in for
 * the dialogs. Settings are saved before a wizard is offered, and the service is told to reload
 * only after the files are saved. Long work shows progress through optional callbacks, and the
 * hide callback is called on the normal path and also before any exception is rethrown.
 */
#include "console/uMainLogic.h"

#include "Common/uKsLogs.h"
#include "Common/uLogCleanup.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

namespace ks::console {

// ---------------------------------------------------------------- showing

bool InfoMsgsWaiting(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable folder counts as no messages.
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The name must be longer than its extension, so a file called ".htm" alone does not count;
    // ".html" does not match either.
    if (n.size() <= 4) continue;
    std::string ext = n.substr(n.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".htm") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool StartInfoMsgsViewer(TProgramStarter& starter, const std::string& exeDir, const std::string& updateDir) {
  // `updateDir` is joined without a separator, so it must already end with one.
  const std::string dir = updateDir + "InfoMsgs";
  if (!InfoMsgsWaiting(dir)) return false;
  // The starter waits, bounded, until the viewer is up.
  return starter.Start(exeDir + "ksinfomsgs", {"/admin", "checkdir=" + dir});
}

bool RunFirstRun(TKsHmSettings& settings, const TFirstRunQuestions& q) {
  // Not the first run: nothing is asked or saved.
  if (!settings.FirstRun) return false;
  const bool simple = q.ChooseSimple();
  settings.SimpleInterface = simple;
  settings.FirstRun = false;
  SaveSetting(settings, "SimpleInterface");
  SaveSetting(settings, "FirstRun");
  // The wizard is offered only after both keys are saved, and only in the advanced mode.
  if (!simple && q.WizardQuestion()) q.RunWizard();
  return true;
}

// ---------------------------------------------------------------- refresh

TRefreshView ComputeRefresh(const TKsUserFile& users, bool simple, int today, bool readForbidden) {
  TRefreshView v;
  v.SimpleChildId = SimpleModeChildId(users);
  v.WizardVisible = !simple;
  // In the advanced mode Forbidden stays empty and Results keeps its default.
  if (!simple) {
    v.Page = TMainPage::ChildList;
    v.ModeCaption = kModeToSimpleCaption;
    return v;
  }
  v.Page = TMainPage::SimpleInterface;
  v.ModeCaption = kModeToAdvancedCaption;
  // With no simple-mode child, or with `readForbidden` false, Forbidden stays empty, so Results
  // becomes AllRight.
  if (v.SimpleChildId >= 0 && readForbidden) ReadVisitLines(v.SimpleChildId, 0, today, v.Forbidden);
  v.Results = v.Forbidden.empty() ? TResultsPage::AllRight : TResultsPage::ForbidenList;
  return v;
}

// ---------------------------------------------------------------- simple-mode settings

std::optional<TSimpleSettings> LoadSimpleSettings(const TKsUserFile& users) {
  TKsUser* child = users.GetFirstChild();
  if (!child) return std::nullopt;
  TSimpleSettings s;
  s.Categories = child->GetBlockedCategories();
  const TCharSet downloads = child->GetBlockedDownloads();
  s.BlockExe = IsMember(downloads, 2);
  s.BlockDocs = IsMember(downloads, 1);
  return s;
}

void StoreSimpleCategories(TKsUserFile& users, TCommandSender& sender, const TCharSet& categories) {
  TKsUser* child = users.GetFirstChild();
  if (!child) return;
  child->SetBlockedCategories(categories);
  SaveUsers(users);
  SendReload(sender);
}

void StoreSimpleSettings(TKsUserFile& users, TCommandSender& sender, const TSimpleSettings& s) {
  TKsUser* child = users.GetFirstChild();
  if (!child) return;
  child->SetBlockedCategories(s.Categories);
  // The child's current set is read first so download members other than 1 and 2 keep their
  // values.
  TCharSet downloads = child->GetBlockedDownloads();
  SetMember(downloads, 2, s.BlockExe);
  SetMember(downloads, 1, s.BlockDocs);
  child->SetBlockedDownloads(downloads);
  SaveUsers(users);
  SendReload(sender);
}

// ---------------------------------------------------------------- skins

std::optional<int> CheckedSkinItem(int skin) {
  // E.g. 3 or -1 checks no item.
  if (skin < 0 || skin > 2) return std::nullopt;
  return skin;
}

// ---------------------------------------------------------------- clean-up

size_t CleanupOnClose(const TKsUserFile& users, const TKsHmSettings& settings, int today,
                      const std::function<void()>& showProgress, const std::function<void(int, int)>& progress,
                      const std::function<void()>& hideProgress) {
  auto range = CleanupRange(settings.LogDeletionDate, today);
  // No range to clean: no progress is shown and 0 is returned.
  if (!range) return 0;
  if (showProgress) showProgress();
  size_t n = 0;
  try {
    n = DeleteChildrenLogs(ChildIdsLastFirst(users), range->first, range->second, progress);
  } catch (...) {
    if (hideProgress) hideProgress();
    throw;
  }
  if (hideProgress) hideProgress();
  return n;
}

// ---------------------------------------------------------------- mode switch

bool SwitchMode(TKsUserFile& users, TKsHmSettings& settings, TCommandSender& sender, int today,
                const TModeSwitchQuestions& q) {
  if (!settings.SimpleInterface) {
    if (!q.ConfirmLoss()) return false;
    if (q.ShowProgress) q.ShowProgress();
    try {
      const int n = users.Count();
      // Walks from the last user down so DeleteUser(i) never shifts an index still to be visited.
      for (int32_t i = n - 1; i >= 0; --i) {
        TKsUser* u = users.GetUser(i);
        if (u && !u->IsParent()) {
          try {
            // Only std::exception from log deletion is swallowed; other exceptions leave the loop.
            DeleteAccountLogs(u->GetId(), settings.LogDeletionDate, today);
          } catch (const std::exception&) {
            // A log that cannot go stays; the account goes all the same.
          }
          users.DeleteUser(i);
        }
        // Progress counts every user, parents included, from 1 up to n.
        if (q.Progress) q.Progress(n - i, n);
      }
      // After the children go a default child is added; failing to add it aborts the switch.
      if (!users.AddUser(NewDefaultChild())) throw EWriteError(users.FileName(), "AddUser");
    } catch (...) {
      // On any exception SimpleInterface is neither toggled nor saved.
      if (q.HideProgress) q.HideProgress();
      throw;
    }
    if (q.HideProgress) q.HideProgress();
  } else if (q.WizardQuestion()) {
    q.RunWizard();
  }
  settings.SimpleInterface = !settings.SimpleInterface;
  SaveSetting(settings, "SimpleInterface");
  SendReload(sender);
  return true;
}

} // namespace ks::console
