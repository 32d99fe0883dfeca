// "Opcje programu" and its two small dialogs (one address, one application
// rule): the decisions through the plain functions, the forms offscreen with a
// scripted service, a recording tray and the engine stand-in.
#include "QtOffscreen.h"
#include "ScriptedSink.h"
#include "ConsoleFixture.h"

#include "Common/BWShareMem.h"
#include "Common/uKsCommon.h"
#include "Common/uTrayMessage.h"
#include "Common/uUser2.h"
#include "console/uEntryPoints.h"
#include "console/uOptionsLogic.h"
#include "console/udMain.h"
#include "console/ufAppControlDlg.h"
#include "console/ufOptions.h"
#include "console/ufUrlAdd.h"
#include "platform/FileUtil.h"
#include "platform/Ipc.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace fs = std::filesystem;
using namespace ks;
using namespace ks::console;

using kstest::ScriptedSinkScope;

namespace {

// Evaluated once during static initialisation, before any test runs; the variable itself is never
// read, hence maybe_unused.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_options");

class RecordingTray : public TTrayPurger {
public:
  void Purge(const std::string& url) override { purged.push_back(url); }
  std::vector<std::string> purged;
};

// A file that cannot be read gives an empty string, so a missing file and an empty one compare the
// same here.
std::string slurp(const std::string& path) { return readWholeFile(path).value_or(""); }

// ---------------------------------------------------------------- plain rules

TEST(OptionsRules, OpeningAnAddressAddsWwwOnlyWithoutWwwOrHttp) {
  struct Case {
    const char* row;
    const char* opened;
  } cases[] = {
      {"Szkola.pl", "www.Szkola.pl"},
      {"WWW.x.pl", "WWW.x.pl"},
      {"HTTP://x.pl", "HTTP://x.pl"},
      {"httpbin.org", "httpbin.org"}, // starts with "http": used as it is
      {"ww.pl", "www.ww.pl"},
  };
  // SCOPED_TRACE names the failing row in the report, since every row runs through the same two
  // assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(UserSiteAddress(c.row), c.opened);
  }
}

// Parsing trims spaces (" 81 " gives 81). Empty text, "80a" and a lone "-" give -1. "-3" parses as
// -3, but ProxyPortText shows every negative port as an empty field, so -1 and -3 both appear
// blank.
TEST(OptionsRules, ProxyPortIsAWholeNumberOrMinusOne) {
  struct Case {
    const char* text;
    int32_t port;
    const char* shown;
  } cases[] = {
      {"", -1, ""}, {"8080", 8080, "8080"}, {"-3", -3, ""}, {"80a", -1, ""}, {" 81 ", 81, "81"}, {"-", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ProxyPortFromText(c.text), c.port);
    EXPECT_EQ(ProxyPortText(c.port), c.shown);
  }
}

TEST(OptionsRules, FreeSpaceTextSwitchesUnitsAt1024) {
  struct Case {
    uint64_t kb;
    const char* text;
  } cases[] = {
      {1023, "Wolnego miejsca na dysku: 1023 KB"},
      {1024, "Wolnego miejsca na dysku: 1,0 MB"},
      {1536, "Wolnego miejsca na dysku: 1,5 MB"},
      {1024 * 1024 - 1, "Wolnego miejsca na dysku: 1024,0 MB"},
      {1024 * 1024, "Wolnego miejsca na dysku: 1,0  GB"},
      {5ull * 1024 * 1024 + 300 * 1024, "Wolnego miejsca na dysku: 5,3  GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kb);
    EXPECT_EQ(FreeSpaceText(c.kb), c.text);
  }
}

TEST(OptionsRules, ScreenshotEstimateAndPreview) {
  auto e = EstimateScreenshots(100, 1024, 768, 100, 5);
  EXPECT_NEAR(e.KbPerShot, 92.16, 1e-9);
  EXPECT_EQ(e.Count, 1111);
  EXPECT_EQ(e.Hours, 93);
  EXPECT_EQ(KeepHoursText(93), "Przy wybranych ustawieniach, program zachowa zrzuty ekranu z ostatnich <b>93 godzin");
  // A quarter of the area at half the sides; each side rounded.
  EXPECT_EQ(AreaPercentText(50), "25% wielkości ekranu");
  // 0.75 squared is 56.25%, shown rounded down to 56.
  EXPECT_EQ(AreaPercentText(75), "56% wielkości ekranu");
  // 799/2 = 399.5 and 751/2 = 375.5; both round up to 400 and 376, so each half side rounds half
  // up.
  EXPECT_EQ(PreviewSize(50), QSize(400, 376));
  EXPECT_EQ(PreviewSize(100), QSize(799, 751));
  // No screen: no division by zero.
  EXPECT_EQ(EstimateScreenshots(100, 0, 0, 100, 5).Hours, 0);
}

// A zero date means no update was ever recorded and shows "brak". Otherwise only the day part is
// printed as dd.mm.yyyy, and the 0.5 of a day is dropped.
TEST(OptionsRules, LastUpdateDate) {
  EXPECT_EQ(LastUpdateText(0), "Data ostatniej aktualizacji programu: brak");
  EXPECT_EQ(LastUpdateText(dayNumber(2024, 3, 7) + 0.5), "Data ostatniej aktualizacji programu: 07.03.2024");
}

// Gives the tests a temporary folder (tmp) and the database path db(); the list files below are
// written and read there.
class OptionsFiles : public kstest::InstallFixture {};

TEST_F(OptionsFiles, FreeSpaceOfAFolderNotYetMadeIsThatOfItsParent) {
  // None of the three folder levels below tmp exist, yet a positive value still comes back.
  auto missing = FreeSpaceKb(tmp.str() + "/nie/ma/jeszcze");
  ASSERT_TRUE(missing.has_value());
  EXPECT_GT(*missing, 0u);
}

TEST_F(OptionsFiles, AParentsRowSurvivesAWriteAndARead) {
  // Leading and trailing spaces, tabs, CR and LF are removed and the ASCII letters are lowered,
  // before the address is stored or compared.
  EXPECT_EQ(NormalMemAddress(" \tSzkoła.PL/A\r\n "), "szkoła.pl/a");
  std::vector<TMemEntry> allowed{NewMemEntry("Szkola.PL", false, 'P')};
  std::vector<TMemEntry> denied{NewMemEntry("ZLE.pl/Strona", true, 'H')};
  EXPECT_EQ(allowed[0].Category, " ");
  WriteMemList(db() + "allow.mem", allowed, kAllowUrlMax);
  WriteMemList(db() + "deny.mem", denied, kDenyUrlMax);
  auto a = ReadMemList(db() + "allow.mem", kAllowUrlMax);
  auto d = ReadMemList(db() + "deny.mem", kDenyUrlMax);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Url, "szkola.pl");
  EXPECT_EQ(a[0].Category, " ");
  EXPECT_EQ(a[0].IsSend, "0");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Url, "zle.pl/strona");
  EXPECT_EQ(d[0].Category, "H");
  EXPECT_EQ(d[0].IsSend, "0");
  // A row read with no category at all is written with the blank.
  EXPECT_EQ(FormatMemList({{"a.pl", "", "1"}}, kAllowUrlMax), "a.pl\t \t1\t\r\n");
}

