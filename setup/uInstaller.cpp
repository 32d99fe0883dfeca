#include "setup/uInstaller.h"

#include "Common/KsError.h"
#include "Common/uKsInstall.h"
#include "Common/uUser.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/ServiceHost.h"
#include "setup/uSetupLogic.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <tuple>

namespace ks::setup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "kestrin";
constexpr const char* kAccount = "kestrin";
constexpr const char* kUnit = "kssrv.service";
constexpr const char* kFilterFile = "libkslsp.so";

std::vector<std::string> SplitColons(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ':') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// The lines of <root>/etc/<file> split at ":", the first field equal to `name`
// (or, with an empty name, the third equal to `id`).
std::optional<std::vector<std::string>> FindLine(const char* file, const std::string& name,
                                                 std::optional<uint32_t> id = std::nullopt) {
  std::ifstream in(underRoot(fs::path("etc") / file));
  std::string line;
  while (std::getline(in, line)) {
    auto f = SplitColons(line);
    if (f.size() < 4) continue;
    if (!name.empty() && f[0] == name) return f;
    if (id && f[2] == std::to_string(*id)) return f;
  }
  return std::nullopt;
}

std::optional<uint32_t> ParseId(const std::string& s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long v = std::stoul(s);
  if (v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// What a tree holds, for telling whether a step changed anything.
using TTreeState = std::map<std::string, std::tuple<mode_t, uid_t, gid_t, off_t, int64_t>>;
TTreeState TreeState(const std::string& dir) {
  TTreeState s;
  std::error_code ec;
  auto add = [&](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0)
      s[p.string()] = {st.st_mode, st.st_uid, st.st_gid, st.st_size,
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  };
  add(dir);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
  return s;
}

std::string StripSlash(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string PreloadListPath() { return underRoot("etc/ld.so.preload").string(); }
std::string UnitLink() { return underRoot(std::string("etc/systemd/system/multi-user.target.wants/") + kUnit).string(); }
constexpr const char* kUnitLinkTarget = "/etc/systemd/system/kssrv.service";

// A terminal line; echo off for passwords. Throws when the terminal ends.
std::string AskLine(int fd, const std::string& prompt, bool secret) {
  // Echo goes off before the prompt shows, so nothing typed after it is echoed;
  // and without flushing, so nothing typed early is lost.
  termios saved{};
  bool restore = secret && ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  [[maybe_unused]] auto w = ::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line.push_back(c);
  if (restore) {
    ::tcsetattr(fd, TCSANOW, &saved);
    w = ::write(fd, "\n", 1);
  }
  if (n != 1 && line.empty()) throw EKsError("kssetup: the terminal gave no answer");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

} // namespace

// ---------------------------------------------------------------- accounts

bool RootIsMachine() {
  std::error_code ec;
  return fs::weakly_canonical(installRoot(), ec) == "/";
}

bool SystemdRuns() {
  std::error_code ec;
  return RootIsMachine() && fs::is_directory("/run/systemd/system", ec);
}

std::optional<TGroupEntry> FindGroup(const std::string& name) {
  TGroupEntry g;
  if (RootIsMachine()) {
    struct group* gr = ::getgrnam(name.c_str());
    if (!gr) return std::nullopt;
    g.Name = gr->gr_name;
    g.Id = gr->gr_gid;
    for (char** m = gr->gr_mem; m && *m; ++m) g.Members.emplace_back(*m);
    return g;
  }
  auto f = FindLine("group", name);
  if (!f) return std::nullopt;
  auto id = ParseId((*f)[2]);
  if (!id) return std::nullopt;
  g.Name = (*f)[0];
  g.Id = *id;
  std::string m;
  std::istringstream members((*f)[3]);
  while (std::getline(members, m, ','))
    if (!m.empty()) g.Members.push_back(m);
  return g;
}

std::optional<uint32_t> FindUserId(const std::string& name) {
  if (RootIsMachine()) {
    struct passwd* pw = ::getpwnam(name.c_str());
    return pw ? std::optional<uint32_t>(pw->pw_uid) : std::nullopt;
  }
  auto f = FindLine("passwd", name);
  return f ? ParseId((*f)[2]) : std::nullopt;
}

std::optional<std::string> FindUserName(uint32_t uid) {
  if (RootIsMachine()) {
    struct passwd* pw = ::getpwuid(uid);
    return pw ? std::optional<std::string>(pw->pw_name) : std::nullopt;
  }
  auto f = FindLine("passwd", "", uid);
  return f ? std::optional<std::string>((*f)[0]) : std::nullopt;
}

std::string ResolveAdmin(const std::string& given, std::ostream& out) {
  if (!given.empty()) {
    auto uid = FindUserId(given);
    if (!uid) throw EKsError("kssetup: no account " + given + " here");
    if (*uid == 0) throw EKsError("kssetup: the administrator joining the group kestrin cannot be root");
    return given;
  }
  const char* sudo = std::getenv("SUDO_USER");
  if (sudo && *sudo) {
    auto uid = FindUserId(sudo);
    if (uid && *uid != 0) return sudo;
    if (!uid) out << "account " << sudo << " (SUDO_USER): not found here, nobody joins the group kestrin\n";
    return {};
  }
  const char* pkexec = std::getenv("PKEXEC_UID");
  if (pkexec && *pkexec) {
    auto uid = ParseId(pkexec);
    if (uid && *uid != 0) {
      if (auto name = FindUserName(*uid)) return *name;
    }
  }
  return {};
}

// ---------------------------------------------------------------- preload list

namespace {
// The entries of one line of the list, with their positions (the loader's reading:
// names separated by white space or ":", a comment from "#" on).
struct TToken {
  size_t Pos, Len;
};
std::vector<TToken> LineTokens(const std::string& line) {
  std::vector<TToken> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r' || c == ':') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != ':' && line[i] != '#')
      ++i;
    out.push_back({start, i - start});
  }
  return out;
}
} // namespace

std::optional<std::string> PreloadListWithoutFilter(const std::string& text) {
  std::string out;
  bool anyEntry = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto tokens = LineTokens(line);
    std::string kept = line;
    bool removed = false;
    for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) {
      if (fs::path(line.substr(t->Pos, t->Len)).filename() == kFilterFile) {
        kept.erase(t->Pos, t->Len);
        removed = true;
      } else {
        anyEntry = true;
      }
    }
    // A line that held only the filter goes with it.
    if (removed && LineTokens(kept).empty() && kept.find('#') == std::string::npos) continue;
    out += kept + "\n";
  }
  if (!anyEntry) return std::nullopt;
  return out;
}

