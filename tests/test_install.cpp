// The setup program and the Debian package against roots of their own: kssetup
// install, remove and purge from the build tree, and the package installed,
// removed and purged by dpkg into a scratch root. Both run under fakeroot with
// copies of the account files in the root, so no test needs root rights and the
// machine's accounts, units and preload list are never touched.
#include "Common/uKsCommon.h"
#include "Common/uKsInstall.h"
#include "Common/uUser.h"
#include "InstallFixture.h"
#include "TestUtil.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"
#include "setup/uInstaller.h"
#include "setup/uSetupLogic.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#ifndef KESTRIN_VERSION
#define KESTRIN_VERSION "0.1.0"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kstest;

// ---------------------------------------------------------------- kssetup

class Setup : public kstest::RootFixture {
protected:
  // The base fixture runs first so that root exists before the scratch root is built on it.
  void SetUp() override {
    RootFixture::SetUp();
    scratch = std::make_unique<ScratchRoot>(root);
  }
  // The kssetup binary from the build tree becomes argv[0]; env holds extra variables for this one
  // run only, and the returned Step carries the exit code, the output and the root's tree
  // afterwards.
  Step kssetup(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), kstest::binDir() + "/kssetup");
    return scratch->run(args, env);
  }
  // The build folder, resolved and with a trailing slash, is what ExpectPhase is given as the
  // program location.
  std::string exeDir() const { return Canonical(kstest::binDir()) + "/"; }
  std::unique_ptr<ScratchRoot> scratch;
};

TEST_F(Setup, InstallRemovePurgeLeaveWhatTheyShould) {
  // No --admin here; the only hint about the account is SUDO_USER, and the output must point on to
  // the accounts step.
  Step s = kssetup({"install"}, {"SUDO_USER=anna"});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  EXPECT_NE(s.out.find("sudo kssetup accounts"), std::string::npos) << s.out;
  ExpectPhase(root, s, Installed, exeDir());
  // The service comes before the filter: every program loads the filter from then on.
  EXPECT_LT(s.out.find("service unit"), s.out.find("network filter")) << s.out;

  s = kssetup({"remove"});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  ExpectPhase(root, s, Removed, exeDir());

  s = kssetup({"purge"});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  ExpectPhase(root, s, Purged, exeDir());
  // Purge must also take the whole var/lib/kestrin folder, beyond what ExpectPhase checks.
  EXPECT_FALSE(s.has("var/lib/kestrin"));
}

