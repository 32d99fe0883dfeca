// Sessions and service commands through the running service: the file-driven
// session table causes logons and logoffs, ksctl (a process of its own, so the
// kernel names it as the sender) sends the commands, ksfilter asks the filter
// questions, and a stand-in tray serves a session's tray channel.
#include "Common/uDBFiles.h"
#include "Common/uFilterEngine.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uSrvCommands.h"
#include "Common/uUser.h"
#include "DataFixture.h"
#include "TestUtil.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "service/uKestrinService.h"
#include "Common/uTrayMessage.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

using namespace ks;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

int gArgc = 1;
char gArg0[] = "test_svcsessions";
char* gArgv[] = {gArg0, nullptr};
QCoreApplication gApp(gArgc, gArgv);

// Pumps the service's events until f holds (or the limit passes).
bool waitFor(const std::function<bool()>& f, milliseconds limit = milliseconds(8000)) {
  auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    QCoreApplication::processEvents();
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return f();
}

SessionInfo Desk(SessionId id, const std::string& user, bool active = true) {
  return {id, std::to_string(id), user, ::getuid(), 0, active, true, ":0", "seat0"};
}
SessionInfo Text(SessionId id, const std::string& user) {
  return {id, std::to_string(id), user, ::getuid(), 0, false, false, "", "seat0"};
}

long Field(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + name + "\":(\\d+)"))) return -1;
  return std::stol(m[1]);
}

class SessionsTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    work = tmp.str() + "/work/";
    kstest::makeHomeInstallation(work);
    engineDir = tmp.path() / "engine";
    fs::create_directories(engineDir);
    fs::create_symlink(kstest::binDir() + "/" + kEngineFileName, engineDir / kEngineFileName);
    WriteSessionTable(SessionTablePath(), {});
    TKsUserFile f(UsersFileName(), true);
    auto parent = Child("Tata", "tajne");
    parent->SetParent(true);
    ASSERT_TRUE(f.AddUser(std::move(parent)));
    ASSERT_TRUE(f.AddUser(Child("Ala", "x")));
    ala = f.FindByName("Ala")->GetId();
  }
  void TearDown() override {
    svc.reset();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }

  static std::unique_ptr<TKsUser> Child(const std::string& name, const std::string& password) {
    auto u = NewDefaultChild();
    u->SetName(name);
    if (!password.empty()) u->SetPassword(password);
    u->SetTimeLimitEnabled(false);
    return u;
  }
  int32_t AddPasswordless(const std::string& name) {
    TKsUserFile f(UsersFileName(), true);
    EXPECT_TRUE(f.AddUser(Child(name, "")));
    return f.FindByName(name)->GetId();
  }

  void start() {
    svc = std::make_unique<TKestrinService>(engineDir.string());
    svc->MessageBox = [](const std::string&, const std::string&) {};
    svc->TerminateApplication = [](int) {};
    svc->Now = [this] { return now; };
    svc->TickMs = [this] { return tick; };
    if (!trayProgram.empty()) svc->TrayProgram = trayProgram;
    bool started = false;
    svc->NtServiceStart(started);
    ASSERT_TRUE(started);
    // The channel threads are up a moment after the start.
    TBWShareMemClient probe(kCommandChannelSize, kCommandChannelName);
    ASSERT_TRUE(waitFor([&] { return probe.ServerRunning(); }));
  }

  kstest::RunResult ksctl(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> a{"cmd"};
    a.insert(a.end(), args.begin(), args.end());
    return kstest::runProgram(kstest::binDir() + "/ksctl", a, input, {"KESTRIN_ROOT=" + root.string()});
  }
  std::string ksctlOut(const std::vector<std::string>& args) {
    auto r = ksctl(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  std::string profileLine(int32_t id) { return std::to_string(id) + "\n"; }

  std::vector<std::string> ksfilter(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto r = kstest::runProgram(kstest::binDir() + "/ksfilter", {"--sequence"}, input,
                                {"KESTRIN_ROOT=" + root.string()});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    EXPECT_EQ(out.size(), lines.size()) << r.out << r.err;
    out.resize(lines.size());
    return out;
  }

  std::string launches() {
    auto t = readWholeFile(LaunchLogPath());
    return t ? *t : std::string();
  }

  std::string work;
  fs::path engineDir;
  std::string trayProgram;
  std::unique_ptr<TKestrinService> svc;
  SysTime now = std::chrono::system_clock::now();
  uint32_t tick = 1000000;
  int32_t ala = 0;
};

TEST_F(SessionsTest, LogonGivesTheAccountsChildAndLogoffClearsIt) {
  start();
  // "ala" is the child "Ala" but for letter case; "gosc" matches nobody.
  WriteSessionTable(SessionTablePath(), {Desk(3, "ala"), Text(4, "gosc")});
  ASSERT_TRUE(waitFor([&] { return svc->ActiveProfileId(3) == ala; }));
  EXPECT_EQ(svc->ActiveProfileId(4), -1);
  EXPECT_EQ(ksctlOut({"profile"}), profileLine(ala));
  {
    std::lock_guard lock(svc->ServiceLock());
    EXPECT_EQ(svc->SessionTable().at(3).AccountName, "ala");
  }
  // The logon told the session's tray, which was started for it first, as the session's user.
  const std::string trayStart = "3\tala\tuser\t" + ExeDir() + "kstray\n";
  EXPECT_NE(launches().find(trayStart), std::string::npos) << launches();
  EXPECT_EQ(launches().find("4\t"), std::string::npos) << launches();

  // Logoff: the profile goes, the record stays.
  WriteSessionTable(SessionTablePath(), {});
  ASSERT_TRUE(waitFor([&] { return svc->ActiveProfileId(3) == -1; }));
  EXPECT_TRUE(svc->SessionKnown(3));

  // Nobody at the console: the supervision starts no tray in session 0.
  std::string before = launches();
  svc->timCheckTrayTimer();
  EXPECT_EQ(launches(), before);

  // With a child without password, an unknown account gets that child.
  int32_t ola = AddPasswordless("Ola");
  EXPECT_EQ(ksctlOut({"reload"}), "1\n");
  WriteSessionTable(SessionTablePath(), {Desk(5, "gosc")});
  ASSERT_TRUE(waitFor([&] { return svc->ActiveProfileId(5) == ola; }));
  // The supervision of the active session finds its tray missing and starts it.
  before = launches();
  svc->timCheckTrayTimer();
  EXPECT_EQ(launches().substr(before.size()), "5\tgosc\tuser\t" + ExeDir() + "kstray\n");
}

TEST_F(SessionsTest, ChildLoginTimeRulesAndNotices) {
  {
    TKsUserFile f(UsersFileName(), true);
    TKsUser* u = f.FindByName("Ala");
    u->SetTimeLimitEnabled(true);
    for (int d = 1; d <= 7; ++d) {
      u->SetDailyLimit(d, 60);
      for (int s = 0; s < 48; ++s) u->SetSlot(d, s, s == 20 ? 1 : 2); // 10:00-10:30 not allowed
    }
    u->SetWeeklyLimit(10080);
    f.SaveAll();
  }
  WriteSessionTable(SessionTablePath(), {Desk(3, "gosc")});
  now = kstest::LocalMoment(2026, 3, 4, 10, 5);
  start();
  EXPECT_EQ(ksctlOut({"profile"}), "-1\n");

  // The child logs in with the password as typed; the stored form is no password.
  EXPECT_EQ(ksctlOut({"login", std::to_string(ala), "Ala", "x"}), "1\n");
  EXPECT_EQ(ksctlOut({"profile"}), profileLine(ala));

  // Outside the allowed half-hours: refused, with a notice the tray can fetch.
  auto a = ksfilter({"type=2 image=/x", "type=4 addr=10.9.9.9 port=80"});
  EXPECT_EQ(Field(a[0], "verdict"), 1) << a[0];
  EXPECT_EQ(Field(a[1], "verdict"), 1) << a[1];
  long handle = Field(a[0], "notice");
  ASSERT_GT(handle, 0) << a[0];
  std::string notice = ksctlOut({"notice", std::to_string(handle)});
  EXPECT_NE(notice.find("\"profile\":\"Ala\""), std::string::npos) << notice;
  EXPECT_NE(notice.find("\"kind\":4"), std::string::npos) << notice;
  EXPECT_NE(notice.find("ksfilter\""), std::string::npos) << notice;
  EXPECT_EQ(ksctlOut({"notice", "999999"}), "0\n");
  // The notice belongs to session 3: asked for from another session, it is not given.
  TNoticeRecord other;
  EXPECT_FALSE(svc->FillNotice(static_cast<uint32_t>(handle), 4, other));
  EXPECT_TRUE(svc->FillNotice(static_cast<uint32_t>(handle), 3, other));

  // The block ends: allowed, and the rules version moves on once.
  uint32_t version = svc->RulesVersion();
  now = kstest::LocalMoment(2026, 3, 4, 10, 35);
  auto b = ksfilter({"type=2 image=/x", "type=4 addr=10.9.9.9 port=80", "type=4 addr=10.9.9.9 port=80"});
  EXPECT_EQ(Field(b[1], "verdict"), 3) << b[1];
  EXPECT_EQ(Field(b[2], "rules_version"), version + 1) << b[2];

  // What is left: nothing in a forbidden half-hour; else the least of the day's
  // limit (one five-minute slot used), the week's and the allowed half-hours.
  struct Left {
    const char* at;
    const char* fields;
  } lefts[] = {
      {"2026-03-04 10:05", "\"AllowedNow\":false,\"UsedToday\":5,\"LeftToday\":55"},
      {"2026-03-04 10:35", "\"AllowedNow\":true,\"UsedToday\":5,\"LeftToday\":55,\"LeftThisWeek\":10075,"
                           "\"LeftInAllowedHours\":805,\"Remaining\":55}"},
      {"2026-03-04 23:50", "\"LeftInAllowedHours\":10,\"Remaining\":10}"},
  };
  svc->FlushDayRecords(); // what ksctl reads is the files
  for (const auto& l : lefts) {
    auto r = kstest::runProgram(kstest::binDir() + "/ksctl", {"users", "remaining", std::to_string(ala), "--at", l.at},
                                "", {"KESTRIN_ROOT=" + root.string()});
    EXPECT_NE(r.out.find(l.fields), std::string::npos) << l.at << ": " << r.out << r.err;
  }

  // Logout needs no password and leaves the placeholder user.
  EXPECT_EQ(ksctlOut({"logout"}), "1\n");
  EXPECT_EQ(ksctlOut({"profile"}), "-1\n");
}

TEST_F(SessionsTest, ReloadReappliesProfilesAndClearsDeletedOnes) {
  int32_t ola = AddPasswordless("Ola");
  WriteSessionTable(SessionTablePath(), {Desk(3, "ala"), Text(5, "ola")});
  start();
  svc->SetSessionProfile(3, ala, false);
  svc->SetSessionProfile(5, ola, false);
  {
    TKsUserFile f(UsersFileName(), true);
    TCharSet blocked;
    EmptySet(blocked);
    AddMembers(blocked, "V");
    f.FindById(ala)->SetBlockedCategories(blocked);
    f.RemoveUser(f.FindById(ola));
    f.SaveAll();
  }
  uint32_t version = svc->RulesVersion();
  EXPECT_EQ(ksctlOut({"reload"}), "1\n");
  EXPECT_EQ(svc->ActiveProfileId(3), ala);
  EXPECT_EQ(svc->ActiveProfileId(5), -1);
  EXPECT_TRUE(svc->SessionKnown(5));
  EXPECT_GT(svc->RulesVersion(), version);
  std::lock_guard lock(svc->ServiceLock());
  EXPECT_EQ(svc->SessionTable().at(3).ActiveProfile().GetBlockedCategories()['V'], 'V');
}

// Commands 6, 7 and 8 from an account that is neither root nor the service's.
TEST_F(SessionsTest, StopCloseTraysAndFileSwapOnlyFromRootOrTheServiceAccount) {
  std::vector<TWordRecord> words(1);
  words[0].SetText("nowe");
  words[0].B65 = 'P';
  WriteRecordList(work + "DB/words.dat.upd", 67, words.data(), words.size());
  WriteRecordList(work + "DB/words.dat", 67, nullptr, 0);
  const std::string oldWords = kstest::readFile(work + "DB/words.dat");
  const std::string newWords = kstest::readFile(work + "DB/words.dat.upd");
  start();
  const uint8_t codes[] = {scStopService, scCloseTrays, scReplaceFiles};
  if (::geteuid() == 0) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      int rc = 0;
      for (int i = 0; i < 3; ++i) {
        TServiceCommand m(codes[i]);
        if (!SendServiceMessage(m, 5000)) rc |= 1 << i; // the service must answer ...
        if (m.Result() != 0) rc |= 8 << i;              // ... and refuse
      }
      ::_exit(rc);
    }
    // The child's command waits are answered by the channel thread meanwhile.
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
  } else {
    TServiceCommands commands(*svc);
    for (uint8_t code : codes) {
      TServiceCommand m(code);
      commands.Handle(m.Bytes.data(), kCommandMessageSize, PeerCred{::getpid(), ::geteuid() + 1, ::getegid()});
      EXPECT_EQ(m.Result(), 0) << int(code);
    }
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(svc->Running());
  EXPECT_EQ(kstest::readFile(work + "DB/words.dat"), oldWords);

  if (::geteuid() != 0) return; // ksctl runs as the service's own account then: shown above through the host
  EXPECT_EQ(ksctlOut({"update-files"}), "1\n");
  EXPECT_EQ(kstest::readFile(work + "DB/words.dat"), newWords);
  EXPECT_TRUE(svc->Running());
  EXPECT_EQ(ksctlOut({"close-trays"}), "1\n");
  EXPECT_EQ(ksctlOut({"stop"}), "1\n");
  EXPECT_TRUE(waitFor([&] { return !svc->Running(); }));
}

