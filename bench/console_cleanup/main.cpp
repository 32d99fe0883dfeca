// The console's clean-up of old logs at close: 10 children, LogDeletionDate 400
// days back and 60 days of visit logs and day records each, against the floor of
// unlinking exactly the same files in a bare loop, in the same run. Meanwhile a
// 10 ms timer measures the worst stall of the event loop, which the clean-up
// serves after each account as the progress window does.
//
//   bench_console_cleanup [--json] [--rounds N]
#include "bench/BenchUtil.h"

#include "Common/uKsLogs.h"
#include "Common/uLogCleanup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

using namespace ks;
namespace fs = std::filesystem;

namespace {

constexpr int kChildren = 10;
constexpr int kDays = 60;
constexpr int kBackDays = 400;

std::vector<std::string> MakeFiles(const std::vector<int32_t>& ids, int today) {
  std::vector<std::string> files;
  const std::string bytes(304, '0');
  for (int32_t c : ids)
    for (int d = today - kBackDays; d < today - kBackDays + kDays; ++d)
      for (const auto& f : {VisitLogFileName(c, d), DayRecordFileName(c, d)}) {
        ks::atomicWriteFile(f, bytes, false);
        files.push_back(f);
      }
  // Files the clean-up must leave: the last 45 days.
  for (int32_t c : ids)
    for (int d = today - 30; d <= today; ++d) ks::atomicWriteFile(VisitLogFileName(c, d), bytes, false);
  return files;
}

} // namespace

int main(int argc, char** argv) {
  const auto opt = ksbench::parseOptions(argc, argv, "bench_console_cleanup", 9);
  fs::path tmp = fs::temp_directory_path() / ("bench_console_cleanup_" + std::to_string(::getpid()));
  const auto children = ksbench::makeInstallation(tmp, kChildren);
  int qargc = 1;
  char name[] = "bench_console_cleanup";
  char* qargv[] = {name, nullptr};
  QCoreApplication app(qargc, qargv);
  const int today = dayNumber(2026, 12, 13);
  const std::vector<int32_t> ids(children.rbegin(), children.rend());
  const auto range = *CleanupRange(today - kBackDays, today);

  std::vector<double> floorMs, cleanupMs;
  double worstLateMs = 0;
  size_t deleted = 0;
  for (int r = 0; r < opt.rounds; ++r) {
    auto files = MakeFiles(children, today);
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) ::unlink(f.c_str());
    floorMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

    MakeFiles(children, today);
    // The timer's lateness: the time between two ticks beyond its 10 ms.
    QElapsedTimer since;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      worstLateMs = std::max(worstLateMs, since.nsecsElapsed() / 1e6 - 10.0);
      since.restart();
    });
    tick.start(10);
    since.start();
    auto t1 = std::chrono::steady_clock::now();
    deleted = DeleteChildrenLogs(ids, range.first, range.second,
                                 [](int, int) { QCoreApplication::processEvents(); });
    cleanupMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
    // The tick after the clean-up shows a stall in its last part too.
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 25) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    tick.stop();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double f = median(floorMs), c = median(cleanupMs);
  const size_t expected = static_cast<size_t>(kChildren) * kDays * 2;
  if (opt.json) {
    std::printf("{\"files\": %zu, \"deleted\": %zu, \"floor_ms\": %.3f, \"cleanup_ms\": %.3f, \"ratio\": %.3f, "
                "\"target_ratio\": 1.5, \"worst_timer_lateness_ms\": %.3f, \"target_lateness_ms\": 50}\n",
                expected, deleted, f, c, c / f, worstLateMs);
  } else {
    std::printf("clean-up of %zu files (deleted %zu): %.3f ms, bare unlink loop %.3f ms, ratio %.2f (target 1.5)\n",
                expected, deleted, c, f, c / f);
    std::printf("worst lateness of a 10 ms timer meanwhile: %.3f ms (target 50)\n", worstLateMs);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return deleted == expected ? 0 : 1;
}
