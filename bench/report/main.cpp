// Building the weekly activity report for 10 children x 7 days x 10,000 visit
// lines a day (about 5% blocked), against the floor of reading the same 70
// visit logs and 70 day records raw, measured in the same run.
//
//   bench_report [--json] [--rounds N]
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

std::string dayLog() {
  std::string out;
  out.reserve(static_cast<size_t>(kLinesPerDay) * 70);
  char buf[160];
  for (int i = 0; i < kLinesPerDay; ++i) {
    bool blocked = i % 20 == 0;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d\tdziecko\thttp://www.strona%d.pl/katalog/%d.html\t%s\r\n",
                  i / 3600 % 24, i / 60 % 60, i % 60, i % 700, i, blocked ? "0110P" : "0100 ");
    out += buf;
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  bool json = false;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) json = true;
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: bench_report [--json] [--rounds N]\n");
      return 2;
    }
  }
  fs::path tmp = fs::temp_directory_path() / ("bench_report_" + std::to_string(::getpid()));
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
  std::vector<int32_t> ids;
  {
    TKsUserFile f(UsersFileName(), false);
    f.Open();
    for (int c = 0; c < kChildren; ++c) {
      auto u = NewDefaultChild();
      u->SetName("Dziecko" + std::to_string(c));
      f.AddUser(std::move(u));
    }
    f.SaveAll();
    for (const auto& u : f.Users) ids.push_back(u->GetId());
  }
  const int monday = dayNumber(2026, 12, 7), today = monday + 9;
  std::string log = dayLog();
  std::vector<std::string> files;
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

  size_t sink = 0;
  double plain = medianMs(rounds, [&] {
    for (const auto& f : files) sink += readWholeFile(f)->size();
  });
  bool written = true;
  double build = medianMs(rounds, [&] {
    {
      TKsHmSettings s;
      s.EmailRaportLastDate = monday;
      s.SaveProperty("EmailRaportLastDate");
    }
    TKsActivityReport r(today);
    r.Edition = 1;
    written = r.Build() && written;
  });
  size_t reportSize = fs::file_size(TKsActivityReport::FileName());
  fs::remove_all(tmp);
  if (!written) {
    std::fprintf(stderr, "bench_report: the report was not written\n");
    return 1;
  }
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
