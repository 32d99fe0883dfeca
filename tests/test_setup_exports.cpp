// libkssetup.so as a setup program sees it: called from C through dlsym, and
// through `kssetup call`, each in a process of its own with a root of its own.
#include "Common/uUser.h"
#include "TestUtil.h"
#include "platform/FileUtil.h"
#include "platform/MachineLock.h"
#include "platform/Launcher.h"
#include "platform/Sessions.h"
#include "platform/Text.h"
#include "setup/uSetupLogic.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace ks;
namespace fs = std::filesystem;

// Gives each test a temporary root holding a work folder, a db folder beneath it and
// root/run/kestrin. Its helpers run the C caller program or `kssetup call` as child processes that
// use that root.
class ExportsTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    work = tmp.str() + "/work";
    db = work + "/db";
    fs::create_directories(db);
    fs::create_directories(root / "run/kestrin");
  }
  // The empty DISPLAY and WAYLAND_DISPLAY keep every child off any graphical session, and
  // KESTRIN_ROOT points the child at the test root instead of the real one.
  std::vector<std::string> env() const { return {"KESTRIN_ROOT=" + root.string(), "DISPLAY=", "WAYLAND_DISPLAY="}; }
  // The caller program gets the library path, the work folder and a mode. Only "guard" also gets
  // the machine lock path for the setup guard name.
  kstest::RunResult caller(const std::string& mode) {
    std::vector<std::string> args{kstest::binDir() + "/libkssetup.so", work, mode};
    if (mode == "guard") args.push_back(MachineLock::lockPath(setup::kSetupGuardName).string());
    return kstest::runProgram(kstest::binDir() + "/kstest_setup_caller", args, {}, env());
  }
  // Prepends "call", so args are export numbers with their arguments, several calls joined by
  // "--". The input text becomes the child's standard input, where a "-" argument takes its next
  // line.
  kstest::RunResult kssetup(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> a{"call"};
    a.insert(a.end(), args.begin(), args.end());
    return kstest::runProgram(kstest::binDir() + "/kssetup", a, input, env());
  }
  std::string work, db;
};

// The caller exits 0 in "noguard" mode, and no users.dat appears in db, so no export wrote
// anything.
TEST_F(ExportsTest, WithoutTheGuardEveryExportFailsWithTheMessage) {
  auto r = caller("noguard");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(db + "/users.dat"));
}

TEST_F(ExportsTest, WithTheGuardNullsAndLongTextsNeverCrash) {
  auto r = caller("guard");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The file must hold two records, and the parent's stored password must equal the enciphered
  // CP1250 form of the UTF-8 text.
  TKsUserFile f(db + "/users.dat", true);
  ASSERT_EQ(f.Count(), 2);
  EXPECT_EQ(f.GetParent()->GetStoredPassword(), EncipherPassword(utf8ToCp1250("żółw")));
  EXPECT_TRUE(fs::exists(root / "etc/kestrin/Sentry.cfg"));
}

