// Pictures of the information-message window, the help window at the login
// topic and the missing-help-file box, for a person to look at. Run under Xvfb:
//   kstest_info_shots OUTDIR HELPFILE
#include "helper/ufHelp.h"
#include "infomsgs/ufMain.h"
#include "platform/Text.h"
#include "ui/uMessageSink.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

// Shows and raises the widget, then runs the event loop 30 times for up to 20 ms each so the
// window is mapped and painted. It then grabs the window from its screen. If that image is null or
// under 10 pixels wide, it renders the widget itself instead. Returns whether the PNG was saved.
bool shoot(QWidget* w, const QString& file) {
  w->show();
  w->raise();
  for (int i = 0; i < 30; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QPixmap pic;
  if (QScreen* s = w->screen()) pic = s->grabWindow(w->winId());
  if (pic.isNull() || pic.width() < 10) pic = w->grab();
  return pic.save(file);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kstest_info_shots OUTDIR HELPFILE\n");
    return 2;
  }
  QApplication app(argc, argv);
  QString out = QString::fromLocal8Bit(argv[1]);
  QString helpFile = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(out);
  // The process id keeps parallel runs out of each other's work folders; the folder is removed
  // before exit.
  QString work = QDir::tempPath() + QStringLiteral("/kstest_info_shots_") + QString::number(QCoreApplication::applicationPid());
  QDir().mkpath(work);

  std::string page =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\"></head><body>"
      "<h2>Nowa wersja bazy stron</h2><p>Drogi Użytkowniku, zaktualizowaliśmy bazę stron zabronionych. "
      "Od dziś Kestrin lepiej rozpoznaje serwisy z grami hazardowymi i czaty.</p>"
      "<p>Zażółć gęślą jaźń.</p><p><a href=\"http://www.przyklad.pl/\">Więcej informacji</a></p></body></html>";
  QFile f(work + QStringLiteral("/u-1.htm"));
  if (!f.open(QIODevice::WriteOnly)) return 1;
  // The page's meta tag declares windows-1250, so the UTF-8 source is converted to that code page
  // before writing and the window reads it as declared.
  std::string cp = ks::utf8ToCp1250(page);
  f.write(cp.data(), static_cast<qint64>(cp.size()));
  f.close();

  // ok collects every step with &=, so one failed shot sets exit status 1 while the later shots
  // are still taken.
  bool ok = true;
  ks::TfrmMain frmMain;
  frmMain.resize(560, 380);
  ok &= frmMain.ShowMessage((work + QStringLiteral("/u-1.htm")).toStdString());
  ok &= shoot(&frmMain, out + QStringLiteral("/ksinfomsgs-message.png"));
  frmMain.hide();

  ks::TfrmHelp help(work + QStringLiteral("/cache"));
  help.ShowHelp(helpFile, QStringLiteral("AutoryzacjaUzytkownika"));
  // The help window must be visible after ShowHelp; otherwise shoot is skipped and the run counts
  // as failed.
  ok &= help.isVisible() && shoot(&help, out + QStringLiteral("/kshelper-help-login.png"));
  help.hide();

  ksui::TMessage m;
  m.kind = ksui::TMsgKind::Error;
  m.caption = QStringLiteral("Kestrin");
  // The message names a .qch file in the work folder, which this program never creates.
  m.text = QStringLiteral("Nie można otworzyć pliku pomocy: ") + work + QStringLiteral("/Kestrin.qch");
  QMessageBox* box = ksui::TDialogSink::makeBox(m);
  ok &= shoot(box, out + QStringLiteral("/kshelper-missing-file.png"));
  delete box;

  QDir(work).removeRecursively();
  return ok ? 0 : 1;
}