TEST_F(Setup, ASecondInstallChangesNothingAndARepairPutsBackOnlyThePieceMissing) {
  Step first = kssetup({"install", "--admin", "anna"});
  ASSERT_EQ(first.rc, 0) << first.out << first.err;
  Step again = kssetup({"install", "--admin", "anna"});
  ASSERT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_EQ(Count(again.out, ": nothing to do\n"), 6) << again.out;
  EXPECT_NE(again.out.find("kssetup install: nothing to do"), std::string::npos) << again.out;
  // Every entry of the first tree must still be there with the same attributes and the same mtime,
  // so even a rewrite with identical content fails the test.
  for (const auto& [path, e] : first.tree) {
    auto it = again.tree.find(path);
    ASSERT_NE(it, again.tree.end()) << path;
    EXPECT_TRUE(e.SameButTime(it->second) && e.mtime == it->second.mtime) << path;
    EXPECT_EQ(first.file(path), again.file(path)) << path;
  }
  // Equal sizes, with the loop above, mean the second run added no entries either.
  EXPECT_EQ(first.tree.size(), again.tree.size());

  std::string data = root.string() + "/var/lib/kestrin/data/";
  // Each piece breaks one thing with a shell command run inside the scratch root and names the one
  // step expected to act on it.
  struct Piece {
    const char* what;
    std::string shell;
    const char* step; // the only step that finds something to do
  };
  const std::vector<Piece> pieces = {
      {"the autostart entry deleted", "rm " + root.string() + "/etc/xdg/autostart/kstray.desktop", "autostart and menu entries"},
      {"the unit disabled", "rm " + root.string() + "/etc/systemd/system/multi-user.target.wants/kssrv.service",
       "service unit"},
      {"the unit file deleted", "rm " + root.string() + "/etc/systemd/system/kssrv.service", "service unit"},
      {"the filter dropped from the preload list",
       "printf '%s\\n' " + std::string(kOtherPreload) + " >" + root.string() + "/etc/ld.so.preload", "network filter"},
      {"the edition key deleted",
       kstest::binDir() + "/ksctl registry delete HKEY_LOCAL_MACHINE '" + ks::kHomeEditionKey + "'",
       "location values and home edition"},
      {"rights of the data changed", "chmod 0755 " + data + "Log/ScrShoot " + data + "Update && chmod 0600 " + data +
                                        "DB/users.dat && chgrp 0 " + data + "DB/users.dat " + data + "Template",
       "data folder"},
  };
  // Pieces are applied one after another, each on the state the previous repair left, and every
  // repair must bring the tree back to what the first install made.
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.what);
    Step broken = scratch->run({"/bin/sh", "-c", p.shell});
    ASSERT_EQ(broken.rc, 0) << broken.err;
    Step repaired = kssetup({"install", "--admin", "anna"});
    ASSERT_EQ(repaired.rc, 0) << repaired.out << repaired.err;
    std::istringstream lines(repaired.out);
    std::string line;
    int changedSteps = 0;
    while (std::getline(lines, line)) {
      // Only step reports are checked: lines without ": " are skipped, and so are lines beginning
      // with "No parent" although they contain one.
      if (line.find(": ") == std::string::npos || line.rfind("No parent", 0) == 0) continue;
      bool nothing = line.find(": nothing to do") != std::string::npos;
      // rfind at position 0 is a prefix test: the line belongs to the step whose name it begins
      // with.
      if (line.rfind(p.step, 0) == 0) {
        EXPECT_FALSE(nothing) << line;
      } else {
        EXPECT_TRUE(nothing) << line;
      }
      changedSteps += !nothing;
    }
    // With the checks above, exactly one step may report work, and it must be the named one.
    EXPECT_EQ(changedSteps, 1) << repaired.out;
    for (const auto& [path, e] : first.tree) {
      auto it = repaired.tree.find(path);
      ASSERT_NE(it, repaired.tree.end()) << path;
      // Unlike the second install, mtime is not compared here, since the repaired piece is written
      // anew; the modes are printed to show a rights mismatch.
      EXPECT_TRUE(e.SameButTime(it->second)) << path << " " << e.mode << " " << it->second.mode;
      EXPECT_EQ(first.file(path), repaired.file(path)) << path;
    }
  }
}

TEST_F(Setup, AnExistingInstallationKeepsItsDataAndGetsItsRightsBack) {
  std::string data = root.string() + "/var/lib/kestrin/data/";
  // Installed through pkexec: the administrator is the account behind PKEXEC_UID.
  Step first = kssetup({"install"}, {"PKEXEC_UID=1000"});
  ASSERT_EQ(first.rc, 0) << first.out << first.err;
  // The regular expression requires anna as a member of the kestrin group, so uid 1000 has to
  // resolve to anna in the root's copied account files.
  EXPECT_TRUE(HasLine(first.file("etc/group"), "kestrin:x:\\d+:anna")) << first.file("etc/group");
  // The parents' own data, written with the wrong rights and a changed block page.
  Step broken = scratch->run({"/bin/sh", "-c",
                              "printf 'szkola.test\\t \\t0\\t\\r\\n' >" + data + "DB/allow.mem && chmod 0600 " + data +
                                  "DB/allow.mem && printf '<p>nasza</p>' >" + data + "Template/block.html && chmod 0700 " +
                                  data + "DB"});
  ASSERT_EQ(broken.rc, 0) << broken.err;
  Step s = kssetup({"install", "--admin", "anna"});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  EXPECT_NE(s.out.find("completed, rights repaired"), std::string::npos) << s.out;
  // The parents' allow list survives byte for byte, tab and CRLF included, and so does the changed
  // block page.
  EXPECT_EQ(s.file("var/lib/kestrin/data/DB/allow.mem"), "szkola.test\t \t0\t\r\n");
  EXPECT_EQ(s.file("var/lib/kestrin/data/Template/block.html"), "<p>nasza</p>");
  // The rights come back: group-writable, owned by the kestrin group, and DB set-group-ID (2775)
  // so that new files inherit that group.
  EXPECT_EQ(s.tree["var/lib/kestrin/data/DB/allow.mem"].mode, "664");
  EXPECT_EQ(s.tree["var/lib/kestrin/data/DB/allow.mem"].gid, GroupId(s));
  EXPECT_EQ(s.tree["var/lib/kestrin/data/DB"].mode, "2775");
}