TEST_F(OptionsFiles, TheTrayOfTheSessionGetsCommand3WithTheAddress) {
  const SessionId sid = 7;
  // Session 7's channels must exist for the current user and group before a server can listen on
  // its tray channel.
  ASSERT_TRUE(prepareSessionChannels(sid, ::geteuid(), ::getegid()));
  std::mutex m;
  std::vector<std::string> got;
  // The server uses the same message size and session-derived channel name as TSessionTrayPurger,
  // so the purger's messages reach it.
  auto srv = std::make_unique<TBWShareMemServer>(kTrayMessageSize, TrayChannelName(sid), sid);
  // Records each message as "<code byte> <text>". The text starts at kTrayDataOffset and is
  // decoded from CP1250, so "zła.pl" coming back intact proves that Purge encodes it that way.
  srv->OnDataArrived = [&](TBWShareMemServer&, uint8_t* d, uint32_t size) {
    // The callback runs on the server thread, while `got` is read on the test thread after the
    // block closes.
    std::lock_guard lock(m);
    EXPECT_EQ(size, kTrayMessageSize);
    got.push_back(std::to_string(d[0]) + " " + cp1250ToUtf8(reinterpret_cast<const char*>(d + kTrayDataOffset)));
    PutU32(d, 4, 1);
  };
  {
    // The thread owns the server. Leaving the block destroys it, along with the probe, before
    // `got` is checked.
    TBWShareMemThread thread(std::move(srv));
    thread.Resume();
    TBWShareMemClient probe(kTrayMessageSize, TrayChannelName(sid), sid);
    // Without waiting for the server to run, the first purge could be sent before anyone listens.
    ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); }));
    TSessionTrayPurger(sid).Purge("zła.pl");
    // An address longer than the message is cut and keeps its final zero.
    TSessionTrayPurger(sid).Purge(std::string(600, 'x'));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "3 zła.pl");
  // 600 characters are cut to the data area minus one byte, so the terminating zero still fits in
  // the message.
  EXPECT_EQ(got[1], "3 " + std::string(kTrayMessageSize - kTrayDataOffset - 1, 'x'));
  // No tray, no session: no error and no wait.
  TSessionTrayPurger(8).Purge("a.pl");
  TSessionTrayPurger(std::nullopt).Purge("a.pl");
}

TEST_F(OptionsFiles, KsctlSitesKeepsTheDialogsRules) {
  auto ksctl = [&](const std::vector<std::string>& args) {
    // Runs the built ksctl against the fixture's root with no standard input, returning exit code
    // and both output streams.
    return kstest::runProgram(kstest::binDir() + "/ksctl", args, {}, {"KESTRIN_ROOT=" + root.string()});
  };
  // Exit codes seen here: 0 on success; 2 for usage errors (a category on the allow list, an
  // unknown category "Q", an unknown list "list"); 1 for an address that is rejected or, on
  // removal, not found. Removal matches regardless of case, as "USUN.pl" shows.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"sites", "add", "deny", "Gry.PL/Strona", "H"}, 0},
      {{"sites", "add", "deny", "czat.pl"}, 0}, // the first category by default
      {{"sites", "add", "deny", "usun.pl", "V"}, 0},
      {{"sites", "add", "allow", " Szkola.PL "}, 0},
      {{"sites", "add", "allow", "x.pl", "P"}, 2}, // an allowed address takes no category
      {{"sites", "add", "deny", "x.pl", "Q"}, 2},
      {{"sites", "add", "deny", "a.pl\tb"}, 1}, // a TAB, CR or LF would break the line
      {{"sites", "add", "deny", "a.pl\nP\t0"}, 1},
      {{"sites", "add", "deny", "a.pl\r"}, 1},
      {{"sites", "add", "deny", "   "}, 1},
      {{"sites", "add", "list", "x.pl"}, 2},
      {{"sites", "remove", "deny", "USUN.pl"}, 0},
      {{"sites", "remove", "deny", "nie-ma.pl"}, 1},
  };
  for (const auto& c : cases) {
    // Every row has at least four arguments, so args[2] and args[3] always exist.
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    auto r = ksctl(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  }
  // Rows come out in the order they were added, with usun.pl gone and czat.pl given the default
  // "P". Output lines end in LF only, without the trailing TAB and CR the file rows have.
  EXPECT_EQ(ksctl({"sites", "list", "deny"}).out, "gry.pl/strona\tH\t0\nczat.pl\tP\t0\n");
  EXPECT_EQ(ksctl({"sites", "list", "allow"}).out, "szkola.pl\t \t0\n");
}

