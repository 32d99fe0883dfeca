// The filtering service object: start, stop, fatal stop, the rules version and
// the timers. The channel handlers and the timers' work come from the units
// that own them; until then they are the empty members below.
#pragma once

#include "Common/BWSecureFile.h"
#include "Common/BWShareMem.h"
#include "Common/uDBFiles.h"
#include "Common/uFilterEngine.h"
#include "Common/uSecUrlManager.h"
#include "Common/uUser.h"
#include "Common/uXPFunc.h"
#include "platform/DateTime.h"
#include "platform/DynLib.h"
#include "service/uBackstop.h"
#include "service/uBackstopProxy.h"
#include "service/uBlockPages.h"
#include "service/uFilterLogic.h"
#include "service/uNetTime.h"
#include "service/uSessionRec.h"
#include "service/uSrvCommands.h"
#include "service/uUpdatesSrv.h"
#include "service/uVisitLogging.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ks {

inline constexpr const char* kServiceName = "KsSrv";
inline constexpr const char* kServiceUnitName = "kssrv";
inline constexpr const char* kServiceDisplayName = "Kestrin";
inline constexpr const char* kServiceDescription = "Serwis systemowy programu Kestrin";

class TKestrinService : public QObject, public TServiceCommandsHost {
  Q_OBJECT
public:
  // Engine folder defaults to the folder of the running program.
  explicit TKestrinService(std::string engineDir = {}, QObject* parent = nullptr);
  ~TKestrinService() override;

  void PrepareRights();
  void NtServiceStart(bool& Started);
  void NtServiceStop(bool& Stopped);
  void NtServiceShutdown();
  // Orderly end of all work; does its work once.
  void StopWork();
  // Reaction to an unrecoverable data-file error: stops the work and ends the
  // event loop (from any thread).
  void FatalStop();
  // Tells the network filter that the verdicts it cached are stale.
  void BumpRulesVersion();
  // The data files' OnError handler.
  void ServiceCriticalError(TBWSecureFile* Sender, const std::string& Msg);
  void AttachCriticalErrorHandler(TBWSecureFile& file);

  bool Running() const { return FRunning; }
  uint32_t RulesVersion() const { return FRulesVersion; }
  bool ChannelsCreated() const { return !FThreads.empty(); }
  const TEngineApi* Engine() const { return FEngine ? &*FEngine : nullptr; }
  const std::set<std::string>& PageExtensions() const { return FPageExtensions; }

  // Where the service's message boxes go (the journal and standard error).
  std::function<void(const std::string& caption, const std::string& text)> MessageBox;
  // The system account the unattended updater runs as.
  std::string UpdaterAccount = "kestrin";
  // Ends the event loop with an exit code (QCoreApplication::exit by default).
  std::function<void(int code)> TerminateApplication;
  // The clock the time rules and visit logs use, and the millisecond tick the
  // online-time marks are spaced by.
  std::function<SysTime()> Now;
  std::function<uint32_t()> TickMs;
  // The machine's clock and zone as the clock check sets them, and how long it
  // waits for the time server.
  std::shared_ptr<SystemTime> SystemClock;
  std::chrono::milliseconds NetTimeTimeout{10000};
  // A clock check is under way (its query runs off the main thread).
  bool TimeCheckBusy() const { return FTimeCheckBusy; }
  // The tray program started in sessions (empty: ExeDir() + "kstray").
  std::string TrayProgram;

  // The exclusion over the state the channel threads and the main thread share.
  std::recursive_mutex& ServiceLock() { return FLock; }

  // Sessions: the active profile of each login session. These take the
  // exclusion themselves and tell trays after releasing it: never call them
  // with ServiceLock() held.
  TSessionRec& SessionRec(SessionId Session);
  void SetSessionUser(SessionId Session, const TKsUser* Profile, bool Notify, const std::string& AccountName,
                      const std::string& Domain);
  void AssignAccountProfile(SessionId Session, const std::string& AccountName, const std::string& Domain);
  bool IsUserLogged(SessionId Session);
  // Logon and logoff: compares the session table with the last look at it.
  void CheckSessionChanges();
  // Day records: the counts kept since the last write go to their files.
  void FlushDayRecords();
  // The session's tray is up (its channel's server runs).
  bool TrayPresent(SessionId Session);
  // The session table's view for inspection (under ServiceLock()).
  const std::map<SessionId, TSessionRec>& SessionTable() const { return FSessionTable; }
  TKsUserFile* UserFile() const { return FUserFile.get(); }
  // The process record a notice handle names; nullptr when none (under ServiceLock()).
  const TPidRec* FindNotice(uint32_t Handle) const;

