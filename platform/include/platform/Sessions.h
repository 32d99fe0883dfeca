// Login sessions: logind's through sd-login, or a file-driven table under the
// installation root (<root>/run/kestrin/sessions) for tests and machines without
// logind. Session ids are small numbers: logind's "N" is N, "cN" is 0x40000000+N;
// 0 stands for "no session" (the service's own).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks {

using SessionId = uint32_t;

struct SessionInfo {
  SessionId id = 0;
  std::string name; // logind's session name
  std::string user; // account name
  uid_t uid = 0;
  pid_t leader = 0;
  bool active = false;
  bool graphical = false;
  std::string display; // X11 display (":0") when known
  std::string seat;
};

enum class SessionEvent { Logon = 5, Logoff = 6 };
struct SessionChange {
  SessionId id;
  SessionEvent event;
};

class SessionProvider {
public:
  virtual ~SessionProvider() = default;
  virtual std::vector<SessionInfo> Sessions() = 0;
  // The active session of seat0 (else the first active session); 0 when none.
  virtual SessionId ActiveConsoleSession();
  // The session a process belongs to: its own login session, else the session
  // named by XDG_SESSION_ID in the environment it started with when that session
  // is its owner's, else the graphical session of its owner, else an active
  // session of its owner; nullopt when none.
  virtual std::optional<SessionId> SessionOfProcess(pid_t pid);
  // The session called `name` (a logind name or a table's number) when it
  // belongs to account `uid`.
  std::optional<SessionId> NamedSessionOf(const std::string& name, uid_t uid);
  std::optional<SessionInfo> Find(SessionId id);
  // A descriptor that becomes readable when sessions change (-1: poll Sessions()).
  virtual int MonitorFd() { return -1; }
  virtual void FlushMonitor() {}
};

// Logon and logoff events between two snapshots.
std::vector<SessionChange> DiffSessions(const std::vector<SessionInfo>& before, const std::vector<SessionInfo>& after);

// Path of the file-driven table of the installation root.
std::filesystem::path SessionTablePath();
// The file-driven table when its file exists under the root, else logind's.
std::unique_ptr<SessionProvider> MakeSessionProvider();
std::unique_ptr<SessionProvider> MakeFileSessionProvider(std::filesystem::path table);
std::unique_ptr<SessionProvider> MakeLogindSessionProvider();

// Writes a file-driven table (tests and tools); replaces the file whole.
void WriteSessionTable(const std::filesystem::path& table, const std::vector<SessionInfo>& sessions);

// Session id of a logind session name ("3" -> 3, "c2" -> 0x40000002); 0 when not a number.
SessionId SessionIdFromName(const std::string& name);

// Facts about a process from /proc.
struct ProcOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string account;
};
std::optional<std::string> ProcessImagePath(pid_t pid);
std::optional<ProcOwner> ProcessOwner(pid_t pid);
std::optional<pid_t> ParentProcess(pid_t pid);
// Account name of a uid ("#<uid>" when it has none).
std::string AccountName(uid_t uid);

} // namespace ks