// ---------------------------------------------------------------- the dialog

class Options : public ConsoleInstall {
protected:
  // Creates a parent "tata" with password "sekret", an ini with only FirstRun=0, and a TdmMain
  // over the loaded users. The credentials are set as after a normal login, so OK can send
  // commands in the parent's name.
  void SetUp() override {
    ConsoleInstall::SetUp();
    ini = tmp.str() + "/Kestrin.ini";
    MakeFamily("tata", "sekret", "");
    std::ofstream(ini) << "[Config]\nFirstRun=0\n";
    users = std::make_unique<TKsUserFile>(db() + "users.dat", false);
    ASSERT_TRUE(users->LoadAll());
    dm = std::make_unique<TdmMain>(*users, starter, sender, "/k/", ini);
    dm->Credentials().Set("tata", "sekret");
  }
  // The form is built on *dm and dm on *users, so they are destroyed in the reverse order of
  // construction.
  void TearDown() override {
    form.reset();
    dm.reset();
    users.reset();
    ConsoleInstall::TearDown();
  }
  // AskUrl and AskAppRule log each question in `asked` and answer from the front of their queues.
  // An empty queue answers false, as if the small dialog had been cancelled. The screen is always
  // 1024x768, which the screenshot estimates rely on.
  TOptionsServices Services() {
    TOptionsServices s;
    s.Tray = &tray;
    s.EnginePath = kstest::binDir() + "/libksengine.so";
    s.ScreenSize = [] { return QSize(1024, 768); };
    s.AskUrl = [this](QWidget*, bool block, QString& address, char& category) {
      // The offered address is logged as given, before any answer replaces it, so "block Zle.pl"
      // shows what the dialog passed in.
      asked.push_back((block ? "block " : "allow ") + address.toStdString());
      if (urlAnswers.empty()) return false;
      address = QString::fromStdString(urlAnswers.front().first);
      category = urlAnswers.front().second;
      urlAnswers.erase(urlAnswers.begin());
      return true;
    };
    s.AskAppRule = [this](QWidget*, TAppRule& r) {
      asked.push_back("app " + std::to_string(r.Class) + " " + r.Path);
      if (appAnswers.empty()) return false;
      r = appAnswers.front();
      appAnswers.erase(appAnswers.begin());
      return true;
    };
    return s;
  }
  void Open(TOptionsServices s) {
    form = std::make_unique<TfrmOptions>(*dm, std::move(s));
    // A form that fails PrepareShow ends the test, since nothing after it could be checked.
    ASSERT_TRUE(form->PrepareShow());
  }
  void Open() { Open(Services()); }
  // OK pressed; true when the dialog ended with OK.
  bool PressOk() {
    form->setResult(0);
    form->btnOk->click();
    return form->result() == QDialog::Accepted;
  }
  // Counts the recorded commands with the given code; the dialog tests use it to check that a
  // command went out once, or never.
  size_t Sent(uint8_t code) const {
    size_t n = 0;
    for (const auto& m : sender.sent) n += m.Code() == code;
    return n;
  }

  std::string ini;
  kstest::RecordingStarter starter;
  kstest::FakeSender sender;
  RecordingTray tray;
  std::unique_ptr<TKsUserFile> users;
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TfrmOptions> form;
  // Queue of (address, category) answers, consumed front first, one per AskUrl call.
  std::vector<std::pair<std::string, char>> urlAnswers;
  std::vector<TAppRule> appAnswers;
  // Every question the dialog asked, in order, as "block …", "allow …" or "app <class> <path>".
  std::vector<std::string> asked;
};

