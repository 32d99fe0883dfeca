// The child tabs of the advanced mode with 10 children and a week of activity
// each (today's visit log 10,000 lines): Rebuild, the first paint of the day grid
// and selecting a day, against the floor of what they must read in any case:
// TDBLogList.Load of the same week plus ReadVisitLines and ParseLogLine of that
// day, in the same run. Offscreen; a real workload, not a unit test.
//
//   bench_console_tabs [--json] [--rounds N]
#include "bench/BenchUtil.h"

#include "Common/uAppSettings.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "console/udMain.h"
#include "console/umChildInfoTabs.h"
#include "platform/DateTime.h"

#include <QImage>
#include <QPainter>

#include <cmath>
#include <fstream>

using namespace ks;
using namespace ks::console;
namespace fs = std::filesystem;

namespace {

constexpr int kChildren = 10;
constexpr int kLines = 10000;

// Stubs that TdmMain needs: Start reports success and Send returns 1, so no program is started and
// no command is sent.
struct NullStarter : TProgramStarter {
  bool Start(const std::string&, const std::vector<std::string>&) override { return true; }
};
struct NullSender : TCommandSender {
  int32_t Send(TServiceCommand&) override { return 1; }
};

} // namespace

int main(int argc, char** argv) {
  const auto opt = ksbench::parseOptions(argc, argv, "bench_console_tabs", 15);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  fs::path tmp = fs::temp_directory_path() / ("bench_console_tabs_" + std::to_string(::getpid()));
  // One account more than kChildren, because the first becomes the parent below. That is why the
  // loop starts at index 1.
  const auto ids = ksbench::makeInstallation(tmp, kChildren + 1);
  // Monday is three days back, so each child gets Monday to Thursday, four days.
  const int today = dayNumber(2026, 12, 10); // a Thursday
  const int monday = today - 3;
  const std::string dayLog = ksbench::visitDayLog(kLines, 25);
  for (size_t c = 1; c < ids.size(); ++c)
    for (int d = monday; d <= today; ++d) {
      TDayRecord r;
      // 60 online slots from slot 100 + d % 7, shifting a little per day. RecountMinutes then
      // derives the minutes from the slots.
      for (int s = 0; s < 60; ++s) r.Slots[static_cast<size_t>(100 + s + d % 7)] = '1';
      r.RecountMinutes();
      r.Requests = r.Pages = d == today ? kLines : 200 + d % 7;
      r.AlertState = 2;
      WriteDayRecord(ids[c], d, r);
      // Today gets the full 10,000-line log. Other days get its first 15,000 bytes, which may end
      // mid-line.
      std::ofstream(VisitLogFileName(ids[c], d), std::ios::binary) << (d == today ? dayLog : dayLog.substr(0, 15000));
    }
  // The first account is the parent.
  {
    // Saved before the users file is read again below, so TdmMain sees the parent flag.
    TKsUserFile f(UsersFileName(), true);
    f.Users.front()->SetParent(true);
    f.SaveAll();
  }
  int qargc = 1;
  char name[] = "bench_console_tabs";
  char* qargv[] = {name, nullptr};
  TKestrinApplication app(qargc, qargv);
  TKsUserFile users(UsersFileName(), true);
  NullStarter starter;
  NullSender sender;
  const std::string ini = (tmp / "Kestrin.ini").string();
  std::ofstream(ini) << "[Settings]\n";
  TdmMain dm(users, starter, sender, "/k/", ini);
  TfraChildInfoTabs tabs(dm);
  // Pins the tabs' today to the written week.
  tabs.Today = [today] { return today; };
  tabs.resize(1000, 700);
  const int child = ids[1];

  std::vector<double> floorMs, rebuildMs, paintMs, selectMs, recolorMs;
  size_t parsed = 0;
  for (int r = 0; r < opt.rounds; ++r) {
    // Each medianMs(1, ...) times a single run, and the medians are taken across rounds. The floor
    // loads the week's list and reads and parses today's log for the first child.
    floorMs.push_back(ksbench::medianMs(1, [&] {
      TDBLogList l(&users);
      l.Load(today);
      std::vector<std::string> lines;
      ReadVisitLines(child, today, today, lines);
      TLogRec rec;
      for (const auto& line : lines) ParseLogLine(line, rec);
      parsed = lines.size();
    }));
    rebuildMs.push_back(ksbench::medianMs(1, [&] { tabs.Rebuild(); }));
    // Recolor is timed on its own and printed beside Rebuild.
    recolorMs.push_back(ksbench::medianMs(1, [&] { tabs.Recolor(); }));
    paintMs.push_back(ksbench::medianMs(1, [&] {
      // Renders the grid's viewport into an image of its size, right after Rebuild, so this is the
      // grid's first paint of the round.
      QImage img(tabs.grdDates->viewport()->size(), QImage::Format_RGB32);
      tabs.grdDates->viewport()->render(&img);
    }));
    // Selecting row 0 untimed first makes the timed selection of row 3 a real change in every
    // round.
    tabs.grdDates->setCurrentIndex(tabs.memDates->index(0));
    selectMs.push_back(ksbench::medianMs(1, [&] { tabs.grdDates->setCurrentIndex(tabs.memDates->index(3)); }));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double fl = median(floorMs), rb = median(rebuildMs), pt = median(paintMs), sel = median(selectMs);
  // Rebuild, first paint and selection together, compared with the floor and with the 50 ms
  // target.
  const double all = rb + pt + sel;
  if (opt.json) {
    std::printf("{\"children\":%d,\"day_lines\":%zu,\"floor_ms\":%.3f,\"rebuild_ms\":%.3f,\"first_paint_ms\":%.3f,"
                "\"select_day_ms\":%.3f,\"total_ms\":%.3f,\"ratio_to_floor\":%.3f,\"rebuild_ratio\":%.3f,"
                "\"select_day_ratio\":%.3f,\"target_ratio\":1.5,"
                "\"target_ms\":50}\n",
                kChildren, parsed, fl, rb, pt, sel, all, all / fl, rb / fl, sel / fl);
  } else {
    std::printf("children %d, day of %zu visit lines, %d rounds (medians)\n", kChildren, parsed, opt.rounds);
    std::printf("  floor (week load + read + parse the day) %8.3f ms\n", fl);
    std::printf("  Rebuild                                   %8.3f ms (of it the recolouring %.3f ms)\n", rb,
                median(recolorMs));
    std::printf("  first paint of the day grid               %8.3f ms\n", pt);
    std::printf("  selecting a day                           %8.3f ms\n", sel);
    std::printf("  Rebuild %.2fx, selecting a day %.2fx the floor (target 1.5x)\n", rb / fl, sel / fl);
    std::printf("  together %.3f ms = %.2fx the floor (50 ms absolute)\n", all, all / fl);
  }
  fs::remove_all(tmp);
  return 0;
}
