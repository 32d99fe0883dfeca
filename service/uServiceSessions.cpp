// Login sessions as the service keeps them: the profile active in each session,
// switching it, refreshing what depends on it, logon and logoff, and the tray
// program of each session.
#include "service/uKestrinService.h"

#include "Common/uTimeGrants.h"

#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "Common/uFilterRecord.h"
#include "platform/FileUtil.h"
#include "platform/Ipc.h"
#include "platform/Root.h"
#include "platform/Text.h"
#include "Common/uTrayMessage.h"

#include <QCoreApplication>
#include <QThread>

#include <pwd.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace ks {


// operator[] creates an empty record for an unknown session, so a record is always returned.
TSessionRec& TKestrinService::SessionRec(SessionId Session) {
  std::lock_guard lock(FLock);
  return FSessionTable[Session];
}

// Applies the change under FLock and sends queued tray messages only after releasing it, because a
// send may start a tray and wait for it.
void TKestrinService::SetSessionUser(SessionId Session, const TKsUser* Profile, bool Notify,
                                     const std::string& AccountName, const std::string& Domain) {
  {
    std::lock_guard lock(FLock);
    ApplySessionUser(Session, Profile, Notify, AccountName, Domain);
  }
  DeliverTrayMessages();
}

// Both callers shown hold FLock. The session's profile is rebuilt from Profile's Record and then
// Assign. Clearing it to the placeholder also drops the account, the domain and the tray channel
// block.
void TKestrinService::ApplySessionUser(SessionId Session, const TKsUser* Profile, bool Notify,
                                       const std::string& AccountName, const std::string& Domain) {
  TSessionRec& s = SessionRec(Session);
  s.Profile.reset();
  if (Profile && Profile != &NoUser()) {
    s.Profile = std::make_unique<TKsUser>(Profile->Record);
    s.Profile->Assign(*Profile);
    // An empty account name keeps the account and domain stored before. SetSessionProfile passes
    // none.
    if (!AccountName.empty()) {
      s.AccountName = AccountName;
      s.Domain = Domain;
    }
  } else {
    s.AccountName.clear();
    s.Domain.clear();
    s.TrayServer.reset();
  }
  // The refresh comes first, then the uid list is rewritten so the filter follows the new profile.
  RefreshSessionLocked(Session, Notify);
  WriteFilteredUids();
}

// Filters the uids of sessions other than 0 whose profile exists and is not a parent, skipping uid
// 0. Ports to block are merged per uid, so two sessions of one account add up. The backstop gets
// the rules on every call, but the file is written only when the set changed or was never written.
void TKestrinService::WriteFilteredUids() {
  std::set<uid_t> uids;
  BackstopRules rules;
  for (const auto& [id, rec] : FSessionTable) {
    if (id == 0 || !rec.Profile || rec.Profile->IsParent()) continue;
    // Root's programs include the whole system: they are never refused.
    auto info = FSessions->Find(id);
    if (!info || info->uid == 0) continue;
    uids.insert(info->uid);
    if (rec.Profile->ExtProperty) {
      auto ports = ParsePortList(rec.Profile->ExtProperty->PortsToBlock);
      rules.BlockedPorts[info->uid].insert(ports.begin(), ports.end());
    }
  }
  rules.Filtered = uids;
  rules.ProxyPort = BackstopProxyPort();
  FBackstop.Update(rules);
  // The backstop is updated even when the file is kept, because ports and the proxy port can
  // change while the uid set stays the same.
  if (FFilteredUidsWritten && uids == FFilteredUids) return;
  std::string text;
  // std::set gives ascending order with one uid per line, so uids 1002 and 1001 give
  // "1001\n1002\n". An empty set writes an empty file.
  for (uid_t u : uids) text += std::to_string(u) + "\n";
  try {
    makeDirs(ipcRunDir());
    // Kept when the service stops or fails: the list is what the filter goes by then.
    // Readable by every account's filter, writable by the service alone.
    atomicWriteFile(ipcRunDir() + kFilteredUidsFile, text, false, 0644);
    FFilteredUids = std::move(uids);
    FFilteredUidsWritten = true;
  } catch (const std::exception& e) {
    debugOutput(std::string("TKestrinService.WriteFilteredUids: ") + e.what());
  }
}

