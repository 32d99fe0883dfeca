// The console's windows offscreen: the login and recovery dialogs, the progress
// window, the form bases, the data module and the boundary that catches what a
// handler throws; and two real console processes.
#include "QtOffscreen.h"
#include "ScriptedSink.h"
#include "ConsoleFixture.h"

#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "platform/FileUtil.h"
#include "platform/Launcher.h"
#include "platform/Registry.h"

#include "console/udMain.h"
#include "console/ufLoginDlg.h"
#include "console/ufProgress.h"
#include "console/uStartup.h"
#include "platform/MachineLock.h"
#include "ui/uSingleInstance.h"

#include <QPainter>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace ks;
using namespace ks::console;

using kstest::ScriptedSinkScope;

namespace {

// Builds the offscreen Qt application as a TKestrinApplication once for the whole test binary.
// Only the side effect of creating it matters, which is why the pointer is marked maybe_unused.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_console");

// Polls f until it holds or limitMs passes, which is 20 seconds by default. Each poll first pumps
// Qt events, so timers, queued slots and deferred messages can fire while the test waits.
bool waitQt(const std::function<bool()>& f, int limitMs = 20000) {
  return kstest::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return f();
      },
      std::chrono::milliseconds(limitMs));
}

// Installs a scripted sink for one test.
std::vector<std::string> texts(const ksui::TScriptedSink& s) {
  // Collects the text of every message the sink has shown, in order, so a test can compare the
  // whole sequence against one vector.
  std::vector<std::string> out;
  for (const auto& m : s.shown) out.push_back(m.text.toStdString());
  return out;
}

} // namespace

// ---------------------------------------------------------------- login dialog

class ConsoleLogin : public ConsoleInstall {};

// Checks a failed login followed by a successful one in the same dialog. Only the failure produces
// a message.
TEST_F(ConsoleLogin, WrongThenRightPasswordThroughTheDialog) {
  MakeFamily("tata", "sekret", "");
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  ScriptedSinkScope scope;
  TfrmLoginDlg dlg(users, creds);
  ASSERT_TRUE(dlg.PrepareShow());
  EXPECT_EQ(dlg.edtName->text(), "tata");
  EXPECT_TRUE(dlg.edtName->isReadOnly());
  // The password field accepts at most 31 characters.
  EXPECT_EQ(dlg.edtPassword->maxLength(), 31);
  // Accessible names: captions, and each field its label's text.
  EXPECT_EQ(dlg.edtName->accessibleName(), "Identyfikator:");
  EXPECT_EQ(dlg.edtPassword->accessibleName(), "Hasło");
  EXPECT_EQ(dlg.btnOk->accessibleName(), "OK");
  EXPECT_EQ(dlg.btnCancel->accessibleName(), "Anuluj");
  EXPECT_EQ(dlg.btnHelp->accessibleName(), "Pomoc");
  EXPECT_EQ(dlg.btnForgot->accessibleName(), "Zapomniałem hasła...");
  EXPECT_EQ(dlg.btnForgot->toolTip(), "kliknij gdy zapomniałeś swojego hasła dostępu");
  EXPECT_EQ(dlg.windowTitle(), "Autoryzacja użytkownika");
  // The close button exists but is hidden inside the dialog.
  EXPECT_FALSE(dlg.btnClose->isVisibleTo(&dlg));
  EXPECT_EQ(dlg.btnOk->size(), QSize(100, 30));
  dlg.show();

  // The keys are typed in upper case, and the next check expects the field to hold them in lower
  // case.
  QTest::keyClicks(dlg.edtPassword, "ZLE");
  EXPECT_EQ(dlg.edtPassword->text(), "zle"); // lower-case input
  QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
  // A wrong password gives exactly one error message. It also clears the field and leaves the
  // dialog open with a result of 0.
  EXPECT_EQ(texts(scope.sink), std::vector<std::string>{"Hasło nieprawidłowe!"});
  EXPECT_EQ(scope.sink.shown[0].kind, ksui::TMsgKind::Error);
  EXPECT_TRUE(dlg.edtPassword->text().isEmpty());
  EXPECT_EQ(dlg.result(), 0);

  QTest::keyClicks(dlg.edtPassword, "sekret");
  QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // Still one message, so a correct password adds none. The credentials are filled only on
  // success.
  EXPECT_EQ(scope.sink.shown.size(), 1u);
  EXPECT_TRUE(creds.Has());
}

