// The console's main window and its working modes, the clean-up of old logs,
// the feedback window and the about box: decisions through the plain classes,
// windows offscreen.
#include "QtOffscreen.h"
#include "ScriptedSink.h"
#include "ConsoleFixture.h"

#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogCleanup.h"
#include "console/uFeedback.h"
#include "console/uMainLogic.h"
#include "console/udMain.h"
#include "console/ufAboutProgram.h"
#include "console/ufMain.h"
#include "console/ufSendErrorMail.h"
#include "console/ufraContentRestrictions.h"
#include "platform/FileUtil.h"
#include "platform/Launcher.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace ks;
using namespace ks::console;

using kstest::ScriptedSinkScope;

namespace {

// Tests for the console's log clean-up, first-run choice, refresh decisions, main window, feedback
// window and about box, with Qt running offscreen. Fixtures build an install in a temporary
// folder. MainInstall adds the ini path and the log folder, and MakeChildren writes a family into
// users.dat. Tests either call the plain functions directly or build TdmMain and TfrmMain over a
// RecordingStarter and FakeSender and trigger menu actions. State shared between steps lives in
// the ini file, users.dat, the log folder and the global MainEntryPoints, which EntryPointsScope
// restores. Modal dialogs are answered by AnswerDialog's queued timer, and message boxes by the
// ScriptedSinkScope's queued answers.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_console_main");

// Fixed day number handed to the code as today, so the day arithmetic (kToday - 45 and so on)
// always yields the same file names and never depends on the clock.
constexpr int kToday = 46000;

// Answers the next modal dialog named `name`: OK or Cancel.
void AnswerDialog(const char* name, bool ok) {
  // A zero-delay single shot runs only when the event loop turns, which is after the caller has
  // opened the modal dialog and its local loop is spinning. It then accepts or rejects every
  // visible top-level widget with that object name. If none is visible at that moment, the timer
  // does nothing and the dialog stays open.
  QTimer::singleShot(0, [name, ok] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == name && w->isVisible()) {
        // The cast assumes any widget found under that object name is a QDialog.
        auto* d = static_cast<QDialog*>(w);
        ok ? d->accept() : d->reject();
      }
  });
}


// Creates or truncates the file and writes one byte; only its existence matters to the tests.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Returns bare file names, not paths. The error_code overload makes a missing folder yield an
// empty set instead of throwing.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// An unreadable or missing file reads as "", so it compares equal to an empty file.
std::string slurp(const std::string& path) { return readWholeFile(path).value_or(""); }

// A starter that runs the program for real (as the caller) and waits.
class RunningStarter : public kstest::RecordingStarter {
public:
  // The call is recorded through Start first, so it appears in calls even when the program cannot
  // run. ::access then checks execute permission for the caller, and a missing or non-executable
  // program returns nullopt without being run. Otherwise the program is run and its exit status,
  // or nullopt, comes back from ExecutePlanAndWait within `limit`.
  std::optional<int> StartAndWait(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) override {
    Start(program, args);
    if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
    LaunchPlan plan;
    plan.argv = {program};
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    // Only PATH is passed, enough for the generated shell script to find sh and printf.
    plan.env = {"PATH=/usr/bin:/bin"};
    return ExecutePlanAndWait(plan, limit);
  }
};

} // namespace

// ---------------------------------------------------------------- the family

class MainInstall : public ConsoleInstall {
protected:
  // The ini sits in the test's temporary folder. The log folder is created up front so tests can
  // touch log files without the code under test having made it.
  void SetUp() override {
    ConsoleInstall::SetUp();
    ini = tmp.str() + "/Kestrin.ini";
    makeDirs(LogDir());
  }
  // A parent and `children` children; the ids of the children.
  std::vector<int32_t> MakeChildren(int children) {
    std::vector<std::pair<std::string, std::string>> named;
    // Children are named dziecko0, dziecko1, ... with an empty second field. The returned ids are
    // whatever MakeTestFamily assigned.
    for (int i = 0; i < children; ++i) named.push_back({"dziecko" + std::to_string(i), ""});
    return kstest::MakeTestFamily(db() + "users.dat", named);
  }
  void WriteIni(const std::string& text) { std::ofstream(ini) << text; }
  std::string ini;
};

// ---------------------------------------------------------------- clean-up

