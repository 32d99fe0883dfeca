/*
 * Lists login sessions and maps processes to sessions and accounts, using either logind or a
 * tab-separated table file. MakeSessionProvider picks the table when it exists at creation and
 * logind otherwise. The base SessionProvider builds its defaults on Sessions(), which each
 * provider implements, and the logind provider asks logind first before falling back to those
 * defaults. Free functions read /proc for a process's uid, owner, image path and parent, and
 * DiffSessions turns two snapshots into logon and logoff events.
 */
#include "platform/Sessions.h"

#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace ks {

// Prefers the active session on seat0, then any active session; 0 means none.
SessionId SessionProvider::ActiveConsoleSession() {
  auto all = Sessions();
  for (const auto& s : all)
    if (s.active && s.seat == "seat0") return s.id;
  for (const auto& s : all)
    if (s.active) return s.id;
  return 0;
}

namespace {
// The real uid of a process alone (no account name looked up): one read of its status.
std::optional<uid_t> ProcessRealUid(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  // The first number after "Uid:" is the real uid; strtoul skips the whitespace before it.
  const char* u = std::strstr(buf, "\nUid:");
  if (!u) return std::nullopt;
  return static_cast<uid_t>(std::strtoul(u + 5, nullptr, 10));
}

// XDG_SESSION_ID from the environment a process started with.
std::string EnvironSessionName(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  std::ifstream f(path, std::ios::binary);
  std::string entry;
  while (std::getline(f, entry, '\0'))
    if (entry.rfind("XDG_SESSION_ID=", 0) == 0) return entry.substr(15);
  return {};
}
} // namespace

std::optional<SessionId> SessionProvider::NamedSessionOf(const std::string& name, uid_t uid) {
  if (name.empty()) return std::nullopt;
  SessionId id = SessionIdFromName(name);
  if (!id) return std::nullopt;
  // Only a session of the process's own account: anyone can put any name in
  // their environment.
  auto s = Find(id);
  if (s && s->uid == uid) return id;
  return std::nullopt;
}

std::optional<SessionId> SessionProvider::SessionOfProcess(pid_t pid) {
  auto uid = ProcessRealUid(pid);
  if (!uid) return std::nullopt;
  // Fallback order for that uid: the session named in the environment, then a graphical session,
  // then an active one, then any.
  if (auto named = NamedSessionOf(EnvironSessionName(pid), *uid)) return named;
  auto all = Sessions();
  for (const auto& s : all)
    if (s.uid == *uid && s.graphical) return s.id;
  for (const auto& s : all)
    if (s.uid == *uid && s.active) return s.id;
  for (const auto& s : all)
    if (s.uid == *uid) return s.id;
  return std::nullopt;
}

std::optional<SessionInfo> SessionProvider::Find(SessionId id) {
  for (auto& s : Sessions())
    if (s.id == id) return s;
  return std::nullopt;
}

std::vector<SessionChange> DiffSessions(const std::vector<SessionInfo>& before, const std::vector<SessionInfo>& after) {
  std::vector<SessionChange> out;
  // Two entries count as the same session only when both id and user match. An id that reappears
  // with another user yields a Logoff for the old entry and a Logon for the new one, and all
  // Logoffs come first.
  auto has = [](const std::vector<SessionInfo>& v, const SessionInfo& s) {
    for (const auto& x : v)
      if (x.id == s.id && x.user == s.user) return true;
    return false;
  };
  for (const auto& s : before)
    if (!has(after, s)) out.push_back({s.id, SessionEvent::Logoff});
  for (const auto& s : after)
    if (!has(before, s)) out.push_back({s.id, SessionEvent::Logon});
  return out;
}