TEST_F(ConsoleLogin, TheEventLoopRunsWhileAPasswordIsChecked) {
  MakeFamily("tata", "sekret", "");
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  ScriptedSinkScope scope;
  TfrmLoginDlg dlg(users, creds);
  ASSERT_TRUE(dlg.PrepareShow());
  dlg.show();
  // The failed check's delay lasts until the GUI thread has run a timer.
  std::atomic<bool> guiRan{false}, delayEnded{false};
  bool sawTimer = false;
  ks::SetWrongPasswordDelay([&] {
    sawTimer = kstest::waitUntil([&] { return guiRan.load(); }, std::chrono::seconds(30));
    delayEnded = true;
  });
  QTimer::singleShot(0, [&] { guiRan = true; });
  dlg.edtPassword->setText("zle");
  QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
  // delayEnded is already true when the click returns, so the OK handler waited for the whole
  // delay.
  EXPECT_TRUE(delayEnded);
  EXPECT_TRUE(sawTimer);
}

// The emergency password is accepted once with a warning and leaves the credentials empty. A
// second use of the same password is rejected as a wrong one.
TEST_F(ConsoleLogin, EmergencyPasswordThroughTheDialogWarnsAndWorksOnce) {
  MakeFamily("tata", "sekret", "111-222-333");
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  ScriptedSinkScope scope;
  {
    TfrmLoginDlg dlg(users, creds);
    ASSERT_TRUE(dlg.PrepareShow());
    dlg.edtPassword->setText("111-222-333");
    QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
  }
  ASSERT_EQ(scope.sink.shown.size(), 1u);
  EXPECT_EQ(scope.sink.shown[0].kind, ksui::TMsgKind::Warning);
  EXPECT_EQ(scope.sink.shown[0].text.toStdString(), kEmergencyUsedText);
  EXPECT_FALSE(creds.Has());
  TfrmLoginDlg again(users, creds);
  ASSERT_TRUE(again.PrepareShow());
  again.edtPassword->setText("111-222-333");
  QTest::mouseClick(again.btnOk, Qt::LeftButton);
  EXPECT_NE(again.result(), QDialog::Accepted);
  EXPECT_EQ(scope.sink.shown.back().text.toStdString(), kWrongPasswordText);
}

// With no parent in the database, ShowFormModal returns false and only the database read error is
// shown.
TEST_F(ConsoleLogin, NoParentGivesItsMessageAndNoDialog) {
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  ScriptedSinkScope scope;
  EXPECT_FALSE(ksui::ShowFormModal<TfrmLoginDlg>(users, creds));
  EXPECT_EQ(texts(scope.sink), std::vector<std::string>{"Błąd odczytu bazy użytkowników !"});
  EXPECT_EQ(scope.sink.shown[0].kind, ksui::TMsgKind::Error);
}

TEST_F(ConsoleLogin, ADamagedRecordIsFatal) {
  MakeFamily("tata", "sekret", "");
  const std::string file = db() + "users.dat";
  std::string bytes = kstest::readFile(file);
  // XOR with 0x5A changes one byte 40 bytes before the end of the file.
  bytes[bytes.size() - 40] ^= 0x5A; // inside the last record
  kstest::writeFile(file, bytes);
  ScriptedSinkScope scope;
  TKsUserFile users(file, false);
  int ended = -1;
  // The handler receives the exit code and throws instead of ending the process. This unwinds
  // LoadAll so the test process survives and can check what was shown.
  InstallFatalHandler(users, [&](int code) {
    ended = code;
    throw std::runtime_error("ended");
  });
  EXPECT_THROW(users.LoadAll(), std::runtime_error);
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(scope.sink.shown.size(), 1u);
  EXPECT_EQ(scope.sink.shown[0].kind, ksui::TMsgKind::Warning);
  EXPECT_TRUE(scope.sink.shown[0].text.startsWith("Błąd krytyczny: ")) << scope.sink.shown[0].text.toStdString();
}

