// Shoots "Profil ograniczeń dziecka" as PNG files into the folder given as the
// first argument: its four pages and the weekly grid while a drag paints it.
// Run under Xvfb (the restrictions_screenshots test).
#include "ConsoleShotInstall.h"
#include "WindowShot.h"

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "console/bwWeeklyTimeGrid.h"
#include "console/udMain.h"
#include "console/ufRestrictionsDlg.h"
#include "console/ufraBlockByPort.h"
#include "console/umAccessTime.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

#include <QDir>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <fstream>
#include <iostream>

using namespace ks;
using namespace ks::console;

namespace {

void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(p), w->mapToGlobal(QPointF(p)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

} // namespace

int main(int argc, char** argv) {
  QTemporaryDir tmp;
  const std::string inst = kstest::MakeShotInstallation(tmp);
  TKestrinApplication app(argc, argv);
  const std::string out = kstest::ShotFolder(argc, argv, "restrictions_screens");
  if (out.empty()) return 2;
  const std::string file = kstest::NewShotUsersFile(inst);
  TKsUserFile users(file, true);
  { std::ofstream(inst + "Kestrin.ini") << "[Config]\nFirstRun=0\nSimpleInterface=0\nSkin=0\n"; }
  InitResources();
  kstest::NullStarter starter;
  kstest::NullSender sender;
  TdmMain dm(users, starter, sender, inst, inst + "Kestrin.ini");
  app.setStyleSheet(SkinStyleSheet(0));

  auto child = NewDefaultChild();
  child->SetName("Ola");
  child->SetPassword("kotek");
  child->SetImageIndex(1);
  child->SetTimeLimitEnabled(true);
  for (int d = 1; d <= 7; ++d) // only the evenings allowed, so that the drag shows
    for (int s = 0; s < 48; ++s) child->SetSlot(d, s, s >= 34 && s < 40 ? 2 : 1);
  child->ExtProperty->PortsToBlock = "110,25,8080";

  bool ok = true;
  TfrmRestrictionsDlg dlg(*child);
  dlg.PrepareShow();
  const char* pages[] = {"tematyczne", "uslugi", "pobieranie", "czasowe"};
  for (int i = 0; i < 4; ++i) {
    dlg.pgcRestrictions->setCurrentIndex(i);
    dlg.show();
    ok &= kstest::shoot(&dlg, out + "restrictions-" + pages[i] + ".png");
  }
  // A drag from Monday 8:00 to Friday 15:30 with " dozwolony" down, the button still held.
  dlg.fraAccessTime->btnAllowed->click();
  TbwWeeklyTimeGrid* g = dlg.fraAccessTime->bwGrid;
  const QPoint from = g->CellRect(17, 1).center(), to = g->CellRect(32, 5).center();
  mouse(g, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  mouse(g, QEvent::MouseMove, g->CellRect(24, 3).center(), Qt::NoButton, Qt::LeftButton);
  mouse(g, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  ok &= kstest::shoot(&dlg, out + "restrictions-grid-drag.png");
  mouse(g, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
  return ok ? 0 : 1;
}
