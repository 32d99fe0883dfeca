/*
 * Tests the session and process layer. It parses logind-style session names into numeric ids and
 * reads a tab-separated session table through a file-backed provider. Two snapshots of that table
 * are diffed into logon and logoff events. Process owner, image and parent are queried from the
 * running system. A LaunchRequest plus a SessionInfo is turned into a LaunchPlan, which
 * ExecutePlan starts. The ConsoleRun fixture drives TXPFunc over the real provider and launcher,
 * replacing its Sleep hook so that retry waits cost nothing and can be counted.
 */
#include "TestUtil.h"

#include "Common/uXPFunc.h"
#include "platform/Launcher.h"
#include "platform/Sessions.h"

#include <signal.h>
#include <unistd.h>

using namespace ks;

TEST(Sessions, IdsFromLogindNames) {
  struct Case {
    const char* name;
    SessionId id;
  } cases[] = {{"3", 3}, {"c2", 0x40000002}, {"", 0}, {"x1", 0}, {"12a", 0}, {"c", 0}};
  for (const auto& c : cases) EXPECT_EQ(SessionIdFromName(c.name), c.id) << c.name;
}

TEST(Sessions, FileTableAndChanges) {
  kstest::TempDir tmp;
  auto table = tmp.path() / "sessions";
  uid_t me = ::getuid();
  // Session 5 belongs to the running uid and is the only one marked active with a display, so it
  // is the console session. Session 7 belongs to uid 4242.
  WriteSessionTable(table, {{5, "5", "Ola", me, 0, true, true, ":0", "seat0"}, {7, "7", "tata", 4242, 0, false, false, "", "seat0"}});
  auto p = MakeFileSessionProvider(table);
  auto before = p->Sessions();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].user, "Ola");
  EXPECT_EQ(before[0].display, ":0");
  EXPECT_EQ(p->ActiveConsoleSession(), 5u);
  // The test process is not listed in the table, so the lookup resolves through its owner's uid to
  // session 5.
  EXPECT_EQ(p->SessionOfProcess(::getpid()).value_or(0), 5u); // by the owner of the process
  // A pid that cannot exist gives an empty optional, not a default session.
  EXPECT_FALSE(p->SessionOfProcess(999999999).has_value());

  // In the second snapshot session 5 is gone, 7 becomes active and 8 is new for the same uid. Only
  // the disappearance and the appearance count as changes; 7 turning active produces none.
  WriteSessionTable(table, {{7, "7", "tata", 4242, 0, true, false, "", "seat0"}, {8, "8", "jas", me, 0, false, false, "", "seat0"}});
  // The asserted order is the logoff of 5 first, then the logon of 8.
  auto changes = DiffSessions(before, p->Sessions());
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, 5u);
  EXPECT_EQ(changes[0].event, SessionEvent::Logoff);
  EXPECT_EQ(changes[1].id, 8u);
  EXPECT_EQ(changes[1].event, SessionEvent::Logon);
  // The provider rereads the file on each call, so the console session now follows the table to 7.
  EXPECT_EQ(p->ActiveConsoleSession(), 7u);
  // A damaged table reads as what it can, never fails.
  kstest::writeFile(table, "garbage\nx\ty\tz\tw\tactive\n9\tok\t1\t0\tactive\n");
  // Of the three lines only the last, with a numeric id, yields a session.
  EXPECT_EQ(p->Sessions().size(), 1u);
}

TEST(Processes, OwnerAndImageOfSelf) {
  auto owner = ProcessOwner(::getpid());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, ::getuid());
  EXPECT_FALSE(owner->account.empty());
  // The image path must equal what exePath() reports for this test binary, and the parent must
  // equal getppid().
  EXPECT_EQ(ProcessImagePath(::getpid()).value(), exePath());
  EXPECT_EQ(ParentProcess(::getpid()).value(), ::getppid());
  EXPECT_FALSE(ProcessOwner(999999999));
}

TEST(Launch, PlanTakesOnlyTheDesktopEnvironment) {
  // The session's user is root, uid 0, with display ":1".
  SessionInfo s{5, "5", "root", 0, 0, true, true, ":1", "seat0"};
  LaunchRequest req{"/usr/bin/kstray", {"/NOGETUSERID"}, 5, RunAs::SessionUser};
  // The third argument is the leader's environment. Only DISPLAY and XAUTHORITY pass through and
  // USER is set from the session's user; LD_PRELOAD and SECRET are dropped.
  auto plan = PlanLaunch(req, s, {"DISPLAY=:0", "LD_PRELOAD=/evil.so", "XAUTHORITY=/run/x", "SECRET=1"});
  // SessionUser asks for dropped privileges even though the session user here is root.
  EXPECT_TRUE(plan.dropPrivileges);
  EXPECT_EQ(plan.argv, (std::vector<std::string>{"/usr/bin/kstray", "/NOGETUSERID"}));
  auto has = [&](const std::string& e) { return std::find(plan.env.begin(), plan.env.end(), e) != plan.env.end(); };
  EXPECT_TRUE(has("DISPLAY=:0"));
  EXPECT_TRUE(has("XAUTHORITY=/run/x"));
  EXPECT_TRUE(has("USER=root"));
  for (const auto& e : plan.env) {
    EXPECT_EQ(e.find("LD_PRELOAD"), std::string::npos);
    EXPECT_EQ(e.find("SECRET"), std::string::npos);
  }
  // No display in the leader's environment: the session's own.
  auto plan2 = PlanLaunch(req, s, {});
  EXPECT_NE(std::find(plan2.env.begin(), plan2.env.end(), "DISPLAY=:1"), plan2.env.end());
  // ServiceAccount keeps the caller's privileges.
  auto plan3 = PlanLaunch({"/bin/x", {}, 5, RunAs::ServiceAccount}, s, {});
  EXPECT_FALSE(plan3.dropPrivileges);
}