// Clicking "forgot" runs the recovery dialog modally, so mouseClick blocks until that dialog
// closes. A 20 ms timer inspects the dialog meanwhile.
TEST_F(ConsoleLogin, RecoverySavesAPasswordBeforeTheDialogShowsAndNeverShowsIt) {
  MakeFamily("tata", "sekret", "");
  TKsUserFile users(db() + "users.dat", true);
  TParentCredentials creds;
  ScriptedSinkScope scope;
  TfrmLoginDlg dlg(users, creds);
  ASSERT_TRUE(dlg.PrepareShow());
  dlg.show();
  std::string savedWhenShown;
  QStringList shownTexts;
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* r = dynamic_cast<TfrmRecoveryDlg*>(w);
      // seen makes the inspection run once, even if the timer fires again before accept() hides
      // the dialog.
      if (!r || !r->isVisible() || seen) continue;
      seen = true;
      // Re-reads the file at the moment the dialog is visible. This proves the emergency password
      // was already saved to disk before it was shown.
      TKsUserFile onDisk(db() + "users.dat", true);
      savedWhenShown = onDisk.GetParent()->GetEmergencyPassword();
      EXPECT_EQ(r->windowTitle(), "Odzyskanie hasła dostępu");
      for (QWidget* child : r->findChildren<QWidget*>()) {
        if (auto* l = qobject_cast<QLabel*>(child)) shownTexts << l->text();
        shownTexts << child->accessibleName() << child->toolTip();
      }
      r->accept();
    }
  });
  poll.start(20);
  QTest::mouseClick(dlg.btnForgot, Qt::LeftButton);
  poll.stop();
  ASSERT_TRUE(seen);
  // 11 characters, read as three groups of three at offsets 0, 4 and 8. For example, "111-222-333"
  // gives "111", "222" and "333".
  ASSERT_EQ(savedWhenShown.size(), 11u);
  // The only text the dialog offers is the command that sets an emergency password. No label,
  // accessible name or tooltip contains any group of the saved password.
  EXPECT_TRUE(shownTexts.join("|").contains("sudo ksctl users emergency-password"));
  for (const auto& t : shownTexts)
    for (const std::string& group : {savedWhenShown.substr(0, 3), savedWhenShown.substr(4, 3), savedWhenShown.substr(8, 3)})
      EXPECT_FALSE(t.contains(QString::fromStdString(group))) << t.toStdString();
}

// ---------------------------------------------------------------- progress window

TEST(ConsoleProgressWindow, KindsHeightsPositionsAndEventCounts) {
  ScriptedSinkScope scope;
  int pumped = 0;
  // Replaces the event-pump hook with a counter, so each call's number of pumps can be checked
  // exactly.
  TfrmKestrinProgress::ProcessEvents = [&] { ++pumped; };
  EXPECT_EQ(TfrmKestrinProgress::Current(), nullptr);
  try {
    // With no form showing, SetPosition throws internal error KJV38 instead of doing nothing.
    TfrmKestrinProgress::SetPosition(std::nullopt, 0.5);
    ADD_FAILURE();
  } catch (const EInternalError& e) {
    EXPECT_STREQ(e.what(), "Internal Error with ID: KJV38 and message: Form not exists!");
  }
  // Kind 0 shows no gauges, kind 1 shows the first gauge and kind 2 shows both. The height depends
  // on the kind and the geometry. Each ShowProgress pumps events exactly 11 times.
  for (int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    pumped = 0;
    TfrmKestrinProgress::ShowProgress(QStringLiteral("Usuwanie starych logów"), kind);
    EXPECT_EQ(pumped, 11);
    auto* f = TfrmKestrinProgress::Current();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->height(), ProgressHeight(kind, TfrmKestrinProgress::Geometry()));
    EXPECT_EQ(f->pbGauge1->isVisibleTo(f), kind >= 1);
    EXPECT_EQ(f->pbGauge2->isVisibleTo(f), kind == 2);
    EXPECT_EQ(f->Movie->state(), QMovie::Running);
  }
  // Kinds outside 0 to 2 are rejected.
  EXPECT_THROW(TfrmKestrinProgress::ShowProgress("x", 3), EInternalError);
  pumped = 0;
  // A fraction of 0.256 sets the second gauge to 26 (25.6 rounded) and the title to the given
  // text. It pumps events twice.
  TfrmKestrinProgress::SetPosition(QStringLiteral("Dzień 3"), 0.256, 2);
  EXPECT_EQ(pumped, 2);
  EXPECT_EQ(TfrmKestrinProgress::Current()->pbGauge2->value(), 26);
  EXPECT_EQ(TfrmKestrinProgress::Current()->lblTitle->text(), "Dzień 3");
  // This call puts the first gauge at its full value of 100.
  TfrmKestrinProgress::SetItem(std::nullopt, 3, 0, 1);
  EXPECT_EQ(TfrmKestrinProgress::Current()->pbGauge1->value(), 100);
  // A fraction above 1 is an internal error.
  EXPECT_THROW(TfrmKestrinProgress::SetPosition(std::nullopt, 1.5), EInternalError);
  // The QPointer becomes null when the form is deleted, which shows HideProgress frees the form
  // and does not just hide it.
  QPointer<TfrmKestrinProgress> gone(TfrmKestrinProgress::Current());
  TfrmKestrinProgress::HideProgress();
  EXPECT_TRUE(gone.isNull());
  // Restores the default hook so later tests pump events normally.
  TfrmKestrinProgress::ProcessEvents = nullptr;
}

