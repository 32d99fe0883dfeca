// The screenshot page of a child's tab on a day of 288 pictures 1024 x 768 at
// quality 90: the time to the first thumbnail and to all of them, against the
// floor of decoding the same files at thumbnail size in one thread (divided by
// the worker count), in the same run; meanwhile a 10 ms timer measures the worst
// lateness of the GUI thread's event loop. Offscreen; a real workload.
//
//   bench_console_thumbs [--json] [--rounds N]
#include "bench/BenchUtil.h"

#include "Common/uAppSettings.h"
#include "Common/uScreenshotFiles.h"
#include "console/uSlideShowLogic.h"
#include "console/udMain.h"
#include "console/umScreenShots.h"

#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QTimer>

#include <fstream>

using namespace ks;
using namespace ks::console;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const auto opt = ksbench::parseOptions(argc, argv, "bench_console_thumbs", 3);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  fs::path tmp = fs::temp_directory_path() / ("bench_console_thumbs_" + std::to_string(::getpid()));
  // The folder path ends in a slash; both the scan and Reload get it in that form.
  const std::string folder = (tmp / "1_46000").string() + "/";
  ks::makeDirs(folder);
  int qargc = 1;
  char name[] = "bench_console_thumbs";
  char* qargv[] = {name, nullptr};
  TKestrinApplication app(qargc, qargv);
  // A day of pictures: every five minutes, each a little different.
  for (int i = 0; i < 288; ++i) {
    QImage img(1024, 768, QImage::Format_RGB32);
    img.fill(QColor(40 + i % 100, 90, 160));
    for (int y = 100; y < 668; y += 4)
      for (int x = 128; x < 896; ++x) img.setPixel(x, y, qRgb((x * 7 + i) & 255, (y * 3) & 255, (x ^ y) & 255));
    char n[16];
    // Names run hour_minute. For example, i = 145 gives hour 145 / 12 = 12 and minute 145 % 12 * 5
    // = 5, so "12_05.jpg".
    std::snprintf(n, sizeof n, "%02d_%02d.jpg", i / 12, i % 12 * 5);
    img.save(QString::fromStdString(folder + n), "JPG", 90);
  }
  const std::string ini = (tmp / "Kestrin.ini").string();
  std::ofstream(ini) << "[Settings]\n";
  TKsHmSettings settings(ini, std::chrono::system_clock::now());
  TfraScreenShots page(settings);
  page.resize(900, 600);
  page.show();
  // Clamped to at least 1, since it divides the floor below.
  const int workers = std::max(1, QThread::idealThreadCount());

  std::vector<double> floorMs, firstMs, allMs, lateMs, decodeMs, reloadMs;
  for (int r = 0; r < opt.rounds; ++r) {
    const auto files = ScanScreenshotFolder(folder);
    // Read each round so the floor decodes at exactly the page's thumbnail size.
    const QSize size = page.ThumbSize();
    floorMs.push_back(ksbench::medianMs(1, [&] {
      for (const auto& f : files) DecodeScreenshot(f.Path, size);
    }));

    double worstLate = 0;
    QElapsedTimer tick;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      // restart returns the milliseconds since the last tick; anything beyond the 10 ms interval
      // counts as lateness.
      worstLate = std::max(worstLate, static_cast<double>(tick.restart()) - 10.0);
    });
    double first = -1;
    QElapsedTimer clock;
    // Only the first dataChanged is recorded, because first stays at -1 until then.
    auto conn = QObject::connect(page.Model(), &QAbstractItemModel::dataChanged, [&] {
      if (first < 0) first = clock.nsecsElapsed() / 1e6;
    });
    clock.start();
    page.Reload(folder);
    const double reloadReturned = clock.nsecsElapsed() / 1e6;
    // The probe starts only after Reload returns, so its lateness covers the decoding loop and not
    // Reload itself.
    tick.start();
    probe.start();
    while (!page.Loaded()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double all = clock.nsecsElapsed() / 1e6;
    probe.stop();
    // Disconnected because the lambda refers to this round's locals.
    QObject::disconnect(conn);
    firstMs.push_back(first);
    allMs.push_back(all);
    decodeMs.push_back(all - reloadReturned);
    reloadMs.push_back(reloadReturned);
    lateMs.push_back(worstLate);
    // Loading a folder that does not exist clears the page, so the next round starts empty.
    page.Reload(tmp.string() + "/none/");
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double fl = median(floorMs), fi = median(firstMs), al = median(allMs);
  // The worst round's lateness, not the median.
  const double late = *std::max_element(lateMs.begin(), lateMs.end());
  // Example: a 2400 ms floor with 8 workers gives a 300 ms target.
  const double target = fl / workers;
  const double dec = median(decodeMs), rel = median(reloadMs);
  if (opt.json) {
    std::printf("{\"pictures\":288,\"workers\":%d,\"floor_one_thread_ms\":%.1f,\"floor_per_worker_ms\":%.1f,"
                "\"first_thumb_ms\":%.1f,\"all_thumbs_ms\":%.1f,\"ratio_to_floor_per_worker\":%.3f,"
                "\"reload_ms\":%.1f,\"after_reload_ms\":%.1f,\"after_reload_ratio\":%.3f,"
                "\"target_ratio\":1.2,\"worst_event_loop_lateness_ms\":%.1f,\"target_lateness_ms\":50}\n",
                workers, fl, target, fi, al, al / target, rel, dec, dec / target, late);
  } else {
    std::printf("288 pictures 1024x768 q90, %d workers, %d rounds (medians)\n", workers, opt.rounds);
    std::printf("  floor: one thread decodes all at thumbnail size  %8.1f ms (/%d = %.1f ms)\n", fl, workers, target);
    std::printf("  first thumbnail                                   %8.1f ms\n", fi);
    std::printf("  all thumbnails                                    %8.1f ms = %.2fx floor/workers (target 1.2x)\n",
                al, al / target);
    std::printf("  of it Reload (100 ms pause, folder scan)          %8.1f ms; decoding after it %.1f ms = %.2fx\n", rel,
                dec, dec / target);
    std::printf("  worst lateness of a 10 ms timer meanwhile         %8.1f ms (target 50 ms)\n", late);
  }
  fs::remove_all(tmp);
  return 0;
}
