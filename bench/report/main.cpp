// Building the weekly activity report for 10 children x 7 days x 10,000 visit
// lines a day (about 5% blocked), against the floor of reading the same 70
// visit logs and 70 day records raw, measured in the same run.
//
//   bench_report [--json] [--rounds N]
#include "bench/BenchUtil.h"
#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uUser.h"
#include "platform/DateTime.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"
#include "update/uActivityReport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ks;
namespace fs = std::filesystem;

namespace {

constexpr int kChildren = 10;
constexpr int kLinesPerDay = 10000;

} // namespace

int main(int argc, char** argv) {
  const auto opt = ksbench::parseOptions(argc, argv, "bench_report", 5);
  const bool json = opt.json;
  const int rounds = opt.rounds;
  fs::path tmp = fs::temp_directory_path() / ("bench_report_" + std::to_string(::getpid()));
  const std::vector<int32_t> ids = ksbench::makeInstallation(tmp, kChildren);
  // today lies nine days after monday, so the whole seven-day span monday..monday+6 is already in
  // the past when the report is built for today.
  const int monday = dayNumber(2026, 12, 7), today = monday + 9;
  // One log string is generated once and written for every child and day, so all 70 visit logs are
  // identical in content and cost the same to read.
  std::string log = ksbench::visitDayLog(kLinesPerDay, 20);
  std::vector<std::string> files;
  // Each child and day adds two paths to files, 140 in all, which is exactly the set the plain
  // read covers.
  for (int32_t id : ids)
    for (int d = monday; d < monday + 7; ++d) {
      atomicWriteFile(VisitLogFileName(id, d), log, false);
      TDayRecord r;
      r.Pages = kLinesPerDay;
      r.MarkSlot(10, 0);
      WriteDayRecord(id, d, r);
      files.push_back(VisitLogFileName(id, d));
      files.push_back(DayRecordFileName(id, d));
    }

  // Summing the read sizes gives the reads a used result; only sink modulo 2 is printed.
  size_t sink = 0;
  double plain = ksbench::medianMs(rounds, [&] {
    for (const auto& f : files) sink += readWholeFile(f)->size();
  });
  bool written = true;
  // Every round first saves EmailRaportLastDate as monday, so each build starts from the same
  // saved setting rather than from what the previous round left.
  double build = ksbench::medianMs(rounds, [&] {
    {
      TKsHmSettings s;
      s.EmailRaportLastDate = monday;
      s.SaveProperty("EmailRaportLastDate");
    }
    TKsActivityReport r(today);
    r.Edition = 1;
    // Build runs before the && so it is called every round; written ends true only if all rounds
    // returned true.
    written = r.Build() && written;
  });
  // The report's size is read before the temporary folder is removed.
  size_t reportSize = fs::file_size(TKsActivityReport::FileName());
  fs::remove_all(tmp);
  if (!written) {
    std::fprintf(stderr, "bench_report: the report was not written\n");
    return 1;
  }
  // The build's median over the plain read's median; for example 30 ms against 15 ms gives 2.00.
  double ratio = build / plain;
  if (json) {
    std::printf("{\"build_ms\":%.1f,\"plain_read_ms\":%.1f,\"ratio\":%.2f,\"report_bytes\":%zu,\"sink\":%zu}\n", build,
                plain, ratio, reportSize, sink % 2);
  } else {
    std::printf("report for %d children x 7 days x %d lines: %.1f ms; plain read of the same files: %.1f ms; "
                "ratio %.2fx (target <= 2x); report %zu bytes\n",
                kChildren, kLinesPerDay, build, plain, ratio, reportSize);
  }
  return 0;
}
