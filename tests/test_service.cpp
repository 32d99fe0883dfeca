// The service spine: start with and without a usable engine, the unit, stopping,
// the rules version, the timers, and ksfilter reaching a running kssrv.
#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "KsFilterClient.h"
#include "TestUtil.h"
#include "platform/Registry.h"
#include "service/uKestrinService.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// The test's own environment, copied and filtered when spawning kssrv.
extern char** environ;

using namespace ks;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

int gArgc = 1;
char gArg0[] = "test_service";
char* gArgv[] = {gArg0, nullptr};
// Created during static initialization, so a Qt application object exists before any test builds
// the service and its timers.
QCoreApplication gApp(gArgc, gArgv);

using kstest::waitUntil;

// True when a server currently owns the shared-memory channel with this name and size; a client is
// created and dropped for each check.
bool serverUp(const char* name, uint32_t size) {
  TBWShareMemClient c(size, name);
  return c.ServerRunning();
}

bool anyChannelUp() {
  return serverUp(kFilterChannelName, kFilterChannelSize) || serverUp(kCommandChannelName, kCommandChannelSize) ||
         serverUp(kUpdateChannelName, kUpdateChannelSize);
}

// Shared-memory objects and sockets of this test's installation, except the
// rules-version block, which outlives the service on purpose.
int ipcObjectCount() {
  int n = 0;
  // Name of the rules-version block, which is left out of the count.
  std::string rules = mapName(std::string(kRulesVersionName) + "_BWMmf", 0);
  for (auto& e : fs::directory_iterator("/dev/shm")) {
    std::string f = e.path().filename().string();
    if (f.rfind(ipcPrefix(), 0) == 0 && f != rules) ++n;
  }
  // A missing run folder counts as no sockets, and the error_code keeps exists from throwing.
  std::error_code ec;
  if (fs::exists(ipcRunDir(), ec))
    for (auto& e : fs::directory_iterator(ipcRunDir()))
      if (e.path().extension() == ".sock") ++n;
  return n;
}

class ServiceTest : public kstest::RootFixture {
protected:
  void TearDown() override {
    // Removes the rules-version block the service leaves behind, so the next test does not start
    // with a version from this one.
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    kstest::RootFixture::TearDown();
  }
  // Points child programs at this test's installation root.
  std::string rootEnv() const { return "KESTRIN_ROOT=" + root.string(); }

  // A folder holding a copy of kssrv (its folder is where it loads the engine
  // from) and, when asked, one of the test engines under the engine's name.
  fs::path serviceFolder(const std::string& engine) {
    fs::path dir = tmp.path() / "bin";
    fs::create_directories(dir);
    fs::copy_file(kstest::binDir() + "/kssrv", dir / "kssrv", fs::copy_options::overwrite_existing);
    if (!engine.empty())
      fs::copy_file(kstest::binDir() + "/libkstestengine_" + engine + ".so", dir / kEngineFileName,
                    fs::copy_options::overwrite_existing);
    return dir;
  }

  pid_t spawn(const fs::path& program, const fs::path& errFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stderr goes to errFile so a failed start can be shown in assertion messages, and stdout is
    // discarded.
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envStore;
    // Copies the inherited environment without KESTRIN_ROOT and NOTIFY_SOCKET, then sets the root
    // to this test's.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("KESTRIN_ROOT=", 0) != 0 && std::string(*e).rfind("NOTIFY_SOCKET=", 0) != 0)
        envStore.emplace_back(*e);
    envStore.push_back(rootEnv());
    // envp points into envStore's strings, so envStore must stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string p = program.string();
    char* argv[] = {p.data(), nullptr};
    // Callers assert a positive pid, so a failed spawn is caught there.
    pid_t pid = -1;
    posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Exit code, or -1 when the process did not end in time.
  static int waitExit(pid_t pid, milliseconds limit = milliseconds(10000)) {
    auto until = steady_clock::now() + limit;
    int st = 0;
    while (steady_clock::now() < until) {
      // A death by signal is reported as 128 plus the signal number, so SIGKILL gives 137.
      if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    // The process was killed and reaped before this return, so no zombie remains.
    return -1;
  }

  // Runs the ksfilter tool against this test's installation, with optional standard input.
  kstest::RunResult ksfilter(const std::vector<std::string>& args, const std::string& input = {}) {
    return kstest::runProgram(kstest::binDir() + "/ksfilter", args, input, {rootEnv()});
  }
};

} // namespace

TEST_F(ServiceTest, WithoutACompleteEngineTheServiceDoesNotStartAndMakesNoChannels) {
  // No engine file at all, and the test engine built as "no8"; both must fail the same way.
  for (std::string engine : {"", "no8"}) {
    SCOPED_TRACE("engine: " + engine);
    fs::path dir = serviceFolder(engine);
    // Makes sure no engine file is present in this case.
    if (engine.empty()) fs::remove(dir / kEngineFileName);
    auto r = kstest::runProgram((dir / "kssrv").string(), {}, {}, {rootEnv()});
    EXPECT_EQ(r.exitCode, 1);
    std::string msg = "Błąd ładowania pliku: " + (dir / kEngineFileName).string();
    auto first = r.err.find(msg);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(msg, first + 1), std::string::npos) << "one message only";
    EXPECT_NE(r.err.find("Kestrin - Błąd krytyczny (ServiceStart)"), std::string::npos);
    // A failed start leaves no shared-memory objects or sockets behind.
    EXPECT_EQ(ipcObjectCount(), 0);
    EXPECT_FALSE(anyChannelUp());
  }
}