int CountPreloadEntry(const std::string& text, const std::string& entry) {
  int n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    for (const auto& t : LineTokens(line))
      if (line.compare(t.Pos, t.Len, entry) == 0 && t.Len == entry.size()) ++n;
  return n;
}

// ---------------------------------------------------------------- installer

TKsInstaller::TKsInstaller(TSetupExports& exports, std::ostream& out, std::string exeDir, std::string templateFallback)
    : FExports(exports), FOut(out), FExeDir(withSlash(std::move(exeDir))), FTemplateFallback(std::move(templateFallback)) {}

std::string TKsInstaller::DefaultDataDir() { return withSlash(underRoot("var/lib/kestrin/data").string()); }

void TKsInstaller::Line(const std::string& step, bool changed, const std::string& what) {
  FOut << step << ": " << (changed ? what : std::string("nothing to do")) << "\n" << std::flush;
}

bool TKsInstaller::RunTool(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  FOut << std::flush;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The account tools live in sbin, which an ordinary PATH may lack.
    const char* path = std::getenv("PATH");
    std::string p = std::string(path && *path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    ::setenv("PATH", p.c_str(), 1);
    // Their talk goes to standard error: standard output holds one line per step.
    int to = quiet ? ::open("/dev/null", O_WRONLY) : STDERR_FILENO;
    if (to >= 0) ::dup2(to, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TKsInstaller::DbDir() {
  std::string data = FExports.ReadLocation(5);
  if (data.empty()) throw EKsError("kssetup: Kestrin is not installed here; run kssetup install first");
  return withSlash(data) + "DB/";
}

bool TKsInstaller::StepAccounts(const std::string& admin) {
  std::vector<std::string> prefix;
  if (!RootIsMachine()) prefix = {"--prefix", installRoot().string()};
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, prefix.begin(), prefix.end());
    return argv;
  };
  std::vector<std::string> done;
  if (!FindGroup(kGroup)) {
    if (!RunTool(with({"groupadd", "--system", kGroup}))) throw EKsError("kssetup: cannot create the group kestrin (groupadd)");
    done.push_back("group kestrin created");
  }
  if (!FindUserId(kAccount)) {
    if (!RunTool(with({"useradd", "--system", "--no-create-home", "--home-dir", "/var/lib/kestrin", "--shell",
                       "/usr/sbin/nologin", "--gid", kGroup, kAccount})))
      throw EKsError("kssetup: cannot create the account kestrin (useradd)");
    done.push_back("account kestrin created");
  }
  if (!admin.empty()) {
    auto g = FindGroup(kGroup);
    bool member = false;
    for (const auto& m : g ? g->Members : std::vector<std::string>{}) member |= m == admin;
    if (!member) {
      if (!RunTool(with({"usermod", "--append", "--groups", kGroup, admin})))
        throw EKsError("kssetup: cannot add " + admin + " to the group kestrin (usermod)");
      done.push_back(admin + " joined the group kestrin");
    }
  }
  std::string what;
  for (const auto& d : done) what += (what.empty() ? "" : ", ") + d;
  Line("group and account kestrin", !done.empty(), what);
  return !done.empty();
}

bool TKsInstaller::StepDataFolder(const std::string& dir, bool& hasParent) {
  auto group = FindGroup(kGroup);
  if (!group) throw EKsError("kssetup: the group kestrin is missing");
  std::error_code ec;
  bool existed = fs::exists(dir, ec);
  TTreeState before = existed ? TreeState(StripSlash(dir)) : TTreeState{};
  std::string templates = DefaultTemplateDir(FExeDir, FTemplateFallback);
  TDataFolderResult r = CreateDataFolder(dir, group->Id, templates);
  bool changed = TreeState(StripSlash(dir)) != before;
  if (!r.TemplatesFound) FOut << "block pages: none found beside " << FExeDir << ", " << r.Dirs.TemplateDir << " stays as it is\n";
  Line("data folder " + dir, changed, existed ? "completed, rights repaired" : "created");
  try {
    hasParent = !ParentName(r.Dirs.DbDir).empty();
  } catch (const std::exception&) {
    hasParent = false;
  }
  return changed;
}

bool TKsInstaller::StepLocations(const std::string& dir, const std::string& version) {
  bool changed = false;
  for (auto [read, store] : {std::pair{5, 6}, std::pair{19, 20}, std::pair{25, 26}}) {
    if (FExports.ReadLocation(read) == dir) continue;
    FExports.StoreLocation(store, dir);
    changed = true;
  }
  Registry reg;
  for (auto [name, value] : {std::pair<const char*, std::string>{"DisplayName", "Kestrin"}, {"DisplayVersion", version}}) {
    if (reg.read(Hive::LocalMachine, kHomeEditionKey, name) == value) continue;
    reg.write(Hive::LocalMachine, kHomeEditionKey, name, value);
    changed = true;
  }
  Line("location values and home edition", changed, "recorded " + dir + ", version " + version);
  return changed;
}

bool TKsInstaller::StepUnit() {
  std::string unit = unitDir() + kUnit;
  auto before = readWholeFile(unit);
  if (!RunTool({FExeDir + "kssrv", "/install"}, true)) throw EKsError("kssetup: kssrv /install failed");
  bool changed = readWholeFile(unit) != before;
  std::error_code ec;
  std::string link = UnitLink();
  if (fs::read_symlink(link, ec) != kUnitLinkTarget) {
    makeDirs(fs::path(link).parent_path());
    fs::remove(link, ec);
    fs::create_symlink(kUnitLinkTarget, link);
    changed = true;
  }
  std::string what = "installed and enabled";
  if (SystemdRuns()) {
    if (changed) RunTool({"systemctl", "daemon-reload"});
    if (!RunTool({"systemctl", "--quiet", "is-active", kUnit})) {
      if (!RunTool({"systemctl", "start", kUnit})) throw EKsError("kssetup: systemctl start kssrv.service failed");
      what += ", started";
      changed = true;
    }
  } else if (changed && RootIsMachine()) {
    what += " (systemd does not run here: it starts with the next boot)";
  }
  Line("service unit " + unit, changed, what);
  return changed;
}

bool TKsInstaller::StepPreload() {
  std::string list = PreloadListPath();
  auto before = readWholeFile(list);
  std::string lib = FExeDir + "libkslsi.so";
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) throw EKsError(std::string("kssetup: cannot load ") + lib + ": " + ::dlerror());
  auto setRoot = reinterpret_cast<void (*)(const char*)>(::dlsym(h, "kslsi_set_root"));
  auto check = reinterpret_cast<void (*)()>(::dlsym(h, "kslsi_6"));
  if (!check) {
    ::dlclose(h);
    throw EKsError("kssetup: " + lib + " has no entry 6");
  }
  if (setRoot) setRoot(installRoot().c_str());
  check();
  ::dlclose(h);
  auto after = readWholeFile(list);
  std::error_code ec;
  std::string filter = fs::weakly_canonical(FExeDir + kFilterFile, ec).string();
  if (!after || CountPreloadEntry(*after, filter) != 1)
    throw EKsError("kssetup: the network filter " + filter + " could not be put into " + list);
  Line("network filter in " + list, after != before, "added");
  return after != before;
}

