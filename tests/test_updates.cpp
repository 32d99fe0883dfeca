// The service side of updates through the running service's update channel: the
// data files, the commands the updater sends, and installing a signed package
// (what is refused, and what each script command does).
#include "Common/BWSecureFile.h"
#include "Common/uAppSettings.h"
#include "Common/uCmnUpdates.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uUpdateMsg.h"
#include "Common/uUpdateSign.h"
#include "Common/uUser.h"
#include "DataFixture.h"
#include "TestUtil.h"
#include "platform/FileUtil.h"
#include "platform/Launcher.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"
#include "service/uKestrinService.h"
#include "service/uUpdatesSrv.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <thread>

using namespace ks;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The process-wide Qt application is built during static initialization, so it exists before any
// test runs; argc and argv must stay valid for its whole life, which is why they are globals
// declared just before it.
int gArgc = 1;
char gArg0[] = "test_updates";
char* gArgv[] = {gArg0, nullptr};
QCoreApplication gApp(gArgc, gArgv);

// The fields read back from the channel after one transaction. send overwrites value, result and
// text from the buffer whether or not it was answered, so the defaults only survive in
// Install::last when command 4 is refused and the poll loop never runs.
struct Answer {
  bool answered = false;
  uint32_t value = 0;
  int result = -1;
  std::string text;
};

// Uses lstat so a link reports its own mode, not its target's. A missing path yields 0, which
// makes any mode comparison against it fail.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class UpdatesTest : public kstest::RootFixture {
protected:
  // Builds an installation under the fixture's temporary root, with update and log folders, and an
  // engine folder holding a link to the built engine. It writes a session table with one local
  // desktop session for the current uid and trusts a freshly generated signing key together with
  // an older one.
  void SetUp() override {
    RootFixture::SetUp();
    work = tmp.str() + "/work/";
    kstest::makeHomeInstallation(work);
    makeDirs(UpdateDir());
    makeDirs(LogDir());
    engineDir = tmp.path() / "engine";
    fs::create_directories(engineDir);
    // The service is later started with engineDir, so this link lets it load the built engine
    // without a copy.
    fs::create_symlink(kstest::binDir() + "/" + kEngineFileName, engineDir / kEngineFileName);
    // ScriptCommandsOnLinux expects this session's id and user name in the launch log.
    SessionInfo desk{3, "3", "ala", ::getuid(), 0, true, true, ":0", "seat0"};
    WriteSessionTable(SessionTablePath(), {desk});
    key = NewSigningKey();
    TEd25519Key pub = PublicKeyOf(key);
    // A second, older key beside it: rotation keeps both trusted.
    TEd25519Key old = PublicKeyOf(NewSigningKey());
    Registry reg;
    // The trusted keys are a comma-separated list of hex public keys. The current key is placed
    // second, so a valid signature must be matched against a key other than the first.
    reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue,
              toHex(old.data(), old.size()) + "," + toHex(pub.data(), pub.size()));
  }
  void TearDown() override {
    // The service is destroyed first, so it no longer holds the shared block or the files that the
    // unlink and the root teardown then remove.
    svc.reset();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }

  // The dialog and exit hooks and the clock are replaced before NtServiceStart, so no dialog
  // appears, no process ends, and the service reads the fixture's now. The final wait ensures that
  // a send right after start finds the update channel's server.
  void start() {
    svc = std::make_unique<TKestrinService>(engineDir.string());
    svc->MessageBox = [](const std::string&, const std::string&) {};
    svc->TerminateApplication = [](int) {};
    // The lambda captures this and reads now on every call, so a test that changes now moves the
    // service's clock too.
    svc->Now = [this] { return now; };
    bool started = false;
    svc->NtServiceStart(started);
    ASSERT_TRUE(started);
    TBWShareMemClient probe(kUpdateChannelSize, kUpdateChannelName);
    ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); }));
  }

  // Builds one message in the channel layout, encoding the text to Windows-1250. Transact writes
  // the answer into the same buffer, which is then decoded. The wait time depends on the command,
  // so slow commands get longer.
  static Answer send(uint8_t command, const std::string& text = {}) {
    std::array<uint8_t, umsg::Size> msg{};
    // Pid and Value are preset to arbitrary non-zero numbers, so a returned value shows what the
    // service wrote rather than a zeroed buffer.
    putLE32(msg.data() + umsg::Pid, 4242);
    msg[umsg::Command] = command;
    putLE32(msg.data() + umsg::Value, 77);
    // Result starts at 9, so a 0 or 1 read back can only come from the service.
    msg[umsg::Result] = 9;
    putShortStr(msg.data() + umsg::Text, umsg::TextMax, utf8ToCp1250(text));
    TBWShareMemClient c(kUpdateChannelSize, kUpdateChannelName);
    c.WaitTime = UpdateCommandWaitTime(command);
    Answer a;
    a.answered = c.Transact(msg.data(), umsg::Size);
    a.value = getLE32(msg.data() + umsg::Value);
    a.result = msg[umsg::Result];
    a.text = cp1250ToUtf8(getShortStr(msg.data() + umsg::Text, umsg::TextMax));
    return a;
  }

  // Command 4, then command 5 until 100; the texts fetched on the way.
  struct Install {
    // start is the answer to command 4; last is the final command 5 poll.
    Answer start, last;
    std::vector<std::string> messages;
  };
  // Returns at once when command 4 is refused. Otherwise it polls command 5 up to 3000 times, 10
  // ms apart (about 30 s plus transaction time). It stops when the channel does not answer or
  // progress reaches 100, and keeps only non-empty texts, so messages holds just what the service
  // queued.
  Install install() {
    Install r;
    r.start = send(4);
    if (r.start.result != 1) return r;
    for (int i = 0; i < 3000; ++i) {
      r.last = send(5);
      if (!r.last.text.empty()) r.messages.push_back(r.last.text);
      if (!r.last.answered || r.last.value >= 100) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return r;
  }

  // A package in UpdateDir: the files, the script with its serial and the
  // digests of `listed` (all files when empty), signed with `signer`.
  void package(const std::string& body, const std::map<std::string, std::string>& files, uint64_t serial = 0,
               std::optional<std::vector<std::string>> listed = std::nullopt,
               std::optional<TEd25519Key> signer = std::nullopt) {
    // The script is an optional serial line (omitted when serial is 0), one sha256 line per listed
    // name, then the body in Windows-1250. Each line ends in CRLF.
    std::string script;
    if (serial) script += "#serial\t" + std::to_string(serial) + "\r\n";
    for (const auto& [name, bytes] : files) {
      fs::path p = fs::path(UpdateDir()) / name;
      fs::create_directories(p.parent_path());
      kstest::writeFile(p, bytes);
    }
    std::vector<std::string> names;
    if (listed)
      names = *listed;
    else
      for (const auto& [name, bytes] : files) names.push_back(name);
    for (const auto& n : names) {
      auto it = files.find(n);
      // A listed name that is not among the files gets the digest of the name itself: the line is
      // well formed but matches no file on disk.
      script += "#sha256\t" + n + "\t" + Sha256Hex(it == files.end() ? n : it->second) + "\r\n";
    }
    script += utf8ToCp1250(body);
    kstest::writeFile(UpdateDir() + "update.in", script);
    // The signature covers exactly the bytes just written to update.in, so any later edit of that
    // file breaks it.
    auto sig = SignBytes(signer ? *signer : key, script);
    kstest::writeFile(UpdateDir() + "update.in.sig", toHex(sig.data(), sig.size()) + "\n");
  }

  // Builds a fresh settings object on each call, so tests see the values the service saved rather
  // than a cached copy.
  TKsCustomAppSettings settings() { return TKsCustomAppSettings({}, now); }

  std::string work;
  fs::path engineDir;
  TEd25519Key key{};
  std::unique_ptr<TKestrinService> svc;
  SysTime now = kstest::LocalMoment(2024, 1, 15, 12, 0);
  // The day number of the same calendar day as now, used for log names and the upload window.
  int today = dayNumber(2024, 1, 15);
};