SessionId SessionIdFromName(const std::string& name) {
  std::string digits = name;
  SessionId base = 0;
  // A "c" prefix moves ids into a separate range: "12" gives 12 and "c2" gives 0x40000002.
  // Allowing at most nine digits keeps the number below 1,000,000,000, which is under 0x40000000,
  // so the two ranges never meet and stoul cannot overflow. Empty or non-digit text gives 0.
  if (!digits.empty() && digits[0] == 'c') {
    base = 0x40000000;
    digits.erase(0, 1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return 0;
  return base + static_cast<SessionId>(std::stoul(digits));
}

std::string AccountName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
  // An account without an entry is named "#" plus the uid, for example "#1005".
  return "#" + std::to_string(uid);
}

std::optional<std::string> ProcessImagePath(pid_t pid) {
  std::vector<char> buf(4096);
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string p(buf.data(), static_cast<size_t>(n));
  // A replaced or deleted program still names its old path.
  const std::string deleted = " (deleted)";
  // For example, "/usr/bin/x (deleted)" becomes "/usr/bin/x".
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  return p;
}

std::optional<ProcOwner> ProcessOwner(pid_t pid) {
  struct stat st{};
  std::string dir = "/proc/" + std::to_string(pid);
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  ProcOwner o;
  // The real uid decides whose process it is (status "Uid:" line: real, effective, ...).
  std::ifstream in(dir + "/status");
  std::string line;
  // The owner of the /proc directory stands in when the status file cannot be read or lacks these
  // lines. Otherwise the first number on "Uid:" and "Gid:" is the real id.
  o.uid = st.st_uid;
  o.gid = st.st_gid;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "Uid:") ls >> o.uid;
    if (key == "Gid:") ls >> o.gid;
  }
  o.account = AccountName(o.uid);
  return o;
}

std::optional<pid_t> ParentProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain ')' or spaces, so parsing starts after the
  // last ')', where the state and then the parent pid follow.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream ls(s.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  ls >> state >> ppid;
  if (!ls) return std::nullopt;
  return ppid;
}

// ---- file-driven table ----
//
// One session a line, TAB-separated: id, user, uid, leader pid, "active" or
// "online", display. Lines starting with "#" are comments.

namespace {

class FileSessionProvider : public SessionProvider {
public:
  explicit FileSessionProvider(std::filesystem::path p) : path_(std::move(p)) {}
  // The table is read again only when the file changed (it is replaced whole).
  std::vector<SessionInfo> Sessions() override {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return {};
    const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::lock_guard lock(mutex_);
    // The table is replaced by rename, so a new inode signals a change, while size and nanosecond
    // mtime catch edits in place. A missing file returns an empty list and leaves the cache alone.
    // The mutex guards the cached fields, so several threads may call Sessions at once.
    if (!cached_ || st.st_ino != ino_ || st.st_dev != dev_ || st.st_size != size_ || mtimeNs != mtimeNs_) {
      sessions_ = Read();
      cached_ = true;
      ino_ = st.st_ino;
      dev_ = st.st_dev;
      size_ = st.st_size;
      mtimeNs_ = mtimeNs;
    }
    return sessions_;
  }

private:
  std::vector<SessionInfo> Read() {
    std::vector<SessionInfo> out;
    auto text = readWholeFile(path_);
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::istringstream ls(line);
      std::string field;
      while (std::getline(ls, field, '\t')) f.push_back(field);
      // Lines with fewer than five fields, or whose id, uid or leader do not parse as numbers, are
      // skipped; the display column is optional.
      if (f.size() < 5) continue;
      SessionInfo s;
      try {
        s.id = static_cast<SessionId>(std::stoul(f[0]));
        s.user = f[1];
        s.uid = static_cast<uid_t>(std::stoul(f[2]));
        s.leader = static_cast<pid_t>(std::stol(f[3]));
      } catch (...) {
        continue;
      }
      // The name is the id text, the seat is always seat0, and a session is graphical exactly when
      // it has a display.
      s.name = f[0];
      s.active = f[4] == "active";
      s.display = f.size() > 5 ? f[5] : std::string();
      s.graphical = !s.display.empty();
      s.seat = "seat0";
      out.push_back(s);
    }
    return out;
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  bool cached_ = false;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  off_t size_ = 0;
  int64_t mtimeNs_ = 0;
  std::vector<SessionInfo> sessions_;
};

struct FreeStr {
  void operator()(char* p) const { std::free(p); }
};
using CStr = std::unique_ptr<char, FreeStr>;

// Frees a malloc'd string from sd-login and returns a copy of it; null gives an empty string.
std::string take(char* p) {
  CStr holder(p);
  return p ? std::string(p) : std::string();
}

// Reads the LEADER= line of logind's runtime state file for the session, giving 0 when the file or
// the line is missing.
pid_t logindLeader(const std::string& session) {
  std::ifstream in("/run/systemd/sessions/" + session);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("LEADER=", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 7));
  return 0;
}

