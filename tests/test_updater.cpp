// The updater: its parameters, whole runs against the service (in this process,
// serving the update channel) and the stand-in update server, ksupdate's start
// as a program, and the service's start of the unattended run.
#include "Common/BWShareMem.h"
#include "Common/BWSecureFile.h"
#include "Common/uAppSettings.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uUser.h"
#include "Common/uTrayMessage.h"
#include "Common/uUpdateSign.h"
#include "DataFixture.h"
#include "TestUtil.h"
#include "UpdateServer.h"
#include "platform/FileUtil.h"
#include "platform/FileVersion.h"
#include "platform/Launcher.h"
#include "platform/MachineLock.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"
#include "service/uKestrinService.h"
#include "update/uActivityReport.h"
#include "update/uKsUpdater.h"

#include <QCoreApplication>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <regex>

using namespace ks;
namespace fs = std::filesystem;

namespace {

// Looks up the real user id in the password database and returns its login, or an empty string
// when there is no entry; the service-start test asserts it is non-empty before using it as an
// account name.
std::string MyLogin() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

// Keeps the permission, setuid, setgid and sticky bits (07777) and drops the file-type bits. A
// failed stat gives 0, so a missing log file fails the 0660 check instead of throwing.
unsigned ModeOf(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The service with its start of the updater reachable from a test.
class TestService : public TKestrinService {
public:
  using TKestrinService::TKestrinService;
  using TKestrinService::StartUpdater;
};

// Each test gets a home installation under work/, an engine folder holding a symlink to the built
// engine, and a session table with one desktop session. It also gets a fresh signing key whose
// public half is in the registry. The vectors record what the fakes saw: message boxes, script
// messages, log lines and command bytes.
class UpdaterTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    work = tmp.str() + "/work/";
    kstest::makeHomeInstallation(work);
    makeDirs(UpdateDir());
    makeDirs(LogDir());
    engineDir = tmp.path() / "engine";
    fs::create_directories(engineDir);
    fs::create_symlink(kstest::binDir() + "/" + kEngineFileName, engineDir / kEngineFileName);
    SessionInfo desk{3, "3", "ala", ::getuid(), 0, true, true, ":0", "seat0"};
    WriteSessionTable(SessionTablePath(), {desk});
    key = NewSigningKey();
    TEd25519Key pub = PublicKeyOf(key);
    Registry reg;
    // Stored as hex so that update.in.sig, made with SignBytes(key, …) in the download test,
    // checks out against this key.
    reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue, toHex(pub.data(), pub.size()));
    fs::create_directories(files());
  }
  void TearDown() override {
    // The service goes first, while the root still exists. Then the rules-version shared block is
    // unlinked by name, so the next test does not find a stale one.
    svc.reset();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }

  void startService() {
    svc = std::make_unique<TestService>(engineDir.string());
    // Message boxes are recorded as caption and text joined by "|" and are not shown. Terminating
    // is a no-op so the test process survives, and Now returns the fixture's clock, which makes
    // the logged times fixed.
    svc->MessageBox = [this](const std::string& c, const std::string& t) { messages.push_back(c + "|" + t); };
    svc->TerminateApplication = [](int) {};
    svc->Now = [this] { return now; };
    bool started = false;
    svc->NtServiceStart(started);
    ASSERT_TRUE(started);
    TBWShareMemClient probe(kUpdateChannelSize, kUpdateChannelName);
    // Waits until the update channel answers, so an updater made right after this does not fail
    // step 1 for lack of a server. An ASSERT here only leaves this helper.
    ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); }));
  }

  fs::path files() const { return tmp.path() / "files"; }
  fs::path journal() const { return tmp.path() / "journal.jsonl"; }
  fs::path uploads() const { return tmp.path() / "uploads"; }

  // The stand-in server answering "/u" with `script`; the installation's UpdateUrl points there.
  void startServer(const std::string& script) {
    // Besides "/u", the server answers "/recv" with "ok"; the upload test sends its files there.
    // The scenario is written to a file because the server reads it from the --scenario path.
    std::string json = "{\"update\": {\"/u\": {\"script\": " + JsonString(script) + "}}, \"texts\": {\"/recv\": {\"body\": \"ok\"}}}";
    kstest::writeFile(tmp.path() / "scenario.json", json);
    server = std::make_unique<kstest::UpdateServer>(std::vector<std::string>{
        "--scenario", (tmp.path() / "scenario.json").string(), "--files", files().string(), "--journal",
        journal().string(), "--uploads", uploads().string()});
    ASSERT_GT(server->port(), 0);
    // Every run therefore asks "/u", and requests("/u") counts runs by reading the journal.
    Registry().write(Hive::LocalMachine, "SOFTWARE\\Kestrin", "UpdateUrl", server->base() + "u");
  }
  static std::string JsonString(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      if (c == '\n') {
        o += "\\n";
        continue;
      }
      if (c == '\r') {
        o += "\\r";
        continue;
      }
      if (c == '\t') {
        o += "\\t";
        continue;
      }
      o += c;
    }
    return o + "\"";
  }
  int requests(const std::string& path) const {
    std::string j = kstest::readFile(journal());
    int n = 0;
    // Counts substring hits of "path": "<path> and restarts one character past each hit, so an
    // empty or missing journal gives 0.
    for (size_t at = 0; (at = j.find("\"path\": \"" + path, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // An updater whose channel exchanges are recorded (and may be made to fail).
  std::unique_ptr<TKsUpdater> updater(bool autoMode = false) {
    TKsUpdaterEnv env;
    env.Now = [this] { return now; };
    auto real = DefaultUpdateChannelSender();
    // Each command byte is recorded before anything else. The command equal to failCommand reports
    // failure without reaching the service; the others go through the real channel sender.
    env.Send = [this, real](uint8_t c, const std::string& t, TUpdAnswer& a) {
      commands.push_back(c);
      if (c == failCommand) return false;
      return real(c, t, a);
    };
    env.OnScriptMessage = [this](bool isError, const std::string& t) {
      shown.push_back(std::string(isError ? "error:" : "msg:") + t);
    };
    // Only the message text is kept; the first argument is dropped.
    env.OnLog = [this](const std::string&, const std::string& m) { logged.push_back(m); };
    return std::make_unique<TKsUpdater>(autoMode, std::move(env));
  }

  TKsHmSettings settings() { return TKsHmSettings({}, now); }

  kstest::RunResult RunKsupdate(const std::vector<std::string>& args) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // DISPLAY and WAYLAND_DISPLAY are removed from this process for good before the start.
    // KESTRIN_ROOT points the program at the fixture's root.
    return kstest::runProgram(kstest::binDir() + "/ksupdate", args, {}, {"KESTRIN_ROOT=" + root.string()});
  }
  kstest::RunResult Ksctl(const std::vector<std::string>& args) {
    return kstest::runProgram(kstest::binDir() + "/ksctl", args, {}, {"KESTRIN_ROOT=" + root.string()});
  }

  std::string work;
  fs::path engineDir;
  TEd25519Key key{};
  std::unique_ptr<TestService> svc;
  std::unique_ptr<kstest::UpdateServer> server;
  std::vector<std::string> messages, shown, logged;
  std::vector<int> commands;
  // The default of 0 is not among the commands these tests expect (1 to 7).
  int failCommand = 0;
  // The service and the updaters read this clock, so logged times and UpdateLastDate fall on 17
  // January 2024.
  SysTime now = kstest::LocalMoment(2024, 1, 17, 12, 0);
};

// ---------------------------------------------------------------- parameters

TEST_F(UpdaterTest, FileVersionsInTheirOrderWithADashForFilesWithoutOne) {
  fs::path app = tmp.path() / "app", exe = tmp.path() / "exe", db = tmp.path() / "db";
  for (const auto& d : {app, exe, db}) fs::create_directories(d);
  kstest::writeFile(app / "readme.txt", "bez wersji");
  fs::copy_file(kstest::binDir() + "/ksctl", app / "Kestrin");
  fs::copy_file(kstest::binDir() + "/kssrv", exe / "kssrv");
  kstest::writeFile(exe / "zeta.txt", "x");
  {
    // The data file is closed at the end of this block, before its version is read.
    TBWSecureFile f(1252, (db / "urls.dat").string());
    f.CreateNew(1, 1, "");
  }
  kstest::writeFile(db / "notes.txt", "not a data file");
  const std::string v = ReadVersionNote(kstest::binDir() + "/ksctl").value().fileVersion;
  ASSERT_FALSE(v.empty());
  auto params = FileVersionParams(app.string(), exe.string(), db.string());
  // The expected order: the program folder's files, then the executables folder's, then a fixed
  // list of names, then the data folder's data files. A file without a version note gets "-", and
  // notes.txt is left out because it is no data file.
  TNameValueList expected{{"Kestrin", v},          {"readme.txt", "-"},  {"kssrv", v},       {"zeta.txt", "-"},
                          {"kslsp.dll", "-"},      {"KsSrv.dll", "-"},   {"KsSrv.exe", v},   {"KsSetup.dll", "-"},
                          {"KslsI.dll", "-"},      {"kssacl.exe", "-"},  {"SvComSvc.dll", "-"},
                          {"urls.dat", GetDatFileVersion((db / "urls.dat").string())}};
  EXPECT_EQ(params, expected);
  // One folder for programs and data: its files once.
  auto same = FileVersionParams(app.string(), app.string() + "/", db.string());
  EXPECT_EQ(std::count_if(same.begin(), same.end(), [](auto& p) { return p.first == "readme.txt"; }), 1);
}

TEST_F(UpdaterTest, ParamsStartWithTheEditionAndEndWithTheSwitchesAndInformationMessages) {
  auto s = settings();
  s.InfoMsgsEnabled = false;
  s.InfoMsgsLastFile = "msg-0042.htm";
  // Saved before the updaters are made; only SWITCH_AUTOUPDATE should change between the two
  // modes.
  s.Save();
  for (bool autoMode : {false, true}) {
    auto p = updater(autoMode)->BuildParams();
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p.front(), (std::pair<std::string, std::string>{"KsVersion", "1"}));
    TNameValueList tail(p.end() - 3, p.end());
    TNameValueList want{{"SWITCH_AUTOUPDATE", autoMode ? "1" : "0"}, {"infomsgslastfile", "msg-0042.htm"}, {"infomsgs", "0"}};
    EXPECT_EQ(tail, want);
  }
}

// ---------------------------------------------------------------- runs

TEST_F(UpdaterTest, FailuresOfTheServiceStepsAndTheLog) {
  startServer("BWHTTPSCR\nmsg nic\n");
  {
    // No service: step 1 fails and the server hears nothing.
    auto u = updater();
    // With no service on the channel the run stops at step 1, so the server's journal stays free
    // of "/u".
    EXPECT_EQ(u->Run(), TUpdRunResult::Failed);
    EXPECT_EQ(logged.back(), kUpdFailed1);
    EXPECT_NE(std::find(logged.begin(), logged.end(), kUpdNoService), logged.end());
    EXPECT_EQ(requests("/u"), 0);
  }
  startService();
  {
    logged.clear();
    // Step 2 fails and the server is still never asked, so the download comes after command 2.
    failCommand = 2;
    auto u = updater();
    EXPECT_EQ(u->Run(), TUpdRunResult::Failed);
    EXPECT_EQ(logged.back(), kUpdFailed2);
    EXPECT_EQ(requests("/u"), 0);
  }
  // updates.log: every line with its date and time, Windows-1250, CR LF, 0660.
  std::string log = kstest::readFile(UpdateDir() + kUpdLogFile);
  EXPECT_EQ(ModeOf(UpdateDir() + kUpdLogFile), 0660u);
  EXPECT_NE(log.find("17.01.2024 12:00:30 " + utf8ToCp1250(kUpdFailed2) + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("17.01.2024 12:00:30 " + utf8ToCp1250(kUpdPreparing) + "\r\n"), 0u) << log;
}

TEST_F(UpdaterTest, ARunWithoutFilesEndsWithCommand7AndNoUploadUnlessAsked) {
  startService();
  startServer("BWHTTPSCR\nmsg Witaj w aktualizacji\n");
  auto u = updater();
  EXPECT_EQ(u->Run(), TUpdRunResult::Success);
  EXPECT_EQ(logged.back(), kUpdSuccess);
  // The script has no sendfile, so the run goes from command 2 straight to command 7.
  EXPECT_EQ(commands, (std::vector<int>{1, 2, 7})) << "no upload asked: no command 3";
  EXPECT_EQ(shown, (std::vector<std::string>{"msg:Witaj w aktualizacji"}));
  EXPECT_EQ(settings().UpdateLastDate, dayNumber(2024, 1, 17)) << "command 7 moved the date of the last update";
  EXPECT_FALSE(fs::exists(uploads()));
  // The server got the parameters, the data files' sizes among them.
  std::string j = kstest::readFile(journal());
  // The journal records parameter names as hex of their bytes, so the names are hex-encoded before
  // searching.
  auto hex = [](const std::string& s) { return toHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  for (const char* name : {"KsVersion", "SWITCH_AUTOUPDATE", "ufilessize"})
    EXPECT_NE(j.find("\"name_hex\": \"" + hex(name) + "\""), std::string::npos) << name;
}

TEST_F(UpdaterTest, TheAskedUploadSendsTheDataFilesAndTheReportThenCommand3AndTheWeekIsMarked) {
  // A report is due: Ola was active last week.
  {
    // Ola has 30 minutes and 5 pages on 10 January, and the last report dates from 8 January; this
    // makes a report for that week due.
    TKsUserFile users(DbDir() + "users.dat", true);
    auto c = NewDefaultChild();
    c->SetName("Ola");
    ASSERT_TRUE(users.AddUser(std::move(c)));
    TDayRecord r;
    r.Minutes = 30;
    r.Pages = 5;
    ASSERT_TRUE(WriteDayRecord(users.FindByName("Ola")->GetId(), dayNumber(2024, 1, 10), r));
  }
  auto s = settings();
  s.EmailRaportLastDate = dayNumber(2024, 1, 8);
  s.Save();
  startService();
  // The unsent list entries make a data file worth sending.
  kstest::writeFile(DbDir() + "allow.mem", "http://dobra.test/\tA\t0\r\n");
  {
    SCOPED_TRACE("the upload fails: no command 3, the week stays unmarked");
    // "missing" has no entry in the scenario, so the upload fails and the run ends before command
    // 3.
    startServer("BWHTTPSCR\nsendfile {BASE}missing x\n"); // the path has no answer: 404
    auto u = updater();
    EXPECT_EQ(u->Run(), TUpdRunResult::Failed);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 3), 0);
    EXPECT_EQ(settings().EmailRaportLastDate, dayNumber(2024, 1, 8));
  }
  // A new server and an empty uploads folder, so only the second run's uploads are checked below.
  server.reset();
  fs::remove_all(uploads());
  commands.clear();
  startServer("BWHTTPSCR\nsendfile {BASE}recv x\n");
  auto u = updater();
  EXPECT_EQ(u->Run(), TUpdRunResult::Success);
  EXPECT_EQ(commands, (std::vector<int>{1, 2, 3, 7}));
  ASSERT_TRUE(fs::exists(TKsActivityReport::FileName()));
  EXPECT_EQ(kstest::readFile(uploads() / "report.txt"), kstest::readFile(TKsActivityReport::FileName()));
  // ufile0 to ufile2 must reach the server exactly when they exist in UpdateDir with a size above
  // zero. A missing file sets ec and must not be sent.
  for (int i = 0; i < 3; ++i) {
    std::string name = "ufile" + std::to_string(i);
    std::error_code ec;
    auto size = fs::file_size(UpdateDir() + name, ec);
    EXPECT_EQ(fs::exists(uploads() / name), !ec && size > 0) << name;
  }
  // The report date moves one week, from 8 to 15 January.
  EXPECT_EQ(settings().EmailRaportLastDate, dayNumber(2024, 1, 15)) << "the week is marked after success";
}

TEST_F(UpdaterTest, DownloadedFilesAreInstalledByTheServiceOrTheRunFailsWith3) {
  startService();
  // A signed package: one file copied into AppDir.
  kstest::writeFile(files() / "a.txt", "nowa lista");
  // The script gives serial 5, the SHA-256 of a.txt and a copy into AppDir. The signature covers
  // these exact bytes, CR LF included, so any change to the script text breaks the check.
  std::string script = "#serial\t5\r\n#sha256\ta.txt\t" + Sha256Hex("nowa lista") + "\r\ncp\t{UPDATE_DIR}a.txt\t{APP_DIR}b.txt\r\n";
  kstest::writeFile(files() / "update.in", script);
  auto sig = SignBytes(key, script);
  kstest::writeFile(files() / "update.in.sig", toHex(sig.data(), sig.size()) + "\n");
  startServer("BWHTTPSCR\nfile {BASE}a.txt\nfile {BASE}update.in\nfile {BASE}update.in.sig\n");
  auto u = updater();
  EXPECT_EQ(u->Run(), TUpdRunResult::Success) << ::testing::PrintToString(logged);
  EXPECT_EQ(kstest::readFile(AppDir() + "b.txt"), "nowa lista");
  EXPECT_NE(std::find(logged.begin(), logged.end(), kUpdInstalling), logged.end());
  EXPECT_EQ(commands.back(), 7);
  std::string lst = kstest::readFile(UpdateDir() + "update.lst");
  // update.lst lists each downloaded file by its full path in UpdateDir, ending in CR LF.
  EXPECT_NE(lst.find(UpdateDir() + "a.txt\r\n"), std::string::npos) << lst;

  // The same package again: its serial is not newer, the service refuses it.
  commands.clear();
  logged.clear();
  auto again = updater();
  // The server sends the same files and serial 5 again. Failing with kUpdFailed3 and no command 7
  // shows the refusal happens in the install step.
  EXPECT_EQ(again->Run(), TUpdRunResult::Failed);
  EXPECT_EQ(logged.back(), kUpdFailed3);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 7), 0);
}

