// The filtering service object: start, stop, fatal stop, the rules version and
// the timers. The channel handlers and the timers' work come from the units
// that own them; until then they are the empty members below.
#pragma once

#include "Common/BWSecureFile.h"
#include "Common/BWShareMem.h"
#include "Common/uFilterEngine.h"
#include "platform/DynLib.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ks {

inline constexpr const char* kServiceName = "KsSrv";
inline constexpr const char* kServiceUnitName = "kssrv";
inline constexpr const char* kServiceDisplayName = "Kestrin";
inline constexpr const char* kServiceDescription = "Serwis systemowy programu Kestrin";

class TKestrinService : public QObject {
  Q_OBJECT
public:
  // Engine folder defaults to the folder of the running program.
  explicit TKestrinService(std::string engineDir = {}, QObject* parent = nullptr);
  ~TKestrinService() override;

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
  // Ends the event loop with an exit code (QCoreApplication::exit by default).
  std::function<void(int code)> TerminateApplication;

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

  // Parts other units build; they do nothing yet.
  virtual void CreateFilterData() {}     // user file, URL lists, words, addresses, application rules
  virtual void LoadAllUsers() {}
  virtual void OpenUrlLists() {}
  virtual void LoadWords() {}
  virtual void LoadAppRules() {}
  virtual void CloseUrlLists() {}
  virtual void ClearProcessRecords() {}
  virtual void InitDefaultTimeZone() {}
  virtual void RefreshSession(uint32_t /*SessionId*/, bool /*Notify*/) {}
  virtual void ClearSessions() {}
  virtual void InstallMessageHook() {}
  virtual bool RegisterSessionNotification() { return true; }
  virtual void CheckLspInstall() {}
  virtual bool ScreenshotsEnabledSetting() { return false; } // ScrshotEnabled
  virtual uint64_t ScreenshotsSizeLimitMb() { return 0; }    // ScrshotHDSize
  virtual void StartScreenShotCleanup(const std::string& /*Dir*/, const std::string& /*Mask*/, bool /*Subdirs*/,
                                      uint64_t /*LimitBytes*/) {}
  virtual void CheckTray() {}
  virtual void CheckNetTime() {}

public:
  void CheckScreenShotsEnabled();
  bool IsHomeEdition() const;

private:
  void CreateChannel(uint32_t size, const char* name,
                     void (TKestrinService::*handler)(TBWShareMemServer&, uint8_t*, uint32_t));
  static void Alert(const std::string& caption, const std::string& text);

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

  std::string FLastBlockedUrl;
  char FLastBlockCategory = ' ';
  std::string FMessageText;

  std::atomic<bool> FRunning{false};
  bool FReloadingUsers = false;
  bool FUpdaterStarted = false;
  bool FTimeCheckBusy = false;
  std::atomic<bool> FStartTimerBusy{false};
  uint32_t FOwnPid = 0;
  double FLastTimeCheck = 0;
};

} // namespace ks