class LogindSessionProvider : public SessionProvider {
public:
  LogindSessionProvider() {
    if (sd_login_monitor_new("session", &monitor_) < 0) monitor_ = nullptr;
  }
  ~LogindSessionProvider() override {
    if (monitor_) sd_login_monitor_unref(monitor_);
  }
  std::vector<SessionInfo> Sessions() override {
    std::vector<SessionInfo> out;
    char** names = nullptr;
    int n = sd_get_sessions(&names);
    for (int i = 0; i < n; ++i) {
      // Each name is taken before any check, so every string is freed, including those of skipped
      // sessions; the array itself is freed after the loop.
      std::string name = take(names[i]);
      SessionInfo s;
      s.name = name;
      s.id = SessionIdFromName(name);
      if (s.id == 0) continue;
      uid_t uid = 0;
      if (sd_session_get_uid(name.c_str(), &uid) < 0) continue;
      char* cls = nullptr;
      // Sessions of any class other than "user" are left out. A session whose class cannot be read
      // is kept.
      if (sd_session_get_class(name.c_str(), &cls) >= 0 && take(cls) != "user") continue;
      s.uid = uid;
      s.user = AccountName(uid);
      s.active = sd_session_is_active(name.c_str()) > 0;
      char* seat = nullptr;
      if (sd_session_get_seat(name.c_str(), &seat) >= 0) s.seat = take(seat);
      char* type = nullptr;
      if (sd_session_get_type(name.c_str(), &type) >= 0) {
        std::string t = take(type);
        s.graphical = t == "x11" || t == "wayland" || t == "mir";
      }
      char* display = nullptr;
      if (sd_session_get_display(name.c_str(), &display) >= 0) s.display = take(display);
      s.leader = logindLeader(name);
      out.push_back(s);
    }
    std::free(names);
    return out;
  }
  SessionId ActiveConsoleSession() override {
    char* session = nullptr;
    // Asks logind for seat0's active session first, then falls back to scanning Sessions.
    if (sd_seat_get_active("seat0", &session, nullptr) >= 0) {
      SessionId id = SessionIdFromName(take(session));
      if (id) return id;
    }
    return SessionProvider::ActiveConsoleSession();
  }
  std::optional<SessionId> SessionOfProcess(pid_t pid) override {
    char* session = nullptr;
    // logind maps the process to its session first; then come the environment's session name, then
    // the uid's display session, then the base fallbacks.
    if (sd_pid_get_session(pid, &session) >= 0) {
      SessionId id = SessionIdFromName(take(session));
      if (id) return id;
    }
    if (auto uid = ProcessRealUid(pid)) {
      if (auto named = NamedSessionOf(EnvironSessionName(pid), *uid)) return *named;
      char* display = nullptr;
      if (sd_uid_get_display(*uid, &display) >= 0) {
        SessionId id = SessionIdFromName(take(display));
        if (id) return id;
      }
    }
    return SessionProvider::SessionOfProcess(pid);
  }
  // The descriptor becomes readable when sessions change; a caller polls it, then calls
  // FlushMonitor to reset it. Without a monitor it is -1.
  int MonitorFd() override { return monitor_ ? sd_login_monitor_get_fd(monitor_) : -1; }
  void FlushMonitor() override {
    if (monitor_) sd_login_monitor_flush(monitor_);
  }

private:
  sd_login_monitor* monitor_ = nullptr;
};

} // namespace

std::filesystem::path SessionTablePath() { return underRoot("run/kestrin/sessions"); }

std::unique_ptr<SessionProvider> MakeFileSessionProvider(std::filesystem::path table) {
  return std::make_unique<FileSessionProvider>(std::move(table));
}

std::unique_ptr<SessionProvider> MakeLogindSessionProvider() { return std::make_unique<LogindSessionProvider>(); }

std::unique_ptr<SessionProvider> MakeSessionProvider() {
  std::error_code ec;
  // The choice is made once, so a table that appears later is not picked up by a logind provider
  // that already exists.
  if (std::filesystem::exists(SessionTablePath(), ec)) return MakeFileSessionProvider(SessionTablePath());
  return MakeLogindSessionProvider();
}

void WriteSessionTable(const std::filesystem::path& table, const std::vector<SessionInfo>& sessions) {
  // The header starts with '#', so Read skips it, and the columns are the ones Read expects. Mode
  // 0644 lets other accounts read the table.
  std::string out = "# id\tuser\tuid\tleader\tstate\tdisplay\n";
  for (const auto& s : sessions)
    out += std::to_string(s.id) + "\t" + s.user + "\t" + std::to_string(s.uid) + "\t" + std::to_string(s.leader) +
           "\t" + (s.active ? "active" : "online") + "\t" + s.display + "\n";
  makeDirs(table.parent_path());
  atomicWriteFile(table, out, true, 0644); // only its writer changes it, whatever the folder allows
}

} // namespace ks