  // The command channel's host (all called without the exclusion held).
  void Exclusive(const std::function<void()>& f) override;
  TSecUrlManager* UrlList(TUrlListKind kind) override;
  void RebuildAddressList() override { LoadAddressList(); }
  SessionId SessionOfProcess(pid_t pid) override;
  std::optional<SessionInfo> FindSession(SessionId session) override;
  uid_t ServiceUid() override;
  void WithUsers(const std::function<void(const TKsUserFile&)>& f) override;
  int32_t ActiveProfileId(SessionId session) override;
  bool ActiveProfileIsParent(SessionId session) override;
  bool SessionKnown(SessionId session) override;
  std::vector<SessionId> SessionsWithProfile() override;
  void SetSessionProfile(SessionId session, int32_t profileId, bool notify) override;
  void ClearSessionProfile(SessionId session) override;
  void SetReloadingUsers(bool on) override { FReloadingUsers = on; }
  void CloseAllTrays() override;
  void StopService() override;
  bool FillNotice(uint32_t handle, SessionId session, TNoticeRecord& notice) override;
  void PrecreateTrayChannel(SessionId session) override;
  bool StartProgram(const LaunchRequest& request) override;
  SysTime CommandNow() override { return Now(); }
  void TimeRequested(const TTimeRequest& request, const std::string& childName) override;
  void TimeAnswered(int32_t childId, int32_t granted) override;
  void LoadAllUsers() override;
  void LoadWords() override;
  void LoadAppRules() override;

  // Filter data.
  void LoadAddressList();
  void LoadExtensionRules(TSessionRec& Session);

  QTimer* timXPRegisterNotify;
  QTimer* timNetTime;
  QTimer* timServiceStart;
  QTimer* timCheckTray;
  QTimer* timDeleteScreenShots;

public slots:
  void timXPRegisterNotifyTimer();
  void timNetTimeTimer();
  void timServiceStartTimer();
  void timCheckTrayTimer();
  void timDeleteScreenShotsTimer();

protected:
  // Channel handlers (filter requests, commands, update channel).
  virtual void FilterDataArrived(TBWShareMemServer& Sender, uint8_t* Data, uint32_t MaxSize);
  virtual void CommandDataArrived(TBWShareMemServer& Sender, uint8_t* Data, uint32_t MaxSize);
  virtual void UpdateDataArrived(TBWShareMemServer& Sender, uint8_t* Data, uint32_t MaxSize);

  // Filter data and sessions (uFilterHandler.cpp, uServiceSessions.cpp).
  virtual void CreateFilterData();     // user file, URL lists, words, addresses, application rules
  virtual void OpenUrlLists();
  virtual void CloseUrlLists();
  virtual void ClearProcessRecords();
  virtual void RefreshSession(uint32_t SessionId, bool Notify);
  virtual void ClearSessions();
  // Tray supervision; both wait for the tray, so never with the exclusion held.
  virtual void EnsureTray(uint32_t SessionId, bool Logged);
  virtual uint32_t SendToTray(uint32_t SessionId, uint8_t Command, const std::string& Data);
  // Starts the updater in the active session (on the main thread).
  virtual void StartUpdater();

  // The zone the clock check keeps the machine in.
  void InitDefaultTimeZone();
  // Parts other units build; they do nothing yet.
  virtual void InstallMessageHook();
  virtual bool RegisterSessionNotification() { return true; }
  // The network filter's installation check (the preload list), at start and at every logon.
  virtual void CheckLspInstall();
  virtual bool ScreenshotsEnabledSetting();   // ScrshotEnabled
  virtual uint64_t ScreenshotsSizeLimitMb();  // ScrshotHDSize
  virtual void StartScreenShotCleanup(const std::string& Dir, const std::string& Mask, bool Subdirs,
                                      uint64_t LimitBytes);
  virtual void CheckTray();
  // The clock check of timNetTimeTimer.
  void CheckNetTime();

public:
  void CheckScreenShotsEnabled() override;
  bool IsHomeEdition() const;
  // Runs on the main thread (at once when called there).
  void OnMainThread(std::function<void()> f);