TEST_F(Options, PagesInOrderWithTheirNames) {
  Open();
  std::vector<std::string> pages;
  for (int i = 0; i < form->pgMain->count(); ++i)
    pages.push_back(form->pgMain->widget(i)->objectName().toStdString() + "|" +
                    form->pgMain->tabText(i).toStdString());
  // The expected order of pages, with their object names and tab texts exactly as the form sets
  // them, including the padded "Hasło" tab and the page named "kkk".
  EXPECT_EQ(pages, (std::vector<std::string>{"tsAktualization|Aktualizacja", "tsUserPages|Strony użytkownika",
                                             "tsPassword|    Hasło    ", "tsProxy|Serwer Proxy",
                                             "tsScreenShots|Zrzuty ekranu", "kkk|Zaawansowane"}));
  EXPECT_EQ(form->pgMain->currentWidget(), form->tsAktualization);
  EXPECT_TRUE(form->SelectPage("tsScreenShots"));
  EXPECT_EQ(form->pgMain->currentWidget(), form->tsScreenShots);
  EXPECT_FALSE(form->SelectPage("tsNieMa"));
  // Every named button, line edit or item view must carry an accessible name. Children that Qt
  // creates itself are named "qt_…" and are skipped.
  for (QWidget* w : form->findChildren<QWidget*>())
    if (!w->objectName().isEmpty() && !w->objectName().startsWith(QStringLiteral("qt_")) &&
        (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractItemView*>(w))) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
  // The ini has no update date, so the label shows "brak".
  EXPECT_EQ(form->lblLastUpdate->text().toStdString(), "Data ostatniej aktualizacji programu: brak");
}

TEST_F(Options, AddedForbiddenSiteIsCompiledAndTheServiceTold) {
  std::ofstream(db() + "allow.mem") << "szkola.pl\t \t0\t\r\n";
  Open();
  urlAnswers = {{"  Zle.PL/Strona ", 'H'}};
  // List 1 is the forbidden one, so the question is asked in block mode. The answer's spaces and
  // capitals are normalised before storing.
  ASSERT_TRUE(form->AddAddress(1, QStringLiteral("Zle.pl")));
  EXPECT_EQ(asked, (std::vector<std::string>{"block Zle.pl"}));
  ASSERT_EQ(form->Lists().Denied.size(), 1u);
  EXPECT_EQ(form->Lists().Denied[0].Url, "zle.pl/strona");
  EXPECT_EQ(form->Lists().Denied[0].Category, "H");
  EXPECT_EQ(form->Lists().Denied[0].IsSend, "0");
  EXPECT_EQ(form->memUrlDeny->data(form->memUrlDeny->index(0, 1), Qt::DisplayRole).toString().toStdString(),
            CategoryName("H"));
  // The tray is purged as soon as the address is added, before OK is pressed.
  EXPECT_EQ(tray.purged, (std::vector<std::string>{"zle.pl/strona"}));
  ScriptedSinkScope s;
  EXPECT_TRUE(PressOk());
  EXPECT_TRUE(s.texts().empty());
  EXPECT_EQ(slurp(db() + "deny.mem"), "zle.pl/strona\tH\t0\t\r\n");
  EXPECT_EQ(slurp(db() + "allow.mem"), "szkola.pl\t \t0\t\r\n");
  // The host-only allowed entry and the forbidden one with a path.
  TSecUrlManager m(db() + "uurls.dat.upd");
  ASSERT_TRUE(m.Open());
  std::multiset<int> attrs;
  for (int32_t i = 0; i < m.GetRecCount(); ++i) {
    TUrlRecord r;
    ASSERT_TRUE(m.ReadItem(i, r));
    attrs.insert(r.Attributes);
  }
  EXPECT_EQ(attrs, (std::multiset<int>{18, 64, 36}));
  // Exactly one replace command, carrying the parent's name and password from the credentials set
  // in SetUp.
  ASSERT_EQ(Sent(scReplaceUserUrls), 1u);
  EXPECT_EQ(sender.sent.back().NameBytes(), "tata");
  EXPECT_EQ(sender.sent.back().PasswordBytes(), "sekret");
}

TEST_F(Options, WithoutTheEngineTheListsAreSavedAndNothingElse) {
  auto s = Services();
  s.EnginePath = tmp.str() + "/brak.so";
  Open(std::move(s));
  urlAnswers = {{"Dobra.pl", ' '}};
  // An empty offered address is passed through as is, hence "allow " with nothing after it.
  ASSERT_TRUE(form->AddAddress(0, QString()));
  EXPECT_EQ(asked, (std::vector<std::string>{"allow "}));
  ScriptedSinkScope sink;
  EXPECT_TRUE(PressOk());
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{kEngineLoadError}));
  EXPECT_EQ(sink.sink.shown[0].kind, ksui::TMsgKind::Warning);
  EXPECT_EQ(slurp(db() + "allow.mem"), "dobra.pl\t \t0\t\r\n");
  // Both lists are written even though only the allowed one changed. Without the engine, no
  // compiled file is made and no command is sent.
  EXPECT_TRUE(fs::exists(db() + "deny.mem"));
  EXPECT_FALSE(fs::exists(db() + "uurls.dat.upd"));
  EXPECT_EQ(Sent(scReplaceUserUrls), 0u);
}