TEST_F(Setup, RemoveStopsARunningServiceBeforeTheFilterGoes) {
  ASSERT_EQ(kssetup({"install", "--admin", "anna"}).rc, 0);
  // A machine without logind: the session table of the root.
  kstest::writeFile(root / "run/kestrin/sessions", "");
  // The error file sits beside the root, not inside it.
  fs::path errFile = root.string() + ".kssrv.err";
  // The child points kssrv at the scratch root, sends its stderr to the error file and execs it;
  // _exit(127) ends a failed exec without running the parent's exit handlers.
  pid_t srv = ::fork();
  if (srv == 0) {
    ::setenv("KESTRIN_ROOT", root.c_str(), 1);
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    std::string program = kstest::binDir() + "/kssrv";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(srv, 0);
  // Up to a minute for kssrv to register as the running instance with the child's pid; on failure
  // it is killed so no stray server outlives the test.
  bool up = kstest::waitUntil([&] { return ks::runningInstance("kssrv") == srv; }, 60s);
  if (!up) ::kill(srv, SIGKILL);
  ASSERT_TRUE(up) << kstest::readFile(errFile);

  Step s = kssetup({"remove"});
  int status = 0;
  // Remove must make the server exit by itself; polling waitpid with WNOHANG also reaps it.
  bool ended = kstest::waitUntil([&] { return ::waitpid(srv, &status, WNOHANG) == srv; }, 60s);
  // A server that did not end is killed and reaped before the assertions, so a failure leaves no
  // process behind.
  if (!ended) {
    ::kill(srv, SIGKILL);
    ::waitpid(srv, &status, 0);
  }
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  EXPECT_TRUE(ended) << s.out;
  // Command 6 stops it where the service takes the command from this account (root),
  // else kssrv /stop:kssrv; either way before the filter leaves the preload list.
  size_t stopped = std::min(s.out.find("trays and service: asked to stop"), s.out.find("service: stopped"));
  EXPECT_NE(stopped, std::string::npos) << s.out;
  EXPECT_LT(stopped, s.out.find("network filter")) << s.out;
  ExpectPhase(root, s, Removed, exeDir());
}

TEST_F(Setup, RefusesWhatItMustNot) {
  // An administrator who does not exist, or root; and a purge that finds a
  // recorded data folder that is not ours leaves it alone.
  Step s = kssetup({"install", "--admin", "nobody-here"});
  EXPECT_NE(s.rc, 0);
  EXPECT_NE(s.err.find("no account nobody-here"), std::string::npos) << s.err;
  // A refused install must not even create the data folder.
  EXPECT_FALSE(s.has("var/lib/kestrin/data"));
  s = kssetup({"install", "--admin", "root"});
  EXPECT_NE(s.rc, 0);
  EXPECT_NE(s.err.find("cannot be root"), std::string::npos) << s.err;

  // A home folder holding a file of its own is given as the data folder.
  fs::create_directories(root / "home/anna/docs");
  kstest::writeFile(root / "home/anna/docs/list.txt", "x");
  ASSERT_EQ(kssetup({"install", "--data", (root / "home/anna").string()}).rc, 0);
  // With DB gone, the recorded data folder no longer looks like one made by kssetup, and purge
  // must leave it alone.
  fs::remove_all(root / "home/anna/DB");
  s = kssetup({"purge"});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  EXPECT_TRUE(s.has("home/anna/docs/list.txt"));
  EXPECT_NE(s.out.find("left alone"), std::string::npos) << s.out;
}

// ---------------------------------------------------------------- accounts on a terminal

struct Terminal {
  pid_t pid = -1;
  // Master side of the pseudo-terminal; the program's prompts are read from it and typed lines
  // written to it.
  int fd = -1;
  // Output read but not yet consumed by a successful waitFor.
  std::string seen;
  // Reads until `text` appears after what was read so far; false after a long wait.
  bool waitFor(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 30s;
    size_t from = seen.size();
    // The search also covers the last 200 bytes read before this call, so a prompt that came in
    // with the previous read is still found.
    while (seen.find(text, from > 200 ? from - 200 : 0) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd, POLLIN, 0};
      // Polling in 100 ms slices keeps the 30 s deadline checked while no output comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A failed or empty read means the program has ended its output; the last check ignores the
      // 200-byte window, and seen is kept whole.
      if (n <= 0) return seen.find(text, from) != std::string::npos;
      seen.append(buf, static_cast<size_t>(n));
    }
    // Everything up to and including the match is dropped, so the next wait cannot match the same
    // prompt again.
    seen.erase(0, seen.find(text, from > 200 ? from - 200 : 0) + text.size());
    return true;
  }
  void type(const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(fd, l.data(), l.size());
  }
  int finish() {
    // This text never appears, so waitFor returns only at the end of output or after its 30 s
    // limit, leaving all remaining output in seen.
    waitFor("\x04never"); // drain until the program ends
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    // -1 when the program did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Terminal StartOnTerminal(std::vector<std::string> args, const fs::path& root) {
  Terminal t;
  std::string program = kstest::binDir() + "/kssetup";
  // forkpty gives the child the pseudo-terminal as its controlling terminal, so kssetup prompts
  // and reads passwords as on a real console; DISPLAY is removed so it sees no display.
  t.pid = ::forkpty(&t.fd, nullptr, nullptr, nullptr);
  if (t.pid == 0) {
    ::setenv("KESTRIN_ROOT", root.c_str(), 1);
    ::unsetenv("DISPLAY");
    // The pointers go into the child's own copy of args, which lives until execv replaces the
    // process.
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // On a failed fork pid stays -1, which the caller checks.
  return t;
}

TEST_F(Setup, AccountsAskOnTheTerminalAndReplaceUsersOnlyWhenForced) {
  ASSERT_EQ(kssetup({"install", "--admin", "anna"}).rc, 0);
  std::string db = root.string() + "/var/lib/kestrin/data/DB/";

  Terminal t = StartOnTerminal({"accounts"}, root);
  ASSERT_GT(t.pid, 0);
  ASSERT_TRUE(t.waitFor("Parent's name: ")) << t.seen;
  // The name is typed with surrounding spaces; the stored parent name has them trimmed.
  t.type("  Anna Kowalska ");
  ASSERT_TRUE(t.waitFor("parent's password: ")) << t.seen;
  t.type("Sekret1");
  ASSERT_TRUE(t.waitFor("Repeat the parent's password: ")) << t.seen;
  // A mismatched repeat must bring the password prompt back instead of ending the program.
  t.type("Sekret2");
  ASSERT_TRUE(t.waitFor("The passwords differ; try again.")) << t.seen;
  ASSERT_TRUE(t.waitFor("parent's password: ")) << t.seen;
  t.type("Sekret1");
  ASSERT_TRUE(t.waitFor("Repeat the parent's password: ")) << t.seen;
  t.type("Sekret1");
  ASSERT_TRUE(t.waitFor("First child's name: ")) << t.seen;
  t.type("Ola");
  ASSERT_TRUE(t.waitFor("child's password: ")) << t.seen;
  t.type("ola123");
  ASSERT_TRUE(t.waitFor("Repeat the child's password: ")) << t.seen;
  t.type("ola123");
  EXPECT_EQ(t.finish(), 0) << t.seen;
  // The terminal transcript must not contain the password, so it was not echoed.
  EXPECT_EQ(t.seen.find("Sekret1"), std::string::npos) << "a password was echoed: " << t.seen;
  {
    // Two records: the parent and the one child; the scope closes the file before the credentials
    // are checked.
    ks::TKsUserFile users(db + "users.dat", true);
    ASSERT_EQ(users.Count(), 2);
    EXPECT_EQ(users.GetParentName(), "Anna Kowalska");
  }
  // The password was typed as Sekret1, yet the lower-case form is accepted.
  EXPECT_TRUE(ks::setup::CheckParentCredentials(db, "Anna Kowalska", "sekret1"));

  // A file with users is refused without --force, and not touched.
  std::string before = kstest::readFile(db + "users.dat");
  t = StartOnTerminal({"accounts"}, root);
  // With users already in the file the program exits 1 without asking, names --force, and leaves
  // the file unchanged.
  EXPECT_EQ(t.finish(), 1);
  EXPECT_NE(t.seen.find("--force"), std::string::npos) << t.seen;
  EXPECT_EQ(kstest::readFile(db + "users.dat"), before);

  t = StartOnTerminal({"accounts", "--force"}, root);
  ASSERT_TRUE(t.waitFor("Parent's name: ")) << t.seen;
  t.type("Jan");
  for (const char* line : {"parent's password: ", "Repeat the parent's password: "}) {
    ASSERT_TRUE(t.waitFor(line)) << t.seen;
    t.type("tata");
  }
  ASSERT_TRUE(t.waitFor("First child's name: ")) << t.seen;
  t.type("Kuba");
  for (const char* line : {"child's password: ", "Repeat the child's password: "}) {
    ASSERT_TRUE(t.waitFor(line)) << t.seen;
    // An empty child password is accepted.
    t.type("");
  }
  EXPECT_EQ(t.finish(), 0) << t.seen;
  EXPECT_TRUE(ks::setup::CheckParentCredentials(db, "Jan", "tata"));
  // The forced run replaced the users rather than adding to them, so the old parent no longer logs
  // in.
  EXPECT_FALSE(ks::setup::CheckParentCredentials(db, "Anna Kowalska", "sekret1"));
}

// ---------------------------------------------------------------- preload list

TEST(PreloadList, OurEntryGoesOthersAndCommentsStay) {
  struct Case {
    const char* list;
    // nullopt when no library entry would remain, even if a comment does (the fifth case).
    std::optional<std::string> left;
  };
  const std::vector<Case> cases = {
      {"/usr/lib/kestrin/libkslsp.so\n", std::nullopt},
      {"/usr/lib/kestrin/libkslsp.so\n/usr/lib/a.so\n", "/usr/lib/a.so\n"},
      {"/usr/lib/a.so /usr/lib/kestrin/libkslsp.so:/usr/lib/b.so\n", "/usr/lib/a.so :/usr/lib/b.so\n"},
      {"# ours below\n/opt/x/libkslsp.so # the filter\n/usr/lib/a.so\n", "# ours below\n # the filter\n/usr/lib/a.so\n"},
      {"# only a comment\n/usr/lib/kestrin/libkslsp.so\n", std::nullopt},
      {"/usr/lib/a.so\n", "/usr/lib/a.so\n"},
  };
  // The filter is matched by file name in any folder; the separators around it (space, colon) and
  // comments stay in place.
  for (const auto& c : cases) EXPECT_EQ(ks::setup::PreloadListWithoutFilter(c.list), c.left) << c.list;
}

} // namespace