TEST(ConsoleLogNames, OnlyTheNamesTheDayWalkMakes) {
  // Rows with ok == false carry unused id and day values. The parser must accept only plain
  // decimal id and day without sign or leading zero, a non-empty day, and exactly the suffix
  // .ls.cab or .lt.cab with nothing after it.
  struct Case {
    const char* name;
    bool ok;
    int32_t id;
    int day;
  } cases[] = {
      {"3_45954_.ls.cab", true, 3, 45954},
      {"3_45954_.lt.cab", true, 3, 45954},
      {"12_7_.lt.cab", true, 12, 7},
      {"03_45954_.ls.cab", false, 0, 0}, // a leading zero is never written
      {"3_045954_.ls.cab", false, 0, 0},
      {"+3_45954_.ls.cab", false, 0, 0},
      {"3_45954_.ls.cab.tmp", false, 0, 0},
      {"3_45954_.xx.cab", false, 0, 0},
      {"3__.ls.cab", false, 0, 0},
      {"a_1_.ls.cab", false, 0, 0},
      {"ScrShoot", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParseLogFileName(c.name);
    // ASSERT ends the case on a wrong verdict, so k-> is never read from an empty optional.
    ASSERT_EQ(k.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(k->Id, c.id);
      EXPECT_EQ(k->Day, c.day);
    }
  }
}

// Accounts 1, 2 and 12 get visit logs on days 100, 103, ..., 127, and day records only on the even
// ones among those. Account 12 checks that the prefix "1" does not match "12_". The ranges cover
// days before any file, a single day, a gap with no files (101..102), the whole span, a middle
// slice, a tail running past the last file, and a reversed range (50..40) whose walk is empty.
TEST_F(MainInstall, TheListingFindsExactlyWhatTheDayWalkWould) {
  const std::string dir = LogDir();
  for (int32_t id : {1, 2, 12})
    for (int d = 100; d < 130; d += 3) {
      touch(VisitLogFileName(id, d));
      if (d % 2 == 0) touch(DayRecordFileName(id, d));
    }
  for (const char* foreign : {"01_103_.ls.cab", "1_103_.ls.cab.bak", "notes.txt", "1_x_.lt.cab"}) touch(dir + foreign);
  makeDirs(dir + "ScrShoot");
  struct Range {
    int first, last;
  } ranges[] = {{0, 99}, {100, 100}, {101, 102}, {100, 129}, {110, 115}, {129, 200}, {50, 40}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.last));
    std::vector<std::string> walk;
    for (int d = r.first; d <= r.last; ++d)
      for (const auto& f : {VisitLogFileName(1, d), DayRecordFileName(1, d)})
        if (fs::exists(f)) walk.push_back(f);
    // The walk is sorted, so DeleteAccountLogs must return its names in sorted order.
    std::sort(walk.begin(), walk.end());
    EXPECT_EQ(DeleteAccountLogs(1, r.first, r.last, true), walk);
  }
  // Deleting one account's range leaves the others and the foreign names.
  const auto before = filesIn(dir);
  auto gone = DeleteAccountLogs(1, 100, 129);
  auto after = filesIn(dir);
  // The count of removed entries must equal the count of names returned; foreign names, the
  // ScrShoot folder and other accounts' files stay.
  EXPECT_EQ(after.size() + gone.size(), before.size());
  for (const char* keep : {"01_103_.ls.cab", "1_103_.ls.cab.bak", "notes.txt", "1_x_.lt.cab", "ScrShoot",
                           "2_103_.ls.cab", "12_103_.ls.cab"})
    EXPECT_TRUE(after.count(keep)) << keep;
}

// Both children and the parent get visit logs and day records for kToday - 47 through kToday - 44.
// A stored date of kToday - 45 triggers nothing. A stored date of kToday - 46 deletes the days
// kToday - 46 and kToday - 45 for each child: 2 children × 2 days × 2 kinds = 8 files. The
// parent's files are never touched.
TEST_F(MainInstall, CleanupOnCloseDeletesUpToTodayMinus45AndLeavesTheDate) {
  auto ids = MakeChildren(2);
  TKsUserFile users(db() + "users.dat", false);
  ASSERT_TRUE(users.LoadAll());
  const int32_t parentId = users.GetParent()->GetId();
  for (int32_t id : {ids[0], ids[1], parentId})
    for (int d = kToday - 47; d <= kToday - 44; ++d) {
      touch(VisitLogFileName(id, d));
      touch(DayRecordFileName(id, d));
    }
  struct Case {
    int stored;
    size_t deleted;
  } cases[] = {{kToday - 45, 0}, {kToday - 46, 2 * 2 * 2}};
  // Cases run in order on the same files, so the second case deletes what the first left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    WriteIni("[Config]\nLogDeletionDate=" + std::to_string(c.stored) + "\n");
    TKsHmSettings settings(ini, std::chrono::system_clock::now());
    std::vector<std::string> calls;
    size_t n = CleanupOnClose(
        users, settings, kToday, [&] { calls.push_back("show"); },
        [&](int i, int k) { calls.push_back(std::to_string(i) + "/" + std::to_string(k)); },
        [&] { calls.push_back("hide"); });
    EXPECT_EQ(n, c.deleted);
    // Progress is reported once per child as index/count between a single show and a single hide;
    // with nothing to delete, no callback fires at all.
    if (c.deleted) EXPECT_EQ(calls, (std::vector<std::string>{"show", "1/2", "2/2", "hide"}));
    else EXPECT_TRUE(calls.empty());
    // The stored deletion date is read back from disk and must be unchanged.
    EXPECT_EQ(TKsHmSettings(ini, std::chrono::system_clock::now()).LogDeletionDate, c.stored);
  }
  for (int32_t id : ids) {
    EXPECT_TRUE(fs::exists(VisitLogFileName(id, kToday - 47)));
    EXPECT_FALSE(fs::exists(VisitLogFileName(id, kToday - 46)));
    EXPECT_FALSE(fs::exists(DayRecordFileName(id, kToday - 45)));
    EXPECT_TRUE(fs::exists(DayRecordFileName(id, kToday - 44)));
  }
  EXPECT_TRUE(fs::exists(VisitLogFileName(parentId, kToday - 46)));
}