// A refusal (answer 0) and a failed send show the same message. Without credentials, as after an
// emergency login, nothing is sent and a new password is asked for. OK still closes the dialog in
// every case.
TEST_F(Options, ARefusedOrLostCommand9IsToldAndNoPasswordSendsNothing) {
  struct Case {
    const char* what;
    bool failAll;
    int32_t answer;
    bool credentials;
    const char* message; // nullptr: none
    size_t sent;
  } cases[] = {
      {"accepted", false, 1, true, nullptr, 1},
      {"refused", false, 0, true, kListRefusedText, 1},
      {"no service", true, 1, true, kListRefusedText, 1},
      {"after an emergency login", false, 1, false, kNeedNewPasswordText, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sender keeps state between cases, so its log, failure switch and answers are reset each
    // time.
    sender.sent.clear();
    sender.failAll = c.failAll;
    sender.answers = {c.answer};
    if (c.credentials)
      dm->Credentials().Set("tata", "sekret");
    else
      dm->Credentials().Clear();
    Open();
    urlAnswers = {{"zle.pl", 'P'}};
    ASSERT_TRUE(form->AddAddress(1, QString()));
    ScriptedSinkScope sink;
    EXPECT_TRUE(PressOk());
    EXPECT_EQ(sink.texts(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_EQ(Sent(scReplaceUserUrls), c.sent);
    // The form is destroyed so that the next case's Open builds a fresh one over the files left
    // behind.
    form.reset();
  }
}

TEST_F(Options, DeleteAsksAndCancelAfterAnAddWritesNothing) {
  std::ofstream(db() + "deny.mem") << "a.pl\tP\t1\t\r\nb.pl\tV\t0\t\r\n";
  Open();
  ScriptedSinkScope sink;
  // Selecting row 1 moves sbUrlDeny to 1, so the control follows the grid's selection.
  form->grdUrlDeny->selectRow(1);
  EXPECT_EQ(form->sbUrlDeny->value(), 1);
  // The first question is answered No and the second Yes, so the first delete must change nothing.
  sink.sink.answers = {ksui::TMsgAnswer::No, ksui::TMsgAnswer::Yes};
  form->DeleteAddress(1);
  EXPECT_EQ(form->Lists().Denied.size(), 2u);
  EXPECT_TRUE(tray.purged.empty());
  form->DeleteAddress(1);
  ASSERT_EQ(form->Lists().Denied.size(), 1u);
  EXPECT_EQ(form->Lists().Denied[0].Url, "a.pl");
  EXPECT_EQ(tray.purged, (std::vector<std::string>{"b.pl"}));
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{kDeleteAddressText, kDeleteAddressText}));
  EXPECT_EQ(sink.sink.shown[0].buttons, ksui::TMsgButtons::YesNo);
  // An empty list asks nothing.
  form->DeleteAddress(0);
  EXPECT_EQ(sink.sink.shown.size(), 2u);
  urlAnswers = {{"c.pl", 'P'}};
  // The add and the earlier delete live only in the form; rejecting it must leave the file, the
  // compiled list and the service untouched.
  form->AddAddress(1, QString());
  form->reject();
  form.reset();
  EXPECT_EQ(slurp(db() + "deny.mem"), "a.pl\tP\t1\t\r\nb.pl\tV\t0\t\r\n");
  EXPECT_FALSE(fs::exists(db() + "uurls.dat.upd"));
  EXPECT_EQ(Sent(scReplaceUserUrls), 0u);
}

TEST_F(Options, OpeningARowUsesTheOpenRuleAndTheForbiddenFlag) {
  std::ofstream(db() + "deny.mem") << "zle.pl\tP\t1\t\r\n";
  std::ofstream(db() + "allow.mem") << "http://szkola.pl\t \t1\t\r\n";
  Open();
  form->grdUrlDeny->selectRow(0);
  form->OpenAddress(1);
  // The forbidden list asks whether the parent is logged in (command 5) first.
  EXPECT_EQ(Sent(scIsParent), 1u);
  form->grdUrlAllow->selectRow(0);
  form->OpenAddress(0);
  EXPECT_EQ(Sent(scIsParent), 1u);
  ASSERT_EQ(starter.calls.size(), 2u);
  EXPECT_NE(starter.calls[0].find("www.zle.pl"), std::string::npos) << starter.calls[0];
  EXPECT_NE(starter.calls[1].find("http://szkola.pl"), std::string::npos) << starter.calls[1];
}

TEST_F(Options, PasswordRulesAndTheNextLoginUsesTheNewOne) {
  struct Case {
    const char* first;
    const char* second;
    TPasswordChange result;
    const char* message;
  } cases[] = {
      {"  ", "  ", TPasswordChange::Empty, kPasswordEmptyText},
      {"abcd", "abcd", TPasswordChange::TooShort, kPasswordShortText},
      {"abcde", "abcdf", TPasswordChange::Different, kPasswordDifferText},
      {"aaaaa", " aaaaa ", TPasswordChange::Changed, kPasswordChangedText},
  };
  dm->Credentials().Clear(); // as after an emergency login
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ScriptedSinkScope sink;
    EXPECT_EQ(ChangeParentPassword(*users, dm->Credentials(), sender, sink.sink, c.first, c.second), c.result);
    EXPECT_EQ(sink.texts(), std::vector<std::string>{c.message});
    // Only a successful change is shown as information; every refusal is a warning.
    EXPECT_EQ(sink.sink.shown[0].kind,
              c.result == TPasswordChange::Changed ? ksui::TMsgKind::Information : ksui::TMsgKind::Warning);
  }
  // One reload command in all four cases: only the successful change sends it.
  EXPECT_EQ(Sent(scReload), 1u);
  EXPECT_TRUE(dm->Credentials().Has());
  EXPECT_EQ(dm->Credentials().Password(), "aaaaa");
  // Loading the user file afresh proves the new password was saved and the old one no longer
  // works.
  TKsUserFile again(db() + "users.dat", false);
  ASSERT_TRUE(again.LoadAll());
  EXPECT_TRUE(again.GetParent()->CheckPassword("aaaaa"));
  EXPECT_FALSE(again.GetParent()->CheckPassword("sekret"));

  // Through the page: different texts empty both fields; typing goes lower case.
  Open();
  ScriptedSinkScope sink;
  // Typed capitals come out lower case. The second field is set directly, so the two texts differ
  // only in their last letter.
  QTest::keyClicks(form->edtPassword1, QStringLiteral("ABCDEF"));
  EXPECT_EQ(form->edtPassword1->text(), QStringLiteral("abcdef"));
  form->edtPassword2->setText(QStringLiteral("abcdeg"));
  form->btnChangePassword->click();
  EXPECT_TRUE(form->edtPassword1->text().isEmpty());
  EXPECT_TRUE(form->edtPassword2->text().isEmpty());
  EXPECT_EQ(form->edtPassword1->maxLength(), 31);
}