// A visit log path in LogDir, named id_day_.ls.cab.
std::string VisitLog(int id, int day) { return LogDir() + std::to_string(id) + "_" + std::to_string(day) + "_.ls.cab"; }

// ---------------------------------------------------------------- data files

TEST_F(UpdatesTest, DataFilesTakeBlockedVisitsOfPastDaysOnceAndTheUnsentListEntries) {
  // The window starts three days ago; today's log and an older one stay out.
  {
    auto s = settings();
    // Saved before the service starts, so the service sees this window from its first command.
    s.UpdateLastUserFilesDate = today - 3;
    ASSERT_TRUE(s.SaveProperty("UpdateLastUserFilesDate"));
  }
  const std::string blocked = "10:00:00\tala\thttp://today.pl/\t0111P\r\n";
  kstest::writeFile(VisitLog(1, today), blocked);
  kstest::writeFile(VisitLog(1, today - 5), "10:00:00\tala\thttp://old.pl/\t0111P\r\n");
  struct Row {
    std::string line, taken; // what ufile0 gets from it
  };
  // By these rows, a taken line yields the URL and the category letter that follows the four flag
  // characters, or a space when there is none. Flags 0110 and 0100, an empty field and a fifth
  // field each yield nothing.
  const Row rows[] = {
      {"10:00:01\tala\thttp://a.pl/x\t0111P", "http://a.pl/x\tP\r\n"},                 // blocked for its content
      {"10:00:02\tala\thttp://b.pl/\t0110P", ""},                                      // blocked, content not
      {"10:00:03\tala\thttp://c.pl/\t0111", "http://c.pl/\t \r\n"},                    // no category: a space
      {"10:00:04\tala\thttp://c.pl/\t 0111V  ", "http://c.pl/\tV\r\n"},                // flag text trimmed
      {"10:00:05\t\thttp://d.pl/\t0111P", ""},                                         // an empty field
      {"10:00:06\tala\thttp://e.pl/\t0111P\t45306", ""},                               // five fields
      {"10:00:07\tala\thttp://zażółć.pl/\t0111D", "http://zażółć.pl/\tD\r\n"},         // Polish letters, byte for byte
      {"10:00:08\tala\thttp://f.pl/\t0100 ", ""},                                      // an allowed page
  };
  // The expected text is built in the same encoding the service writes, since the bytes of ufile0
  // are compared.
  std::string yesterday, expected;
  for (const auto& r : rows) {
    yesterday += utf8ToCp1250(r.line) + "\r\n";
    expected += utf8ToCp1250(r.taken);
  }
  kstest::writeFile(VisitLog(1, today - 1), yesterday);
  // Letter case of the pattern is ignored; the first day of the window is in it.
  std::string upper = LogDir() + "2_" + std::to_string(today - 3) + "_.LS.CAB";
  kstest::writeFile(upper, "11:00:00\tola\thttp://g.pl/\t0111S\r\n");
  expected += "http://g.pl/\tS\r\n";
  // b.pl is already marked as sent and so stays out of ufile1. The blank line is skipped, and the
  // last line is read without a CRLF. The other lines are copied as written, trailing tab
  // included, each ending in CRLF.
  kstest::writeFile(DbDir() + "allow.mem", "a.pl\tP\t0\t\r\nb.pl\tP\t1\t\r\nc.pl\t\t0\r\n\r\nd.pl\tV\t0");
  ::chmod((DbDir() + "allow.mem").c_str(), 0664);
  // A stale ufile2 shows that command 2 removes it when there is no deny.mem.
  kstest::writeFile(UpdateDir() + "ufile2", "stale");
  start();

  Answer a = send(2);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.value, 3u);
  EXPECT_EQ(a.text, "");
  std::string u0 = kstest::readFile(UpdateDir() + "ufile0");
  // Files come in directory order: compare the sets of lines.
  auto sorted = [](const std::string& t) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < t.size()) {
      size_t e = t.find("\r\n", p);
      v.push_back(t.substr(p, e - p));
      p = e + 2;
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(u0), sorted(expected));
  EXPECT_EQ(kstest::readFile(UpdateDir() + "ufile1"), "a.pl\tP\t0\t\r\nc.pl\t\t0\r\nd.pl\tV\t0\r\n");
  EXPECT_FALSE(fs::exists(UpdateDir() + "ufile2")) << "no deny.mem: no ufile2, and the old one is gone";
  // The data files the service writes get mode 0660.
  EXPECT_EQ(ModeOf(UpdateDir() + "ufile0"), 0660u);
  EXPECT_EQ(ModeOf(UpdateDir() + "ufile1"), 0660u);

  // 3: the lists are marked as sent and keep their rights; the window moves to today.
  a = send(3);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(kstest::readFile(DbDir() + "allow.mem"), "a.pl\tP\t1\r\nb.pl\tP\t1\r\nc.pl\t\t1\r\nd.pl\tV\t1\r\n");
  EXPECT_EQ(ModeOf(DbDir() + "allow.mem"), 0664u);
  EXPECT_EQ(settings().UpdateLastUserFilesDate, today);

  // 2 again: yesterday's log was taken once; nothing is left to send.
  a = send(2);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(kstest::readFile(UpdateDir() + "ufile0"), "");
  EXPECT_EQ(kstest::readFile(UpdateDir() + "ufile1"), "");
}