// ---------------------------------------------------------------- boundaries and bases

namespace {

// Throws the first time it is painted and only then. The thrown flag keeps later repaints from
// raising again.
class TThrowOnPaint : public QWidget {
public:
  bool thrown = false;

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (!thrown) {
      thrown = true;
      throw EInternalError("PNT01", "paint");
    }
  }
};

// A form whose PrepareShow always refuses. The QPointer last turns null when the instance is
// deleted, which lets a test see that the modal helper freed it.
class TPrepareRefuses : public ksui::T_frmStdForm {
public:
  static inline QPointer<QObject> last;
  TPrepareRefuses() { last = this; }
  bool PrepareShow() override { return false; }
};

} // namespace

// An exception escaping a slot is caught at the boundary and shown as an error captioned
// "Kestrin". The second click still reaches the slot.
TEST(ConsoleBoundary, AnExceptionInASlotShowsItsMessageAndTheProgramGoesOn) {
  ScriptedSinkScope scope;
  QPushButton b("x");
  int clicks = 0;
  QObject::connect(&b, &QPushButton::clicked, [&] {
    ++clicks;
    throw EInternalError("AB12", "Broken");
  });
  b.show();
  QTest::mouseClick(&b, Qt::LeftButton);
  QTest::mouseClick(&b, Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
  ASSERT_EQ(scope.sink.shown.size(), 2u);
  EXPECT_EQ(scope.sink.shown[0].text, "Internal Error with ID: AB12 and message: Broken");
  EXPECT_EQ(scope.sink.shown[0].kind, ksui::TMsgKind::Error);
  EXPECT_EQ(scope.sink.shown[0].caption, "Kestrin");

  // Raised while painting: shown once the paint is over.
  TThrowOnPaint w;
  w.resize(50, 50);
  bool shownInPaint = false;
  // Records whether the widget is still painting at the moment the message is shown.
  scope.sink.onShow = [&](const ksui::TMessage&) { shownInPaint = w.paintingActive(); };
  w.show();
  w.repaint();
  // waitQt is needed because the paint exception is reported later, from the event loop, not
  // inside repaint().
  EXPECT_TRUE(waitQt([&] { return scope.sink.shown.size() == 3; }));
  EXPECT_FALSE(shownInPaint);
  EXPECT_EQ(scope.sink.shown.back().text, "Internal Error with ID: PNT01 and message: paint");
}

// Parameters are read by index through typed getters. An out-of-range index, negative or past the
// end, is GZV2. A type mismatch is GZV4 for string, GZV6 for integer and GZV7 for boolean.
TEST(ConsoleForms, ParametersByIndexAndTheirInternalErrors) {
  ksui::T_frmStdForm f;
  f.SetParam(QVariantList{QStringLiteral("Ala"), 7, true});
  EXPECT_EQ(f.GetParamString(0), "Ala");
  EXPECT_EQ(f.GetParamInteger(1), 7);
  EXPECT_TRUE(f.GetParamBoolean(2));
  struct Case {
    std::function<void()> call;
    const char* id;
  } cases[] = {
      {[&] { f.GetParamString(3); }, "GZV2"},
      {[&] { f.GetParamInteger(-1); }, "GZV2"},
      {[&] { f.GetParamString(1); }, "GZV4"},
      {[&] { f.GetParamInteger(0); }, "GZV6"},
      {[&] { f.GetParamBoolean(1); }, "GZV7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      c.call();
      ADD_FAILURE();
    } catch (const EInternalError& e) {
      EXPECT_EQ(e.Id, c.id);
    }
  }
  // A value that is not a list counts as a one-element list. Index 0 works and index 1 is out of
  // range.
  f.SetParam(42); // a single value is index 0
  EXPECT_EQ(f.GetParamInteger(0), 42);
  EXPECT_THROW(f.GetParamInteger(1), EInternalError);
  // Every standard form uses a 13-pixel font and closes on Alt+F4.
  EXPECT_EQ(f.font().pixelSize(), 13);
  EXPECT_EQ(f.actClose->shortcut(), QKeySequence(Qt::ALT | Qt::Key_F4));

  // When PrepareShow refuses, both modal helpers return false and delete the form. This holds with
  // and without a parameter.
  EXPECT_FALSE(ksui::ShowFormModal<TPrepareRefuses>());
  EXPECT_TRUE(TPrepareRefuses::last.isNull()); // freed
  EXPECT_FALSE(ksui::ShowFormModalWith<TPrepareRefuses>(QVariant(1)));
  EXPECT_TRUE(TPrepareRefuses::last.isNull());
}

// Covers the data module's skins, image lists, grid colours, help key and reload. It also covers
// the helper calls and settings save made when the module is destroyed.
TEST_F(ConsoleLogin, DataModuleSkinsGridsPicturesAndHelpKey) {
  MakeFamily("tata", "sekret", "");
  TKsUserFile users(db() + "users.dat", true);
  kstest::RecordingStarter starter;
  kstest::FakeSender sender;
  const std::string ini = tmp.str() + "/Kestrin.ini";
  {
    TdmMain dm(users, starter, sender, "/k/", ini);
    // The global dmMain points at the module while it lives and is null after its destructor.
    EXPECT_EQ(dmMain, &dm);
    EXPECT_EQ(dm.CurrentSkin(), skXPSteel);
    EXPECT_EQ(dm.SimpleChildId(), users.GetFirstChild()->GetId());
    dm.SetSkin(skXPGreen);
    EXPECT_EQ(qApp->styleSheet(), SkinStyleSheet(skXPGreen));
    // 7 names no skin, so both the current skin and the style sheet stay as they were.
    dm.ApplySkin(7); // changes nothing
    EXPECT_EQ(dm.CurrentSkin(), skXPGreen);
    EXPECT_EQ(qApp->styleSheet(), SkinStyleSheet(skXPGreen));
    // Every image in each list has that list's declared size.
    for (const auto* l : {&dm.il16, &dm.il32, &dm.il52x41, &dm.ilChildren, &dm.ilMain}) {
      ASSERT_FALSE(l->Images.isEmpty());
      for (const auto& p : l->Images) EXPECT_EQ(p.size(), l->Size);
    }
    EXPECT_EQ(dm.ilChildren.Size, QSize(52, 52));
    QTableView grid;
    dm.ColorGrid(&grid);
    EXPECT_EQ(grid.palette().color(QPalette::Highlight), QColor(0xFF, 0xB6, 0x94));
    EXPECT_EQ(grid.palette().color(QPalette::HighlightedText), QColor(Qt::black));
    EXPECT_EQ(grid.palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(dm.GroupRowColor(), QColor(0xAD, 0xBA, 0x84));

    TParentCredentials creds;
    TfrmLoginDlg dlg(users, creds);
    dlg.show();
    // F1 in the dialog and the Help button each start the helper with the same help command. That
    // gives calls 0 and 1, and destroying the module adds "/quit" as call 2.
    QTest::keyClick(dlg.edtPassword, Qt::Key_F1);
    QTest::mouseClick(dlg.btnHelp, Qt::LeftButton);
    dm.Reload();
  }
  EXPECT_EQ(dmMain, nullptr);
  ASSERT_EQ(starter.calls.size(), 3u);
  EXPECT_EQ(starter.calls[0], "/k/kshelper|/showhelp:/k/Kestrin.qch::/frmLoginDlg");
  EXPECT_EQ(starter.calls[1], starter.calls[0]);
  EXPECT_EQ(starter.calls[2], "/k/kshelper|/quit");
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), scReload);
  // The skin chosen is written to the ini file and read back here.
  TKsHmSettings saved(ini, std::chrono::system_clock::now());
  EXPECT_EQ(saved.Skin, skXPGreen);
  // Clears the application style sheet so later tests are not skinned.
  qApp->setStyleSheet({});
}