TEST_F(UpdaterTest, TypedProxyCredentialsAreStoredEncoded) {
  auto u = updater();
  // The password has a non-ASCII letter, so the round trip through the saved settings covers
  // UTF-8.
  u->HttpUpdate().SetProxy(true, "proxy.test", "tajne hasło", "ola", 3128);
  u->HttpUpdate().OnProxyUserDataChanged(u->HttpUpdate());
  auto s = settings();
  EXPECT_EQ(s.ProxyUserName, "ola");
  EXPECT_EQ(s.ProxyPassword, "tajne hasło");
  // Neither the plain password nor "=ola" may appear in the settings file, although settings()
  // gives both back as typed.
  std::string ini = kstest::readFile(DefaultSettingsFileName());
  EXPECT_EQ(ini.find("tajne"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("=ola"), std::string::npos) << ini;
}

// ---------------------------------------------------------------- the program


TEST_F(UpdaterTest, AutoRunsOnlyWhenDueAndNeverWhileTheMachineLockIsHeld) {
  startService();
  startServer("BWHTTPSCR\nmsg Witaj\nerror Serwis w przerwie\n");
  // A stand-in tray of the active session.
  std::mutex m;
  std::vector<std::string> tray;
  auto srv = std::make_unique<TBWShareMemServer>(kTrayMessageSize, TrayChannelName(3), 3);
  srv->OnDataArrived = [&](TBWShareMemServer&, uint8_t* d, uint32_t) {
    std::lock_guard lock(m);
    // The kind is in byte 0. The caption starts at kTrayDataOffset and ends at its NUL, and the
    // text follows it; both are in Windows-1250.
    const char* caption = reinterpret_cast<const char*>(d + kTrayDataOffset);
    const char* text = caption + std::strlen(caption) + 1;
    tray.push_back(std::to_string(d[0]) + "|" + cp1250ToUtf8(caption) + "|" + cp1250ToUtf8(text));
    PutU32(d, 4, 1);
  };
  TBWShareMemThread thread(std::move(srv));
  thread.Resume();

  // Updated yesterday (the program's clock is the real one), every 10 days: not due, nothing asked.
  auto s = settings();
  // One day less than the day count of the real now.
  s.UpdateLastDate = toDateTime(std::chrono::system_clock::now()) - 1;
  s.Save();
  auto r = RunKsupdate({"/auto"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(requests("/u"), 0);
  // Due, but another copy holds the machine lock: ends at once, silently.
  s.UpdateLastDate = 0;
  s.Save();
  {
    // /auto, -AUTO and /AUTO are all used across this test and must all be taken as the unattended
    // switch.
    auto lock = MachineLock::tryAcquire("Global\\BW_KSUPDATE");
    ASSERT_TRUE(lock);
    r = RunKsupdate({"-AUTO"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(requests("/u"), 0);
  }
  // Due, with no display at all: the run happens and the script's messages reach the tray.
  r = RunKsupdate({"/AUTO"});
  // Exactly one "/u" over the whole test, which shows the two earlier starts asked nothing.
  EXPECT_EQ(requests("/u"), 1) << r.err;
  EXPECT_NE(r.err.find("Serwis w przerwie"), std::string::npos) << r.err;
  std::lock_guard lock(m);
  // Both the msg line and the error line of the script reach the tray with kind 4.
  EXPECT_EQ(tray, (std::vector<std::string>{"4|Kestrin-Aktualizator|Witaj", "4|Kestrin-Aktualizator|Serwis w przerwie"}));
  std::string log = kstest::readFile(UpdateDir() + kUpdLogFile);
  EXPECT_NE(log.find(" Witaj\r\n"), std::string::npos) << log;
}

TEST_F(UpdaterTest, ASecondInteractiveStartInTheSameSessionEnds) {
  const std::string exe = kstest::binDir() + "/ksupdate";
  pid_t first = ::fork();
  // The child sets KESTRIN_ROOT and the offscreen Qt platform and runs ksupdate with no arguments.
  // _exit(127) keeps a failed exec from running the test's code in the child.
  if (first == 0) {
    ::setenv("KESTRIN_ROOT", root.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(first, 0);
  // The lock must be held before the second copy starts, or that copy could become the first.
  ASSERT_TRUE(kstest::waitUntil([] { return MachineLock::isHeld("Global\\BW_KSUPDATE"); }, std::chrono::seconds(30)));
  auto r = kstest::runProgram(exe, {}, {}, {"KESTRIN_ROOT=" + root.string(), "QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // WNOHANG gives 0 while the first copy is alive; the first copy is then stopped and reaped so no
  // process outlives the test.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first copy runs on";
  ::kill(first, SIGTERM);
  ::waitpid(first, nullptr, 0);
}

TEST_F(UpdaterTest, KsctlUpdateRunPrintsTheLogAndItsOutcome) {
  startService();
  startServer("BWHTTPSCR\nmsg Witaj\n");
  auto r = Ksctl({"update", "run"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The success line comes with its time before it, so only the leading space and the trailing
  // newline are fixed; the script's message goes to stderr.
  EXPECT_NE(r.out.find(std::string(" ") + kUpdSuccess + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Witaj"), std::string::npos);
  // Not due with --auto: nothing asked.
  auto s = settings();
  s.UpdateLastDate = toDateTime(std::chrono::system_clock::now());
  s.Save();
  r = Ksctl({"update", "run", "--auto"});
  EXPECT_EQ(r.exitCode, 0);
  // Still the single request of the first run, because --auto is not due.
  EXPECT_EQ(requests("/u"), 1);
  svc.reset();
  r = Ksctl({"update", "run"});
  // With the service gone the run fails at step 1 and ksctl exits with 1.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(kUpdFailed1), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- the service's start

TEST_F(UpdaterTest, TheServiceStartsTheUnattendedRunAsTheSystemAccount) {
  const std::string me = MyLogin();
  ASSERT_FALSE(me.empty());
  startService();
  startServer("BWHTTPSCR\nmsg nic\n");
  auto s = settings();
  s.UpdateLastDate = toDateTime(std::chrono::system_clock::now()); // not due: the started copy ends at once
  s.Save();
  // The unattended copy runs under this test's own account, so its start can be checked without
  // another user.
  svc->UpdaterAccount = me;
  svc->StartUpdater();
  std::string launches = kstest::readFile(LaunchLogPath());
  // The launch log is tab-separated: a number, the account, the word system, the program path and
  // its /AUTO switch.
  EXPECT_EQ(launches, "0\t" + me + "\tsystem\t" + ExeDir() + "ksupdate\t/AUTO\n");
  // The streamed front() is evaluated only when the check fails, that is, when messages is not
  // empty.
  EXPECT_TRUE(messages.empty()) << messages.front();
  // The lock being released shows the started copy has ended; since it was not due, the server saw
  // nothing.
  EXPECT_TRUE(kstest::waitUntil([] { return !MachineLock::isHeld("Global\\BW_KSUPDATE"); }, std::chrono::seconds(30)));
  EXPECT_EQ(requests("/u"), 0);
}

TEST(UpdaterLaunch, TheSystemAccountGetsAClearEnvironmentAndNoSession) {
  ::setenv("https_proxy", "http://proxy.test:3128", 1);
  LaunchRequest req{"/opt/x/ksupdate", {"/AUTO"}, 0, RunAs::SystemAccount, MyLogin()};
  SessionInfo s{3, "3", "ala", ::getuid(), 1, true, true, ":0", "seat0"};
  // The session's display and bus variables are offered, yet none may reach the planned
  // environment.
  LaunchPlan p = PlanLaunch(req, s, {"DISPLAY=:0", "XAUTHORITY=/home/ala/.Xauthority", "DBUS_SESSION_BUS_ADDRESS=x"});
  ::unsetenv("https_proxy");
  EXPECT_TRUE(p.refusal.empty());
  EXPECT_TRUE(p.dropPrivileges);
  EXPECT_EQ(p.uid, ::getuid());
  EXPECT_EQ(p.cwd, "/");
  EXPECT_EQ(p.argv, (std::vector<std::string>{"/opt/x/ksupdate", "/AUTO"}));
  for (const auto& e : p.env) {
    // rfind(bad, 0) is 0 only when the entry starts with bad, so no entry may start with any of
    // these prefixes.
    for (const char* bad : {"DISPLAY=", "XAUTHORITY=", "DBUS_", "XDG_"}) EXPECT_NE(e.rfind(bad, 0), 0u) << e;
  }
  for (const char* want : {"LANG=C.UTF-8", "https_proxy=http://proxy.test:3128"})
    EXPECT_NE(std::find(p.env.begin(), p.env.end(), want), p.env.end()) << want;
  // An account with no entry must be refused.
  req.account = "kestrin-missing";
  EXPECT_FALSE(PlanLaunch(req, s, {}).refusal.empty());
}

} // namespace
