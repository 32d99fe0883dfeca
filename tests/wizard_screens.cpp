// Shoots every page of the settings wizard with two children as PNG files into
// the folder given as the first argument. Run under Xvfb (scripts/wizard-screenshots).
#include "ConsoleShotInstall.h"
#include "WindowShot.h"

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "console/udMain.h"
#include "console/ufSettingsWizard.h"
#include "console/umAccessTime.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <iostream>
#include <set>

using namespace ks;
using namespace ks::console;

int main(int argc, char** argv) {
  QTemporaryDir tmp;
  const std::string inst = kstest::MakeShotInstallation(tmp);
  TKestrinApplication app(argc, argv);
  const std::string out = kstest::ShotFolder(argc, argv, "wizard_screens");
  if (out.empty()) return 2;
  const std::string file = kstest::NewShotUsersFile(inst);
  TKsUserFile users(file, true);
  kstest::AddTestParent(users);
  for (const char* name : {"Ala", "Bartek"}) {
    auto c = NewDefaultChild();
    c->SetName(name);
    if (std::string(name) == "Bartek") c->SetPassword("rower");
    users.AddUser(std::move(c));
  }
  users.SaveAll();
  const std::string ini = inst + "Kestrin.ini";
  { std::ofstream(ini) << "[Config]\nFirstRun=0\nSimpleInterface=0\nSkin=0\n"; }
  TKsHmSettings settings(ini);
  kstest::NullSender sender;
  InitResources();
  app.setStyleSheet(SkinStyleSheet(skXPSteel));

  TfrmSettingsWizard w(users, settings, sender);
  w.PrepareShow();
  w.show();
  bool ok = true;
  // Page 0, then the pages of a two-child walk: 2, 3, 4, 5 (child 1), 3 (child 2), 6, 7.
  ok &= kstest::shoot(&w, out + "wizard-0-liczba-dzieci.png");
  const char* names[] = {"", "", "wizard-2-imiona-dzieci.png", "wizard-3-tresci.png", "wizard-4-pliki.png",
                         "wizard-5-czas.png", "wizard-6-upgrejdy.png", "wizard-7-koniec.png"};
  std::set<int> shot{0};
  int guard = 0;
  while (w.CurrentPage() != wpEnd && ++guard < 20) {
    w.GoNext();
    const int p = w.CurrentPage();
    // The time page of the first child with its limits on, so that the grid shows.
    if (p == wpTime && w.CurrentChild() == 1) w.fraAccessTime->rbLimit->click();
    if (shot.insert(p).second) ok &= kstest::shoot(&w, out + names[p]);
  }
  // Page 1 belongs to one child: shown after going back and choosing one.
  while (w.CurrentPage() != wpChildCount && ++guard < 40) w.GoBack();
  w.SetChildCount(1);
  w.GoNext();
  ok &= kstest::shoot(&w, out + "wizard-1-imie-dziecka.png");
  w.hide();
  return ok ? 0 : 1;
}