// ---------------------------------------------------------------- first run and showing

TEST_F(MainInstall, FirstRunStoresTheModeAndClearsTheFlagAndNothingElse) {
  // The ini starts as a first run with a skin and an update date. After the settings are loaded,
  // another writer appends UpdatePeriod=77. RunFirstRun must write back only its own keys so that
  // value survives. The wizard question is asked only when simple mode is declined, and the wizard
  // runs only on a yes. In the first case wizardYes is true, but it is never asked.
  const std::string other = "[Config]\nFirstRun=1\nSkin=2\nUpdateLastDate=123\n";
  struct Case {
    bool simple, wizardYes, wizardRuns;
  } cases[] = {{true, true, false}, {false, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.simple) + std::to_string(c.wizardYes));
    WriteIni(other);
    TKsHmSettings settings(ini, std::chrono::system_clock::now());
    // Another program writes a key meanwhile: it must survive.
    { std::ofstream(ini, std::ios::app) << "UpdatePeriod=77\n"; }
    int asked = 0, ran = 0;
    EXPECT_TRUE(RunFirstRun(settings, {[&] { return c.simple; },
                                       [&] {
                                         ++asked;
                                         return c.wizardYes;
                                       },
                                       [&] { ++ran; }}));
    EXPECT_EQ(asked, c.simple ? 0 : 1);
    EXPECT_EQ(ran, c.wizardRuns ? 1 : 0);
    TKsHmSettings back(ini, std::chrono::system_clock::now());
    EXPECT_EQ(back.SimpleInterface, c.simple);
    EXPECT_FALSE(back.FirstRun);
    // Skin=2 from the file must read back as skExOs, showing the first run left the skin alone.
    EXPECT_EQ(back.Skin, skExOs);
    EXPECT_EQ(back.UpdatePeriod, 77);
    EXPECT_EQ(back.UpdateLastDate, 123);
    // Not the first run any more: nothing is asked.
    EXPECT_FALSE(RunFirstRun(back, {[] { return true; }, [] { return true; }, [] {}}));
  }
}

// The viewer is refused when the InfoMsgs folder is missing, and also when it holds only names
// that merely contain "htm" without the .htm extension. A.HTM file is accepted, so the extension
// check ignores case. The recorded call is the program and its arguments joined by '|', as the
// expectation shows.
TEST_F(MainInstall, TheViewerStartsOnlyWithAnHtmFileAndExactArguments) {
  const std::string dir = UpdateDir() + "InfoMsgs";
  kstest::RecordingStarter starter;
  EXPECT_FALSE(StartInfoMsgsViewer(starter, "/k/", UpdateDir())); // no folder
  makeDirs(dir);
  touch(dir + "/note.html.txt");
  touch(dir + "/htm");
  EXPECT_FALSE(StartInfoMsgsViewer(starter, "/k/", UpdateDir()));
  EXPECT_TRUE(starter.calls.empty());
  touch(dir + "/A-X.HTM");
  EXPECT_TRUE(StartInfoMsgsViewer(starter, "/k/", UpdateDir()));
  EXPECT_EQ(starter.calls, (std::vector<std::string>{"/k/ksinfomsgs|/admin|checkdir=" + dir}));
}

// ---------------------------------------------------------------- refresh

TEST_F(MainInstall, RefreshPicksThePageOfTheModeAndTheResults) {
  // With one child in simple mode, the simple page shows all right, the menu offers the switch to
  // advanced, and the wizard is hidden. A day record with AlertState 2 plus one visit log line for
  // yesterday turns the results into the forbidden list with one entry. Advanced mode picks the
  // child list page. The added child lives only in memory, and with it SimpleChildId becomes -1
  // and the results fall back to all right.
  auto ids = MakeChildren(1);
  TKsUserFile users(db() + "users.dat", false);
  ASSERT_TRUE(users.LoadAll());
  TRefreshView v = ComputeRefresh(users, true, kToday);
  EXPECT_EQ(v.Page, TMainPage::SimpleInterface);
  EXPECT_EQ(v.Results, TResultsPage::AllRight);
  EXPECT_EQ(v.ModeCaption, kModeToAdvancedCaption);
  EXPECT_FALSE(v.WizardVisible);
  // One unreviewed forbidden attempt.
  TDayRecord r;
  r.AlertState = 2;
  ASSERT_TRUE(WriteDayRecord(ids[0], kToday - 1, r));
  { std::ofstream(VisitLogFileName(ids[0], kToday - 1)) << "10:00:00\tdziecko0\thttp://zle.pl/\t0111P\r\n"; }
  v = ComputeRefresh(users, true, kToday);
  EXPECT_EQ(v.Results, TResultsPage::ForbidenList);
  EXPECT_EQ(v.Forbidden.size(), 1u);
  v = ComputeRefresh(users, false, kToday);
  EXPECT_EQ(v.Page, TMainPage::ChildList);
  EXPECT_EQ(v.ModeCaption, kModeToSimpleCaption);
  EXPECT_TRUE(v.WizardVisible);
  // A second child: three accounts, no simple-mode child, all right.
  users.AddUser(NewDefaultChild());
  v = ComputeRefresh(users, true, kToday);
  EXPECT_EQ(v.SimpleChildId, -1);
  EXPECT_EQ(v.Results, TResultsPage::AllRight);
}