// A tray the service starts: told of the profile, answered for its own session,
// and closed by command 7.
TEST_F(SessionsTest, TheTrayIsStartedToldAndClosed) {
  std::string log = tmp.str() + "/tray.log";
  trayProgram = tmp.str() + "/kstray";
  kstest::writeFile(trayProgram, "#!/bin/sh\nexec '" + kstest::binDir() + "/kstest_fake_tray' '" + root.string() +
                                     "' 3 '" + log + "' \"$@\"\n");
  fs::permissions(trayProgram, fs::perms::owner_all);
  // ksctl sits in session 2, the first desktop of this account; the tray in session 3.
  WriteSessionTable(SessionTablePath(), {Desk(2, "gosc", false)});
  start();
  WriteSessionTable(SessionTablePath(), {Desk(2, "gosc", false), Desk(3, "ala")});
  auto logHas = [&](const std::string& line) {
    auto t = readWholeFile(log);
    return t && t->find(line + "\n") != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return logHas("message 1 " + std::to_string(ala)); })) << readWholeFile(log).value_or("");
  // The tray asks for its profile: the session the service started it in counts.
  ASSERT_TRUE(waitFor([&] { return logHas("start profile " + std::to_string(ala)); }))
      << readWholeFile(log).value_or("");
  EXPECT_EQ(ksctlOut({"profile"}), "-1\n");
  EXPECT_TRUE(svc->TrayPresent(3));
  // Logout from the tray: the tray hears of the placeholder user.
  EXPECT_EQ(launches(), "3\tala\tuser\t" + trayProgram + "\n");
  svc->SetSessionProfile(3, -1, true);
  EXPECT_TRUE(logHas("message 1 -1"));

  if (::geteuid() == 0 || ::geteuid() == svc->ServiceUid()) {
    EXPECT_EQ(ksctlOut({"close-trays"}), "1\n");
    EXPECT_TRUE(logHas("message 2"));
    EXPECT_TRUE(waitFor([&] { return logHas("end"); }));
  }
  // One tray was started for all of it.
  EXPECT_EQ(launches(), "3\tala\tuser\t" + trayProgram + "\n");
}

