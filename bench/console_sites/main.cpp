// The visited sites list against the floor of reading and parsing the same lines:
// a day of 100,000 visit lines into the list's model and view, the all-days list
// over 51 days of 2,000 forbidden visits each, and the grouping toggle on the day;
// with the model's heap bytes per row beside the raw bytes of a line.
//   bench_console_sites [--json] [--rounds N]
#include "../BenchUtil.h"

#include "Common/uKsLogs.h"
#include "console/udMain.h"
#include "console/umUrlList.h"

#include <QApplication>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>

using namespace ks;
using namespace ks::console;

namespace {

constexpr int kDayLines = 100000;
constexpr int kDays = 51;
constexpr int kDayOfAllLines = 2000;

struct Row {
  const char* name;
  double ms, floorMs;
};

// Reads the lines through ReadVisitLines and parses each into one reused TLogRec, the same work
// the list must do. Summing Page into the result keeps that work used. The all-days case below
// passes day 0, as load(0) does.
double Floor(int32_t id, int day, int today) {
  std::vector<std::string> lines;
  ReadVisitLines(id, day, today, lines);
  TLogRec r;
  size_t pages = 0;
  for (const auto& l : lines) {
    ParseLogLine(l, r);
    pages += r.Page;
  }
  return static_cast<double>(pages);
}

// Bytes in allocated heap chunks, as glibc's mallinfo2 reports them, so the difference around one
// load is what that load still holds.
size_t HeapInUse() { return mallinfo2().uordblks; }

} // namespace

int main(int argc, char** argv) {
  auto opt = ksbench::parseOptions(argc, argv, "bench_console_sites", 5);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a literal.
  char tmpl[] = "/tmp/bench_sites_XXXXXX";
  const std::filesystem::path tmp = ::mkdtemp(tmpl);
  const auto ids = ksbench::makeInstallation(tmp, 1);
  const int32_t id = ids.at(0);
  const int today = 46000;
  // The all-days window runs from today - 50 to today, 45950 to 46000 here. The busy day, 45940,
  // lies outside it, so its 100,000 lines never enter the all-days list.
  const int busyDay = today - 60; // outside the all-days window
  const std::string dayLog = ksbench::visitDayLog(kDayLines, 10);
  std::ofstream(VisitLogFileName(id, busyDay), std::ios::binary) << dayLog;
  // 51 days, each with 2000 visit lines and a day record whose AlertState is 2.
  for (int d = today - (kDays - 1); d <= today; ++d) {
    std::ofstream(VisitLogFileName(id, d), std::ios::binary) << ksbench::visitDayLog(kDayOfAllLines, 1);
    TDayRecord r;
    r.AlertState = 2;
    WriteDayRecord(id, d, r);
  }

  int qargc = 1;
  char name[] = "bench_console_sites";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  TfrmUrlList frame;
  // A fixed today keeps the list's window on the days written above, whatever the real date is.
  frame.Today = [today] { return today; };
  frame.resize(700, 500);
  frame.show();
  // Lets the shown frame finish its first layout before anything is timed.
  QApplication::processEvents();
  auto load = [&](int day) {
    frame.Load(id, day, false);
    frame.repaint();
  };

  std::vector<Row> rows;
  double sink = 0;
  // The floor's sum goes into sink, and the exit code at the end reads it.
  const double floorDay = ksbench::medianMs(opt.rounds, [&] { sink += Floor(id, busyDay, today); });
  rows.push_back({"day of 100000 lines: load into the list", ksbench::medianMs(opt.rounds, [&] { load(busyDay); }), floorDay});
  // Rows of the busy day after its last timed load; this is the divisor of the per-row heap
  // figure.
  const int dayRows = frame.Sites->RowCount();

  // Heap bytes the list keeps per row, against the raw bytes of a line.
  frame.Load(id, today - 61, false); // empty
  malloc_trim(0);
  const size_t before = HeapInUse();
  load(busyDay);
  const size_t after = HeapInUse();
  // Example: 12,000,000 bytes more over 100,000 rows gives 120 bytes per row, shown beside the raw
  // line length.
  const double perRow = static_cast<double>(after - before) / dayRows;
  const double rawPerLine = static_cast<double>(dayLog.size()) / kDayLines;

  double groupMs = 0, ungroupMs = 0;
  {
    std::vector<double> on, off;
    // Each round clicks twice, on and then off. Every "on" starts from the ungrouped list, and
    // each time includes a repaint so the view's own work counts.
    for (int i = 0; i < opt.rounds; ++i) {
      auto a = std::chrono::steady_clock::now();
      frame.btnGroup->click();
      frame.repaint();
      auto b = std::chrono::steady_clock::now();
      frame.btnGroup->click();
      frame.repaint();
      auto c = std::chrono::steady_clock::now();
      on.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      off.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    }
    std::sort(on.begin(), on.end());
    std::sort(off.begin(), off.end());
    groupMs = on[on.size() / 2];
    ungroupMs = off[off.size() / 2];
  }
  rows.push_back({"grouping by domain on (100000 rows)", groupMs, floorDay});
  rows.push_back({"grouping by domain off (100000 rows)", ungroupMs, floorDay});

  // The all-days floor reads the same 51 days that load(0) shows.
  const double floorAll = ksbench::medianMs(opt.rounds, [&] { sink += Floor(id, 0, today); });
  rows.push_back({"all-days list, 51 days x 2000 lines", ksbench::medianMs(opt.rounds, [&] { load(0); }), floorAll});
  const int allRows = frame.Sites->RowCount();

  if (opt.json) {
    std::printf("{\"rows_day\":%d,\"rows_all_days\":%d,\"heap_bytes_per_row\":%.1f,\"raw_bytes_per_line\":%.1f,"
                "\"memory_ratio\":%.2f,\"cases\":[",
                dayRows, allRows, perRow, rawPerLine, perRow / rawPerLine);
    for (size_t i = 0; i < rows.size(); ++i)
      std::printf("%s{\"name\":\"%s\",\"median_ms\":%.3f,\"floor_ms\":%.3f,\"ratio\":%.2f}", i ? "," : "", rows[i].name,
                  rows[i].ms, rows[i].floorMs, rows[i].ms / rows[i].floorMs);
    std::printf("]}\n");
  } else {
    std::printf("%-42s %10s %10s %8s\n", "case", "median ms", "floor ms", "ratio");
    for (const auto& r : rows) std::printf("%-42s %10.3f %10.3f %8.2f\n", r.name, r.ms, r.floorMs, r.ms / r.floorMs);
    std::printf("rows: day %d, all days %d\n", dayRows, allRows);
    std::printf("heap per row %.1f bytes, raw line %.1f bytes, ratio %.2f (target <= 4)\n", perRow, rawPerLine,
                perRow / rawPerLine);
    std::printf("(floor: ReadVisitLines + ParseLogLine of the same lines; targets: load <= 2x, toggle <= 1x)\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  // Exits 1 only if sink is negative, which keeps both floors' results observed.
  return sink < 0 ? 1 : 0;
}