void TKestrinService::WriteBackstopStatus() {
  try {
    makeDirs(ipcRunDir());
    atomicWriteFile(ipcRunDir() + kBackstopStatusFile, FBackstop.Status() + "\n", false, 0644);
  } catch (const std::exception& e) {
    debugOutput(std::string("TKestrinService.WriteBackstopStatus: ") + e.what());
  }
}

// Without a user file, or when no profile matches the account, the session is left as it was
// rather than cleared. Delivery still runs and sends anything already queued.
void TKestrinService::AssignAccountProfile(SessionId Session, const std::string& AccountName,
                                           const std::string& Domain) {
  {
    std::lock_guard lock(FLock);
    TKsUser* u = FUserFile ? FUserFile->FindUserForLogin(AccountName) : &NoUser();
    if (u != &NoUser()) ApplySessionUser(Session, u, true, AccountName, Domain);
  }
  DeliverTrayMessages();
}

void TKestrinService::RefreshSession(uint32_t Session, bool Notify) {
  {
    std::lock_guard lock(FLock);
    RefreshSessionLocked(Session, Notify);
  }
  DeliverTrayMessages();
}

// Runs with FLock held. Steps 1 and 2 run even when the session has no profile, so processes are
// re-announced and the last blocked URL is purged. Steps 4 to 7 need a profile.
void TKestrinService::RefreshSessionLocked(SessionId Session, bool Notify) {
  // 1. The filter announces its processes again under the new rules.
  ClearProcessRecords();
  BumpRulesVersion();
  auto queue = [this](TTrayMessage m) {
    std::lock_guard out(FOutboxLock);
    FTrayOutbox.push_back(std::move(m));
  };
  // 2.
  if (Notify && !FLastBlockedUrl.empty()) queue({Session, tmPurgeUrl, FLastBlockedUrl});
  // 3.
  TSessionRec& s = SessionRec(Session);
  if (!s.Profile) return;
  // 4.-6.
  FlushDayRecords(); // the files hold every count before they are read back
  RefreshUserStats(*s.Profile, DayOf(Now()));
  s.Profile->LastFlushTick = 0;
  LoadExtensionRules(s);
  LoadAddressList();
  // The check timer follows the profile of whichever session was refreshed last.
  ApplyNetTimeTimer(s.Profile->TimeLimitEnabled());
  // 7.
  if (Notify) queue({Session, tmProfileChanged, TrayProfileData(s.Profile->GetId())});
}

// Each parent session other than 0 gets the request. FLock is taken before FOutboxLock, the same
// order used wherever both are held.
void TKestrinService::TimeRequested(const TTimeRequest& request, const std::string& childName) {
  {
    std::lock_guard lock(FLock);
    std::lock_guard out(FOutboxLock);
    for (const auto& [id, rec] : FSessionTable)
      if (id != 0 && rec.Profile && rec.Profile->IsParent())
        FTrayOutbox.push_back({id, tmTimeRequest, TimeRequestData(request, childName)});
  }
  DeliverTrayMessages();
}

// Each session showing the child's profile reloads today's grant. Session 0 is updated but gets no
// tray message. The rules version is bumped only when a session matched and granted is non-zero.
void TKestrinService::TimeAnswered(int32_t childId, int32_t granted) {
  {
    std::lock_guard lock(FLock);
    const SysTime now = Now();
    bool changed = false;
    for (auto& [id, rec] : FSessionTable) {
      if (!rec.Profile || rec.Profile->GetId() != childId) continue;
      rec.Profile->Grant = LoadDayGrant(*rec.Profile, DayOf(now));
      // Connections refused for time are looked at again at once.
      if (rec.Profile->TimeBlocked && rec.Profile->IsAccessAllowedNow(now)) rec.Profile->TimeBlocked = false;
      changed = true;
      if (id == 0) continue;
      std::lock_guard out(FOutboxLock);
      FTrayOutbox.push_back({id, tmTimeAnswer, TimeAnswerData(granted)});
    }
    if (changed && granted != 0) BumpRulesVersion();
  }
  DeliverTrayMessages();
}

// The outbox is swapped out so new messages can be queued while these are sent. A send may start a
// tray and wait for it, and a failed send loses only that message.
void TKestrinService::DeliverTrayMessages() {
  std::vector<TTrayMessage> todo;
  {
    std::lock_guard out(FOutboxLock);
    todo.swap(FTrayOutbox);
  }
  for (const auto& m : todo) {
    try {
      SendToTray(m.Session, m.Command, m.Data);
    } catch (...) {
    }
  }
}

