// One update run of KsUpdate, without widgets: the parameters sent to the
// update server, the exchanges with the service over the update channel, the
// update protocol, the log ("updates.log") and the script's events. The window
// of ksupdate, its unattended mode and `ksctl update run` all drive this class;
// the clock, the channel, the message display and the proxy prompt are injected.
#pragma once

#include "platform/DateTime.h"
#include "update/bwHttpUpdate2.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {

inline constexpr const char* kUpdStartText = "Kliknij przycisk Aktualizuj aby rozpocząć ";
inline constexpr const char* kUpdSending = "Wysyłanie danych";
inline constexpr const char* kUpdPreparing = "Przygotowanie danych ";
inline constexpr const char* kUpdFailed1 = "Aktualizacja zakończona niepowodzeniem ! (1)";
inline constexpr const char* kUpdFailed2 = "Aktualizacja zakończona niepowodzeniem ! (2)";
inline constexpr const char* kUpdFailed3 = "Aktualizacja zakończona niepowodzeniem ! (3)";
inline constexpr const char* kUpdInstalling = "Instalacja plików";
inline constexpr const char* kUpdRestart = "Aktualizacja zostanie zakończona po restarcie systemu";
inline constexpr const char* kUpdSuccess = "Aktualizacja zakończona pomyślnie";
inline constexpr const char* kUpdNoService = "Błąd komunikacji z serwisem programu!";
inline constexpr const char* kUpdCaption = "Kestrin-Aktualizator";
inline constexpr const char* kUpdLogFile = "updates.log";

// The update script's address when the installation names none.
std::string BuiltInUpdateUrl();
// Installation setting "UpdateUrl", else the built-in address.
std::string UpdateServerUrl();

// One answer of the update channel (text in UTF-8).
struct TUpdAnswer {
  uint32_t Value = 0;
  int Result = 0;
  std::string Text;
};
// One exchange: false when the service did not answer in the command's time.
using TUpdChannelSender = std::function<bool(uint8_t command, const std::string& text, TUpdAnswer& answer)>;
// A fresh client of the update channel per exchange, with the command's wait.
TUpdChannelSender DefaultUpdateChannelSender();

// "/AUTO" or "-auto" in any letter case.
bool HasAutoSwitch(const std::vector<std::string>& args);

// The "name=version" files: every file of AppDir, then of ExeDir when it is
// another folder, the seven system files by their counterparts in ExeDir, then
// every "*.dat" of DbDir. A file without a version, or missing, gets "-".
TNameValueList FileVersionParams(const std::string& appDir, const std::string& exeDir, const std::string& dbDir);

struct TKsUpdaterEnv {
  std::function<SysTime()> Now = [] { return std::chrono::system_clock::now(); };
  TUpdChannelSender Send;
  // Every log line, as written ("dd.MM.yyyy hh:mm:ss message"), and the bare message.
  std::function<void(const std::string& line, const std::string& message)> OnLog;
  // A script's "msg" (false) or "error" (true) line; the text was logged already.
  std::function<void(bool isError, const std::string& text)> OnScriptMessage;
  std::function<void(int percent)> OnProgress;
  // btnAbort's state: disabled while the service installs.
  std::function<void(bool enabled)> OnAbortEnabled;
  std::function<void(std::chrono::milliseconds)> WaitHook;
  // Asks for proxy credentials; empty: nobody can answer, the dialog is off.
  std::function<bool(std::string& user, std::string& password)> ProxyPrompt;
  std::string UpdateUrl; // empty: UpdateServerUrl()
  std::string CaFile;    // empty: installation setting "UpdateCaFile"
  int Edition = -1;      // negative: the installation's
};

enum class TUpdRunResult { Success, Restart, Failed };

class TKsUpdater {
public:
  TKsUpdater(bool autoMode, TKsUpdaterEnv env);

  // UpdateEnabled and UpdatePeriod days or more since UpdateLastDate.
  bool IsDue() const;
  // Steps 1 to 15 of a run.
  TUpdRunResult Run();
  // Cancels the HTTP request of a running run.
  void Abort();
  bool Running() const { return running_; }
  bool Installing() const { return installing_; }

  // Logs one message (shown, appended with the time, "updates.log" rewritten).
  void Log(const std::string& message);
  const std::vector<std::string>& LogLines() const { return lines_; }
  // The parameters of step 4 (built at each run; public for tests).
  TNameValueList BuildParams();

  TBWHttpUpdate2& HttpUpdate() { return *http_; }
  int Edition() const { return edition_; }

private:
  bool Exchange(uint8_t command, const std::string& text, TUpdAnswer& answer);
  TUpdRunResult Finish(TUpdRunResult r, const char* message);
  void WriteLogFile();
  void AttachEvents();

  bool auto_;
  TKsUpdaterEnv env_;
  int edition_;
  std::unique_ptr<TBWHttpUpdate2> http_;
  std::vector<std::string> lines_;
  int dataFileCount_ = 0;
  bool sendFileResult_ = false;
  bool running_ = false, installing_ = false;
};

} // namespace ks
