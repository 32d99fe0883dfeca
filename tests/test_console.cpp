// The console's decisions: rights at start-up, login and recovery, the parent's
// credentials, addresses and help, the progress arithmetic, skin colours and
// settings writes.
#include "ConsoleFixture.h"

#include "Common/uKsCommon.h"
#include "console/uConsoleLogic.h"
#include "platform/IniFile.h"
#include "platform/Sessions.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace ks;
using namespace ks::console;
using kstest::FakeSender;
using kstest::RecordingStarter;

// ---------------------------------------------------------------- rights

TEST(ConsoleRights, RunBySvcSwitchInEitherFormAndAnyCase) {
  // Accepted only as the exact word RUNBYSVC after "/" or "-", in any letter case and at any
  // position; a missing prefix, an extra suffix or "--" do not count.
  struct Case {
    std::vector<std::string> args;
    bool on;
  } cases[] = {
      {{"/RUNBYSVC"}, true},  {{"-runbysvc"}, true},   {{"x", "/RunBySvc"}, true},
      {{"RUNBYSVC"}, false},  {{"/RUNBYSVCX"}, false}, {{"--runbysvc"}, false},
      {{}, false},            {{"/RUNBY"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    EXPECT_EQ(HasRunBySvcSwitch(c.args), c.on);
  }
}

// Writable files proceed with no command; read-only ones started by the service show the no-rights
// box and exit 1; otherwise the console asks the service once to start it and exits 0 on answer 1,
// or shows kStartFailedText and exits 1.
TEST(ConsoleRights, DecisionTable) {
  const std::string exe = "/opt/kestrin/bin/kestrin";
  struct Case {
    const char* name;
    bool writable, runBySvc;
    std::optional<int32_t> answer; // nullopt: the exchange fails
    bool proceed;
    int exitCode;
    int commandsSent;
    const char* box; // text shown, or "" for none
  } cases[] = {
      {"writable files run on", true, false, 1, true, 0, 0, ""},
      {"writable files run on also when started by the service", true, true, 1, true, 0, 0, ""},
      {"read-only with RUNBYSVC: the box and status 1", false, true, 1, false, 1, 0, "no-rights"},
      {"read-only: the service starts a copy", false, false, 1, false, 0, 1, ""},
      {"read-only: the service refuses", false, false, 0, false, 1, 1, kStartFailedText},
      {"read-only: no service", false, false, std::nullopt, false, 1, 1, kStartFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are handed out in order; failAll makes every exchange fail, standing for a service
    // that cannot be reached.
    FakeSender sender;
    if (c.answer)
      sender.answers.push_back(*c.answer);
    else
      sender.failAll = true;
    ksui::TScriptedSink sink;
    auto out = DecideRights(c.writable, c.runBySvc, exe, sender, sink);
    EXPECT_EQ(out.Proceed, c.proceed);
    // ExitCode is checked only when the console does not proceed.
    if (!c.proceed) {
      EXPECT_EQ(out.ExitCode, c.exitCode);
    }
    ASSERT_EQ(static_cast<int>(sender.sent.size()), c.commandsSent);
    if (c.commandsSent) {
      // The one command sent asks the service to run this same executable with no parameters and
      // no name.
      EXPECT_EQ(sender.sent[0].Code(), scRunProgram);
      std::string path, params;
      ASSERT_TRUE(sender.sent[0].GetProgram(path, params));
      EXPECT_EQ(path, exe);
      EXPECT_EQ(params, "");
      EXPECT_TRUE(sender.sent[0].NameBytes().empty());
    }
    if (std::string(c.box).empty()) {
      EXPECT_TRUE(sink.shown.empty());
    } else {
      ASSERT_EQ(sink.shown.size(), 1u);
      if (std::string(c.box) == "no-rights") {
        EXPECT_EQ(sink.shown[0].caption.toStdString(), kNoRightsCaption);
        EXPECT_EQ(sink.shown[0].text.toStdString(), "Program: " + exe + " Brak uprawnień systemowych");
      } else {
        EXPECT_EQ(sink.shown[0].caption, "Kestrin");
        EXPECT_EQ(sink.shown[0].text.toStdString(), c.box);
      }
      EXPECT_EQ(sink.shown[0].kind, ksui::TMsgKind::Error);
    }
  }
}

// Real write access, as an ordinary account (the test may run as root, who may write anything).
TEST_F(ConsoleRoot, RightsAreRealWriteAccessOfTheEffectiveAccount) {
  fs::path base = tmp.path() / "inst";
  fs::create_directories(base / "open");
  fs::create_directories(base / "closed");
  kstest::writeFile(base / "open/users.dat", "x");
  kstest::writeFile(base / "closed/users.dat", "x");
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(base.c_str(), 0755);
  ::chmod((base / "open").c_str(), 0777);
  ::chmod((base / "open/users.dat").c_str(), 0666);
  ::chmod((base / "closed").c_str(), 0755);
  ::chmod((base / "closed/users.dat").c_str(), 0644);
  // Each case names the user file, the settings file and the log folder; rights need all three
  // writable, and a missing one is judged by its folder.
  struct Case {
    TRightsPaths paths;
    bool rights;
  } cases[] = {
      {{(base / "open/users.dat").string(), (base / "open/Kestrin.ini").string(), (base / "open").string()}, true},
      {{(base / "closed/users.dat").string(), (base / "open/Kestrin.ini").string(), (base / "open").string()}, false},
      // A missing settings file counts by its folder.
      {{(base / "open/users.dat").string(), (base / "closed/Kestrin.ini").string(), (base / "open").string()}, false},
      {{(base / "open/users.dat").string(), (base / "open/Kestrin.ini").string(), (base / "closed").string()}, false},
      // A missing log folder (named with its slash) counts by the folder it would be made in.
      {{(base / "open/users.dat").string(), (base / "open/Kestrin.ini").string(), (base / "open/Log/").string()}, true},
      {{(base / "open/users.dat").string(), (base / "open/Kestrin.ini").string(), (base / "closed/Log/").string()}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    bool expected = cases[i].rights;
    // The check runs as account 65534 in a child, because root passes every write test; exit 0
    // means the child got the expected answer.
    pid_t pid = ::fork();
    if (pid == 0) {
      gid_t g = 65534;
      if (::setgroups(1, &g) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      ::_exit(HasConsoleRights(cases[i].paths) == expected ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// ---------------------------------------------------------------- login and recovery

TEST_F(ConsoleInstall, WrongThenRightPasswordLogsIn) {
  // An empty third argument gives a parent without an emergency password, as the recovery test
  // relies on.
  MakeFamily("tata", "sekret", "");
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  TLoginLogic login(users, creds);
  ASSERT_EQ(login.ParentName(), std::optional<std::string>("tata"));
  // A wrong password neither logs in nor stores credentials.
  EXPECT_EQ(login.Check("zle"), TLoginCheck::Wrong);
  EXPECT_GE(delays, 1); // the delay of a failed check
  EXPECT_FALSE(creds.Has());
  ASSERT_EQ(login.Check("sekret"), TLoginCheck::Password);
  // Credentials are stored only by Accept, after the check said Password.
  login.Accept(TLoginCheck::Password, "sekret");
  ASSERT_TRUE(creds.Has());
  EXPECT_EQ(creds.Name(), "tata");
  EXPECT_EQ(creds.Password(), "sekret");
}

// The emergency login clears even credentials set before it, and removes the emergency password
// from the saved file, so the same text fails on a fresh load.
TEST_F(ConsoleInstall, EmergencyPasswordWorksOnceAndLeavesNoCredentials) {
  MakeFamily("tata", "sekret", "123-456-789");
  TParentCredentials creds;
  creds.Set("tata", "stare");
  {
    TKsUserFile users(db() + "users.dat", true);
    TLoginLogic login(users, creds);
    ASSERT_EQ(login.Check("123-456-789"), TLoginCheck::Emergency);
    login.Accept(TLoginCheck::Emergency, "123-456-789");
    EXPECT_FALSE(creds.Has());
  }
  TKsUserFile again(db() + "users.dat", true);
  ASSERT_NE(again.GetParent(), nullptr);
  EXPECT_EQ(again.GetParent()->GetEmergencyPassword(), "");
  TLoginLogic login(again, creds);
  EXPECT_EQ(login.Check("123-456-789"), TLoginCheck::Wrong);
}

TEST_F(ConsoleInstall, NoParentMeansNoLogin) {
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  TLoginLogic login(users, creds);
  // Without a parent there is no name, and every text, even an empty one, is wrong.
  EXPECT_FALSE(login.ParentName());
  EXPECT_EQ(login.Check(""), TLoginCheck::Wrong);
}

// The made password is 11 characters with dashes at positions 3 and 7, three groups of three; the
// call returns true only when it made one.
TEST_F(ConsoleInstall, RecoveryMakesAndSavesAnEmergencyPasswordOnlyWhenNoneExists) {
  MakeFamily("tata", "sekret", "");
  {
    TKsUserFile users(db() + "users.dat", true);
    EXPECT_TRUE(EnsureEmergencyPassword(users));
  }
  TKsUserFile saved(db() + "users.dat", true);
  std::string made = saved.GetParent()->GetEmergencyPassword();
  ASSERT_EQ(made.size(), 11u);
  EXPECT_EQ(made[3], '-');
  EXPECT_EQ(made[7], '-');
  // A second request keeps the one the parent may already have read.
  EXPECT_FALSE(EnsureEmergencyPassword(saved));
  TKsUserFile still(db() + "users.dat", true);
  EXPECT_EQ(still.GetParent()->GetEmergencyPassword(), made);
}

TEST_F(ConsoleInstall, KsctlPrintsAnEmergencyPasswordThatLogsIn) {
  MakeFamily("tata", "sekret", "");
  auto r = kstest::runProgram(kstest::binDir() + "/ksctl", {"users", "emergency-password"}, {},
                              {"KESTRIN_ROOT=" + root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the first line of ksctl's output is taken as the password.
  std::string text = r.out.substr(0, r.out.find('\n'));
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  TLoginLogic login(users, creds);
  EXPECT_EQ(login.Check(text), TLoginCheck::Emergency);
}

// A save that cannot write (an account that lost its rights) keeps the old file
// whole and reports "Nie można zapisać pliku".
TEST_F(ConsoleInstall, AFailedSaveKeepsTheOldFileAndSaysWhy) {
  MakeFamily("tata", "sekret", "");
  const std::string file = db() + "users.dat";
  const std::string before = kstest::readFile(file);
  // Walks up from the file to just below the temporary folder, making each folder 0755 so account
  // 65534 can reach the file but write nowhere.
  for (fs::path p = file; p.has_parent_path() && p != p.parent_path(); p = p.parent_path()) {
    if (p.string().size() <= tmp.str().size()) break;
    ::chmod(p.parent_path().c_str(), 0755);
  }
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  // The child's result travels back through a pipe, since checks made in a forked child do not
  // reach the parent's test report.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    gid_t g = 65534;
    if (::setgroups(1, &g) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    TKsUserFile users(file, true);
    std::string msg;
    try {
      // The exception's text is caught in the child and sent through the pipe.
      EnsureEmergencyPassword(users);
    } catch (const EWriteError& e) {
      msg = e.what();
    }
    // Nothing is lost in memory either: the parent has no half-made password.
    if (!users.GetParent() || !users.GetParent()->GetEmergencyPassword().empty()) msg += "|kept";
    // Exit 91 marks a failed write to the pipe.
    if (::write(pipefd[1], msg.data(), msg.size()) < 0) ::_exit(91);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The message starts with the Polish text and the file name, and carries the system's reason.
  EXPECT_EQ(msg.rfind("Nie można zapisać pliku " + file + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("Permission denied"), std::string::npos) << msg;
  // The file on disk is byte for byte what it was before.
  EXPECT_EQ(kstest::readFile(file), before);
}

// ---------------------------------------------------------------- credentials and commands

TEST(ConsoleCredentials, CommandOneCarriesTheTypedPasswordOrIsNotSent) {
  // The login-parent command carries the stored name and typed password; after the credentials are
  // cleared nothing is sent and a warning asks for a new password.
  FakeSender sender;
  sender.answers = {1};
  ksui::TScriptedSink sink;
  TParentCredentials creds;
  creds.Set("Tata", "sekret");
  EXPECT_EQ(SendLoginParentWith(sender, creds, sink), std::optional<int32_t>(1));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), scLoginParent);
  EXPECT_EQ(sender.sent[0].NameBytes(), "Tata");
  EXPECT_EQ(sender.sent[0].PasswordBytes(), "sekret");
  EXPECT_TRUE(sink.shown.empty());

  creds.Clear(); // after an emergency login
  EXPECT_FALSE(SendLoginParentWith(sender, creds, sink));
  // Still one: the second call sent nothing.
  EXPECT_EQ(sender.sent.size(), 1u);
  ASSERT_EQ(sink.shown.size(), 1u);
  EXPECT_EQ(sink.shown[0].kind, ksui::TMsgKind::Warning);
  EXPECT_EQ(sink.shown[0].text.toStdString(), kNeedNewPasswordText);
}

TEST(ConsoleCredentials, ReloadCarriesNoNameOrPassword) {
  FakeSender sender;
  SendReload(sender);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), scReload);
  EXPECT_TRUE(sender.sent[0].NameBytes().empty());
  EXPECT_TRUE(sender.sent[0].PasswordBytes().empty());
}

// ---------------------------------------------------------------- addresses and help

TEST(ConsoleUrls, OnlyWebAddressesOpenAndKeepTheirWholeText) {
  struct Case {
    const char* in;
    const char* out; // nullptr: refused
  } cases[] = {
      {"example.com", "http://example.com"},
      {"example.com/a?b=c", "http://example.com/a?b=c"},
      {"localhost:8080/x", "http://localhost:8080/x"},
      {"http://example.com", "http://example.com"},
      {"HTTPS://Example.com/ścieżka", "HTTPS://Example.com/ścieżka"},
      {"//example.com/a", "http://example.com/a"},
      {"  example.com  ", "http://example.com"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"mailto:a@b.pl", nullptr},
      {"ftp://example.com", nullptr},
      {"http:", nullptr},
      {"", nullptr},
      {"http://example.com/\"onload=x", "http://example.com/%22onload=x"},
      {"http://example.com/a\r\nb", "http://example.com/a%0D%0Ab"},
      {"http://example.com/a\nb", "http://example.com/a%0Ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = OpenableAddress(c.in);
    if (!c.out)
      EXPECT_FALSE(got) << *got;
    else
      EXPECT_EQ(got.value_or("(refused)"), c.out);
  }
}

TEST(ConsoleUrls, HelpAndAddressesGoThroughTheHelperWhichQuitsOnlyWhenStarted) {
  // Records each start as "program|argument".
  RecordingStarter starter;
  {
    // A launcher that never started the helper sends no quit when destroyed.
    THelpLauncher help(starter, "/opt/k/");
  }
  EXPECT_TRUE(starter.calls.empty()); // never started: no "/quit"
  {
    THelpLauncher help(starter, "/opt/k/");
    help.ShowHelp("frmLoginDlg");
    // A refused address starts nothing, leaving three calls: the help, the encoded address and the
    // quit sent on destruction.
    EXPECT_FALSE(help.ShowUrl("file:///etc/shadow"));
    help.ShowUrl("example.com/\"x");
  }
  ASSERT_EQ(starter.calls.size(), 3u);
  // The help topic is passed as the install folder's Kestrin.qch followed by "::/" and the form
  // name.
  EXPECT_EQ(starter.calls[0], "/opt/k/kshelper|/showhelp:/opt/k/Kestrin.qch::/frmLoginDlg");
  EXPECT_EQ(starter.calls[1], "/opt/k/kshelper|/showurl:http://example.com/%22x");
  EXPECT_EQ(starter.calls[2], "/opt/k/kshelper|/quit");
}

// The address is opened in every case; only when the profile is not the parent does the filter-on
// box appear, and OK with stored credentials logs the parent in.
TEST(ConsoleUrls, ForbiddenSiteAsksToLogTheParentInWhenTheFilterIsOn) {
  struct Case {
    const char* name;
    int32_t isParent;
    ksui::TMsgAnswer answer;
    bool credentials;
    std::vector<uint8_t> commands;
    int boxes;
  } cases[] = {
      {"the parent is the profile: no question", 1, ksui::TMsgAnswer::Ok, true, {scIsParent}, 0},
      {"filter on, OK: command 1", 0, ksui::TMsgAnswer::Ok, true, {scIsParent, scLoginParent}, 1},
      {"filter on, Cancel: no login", 0, ksui::TMsgAnswer::Cancel, true, {scIsParent}, 1},
      {"after an emergency login: told to set a password", 0, ksui::TMsgAnswer::Ok, false, {scIsParent}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    // The first answer is for the parent query, the second for a login-parent command if one is
    // sent.
    sender.answers = {c.isParent, 1};
    ksui::TScriptedSink sink;
    sink.answers = {c.answer};
    TParentCredentials creds;
    if (c.credentials) creds.Set("tata", "sekret");
    RecordingStarter starter;
    int pumped = 0;
    {
      THelpLauncher help(starter, "/k/");
      EXPECT_TRUE(OpenForbiddenUrl("blocked.example/x", sender, sink, creds, help, [&] { ++pumped; }));
    }
    // The pump callback is expected to run 20 times in every case.
    EXPECT_EQ(pumped, 20);
    std::vector<uint8_t> codes;
    for (const auto& m : sender.sent) codes.push_back(m.Code());
    EXPECT_EQ(codes, c.commands);
    ASSERT_EQ(static_cast<int>(sink.shown.size()), c.boxes);
    if (c.boxes) {
      EXPECT_EQ(sink.shown[0].kind, ksui::TMsgKind::Information);
      EXPECT_EQ(sink.shown[0].buttons, ksui::TMsgButtons::OkCancel);
      EXPECT_EQ(sink.shown[0].text.toStdString(), kFilterOnText);
    }
    // The login command carries the stored password.
    if (c.commands.size() == 2) {
      EXPECT_EQ(sender.sent[1].PasswordBytes(), "sekret");
    }
    ASSERT_FALSE(starter.calls.empty());
    EXPECT_EQ(starter.calls[0], "/k/kshelper|/showurl:http://blocked.example/x");
  }
}

// As root (started by the service for a user's desktop), helpers run as that user.
TEST_F(ConsoleRoot, HelperIsPlannedAsTheSessionsUserWhenTheConsoleIsRoot) {
  // Session 7 belongs to uid 1234 with display ":5"; the session is found through XDG_SESSION_ID.
  WriteSessionTable(SessionTablePath(), {SessionInfo{7, "7", "ala", 1234, 0, true, true, ":5", "seat0"}});
  auto sessions = MakeSessionProvider();
  auto launcher = MakeLauncher(*sessions);
  auto env = [](const char* n) -> const char* { return std::string(n) == "XDG_SESSION_ID" ? "7" : nullptr; };
  // true marks the console running as root, so the plan drops privileges to the session's user and
  // passes its DISPLAY.
  TSessionStarter starter(*sessions, *launcher, true, env);
  auto plan = starter.Plan("/opt/k/kshelper", {"/showhelp:x"});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->dropPrivileges);
  EXPECT_EQ(plan->uid, 1234u);
  EXPECT_EQ(plan->argv.at(0), "/opt/k/kshelper");
  EXPECT_EQ(plan->argv.at(1), "/showhelp:x");
  bool hasDisplay = false;
  for (const auto& e : plan->env) hasDisplay |= e == "DISPLAY=:5";
  EXPECT_TRUE(hasDisplay);
  // A session the table does not know is not taken on the variable's word.
  auto other = [](const char* n) -> const char* { return std::string(n) == "XDG_SESSION_ID" ? "9" : nullptr; };
  // Session 9 is not in the table, so the variable alone cannot select it.
  EXPECT_NE(ConsoleSession(*sessions, true, other), std::optional<SessionId>(9));
}

TEST_F(ConsoleRoot, AMissingHelperFailsWithOneLogLine) {
  WriteSessionTable(SessionTablePath(), {SessionInfo{7, "7", "ala", 1234, 0, true, true, ":5", "seat0"}});
  auto sessions = MakeSessionProvider();
  auto launcher = MakeLauncher(*sessions);
  TSessionStarter starter(*sessions, *launcher, true, [](const char*) -> const char* { return "7"; });
  std::vector<std::string> log;
  starter.Log = [&](const std::string& l) { log.push_back(l); };
  // No helper exists in the temporary folder, so Start fails and logs exactly one line naming it.
  EXPECT_FALSE(starter.Start((tmp.path() / "kshelper").string(), {"/quit"}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("kshelper"), std::string::npos);
}

// ---------------------------------------------------------------- progress

TEST(ConsoleProgress, HeightsPercentsAndItems) {
  // Types 0, 1 and 2 give the heights checked; any other type throws internal error KJN78.
  TProgressGeometry g{50, 80, 20};
  EXPECT_EQ(ProgressHeight(0, g), 60);
  EXPECT_EQ(ProgressHeight(1, g), 90);
  EXPECT_EQ(ProgressHeight(2, g), 110);
  try {
    ProgressHeight(3, g);
    ADD_FAILURE();
  } catch (const EInternalError& e) {
    EXPECT_STREQ(e.what(), "Internal Error with ID: KJN78 and message: Unhandled progress type!");
  }
  EXPECT_EQ(ProgressPercent(0.0), 0);
  // 0.125 gives 12.5, which rounds up to 13.
  EXPECT_EQ(ProgressPercent(0.125), 13);
  EXPECT_EQ(ProgressPercent(1.0), 100);
  // Values below 0, above 1 and NaN all throw KJV37.
  for (double bad : {-0.01, 1.01, std::nan("")}) {
    try {
      ProgressPercent(bad);
      ADD_FAILURE() << bad;
    } catch (const EInternalError& e) {
      EXPECT_EQ(e.Id, "KJV37");
      EXPECT_STREQ(e.what(), "Internal Error with ID: KJV37 and message: Wrong parameters");
    }
  }
  EXPECT_DOUBLE_EQ(ItemFraction(3, 0), 1.0); // item 3 of 0
  EXPECT_DOUBLE_EQ(ItemFraction(0, 0), 0.0); // divisor 1
  EXPECT_DOUBLE_EQ(ItemFraction(1, 4), 0.25);
  // An item past the total is capped at 1.
  EXPECT_DOUBLE_EQ(ItemFraction(5, 4), 1.0);
}

// ---------------------------------------------------------------- colours and settings

TEST(ConsoleSkins, ColourTableInBlueGreenRedOrder) {
  struct Case {
    int skin;
    TColorType type;
    TRgb rgb;
  } cases[] = {
      {skXPSteel, ctFace, {0xE7, 0xE3, 0xEF}},    {skXPSteel, ctInside, {0xFF, 0xFF, 0xFF}},
      {skXPSteel, ctFrame, {0x00, 0x00, 0xFF}},   {skXPSteel, ctHighlight, {0xFF, 0xCB, 0x39}},
      {skXPGreen, ctFace, {0xAD, 0xBA, 0x84}},    {skXPGreen, ctInside, {0xFF, 0xFF, 0xFF}},
      {skXPGreen, ctFrame, {0x00, 0x00, 0xFF}},   {skXPGreen, ctHighlight, {0xFF, 0xB6, 0x94}},
      {skExOs, ctFace, {0xE7, 0xE7, 0xE7}},       {skExOs, ctInside, {0xFF, 0xFF, 0xFF}},
      {skExOs, ctFrame, {0x00, 0x00, 0xFF}},      {skExOs, ctHighlight, {0x5A, 0x8E, 0xE7}},
      {3, ctFace, {0x00, 0xFF, 0x00}}, // no such skin: the missing-key colour
  };
  for (const auto& c : cases) {
    // Each row is labelled by its skin and colour names.
    SCOPED_TRACE(SkinName(c.skin) + "-" + ColorTypeName(c.type));
    EXPECT_EQ(SkinColor(c.skin, c.type), c.rgb);
  }
  // A table without the key gives pure green.
  EXPECT_EQ(SkinColor(skXPSteel, ctFace, "skXPSteel-ctInside=$FFFFFF\n"), (TRgb{0, 0xFF, 0}));
  // "$0000FF" puts 0xFF in the first field, so the last two hex digits go there; another prefix or
  // a four-digit value is rejected.
  EXPECT_EQ(ParseDelphiColor("$0000FF"), (TRgb{0xFF, 0, 0}));
  EXPECT_FALSE(ParseDelphiColor("#0000FF"));
  EXPECT_FALSE(ParseDelphiColor("$00FF"));
  EXPECT_EQ(SkinCaption(skExOs), "Niebieska ExOs");
}

// The settings object was loaded before the other writes, yet saving the skin must leave their
// keys in the file.
TEST_F(ConsoleInstall, SkinSaveKeepsKeysOtherProgramsWroteMeanwhile) {
  const std::string ini = tmp.str() + "/Kestrin.ini";
  TKsHmSettings console(ini, std::chrono::system_clock::now());
  console.Save();
  // The service and the updater write while the console runs.
  IniFile(ini).write("Config", "UpdatePeriod", "3");
  IniFile(ini).write("Config", "EmailRaportLastDate", "45000");
  SaveSkin(console, skExOs);
  TKsHmSettings fresh(ini, std::chrono::system_clock::now());
  EXPECT_EQ(fresh.Skin, skExOs);
  EXPECT_EQ(fresh.UpdatePeriod, 3);
  EXPECT_EQ(fresh.EmailRaportLastDate, 45000);
}

TEST_F(ConsoleInstall, ASkinThatCannotBeWrittenSaysSoAndChangesNothing) {
  const std::string ini = tmp.str() + "/Kestrin.ini";
  TKsHmSettings console(ini, std::chrono::system_clock::now());
  console.Save();
  const std::string before = kstest::readFile(ini);
  // A folder in place of the lock file makes locking fail, so the save throws EWriteError naming
  // the file.
  fs::remove(ini + ".lock");
  fs::create_directories(ini + ".lock"); // the file cannot be locked for the write
  try {
    SaveSkin(console, skXPGreen);
    ADD_FAILURE();
  } catch (const EWriteError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Nie można zapisać pliku " + ini + ": ", 0), 0u) << e.what();
  }
  // The object keeps its old skin and the file stays unchanged.
  EXPECT_EQ(console.Skin, skXPSteel);
  EXPECT_EQ(kstest::readFile(ini), before);
}

// One child gives its id; once a second child is added the answer is -1.
TEST_F(ConsoleInstall, SimpleModeChildIsTheOnlyChild) {
  MakeFamily("tata", "sekret", "");
  TKsUserFile one(db() + "users.dat", true);
  ASSERT_NE(one.GetFirstChild(), nullptr);
  EXPECT_EQ(SimpleModeChildId(one), one.GetFirstChild()->GetId());
  auto second = NewDefaultChild();
  second->SetName("Ola");
  one.AddUser(std::move(second));
  EXPECT_EQ(SimpleModeChildId(one), -1);
}