// ---------------------------------------------------------------- real processes

namespace {

// Starts a program with the test's root, offscreen; standard error to errFile.
pid_t startKestrin(const fs::path& root, const fs::path& errFile, const std::vector<std::string>& args = {}) {
  // program is built before fork so the child can pass its buffer to execv.
  std::string program = kstest::binDir() + "/kestrin";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KESTRIN_ROOT", root.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Standard error is appended to errFile. Standard input and output go to /dev/null so the
    // child never waits on the terminal.
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) ::dup2(fd, 2);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
    }
    // execv needs mutable char pointers, so the arguments are copied and a null end marker is
    // added.
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent gets the child's pid, or -1 if fork failed. The child exits with 127 if exec fails.
  return pid;
}

// Polls waitpid without blocking for up to limitMs. On timeout it kills and reaps the child and
// returns -1. A child ended by a signal gives -2, otherwise the exit code is returned.
int waitExit(pid_t pid, int limitMs = 60000) {
  int status = -1;
  bool done = kstest::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::milliseconds(limitMs));
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

void stop(pid_t pid) {
  // The pid <= 0 guard matters: kill with 0 or -1 would signal the whole process group or every
  // permitted process.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Ends a started copy however the test leaves its scope.
struct StopAtEnd {
  // Kills and reaps the copy when the guard leaves scope, including when an ASSERT returns early.
  pid_t pid;
  ~StopAtEnd() { stop(pid); }
};

} // namespace

