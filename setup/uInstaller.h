// The setup program's work: installing Kestrin on a machine (or under an
// installation root), asking for the first accounts, removing and purging it.
// Every step prints one line; a step that finds its piece in place changes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace ks::setup {

// The installer support library's entries the setup program calls (texts UTF-8).
class TSetupExports {
public:
  virtual ~TSetupExports() = default;
  // "(Data)", "(Open)", "(Shell)": exports 5/19/25, 6/20/26 and 7/21/27.
  virtual std::string ReadLocation(int readOrdinal) = 0;
  virtual void StoreLocation(int storeOrdinal, const std::string& folder) = 0;
  virtual void DeleteLocation(int deleteOrdinal) = 0;
  // Export 14: trays quit, the service stops; the exchange's result.
  virtual int32_t StopTraysAndService() = 0;
  // Export 9; throws with the library's message when it failed.
  virtual void CreateUsers(const std::string& dbDir, const std::string& parentName, const std::string& parentPassword,
                           const std::string& childName, const std::string& childPassword) = 0;
};

// ---- accounts and groups of the installation root ----

struct TGroupEntry {
  std::string Name;
  uint32_t Id = 0;
  std::vector<std::string> Members;
};
// On the root "/" through the name service; under any other root from
// <root>/etc/group and <root>/etc/passwd.
std::optional<TGroupEntry> FindGroup(const std::string& name);
std::optional<uint32_t> FindUserId(const std::string& name);
std::optional<std::string> FindUserName(uint32_t uid);
// Whether the installation root is the machine's own "/".
bool RootIsMachine();
// Whether systemd runs the machine (only ever for the root "/").
bool SystemdRuns();

// The administrator who joins the group: `given`, else the login behind SUDO_USER
// or PKEXEC_UID; never root. Empty when there is none. Throws EKsError for a
// `given` login that is root or does not exist.
std::string ResolveAdmin(const std::string& given, std::ostream& out);

// ---- the preload list ----

// The list's text without the network filter (any entry named libkslsp.so);
// other entries and comments stay. nullopt when no entry is left (the list goes).
std::optional<std::string> PreloadListWithoutFilter(const std::string& text);
// Whether the list names `entry` exactly once.
int CountPreloadEntry(const std::string& text, const std::string& entry);

// ---- the steps ----

struct TInstallOptions {
  std::string DataDir; // empty: <root>/var/lib/kestrin/data/
  std::string Admin;
  std::string Version;
};

class TKsInstaller {
public:
  TKsInstaller(TSetupExports& exports, std::ostream& out, std::string exeDir, std::string templateFallback = {});

  // 0 on success; a failing step throws EKsError with one line.
  int Install(const TInstallOptions& options);
  int Remove();
  int Purge();
  // Asks on the terminal `ttyFd` (prompts and reads there); 0 on success, 1 refused.
  int Accounts(int ttyFd, bool force);

  // <root>/var/lib/kestrin/data/.
  static std::string DefaultDataDir();

private:
  bool StepAccounts(const std::string& admin);
  bool StepDataFolder(const std::string& dir, bool& hasParent);
  bool StepLocations(const std::string& dir, const std::string& version);
  bool StepUnit();
  bool StepPreload();
  bool StepDesktop();
  void Line(const std::string& step, bool changed, const std::string& what);
  // Runs a program and waits; true when it exits with 0. Its standard output goes
  // to standard error, or nowhere when `quiet` (our own programs' chatter).
  bool RunTool(const std::vector<std::string>& argv, bool quiet = false);
  std::string DbDir();

  TSetupExports& FExports;
  std::ostream& FOut;
  std::string FExeDir, FTemplateFallback;
};

} // namespace ks::setup