// ---------------------------------------------------------------- the window

class MainWindow : public MainInstall {
protected:
  // dm is built on *users and win on *dm, so they must be created in this order. TearDown destroys
  // them in reverse. Today is pinned to kToday so the window's day arithmetic matches the files
  // the tests create.
  void Open(const std::string& iniText) {
    WriteIni(iniText);
    users = std::make_unique<TKsUserFile>(db() + "users.dat", false);
    ASSERT_TRUE(users->LoadAll());
    dm = std::make_unique<TdmMain>(*users, starter, sender, "/k/", ini);
    win = std::make_unique<TfrmMain>(*dm);
    win->Today = [] { return kToday; };
  }
  void TearDown() override {
    win.reset();
    dm.reset();
    users.reset();
    MainInstall::TearDown();
  }
  kstest::RecordingStarter starter;
  kstest::FakeSender sender;
  std::unique_ptr<TKsUserFile> users;
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TfrmMain> win;
};

// The child is stored with categories P and H and downloads 2 and 5. Going by the expectations,
// download 2 drives chbBlockExe, 1 drives chbBlockDocs, and 'P', 'S' and 'H' drive the
// pornography, sects and chats boxes. Loading the page must neither save nor send. Each click
// saves users.dat at once and sends command code 4.
TEST_F(MainWindow, SettingsPageLoadsSilentlyAndEachClickStoresItsSet) {
  auto ids = MakeChildren(1);
  {
    TKsUserFile f(db() + "users.dat", false);
    ASSERT_TRUE(f.LoadAll());
    TCharSet cats;
    EmptySet(cats);
    SetMember(cats, 'P', true);
    SetMember(cats, 'H', true);
    TCharSet dl;
    EmptySet(dl);
    SetMember(dl, 2, true);
    SetMember(dl, 5, true);
    f.GetFirstChild()->SetBlockedCategories(cats);
    f.GetFirstChild()->SetBlockedDownloads(dl);
    f.SaveAll();
  }
  Open("[Config]\nFirstRun=0\nSimpleInterface=1\n");
  const std::string before = slurp(db() + "users.dat");
  win->Refresh();
  EXPECT_EQ(win->nbMain->currentWidget(), win->pgSimpleInterface);
  EXPECT_EQ(win->nbResults->currentWidget(), win->pgAllRight);
  EXPECT_TRUE(win->chbBlockExe->isChecked());
  EXPECT_FALSE(win->chbBlockDocs->isChecked());
  EXPECT_TRUE(win->fraContentRestrictions->chbRestrPornography->isChecked());
  EXPECT_FALSE(win->fraContentRestrictions->chbRestrSects->isChecked());
  EXPECT_TRUE(win->fraContentRestrictions->chbRestrChats->isChecked());
  EXPECT_EQ(slurp(db() + "users.dat"), before); // loading saves nothing
  EXPECT_TRUE(sender.sent.empty());

  // Reloads users.dat from disk each time, so only what was really saved is seen.
  auto stored = [&] {
    TKsUserFile f(db() + "users.dat", false);
    EXPECT_TRUE(f.LoadAll());
    return std::make_pair(f.GetFirstChild()->GetBlockedCategories(), f.GetFirstChild()->GetBlockedDownloads());
  };
  // click() toggles the box and emits its signal, unlike setChecked, so the save handler runs.
  win->fraContentRestrictions->chbRestrSects->click();
  auto [cats, dl] = stored();
  EXPECT_TRUE(IsMember(cats, 'S'));
  EXPECT_TRUE(IsMember(cats, 'P'));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), 4);

  win->chbBlockDocs->click();
  std::tie(cats, dl) = stored();
  EXPECT_TRUE(IsMember(dl, 1));
  EXPECT_TRUE(IsMember(dl, 2));
  EXPECT_TRUE(IsMember(dl, 5)); // a member the page does not show survives
  win->chbBlockExe->click();
  std::tie(cats, dl) = stored();
  EXPECT_FALSE(IsMember(dl, 2));
  EXPECT_TRUE(IsMember(dl, 5));
  EXPECT_TRUE(IsMember(cats, 'S'));
  EXPECT_EQ(sender.sent.size(), 3u);
}