TEST_F(UpdatesTest, LinksPlantedWhereDataFilesGoAreReplacedNeverFollowed) {
  std::string victim = tmp.str() + "/victim";
  kstest::writeFile(victim, "keep");
  kstest::writeFile(VisitLog(1, today - 1), "10:00:00\tala\thttp://a.pl/\t0111P\r\n");
  // Links sit at both final names and, below, at the temporary names the saves would use;
  // afterwards the target is unchanged and ufile0 is a regular file.
  fs::create_symlink(victim, UpdateDir() + "ufile0");
  fs::create_symlink(victim, UpdateDir() + "ufile1");
  kstest::writeFile(DbDir() + "allow.mem", "a.pl\tP\t0\t\r\n");
  // The names the first saves of this process would take.
  for (int i = 0; i < 5; ++i)
    fs::create_symlink(victim, tempNameBeside(UpdateDir() + "ufile0").string());
  start();
  Answer a = send(2);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(kstest::readFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(UpdateDir() + "ufile0"));
  EXPECT_EQ(kstest::readFile(UpdateDir() + "ufile0"), "http://a.pl/\tP\r\n");
  EXPECT_EQ(kstest::readFile(UpdateDir() + "ufile1"), "a.pl\tP\t0\t\r\n");
}

TEST_F(UpdatesTest, UpdatePeriodFromTheServerAndTheDateOfTheLastUpdate) {
  start();
  struct Row {
    std::string text;
    int result;
    int32_t period; // UpdatePeriod afterwards
  };
  // Only a positive number on the line after the command word changes the period, and the word's
  // case is ignored. Both CRLF and LF separate the lines. Every updateperiod text is answered with
  // result 1, and any other text with 0.
  const Row rows[] = {
      {"updateperiod\r\n5", 1, 5},   //
      {"UpdatePeriod\n0", 1, 5},     // not positive: handled, nothing changes
      {"updateperiod\n-3", 1, 5},    //
      {"updateperiod", 1, 5},        // no number
      {"updateperiod\nabc", 1, 5},   // not a number
      {"updateperiod\n12\n", 1, 12}, //
      {"infomsgs\n5", 0, 12},        // another command
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    Answer a = send(6, r.text);
    EXPECT_EQ(a.result, r.result);
    EXPECT_EQ(settings().UpdatePeriod, r.period);
  }
  // Command 7 stores today as the last update date; its value of 0 means nothing is waiting for a
  // restart (it becomes 1 after a needrestart line).
  Answer a = send(7);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.value, 0u);
  EXPECT_EQ(settings().UpdateLastDate, today);
  // 1 with nothing waiting for a restart.
  a = send(1);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.text, "");
  // Unknown commands are answered with result 0.
  EXPECT_EQ(send(9).result, 0);
}