  // Poll of the session table where it gives no change notice.
  QTimer* timSessionPoll;
  // Writes the day records' pending counts every second.
  QTimer* timFlushDayRecords;

private:
  // A whole filter record answered in place (a channel's, or one the backstop's proxy made).
  void AnswerFilterRecord(const PeerCred& Peer, uint8_t* Rec);
  // The filter handler's steps (under FLock); trays to supervise afterwards are collected.
  void HandleFilterRequest(const PeerCred& Peer, uint8_t* Rec);
  void HandleHttpRequest(uint8_t* Rec, TPidRec& Proc, TSessionRec& Sess, TKsUser& User);
  void HandleHttpResponse(uint8_t* Rec, TPidRec& Proc, TKsUser& User);
  int ProcessClass(const TPidRec& Proc, const TKsUser& User) const;
  bool RaiseNotice(TPidRec& Proc, uint8_t Kind, uint8_t* Rec);
  void AnswerWithPage(uint8_t* Rec, const std::string& Response);
  void RememberBlock(const std::string& Url, char Category);
  TBlockInfo BlockInfo(const TKsUser& User) const;
  void LogURL(uint8_t* Rec, const TPidRec& Proc, TSessionRec& Sess, TKsUser& User, const std::string& Url,
              const std::string& Ext, bool Blocked, char Category);
  void CountOnlineTime(TKsUser& User, SysTime NowTime);
  TPidRec* FindProcess(uint32_t Pid);
  // What an announcing process is: found out once per process (pid and start time).
  struct TProcFacts {
    uint64_t StartTime = 0;
    std::string ImagePath; // lower-case
    SessionId Session = 0;
    bool Interactive = false;
    std::string Account, Domain;
  };
  const TProcFacts& ResolveProcess(uint32_t Pid);
  TUrlVerdict LookupUrl(const std::string& Host, const std::string& Path, const std::string& Rest);
  void ApplyNetTimeTimer(bool TimeLimitEnabled);
  // The end of a clock check, on the main thread.
  void FinishNetTimeCheck(bool Accepted);
  void StopNetTimeCheck();
  // Under FLock: the session's profile goes or changes, and the session is
  // refreshed; tray messages wait in FTrayOutbox.
  void ApplySessionUser(SessionId Session, const TKsUser* Profile, bool Notify, const std::string& AccountName,
                        const std::string& Domain);
  void RefreshSessionLocked(SessionId Session, bool Notify);
  // Under FLock: the accounts with a child's profile active, for the filter to refuse while the service is away.
  void WriteFilteredUids();
  // Sends the queued tray messages (never with FLock held).
  void DeliverTrayMessages();
  // Trays to supervise and tray messages to send, handed to the launcher thread
  // so that no answer waits for a tray; StopTrayLauncher ends the thread.
  void QueueTrayWork(const std::vector<std::pair<SessionId, bool>>& Trays, bool Deliver);
  void TrayLauncherLoop();
  void StopTrayLauncher();
  // The session a process is counted in: the one the service started it (or an
  // ancestor) in, else the session table's answer. With WaitForStarts, starts
  // under way are awaited first (never with FLock held: a start may take seconds).
  std::optional<SessionId> ProcessSession(pid_t pid, bool WaitForStarts);
  // Starts a program and remembers the session it was started in.
  bool StartRemembered(const LaunchRequest& request);
  bool StartRemembered(SessionId Session, const std::function<bool(pid_t*)>& Start);
  void SessionMonitorActivated();

  void CreateUpdatesSrv();
  void CreateChannel(uint32_t size, const char* name,
                     void (TKestrinService::*handler)(TBWShareMemServer&, uint8_t*, uint32_t));
  static void Alert(const std::string& caption, const std::string& text);
  // Shows a message box in every session whose tray is up (tray command 4); no tray is started for it.
  void TellTrays(const std::string& caption, const std::string& text);

  std::string FEngineDir;
  DynLib FEngineLib;
  std::optional<TEngineApi> FEngine;

  // The service state the channel threads and the main thread share.
  std::recursive_mutex FLock;

  std::unique_ptr<TBWMMF> FRulesBlock;
  std::atomic<uint32_t> FRulesVersion{0};
  std::vector<std::unique_ptr<TBWShareMemThread>> FThreads;

  std::set<std::string> FPageExtensions;
  std::vector<char> FUrlBuf, FHostBuf, FPathBuf, FRestBuf, FAccountBuf, FDomainBuf;