// Stored skins 0 to 2 check exactly that menu item and apply SkinStyleSheet. Value 7 checks none
// and leaves the application style sheet as it was, which the "before" sentinel set ahead of each
// Open detects. win and dm are reset so the constructor reads each case afresh. Choosing item 1
// must store skXPGreen while keeping UpdatePeriod=33, which was appended behind the window's back.
TEST_F(MainWindow, SkinItemsFollowTheStoredValueAndTheChoiceIsWrittenAlone) {
  MakeChildren(1);
  struct Case {
    int stored;
    int checked; // -1: none
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {7, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    qApp->setStyleSheet(QStringLiteral("/* before */"));
    win.reset();
    dm.reset();
    Open("[Config]\nFirstRun=0\nSkin=" + std::to_string(c.stored) + "\n");
    for (int v = 0; v < 3; ++v) EXPECT_EQ(win->mnuSkin[v]->isChecked(), v == c.checked);
    if (c.checked < 0) EXPECT_EQ(qApp->styleSheet(), QStringLiteral("/* before */"));
    else EXPECT_EQ(qApp->styleSheet(), SkinStyleSheet(c.stored));
  }
  { std::ofstream(ini, std::ios::app) << "UpdatePeriod=33\n"; }
  win->mnuSkin[1]->trigger();
  for (int v = 0; v < 3; ++v) EXPECT_EQ(win->mnuSkin[v]->isChecked(), v == 1);
  TKsHmSettings back(ini, std::chrono::system_clock::now());
  EXPECT_EQ(back.Skin, skXPGreen);
  EXPECT_EQ(back.UpdatePeriod, 33);
}

// A No answer to the warning leaves users.dat byte for byte, the ini still in advanced mode, and
// no command sent.
TEST_F(MainWindow, SwitchingToSimpleAnsweredNoChangesNothing) {
  MakeChildren(2);
  Open("[Config]\nFirstRun=0\nSimpleInterface=0\n");
  const std::string before = slurp(db() + "users.dat");
  ScriptedSinkScope s;
  s.sink.answers = {ksui::TMsgAnswer::No};
  win->mnuSwitchInterface->trigger();
  ASSERT_EQ(s.sink.shown.size(), 1u);
  EXPECT_EQ(s.sink.shown[0].text, QString::fromUtf8(kModeSwitchWarning));
  EXPECT_EQ(slurp(db() + "users.dat"), before);
  EXPECT_FALSE(TKsHmSettings(ini, std::chrono::system_clock::now()).SimpleInterface);
  EXPECT_TRUE(sender.sent.empty());
}

// A Yes collapses two children into the parent "tata" plus one child. It deletes both old
// children's logs from the stored LogDeletionDate (kToday - 3) through today, keeps kToday - 4,
// stores simple mode, sends command 4 once, and switches the page, the menu caption and the wizard
// item.
TEST_F(MainWindow, SwitchingToSimpleKeepsTheParentAndOneNewChildAndDropsTheLogs) {
  auto ids = MakeChildren(2);
  Open("[Config]\nFirstRun=0\nSimpleInterface=0\nLogDeletionDate=" + std::to_string(kToday - 3) + "\n");
  for (int32_t id : ids)
    for (int d = kToday - 4; d <= kToday; ++d) {
      touch(VisitLogFileName(id, d));
      touch(DayRecordFileName(id, d));
    }
  ScriptedSinkScope s;
  s.sink.answers = {ksui::TMsgAnswer::Yes};
  win->mnuSwitchInterface->trigger();
  TKsUserFile back(db() + "users.dat", false);
  ASSERT_TRUE(back.LoadAll());
  ASSERT_EQ(back.Count(), 2);
  EXPECT_TRUE(back.GetUser(0)->IsParent());
  EXPECT_EQ(back.GetUser(0)->GetName(), "tata");
  EXPECT_FALSE(back.GetUser(1)->IsParent());
  for (int32_t id : ids) {
    EXPECT_TRUE(fs::exists(VisitLogFileName(id, kToday - 4)));
    for (int d = kToday - 3; d <= kToday; ++d) {
      EXPECT_FALSE(fs::exists(VisitLogFileName(id, d)));
      EXPECT_FALSE(fs::exists(DayRecordFileName(id, d)));
    }
  }
  EXPECT_TRUE(TKsHmSettings(ini, std::chrono::system_clock::now()).SimpleInterface);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), 4);
  EXPECT_EQ(win->nbMain->currentWidget(), win->pgSimpleInterface);
  EXPECT_EQ(win->mnuSwitchInterface->text(), QString::fromUtf8(kModeToAdvancedCaption));
  EXPECT_FALSE(win->mnuWizard->isVisible());
}

// FirstRun=1 makes show() open frmInterfaceSelectDlg, which the queued timer accepts. The refresh
// that follows is queued, so events are pumped until the simple page appears or 20 seconds pass;
// the assertions after the wait report a timeout.
TEST_F(MainWindow, ShowingAtTheFirstRunAsksTheModeAndQueuesTheRefresh) {
  MakeChildren(1);
  Open("[Config]\nFirstRun=1\n");
  AnswerDialog("frmInterfaceSelectDlg", true);
  win->show();
  kstest::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return win->nbMain->currentWidget() == win->pgSimpleInterface;
      },
      std::chrono::seconds(20));
  EXPECT_EQ(win->nbMain->currentWidget(), win->pgSimpleInterface);
  EXPECT_EQ(win->pcSimple->currentWidget(), win->tsResults);
  TKsHmSettings back(ini, std::chrono::system_clock::now());
  EXPECT_TRUE(back.SimpleInterface);
  EXPECT_FALSE(back.FirstRun);
}