TEST(UpdatesChannel, SendersOutsideRootTheServiceAndTheGroupAreRefused) {
  // Handle is called directly with explicit peer credentials (pid, uid, gid), so no service or
  // channel is involved.
  TKsUpdatesSrv srv(DefaultUpdatesEnv());
  std::array<uint8_t, umsg::Size> msg{};
  msg[umsg::Command] = 1;
  msg[umsg::Result] = 9;
  putShortStr(msg.data() + umsg::Text, umsg::TextMax, "x");
  // The other uid is chosen to differ from the caller's uid, also when the test runs as root (uid
  // 0).
  uid_t other = ::getuid() == 0 ? 54321 : ::getuid() + 54321;
  // A refused sender gets result 0 and the text cleared. The same buffer sent with the caller's
  // own credentials is answered with result 1.
  srv.Handle(msg.data(), umsg::Size, PeerCred(1234, other, other));
  EXPECT_EQ(msg[umsg::Result], 0);
  EXPECT_EQ(getShortStr(msg.data() + umsg::Text, umsg::TextMax), "");
  srv.Handle(msg.data(), umsg::Size, PeerCred(1234, ::getuid(), ::getgid()));
  EXPECT_EQ(msg[umsg::Result], 1);
}

TEST(UpdatesChannel, WaitingMessagesHoldTheProgressAt99) {
  // The shared state is preset to a finished install with a failed result and two queued messages.
  // Each command 5 hands out one message with progress held at 99; once the queue is empty it
  // reports 100 with no text. The result stays 0 throughout because Result is false.
  auto state = std::make_shared<TInstallState>();
  state->Messages = {"pierwszy", "drugi"};
  state->Progress = 100;
  state->Result = false;
  TKsUpdatesSrv srv(DefaultUpdatesEnv(), state);
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (int i = 0; i < 3; ++i) {
    std::array<uint8_t, umsg::Size> msg{};
    msg[umsg::Command] = 5;
    srv.Handle(msg.data(), umsg::Size, PeerCred(1, ::getuid(), ::getgid()));
    seen.emplace_back(getLE32(msg.data() + umsg::Value), getShortStr(msg.data() + umsg::Text, umsg::TextMax));
    EXPECT_EQ(msg[umsg::Result], 0);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{99, "pierwszy"}, {99, "drugi"}, {100, ""}}));
}

