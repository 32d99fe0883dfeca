// Reading visit logs and day records as the console and the report do, against
// the floor of reading the same files' bytes raw, measured in the same run.
//
//   bench_logs [--json] [--rounds N]
#include "bench/BenchUtil.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "Common/uUser.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace ks;
namespace fs = std::filesystem;

namespace {

// Each of the 10 children gets a log of this many lines for each day of the week.
constexpr int kChildren = 10;
constexpr int kLinesPerDay = 10000;
// Only child 0 gets these older days of smaller logs, starting kAttemptDays before today and
// ending the day before monday.
constexpr int kAttemptDays = 50;
constexpr int kAttemptLinesPerDay = 1000;

} // namespace

int main(int argc, char** argv) {
  // The pid-keyed temp directory keeps concurrent runs from sharing one installation.
  const auto opt = ksbench::parseOptions(argc, argv, "bench_logs", 7);
  const bool json = opt.json;
  const int rounds = opt.rounds;
  fs::path tmp = fs::temp_directory_path() / ("bench_logs_" + std::to_string(::getpid()));
  ksbench::makeInstallation(tmp, kChildren);
  const int today = dayNumber(2026, 12, 13); // a Sunday: the whole week lies before it
  // monday through today inclusive is seven days.
  const int monday = today - 6;
  std::string normal = ksbench::visitDayLog(kLinesPerDay, 50), attempts = ksbench::visitDayLog(kAttemptLinesPerDay, 3);
  std::vector<std::string> weekFiles;
  for (int c = 0; c < kChildren; ++c) {
    for (int d = monday; d <= today; ++d) {
      atomicWriteFile(VisitLogFileName(c, d), normal);
      // weekFiles is child-major, so weekFiles[0] is child 0's monday log. That file is the
      // one-file floor below.
      weekFiles.push_back(VisitLogFileName(c, d));
      TDayRecord r;
      r.Requests = kLinesPerDay;
      r.Pages = kLinesPerDay;
      r.MarkSlot(10, 0);
      WriteDayRecord(c, d, r);
    }
  }
  // These are days today-50 through today-7, which is 44 days.
  for (int d = today - kAttemptDays; d < monday; ++d) {
    atomicWriteFile(VisitLogFileName(0, d), attempts);
    TDayRecord r;
    r.AlertState = 2;
    WriteDayRecord(0, d, r);
  }

  // Every case adds to sink so its reads are used; main exits with 1 if sink is still 0.
  size_t sink = 0;
  double floorWeek = ksbench::medianMs(rounds, [&] {
    for (const auto& f : weekFiles) sink += readWholeFile(f)->size();
  });
  // Same 70 files as floorWeek, but read through ReadVisitLines and each line parsed. The parsed
  // site lengths go into sink.
  double weekLines = ksbench::medianMs(rounds, [&] {
    for (int c = 0; c < kChildren; ++c)
      for (int d = monday; d <= today; ++d) {
        std::vector<std::string> lines;
        ReadVisitLines(c, d, today, lines);
        for (const auto& l : lines) {
          TLogRec r;
          ParseLogLine(l, r);
          sink += r.Site.size();
        }
      }
  });
  double floorDay = ksbench::medianMs(rounds, [&] { sink += readWholeFile(weekFiles[0])->size(); });
  double dayLines = ksbench::medianMs(rounds, [&] {
    std::vector<std::string> lines;
    ReadVisitLines(0, monday, today, lines);
    sink += lines.size();
  });
  double logList = ksbench::medianMs(rounds, [&] {
    TDBLogList list;
    list.Load(today);
    sink += list.Logs.size();
  });
  double weekTotals = ksbench::medianMs(rounds, [&] {
    for (int c = 0; c < kChildren; ++c) {
      TWeekTotals t;
      WeekTotals(c, today, t);
      sink += static_cast<size_t>(t.WeekMinutes);
    }
  });
  // The matching floor reads child 0's files for days today-50 through today, 51 files in all. The
  // if skips any file readWholeFile does not return.
  double attemptScan = ksbench::medianMs(rounds, [&] {
    std::vector<std::string> lines;
    ReadVisitLines(0, 0, today, lines);
    sink += lines.size();
  });
  double floorAttempts = ksbench::medianMs(rounds, [&] {
    for (int d = today - kAttemptDays; d <= today; ++d)
      if (auto b = readWholeFile(VisitLogFileName(0, d))) sink += b->size();
  });

  // The list load and the week totals have no raw equivalent, so they are scaled against the
  // one-file floor.
  struct Row {
    const char* name;
    double ms, floorMs;
  } rows[] = {
      {"week_visit_lines_parsed_10_children", weekLines, floorWeek},
      {"day_visit_lines_10000", dayLines, floorDay},
      {"attempts_scan_50_days", attemptScan, floorAttempts},
      {"dblog_list_load_10_children", logList, floorDay},
      {"week_totals_10_children", weekTotals, floorDay},
  };
  if (json) {
    std::printf("[");
    for (size_t i = 0; i < std::size(rows); ++i)
      std::printf("%s{\"name\":\"%s\",\"median_ms\":%.3f,\"floor_ms\":%.3f,\"ratio\":%.2f}", i ? "," : "", rows[i].name,
                  rows[i].ms, rows[i].floorMs, rows[i].ms / rows[i].floorMs);
    std::printf("]\n");
  } else {
    std::printf("%-40s %10s %10s %8s\n", "case", "median ms", "floor ms", "ratio");
    for (const auto& r : rows)
      std::printf("%-40s %10.3f %10.3f %8.2f\n", r.name, r.ms, r.floorMs, r.ms / r.floorMs);
    std::printf("(floors: the same files read raw; the week target is 50 ms for all ten children)\n");
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  // Exit code 1 means nothing was read.
  return sink == 0 ? 1 : 0;
}