// The entry points of later windows, put back after each test.
struct EntryPointsScope {
  // Copies the global entry points on construction and restores them on destruction, so the
  // lambdas a test installs, which capture its locals, never outlive it. The scope must be created
  // before the replacements are assigned.
  EntryPointsScope() : saved(MainEntryPoints()) {}
  ~EntryPointsScope() { MainEntryPoints() = saved; }
  TMainEntryPoints saved;
};

// The wizard and options commands send command 4 only when their callback returns true. Options is
// opened with an empty page name, hence "options ". Update checking starts the program prefix
// "/k/" plus "ksupdate". The feedback and about items call only their hooks.
TEST_F(MainWindow, MenuCommandsReachTheirPrograms) {
  MakeChildren(1);
  Open("[Config]\nFirstRun=0\nSimpleInterface=0\n");
  EntryPointsScope ep;
  std::vector<std::string> calls;
  bool answer = false;
  MainEntryPoints().RunWizard = [&](QWidget*) {
    calls.push_back("wizard");
    return answer;
  };
  MainEntryPoints().ShowOptions = [&](QWidget*, const QString& page) {
    calls.push_back("options " + page.toStdString());
    return answer;
  };
  win->StartOwnProgram = [&](const std::string& p) {
    calls.push_back("own " + p);
    return true;
  };
  win->ShowFeedback = [&] { calls.push_back("feedback"); };
  win->ShowAbout = [&] { calls.push_back("about"); };
  struct Case {
    QAction* item;
    bool answer;
    std::vector<std::string> calls;
    size_t commands; // command 4 sent
  } cases[] = {
      {win->mnuWizard, false, {"wizard"}, 0},
      {win->mnuWizard, true, {"wizard"}, 1},
      {win->mnuOptions, false, {"options "}, 0},
      {win->mnuOptions, true, {"options "}, 1},
      {win->mnuCheckUpdates, false, {"own /k/ksupdate"}, 0},
      {win->mnuFeedback, false, {"feedback"}, 0},
      {win->mnuAbout, false, {"about"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item->text().toStdString());
    calls.clear();
    // Cleared per case so each count covers only this item's trigger.
    sender.sent.clear();
    answer = c.answer;
    c.item->trigger();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sender.sent.size(), c.commands);
  }
  // Help and the home page go through the helper in the session.
  starter.calls.clear();
  // Help and the home page go through the real starter, whose recorded call must contain the topic
  // or the address.
  win->mnuHelpMain->trigger();
  win->mnuHomePage->trigger();
  ASSERT_EQ(starter.calls.size(), 2u);
  EXPECT_NE(starter.calls[0].find("idh_main"), std::string::npos);
  EXPECT_NE(starter.calls[1].find("http://kestrin.localhost/"), std::string::npos);
}

// Switching to advanced asks frmWizardQuestion. A Cancel still switches the mode and sends command
// 4 but runs no wizard. Switching back to simple asks only the scripted Yes/No and never the
// wizard question. Switching to advanced again with OK runs the wizard once.
TEST_F(MainWindow, SwitchingToAdvancedOffersTheWizardAndExitCleansUp) {
  auto ids = MakeChildren(1);
  Open("[Config]\nFirstRun=0\nSimpleInterface=1\nLogDeletionDate=" + std::to_string(kToday - 46) + "\n");
  EntryPointsScope ep;
  int wizards = 0;
  // The comma operator counts the call, then reports success.
  MainEntryPoints().RunWizard = [&](QWidget*) { return ++wizards, true; };
  win->show();
  AnswerDialog("frmWizardQuestion", false);
  win->mnuSwitchInterface->trigger();
  EXPECT_EQ(wizards, 0);
  EXPECT_FALSE(TKsHmSettings(ini, std::chrono::system_clock::now()).SimpleInterface);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(win->nbMain->currentWidget(), win->pgChildList);
  EXPECT_EQ(win->mnuSwitchInterface->text(), QString::fromUtf8(kModeToSimpleCaption));
  EXPECT_TRUE(win->mnuWizard->isVisible());
  {
    ScriptedSinkScope s;
    s.sink.answers = {ksui::TMsgAnswer::Yes};
    win->mnuSwitchInterface->trigger(); // back to simple: no question about the wizard
  }
  EXPECT_EQ(wizards, 0);
  AnswerDialog("frmWizardQuestion", true);
  win->mnuSwitchInterface->trigger();
  EXPECT_EQ(wizards, 1);

  // "Zamknij Program": command 4, then the window closes and the old logs go.
  TKsUserFile now(db() + "users.dat", false);
  ASSERT_TRUE(now.LoadAll());
  const int32_t child = now.GetFirstChild()->GetId();
  touch(VisitLogFileName(child, kToday - 46));
  touch(VisitLogFileName(child, kToday - 44));
  sender.sent.clear();
  // Exit sends command 4 first, then hides the window and deletes logs from the stored kToday - 46
  // up to kToday - 45, keeping kToday - 44.
  win->mnuExit->trigger();
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), 4);
  EXPECT_FALSE(win->isVisible());
  EXPECT_FALSE(fs::exists(VisitLogFileName(child, kToday - 46)));
  EXPECT_TRUE(fs::exists(VisitLogFileName(child, kToday - 44)));
}