// Without a time limit, the timer gets its 10 s interval but keeps its running state. With one, it
// runs only while the setting asks for it and no check is in progress. A settings read that throws
// stops it.
void TKestrinService::ApplyNetTimeTimer(bool TimeLimitEnabled) {
  bool enable = true;
  if (TimeLimitEnabled) {
    try {
      enable = TKsHmSettings().AutoTimeControl && !FTimeCheckBusy;
    } catch (...) {
      enable = false;
    }
  }
  OnMainThread([this, TimeLimitEnabled, enable] {
    timNetTime->setInterval(10000);
    if (!TimeLimitEnabled) return;
    if (enable)
      timNetTime->start();
    else
      timNetTime->stop();
  });
}

// Runs f at once on the object's thread or when there is no application. Otherwise f is queued and
// this returns before it runs.
void TKestrinService::OnMainThread(std::function<void()> f) {
  // Timers and notifiers belong to the main thread.
  if (!QCoreApplication::instance() || QThread::currentThread() == thread())
    f();
  else
    QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

void TKestrinService::ClearSessions() {
  std::lock_guard lock(FLock);
  FSessionTable.clear();
}

bool TKestrinService::IsUserLogged(SessionId Session) {
  TAccount account;
  return FXP->UserOfSession(Session, account) && !account.Name.empty();
}

// ---------------------------------------------------------------- logon and logoff

void TKestrinService::InstallMessageHook() {
  // Changes count from this first look on.
  if (FSessionWatch) return;
  // The first look is the baseline, so sessions already present are not reported as logons.
  FLastSessions = FSessions->Sessions();
  int fd = FSessions->MonitorFd();
  if (fd >= 0) {
    FSessionNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(FSessionNotifier.get(), &QSocketNotifier::activated, this, &TKestrinService::SessionMonitorActivated);
  } else {
    // Without a monitor descriptor, changes are found by the polling timer.
    timSessionPoll->start();
  }
  FSessionWatch = true;
}

void TKestrinService::SessionMonitorActivated() {
  FSessions->FlushMonitor();
  CheckSessionChanges();
}

void TKestrinService::CheckSessionChanges() {
  if (!FRunning) return;
  std::vector<SessionInfo> now = FSessions->Sessions();
  std::vector<SessionChange> changes = DiffSessions(FLastSessions, now);
  FLastSessions = std::move(now);
  if (!changes.empty()) {
    // Which session a process counts in may have changed with them.
    std::lock_guard lock(FLock);
    // Process facts are dropped before the changes are applied, and only when something changed.
    FProcFacts.clear();
  }
  for (const SessionChange& c : changes) {
    try {
      if (c.event == SessionEvent::Logoff) {
        // A logoff clears the profile without notifying a tray. The channels of session 0 are
        // never removed.
        SetSessionUser(c.id, nullptr, false, "", "");
        if (c.id != 0) removeSessionChannels(c.id);
        continue;
      }
      TAccount account;
      // Nobody known in the session: it keeps the placeholder user.
      if (!FXP->UserOfSession(c.id, account) || account.Name.empty()) continue;
      AssignAccountProfile(c.id, utf8Lower(account.Name), utf8Lower(account.Domain));
      CheckLspInstall(); // a repaired preload list reaches the programs of this logon
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- the trays

bool TKestrinService::TrayPresent(SessionId Session) {
  // Only probes the channel: a running server counts as a tray.
  TBWShareMemClient client(kTrayMessageSize, TrayChannelName(Session), Session);
  return client.ServerRunning();
}

// Records when a tray was seen, or when its start failed so that retries wait kTrayRetryMs. After
// a successful start, this polls every 10 ms for up to 3000 ms; a failed start skips the polling.
void TKestrinService::EnsureTray(uint32_t Session, bool Logged) {
  // 1. The service's own session has no desktop.
  if (Session == 0 || !Logged) return;
  if (TrayPresent(Session)) {
    std::lock_guard lock(FTrayMx);
    FTraySeenAt[Session] = TickMs();
    return;
  }
  // 2.
  LaunchRequest req;
  req.program = TrayProgram.empty() ? ExeDir() + "kstray" : TrayProgram;
  if (FReloadingUsers) req.args.push_back("/NOGETUSERID");
  req.session = Session;
  req.as = RunAs::SessionUser;
  bool up = StartRemembered(req);
  // The tray's start-up asks the service back: this waits without the exclusion.
  for (int waited = 0; up && waited < 3000 && !(up = TrayPresent(Session)); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(FTrayMx);
  if (up)
    FTrayFailedAt.erase(Session);
  else
    FTrayFailedAt[Session] = TickMs();
}

// Adds sessions to FTrayWanted and wakes the launcher, creating its thread on first need. Nothing
// is queued while FTrayStop is set. The launcher is woken only for a newly wanted session or newly
// requested delivery.
void TKestrinService::QueueTrayWork(const std::vector<std::pair<SessionId, bool>>& Trays, bool Deliver) {
  std::lock_guard lock(FTrayMx);
  if (FTrayStop) return;
  bool added = Deliver && !FTrayDeliver;
  FTrayDeliver = FTrayDeliver || Deliver;
  const uint32_t now = TickMs();
  auto within = [&](const std::map<SessionId, uint32_t>& at, SessionId s, uint32_t ms) {
    auto it = at.find(s);
    // Unsigned subtraction stays right across tick wraparound: now 5 and a stamp of 4294967290
    // give 11 ms.
    return it != at.end() && now - it->second < ms;
  };
  for (auto [session, logged] : Trays) {
    if (session == 0 || !logged) continue;
    // A tray seen a moment ago is there; one that would not start waits for its minute.
    if (within(FTraySeenAt, session, kTraySeenMs) || within(FTrayFailedAt, session, kTrayRetryMs)) continue;
    added = FTrayWanted.insert(session).second || added;
  }
  if (!added) return;
  if (!FTrayThread.joinable()) FTrayThread = std::thread([this] { TrayLauncherLoop(); });
  FTrayCv.notify_one();
}

// The lock is released while messages are delivered and trays started, so queueing goes on
// meanwhile. Each turn takes the whole wanted set, and a stop request ends the loop before pending
// work.
void TKestrinService::TrayLauncherLoop() {
  std::unique_lock lock(FTrayMx);
  while (true) {
    FTrayCv.wait(lock, [this] { return FTrayStop || FTrayDeliver || !FTrayWanted.empty(); });
    if (FTrayStop) return;
    std::set<SessionId> wanted;
    wanted.swap(FTrayWanted);
    bool deliver = FTrayDeliver;
    FTrayDeliver = false;
    lock.unlock();
    if (deliver) DeliverTrayMessages();
    for (SessionId s : wanted) {
      // A tray that would not start is tried again after a minute, not at every request.
      bool wait;
      {
        std::lock_guard backoff(FTrayMx);
        auto failed = FTrayFailedAt.find(s);
        // Checked again here because a failure may have been recorded after the session was
        // queued.
        wait = failed != FTrayFailedAt.end() && TickMs() - failed->second < kTrayRetryMs;
      }
      try {
        if (!wait) EnsureTray(s, true);
      } catch (...) {
      }
    }
    lock.lock();
  }
}

void TKestrinService::StopTrayLauncher() {
  {
    std::lock_guard lock(FTrayMx);
    FTrayStop = true;
  }
  FTrayCv.notify_all();
  // The join is skipped when the launcher thread itself calls this.
  if (FTrayThread.joinable() && FTrayThread.get_id() != std::this_thread::get_id()) FTrayThread.join();
  std::lock_guard lock(FTrayMx);
  FTrayStop = false; // a later start may launch it again
  FTrayWanted.clear();
}

// Returns 0 when no tray serves the channel or the transaction fails. Otherwise it returns the
// value TrayMessageHandled reads from the answered block. It may first start the tray and wait for
// it.
uint32_t TKestrinService::SendToTray(uint32_t Session, uint8_t Command, const std::string& Data) {
  EnsureTray(Session, IsUserLogged(Session));
  TBWShareMemClient client(kTrayMessageSize, TrayChannelName(Session), Session);
  // An absent tray fails the send at once.
  if (!client.ServerRunning()) return 0;
  client.WaitTime = kTrayMessageWait;
  std::array<uint8_t, kTrayMessageSize> msg = BuildTrayMessage(Command, Data);
  if (!client.Transact(msg.data(), kTrayMessageSize)) return 0;
  return TrayMessageHandled(msg.data());
}

// Unlike SendToTray, this never starts a tray: only sessions whose tray already runs get the text.
void TKestrinService::TellTrays(const std::string& caption, const std::string& text) {
  if (!FSessions) return;
  try {
    for (const SessionInfo& s : FSessions->Sessions()) {
      if (s.id == 0) continue;
      TBWShareMemClient client(kTrayMessageSize, TrayChannelName(s.id), s.id);
      if (!client.ServerRunning()) continue;
      client.WaitTime = kTrayMessageWait;
      auto msg = BuildTrayMessage(tmMessage, TrayTextDataOf(caption, text));
      client.Transact(msg.data(), kTrayMessageSize);
    }
  } catch (...) {
    // The journal has the message already.
  }
}

void TKestrinService::CloseAllTrays() {
  std::set<SessionId> sessions;
  {
    std::lock_guard lock(FLock);
    for (const auto& [id, rec] : FSessionTable) sessions.insert(id);
  }
  // Recorded and current sessions are combined, so a tray in either kind of session is told to
  // quit.
  for (const SessionInfo& s : FSessions->Sessions()) sessions.insert(s.id);
  for (SessionId s : sessions)
    if (s != 0 && TrayPresent(s)) SendToTray(s, tmQuit, {});
}

void TKestrinService::CheckTray() {
  SessionId s = FXP->ActiveConsoleSession();
  bool assign = false;
  if (s == 0) {
    std::lock_guard lock(FLock);
    // The console on session 0 gets its account's profile only while that record has none.
    assign = !SessionRec(0).Profile;
  }
  if (assign) {
    TAccount account;
    if (FXP->UserOfSession(0, account) && !account.Name.empty())
      AssignAccountProfile(0, utf8Lower(account.Name), utf8Lower(account.Domain));
  }
  EnsureTray(s, IsUserLogged(s));
}

void TKestrinService::PrecreateTrayChannel(SessionId session) {
  {
    std::lock_guard lock(FLock);
    if (FSessionTable.find(session) == FSessionTable.end()) return;
  }
  // The session's channel folder, for its account alone to serve the tray's names in.
  auto info = FSessions->Find(session);
  if (!info || session == 0) return;
  // Uses the account's primary group from passwd, and falls back to the uid number when the lookup
  // fails.
  gid_t gid = static_cast<gid_t>(info->uid);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(info->uid, &pw, buf.data(), buf.size(), &res) == 0 && res) gid = res->pw_gid;
  prepareSessionChannels(session, info->uid, gid);
}

// ---------------------------------------------------------------- processes the service started

bool TKestrinService::StartRemembered(const LaunchRequest& request) {
  return StartRemembered(request.session, [&](pid_t* pid) { return FLauncher->Start(request, pid); });
}

// FStarting counts launches in flight so that ProcessSession can wait for them. Entries whose
// process start time no longer matches are dropped, which covers exited or reused pids. A new pid
// is stored with its start time.
bool TKestrinService::StartRemembered(SessionId Session, const std::function<bool(pid_t*)>& Start) {
  {
    std::lock_guard lock(FStartedLock);
    ++FStarting;
  }
  pid_t pid = 0;
  bool started = false;
  try {
    started = Start(&pid);
  } catch (...) {
  }
  {
    std::lock_guard lock(FStartedLock);
    for (auto it = FStarted.begin(); it != FStarted.end();)
      it = ProcessStartTime(it->first) == it->second.second ? std::next(it) : FStarted.erase(it);
    if (started && pid > 0) FStarted[pid] = {Session, ProcessStartTime(pid)};
    --FStarting;
  }
  FStartedChanged.notify_all();
  return started;
}

// Walks the pid and up to 64 ancestors among the processes the service started. Start times must
// match, so a reused pid is not mistaken for one of them. Otherwise the session list decides. The
// wait for launches lasts at most 3 s.
std::optional<SessionId> TKestrinService::ProcessSession(pid_t pid, bool WaitForStarts) {
  {
    std::unique_lock lock(FStartedLock);
    // A program just started may ask before its start is remembered.
    if (WaitForStarts) FStartedChanged.wait_for(lock, std::chrono::seconds(3), [this] { return FStarting == 0; });
    if (!FStarted.empty()) {
      // The process itself or one of its ancestors.
      pid_t p = pid;
      for (int depth = 0; p > 1 && depth < 64; ++depth) {
        auto it = FStarted.find(p);
        if (it != FStarted.end() && it->second.second != 0 && ProcessStartTime(p) == it->second.second)
          return it->second.first;
        auto parent = ParentProcess(p);
        if (!parent) break;
        p = *parent;
      }
    }
  }
  return FSessions->SessionOfProcess(pid);
}

} // namespace ks
