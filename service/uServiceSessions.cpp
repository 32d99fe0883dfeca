// Login sessions as the service keeps them: the profile active in each session,
// switching it, and refreshing what depends on it.
#include "service/uKestrinService.h"

#include "Common/uAppSettings.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"

#include <QCoreApplication>
#include <QThread>

namespace ks {

TSessionRec& TKestrinService::SessionRec(SessionId Session) {
  std::lock_guard lock(FLock);
  return FSessionTable[Session];
}

void TKestrinService::SetSessionUser(SessionId Session, const TKsUser* Profile, bool Notify,
                                     const std::string& AccountName, const std::string& Domain) {
  std::lock_guard lock(FLock);
  TSessionRec& s = SessionRec(Session);
  s.Profile.reset();
  if (Profile && Profile != &NoUser()) {
    s.Profile = std::make_unique<TKsUser>(Profile->Record);
    s.Profile->Assign(*Profile);
    if (!AccountName.empty()) {
      s.AccountName = AccountName;
      s.Domain = Domain;
    }
  } else {
    s.AccountName.clear();
    s.Domain.clear();
    s.TrayServer.reset();
  }
  RefreshSession(Session, Notify);
}

void TKestrinService::AssignAccountProfile(SessionId Session, const std::string& AccountName,
                                           const std::string& Domain) {
  std::lock_guard lock(FLock);
  TKsUser* u = FUserFile ? FUserFile->FindUserForLogin(AccountName) : &NoUser();
  if (u != &NoUser()) SetSessionUser(Session, u, true, AccountName, Domain);
}

void TKestrinService::RefreshSession(uint32_t Session, bool Notify) {
  std::string blockedUrl;
  int32_t profileId = 0;
  bool notifyProfile = false;
  {
    std::lock_guard lock(FLock);
    // 1. The filter announces its processes again under the new rules.
    ClearProcessRecords();
    BumpRulesVersion();
    if (Notify) blockedUrl = FLastBlockedUrl;
    TSessionRec& s = SessionRec(Session);
    if (s.Profile) {
      // 4.-6.
      RefreshUserStats(*s.Profile, DayOf(Now()));
      s.Profile->LastFlushTick = 0;
      LoadExtensionRules(s);
      LoadAddressList();
      ApplyNetTimeTimer(s.Profile->TimeLimitEnabled());
      profileId = s.Profile->GetId();
      notifyProfile = Notify;
    }
  }
  // 2. and 7. The tray is told outside the exclusion: it may ask the service back.
  if (!blockedUrl.empty()) SendToTray(Session, 3, blockedUrl);
  if (notifyProfile) SendToTray(Session, 1, std::string(reinterpret_cast<const char*>(&profileId), 4));
}

void TKestrinService::ApplyNetTimeTimer(bool TimeLimitEnabled) {
  bool enable = true;
  if (TimeLimitEnabled) {
    try {
      enable = TKsHmSettings().AutoTimeControl && !FTimeCheckBusy;
    } catch (...) {
      enable = false;
    }
  }
  auto apply = [this, TimeLimitEnabled, enable] {
    timNetTime->setInterval(10000);
    if (!TimeLimitEnabled) return;
    if (enable)
      timNetTime->start();
    else
      timNetTime->stop();
  };
  // Timers belong to the main thread.
  if (!QCoreApplication::instance() || QThread::currentThread() == thread())
    apply();
  else
    QMetaObject::invokeMethod(this, apply, Qt::QueuedConnection);
}

void TKestrinService::ClearSessions() {
  std::lock_guard lock(FLock);
  FSessionTable.clear();
}

} // namespace ks