TEST_F(ServiceTest, InstallingTwiceAndUninstallingWhatIsAbsentSucceed) {
  std::string kssrv = kstest::binDir() + "/kssrv";
  fs::path unit = root / "etc/systemd/system/kssrv.service";
  // A second install over an existing unit still exits with 0.
  for (int i = 0; i < 2; ++i) {
    auto r = kstest::runProgram(kssrv, {"/install"}, {}, {rootEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  std::string text = kstest::readFile(unit);
  EXPECT_NE(text.find("Type=notify"), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure"), std::string::npos);
  EXPECT_NE(text.find("KillMode=process\n"), std::string::npos);
  EXPECT_NE(text.find("RestartSec=500ms"), std::string::npos);
  // ExecStart names the canonical path of kssrv, quoted.
  EXPECT_NE(text.find("ExecStart=\"" + fs::canonical(kssrv).string() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"KESTRIN_ROOT=" + root.string() + "\""), std::string::npos) << text;
  // Uninstalling when the unit is already gone also exits with 0, and the switch is accepted in
  // upper case.
  for (int i = 0; i < 2; ++i) {
    auto r = kstest::runProgram(kssrv, {"/UNINSTALL"}, {}, {rootEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(unit));
  }
  // An unknown switch exits with 2.
  EXPECT_EQ(kstest::runProgram(kssrv, {"/bogus"}, {}, {rootEnv()}).exitCode, 2);
}

TEST_F(ServiceTest, KsfilterReachesTheRunningServiceAndSigtermStopsItCleanly) {
  fs::path dir = serviceFolder("full");
  fs::path errFile = tmp.path() / "kssrv.err";
  pid_t srv = spawn(dir / "kssrv", errFile);
  ASSERT_GT(srv, 0);
  // All three channels must be served before any request is sent; on timeout the service's stderr
  // is shown.
  ASSERT_TRUE(waitUntil([] {
    return serverUp(kFilterChannelName, kFilterChannelSize) && serverUp(kCommandChannelName, kCommandChannelSize) &&
           serverUp(kUpdateChannelName, kUpdateChannelSize);
  })) << kstest::readFile(errFile);

  // A single type-2 request is answered and echoed back as JSON fields.
  auto one = ksfilter({"--type", "2", "--pid", "4242", "--image", "/usr/bin/przeglądarka"});
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_NE(one.out.find("\"answered\":true"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\"pid\":4242"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\"type\":2"), std::string::npos) << one.out;

  // A sequence from one process: the empty handler leaves the record as sent, so
  // the connection fields given in the first request come back in the later ones.
  kstest::writeFile(tmp.path() / "req.txt", "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n");
  // Five input lines, of which the comment and the blank line give no output, so three answers are
  // expected.
  auto seq = ksfilter({"--sequence"}, "type=2 pid=77 image=/bin/x\n# comment\n\ntype=4 addr=127.0.0.1 port=80 state=9 "
                                      "log-start=5\ntype=5 data=" + (tmp.path() / "req.txt").string() + "\n");
  EXPECT_EQ(seq.exitCode, 0) << seq.err;
  std::vector<std::string> lines;
  std::istringstream in(seq.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << seq.out;
  // The state 9 given in the second request is still set in the third, which did not give it.
  EXPECT_NE(lines[1].find("\"state\":9"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"state\":9"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("\"log_start\":5"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("\"type\":5"), std::string::npos) << lines[2];
  // The request file is 16 + 20 + 2 = 38 bytes: the request line, the Host line and the closing
  // empty line, each ending in CRLF.
  EXPECT_NE(lines[2].find("\"data_length\":38"), std::string::npos) << lines[2];

  auto rv = ksfilter({"--rules-version"});
  EXPECT_EQ(rv.exitCode, 0);
  // The rules-version block names the pid of the spawned service.
  EXPECT_NE(rv.out.find("\"service_pid\":" + std::to_string(srv)), std::string::npos) << rv.out;

  auto notice = ksfilter({"--notice", "5", "--wait", "200"}); // no tray in this session
  EXPECT_EQ(notice.exitCode, 1);
  EXPECT_NE(notice.out.find("\"answered\":false"), std::string::npos);

  ::kill(srv, SIGTERM);
  // SIGTERM must end kssrv with exit code 0 and remove all its channels and IPC objects.
  EXPECT_EQ(waitExit(srv), 0) << kstest::readFile(errFile);
  EXPECT_FALSE(anyChannelUp());
  EXPECT_EQ(ipcObjectCount(), 0);
  auto after = ksfilter({"--type", "2", "--image", "/bin/x"});
  // With no service running, a request fails with exit code 1.
  EXPECT_EQ(after.exitCode, 1);

  // Started again, "/stop:kssrv" stops it from outside; the rules block stays.
  srv = spawn(dir / "kssrv", errFile);
  ASSERT_TRUE(waitUntil([] { return serverUp(kFilterChannelName, kFilterChannelSize); }));
  auto stop = kstest::runProgram((dir / "kssrv").string(), {"/stop:kssrv"}, {}, {rootEnv()});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(waitExit(srv), 0);
  // Stopping when nothing runs still exits with 0.
  EXPECT_EQ(kstest::runProgram((dir / "kssrv").string(), {"/stop:kssrv"}, {}, {rootEnv()}).exitCode, 0);
  EXPECT_TRUE(ksfilter::TKsFilterClient::ReadRulesVersion().has_value());
}

class ServiceObjectTest : public ServiceTest {
protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Keep the service's folders inside this test's temporary folder.
    Registry().write(Hive::ClassesRoot, HiddenLocationKey(), kOpenValue,
                     EncodeValue((tmp.path() / "work").string() + "/", LocationKey()));
    // Reset so the location just written is used when the folders are next looked up.
    ResetDirsForTesting();
    engineDir = tmp.path() / "engine";
    fs::create_directories(engineDir);
    // The engine is a symlink to the full test engine, in the folder passed to the service
    // constructor.
    fs::create_symlink(kstest::binDir() + "/libkstestengine_full.so", engineDir / kEngineFileName);
  }
  // MessageBox and TerminateApplication are replaced with recorders, so a critical error is
  // checked through messages and terminated instead of ending the test process.
  std::unique_ptr<TKestrinService> make() {
    auto s = std::make_unique<TKestrinService>(engineDir.string());
    s->MessageBox = [this](const std::string& c, const std::string& t) { messages.push_back(c + "|" + t); };
    s->TerminateApplication = [this](int code) { terminated.push_back(code); };
    return s;
  }
  fs::path engineDir;
  std::vector<std::string> messages;
  std::vector<int> terminated;
};

TEST_F(ServiceObjectTest, StartServesTheChannelsAndStopWorkDoesItsWorkOnce) {
  auto svc = make();
  bool started = false;
  // Starts the service inside this process; started reports success through the reference.
  svc->NtServiceStart(started);
  ASSERT_TRUE(started);
  EXPECT_TRUE(svc->Running());
  EXPECT_NE(svc->Engine(), nullptr);
  // The start creates Log and Update under the work folder set in SetUp.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "work/Log"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "work/Update"));
  EXPECT_TRUE(waitUntil([] { return serverUp(kCommandChannelName, kCommandChannelSize); }));
  TBWShareMemClient cmd(kCommandChannelSize, kCommandChannelName);
  std::vector<uint8_t> msg(kCommandChannelSize, 7);
  EXPECT_TRUE(cmd.Transact(msg.data(), static_cast<uint32_t>(msg.size()))); // empty handler still answers

  // Timers: created with their intervals, enabled as the start leaves them.
  EXPECT_TRUE(svc->timServiceStart->isActive());
  EXPECT_EQ(svc->timServiceStart->interval(), 2500);
  EXPECT_TRUE(svc->timDeleteScreenShots->isActive());
  EXPECT_EQ(svc->timDeleteScreenShots->interval(), 600000);
  EXPECT_TRUE(svc->timXPRegisterNotify->isActive());
  EXPECT_EQ(svc->timXPRegisterNotify->interval(), 1500);
  // The tray check timer exists with its interval but is left stopped by the start.
  EXPECT_FALSE(svc->timCheckTray->isActive());
  EXPECT_EQ(svc->timCheckTray->interval(), 30000);
  // Calling each handler directly turns its timer off, as the checks below show.
  svc->timServiceStartTimer();
  svc->timDeleteScreenShotsTimer();
  svc->timXPRegisterNotifyTimer();
  EXPECT_FALSE(svc->timServiceStart->isActive());
  EXPECT_FALSE(svc->timDeleteScreenShots->isActive());
  EXPECT_FALSE(svc->timXPRegisterNotify->isActive());

  // StopWork drops the engine and the channels.
  svc->StopWork();
  EXPECT_FALSE(svc->Running());
  EXPECT_EQ(svc->Engine(), nullptr);
  EXPECT_FALSE(svc->ChannelsCreated());
  EXPECT_FALSE(anyChannelUp());
  svc->StopWork(); // second call: nothing left to do, nothing breaks
  EXPECT_FALSE(svc->Running());
  svc.reset(); // the destructor's StopWork too
  // A clean start and stop shows no message box.
  EXPECT_TRUE(messages.empty());
}

TEST_F(ServiceObjectTest, TheRulesVersionBumpsAndReadersSeeIt) {
  auto svc = make();
  bool started = false;
  svc->NtServiceStart(started);
  ASSERT_TRUE(started);
  auto before = ksfilter::TKsFilterClient::ReadRulesVersion();
  ASSERT_TRUE(before);
  // Readers see the version the service holds.
  EXPECT_EQ(before->Version, svc->RulesVersion());
  svc->BumpRulesVersion();
  svc->BumpRulesVersion();
  auto after = ksfilter::TKsFilterClient::ReadRulesVersion();
  ASSERT_TRUE(after);
  // Each bump adds exactly one.
  EXPECT_EQ(after->Version, before->Version + 2);
  EXPECT_EQ(svc->RulesVersion(), after->Version);
  // The service runs inside this test process, so the block records this pid.
  EXPECT_EQ(after->ServicePid(), static_cast<uint32_t>(::getpid()));

  // A restarted service carries on from the version the filter last saw; its
  // start refreshes session 0, which makes the filter ask again once.
  svc.reset();
  auto again = make();
  again->NtServiceStart(started);
  ASSERT_TRUE(started);
  EXPECT_EQ(again->RulesVersion(), after->Version + 1);
}

TEST_F(ServiceObjectTest, ADataFileErrorStopsTheServiceWithItsMessage) {
  auto svc = make();
  bool started = false;
  svc->NtServiceStart(started);
  ASSERT_TRUE(started);
  TBWSecureFile file(16, (tmp.path() / "x.dat").string());
  // Routes the file's OnError into the service's critical-error handling.
  svc->AttachCriticalErrorHandler(file);
  // The handler is called directly, as the file would call it on a failure.
  file.OnError(&file, "zepsuty plik");
  ASSERT_EQ(messages.size(), 1u);
  // Caption and text joined with "|" by the recorder set up in make().
  EXPECT_EQ(messages[0], "Kestrin|Błąd krytyczny: zepsuty plik");
  EXPECT_FALSE(svc->Running());
  // The service asks to terminate exactly once, with code 0.
  EXPECT_EQ(terminated, std::vector<int>{0});
  EXPECT_FALSE(anyChannelUp());
}