TEST(UpdatesScript, LinesManifestsAndPaths) {
  // A script line is trimmed of surrounding blanks and the CR, split on tabs, and has its
  // backslashes turned into slashes. ScriptLines accepts both CRLF and LF and gives no element
  // after the final line break. SafeRelativePath rejects empty, absolute, ".", ".." and empty
  // components but allows names that merely contain dots. SplitCommandLine groups quoted words and
  // drops the quotes, giving ";" no special meaning.
  TScriptLine l = SplitScriptLine("  CP\t{UPDATE_DIR}a\\b.exe\t{APP_DIR}\\x\\  \r");
  EXPECT_EQ(l.Command, "CP");
  EXPECT_EQ(l.Param1, "{UPDATE_DIR}a/b.exe");
  EXPECT_EQ(l.Param2, "{APP_DIR}/x/");
  EXPECT_EQ(ScriptLines("a\r\nb\n\r\n"), (std::vector<std::string>{"a", "b", ""}));
  for (std::string bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/."})
    EXPECT_FALSE(SafeRelativePath(bad)) << bad;
  for (std::string good : {"a", "a/b.exe", "..a", "a..b/c"}) EXPECT_TRUE(SafeRelativePath(good)) << good;
  EXPECT_EQ(SplitCommandLine("/bin/echo \"a; touch X\" b"),
            (std::vector<std::string>{"/bin/echo", "a; touch X", "b"}));
}

// ---------------------------------------------------------------- installing

TEST_F(UpdatesTest, CopyNeedRestartAndAnEmptyLastLineThenTheNextUpdateWaitsForTheRestart) {
  package("cp\t{UPDATE_DIR}a.txt\t{APP_DIR}\r\nneedrestart\r\n\r\n", {{"a.txt", "nowy"}}, 1);
  // The package is in place before the service starts. Command 1 still answers 1 because nothing
  // is waiting for a restart yet; after needrestart, command 7 reports 1 and command 1 is refused
  // with the restart text.
  start();
  EXPECT_EQ(send(1).result, 1);
  auto r = install();
  ASSERT_EQ(r.start.result, 1) << r.start.text;
  EXPECT_EQ(r.last.value, 100u);
  EXPECT_EQ(r.last.result, 1) << (r.messages.empty() ? "" : r.messages[0]);
  EXPECT_EQ(kstest::readFile(AppDir() + "a.txt"), "nowy");
  // The install works from copies in the stage folder, which is emptied once the script ends.
  EXPECT_TRUE(fs::is_empty(underRoot("var/lib/kestrin/update-stage"))) << "the staged copies go afterwards";
  Answer a = send(7);
  EXPECT_EQ(a.value, 1u);
  a = send(1);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.text, "Dla ukończenia uprzednio pobranych aktualizacji konieczny jest restart systemu.");
}

TEST_F(UpdatesTest, AnUnknownCommandStopsTheScriptAndItsMessageComesWithCommand5) {
  package("cp\t{UPDATE_DIR}a.txt\t{APP_DIR}first\r\nfrobnicate\tx\r\ncp\t{UPDATE_DIR}a.txt\t{APP_DIR}second\r\n",
          {{"a.txt", "1"}}, 1);
  // The unknown word stops the script at its line. Lines before it stay done, and its message
  // reaches the updater only through the command 5 texts, with a final result of 0.
  start();
  auto r = install();
  EXPECT_EQ(r.messages, std::vector<std::string>{"Nieznana komenda: frobnicate"});
  EXPECT_EQ(r.last.result, 0);
  EXPECT_TRUE(fs::exists(AppDir() + "first")) << "what was done before stays done";
  EXPECT_FALSE(fs::exists(AppDir() + "second"));
}

TEST_F(UpdatesTest, MacrosNameTheProgramAndSystemFolders) {
  // The expected system-folder path is computed with ExpandDirMacros rather than written out, and
  // this folder under AppDir must exist for the copy into it.
  makeDirs(AppDir() + "system");
  package("cp\t{UPDATE_DIR}k.bin\t{APP_DIR}Kestrin.exe\r\ncp\t{UPDATE_DIR}l.bin\t{SYS_DIR}kslsp.dll\r\n",
          {{"k.bin", "K"}, {"l.bin", "L"}}, 1);
  start();
  auto r = install();
  EXPECT_EQ(r.last.result, 1);
  EXPECT_EQ(kstest::readFile(AppDir() + "Kestrin.exe"), "K");
  EXPECT_EQ(kstest::readFile(ExpandDirMacros("{SYS_DIR}") + "kslsp.dll"), "L");
}

TEST_F(UpdatesTest, NoScriptAndASecondInstallationWhileExecwaitRuns) {
  start();
  // Without update.in, command 4 is refused at once and explains why in its text.
  Answer a = send(4);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.text, "Brak pliku update.in");

  // The child waits until the go file appears, or until the temporary tree is removed, so it also
  // ends if the test fails before writing go.
  std::string go = tmp.str() + "/go", after = AppDir() + "after";
  package("execwait\t/bin/sh -c \"while [ -d " + tmp.str() + " ] && [ ! -e " + go + " ]; do sleep 0.02; done\"\r\ncp\t{UPDATE_DIR}a.txt\t" + after +
              "\r\n",
          {{"a.txt", "x"}}, 1);
  EXPECT_EQ(send(4).result, 1);
  // While the first installation waits in execwait, a second command 4 is refused.
  a = send(4);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.text, "Trwa instalacja plików");
  Answer p = send(5);
  EXPECT_LT(p.value, 100u) << "execwait waits for its program";
  EXPECT_FALSE(fs::exists(after));
  kstest::writeFile(go, "");
  // Once go exists, the child ends and the script continues; the test polls until progress reaches
  // 100, for at most 30 s.
  ASSERT_TRUE(kstest::waitUntil([] { return send(5).value == 100; }, seconds(30)));
  EXPECT_TRUE(fs::exists(after));
}