// A first console copy is found through its instance endpoint and the machine lock. Text other
// than the come-forward request gets an empty reply and leaves it running. A second copy exits
// with 0 and leaves the first running too.
TEST_F(ConsoleLogin, SecondCopyRaisesTheFirstAndOtherTextsChangeNothing) {
  MakeFamily("tata", "sekret", "");
  fs::path err = tmp.path() / "first.err";
  pid_t first = startKestrin(root, err);
  StopAtEnd firstGuard{first};
  // The first copy listens once its login dialog is up.
  std::string endpoint;
  // The copy's session is the test's own (same account, same environment).
  const SessionId sid = MakeSessionProvider()->SessionOfProcess(::getpid()).value_or(0);
  ASSERT_TRUE(kstest::waitUntil(
      [&] {
        endpoint = ksui::findInstanceEndpoint("kestrin", sid, ::getuid());
        return !endpoint.empty();
      },
      std::chrono::seconds(60)))
      << kstest::readFile(err);
  ASSERT_TRUE(kstest::waitUntil([&] { return MachineLock::isHeld(kMachineLockName); }, std::chrono::seconds(30)));

  // Another text is no request to come forward: nothing happens, the copy goes on.
  auto other = ksui::sendToInstance(endpoint, "/quit");
  EXPECT_EQ(other.value_or("(none)"), "");
  // waitpid with WNOHANG returns 0 while the child is still alive.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);

  pid_t second = startKestrin(root, tmp.path() / "second.err");
  EXPECT_EQ(waitExit(second), 0) << kstest::readFile(tmp.path() / "second.err");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
  EXPECT_EQ(ksui::sendToInstance(endpoint, kComeForwardRequest).value_or("(none)"), "ok");
}

