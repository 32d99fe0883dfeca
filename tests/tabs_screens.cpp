// Shoots the advanced mode's windows as PNG files into the folder given as the
// first argument: the main window with two children and a busy week on each of
// the three day pages, the "Dodaj..." page and the preview window. Run under
// Xvfb (scripts/console-tabs-screenshots).
#include "ConsoleShotInstall.h"
#include "Common/BWSecureFile.h"
#include "Common/TimeUtilities.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "console/udMain.h"
#include "console/ufMain.h"
#include "console/umChildInfoTabs.h"
#include "console/umScreenShots.h"
#include "console/ufSlideShow.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <iostream>

using namespace ks;
using namespace ks::console;

namespace {

// Pumps the Qt event loop in 20 ms slices until at least ms milliseconds have passed, so layout,
// painting and queued timers have run before a grab; each shot waits the default 300 ms.
void settle(int ms = 300) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Shows and raises the widget, lets it settle, then grabs its window from its screen. A null grab,
// or one under 10 pixels wide, falls back to rendering the widget itself. The printed line gives
// the file and size, and the result says whether the PNG was written.
bool shoot(QWidget* w, const QString& file) {
  w->show();
  w->raise();
  settle();
  QPixmap p = w->screen()->grabWindow(w->winId());
  if (p.isNull() || p.width() < 10) p = w->grab();
  bool ok = p.save(file, "PNG");
  std::cout << (ok ? "saved " : "FAILED ") << file.toStdString() << " " << p.width() << "x" << p.height() << "\n";
  return ok;
}

// A busy week up to today: time, pages and forbidden visits on most days.
void BusyWeek(int32_t id, int today, int seed) {
  const TDayInfo di = DayInfo(today);
  // Every day from the week's first day up to today gets a record; days after today stay empty.
  for (int d = di.WeekStart; d <= today; ++d) {
    TDayRecord r;
    // Minutes run from 20 to 169. For d + seed = 10 this is 20 + 370 % 150 = 90 minutes, which
    // marks 18 slots.
    const int minutes = 20 + ((d + seed) * 37) % 150;
    // The index is 180 + (i * 2) % 90, since * binds before %. With at most 33 marks, i * 2 stays
    // below 90, so the marks land on distinct even slots from 180 to 244.
    for (int i = 0; i < minutes / 5; ++i) r.Slots[static_cast<size_t>(180 + i * 2 % 90)] = '1';
    r.RecountMinutes();
    // Requests and Pages get the same value, between 3 and 62.
    r.Requests = r.Pages = 3 + ((d + seed) * 13) % 60;
    // The alert state cycles through 2, 1 and 0 with (d + seed) % 3, so the two children, seeded 0
    // and 1, never show the same state on the same day.
    r.AlertState = (d + seed) % 3 == 0 ? 2 : (d + seed) % 3 == 1 ? 1 : 0;
    WriteDayRecord(id, d, r);
    // Each day's log gets one line for the allowed site and one for the forbidden one, in the
    // log's tab-separated layout.
    std::ofstream(VisitLogFileName(id, d)) << "15:05:31\tdziecko\thttp://www.szkola.example/lekcje\t0100 \r\n"
                                           << "15:07:02\tdziecko\thttp://zakazana.example/\t0110P\r\n";
  }
}

// A day's pictures in the tray's naming (a drawn screen with the time on it).
void Pictures(int32_t id, int day) {
  // Nine 800x600 JPEGs named 16_00 to 16_40 in five-minute steps, each with a slightly different
  // background and its time drawn large in the middle.
  const std::string folder = ScreenshotFolderName(id, day);
  makeDirs(folder);
  for (int i = 0; i < 9; ++i) {
    QImage img(800, 600, QImage::Format_RGB32);
    img.fill(QColor(60 + i * 15, 110, 170));
    QPainter p(&img);
    p.fillRect(100, 80, 600, 420, Qt::white);
    p.fillRect(100, 80, 600, 30, QColor(40, 70, 120));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 48, QFont::Bold));
    // Pads to two digits, so i = 1 gives 16:05.
    const QString t = QStringLiteral("16:%1").arg(i * 5, 2, 10, QChar('0'));
    p.drawText(QRect(100, 110, 600, 390), Qt::AlignCenter, t);
    // Ends the painter so all drawing is finished before the image is saved.
    p.end();
    img.save(QString::fromStdString(folder + QStringLiteral("16_%1.jpg").arg(i * 5, 2, 10, QChar('0')).toStdString()),
             "JPG", 90);
  }
}

} // namespace