TEST_F(UpdatesTest, AServiceStopEndsTheInstallationAtItsNextLine) {
  // The child creates started, then waits until go appears or started is removed, so the test
  // knows the wait has begun.
  std::string started = tmp.str() + "/started", go = tmp.str() + "/go", after = AppDir() + "after";
  package("execwait\t/bin/sh -c \"touch " + started + "; while [ -e " + started + " ] && [ ! -e " + go + " ]; do sleep 0.05; done\"\r\ncp\t"
          "{UPDATE_DIR}a.txt\t" + after + "\r\n",
          {{"a.txt", "x"}}, 1);
  start();
  ASSERT_EQ(send(4).result, 1);
  ASSERT_TRUE(kstest::waitUntil([&] { return fs::exists(started); }, seconds(30)));
  bool stopped = false;
  // The stop returns while the execwait child is still running. The next line never runs, and no
  // serial is recorded, so the package does not count as installed.
  svc->NtServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(fs::exists(after)) << "the line after the wait never ran";
  EXPECT_FALSE(fs::exists(underRoot("var/lib/kestrin/update-serial")));
  kstest::writeFile(go, ""); // the program the stop left running ends
}

TEST_F(UpdatesTest, OnlyASignedPackageWithTheNamedFilesRuns) {
  std::string secret = tmp.str() + "/secret";
  kstest::writeFile(secret, "tajne");
  ::chmod(secret.c_str(), 0600);
  // Every case below is expected to be refused as a whole: result 0, exactly one message, and no
  // script line run.
  const std::string body = "cp\t{UPDATE_DIR}a.txt\t{APP_DIR}marker\r\n";
  const std::string badSig = "Nieprawidłowy podpis pliku update.in";
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const Row rows[] = {
      {"no trusted key",
       [&] {
         package(body, {{"a.txt", "A"}}, 1);
         // Erasing the trusted-keys value leaves no key to check against; the loop writes the
         // value back before each case.
         Registry().erase(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue);
       },
       badSig},
      {"no signature",
       [&] {
         package(body, {{"a.txt", "A"}}, 1);
         fs::remove(UpdateDir() + "update.in.sig");
       },
       badSig},
      {"another key's signature", [&] { package(body, {{"a.txt", "A"}}, 1, std::nullopt, NewSigningKey()); }, badSig},
      {"one byte of the script changed",
       [&] {
         package(body, {{"a.txt", "A"}}, 1);
         std::string s = kstest::readFile(UpdateDir() + "update.in");
         // Flips one bit in the text of the last line (the script ends in CRLF), after signing.
         s[s.size() - 3] ^= 1;
         kstest::writeFile(UpdateDir() + "update.in", s);
       },
       badSig},
      {"a listed file missing",
       [&] {
         package(body, {{"a.txt", "A"}, {"b.txt", "B"}}, 1);
         fs::remove(UpdateDir() + "b.txt");
       },
       "Nieprawidłowa suma kontrolna pliku: b.txt"},
      {"a wrong digest",
       [&] {
         package(body, {{"a.txt", "A"}}, 1);
         kstest::writeFile(UpdateDir() + "a.txt", "B");
       },
       "Nieprawidłowa suma kontrolna pliku: a.txt"},
      {"a named file replaced by a link",
       [&] {
         package(body, {{"a.txt", "tajne"}}, 1);
         fs::remove(UpdateDir() + "a.txt");
         fs::create_symlink(secret, UpdateDir() + "a.txt");
       },
       "Nieprawidłowa suma kontrolna pliku: a.txt"},
      {"a folder on the way replaced by a link",
       [&] {
         fs::create_directories(tmp.path() / "elsewhere");
         kstest::writeFile(tmp.path() / "elsewhere/a.txt", "A");
         package("cp\t{UPDATE_DIR}sub/a.txt\t{APP_DIR}marker\r\n", {{"sub/a.txt", "A"}}, 1);
         fs::remove_all(UpdateDir() + "sub");
         fs::create_symlink(tmp.path() / "elsewhere", UpdateDir() + "sub");
       },
       "Nieprawidłowa suma kontrolna pliku: sub/a.txt"},
      {"a path out of the folder",
       [&] {
         package(body, {{"a.txt", "A"}}, 1);
         // The extra line names a path outside the folder, and the script is signed again, so the
         // signature is valid and the refusal comes from the path, reported as a checksum error.
         std::string s = "#sha256\t../secret\t" + Sha256Hex("tajne") + "\r\n" + kstest::readFile(UpdateDir() + "update.in");
         kstest::writeFile(UpdateDir() + "update.in", s);
         auto sig = SignBytes(key, s);
         kstest::writeFile(UpdateDir() + "update.in.sig", toHex(sig.data(), sig.size()));
       },
       "Nieprawidłowa suma kontrolna pliku: ../secret"},
      {"an unlisted file", [&] { package(body, {{"a.txt", "A"}}, 1, std::vector<std::string>{}); },
       "Błąd kopiowania pliku: " + underRoot("var/lib/kestrin/update-stage").string() + "/a.txt"},
      {"the script itself a link",
       [&] {
         package(body, {{"a.txt", "A"}}, 1);
         fs::rename(UpdateDir() + "update.in", tmp.path() / "update.in");
         fs::create_symlink(tmp.path() / "update.in", UpdateDir() + "update.in");
       },
       badSig},
  };
  Registry reg;
  // The keys written in SetUp are kept here and restored before each case, since one case erases
  // them.
  std::string keys = *reg.read(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue);
  // One service serves every case, so a refusal must leave it able to take the next command 4.
  start();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue, keys);
    fs::remove_all(UpdateDir());
    makeDirs(UpdateDir());
    r.prepare();
    auto res = install();
    ASSERT_EQ(res.start.result, 1);
    EXPECT_EQ(res.last.result, 0);
    EXPECT_EQ(res.messages, std::vector<std::string>{r.message});
    EXPECT_FALSE(fs::exists(AppDir() + "marker")) << "no line ran";
  }
  // The same package signed as it should be installs.
  reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue, keys);
  fs::remove_all(UpdateDir());
  makeDirs(UpdateDir());
  package(body, {{"a.txt", "A"}}, 1);
  auto ok = install();
  EXPECT_EQ(ok.last.result, 1) << (ok.messages.empty() ? "" : ok.messages[0]);
  EXPECT_EQ(kstest::readFile(AppDir() + "marker"), "A");
}