TEST_F(Options, SettingsRoundTripAndAKeyWrittenMeanwhileSurvives) {
  std::ofstream(ini) << "[Config]\nFirstRun=0\nProxyPort=-1\nScrshotFrequency=7\nAutoTimeControl=0\n";
  Open();
  EXPECT_FALSE(form->chbAutoTimeControl->isChecked());
  EXPECT_EQ(form->spnFrequency->value(), 7);
  EXPECT_EQ(form->fraProxySettings->edtPort->text(), QString());
  // Another program writes its own keys while the dialog is open.
  {
    TKsHmSettings other(ini, std::chrono::system_clock::now());
    other.EmailRaportLastDate = 45000;
    other.UpdateLastDate = 45001.5;
    other.SaveProperty("EmailRaportLastDate");
    other.SaveProperty("UpdateLastDate");
  }
  form->fraProxySettings->gbProxy->setChecked(true);
  form->fraProxySettings->edtServer->setText(QStringLiteral("proxy.dom"));
  // The spaces around the port are trimmed, as in ProxyPortFromText.
  form->fraProxySettings->edtPort->setText(QStringLiteral(" 81 "));
  form->fraProxySettings->edtPassword->setText(QStringLiteral("tajne-proxy"));
  form->chbAutoTimeControl->setChecked(true);
  form->spnHDSize->setValue(250);
  EXPECT_TRUE(PressOk());
  TKsHmSettings after(ini, std::chrono::system_clock::now());
  EXPECT_EQ(after.EmailRaportLastDate, 45000);
  EXPECT_DOUBLE_EQ(after.UpdateLastDate, 45001.5);
  EXPECT_TRUE(after.ProxyEnabled);
  EXPECT_EQ(after.ProxyServer, "proxy.dom");
  EXPECT_EQ(after.ProxyPort, 81);
  EXPECT_EQ(after.ProxyPassword, "tajne-proxy");
  EXPECT_EQ(slurp(ini).find("tajne-proxy"), std::string::npos);
  EXPECT_TRUE(after.AutoTimeControl);
  EXPECT_EQ(after.ScrshotHDSize, 250);
  // Nothing else was written: no lists, no service command.
  EXPECT_FALSE(fs::exists(db() + "deny.mem"));
  EXPECT_FALSE(fs::exists(db() + "app.dat"));
  EXPECT_TRUE(sender.sent.empty());
}

TEST_F(Options, AnUnwritableListKeepsTheDialogOpenWithItsRows) {
  Open();
  urlAnswers = {{"zle.pl", 'P'}};
  ASSERT_TRUE(form->AddAddress(1, QString()));
  // A folder in the file's place makes every write of deny.mem fail.
  fs::create_directory(db() + "deny.mem"); // a folder where the file goes: no write succeeds
  ScriptedSinkScope sink;
  // After a failed write, OK keeps the dialog open. It shows one error naming the path, keeps the
  // added row and sends nothing.
  EXPECT_FALSE(PressOk());
  ASSERT_EQ(sink.sink.shown.size(), 1u);
  EXPECT_EQ(sink.sink.shown[0].kind, ksui::TMsgKind::Error);
  EXPECT_EQ(sink.texts()[0].rfind("Nie można zapisać pliku " + db() + "deny.mem", 0), 0u) << sink.texts()[0];
  EXPECT_EQ(form->memUrlDeny->rowCount(), 1);
  EXPECT_EQ(Sent(scReplaceUserUrls), 0u);
  fs::remove(db() + "deny.mem");
  // Once the folder is gone, the same form saves on the next OK.
  EXPECT_TRUE(PressOk());
  EXPECT_EQ(slurp(db() + "deny.mem"), "zle.pl\tP\t0\t\r\n");
}