TEST_F(ConsoleLogin, TheMachineLockHeldByAnotherProcessGivesItsMessage) {
  MakeFamily("tata", "sekret", "");
  // The test holds the machine lock itself. The started console must then write kOtherUserText to
  // its standard error.
  auto held = MachineLock::tryAcquire(kMachineLockName);
  ASSERT_TRUE(held);
  fs::path err = tmp.path() / "k.err";
  pid_t pid = startKestrin(root, err);
  StopAtEnd guard{pid};
  bool told = kstest::waitUntil([&] { return kstest::readFile(err).find(kOtherUserText) != std::string::npos; },
                                std::chrono::seconds(60));
  EXPECT_TRUE(told) << kstest::readFile(err);
  // The lock name comes out the same fixed string for this install path.
  EXPECT_EQ(MachineLockName("/usr/lib/kestrin/kestrin"), "Global\\BW_KESTRIN");
}

// Without rights the console asks the real service, which records a start of the
// console's own copy with /RUNBYSVC on the caller's display session.
TEST_F(ConsoleRoot, WithoutRightsTheServiceIsAskedToStartTheConsoleWithRunBySvc) {
  // Dropping to another account needs root, so the test skips otherwise. 65534 is used as the
  // nobody uid and gid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the console as another account";
  const uid_t nobody = 65534;
  std::vector<std::string> env = {"KESTRIN_ROOT=" + root.string()};
  ASSERT_EQ(kstest::runProgram(kstest::binDir() + "/ksctl", {"install", (tmp.path() / "inst").string()}, {}, env).exitCode, 0);
  ASSERT_EQ(kstest::runProgram(kstest::binDir() + "/ksctl", {"users", "add", "--name", "Rodzic", "--password", "r123",
                                                              "--parent"}, {}, env).exitCode, 0);
  // Session 5 belongs to nobody on display :9. The service is expected to launch the console
  // there.
  WriteSessionTable(root / "run/kestrin/sessions", {{5, "5", "nobody", nobody, 0, true, true, ":9", "seat0"}});
  const fs::path bin = tmp.path() / "bin";
  fs::path errFile = tmp.path() / "kssrv.err";
  pid_t srv = kstest::startServiceCopy(bin, root, errFile);
  ASSERT_GT(srv, 0);
  fs::copy_file(kstest::binDir() + "/kestrin", bin / "kestrin", fs::copy_options::overwrite_existing);
  // Opens every directory from bin up to the temp directory's parent as 0755, so nobody can reach
  // and run the copied console.
  for (fs::path p = bin; p != tmp.path().parent_path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  // Waits until the service's command channel has a server before starting the console.
  TBWShareMemClient probe(kCommandChannelSize, kCommandChannelName);
  bool up = kstest::waitUntil([&] { return probe.ServerRunning(); }, std::chrono::seconds(60));

  const std::string console = (bin / "kestrin").string();
  fs::path consoleErr = tmp.path() / "console.err";
  pid_t pid = -1;
  if (up) {
    pid = ::fork();
    if (pid == 0) {
      ::setenv("KESTRIN_ROOT", root.c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      int fd = ::open(consoleErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd >= 0) ::dup2(fd, 2);
      // Supplementary groups are dropped before the gid and then the uid, since after setuid the
      // process could not change the others. Any failure exits with 126.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
      ::execl(console.c_str(), "kestrin", nullptr);
      ::_exit(127);
    }
  }
  auto launches = [&] {
    auto t = readWholeFile(LaunchLogPath());
    return t ? *t : std::string();
  };
  // One launch-log line with tab-separated fields: session, user, "service", the console path and
  // the switch.
  const std::string expected = "5\tnobody\tservice\t" + console + "\t/RUNBYSVC\n";
  bool recorded = up && kstest::waitUntil([&] { return launches().find(expected) != std::string::npos; },
                                          std::chrono::seconds(60));
  // Cleanup happens before the assertions, so no console, service or shared block outlives a
  // failing check.
  if (pid > 0) {
    // Its copy cannot reach display :9 here, so the console may be showing its failure box.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::kill(srv, SIGTERM);
  ::waitpid(srv, nullptr, 0);
  SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
  ASSERT_TRUE(up) << kstest::readFile(errFile);
  EXPECT_TRUE(recorded) << launches() << kstest::readFile(consoleErr) << kstest::readFile(errFile);
  // Exactly the program and the switch: no parameter of the caller's.
  EXPECT_EQ(launches().find(console + "\t/RUNBYSVC\t"), std::string::npos) << launches();
}

// With StorePlacement set, hiding a form writes its position under Placement\<objectName>, and a
// new form of that name opens there. A form without the flag writes no key.
TEST_F(ConsoleRoot, FormPositionIsStoredOnlyWhenAskedFor) {
  {
    ksui::T_frmStdForm f;
    f.setObjectName("frmPlaced");
    f.StorePlacement = true;
    f.show();
    f.move(123, 77);
    f.hide();
  }
  ks::Registry reg;
  EXPECT_EQ(reg.read(Hive::CurrentUser, "Software\\Kestrin\\Placement\\frmPlaced", "Left").value_or(""), "123");
  ksui::T_frmStdForm again;
  again.setObjectName("frmPlaced");
  again.StorePlacement = true;
  again.show();
  EXPECT_EQ(again.pos(), QPoint(123, 77));
  ksui::T_frmStdForm plain;
  plain.setObjectName("frmPlain");
  plain.show();
  plain.hide();
  EXPECT_FALSE(reg.keyExists(Hive::CurrentUser, "Software\\Kestrin\\Placement\\frmPlain"));
}

// A command's exchange runs on a worker: the window keeps painting meanwhile.
TEST(ConsoleCommands, TheEventLoopRunsDuringAnExchange) {
  // Send blocks until the GUI timer has fired and returns 1. The timer can only fire if
  // TBusyCommandSender runs the exchange off the GUI thread while events keep being pumped.
  class SlowSender : public TCommandSender {
  public:
    std::atomic<bool>* guiRan;
    bool sawTimer = false;
    int32_t Send(TServiceCommand&) override {
      sawTimer = kstest::waitUntil([&] { return guiRan->load(); }, std::chrono::seconds(30));
      return 1;
    }
  } slow;
  std::atomic<bool> guiRan{false};
  slow.guiRan = &guiRan;
  TBusyCommandSender sender(slow);
  QTimer::singleShot(0, [&] { guiRan = true; });
  EXPECT_EQ(SendReload(sender), 1);
  EXPECT_TRUE(slow.sawTimer);
}

TEST(ConsoleSingleInstance, OnlyRootOrTheEndpointsOwnAccountIsServed) {
  // Allowed when the first argument is 0 or equals the second. Any other account is refused.
  EXPECT_TRUE(InstanceRequestAllowed(0, 1000));
  EXPECT_TRUE(InstanceRequestAllowed(1000, 1000));
  EXPECT_FALSE(InstanceRequestAllowed(1001, 1000));
  EXPECT_FALSE(InstanceRequestAllowed(65534, 1000));
}

namespace {
// A database whose saves are refused, as when the file cannot be written.
class TReadOnlyUsers : public TKsUserFile {
public:
  using TKsUserFile::TKsUserFile;
  // Sets the base class's ReadOnly_ flag, so later saves are refused.
  void RefuseSaves() { ReadOnly_ = true; }
};
} // namespace

// Using the emergency password needs a save to consume it. When the save is refused, the
// file-write error is shown and the dialog stays open with the typed password. Both the file and
// the in-memory password are left as they were.
TEST_F(ConsoleLogin, AFailedSaveKeepsTheDialogOpenWithWhatWasTyped) {
  MakeFamily("tata", "sekret", "111-222-333");
  const std::string file = db() + "users.dat";
  const std::string before = kstest::readFile(file);
  TReadOnlyUsers users(file, true);
  users.RefuseSaves();
  TParentCredentials creds;
  ScriptedSinkScope scope;
  TfrmLoginDlg dlg(users, creds);
  ASSERT_TRUE(dlg.PrepareShow());
  dlg.show();
  dlg.edtPassword->setText("111-222-333");
  QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
  ASSERT_EQ(scope.sink.shown.size(), 1u);
  EXPECT_TRUE(scope.sink.shown[0].text.startsWith(QString::fromStdString("Nie można zapisać pliku " + file + ": ")))
      << scope.sink.shown[0].text.toStdString();
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(dlg.edtPassword->text(), "111-222-333");
  // Nothing lost: the file is whole and the one-time password still stands.
  EXPECT_EQ(kstest::readFile(file), before);
  EXPECT_EQ(users.GetParent()->GetEmergencyPassword(), "111-222-333");
}