bool TKsInstaller::StepDesktop() {
  bool changed = WriteDesktopEntries(FExeDir);
  Line("autostart and menu entries", changed, std::string("written: ") + underRoot(kTrayAutostartFile).string() + ", " +
                                                  underRoot(kConsoleMenuFile).string());
  return changed;
}

int TKsInstaller::Install(const TInstallOptions& o) {
  std::string dir = withSlash(o.DataDir.empty() ? DefaultDataDir() : fs::absolute(o.DataDir).lexically_normal().string());
  std::string admin = ResolveAdmin(o.Admin, FOut);
  bool changed = StepAccounts(admin);
  bool hasParent = false;
  changed |= StepDataFolder(dir, hasParent);
  changed |= StepLocations(dir, o.Version);
  // The service before the filter: every program started from now on loads the
  // filter, and it fails open only for a while when the service is not there.
  changed |= StepUnit();
  changed |= StepPreload();
  changed |= StepDesktop();
  if (!changed) FOut << "kssetup install: nothing to do, Kestrin is installed\n";
  if (!hasParent) FOut << "No parent account yet: run \"sudo kssetup accounts\" to create it and the first child.\n";
  return 0;
}

int TKsInstaller::Remove() {
  int32_t stop = FExports.StopTraysAndService();
  Line("trays and service", stop != 0, "asked to stop");
  if (SystemdRuns()) RunTool({"systemctl", "stop", kUnit});
  // A service asked to stop is given a while to end on its own.
  for (int i = 0; stop != 0 && i < 100 && runningInstance("kssrv") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (runningInstance("kssrv") != 0) {
    bool stopped = RunTool({FExeDir + "kssrv", "/stop:kssrv"}, true);
    Line("service", true, stopped ? "stopped" : "did not stop");
  }
  // At once: the service puts the entry back at start and logon, so it went first.
  std::string list = PreloadListPath();
  auto text = readWholeFile(list);
  bool listChanged = false;
  if (text) {
    auto kept = PreloadListWithoutFilter(*text);
    if (!kept) {
      std::error_code ec;
      listChanged = fs::remove(list, ec);
    } else if (*kept != *text) {
      atomicWriteFile(list, *kept);
      listChanged = true;
    }
  }
  Line("network filter in " + list, listChanged, "removed");

  std::error_code ec;
  std::string unit = unitDir() + kUnit;
  bool unitChanged = fs::remove(UnitLink(), ec);
  if (fs::exists(unit, ec)) {
    if (!RunTool({FExeDir + "kssrv", "/uninstall"}, true) && !fs::remove(unit, ec))
      throw EKsError("kssetup: cannot remove " + unit);
    unitChanged = true;
  }
  if (unitChanged && SystemdRuns()) RunTool({"systemctl", "daemon-reload"});
  Line("service unit " + unit, unitChanged, "disabled and removed");

  Line("autostart and menu entries", RemoveDesktopEntries(), "removed");

  bool values = false;
  for (auto [read, del] : {std::pair{5, 7}, std::pair{19, 21}, std::pair{25, 27}}) {
    if (FExports.ReadLocation(read).empty()) continue;
    FExports.DeleteLocation(del);
    values = true;
  }
  Registry reg;
  values |= reg.eraseKey(Hive::LocalMachine, kHomeEditionKey);
  Line("location values and home edition", values, "deleted");
  return 0;
}

int TKsInstaller::Purge() {
  std::string data = FExports.ReadLocation(5);
  if (data.empty()) data = DefaultDataDir();
  Remove();
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(StripSlash(data), ec);
  fs::path root = fs::weakly_canonical(installRoot(), ec);
  fs::path home = underRoot("var/lib/kestrin");
  if (fs::exists(dir, ec)) {
    // Only a folder that is ours: never the root, nor one without the data's DB folder.
    if (dir == root || dir == dir.root_path() || !fs::is_directory(dir / "DB", ec)) {
      Line("data folder " + dir.string(), true, "left alone (it is not a Kestrin data folder)");
    } else {
      fs::remove_all(dir, ec);
      if (ec) throw EKsError("kssetup: cannot remove " + dir.string() + ": " + ec.message());
      Line("data folder " + dir.string(), true, "deleted");
    }
  } else {
    Line("data folder " + dir.string(), false, "");
  }
  bool homeGone = fs::exists(home, ec) && fs::remove_all(home, ec) > 0;
  if (ec) throw EKsError("kssetup: cannot remove " + home.string() + ": " + ec.message());
  Line(home.string(), homeGone, "deleted");

  std::vector<std::string> prefix;
  if (!RootIsMachine()) prefix = {"--prefix", installRoot().string()};
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, prefix.begin(), prefix.end());
    return argv;
  };
  std::vector<std::string> done;
  if (FindUserId(kAccount)) {
    if (!RunTool(with({"userdel", kAccount}))) throw EKsError("kssetup: cannot delete the account kestrin (userdel)");
    done.push_back("account kestrin deleted");
  }
  if (FindGroup(kGroup)) {
    if (!RunTool(with({"groupdel", kGroup}))) throw EKsError("kssetup: cannot delete the group kestrin (groupdel)");
    done.push_back("group kestrin deleted");
  }
  Line("group and account kestrin", !done.empty(), done.empty() ? "" : done.size() == 2 ? done[0] + ", " + done[1] : done[0]);
  return 0;
}