TEST_F(Options, ScreenshotPageShowsFreeSpaceAndTheEstimate) {
  std::ofstream(ini) << "[Config]\nScrshotFrequency=5\nScrshotHDSize=100\nScrshotPicSize=100\n";
  Open();
  EXPECT_NE(form->lblEstimate->Caption().indexOf(QStringLiteral("<b>93 godzin")), -1)
      << form->lblEstimate->Caption().toStdString();
  EXPECT_EQ(form->lblPicPercent->text(), QStringLiteral("100% wielkości ekranu"));
  // Free space is measured only when the screenshot page is shown, so the label starts empty.
  EXPECT_TRUE(form->lblFreeSpace->text().isEmpty());
  form->SelectPage(QStringLiteral("tsScreenShots"));
  EXPECT_TRUE(form->lblFreeSpace->text().startsWith(QStringLiteral("Wolnego miejsca na dysku: ")));
  // A change starts the timer; it computes once and stops.
  form->tbPicSize->setValue(50);
  EXPECT_EQ(form->lblPicPercent->text(), QStringLiteral("25% wielkości ekranu"));
  EXPECT_EQ(form->imgPreview->pixmap().size(), PreviewSize(50) / 4);
  // The estimate waits for a timer that fires once and stops; the loop below processes events
  // until it has.
  EXPECT_TRUE(form->timCalc->isActive());
  ASSERT_TRUE(kstest::waitUntil([&] {
    QCoreApplication::processEvents();
    return !form->timCalc->isActive();
  }));
  EXPECT_NE(form->lblEstimate->Caption().indexOf(QStringLiteral("<b>370 godzin")), -1)
      << form->lblEstimate->Caption().toStdString();
}

TEST_F(Options, ApplicationRulesRoundTripWithoutUnreadableLines) {
  {
    std::vector<TAppRule> rules{{0, "/usr/bin/firefox"}, {1, "*/gra*"}, {2, "/opt/szkola/app"}};
    WriteAppList(db() + "app.dat", rules, std::chrono::system_clock::now());
    // A line whose state cannot be read.
    TKsStringFile f(db() + "app.dat");
    ASSERT_TRUE(f.OpenReadOnly());
    std::string text = f.ReadText();
    f.Close();
    ASSERT_TRUE(TKsStringFile(db() + "app.dat").WriteText(1, 0, "", text + "zz/usr/bin/zly\n", 45000));
  }
  Open();
  // The unreadable line is dropped, leaving the three written rules.
  EXPECT_EQ(form->memAppsToControl->rowCount(), 3);
  EXPECT_EQ(form->memAppsToControl->data(form->memAppsToControl->index(1, 1), Qt::DisplayRole).toString(),
            QStringLiteral("blokuj zawsze"));
  // The switch enables the list and its buttons; edit and delete need rows.
  form->chbAppInternetControl->setChecked(false);
  EXPECT_FALSE(form->btnAppAdd->isEnabled());
  EXPECT_FALSE(form->grdApps->isEnabled());
  form->chbAppInternetControl->setChecked(true);
  EXPECT_TRUE(form->btnAppEdit->isEnabled());
  // The edit of row 0 is answered with class 1 and the add with class 2.
  appAnswers = {{1, "/usr/bin/firefox"}, {2, "/usr/bin/nowa"}};
  form->grdApps->selectRow(0);
  form->btnAppEdit->click();
  form->btnAppAdd->click();
  form->grdApps->selectRow(1);
  form->btnAppDelete->click();
  // Edit offers the selected row's rule; add offers class 0 with an empty path.
  EXPECT_EQ(asked, (std::vector<std::string>{"app 0 /usr/bin/firefox", "app 0 "}));
  EXPECT_TRUE(PressOk());
  auto back = ReadAppList(db() + "app.dat");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Class, 1);
  EXPECT_EQ(back[1].Path, "/opt/szkola/app");
  EXPECT_EQ(back[2].Path, "/usr/bin/nowa");
  TKsStringFile f(db() + "app.dat");
  ASSERT_TRUE(f.OpenReadOnly());
  EXPECT_EQ(f.ReadText(), "01/usr/bin/firefox\n02/opt/szkola/app\n02/usr/bin/nowa\n");
  EXPECT_EQ(f.GetVersionText(), "1.0");
  f.Close();
  // With every row gone, edit and delete are off.
  Open();
  // Three deletes empty the list; with no rows left, edit and delete turn off.
  for (int i = 0; i < 3; ++i) form->btnAppDelete->click();
  EXPECT_FALSE(form->btnAppEdit->isEnabled());
  EXPECT_FALSE(form->btnAppDelete->isEnabled());
}

// Runs `act` on the dialog named `name` once it shows (polled, so that it does
// not matter which event loop runs first).
void WhenShown(const char* name, std::function<void(QDialog*)> act) {
  // Polls every 20 ms rather than waiting for a show event, so it works whichever modal loop
  // starts first.
  auto* t = new QTimer;
  t->setInterval(20);
  QObject::connect(t, &QTimer::timeout, [t, name, act] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == name && w->isVisible()) {
        // The timer stops before `act` runs, so `act` may start another WhenShown for the next
        // dialog without this one firing again.
        t->stop();
        t->deleteLater();
        act(static_cast<QDialog*>(w));
        return;
      }
  });
  t->start();
}

TEST_F(Options, EntryPointsOpenOnTheirPageAndOfferTheAddress) {
  std::string page;
  WhenShown("frmOptions", [&](QDialog* d) {
    page = static_cast<TfrmOptions*>(d)->pgMain->currentWidget()->objectName().toStdString();
    d->reject();
  });
  // Rejecting the options makes ShowOptions return false; the page it opened on is recorded first.
  EXPECT_FALSE(MainEntryPoints().ShowOptions(nullptr, QStringLiteral("tsScreenShots")));
  EXPECT_EQ(page, "tsScreenShots");
  // The URL dialog comes first, in block mode with the address; then the options on the parent's sites.
  std::string url, title;
  // The URL dialog shows in block mode with the address lowered, and rejecting it still opens the
  // options, on the parent's sites page.
  WhenShown("frmUrlAdd", [&](QDialog* d) {
    auto* u = static_cast<TfrmUrlAdd*>(d);
    url = u->edtUrl->text().toStdString();
    title = u->windowTitle().toStdString();
    u->reject();
    WhenShown("frmOptions", [&](QDialog* o) {
      page = static_cast<TfrmOptions*>(o)->pgMain->currentWidget()->objectName().toStdString();
      o->reject();
    });
  });
  EXPECT_FALSE(MainEntryPoints().AddUserSite(nullptr, QStringLiteral("Gry.Example"), 1));
  EXPECT_EQ(url, "gry.example");
  EXPECT_EQ(title, "Ograniczenie dostępu ");
  EXPECT_EQ(page, "tsUserPages");
}

