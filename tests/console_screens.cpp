// Shoots the console's windows as PNG files into the folder given as the first
// argument: the login dialog in the three skins, the recovery dialog and the
// progress window of kind 2; the main window in both modes, the mode choice,
// the wizard question, the feedback window and the about box. Run under Xvfb (scripts/console-screenshots).
#include "ConsoleShotInstall.h"
#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "console/udMain.h"
#include "console/ufLoginDlg.h"
#include "Common/uKsLogs.h"
#include "console/ufAboutProgram.h"
#include "console/ufMain.h"
#include "console/ufModeDialogs.h"
#include "console/ufSendErrorMail.h"
#include "console/ufProgress.h"
#include "console/ufraTimeRequests.h"

#include <QLabel>

#include <QDir>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <iostream>

using namespace ks;
using namespace ks::console;

namespace {

// Shows and raises the widget, then runs 20 rounds of pending events so it is laid out and painted
// before the grab. Prints "saved" or "FAILED" with the picture size, so the run's output lists
// every file.
bool shoot(QWidget* w, const QString& file) {
  w->show();
  w->raise();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QPixmap p = w->screen()->grabWindow(w->winId());
  // A grab narrower than 10 pixels counts as failed, and the widget renders itself instead.
  if (p.isNull() || p.width() < 10) p = w->grab(); // platforms without a screen grab
  bool ok = p.save(file, "PNG");
  std::cout << (ok ? "saved " : "FAILED ") << file.toStdString() << " " << p.width() << "x" << p.height() << "\n";
  return ok;
}

// The main window in both modes and its dialogs, on a family with one child.
bool ShootMainWindows(TKsUserFile& users, const std::string& inst, const QString& out) {
  bool ok = true;
  auto child = NewDefaultChild();
  child->SetName("Ala");
  users.AddUser(std::move(child));
  // The child is saved before the data module is built on `users`, and GetFirstChild then gives
  // its id.
  users.SaveAll();
  const int32_t id = users.GetFirstChild()->GetId();
  const int today = DayOf(std::chrono::system_clock::now());
  // The ini sets FirstRun=0, SimpleInterface=1 and Skin=0 before TdmMain reads it.
  const std::string ini = inst + "Kestrin.ini";
  { std::ofstream(ini) << "[Config]\nFirstRun=0\nSimpleInterface=1\nSkin=0\n"; }
  kstest::NullStarter starter;
  kstest::NullSender sender;
  TdmMain dm(users, starter, sender, inst, ini);
  {
    TfrmMain main(dm);
    // Pinning Today to the same day the records below are written for keeps the window and the
    // files in step, even across midnight.
    main.Today = [today] { return today; };
    main.Refresh();
    ok &= shoot(&main, out + "console-main-simple-allright.png");
    // One forbidden attempt not yet seen by the parent.
    TDayRecord r;
    r.AlertState = 2;
    // AlertState 2 in today's day record, plus the two lines in today's visit log, are what the
    // next Refresh picks up.
    WriteDayRecord(id, today, r);
    {
      std::ofstream(VisitLogFileName(id, today))
          << "14:05:31\tAla\thttp://zakazana.example/strona\t0111P\r\n"
          << "14:07:02\tAla\thttp://czat.example/\t0111H\r\n";
    }
    main.Refresh();
    ok &= shoot(&main, out + "console-main-simple-forbidenlist.png");
    // Switches the simple page control to its settings tab without another Refresh.
    main.pcSimple->setCurrentWidget(main.tsSettings);
    ok &= shoot(&main, out + "console-main-simple-ustawienia.png");
    main.hide();
  }
  {
    // Changed before the second TfrmMain is built, so that window opens in the advanced mode.
    dm.Settings().SimpleInterface = false;
    TfrmMain main(dm);
    main.Today = [today] { return today; };
    main.Refresh();
    ok &= shoot(&main, out + "console-main-advanced.png");
    main.hide();
  }
  {
    TfrmInterfaceSelectDlg dlg;
    ok &= shoot(&dlg, out + "console-mode-choice.png");
  }
  {
    TfrmWizardQuestion dlg;
    ok &= shoot(&dlg, out + "console-wizard-question.png");
  }
  {
    TfrmSendErrorMail dlg(starter, "pomoc@kestrin.localhost", inst, std::nullopt);
    dlg.edtSubject->setText(QStringLiteral("Pytanie o raporty"));
    dlg.memBody->setPlainText(QStringLiteral("Dzień dobry,\nczy raport tygodniowy można wysyłać częściej?"));
    ok &= shoot(&dlg, out + "console-feedback.png");
  }
  {
    TfrmAboutProgram dlg(ini, inst);
    ok &= shoot(&dlg, out + "console-about.png");
  }
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  QTemporaryDir tmp;
  const std::string inst = kstest::MakeShotInstallation(tmp);
  TKestrinApplication app(argc, argv);
  const std::string outDir = kstest::ShotFolder(argc, argv, "console_screens");
  // Without an output folder the program ends with 2, before any window is made.
  if (outDir.empty()) return 2;
  const QString out = QString::fromStdString(outDir);
  const std::string file = kstest::NewShotUsersFile(inst);
  TKsUserFile users(file, true);
  kstest::AddTestParent(users);
  users.SaveAll();
  TParentCredentials creds;
  InitResources();

  bool ok = true;
  const char* names[] = {"metalowa-xp", "zielona-xp", "niebieska-exos"};
  for (int skin = 0; skin < 3; ++skin) {
    // The style sheet is set before the dialog is built, and names[skin] matches skin index 0 to
    // 2.
    app.setStyleSheet(SkinStyleSheet(skin));
    TfrmLoginDlg dlg(users, creds);
    dlg.PrepareShow();
    dlg.edtPassword->setText("haslo");
    ok &= shoot(&dlg, out + QStringLiteral("console-login-%1.png").arg(names[skin]));
  }
  // All later windows use the steel skin.
  app.setStyleSheet(SkinStyleSheet(skXPSteel));
  {
    TfrmRecoveryDlg dlg;
    ok &= shoot(&dlg, out + "console-recovery.png");
  }
  // The progress window is a single static instance reached through Current(), and it is hidden
  // right after its shot.
  TfrmKestrinProgress::ShowProgress(QStringLiteral("Usuwanie starych logów..."), 2);
  TfrmKestrinProgress::SetPosition(std::nullopt, 0.4, 1);
  TfrmKestrinProgress::SetItem(std::nullopt, 3, 4, 2);
  ok &= shoot(TfrmKestrinProgress::Current(), out + "console-progress-2.png");
  TfrmKestrinProgress::HideProgress();
  ok &= ShootMainWindows(users, inst, out);
  // The "Prośby o czas" list with two of a child's requests, and a badged picture.
  {
    const int today = DayOf(std::chrono::system_clock::now());
    for (auto [minutes, message] : {std::pair{30, "Kończę zadanie z matematyki"}, {15, "<b>Jeszcze jedna runda</b>"}}) {
      TTimeRequest r;
      r.ChildId = 1;
      r.Day = today;
      r.Minutes = minutes;
      // Asked counts in days, 1440 minutes each: for 30 minutes it is today + 0.8 + 0.0208, about
      // 19:12 plus 30 minutes.
      r.Asked = today + 0.8 + minutes / 1440.0;
      r.Message = message;
      TKsRequestFile().Add(r);
    }
    kstest::NullSender sender;
    TfraTimeRequests fra(sender);
    fra.resize(460, 220);
    // The same child id 1 and the same day as the two requests written above.
    fra.SetChild(1, today);
    ok &= shoot(&fra, out + "console-time-requests.png");
    QPixmap pic(64, 64);
    pic.fill(QColor(120, 170, 220));
    QLabel badge;
    // The badge shows 2, the count of requests added.
    badge.setPixmap(WithRequestBadge(pic, 2));
    ok &= shoot(&badge, out + "console-child-badge.png");
  }
  // Exit code 0 only when every shot was saved.
  return ok ? 0 : 1;
}
