// Reading visit logs and day records as the console and the report do, against
// the floor of reading the same files' bytes raw, measured in the same run.
//
//   bench_logs [--json] [--rounds N]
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

constexpr int kChildren = 10;
constexpr int kLinesPerDay = 10000;
constexpr int kAttemptDays = 50;
constexpr int kAttemptLinesPerDay = 1000;

double medianMs(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string dayLog(int lines, bool attempts) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 70);
  char buf[160];
  for (int i = 0; i < lines; ++i) {
    bool blocked = attempts ? i % 3 == 0 : i % 50 == 0;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d\tdziecko\thttp://www.strona%d.pl/katalog/%d.html\t%s\r\n",
                  i / 3600 % 24, i / 60 % 60, i % 60, i % 700, i, blocked ? "0110P" : "0100 ");
    out += buf;
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  bool json = false;
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) json = true;
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: bench_logs [--json] [--rounds N]\n");
      return 2;
    }
  }
  fs::path tmp = fs::temp_directory_path() / ("bench_logs_" + std::to_string(::getpid()));
  fs::path root = tmp / "root";
  std::string inst = (tmp / "inst").string() + "/";
  makeDirs(root);
  makeDirs(inst + "DB");
  makeDirs(inst + "Log");
  setInstallRootForTesting(&root);
  RecordInstallation(inst);
  {
    TKsUserFile f(inst + "DB/users.dat", false);
    f.CreateNew(1, 1, "");
  }
  ResetDirsForTesting();
  {
    TKsUserFile f(UsersFileName(), false);
    f.Open();
    for (int c = 0; c < kChildren; ++c) {
      auto u = NewDefaultChild();
      u->SetName("Dziecko" + std::to_string(c));
      f.AddUser(std::move(u));
    }
    f.SaveAll();
  }
  const int today = dayNumber(2026, 12, 13); // a Sunday: the whole week lies before it
  const int monday = today - 6;
  std::string normal = dayLog(kLinesPerDay, false), attempts = dayLog(kAttemptLinesPerDay, true);
  std::vector<std::string> weekFiles;
  for (int c = 0; c < kChildren; ++c) {
    for (int d = monday; d <= today; ++d) {
      atomicWriteFile(VisitLogFileName(c, d), normal);
      weekFiles.push_back(VisitLogFileName(c, d));
      TDayRecord r;
      r.Requests = kLinesPerDay;
      r.Pages = kLinesPerDay;
      r.MarkSlot(10, 0);
      WriteDayRecord(c, d, r);
    }
  }
  for (int d = today - kAttemptDays; d < monday; ++d) {
    atomicWriteFile(VisitLogFileName(0, d), attempts);
    TDayRecord r;
    r.AlertState = 2;
    WriteDayRecord(0, d, r);
  }

  size_t sink = 0;
  double floorWeek = medianMs(rounds, [&] {
    for (const auto& f : weekFiles) sink += readWholeFile(f)->size();
  });
  double weekLines = medianMs(rounds, [&] {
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
  double floorDay = medianMs(rounds, [&] { sink += readWholeFile(weekFiles[0])->size(); });
  double dayLines = medianMs(rounds, [&] {
    std::vector<std::string> lines;
    ReadVisitLines(0, monday, today, lines);
    sink += lines.size();
  });
  double logList = medianMs(rounds, [&] {
    TDBLogList list;
    list.Load(today);
    sink += list.Logs.size();
  });
  double weekTotals = medianMs(rounds, [&] {
    for (int c = 0; c < kChildren; ++c) {
      TWeekTotals t;
      WeekTotals(c, today, t);
      sink += static_cast<size_t>(t.WeekMinutes);
    }
  });
  double attemptScan = medianMs(rounds, [&] {
    std::vector<std::string> lines;
    ReadVisitLines(0, 0, today, lines);
    sink += lines.size();
  });
  double floorAttempts = medianMs(rounds, [&] {
    for (int d = today - kAttemptDays; d <= today; ++d)
      if (auto b = readWholeFile(VisitLogFileName(0, d))) sink += b->size();
  });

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
  return sink == 0 ? 1 : 0;
}
