// Screenshots as the tray takes them, under private X servers of 1920 × 1080
// and 3840 × 2160, at sizes 100 and 50: time per picture split into grab,
// scale and encode, beside the bare grab measured in the same run, and the
// growth of resident memory over 200 pictures.
//   bench_screenshot [--json] [--rounds N]
// Each screen runs in a child under xvfb-run (bench_screenshot --screen W H).
#include "tray/uScreenShot.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The difference between two clock readings as fractional milliseconds.
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
// Takes a copy, sorts it and returns the upper middle element; with four values it returns the
// third. The vector needs at least one value, which holds because rounds is at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// The second field of /proc/self/statm is the resident size in pages, turned into bytes with the
// page size.
long rssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// Runs inside the private X server: for each size it times every picture stage by stage,
// interleaved with bare grabs, and returns 1 if the 50 size misses its time or memory target.
int child(int argc, char** argv, int rounds, bool json) {
  ks::ReturnLargeBuffers(); // as kstray does
  QApplication app(argc, argv);
  QScreen* s = QGuiApplication::primaryScreen();
  const QRect g = s->geometry();
  const std::string file = "/tmp/bench_screenshot_" + std::to_string(::getpid()) + ".jpg";
  bool ok = true;
  for (int percent : {100, 50}) {
    const QSize size = ks::ShotSize(g.size(), percent);
    std::vector<double> grab, scale, encode, whole, bare;
    long rssFirst = 0, rssLast = 0;
    // At size 50 at least 200 pictures are taken so the memory growth covers 200 or more; size 100
    // takes just the requested rounds.
    const int pictures = percent == 50 ? std::max(rounds, 200) : rounds;
    for (int i = 0; i < pictures; ++i) {
      {
        // The bare grab, interleaved so that both see the same load: the screen into an image, nothing more.
        auto t = Clock::now();
        QImage full = s->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
        bare.push_back(ms(t, Clock::now()));
      }
      // a to b is the grab, b to c the scale, c to d the encode, and a to d the whole picture.
      auto a = Clock::now();
      QImage reduced;
      Clock::time_point b;
      {
        QImage full = s->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
        b = Clock::now();
        // full leaves scope before c is read, so freeing the full-screen image counts toward the
        // scale time, not the encode.
        reduced = full.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
      }
      auto c = Clock::now();
      std::string error;
      if (!ks::WriteJpeg(reduced, file, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      auto d = Clock::now();
      grab.push_back(ms(a, b));
      scale.push_back(ms(b, c));
      encode.push_back(ms(c, d));
      whole.push_back(ms(a, d));
      // The first reading is taken after the first picture, so growth excludes what that first
      // picture allocated.
      if (i == 0) rssFirst = rssBytes();
      rssLast = rssBytes();
    }
    const double bareMs = median(bare);
    const double ratio = median(whole) / bareMs;
    // The limit is one full-screen image at 4 bytes per pixel; 1920 × 1080 × 4 = 8,294,400 bytes.
    const long growth = rssLast - rssFirst, limit = static_cast<long>(g.width()) * g.height() * 4;
    // Only size 50 is held to the targets; size 100 is printed but always counts as within them.
    const bool withinTime = percent != 50 || ratio <= 2.0;
    const bool withinMemory = percent != 50 || growth <= limit;
    ok &= withinTime && withinMemory;
    if (json)
      std::printf("{\"screen\":\"%dx%d\",\"size\":%d,\"pictures\":%d,\"grabMs\":%.2f,\"scaleMs\":%.2f,\"encodeMs\":%.2f,"
                  "\"wholeMs\":%.2f,\"bareGrabMs\":%.2f,\"ratioToBareGrab\":%.2f,\"rssGrowthBytes\":%ld,"
                  "\"rssLimitBytes\":%ld,\"withinTarget\":%s}\n",
                  g.width(), g.height(), percent, pictures, median(grab), median(scale), median(encode), median(whole),
                  bareMs, ratio, growth, limit, (withinTime && withinMemory) ? "true" : "false");
    else
      std::printf("%dx%d at %3d%%: grab %.2f ms, scale %.2f ms, encode %.2f ms, whole %.2f ms; bare grab %.2f ms "
                  "(ratio %.2f); resident memory +%ld bytes after %d pictures (limit %ld)\n",
                  g.width(), g.height(), percent, median(grab), median(scale), median(encode), median(whole), bareMs,
                  ratio, growth, pictures, limit);
  }
  ::unlink(file.c_str());
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  bool json = false;
  int rounds = 20;
  int w = 0, h = 0;
  // --rounds is clamped to at least 1; an unknown argument, or a flag missing its values, prints
  // usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) json = true;
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--screen") && i + 2 < argc) {
      w = std::atoi(argv[++i]);
      h = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_screenshot [--json] [--rounds N]\n");
      return 2;
    }
  }
  // Positive --screen sizes mean this process is the child already running under the X server.
  if (w > 0 && h > 0) return child(argc, argv, rounds, json);
  // Each screen size in a private X server of its own.
  int rc = 0;
  // Each size re-runs this same program under xvfb-run with a 24-bit screen of that size; -a lets
  // xvfb-run pick a free display, and QT_QPA_PLATFORM is unset so a platform chosen in the
  // parent's environment does not carry into the child.
  for (auto [sw, sh] : {std::pair{1920, 1080}, {3840, 2160}}) {
    std::string cmd = "env -u QT_QPA_PLATFORM xvfb-run -a -s '-screen 0 " + std::to_string(sw) + "x" + std::to_string(sh) +
                      "x24' '" + std::string(argv[0]) + "' --screen " + std::to_string(sw) + " " + std::to_string(sh) +
                      " --rounds " + std::to_string(rounds) + (json ? " --json" : "");
    int r = std::system(cmd.c_str());
    // A nonzero status from either child makes the whole run return 1, but both sizes are still
    // run.
    if (r != 0) rc = 1;
  }
  return rc;
}