// Builds a temporary installation with a parent and two children, writes a week of data, then
// drives the main window through its tabs and shoots each view. Returns 2 without an output
// folder, and 1 when the tabs are missing or any shot fails.
int main(int argc, char** argv) {
  QTemporaryDir tmp;
  const std::string inst = kstest::MakeShotInstallation(tmp);
  TKestrinApplication app(argc, argv);
  const std::string outDir = kstest::ShotFolder(argc, argv, "tabs_screens");
  if (outDir.empty()) return 2;
  const QString out = QString::fromStdString(outDir);
  const std::string file = kstest::NewShotUsersFile(inst);
  TKsUserFile users(file, true);
  kstest::AddTestParent(users);
  for (auto [name, pic] : {std::pair{"Ola", 1}, std::pair{"Kuba", 2}}) {
    auto c = NewDefaultChild();
    c->SetName(name);
    c->SetImageIndex(pic);
    if (std::string(name) == "Kuba") {
      c->SetPassword("kuba");
      c->SetTimeLimitEnabled(true);
      // Kuba gets 120 minutes on each of days 1 to 7, and a password.
      for (int d = 1; d <= 7; ++d) c->SetDailyLimit(d, 120);
    }
    users.AddUser(std::move(c));
  }
  users.SaveAll();
  InitResources();
  makeDirs(LogDir());
  // One day number is fixed for the whole run and given to both the window and the tabs, so a run
  // that crosses midnight still shows the same day.
  const int today = DayOf(std::chrono::system_clock::now());
  // Users 1 and 2 are the two children added above; seeds 0 and 1 give each of them a different
  // week.
  BusyWeek(users.GetUser(1)->GetId(), today, 0);
  BusyWeek(users.GetUser(2)->GetId(), today, 1);
  {
    // Today has pages for Ola, so her screenshots show.
    TDayRecord r;
    ReadDayRecord(users.GetUser(1)->GetId(), today, r);
    r.Pages = std::max(r.Pages, 5);
    WriteDayRecord(users.GetUser(1)->GetId(), today, r);
  }
  Pictures(users.GetUser(1)->GetId(), today);

  const std::string ini = inst + "Kestrin.ini";
  { std::ofstream(ini) << "[Config]\nFirstRun=0\nSimpleInterface=0\nSkin=0\n"; }
  kstest::NullStarter starter;
  kstest::NullSender sender;
  TdmMain dm(users, starter, sender, inst, ini);
  bool ok = true;
  {
    // This scope ends the main window before the slide-show singleton is freed below.
    TfrmMain main(dm);
    main.Today = [today] { return today; };
    main.resize(1000, 700);
    main.Refresh();
    // Without the child tab frame there is nothing to shoot, so the run ends with 1.
    auto* tabs = dynamic_cast<TfraChildInfoTabs*>(main.fraChildTabs);
    if (!tabs) {
      std::cerr << "tabs_screens: the main window has no child tabs\n";
      return 1;
    }
    tabs->Today = [today] { return today; };
    // Rebuilt after Today is set, so the pages are built for the fixed day.
    tabs->Rebuild();
    ok &= shoot(&main, out + "console-tabs-sites.png");
    // Day page 1 is the time page. The screenshots page is chosen by its widget rather than by
    // index.
    tabs->pcDay->setCurrentIndex(1);
    ok &= shoot(&main, out + "console-tabs-time.png");
    tabs->pcDay->setCurrentWidget(tabs->fraScreenShots);
    QElapsedTimer t;
    t.start();
    while (!tabs->fraScreenShots->Loaded() && t.elapsed() < 20000) settle(50);
    settle(1300); // the loading panel goes after a second
    ok &= shoot(&main, out + "console-tabs-screenshots.png");
    // Selects the fourth thumbnail and opens its preview. The preview exists only as the singleton
    // Instance, so if it is null the shot is skipped without failing.
    tabs->fraScreenShots->lvThumbs->setCurrentIndex(tabs->fraScreenShots->Model()->index(3));
    tabs->fraScreenShots->btnPreviewClick();
    if (auto* w = TfrmSlideShow::Instance()) {
      w->WaitForPicture();
      settle();
      ok &= shoot(w, out + "console-preview.png");
      w->hide();
    }
    // The second child tab is Kuba, shown on day page 0.
    tabs->tcChildren->setCurrentIndex(1);
    tabs->pcDay->setCurrentIndex(0);
    ok &= shoot(&main, out + "console-tabs-kuba.png");
    // The last child tab is the "Dodaj..." page.
    tabs->tcChildren->setCurrentIndex(tabs->tcChildren->count() - 1);
    ok &= shoot(&main, out + "console-tabs-dodaj.png");
    main.hide();
  }
  TfrmSlideShow::FreeInstance();
  return ok ? 0 : 1;
}
