// Shoots "Opcje programu" page by page, the address dialog in both modes and the
// application-rule dialog as PNG files into the folder given as the first
// argument. Run under Xvfb (scripts/options-screenshots).
#include "ConsoleShotInstall.h"
#include "WindowShot.h"

#include "Common/BWSecureFile.h"
#include "Common/uDBFiles.h"
#include "Common/uKsCommon.h"
#include "console/udMain.h"
#include "console/ufAppControlDlg.h"
#include "console/ufOptions.h"
#include "console/ufUrlAdd.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <iostream>

using namespace ks;
using namespace ks::console;

namespace {

// A tray whose Purge ignores the address it is given, so the options window gets a tray without
// any channel behind it.
struct NullTray : TTrayPurger {
  void Purge(const std::string&) override {}
};

} // namespace

int main(int argc, char** argv) {
  QTemporaryDir tmp;
  const std::string inst = kstest::MakeShotInstallation(tmp);
  TKestrinApplication app(argc, argv);
  const std::string out = kstest::ShotFolder(argc, argv, "options_screens");
  // An empty folder from ShotFolder ends the run with status 2 before any window is built.
  if (out.empty()) return 2;
  const std::string file = kstest::NewShotUsersFile(inst);
  TKsUserFile users(file, true);
  kstest::AddTestParent(users);
  users.SaveAll();
  // A parent's lists and rules as a family might have them.
  WriteMemList(DenyMemFileName(),
               {NewMemEntry("gry-online.example", true, 'H'), NewMemEntry("czat.example/pokoj", true, 'H'),
                NewMemEntry("zle.example", true, 'P')},
               kDenyUrlMax);
  WriteMemList(AllowMemFileName(), {NewMemEntry("szkola.example", false, ' '), NewMemEntry("biblioteka.example", false, ' ')},
               kAllowUrlMax);
  WriteAppList(DbDir() + "app.dat", {{0, "/usr/bin/firefox"}, {1, "/usr/games/*"}, {2, "/opt/szkola/dziennik"}},
               std::chrono::system_clock::now());
  const std::string ini = inst + "Kestrin.ini";
  { std::ofstream(ini) << "[Config]\nFirstRun=0\nProxyServer=proxy.example\nProxyPort=8080\n"; }
  kstest::NullStarter starter;
  kstest::NullSender sender;
  NullTray tray;
  // The ini text is written and its stream closed in the block above before TdmMain is given the
  // file's path.
  TdmMain dm(users, starter, sender, inst, ini);
  app.setStyleSheet(SkinStyleSheet(skXPSteel));

  bool ok = true;
  {
    TOptionsServices s;
    s.Tray = &tray;
    TfrmOptions f(dm, s);
    // PrepareShow runs before show, so the pages are filled before the first shot.
    f.PrepareShow();
    f.show();
    for (const char* page : {"tsAktualization", "tsUserPages", "tsPassword", "tsProxy", "tsScreenShots", "kkk"}) {
      f.SelectPage(QString::fromLatin1(page));
      // On the user pages, row 1 of the deny grid is selected so the shot shows a selection.
      if (f.pgMain->currentWidget() == f.tsUserPages) f.grdUrlDeny->selectRow(1);
      // On the screenshot page, the picture size is set to 80 before the wait, so the shot
      // reflects the changed value.
      if (f.pgMain->currentWidget() == f.tsScreenShots) f.tbPicSize->setValue(80);
      // Each page waits 700 ms before its shot.
      kstest::settle(700); // the estimate's timer fires
      ok &= kstest::shoot(&f, out + "options-" + page + ".png");
    }
  }
  {
    // true builds the dialog in block mode with a deny-list address; the call below passes false
    // and an allow-list address.
    TfrmUrlAdd d(true, QStringLiteral("gry-online.example"));
    d.show();
    ok &= kstest::shoot(&d, out + "options-url-block.png");
  }
  {
    TfrmUrlAdd d(false, QStringLiteral("szkola.example"));
    d.show();
    ok &= kstest::shoot(&d, out + "options-url-allow.png");
  }
  {
    // Each dialog lives in its own block, so it is destroyed before the next one is built.
    TfrmAppControlDlg d(TAppRule{1, "/usr/games/*"});
    d.show();
    ok &= kstest::shoot(&d, out + "options-app-rule.png");
  }
  return ok ? 0 : 1;
}