// ksctl is run as a separate program with KESTRIN_ROOT pointing at the test install, and it reads
// the default settings file written here. The dry run must name the kToday - 46 visit log and
// count 2 files (it and the kToday - 45 day record) while deleting nothing. The real run deletes
// just those two. sysinfo must report the product version.
TEST_F(MainInstall, KsctlPurgeListsThenDeletesWhatTheCloseWould) {
  auto ids = MakeChildren(1);
  { std::ofstream(DefaultSettingsFileName()) << "[Config]\nLogDeletionDate=" << kToday - 46 << "\n"; }
  touch(VisitLogFileName(ids[0], kToday - 46));
  touch(DayRecordFileName(ids[0], kToday - 45));
  touch(VisitLogFileName(ids[0], kToday - 44));
  const std::vector<std::string> env{"KESTRIN_ROOT=" + root.string()};
  auto dry = kstest::runProgram(kstest::binDir() + "/ksctl",
                                {"log", "purge", "--dry-run", "--today", std::to_string(kToday)}, {}, env);
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("would delete " + VisitLogFileName(ids[0], kToday - 46)), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("2 files would be deleted"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(VisitLogFileName(ids[0], kToday - 46)));
  auto real = kstest::runProgram(kstest::binDir() + "/ksctl", {"log", "purge", "--today", std::to_string(kToday)},
                                 {}, env);
  ASSERT_EQ(real.exitCode, 0) << real.err;
  EXPECT_FALSE(fs::exists(VisitLogFileName(ids[0], kToday - 46)));
  EXPECT_FALSE(fs::exists(DayRecordFileName(ids[0], kToday - 45)));
  EXPECT_TRUE(fs::exists(VisitLogFileName(ids[0], kToday - 44)));
  auto info = kstest::runProgram(kstest::binDir() + "/ksctl", {"sysinfo"}, {}, env);
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("Program: Kestrin " + ProductVersion()), std::string::npos) << info.out;
}

// ---------------------------------------------------------------- feedback

