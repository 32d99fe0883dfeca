// One paint of the "czas w Internecie" drawings (the activity strip and both
// summaries) into a QImage, against the floor of a bare loop that fills the same
// 288 columns and draws the same 24 hour labels; and the files a paint opens
// (counted by wrapping the C library's open calls), which must be none.
//   bench_console_graph [--json] [--rounds N]
#include "../BenchUtil.h"

#include "Common/TimeUtilities.h"
#include "Common/uLogList.h"
#include "console/uDrawUtils.h"
#include "console/uLogDrawer.h"
#include "console/udMain.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<int> opens{0};

template <class F> F next(const char* name) { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

mode_t modeOf(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0; }
} // namespace

// Every open of the process passes here first.
extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t m = modeOf(flags, ap);
  va_end(ap);
  ++opens;
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, m);
}
extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t m = modeOf(flags, ap);
  va_end(ap);
  ++opens;
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, m);
}
extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t m = modeOf(flags, ap);
  va_end(ap);
  ++opens;
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, m);
}
extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t m = modeOf(flags, ap);
  va_end(ap);
  ++opens;
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return real(dir, path, flags, m);
}

using namespace ks;
using namespace ks::console;

int main(int argc, char** argv) {
  auto opt = ksbench::parseOptions(argc, argv, "bench_console_graph", 200);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qargc = 1;
  char name[] = "bench_console_graph";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  InitResources();

  // A busy week: the drawn day with two online stretches.
  auto child = NewDefaultChild();
  child->SetTimeLimitEnabled(true);
  for (int d = 1; d <= 7; ++d) child->SetDailyLimit(d, 120);
  child->SetWeeklyLimit(600);
  TUserLog log;
  log.User = child.get();
  const int date = 46000;
  const int wd = Weekday(date);
  std::string activity(288, '0');
  for (int i = 96; i < 140; ++i) activity[static_cast<size_t>(i)] = '1';
  for (int i = 200; i < 230; ++i) activity[static_cast<size_t>(i)] = '1';
  log.Items[static_cast<size_t>(wd)].Minutes = 370;
  log.Items[static_cast<size_t>(wd)].Pages = 143;
  log.Items[static_cast<size_t>(wd)].Slots = activity;
  log.Items[0].Minutes = 900;
  log.Items[0].Pages = 512;

  QList<QPixmap> pictures;
  for (int i = 0; i < 2; ++i) pictures.append(QPixmap(QStringLiteral(":/console/il52x41_%1.png").arg(i)));
  TLogDrawer drawer(pictures);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(13);
  QImage img(640, 320, QImage::Format_RGB32);

  auto paint = [&] {
    img.fill(Qt::white);
    QPainter p(&img);
    drawer.DrawDay(log, p, QRect(0, 0, 260, 100), date);
    drawer.DrawWeek(log, p, QRect(300, 0, 260, 100), date);
    p.translate(0, 140);
    TGraphOfActiveClass::Draw(p, QSize(616, 60), font, log.Items[static_cast<size_t>(wd)].Slots);
  };
  // The floor: the same 288 columns and 24 labels, nothing else.
  auto bare = [&] {
    img.fill(Qt::white);
    QPainter p(&img);
    p.translate(0, 140);
    p.setFont(font);
    const int strip = 40;
    for (int i = 0; i < 288; ++i) {
      p.fillRect(QRect(2 * i + 1, 0, 2, strip), activity[static_cast<size_t>(i)] == '1' ? QColor(240, 240, 80) : QColor(110, 110, 110));
      if ((i + 1) % 12 == 0) p.drawText(2 * i - 4, strip + 14, QString::number((i + 1) / 12));
    }
  };
  paint(); // fonts and pictures are loaded once, before the measured paints
  bare();
  const int opensBefore = opens.load();
  const double paintMs = ksbench::medianMs(opt.rounds, paint);
  const int opensDuring = opens.load() - opensBefore;
  const double floorMs = ksbench::medianMs(opt.rounds, bare);

  if (opt.json) {
    std::printf("{\"name\":\"czas w Internecie paint (strip + day + week)\",\"median_ms\":%.4f,\"floor_ms\":%.4f,"
                "\"ratio\":%.2f,\"files_opened_by_paints\":%d,\"files_opened_before\":%d,\"rounds\":%d}\n",
                paintMs, floorMs, paintMs / floorMs, opensDuring, opensBefore, opt.rounds);
  } else {
    std::printf("%-42s %10s %10s %8s\n", "case", "median ms", "floor ms", "ratio");
    std::printf("%-42s %10.4f %10.4f %8.2f\n", "strip + day + week summaries", paintMs, floorMs, paintMs / floorMs);
    std::printf("files opened by %d paints: %d (target 0; %d opened before them, at start-up)\n", opt.rounds,
                opensDuring, opensBefore);
    std::printf("(floor: 288 column fills and 24 labels into the same image; target <= 2x)\n");
  }
  return 0;
}