TEST_F(UpdatesTest, TheInstalledCopyIsTheCheckedOneAndOldPackagesAreRefused) {
  // The script changes the UpdateDir file after it was staged: the copy installed is the signed one.
  std::string a = UpdateDir() + "a.txt";
  package("execwait\t/bin/sh -c \"echo evil > " + a + "\"\r\ncp\t{UPDATE_DIR}a.txt\t{APP_DIR}out\r\n",
          {{"a.txt", "signed"}}, 5);
  start();
  auto r = install();
  EXPECT_EQ(r.last.result, 1);
  EXPECT_EQ(kstest::readFile(AppDir() + "out"), "signed");
  // The installed serial is recorded after success. Below, serials 5 and 4 are both refused, so a
  // package needs a serial above the installed one, as 6 is.
  EXPECT_EQ(trim(kstest::readFile(underRoot("var/lib/kestrin/update-serial"))), "5");
  for (uint64_t serial : {5u, 4u}) {
    SCOPED_TRACE(serial);
    package("cp\t{UPDATE_DIR}a.txt\t{APP_DIR}older\r\n", {{"a.txt", "old"}}, serial);
    r = install();
    EXPECT_EQ(r.messages, std::vector<std::string>{"Pakiet aktualizacji jest starszy niż zainstalowany"});
    EXPECT_FALSE(fs::exists(AppDir() + "older"));
  }
  package("cp\t{UPDATE_DIR}a.txt\t{APP_DIR}newer\r\n", {{"a.txt", "new"}}, 6);
  EXPECT_EQ(install().last.result, 1);
  EXPECT_TRUE(fs::exists(AppDir() + "newer"));
}

