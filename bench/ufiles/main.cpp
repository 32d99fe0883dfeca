// Command 2's data files (the blocked visits of the days since the last upload,
// and the parent's unsent entries) over 10 children x 60 days x 10,000 visit lines,
// a quarter of the days in range, against the floor of reading the same in-range
// files raw, measured in the same run; and the time against the updater's wait.
//
//   bench_ufiles [--json] [--rounds N] [--dir FOLDER]
#include "Common/uKsCommon.h"
#include "Common/uUpdateMsg.h"
#include "platform/FileUtil.h"
#include "service/uUpdatesSrv.h"

#include <unistd.h>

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
constexpr int kDays = 60;
// The last 15 of the 60 days fall in range, a quarter of them; 10 children give 600 logs, 150 of
// them in range.
constexpr int kInRangeDays = 15;
constexpr int kLinesPerDay = 10000;
constexpr int kToday = 45306; // 2024-01-15

// Runs fn the given number of times and returns the upper middle of the sorted timings in
// milliseconds; rounds is at least 1, so the vector is never empty.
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

std::string dayLog(int child, int day) {
  std::string out;
  // Reserves 80 bytes a line so appending rarely reallocates.
  out.reserve(static_cast<size_t>(kLinesPerDay) * 80);
  char buf[200];
  for (int i = 0; i < kLinesPerDay; ++i) {
    const char* flags = i % 40 == 0 ? "0111P" : i % 25 == 0 ? "0110V" : i % 3 ? "0100 " : "0000 ";
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d\tdziecko%d\thttp://www.strona%d.pl/katalog/%d_%d.html\t%s\r\n",
                  i / 3600 % 24, i / 60 % 60, i % 60, child, i % 700, day, i, flags);
    out += buf;
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  bool json = false;
  int rounds = 5;
  std::string base;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) {
      json = true;
    } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_ufiles [--json] [--rounds N] [--dir FOLDER]\n");
      return 2;
    }
  }
  // Without --dir a pid-named temporary folder is used and removed at the end; a folder given with
  // --dir is kept.
  fs::path dir = base.empty() ? fs::temp_directory_path() / ("bench_ufiles." + std::to_string(::getpid())) : fs::path(base);
  TDirectorySet dirs;
  dirs.LogDir = (dir / "Log").string() + "/";
  dirs.DbDir = (dir / "DB").string() + "/";
  dirs.UpdateDir = (dir / "Update").string() + "/";
  for (const auto& d : {dirs.LogDir, dirs.DbDir, dirs.UpdateDir}) makeDirs(d);

  // The files are written before anything is timed.
  std::vector<std::string> inRange;
  for (int c = 1; c <= kChildren; ++c) {
    for (int d = kToday - kDays; d < kToday; ++d) {
      std::string path = dirs.LogDir + std::to_string(c) + "_" + std::to_string(d) + "_.ls.cab";
      // Existing logs are left as they are, so a kept --dir folder skips regenerating them on the
      // next run.
      if (!fs::exists(path)) atomicWriteFile(path, dayLog(c, d), false);
      // In range means one of the 15 days before kToday; kToday itself is never written.
      if (d >= kToday - kInRangeDays) inRange.push_back(path);
    }
  }
  std::string mem;
  // 500 entries whose third field alternates between 0 and 1; the same text goes into both .mem
  // files.
  for (int i = 0; i < 500; ++i) mem += "strona" + std::to_string(i) + ".pl\tP\t" + (i % 2 ? "1" : "0") + "\t\r\n";
  atomicWriteFile(dirs.DbDir + "allow.mem", mem, false);
  atomicWriteFile(dirs.DbDir + "deny.mem", mem, false);

  gid_t gid = ::getgid();
  size_t rawBytes = 0;
  auto raw = [&] {
    rawBytes = 0;
    for (const auto& p : inRange)
      if (auto t = readWholeFile(p)) rawBytes += t->size();
  };
  // The range starts on the same day as the in-range cut above, so the raw floor reads the same
  // visit logs the preparation covers.
  auto prepare = [&] { PrepareUserFiles(dirs, kToday - kInRangeDays, kToday, gid); };
  raw();
  prepare(); // warm both
  double floorMs = medianMs(rounds, raw);
  double ms = medianMs(rounds, prepare);
  // The output's size is read before the folder may be removed.
  size_t outBytes = fs::file_size(dirs.UpdateDir + "ufile0");
  if (base.empty()) fs::remove_all(dir);

  double ratio = ms / floorMs;
  // The share of the updater's wait; 50 ms against a 10,000 ms wait gives 0.005, printed as 0.500%
  // in the table.
  double ofWait = ms / kPrepareFilesWait;
  if (json) {
    std::printf("[{\"name\":\"command 2 data files\",\"median_ms\":%.3f,\"floor_ms\":%.3f,\"ratio\":%.2f,"
                "\"target_ratio\":2,\"updater_wait_ms\":%u,\"share_of_wait\":%.5f,\"files_in_range\":%zu,"
                "\"bytes_in_range\":%zu,\"ufile0_bytes\":%zu}]\n",
                ms, floorMs, ratio, kPrepareFilesWait, ofWait, inRange.size(), rawBytes, outBytes);
  } else {
    std::printf("%-32s %10s %10s %8s\n", "case", "median ms", "floor ms", "ratio");
    std::printf("%-32s %10.3f %10.3f %8.2f\n", "command 2 data files", ms, floorMs, ratio);
    std::printf("(floor: the %zu in-range visit logs, %zu bytes, read raw; target ratio 2; %.3f%% of the updater's "
                "%u ms wait)\n",
                inRange.size(), rawBytes, ofWait * 100, kPrepareFilesWait);
  }
  return 0;
}