TEST(Launch, ExecuteReportsWhatHappened) {
  // A plan with only argv set runs as the caller, with no session attached.
  LaunchPlan p;
  p.argv = {"/bin/sleep", "5"};
  pid_t pid = 0;
  std::string err;
  // On success pid is filled, and kill(pid, 0) returning 0 confirms the child still exists.
  ASSERT_TRUE(ExecutePlan(p, &pid, &err)) << err;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);

  p.argv = {"/no/such/program"};
  EXPECT_FALSE(ExecutePlan(p, &pid, &err));
  // A failed exec is reported as false with the system's error text for a missing file.
  EXPECT_EQ(err, "No such file or directory");
  p.argv = {"/bin/true"};
  // Exited at once: not up. A long look, so a loaded machine has run it by then.
  EXPECT_FALSE(ExecutePlan(p, &pid, &err, std::chrono::seconds(2)));
}

// RootFixture supplies the root directory, used below as root, under which SessionTablePath and
// LaunchLogPath lie.
class ConsoleRun : public kstest::RootFixture {};

TEST_F(ConsoleRun, NobodyLoggedOnFallsBackToAPlainStartAfterTenTries) {
  // The only session is inactive with no display, so nobody is at the console.
  WriteSessionTable(SessionTablePath(), {{3, "3", "ola", ::getuid(), 0, false, false, "", "seat0"}});
  auto sessions = MakeSessionProvider();
  auto launcher = MakeLauncher(*sessions);
  TXPFunc xp(*sessions, *launcher);
  int sleeps = 0;
  // Each wait between tries must be 200 ms. Ten tries leave nine sleeps between them before the
  // plain start.
  xp.Sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 200);
    ++sleeps;
  };
  pid_t pid = 0;
  EXPECT_TRUE(xp.RunInConsoleSession("/bin/sleep", {"5"}, true, &pid));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(sleeps, 9);
  // Now somebody is at the console.
  WriteSessionTable(SessionTablePath(), {{3, "3", "ola", ::getuid(), 0, true, true, ":0", "seat0"}});
  EXPECT_TRUE(xp.RunInConsoleSession("/bin/sleep", {"5", "6"}, false, &pid));
  ::kill(pid, SIGKILL);
  // The log holds one tab-separated line per start: session id, user, how it ran, program, then
  // arguments. The first start fell back to session 0 with no user as the caller. The second ran
  // in session 3 as the service.
  EXPECT_EQ(kstest::readFile(LaunchLogPath()), "0\t\tcaller\t/bin/sleep\t5\n3\tola\tservice\t/bin/sleep\t5\t6\n");
  // Programs started for this installation find the same root.
  auto plan = PlanLaunch({"/bin/x", {}, 3, RunAs::SessionUser}, sessions->Find(3), {});
  // Plans export KESTRIN_ROOT set to the fixture's root.
  EXPECT_NE(std::find(plan.env.begin(), plan.env.end(), "KESTRIN_ROOT=" + root.string()), plan.env.end());
  TAccount a;
  // An existing session fills the account; the unknown id 4 returns false.
  ASSERT_TRUE(xp.UserOfSession(3, a));
  EXPECT_EQ(a.Name, "ola");
  EXPECT_FALSE(xp.UserOfSession(4, a));
  bool interactive = false;
  // interactive comes back true for this process, whose owner holds the active console session 3.
  ASSERT_TRUE(xp.ProcessOwner(::getpid(), a, interactive));
  EXPECT_TRUE(interactive);
}

TEST(Launch, AProgramStartedByAServiceThatBlocksItsStopSignalsCanBeStopped) {
  // kssrv takes SIGTERM through a descriptor and blocks it in every thread.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // SIGTERM is blocked only around ExecutePlan and restored right after, so only what the child
  // inherits is tested.
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  LaunchPlan p;
  p.argv = {"/bin/sleep", "30"};
  pid_t pid = 0;
  std::string err;
  bool started = ExecutePlan(p, &pid, &err);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started) << err;
  ::kill(pid, SIGTERM);
  // Gone, or ended and not yet reaped by whoever adopted it.
  auto ended = [pid] {
    auto stat = kstest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  // If ExecutePlan left SIGTERM blocked in the child, sleep would outlast this 20 second bound.
  // The SIGKILL that follows cleans up either way.
  EXPECT_TRUE(kstest::waitUntil(ended, std::chrono::seconds(20)));
  ::kill(pid, SIGKILL);
}
