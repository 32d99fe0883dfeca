// What the command channel asks of the service: each operation takes the
// exclusion itself where it touches shared state, and anything that waits for a
// tray happens after the exclusion is released.
#include "service/uKestrinService.h"

#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "service/uFileList.h"
#include "Common/uTrayMessage.h"

#include <unistd.h>

namespace ks {

// Exceptions from the command handler are swallowed here, so a failing command never reaches the
// channel that delivered it; the handler gets the raw block of at most MaxSize bytes.
void TKestrinService::CommandDataArrived(TBWShareMemServer& Sender, uint8_t* Data, uint32_t MaxSize) {
  try {
    FCommands->CommandDataArrived(Sender, Data, MaxSize);
  } catch (...) {
  }
}

// Runs f under FLock, then refreshes each FUrlListOpen flag from its list's IsOpen. The flags
// therefore match the lists whether f returned or threw, and the exception is rethrown after the
// refresh.
void TKestrinService::Exclusive(const std::function<void()>& f) {
  std::lock_guard lock(FLock);
  try {
    f();
  } catch (...) {
    // Refreshed on the failure path too, since f may have replaced or closed a list before
    // throwing.
    for (size_t i = 0; i < FUrlLists.size(); ++i) FUrlListOpen[i] = FUrlLists[i] && FUrlLists[i]->IsOpen();
    throw;
  }
  // A list swapped in is searched from now on (also one that was not there before).
  for (size_t i = 0; i < FUrlLists.size(); ++i) FUrlListOpen[i] = FUrlLists[i] && FUrlLists[i]->IsOpen();
}

// The kinds map to fixed slots of FUrlLists: user URLs 0, UrlsUp 1, Urls 2. The returned pointer
// stays owned by FUrlLists.
TSecUrlManager* TKestrinService::UrlList(TUrlListKind kind) {
  std::lock_guard lock(FLock);
  switch (kind) {
  case TUrlListKind::UserUrls: return FUrlLists[0].get();
  case TUrlListKind::UrlsUp: return FUrlLists[1].get();
  case TUrlListKind::Urls: return FUrlLists[2].get();
  }
  // Reached only for a kind value outside the three named cases.
  return nullptr;
}

// Waits for launches in flight, so a program the service has just started counts in the session it
// was started for. Gives 0 when no session is found.
SessionId TKestrinService::SessionOfProcess(pid_t pid) { return ProcessSession(pid, true).value_or(0); }

std::optional<SessionInfo> TKestrinService::FindSession(SessionId session) { return FSessions->Find(session); }

uid_t TKestrinService::ServiceUid() { return ::geteuid(); }

void TKestrinService::WithUsers(const std::function<void(const TKsUserFile&)>& f) {
  std::lock_guard lock(FLock);
  f(*FUserFile);
}

int32_t TKestrinService::ActiveProfileId(SessionId session) {
  std::lock_guard lock(FLock);
  auto it = FSessionTable.find(session);
  // A session with no record reports the placeholder user's id.
  return it == FSessionTable.end() ? NoUser().GetId() : it->second.ActiveProfile().GetId();
}

bool TKestrinService::ActiveProfileIsParent(SessionId session) {
  std::lock_guard lock(FLock);
  auto it = FSessionTable.find(session);
  return it != FSessionTable.end() && it->second.ActiveProfile().IsParent();
}

bool TKestrinService::SessionKnown(SessionId session) {
  std::lock_guard lock(FLock);
  return FSessionTable.count(session) > 0;
}

std::vector<SessionId> TKestrinService::SessionsWithProfile() {
  std::lock_guard lock(FLock);
  std::vector<SessionId> out;
  for (const auto& [id, rec] : FSessionTable)
    if (rec.Profile) out.push_back(id);
  return out;
}

// A profile id that is unknown or names the placeholder user clears the session. Messages are
// queued under the locks and sent only after FLock is released.
void TKestrinService::SetSessionProfile(SessionId session, int32_t profileId, bool notify) {
  {
    std::lock_guard lock(FLock);
    TKsUser* u = FUserFile->FindById(profileId);
    if (u && u != &NoUser()) {
      ApplySessionUser(session, u, notify, "", "");
    } else {
      ApplySessionUser(session, nullptr, notify, "", "");
      // Nobody logged in: the tray shows it as well.
      if (notify) {
        std::lock_guard out(FOutboxLock);
        FTrayOutbox.push_back({session, tmProfileChanged, TrayProfileData(NoUser().GetId())});
      }
    }
  }
  DeliverTrayMessages();
}

void TKestrinService::ClearSessionProfile(SessionId session) { SetSessionUser(session, nullptr, false, "", ""); }

void TKestrinService::StopService() {
  // Queued, so that the command's answer goes out before the channels close.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Runs from the event loop after the current command returns. TerminateApplication is
        // optional and gets exit code 0.
        StopWork();
        if (TerminateApplication) TerminateApplication(0);
      },
      Qt::QueuedConnection);
}

bool TKestrinService::FillNotice(uint32_t handle, SessionId session, TNoticeRecord& notice) {
  std::lock_guard lock(FLock);
  const TPidRec* p = FindNotice(handle);
  // An unknown handle, or one from another session, fails, so a tray reads only its own session's
  // notices.
  if (!p || p->Session != session) return false;
  auto it = FSessionTable.find(p->Session);
  notice.ProfileName = it == FSessionTable.end() ? NoUser().GetName() : it->second.ActiveProfile().GetName();
  notice.ImagePath = p->ImagePath;
  notice.Kind = p->LastNotice;
  return true;
}

bool TKestrinService::StartProgram(const LaunchRequest& request) { return StartRemembered(request); }

// ---------------------------------------------------------------- screenshots

bool TKestrinService::ScreenshotsEnabledSetting() { return TKsHmSettings().ScrshotEnabled; }

uint64_t TKestrinService::ScreenshotsSizeLimitMb() {
  int64_t mb = TKsHmSettings().ScrshotHDSize;
  // Zero or a negative setting both give 0.
  return mb > 0 ? static_cast<uint64_t>(mb) : 0;
}

void TKestrinService::StartScreenShotCleanup(const std::string& Dir, const std::string& Mask, bool Subdirs,
                                             uint64_t LimitBytes) {
  TDeleteFileListThread::Start(Dir, Mask, Subdirs, LimitBytes);
}

} // namespace ks