  // Filter data.
  std::unique_ptr<TKsUserFile> FUserFile;
  std::unique_ptr<TKsWordsFile> FWordsFile;
  std::unique_ptr<TKsInAddrFile> FInAddrFile;
  std::array<std::unique_ptr<TSecUrlManager>, 3> FUrlLists; // uurls.dat, urlsup.dat, urls.dat
  std::array<bool, 3> FUrlListOpen{};
  std::map<std::string, std::array<uint8_t, 20>> FRequestKeys; // keys computed for the request at hand
  struct TAddrEntry {
    uint32_t Address; // network order
    char Category;
  };
  std::vector<TAddrEntry> FAddressList; // sorted by address
  std::vector<TAppRule> FAppRules;      // lower-case paths or masks, in file order

  // Processes, sessions, block pages and visit logging.
  std::vector<std::unique_ptr<TPidRec>> FProcesses;
  std::unordered_map<uint32_t, TPidRec*> FProcessByPid, FProcessByHandle; // every request finds its record at once
  std::map<std::pair<uint32_t, uint64_t>, TProcFacts> FProcFacts; // emptied when the sessions change
  std::set<uid_t> FFilteredUids;
  bool FFilteredUidsWritten = false;
  // The packet-filter table under the in-process filter, and the proxy it
  // sends the filtered accounts' web connections to (uBackstopService.cpp).
  TBackstop FBackstop;
  std::unique_ptr<TBackstopProxy> FBackstopProxy;
  std::mutex FProxyHintLock;
  std::vector<pid_t> FProxyPidHint;
  void WriteBackstopStatus();
  void StartBackstop();
  void StopBackstop();
  uint16_t BackstopProxyPort() const;
  TProxyVerdict DecideProxied(const TProxiedConnection& C, std::string_view First);
  // A type-4 record the in-process filter let through: its connection passes the table.
  void LetDecidedConnectionPass(const uint8_t* Rec);
  uint32_t FNextNoticeHandle = 0;
  std::vector<std::pair<SessionId, bool>> FPendingTrays; // sessions whose tray a request asked for
  std::map<SessionId, TSessionRec> FSessionTable;
  std::unique_ptr<SessionProvider> FSessions;
  std::unique_ptr<Launcher> FLauncher;
  std::unique_ptr<TXPFunc> FXP;
  std::unique_ptr<TBlockPages> FBlockPages;
  std::string FLocalWebHost;
  TVisitLogger FVisitLogger{true}; // lines are written after the answer left
  std::vector<std::string> FPageExtensionList;

  std::string FLastBlockedUrl;
  char FLastBlockCategory = ' ';
  std::string FMessageText;

  // The command channel's processor.
  std::unique_ptr<TServiceCommands> FCommands;
  // Tray messages decided under the exclusion and sent after it.
  struct TTrayMessage {
    SessionId Session;
    uint8_t Command;
    std::string Data;
  };
  std::mutex FOutboxLock;
  std::vector<TTrayMessage> FTrayOutbox;
  // The launcher thread's work, and the sessions whose tray would not start (tick of the failure).
  static constexpr uint32_t kTrayRetryMs = 60000, kTraySeenMs = 1000;
  std::mutex FTrayMx;
  std::condition_variable FTrayCv;
  std::set<SessionId> FTrayWanted;
  bool FTrayDeliver = false, FTrayStop = false;
  std::map<SessionId, uint32_t> FTrayFailedAt, FTraySeenAt;
  std::thread FTrayThread;
  // Processes the service started, with their session and start time (against pid reuse).
  std::mutex FStartedLock;
  std::map<pid_t, std::pair<SessionId, uint64_t>> FStarted;
  // Starts under way: a program may ask before its start is remembered.
  int FStarting = 0;
  std::condition_variable FStartedChanged;
  // The last look at the session table, and its change notice.
  std::vector<SessionInfo> FLastSessions;
  bool FSessionWatch = false;
  std::unique_ptr<QSocketNotifier> FSessionNotifier;

  std::atomic<bool> FRunning{false};
  std::atomic<bool> FReloadingUsers{false};
  bool FUpdaterStarted = false;
  std::atomic<bool> FTimeCheckBusy{false};
  std::atomic<bool> FStartTimerBusy{false};
  uint32_t FOwnPid = 0;
  SysTime FLastTimeCheck{};
  TTimeZoneRecord FTimeZone;
  // The update channel's server end and its installation state.
  std::unique_ptr<TKsUpdatesSrv> FUpdatesSrv;
  // The clock check's query; last, so it ends before anything it could reach.
  std::jthread FNetTimeWorker;
};

} // namespace ks
