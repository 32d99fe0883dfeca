// Shoots the visited sites list and the activity drawings as PNG files into the
// folder given as the first argument: a busy day's list ungrouped and grouped,
// the simple mode's list of forbidden visits, and the three drawings of the day
// in a test window. Run under Xvfb (ctest's sites_screenshots).
#include "ConsoleShotInstall.h"
#include "WindowShot.h"

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "console/uLogDrawer.h"
#include "console/udMain.h"
#include "console/ufMain.h"
#include "console/umUrlList.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Text.h"

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <iostream>

using namespace ks;
using namespace ks::console;

namespace {

// A busy day: pages of a few domains, requests that are not pages, forbidden
// attempts not yet reviewed, an address with markup and a damaged line.
void WriteBusyDay(int32_t id, int day, uint8_t alert) {
  // Seven addresses; the loop below cycles through them three times.
  const char* sites[] = {"http://www.szkola.test/plan", "http://encyklopedia.test/wiedza/ptaki",
                         "http://encyklopedia.test/wiedza/rzeki", "http://portal.test/", "http://portal.test/sport",
                         "http://dozwolone.test/bajki", "http://szkola.test/zadania/matematyka"};
  std::string bytes;
  auto line = [&](int minute, const std::string& url, const std::string& flags) {
    char t[16];
    // Time of day from minutes after 14:00, with seconds (minute * 7) % 60. For minute 71: hour 14
    // + 1 = 15, minute 11, seconds 497 % 60 = 17, giving 15:11:17.
    std::snprintf(t, sizeof t, "%02d:%02d:%02d", 14 + minute / 60, minute % 60, (minute * 7) % 60);
    // Each record is time, user "ola", address and flags separated by tabs, converted from UTF-8
    // to the Windows-1250 code page and ended with CRLF.
    bytes += utf8ToCp1250(std::string(t) + "\tola\t" + url + "\t" + flags) + "\r\n";
  };
  // 21 page records four minutes apart, from 14:00 to 15:20.
  for (int i = 0; i < 21; ++i) line(i * 4, sites[i % 7], "0100 ");
  line(10, "http://portal.test/sport/logo.png", "0000 ");
  line(33, "http://zakazane.test/galeria", "0110P");
  line(34, "http://zakazane.test/galeria?strona=2", "0110P");
  // The address holds a non-ASCII letter, so it tests the code page conversion.
  line(50, "http://czat.test/pokój/7", "0111H");
  line(71, "http://przemoc.test/<b>gra</b>", "0110V");
  // A record with no tabs.
  bytes += "uszkodzona linia\r\n";
  // Binary mode keeps the CRLF endings byte for byte.
  std::ofstream(VisitLogFileName(id, day), std::ios::binary) << bytes;
  TDayRecord r;
  r.Requests = 27;
  r.Pages = 25;
  r.AlertState = alert;
  // Slots 168 to 185 (18 slots) and 228 to 239 (12 slots) are marked active; RecountMinutes then
  // derives the day's minutes from them.
  for (int s = 168; s < 186; ++s) r.Slots[static_cast<size_t>(s)] = '1';
  for (int s = 228; s < 240; ++s) r.Slots[static_cast<size_t>(s)] = '1';
  r.RecountMinutes();
  WriteDayRecord(id, day, r);
}

} // namespace

