// Shoots the console's windows as PNG files into the folder given as the first
// argument: the login dialog in the three skins, the recovery dialog and the
// progress window of kind 2. Run under Xvfb (scripts/console-screenshots).
#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "console/udMain.h"
#include "console/ufLoginDlg.h"
#include "console/ufMain.h"
#include "console/ufProgress.h"

#include <QDir>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>

using namespace ks;
using namespace ks::console;

namespace {

bool shoot(QWidget* w, const QString& file) {
  w->show();
  w->raise();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QPixmap p = w->screen()->grabWindow(w->winId());
  if (p.isNull() || p.width() < 10) p = w->grab(); // platforms without a screen grab
  bool ok = p.save(file, "PNG");
  std::cout << (ok ? "saved " : "FAILED ") << file.toStdString() << " " << p.width() << "x" << p.height() << "\n";
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  // An installation of the shots' own under a root of their own.
  QTemporaryDir tmp;
  ::setenv("KESTRIN_ROOT", tmp.path().toLocal8Bit().constData(), 1);
  const std::string inst = tmp.path().toStdString() + "/inst/";
  ks::makeDirs(inst + "DB");
  ks::Registry().write(ks::Hive::ClassesRoot, ks::HiddenLocationKey(), ks::kDataValue,
                       ks::EncodeValue(inst, ks::LocationKey()));
  TKestrinApplication app(argc, argv);
  if (argc < 2) {
    std::cerr << "usage: console_screens <folder>\n";
    return 2;
  }
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  const QString out = QString::fromLocal8Bit(argv[1]) + "/";
  const std::string file = inst + "DB/users.dat";
  {
    TBWSecureFile f(1252, file);
    f.CreateNew(1, 1, "");
    f.Close();
  }
  TKsUserFile users(file, true);
  auto parent = NewDefaultChild();
  parent->SetName("tata");
  parent->SetParent(true);
  parent->SetPassword("sekret");
  users.AddUser(std::move(parent));
  users.SaveAll();
  TParentCredentials creds;
  InitResources();

  bool ok = true;
  const char* names[] = {"metalowa-xp", "zielona-xp", "niebieska-exos"};
  for (int skin = 0; skin < 3; ++skin) {
    app.setStyleSheet(SkinStyleSheet(skin));
    TfrmLoginDlg dlg(users, creds);
    dlg.PrepareShow();
    dlg.edtPassword->setText("haslo");
    ok &= shoot(&dlg, out + QStringLiteral("console-login-%1.png").arg(names[skin]));
  }
  app.setStyleSheet(SkinStyleSheet(skXPSteel));
  {
    TfrmRecoveryDlg dlg;
    ok &= shoot(&dlg, out + "console-recovery.png");
  }
  TfrmKestrinProgress::ShowProgress(QStringLiteral("Usuwanie starych logów..."), 2);
  TfrmKestrinProgress::SetPosition(std::nullopt, 0.4, 1);
  TfrmKestrinProgress::SetItem(std::nullopt, 3, 4, 2);
  ok &= shoot(TfrmKestrinProgress::Current(), out + "console-progress-2.png");
  TfrmKestrinProgress::HideProgress();
  {
    TfrmMain main;
    ok &= shoot(&main, out + "console-main.png");
  }
  return ok ? 0 : 1;
}