// ---------------------------------------------------------------- the small dialogs

class SmallDialogs : public ::testing::Test {};

TEST_F(SmallDialogs, UrlDialogInBothModes) {
  ScriptedSinkScope sink;
  {
    // In block mode the category group is shown, the first category is preselected and the offered
    // address is lowered.
    TfrmUrlAdd d(true, QStringLiteral("Gry.PL"), nullptr);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Ograniczenie dostępu "));
    EXPECT_EQ(d.lblUrl->text(), QStringLiteral("Zablokuj dostęp do strony:"));
    EXPECT_FALSE(d.rgCategory->isHidden());
    EXPECT_EQ(d.edtUrl->text(), QStringLiteral("gry.pl"));
    EXPECT_TRUE(d.rbCategory[0]->isChecked());
    std::string captions;
    for (auto* rb : d.rbCategory) captions += rb->text().toStdString() + ",";
    EXPECT_EQ(captions, "pornografia,sekty, satanizm,przemoc,narkotyki,serwery proxy,czaty,komunikatory,");
    // The sixth button, "czaty", is stored as 'H'. Every space, tab, CR and LF is removed from the
    // address, even inside it.
    d.rbCategory[5]->setChecked(true);
    d.edtUrl->setText(QStringLiteral(" \tgry.pl/\tstrona\r\n"));
    d.btnOk->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.Address(), QStringLiteral("gry.pl/strona"));
    EXPECT_EQ(d.Category(), 'H');
  }
  {
    // In allow mode the category group is hidden and the category is always ' '.
    TfrmUrlAdd d(false, QString(), nullptr);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Odblokowanie dostępu"));
    EXPECT_EQ(d.lblUrl->text(), QStringLiteral("Zezwól na dostęp do strony:"));
    EXPECT_TRUE(d.rgCategory->isHidden());
    QTest::keyClicks(d.edtUrl, QStringLiteral("Szkola.PL"));
    EXPECT_EQ(d.edtUrl->text(), QStringLiteral("szkola.pl"));
    d.btnOk->click();
    EXPECT_EQ(d.Address(), QStringLiteral("szkola.pl"));
    EXPECT_EQ(d.Category(), ' ');
  }
  EXPECT_TRUE(sink.sink.shown.empty());
  // A blank address keeps the dialog open and shows one empty-address warning.
  TfrmUrlAdd empty(true, QStringLiteral(" \t "), nullptr);
  empty.setResult(0);
  empty.btnOk->click();
  EXPECT_EQ(empty.result(), 0);
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{kEmptyAddressText}));
  EXPECT_EQ(sink.sink.shown[0].kind, ksui::TMsgKind::Warning);
}

TEST_F(SmallDialogs, AppRuleDialogStatesAndALineFeedInThePath) {
  // An empty chosen row keeps the shown state. Rows 2 and 0 are stored as classes 2 and 0, and an
  // unknown class 7 is shown as "unknown state" and kept.
  struct Case {
    int state;
    const char* shown;
    int chosenRow; // -1: keep
    int stored;
  } cases[] = {
      {0, "kontroluj treść", -1, 0},
      {1, "blokuj zawsze", 2, 2},
      {2, "zezwalaj zawsze", 0, 0},
      {7, "unknown state", -1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    TfrmAppControlDlg d(TAppRule{c.state, "/usr/bin/gra"}, nullptr);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Kontrola dostępu Aplikacji do Internetu"));
    EXPECT_TRUE(d.btnHelp->isHidden());
    ASSERT_TRUE(d.lbState->currentItem());
    EXPECT_EQ(d.lbState->currentItem()->text().toStdString(), c.shown);
    if (c.chosenRow >= 0) d.lbState->setCurrentRow(c.chosenRow);
    // ChooseFile replaces the file picker, so btnSelect sets the path without showing any window.
    d.ChooseFile = [](QWidget*) { return QStringLiteral("/opt/gry/nowa"); };
    d.btnSelect->click();
    d.btnOk->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.Rule().Class, c.stored);
    EXPECT_EQ(d.Rule().Path, "/opt/gry/nowa");
  }
  ScriptedSinkScope sink;
  TfrmAppControlDlg d(TAppRule{0, ""}, nullptr);
  // A line feed in the path would split the rule's line in the file, adding a second rule
  // "01/usr/bin/b". OK refuses it and the rule's path stays empty.
  d.edtPath->setText(QStringLiteral("/usr/bin/a\n01/usr/bin/b"));
  d.setResult(0);
  d.btnOk->click();
  EXPECT_EQ(d.result(), 0);
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{kPathEolText}));
  EXPECT_EQ(d.Rule().Path, "");
}

} // namespace