TEST_F(UpdatesTest, ScriptCommandsOnLinux) {
  std::string app = AppDir();
  makeDirs(app + "bin");
  // An executable to be replaced keeps its mode.
  kstest::writeFile(app + "prog", "old");
  ::chmod((app + "prog").c_str(), 0750);
  // A file held open while it is replaced.
  kstest::writeFile(app + "held.bin", "old held");
  // The descriptor is opened before the install and read after the replace.
  int held = ::open((app + "held.bin").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A link to delete, and what it points at.
  std::string victim = tmp.str() + "/victim";
  kstest::writeFile(victim, "keep");
  fs::create_symlink(victim, app + "link");
  // The filter files the service swaps in.
  kstest::writeFile(DbDir() + "exd_0.dat", "old list");
  std::string marker = tmp.str() + "/X";
  // The exec lines pass ";" and "touch" as plain arguments to /bin/true, so marker is never
  // created. Each execindesktop line is logged with session id, user name, "user", program and
  // split arguments. updatesvcfiles swaps exd_0.dat.upd in and keeps the old file as .bac.
  // rreplace swaps held.tmp in for held.bin, and deletefile removes the link itself.
  std::string script = "cp\t{UPDATE_DIR}n.bin\t{APP_DIR}bin\r\n"
                       "cp\t{UPDATE_DIR}p.bin\t{APP_DIR}prog\r\n"
                       "exec\t/bin/true \"hello; touch " + marker + "\"\r\n"
                       "exec\t/bin/true; touch " + marker + "\r\n"
                       "execwait\t/bin/sh -c \"echo done > " + app + "waited\"\r\n"
                       "execindesktop\t/bin/true\t--a \"b c\"\r\n"
                       "execindesktopasuser\t/bin/sleep\t1\r\n"
                       "cp\t{UPDATE_DIR}list.dat\t{DB_DIR}exd_0.dat.upd\r\n"
                       "updatesvcfiles\r\n"
                       "cp\t{UPDATE_DIR}held.new\t{APP_DIR}held.tmp\r\n"
                       "rreplace\t{APP_DIR}held.tmp\t{APP_DIR}held.bin\r\n"
                       "deletefile\t{APP_DIR}link\r\n"
                       "# a comment\r\n";
  package(script, {{"n.bin", "N"}, {"p.bin", "new"}, {"list.dat", "new list"}, {"held.new", "new held"}}, 1);
  start();
  auto r = install();
  EXPECT_EQ(r.last.result, 1) << (r.messages.empty() ? "" : r.messages[0]);
  EXPECT_EQ(kstest::readFile(app + "bin/n.bin"), "N") << "into a folder the file keeps its name";
  EXPECT_EQ(kstest::readFile(app + "prog"), "new");
  EXPECT_EQ(ModeOf(app + "prog"), 0750u);
  EXPECT_FALSE(fs::exists(marker)) << "no shell ran the command line";
  EXPECT_EQ(kstest::readFile(app + "waited"), "done\n") << "execwait waited for its end";
  std::string launches = kstest::readFile(LaunchLogPath());
  EXPECT_NE(launches.find("3\tala\tuser\t/bin/true\t--a\tb c\n"), std::string::npos) << launches;
  EXPECT_NE(launches.find("3\tala\tuser\t/bin/sleep\t1\n"), std::string::npos) << launches;
  EXPECT_EQ(kstest::readFile(DbDir() + "exd_0.dat"), "new list");
  EXPECT_EQ(kstest::readFile(DbDir() + "exd_0.dat.bac"), "old list");
  EXPECT_EQ(kstest::readFile(app + "held.bin"), "new held");
  char buf[32] = {};
  // The old descriptor still reads the 8 bytes of the old content, so held.bin got a new file
  // rather than being rewritten in place.
  EXPECT_EQ(::pread(held, buf, sizeof buf - 1, 0), 8);
  EXPECT_EQ(std::string(buf), "old held") << "the program that had it open keeps its copy";
  ::close(held);
  // symlink_status does not follow the link, so this checks that the link itself is gone; the next
  // line checks its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app + "link")));
  EXPECT_EQ(kstest::readFile(victim), "keep");
}

TEST_F(UpdatesTest, KsctlSignsAPackageAndInstallsItAsTheUpdaterDoes) {
  auto ksctl = [this](const std::vector<std::string>& args) {
    // Each run sets the root variable to the fixture's root, so ksctl works on the same test
    // installation as the service.
    return kstest::runProgram(kstest::binDir() + "/ksctl", args, {}, {"KESTRIN_ROOT=" + root.string()});
  };
  // keygen writes the private key into the folder with mode 0600 and prints the public key, which
  // is then trusted in the registry.
  auto g = ksctl({"update", "keygen", tmp.str()});
  ASSERT_EQ(g.exitCode, 0) << g.err;
  std::string keyFile = tmp.str() + "/update-signing.key";
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  EXPECT_EQ(ksctl({"update", "keygen", tmp.str()}).exitCode, 1) << "an existing key is never overwritten";
  Registry().write(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue, trim(g.out));
  kstest::writeFile(UpdateDir() + "a.txt", "z ksctl");
  // digest prints the sha256 line(s) for the named files, which are pasted into the script between
  // the serial and the body.
  auto d = ksctl({"update", "digest", UpdateDir(), "a.txt"});
  ASSERT_EQ(d.exitCode, 0) << d.err;
  kstest::writeFile(UpdateDir() + "update.in", "#serial\t1\r\n" + d.out + "cp\t{UPDATE_DIR}a.txt\t{APP_DIR}b.txt\r\n");
  ASSERT_EQ(ksctl({"update", "sign", keyFile, UpdateDir() + "update.in"}).exitCode, 0);
  EXPECT_EQ(ksctl({"update", "verify", UpdateDir() + "update.in"}).exitCode, 0);
  start();
  auto i = ksctl({"update", "install"});
  EXPECT_EQ(i.exitCode, 0) << i.out << i.err;
  EXPECT_EQ(kstest::readFile(AppDir() + "b.txt"), "z ksctl");
  auto c = ksctl({"update", "cmd", "7"});
  EXPECT_EQ(c.exitCode, 0);
  EXPECT_EQ(c.out, "{\"value\":0,\"result\":1,\"text\":\"\"}\n");
  c = ksctl({"update", "cmd", "4"});
  EXPECT_EQ(c.out, "{\"value\":0,\"result\":1,\"text\":\"\"}\n") << "the same package may be sent again; its serial stops it";
  svc.reset();
  // With the service gone, a command cannot be delivered: ksctl exits with 1 and prints a
  // communication error.
  auto none = ksctl({"update", "cmd", "1"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("Błąd komunikacji z serwisem programu!"), std::string::npos);
}

} // namespace
