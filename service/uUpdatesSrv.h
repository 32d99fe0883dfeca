// The service end of the update channel: answers the updater's seven commands,
// prepares the data files the update server collects and installs what the
// updater downloaded by running "update.in" on a thread of its own.
//
// The updater handles network input and writes UpdateDir, so nothing there is
// trusted: a script runs only when it is signed by a key of the installation's
// UpdateSigningKeys, the files it uses are those its "#sha256" lines name,
// copied into a folder only the service can touch and checked there, and a
// "#serial" not above the last one installed is refused. Files the service
// writes where others may write are created new (no link followed) and renamed
// over their names.
#pragma once

#include "Common/BWShareMem.h"
#include "Common/uKsCommon.h"
#include "Common/uUpdateMsg.h"
#include "platform/DateTime.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ks {

inline constexpr const char* kMsgRestartFirst =
    "Dla ukończenia uprzednio pobranych aktualizacji konieczny jest restart systemu.";
inline constexpr const char* kMsgInstalling = "Trwa instalacja plików";
inline constexpr const char* kMsgNoScript = "Brak pliku update.in";
inline constexpr const char* kMsgCopyFailed = "Błąd kopiowania pliku: ";
inline constexpr const char* kMsgUnknownCommand = "Nieznana komenda: ";
inline constexpr const char* kMsgBadSignature = "Nieprawidłowy podpis pliku update.in";
inline constexpr const char* kMsgBadDigest = "Nieprawidłowa suma kontrolna pliku: ";
inline constexpr const char* kMsgOlderPackage = "Pakiet aktualizacji jest starszy niż zainstalowany";

inline constexpr const char* kScriptFileName = "update.in";
inline constexpr size_t kScriptMaxBytes = 1 << 20;

// ---------------------------------------------------------------- data files

// Field n (1-based) of a list line: the text between the (n-1)-th and n-th TAB,
// empty fields counted; the last runs to the line end when no TAB follows.
std::string ListField(std::string_view line, int n);
// A visit-log line's entry for "ufile0" (Url, TAB, category or a space, CR LF),
// or nothing when the line is not a blocked one of exactly four fields.
bool UserFilesLine(std::string_view line, std::string& out);
// The day a visit log was created: the day number in its name ("3_39448_.ls.cab"),
// else the file's birth time, else its last change; nullopt when it cannot be read.
std::optional<int> VisitLogDay(const std::string& path);
// Command 2, steps 1 to 3, on the folder set: the three data files, UpdateDir's
// "ufile0".."ufile2". Visit logs of days from `fromDay` up to `today` - 1 are read.
void PrepareUserFiles(const TDirectorySet& dirs, int fromDay, int today, gid_t group);
// Command 3's rewrite of "allow.mem" and "deny.mem": URL, TAB, Category, TAB, "1".
void MarkListsSent(const TDirectorySet& dirs);
// Creates `target` anew with the bytes: a file made exclusively beside it (no
// link followed) with mode 0660 and group `group`, renamed over the name.
void WriteDataFile(const std::string& target, std::string_view bytes, gid_t group);

// ---------------------------------------------------------------- the script

struct TScriptLine {
  std::string Command; // as written
  std::string Param1, Param2;
};
// Trims the line, splits it at TABs and reads "\" as "/".
TScriptLine SplitScriptLine(const std::string& line);
// The lines of a text (CR LF or LF); a final line end opens no empty line.
std::vector<std::string> ScriptLines(const std::string& text);

// What a script says about itself in its comment lines.
struct TScriptManifest {
  std::vector<std::pair<std::string, std::string>> Digests; // relative path, hex
  std::optional<uint64_t> Serial;
  std::optional<std::string> BadPath; // a digest line that names no safe path or no digest
};
TScriptManifest ReadManifest(const std::vector<std::string>& lines);
// A path inside its folder: relative, no "..", "." or empty part.
bool SafeRelativePath(const std::string& p);
// Command line of "exec": blanks separate, double quotes group; no shell.
std::vector<std::string> SplitCommandLine(const std::string& text);

// What the updates need of the service.
struct TUpdatesEnv {
  std::function<SysTime()> Now = [] { return std::chrono::system_clock::now(); };
  // Starts a program in the active login session as that session's user.
  std::function<bool(const std::string& program, const std::vector<std::string>& args)> StartInDesktop;
  // Command 8 on the command channel (the updated filter files go in).
  std::function<bool()> ReplaceServiceFiles;
  // Who may use the channel; empty: root, the service's account and channelGroup().
  std::function<bool(const PeerCred&)> MayUse;
  // Root-only folder the verified copies are staged in, and the last serial installed.
  std::string StageDir;
  std::string SerialFile;
  // How long "exec" waits for its program to be up.
  std::chrono::milliseconds ExecUpWait{300};
};
TUpdatesEnv DefaultUpdatesEnv();

// State the channel's handler and the installation thread share; reset when the
// service starts.
struct TInstallState {
  std::mutex M;
  std::condition_variable Ended;
  std::deque<std::string> Messages; // produced and not fetched yet
  int Progress = 0;                 // 0..100
  bool Result = true;               // true until a script line fails
  bool Restart = false;             // "needrestart" ran
  bool Installing = false;
  std::atomic<bool> Stopping{false};
};

// One installation of a script: checks it and runs its lines.
class TKsInstallFilesThread {
public:
  TKsInstallFilesThread(std::shared_ptr<TInstallState> state, TUpdatesEnv env, std::string script)
      : st_(std::move(state)), env_(std::move(env)), script_(std::move(script)) {}
  void Execute();

private:
  void AddMessage(const std::string& text);
  void Fail(const std::string& text);
  // Reads the signed script and stages its files; false (with the message given) when it may not run.
  bool Verify(std::string& text, std::optional<uint64_t>& serial);
  bool StageFile(const std::string& rel, const std::string& digest);
  // One line; false when the script stops.
  bool RunLine(const TScriptLine& line, const TDirectorySet& dirs);
  bool CopyFile(const std::string& source, const std::string& target);
  void Exec(const std::string& commandLine, bool wait);
  void EmptyStage();

  std::shared_ptr<TInstallState> st_;
  TUpdatesEnv env_;
  std::string script_;
};

class TKsUpdatesSrv {
public:
  // `state`: the state shared with the installation thread (a fresh one when empty).
  explicit TKsUpdatesSrv(TUpdatesEnv env, std::shared_ptr<TInstallState> state = nullptr);
  ~TKsUpdatesSrv();
  TKsUpdatesSrv(const TKsUpdatesSrv&) = delete;
  TKsUpdatesSrv& operator=(const TKsUpdatesSrv&) = delete;

  // The update channel's handler.
  void UpdateDataArrived(TBWShareMemServer& Sender, uint8_t* Data, uint32_t MaxSize) {
    Handle(Data, MaxSize, Sender.Peer());
  }
  // Handles one message in place; `sender` is its verified sender.
  void Handle(uint8_t* data, uint32_t size, const PeerCred& sender);
  // Service stop: the installation ends at its next line; waits at most `limit`.
  void Stop(std::chrono::milliseconds limit);
  bool Installing() const;

private:
  int32_t Execute(uint8_t command, const std::string& request, std::string& text, uint32_t& value);
  int32_t StartInstall(std::string& text);
  bool MayUse(const PeerCred& sender) const;

  TUpdatesEnv FEnv;
  std::shared_ptr<TInstallState> FState;
  std::thread FThread;
};

} // namespace ks