// A tray that cannot be started holds up no answer and is not tried at every
// announcement: the launcher thread tries it again once a minute has passed.
TEST_F(SessionsTest, AMissingTrayIsTriedAgainOnlyAfterAMinute) {
  trayProgram = tmp.str() + "/brak/kstray"; // not there: every start fails
  start();
  WriteSessionTable(SessionTablePath(), {Desk(3, "ala")});
  ASSERT_TRUE(waitFor([&] { return svc->ActiveProfileId(3) == ala; }));
  auto starts = [&] {
    std::string l = launches(), start = "\t" + trayProgram + "\n";
    int n = 0;
    for (size_t at = l.find(start); at != std::string::npos; at = l.find(start, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return starts() >= 1; })) << launches(); // the logon's message wanted it
  const int before = starts();
  for (int i = 0; i < 4; ++i) {
    auto a = ksfilter({"type=2 image=/x"}); // a new process each time
    EXPECT_EQ(Field(a[0], "verdict"), 3) << a[0];
  }
  EXPECT_EQ(starts(), before) << launches();
  tick += 60001;
  ksfilter({"type=2 image=/x"});
  EXPECT_TRUE(waitFor([&] { return starts() > before; })) << launches();
}

// The same roads through the kssrv program itself.
TEST_F(SessionsTest, TheServiceProgramFollowsLogonAndLogoff) {
  pid_t srv = kstest::startServiceCopy(tmp.path() / "bin", root);
  ASSERT_GT(srv, 0);
  TBWShareMemClient probe(kCommandChannelSize, kCommandChannelName);
  ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(probe.ServerRunning());

  WriteSessionTable(SessionTablePath(), {Desk(3, "ala")});
  EXPECT_TRUE(waitFor([&] { return ksctl({"profile"}).out == profileLine(ala); })) << ksctl({"profile"}).out;
  EXPECT_NE(launches().find("3\tala\tuser\t" + (tmp.path() / "bin" / "kstray").string() + "\n"), std::string::npos) << launches();
  WriteSessionTable(SessionTablePath(), {});
  EXPECT_TRUE(waitFor([&] { return ksctl({"profile"}).out == "-1\n"; }));

  ::kill(srv, SIGTERM);
  int st = 0;
  ::waitpid(srv, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Command 2 with the service down: -1.
  auto down = ksctl({"profile", "--wait", "300"});
  EXPECT_EQ(down.out, "-1\n");
  EXPECT_EQ(down.exitCode, 1);
}

} // namespace