TEST_F(ExportsTest, CallsShareOneProcessAndPasswordsComeFromStandardInput) {
  // All four calls run in one process and each prints one line, in order. The "-" in the first
  // call takes "ŻÓŁW" from standard input, and the "-" in the third call takes "żółw". The name
  // given as " Tata " comes back as "Tata".
  auto r = kssetup({"9", db, " Tata ", "-", "Ala", "", "--", "10", db, "--", "11", db, "Tata", "-", "--", "11", db,
                    "Tata", "zle"},
                   "ŻÓŁW\nżółw\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\nTata\n1\n0\n");
  // 38 and 39 share what 38 remembered.
  r = kssetup({"38", "proxy.local", "abc", "", "", "--", "38", "", "", "", "-", "--", "39", work}, "Sekret\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string ini = kstest::readFile(work + "/Kestrin.ini");
  EXPECT_NE(ini.find("ProxyServer=proxy.local"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ProxyPort=-1"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Sekret"), std::string::npos) << ini;
  // Sealed texts in UTF-8 at this boundary.
  r = kssetup({"30", "Zażółć"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string sealed = r.out.substr(0, r.out.size() - 1);
  // Five calls in one run. The expected output gives their lines in order, the first being the
  // unsealed original.
  r = kssetup({"31", sealed, "--", "41", "260", "--", "17", "--", "40", "--", "5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Zażółć\nWindows Steady State\n0\n0\n\n");
  // Flipping the fourth character between '0' and '1' alters the seal. Unsealing must then fail
  // with exit code 1 and a message containing "altered".
  sealed[3] = sealed[3] == '0' ? '1' : '0';
  r = kssetup({"31", sealed});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("altered"), std::string::npos) << r.err;
}

TEST_F(ExportsTest, RefusalsAndUsageErrors) {
  // With --no-guard the call must be refused with exit 1 and nothing on standard output, and the
  // error must name the braced identifier.
  auto r = kstest::runProgram(kstest::binDir() + "/kssetup", {"call", "--no-guard", "41", "1"}, {}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("{A24AC793-41EA-4643-B86E-6B59D2C6993D}"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Every bad command line must exit with 2, which sets usage errors apart from failed calls (exit
  // 1), and must print its message fragment.
  struct {
    std::vector<std::string> args;
    const char* says;
  } usage[] = {{{"3"}, "'3' is not an export"},
               {{"9", db}, "takes 5 arguments, not 1"},
               {{"41", "abc"}, "whole number"},
               {{}, "no export"},
               {{"5", "--", "x"}, "'x' is not an export"}};
  for (const auto& u : usage) {
    auto res = kssetup(u.args);
    EXPECT_EQ(res.exitCode, 2) << u.says;
    EXPECT_NE(res.err.find(u.says), std::string::npos) << res.err;
  }
  // A failing call stops the run with its message.
  r = kssetup({"9", tmp.str() + "/missing", "Tata", "a", "Ala", "", "--", "41", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Błąd krytyczny"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
}

TEST_F(ExportsTest, SentryConfigIsWrittenUnderTheWindowsFolder) {
  // The second call passes a 300-character first argument. The output "1\n0\n" means the first
  // call succeeds and the long one returns 0 instead of crashing.
  auto r = kssetup({"16", "/opt/kestrin", "/var/lib/kestrin", "--", "16", std::string(300, 'a'), "/b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n0\n");
  std::string b = kstest::readFile(root / "etc/kestrin/Sentry.cfg");
  // The file is a 20-byte header followed by two 262-byte blocks, 544 bytes in all, and begins
  // with "SCF" and a NUL byte.
  ASSERT_EQ(b.size(), 20u + 2 * 262);
  EXPECT_EQ(b.substr(0, 4), std::string("SCF\0", 4));
  // Header byte 10 is XORed over the first block. Decoding stops after 260 bytes or at the first
  // byte that decodes to zero, and the result must be the config file's own path.
  uint8_t key = static_cast<uint8_t>(b[10]);
  std::string self;
  for (size_t i = 20; i < 20 + 260 && static_cast<uint8_t>(b[i] ^ key); ++i) self += static_cast<char>(b[i] ^ key);
  EXPECT_EQ(self, (root / "etc/kestrin/Sentry.cfg").string());
}

// Run as a new session: no controlling terminal, no display.
int RunDetached(const std::vector<std::string>& argv, const std::string& rootEnv) {
  // The child calls setsid so it has no controlling terminal, then points stdin, stdout and stderr
  // at /dev/null before exec.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int nul = ::open("/dev/null", O_RDWR);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("KESTRIN_ROOT", rootEnv.c_str(), 1);
    std::vector<char*> a;
    // execv needs a NULL-terminated array of char pointers. If exec fails, the child exits with
    // 127.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Returns the child's exit status, or -1 when a signal ended it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(ExportsTest, LoginWithNeitherDisplayNorTerminalIsRefusedAtOnce) {
  // Writes the user file that call 13 reads.
  ASSERT_EQ(kssetup({"9", db, "Tata", "tajne", "Ala", ""}).exitCode, 0);
  std::string out = tmp.str() + "/out";
  // The answer goes to a file: the detached run has no terminal to print on.
  kstest::writeFile(tmp.path() / "run.sh",
                    "#!/bin/sh\nexec '" + kstest::binDir() + "/kssetup' call 13 '" + db + "' > '" + out + "'\n");
  fs::permissions(tmp.path() / "run.sh", fs::perms::owner_all);
  // The output "0\n" shows that call 13 returned 0 at once instead of waiting for a password.
  EXPECT_EQ(RunDetached({(tmp.path() / "run.sh").string()}, root.string()), 0);
  EXPECT_EQ(kstest::readFile(out), "0\n");
}

// The terminal prompt through a pseudo-terminal: a wrong password, then the right one.
TEST_F(ExportsTest, LoginOnATerminal) {
  ASSERT_EQ(kssetup({"9", db, "Tata", "tajne", "Ala", ""}).exitCode, 0);
  int master = -1;
  // forkpty gives the child a pseudo-terminal as its controlling terminal, so kssetup prompts
  // there. The parent reads and writes through master.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("KESTRIN_ROOT", root.c_str(), 1);
    std::string prog = kstest::binDir() + "/kssetup";
    ::execl(prog.c_str(), prog.c_str(), "call", "13", db.c_str(), nullptr);
    ::_exit(127);
  }
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string seen;
  // Appends all new output to seen and tells whether what appears at or after offset from. The
  // offset lets a later search skip the first prompt.
  auto readUntil = [&](const std::string& what, size_t from) {
    return kstest::waitUntil([&] {
      char buf[256];
      for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
      return seen.find(what, from) != std::string::npos;
    });
  };
  ASSERT_TRUE(readUntil("Hasło: ", 0)) << seen;
  EXPECT_NE(seen.find("Tata"), std::string::npos);
  ASSERT_EQ(::write(master, "zle\n", 4), 4);
  ASSERT_TRUE(readUntil("Podane hasło jest nieprawidłowe !", 0)) << seen;
  // The second prompt is looked for only after the error text, so the first "Hasło: " cannot
  // satisfy the search.
  size_t after = seen.find("nieprawidłowe");
  ASSERT_TRUE(readUntil("Hasło: ", after)) << seen;
  // Upper-case "TAJNE" is accepted for the password "tajne". "1\r\n" is the answer line as the
  // terminal renders it.
  ASSERT_EQ(::write(master, "TAJNE\n", 6), 6);
  ASSERT_TRUE(readUntil("1\r\n", after)) << seen;
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The password was never echoed.
  EXPECT_EQ(seen.find("zle"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("TAJNE"), std::string::npos) << seen;
}

TEST_F(ExportsTest, StopAndCloseTraysAgainstTheService) {
  // Before any service runs, both calls print 0.
  auto down = kssetup({"15", "--", "14"});
  EXPECT_EQ(down.exitCode, 0) << down.err;
  EXPECT_EQ(down.out, "0\n0\n");
  if (::geteuid() != 0) GTEST_SKIP() << "the service takes commands 6 and 7 only from root or its own account";
  auto inst = kstest::runProgram(kstest::binDir() + "/ksctl", {"install", work + "/app"}, {}, env());
  ASSERT_EQ(inst.exitCode, 0) << inst.err;
  ASSERT_EQ(kssetup({"9", work + "/app/DB", "Tata", "tajne", "ala", ""}).exitCode, 0);
  // The service starts the session's tray from its own folder: a stand-in that logs what it is told.
  fs::path bin = tmp.path() / "bin";
  std::string log = tmp.str() + "/tray.log";
  fs::create_directories(bin);
  // The script execs the fake tray with the root, 3, the log path and every argument it was given.
  kstest::writeFile(bin / "kstray", "#!/bin/sh\nexec '" + kstest::binDir() + "/kstest_fake_tray' '" + root.string() +
                                        "' 3 '" + log + "' \"$@\"\n");
  fs::permissions(bin / "kstray", fs::perms::owner_all);
  // An empty session table gives the service no session to start a tray for.
  WriteSessionTable(SessionTablePath(), {});
  pid_t srv = kstest::startServiceCopy(bin, root, tmp.path() / "kssrv.err");
  ASSERT_GT(srv, 0);
  // Polls until call 15 prints 1.
  ASSERT_TRUE(kstest::waitUntil([&] { return kssetup({"15"}).out == "1\n"; })); // up, with no tray yet
  // Adds session 3 for user ala on :0 and seat0, so the service has a session to start the tray
  // in.
  WriteSessionTable(SessionTablePath(), {{3, "3", "ala", ::getuid(), 0, true, true, ":0", "seat0"}});
  auto logHas = [&](const std::string& line) {
    auto t = readWholeFile(log);
    return t && t->find(line + "\n") != std::string::npos;
  };
  // If the wait times out, the service's error output and the launch log are printed.
  ASSERT_TRUE(kstest::waitUntil([&] { return readWholeFile(log).value_or("").find("start") != std::string::npos; }))
      << readWholeFile(tmp.path() / "kssrv.err").value_or("") << readWholeFile(LaunchLogPath()).value_or("");
  auto close = kssetup({"15"});
  EXPECT_EQ(close.out, "1\n") << close.err;
  // After call 15 the tray log must show "message 2" and then "end".
  EXPECT_TRUE(kstest::waitUntil([&] { return logHas("message 2") && logHas("end"); })) << readWholeFile(log).value_or("");
  auto stop = kssetup({"14"});
  EXPECT_EQ(stop.out, "1\n") << stop.err;
  int st = 0;
  // Polls waitpid without blocking. If the service has not ended after call 14, it is killed so
  // that no process outlives the test.
  bool ended = kstest::waitUntil([&] { return ::waitpid(srv, &st, WNOHANG) == srv; });
  if (!ended) {
    ::kill(srv, SIGKILL);
    ::waitpid(srv, &st, 0);
  }
  EXPECT_TRUE(ended) << "the service did not stop";
}

} // namespace