int TKsInstaller::Accounts(int tty, bool force) {
  std::string db = DbDir();
  {
    TKsUserFile users(db + "users.dat", true);
    if (users.Count() > 0 && !force) {
      FOut << "kssetup accounts: " << db << "users.dat already holds " << users.Count()
           << " users; \"kssetup accounts --force\" replaces them with new ones\n";
      return 1;
    }
  }
  auto name = [&](const std::string& prompt) {
    for (;;) {
      std::string n = Trimmed(AskLine(tty, prompt, false));
      if (!n.empty()) return n;
    }
  };
  auto password = [&](const std::string& whose, bool mayBeEmpty) {
    for (;;) {
      std::string a = AskLine(tty, whose + " password: ", true);
      if (a.empty() && !mayBeEmpty) {
        std::string m = "The password cannot be empty.\n";
        [[maybe_unused]] auto w = ::write(tty, m.data(), m.size());
        continue;
      }
      std::string b = AskLine(tty, "Repeat the " + whose + " password: ", true);
      if (a == b) return a;
      std::string m = "The passwords differ; try again.\n";
      [[maybe_unused]] auto w = ::write(tty, m.data(), m.size());
    }
  };
  std::string parent = name("Parent's name: ");
  std::string parentPassword = password("parent's", false);
  std::string child = name("First child's name: ");
  std::string childPassword = password("child's", true);
  FExports.CreateUsers(db, parent, parentPassword, child, childPassword);
  FOut << "users.dat: the parent " << parent << " and the child " << child << " created in " << db << "\n";
  return 0;
}

} // namespace ks::setup