int main(int argc, char** argv) {
  QTemporaryDir tmp;
  const std::string inst = kstest::MakeShotInstallation(tmp);
  TKestrinApplication app(argc, argv);
  const std::string out = kstest::ShotFolder(argc, argv, "sites_screens");
  if (out.empty()) return 2;
  const std::string file = kstest::NewShotUsersFile(inst);
  TKsUserFile users(file, true);
  kstest::AddTestParent(users);
  auto child = NewDefaultChild();
  child->SetName("Ola");
  child->SetTimeLimitEnabled(true);
  // The same 120 daily limit applies to days 1 to 7, with a weekly limit of 600.
  for (int d = 1; d <= 7; ++d) child->SetDailyLimit(d, 120);
  child->SetWeeklyLimit(600);
  users.AddUser(std::move(child));
  users.SaveAll();
  // The id is read back from the users file after saving and used to name the log files.
  const int32_t id = users.GetFirstChild()->GetId();
  makeDirs(LogDir());
  const int today = DayOf(std::chrono::system_clock::now());
  // Yesterday and four days ago both get the busy day with alert state 2, so the week's totals
  // cover more than one day.
  WriteBusyDay(id, today - 1, 2);
  WriteBusyDay(id, today - 4, 2);
  InitResources();
  const std::string ini = inst + "Kestrin.ini";
  { std::ofstream(ini) << "[Config]\nFirstRun=0\nSimpleInterface=1\nSkin=0\n"; }
  kstest::NullStarter starter;
  kstest::NullSender sender;
  TdmMain dm(users, starter, sender, inst, ini);
  bool ok = true;

  {
    TfrmUrlList list;
    list.setWindowTitle(QStringLiteral("Odwiedzane strony"));
    list.resize(640, 420);
    // Today is fixed to the value used for the files above, so the list stays on the same days
    // even if the date changes while the program runs.
    list.Today = [today] { return today; };
    list.SetInitialSort(colDate);
    list.Load(id, today - 1, false);
    list.show();
    ok &= kstest::shoot(&list, out + "console-sites-day.png");
    list.btnGroup->click();
    // Grouping is switched on first; then the last row is focused, so the shot shows the end of
    // the grouped list.
    list.FocusPosition(list.Sites->RowCount() - 1);
    ok &= kstest::shoot(&list, out + "console-sites-day-grouped.png");
  }
  {
    TfrmMain main(dm);
    main.Today = [today] { return today; };
    // Refresh runs after Today is replaced, so the window loads with the fixed day.
    main.Refresh();
    main.show();
    ok &= kstest::shoot(&main, out + "console-main-simple-sites.png");
  }
  {
    // The "czas w Internecie" drawings of the busy day.
    TDBLogList logs(&users);
    logs.Load(today - 1);
    QWidget w;
    w.setWindowTitle(QStringLiteral("czas w Internecie"));
    auto* grid = new QGridLayout(&w);
    TLogDrawer drawer(dm.il52x41.Images);
    auto* day = new TSummaryBox(drawer, TSummaryBox::Day, &w);
    auto* week = new TSummaryBox(drawer, TSummaryBox::Week, &w);
    day->setMinimumSize(260, 100);
    week->setMinimumSize(260, 100);
    auto* graph = new TfraActivityGraph(&w);
    graph->setMinimumHeight(90);
    // With no log for the day, the drawings are shown empty and not filled.
    if (!logs.Logs.empty()) {
      day->SetLog(logs.Logs[0], today - 1);
      week->SetLog(logs.Logs[0], today - 1);
      TDayRecord r;
      // The slots written by WriteBusyDay are read back and passed to the graph as a string.
      ReadDayRecord(id, today - 1, r);
      graph->SetActivity(std::string(r.Slots.begin(), r.Slots.end()));
    }
    grid->addWidget(new QLabel(QStringLiteral("aktywność dzienna"), &w), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("aktywność tygodniowa"), &w), 0, 1);
    grid->addWidget(day, 1, 0);
    grid->addWidget(week, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Wykres aktywności dziecka w Internecie:"), &w), 2, 0, 1, 2);
    grid->addWidget(graph, 3, 0, 1, 2);
    w.resize(640, 300);
    w.show();
    // The accessible descriptions are printed so the test output carries text versions of the
    // three drawings next to the picture.
    std::cout << day->accessibleDescription().toStdString() << " | " << week->accessibleDescription().toStdString()
              << " | " << graph->pbActivity->accessibleDescription().toStdString() << "\n";
    ok &= kstest::shoot(&w, out + "console-activity-drawings.png");
  }
  return ok ? 0 : 1;
}