class Feedback : public MainInstall {
protected:
  void SetUp() override {
    MainInstall::SetUp();
    work = WorkDir();
    makeDirs(work);
    script = tmp.str() + "/xdg-email";
    record = tmp.str() + "/mail-args";
    SetStatus(0);
  }
  void SetStatus(int status) {
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record
                          << "'\nexit " << status << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // Builds the dialog over the RunningStarter with a fixed recipient, the work folder and an
  // optional mail program path. System information is replaced by fixed text, and subject and body
  // are filled in.
  std::unique_ptr<TfrmSendErrorMail> Window(std::optional<std::string> program) {
    auto f = std::make_unique<TfrmSendErrorMail>(starter, "pomoc@kestrin.localhost", work, std::move(program));
    f->SystemInfo = [] { return std::string("System: test\nProgram: Kestrin\n"); };
    f->edtSubject->setText(QStringLiteral("Pytanie"));
    f->memBody->setPlainText(QStringLiteral("Linia 1\nLinia 2"));
    return f;
  }
  RunningStarter starter;
  std::string work, script, record;
};

// The arguments must arrive as --utf8, --subject, --body, then --attach with the file when system
// information is wanted, and the mailto: address last. The body's newline makes it print as two
// lines. sysinfo.txt exists only when attached, holds the system text, and has mode 0644.
TEST_F(Feedback, SendingHandsTheMessageToXdgEmailWithOrWithoutTheAttachment) {
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach);
    // Removed first so a file left by the previous iteration cannot satisfy the exists check.
    fs::remove(work + "sysinfo.txt");
    ScriptedSinkScope s;
    auto f = Window(script);
    f->chbSysInfo->setChecked(attach);
    f->show();
    f->btnSendClick();
    ASSERT_EQ(s.sink.shown.size(), 1u);
    EXPECT_EQ(s.sink.shown[0].text, QString::fromUtf8(kMailSentText));
    EXPECT_EQ(f->result(), QDialog::Accepted);
    std::string expected = "--utf8\n--subject\nPytanie\n--body\nLinia 1\nLinia 2\n";
    if (attach) expected += "--attach\n" + work + "sysinfo.txt\n";
    expected += "mailto:pomoc@kestrin.localhost\n";
    EXPECT_EQ(slurp(record), expected);
    EXPECT_EQ(fs::exists(work + "sysinfo.txt"), attach);
    if (attach) {
      EXPECT_EQ(slurp(work + "sysinfo.txt"), "System: test\nProgram: Kestrin\n");
      struct stat st {};
      ASSERT_EQ(::stat((work + "sysinfo.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
  // Files the dialog noted are deleted here, including sysinfo.txt.
  RemoveNotedFiles();
  EXPECT_FALSE(fs::exists(work + "sysinfo.txt"));
}

// Three failures: the script exits 1, no program is given, and a path that does not exist, which
// RunningStarter reports as nullopt. Each must show the failure text and keep the window open with
// the body unchanged.
TEST_F(Feedback, AFailingOrMissingMailProgramKeepsTheWindowAndItsText) {
  SetStatus(1);
  for (std::optional<std::string> program : {std::optional<std::string>(script), std::optional<std::string>(),
                                             std::optional<std::string>(tmp.str() + "/nowhere/xdg-email")}) {
    ScriptedSinkScope s;
    auto f = Window(program);
    f->show();
    f->btnSendClick();
    ASSERT_EQ(s.sink.shown.size(), 1u);
    EXPECT_EQ(s.sink.shown[0].text, QString::fromUtf8(kMailFailedText));
    EXPECT_TRUE(f->isVisible());
    EXPECT_EQ(f->memBody->toPlainText(), QStringLiteral("Linia 1\nLinia 2"));
  }
  RemoveNotedFiles();
}

// The copied text is subject, body and system lines, one per line. The cleared subject leaves an
// empty first line, and unchecking system information drops its lines.
TEST_F(Feedback, CopyingPutsSubjectMessageAndSystemLines) {
  auto f = Window(script);
  f->edtSubject->clear();
  f->btnCopyClick();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "\nLinia 1\nLinia 2\nSystem: test\nProgram: Kestrin\n");
  f->chbSysInfo->setChecked(false);
  f->btnCopyClick();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "\nLinia 1\nLinia 2\n");
}

// The host name and USER are checked only when longer than two characters, so a short value
// matching by chance elsewhere in the text cannot fail the test.
TEST(ConsoleFeedback, SystemInformationNamesNoHostOrAccount) {
  const std::string text = SystemInfoText(GatherSystemFacts("offscreen", qVersion()));
  char host[256] = {};
  // Passing size - 1 keeps the zeroed last byte as a terminator even if the name is truncated.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const char* user = std::getenv("USER");
  if (std::string(host).size() > 2) {
    EXPECT_EQ(text.find(host), std::string::npos) << text;
  }
  if (user && std::string(user).size() > 2) {
    EXPECT_EQ(text.find(user), std::string::npos) << text;
  }
  EXPECT_NE(text.find("Kestrin " + ProductVersion()), std::string::npos);
  EXPECT_NE(text.find(qVersion()), std::string::npos);
}

// Relative entries and missing folders are skipped, and the first folder holding the program wins.
// An empty PATH finds nothing. This assumes /bin/sh exists.
TEST(ConsoleFeedback, FindOnPathTakesTheFirstExecutableOfAbsoluteFolders) {
  EXPECT_EQ(FindOnPath("sh", "relative:/nonexistent:/bin:/usr/bin"), std::optional<std::string>("/bin/sh"));
  EXPECT_EQ(FindOnPath("no-such-program-here", "/bin:/usr/bin"), std::nullopt);
  EXPECT_EQ(FindOnPath("sh", ""), std::nullopt);
}

// ---------------------------------------------------------------- about

TEST_F(MainInstall, AboutShowsTheUpdateDateOrBrakAndThePartnerOnlyForAPicture) {
  // A zero update date prints the word brak instead of a date.
  EXPECT_EQ(AboutDetailsText("2.0.0", 0), "Wersja: 2.0.0 \r\nOstatnia aktualizacja: brak\r\n\r\n");
  EXPECT_EQ(AboutDetailsText("2.0.0", 45306.75), "Wersja: 2.0.0 \r\nOstatnia aktualizacja: 15.01.2024\r\n\r\n");
  WriteIni("[Config]\nUpdateLastDate=45306\n");
  const std::string app = tmp.str() + "/app/";
  makeDirs(app);
  struct Case {
    const char* what;
    int content; // 0 none, 1 picture, 2 not a picture
  } cases[] = {{"no file", 0}, {"a picture", 1}, {"not a picture", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(app + "enhgr.dll");
    // Case 1 saves a real PNG under the name enhgr.dll. Case 2 writes text that cannot be read as
    // an image. The partner label must appear only in case 1, and only the close button is shown
    // in every case.
    if (c.content == 1) {
      QImage img(20, 10, QImage::Format_RGB32);
      img.fill(Qt::red);
      ASSERT_TRUE(img.save(QString::fromStdString(app + "enhgr.dll"), "PNG"));
    } else if (c.content == 2) {
      std::ofstream(app + "enhgr.dll") << "MZ not a picture";
    }
    TfrmAboutProgram f(ini, app);
    f.show();
    EXPECT_TRUE(f.lblDetails->text().contains(QStringLiteral("Ostatnia aktualizacja: 15.01.2024")));
    EXPECT_EQ(f.lblPartner->isVisible(), c.content == 1);
    EXPECT_TRUE(f.btnClose->isVisible());
    EXPECT_FALSE(f.btnOk->isVisible());
    EXPECT_FALSE(f.btnCancel->isVisible());
  }
}
