// ksctl screenshots: a child's pictures of a day, as the console's viewer reads
// them, and demo pictures written the way the tray names them.
#include "Command.h"
#include "Json.h"

#include "Common/uJpegFile.h"
#include "Common/uKsLogs.h"
#include "Common/uScreenshotFiles.h"
#include "platform/DateTime.h"
#include "platform/FileUtil.h"


#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

namespace ksctl {
namespace {

int intArg(Args& a, const char* what) {
  std::string s = a.next(what);
  try {
    size_t used = 0;
    int v = std::stoi(s, &used);
    if (used == s.size()) return v;
  } catch (...) {
  }
  throw UsageError{std::string(what) + " must be a number, not '" + s + "'"};
}

int dayArg(Args& a) { return DayArgument(a.next("DAY"), "DAY"); }

// The day's pictures in time order, skipping what the viewer skips.
int List(Args& a) {
  const int id = intArg(a, "ID");
  const int day = dayArg(a);
  a.done();
  JsonArray arr;
  for (const auto& f : ks::ScanScreenshotFolder(ks::ScreenshotFolderName(id, day)))
    arr.add(JsonObject()
                .str("Name", f.Name)
                .str("Time", ks::ScreenshotCaption(f.Name))
                .num("Size", f.Size)
                .num("Width", static_cast<int64_t>(f.Width))
                .num("Height", static_cast<int64_t>(f.Height))
                .done());
  std::cout << arr.done() << "\n";
  return 0;
}
Registration regList("screenshots", "screenshots ID DAY", List);

// A quality-90 JPEG of a made-up screen: a desktop gradient, a window and a
// bar whose length follows the time of day, so that pictures differ.
bool WriteDemoJpeg(const std::string& file, int w, int h, int minuteOfDay) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  const int barEnd = w * minuteOfDay / 1440;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* px = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      int r = 40 + 80 * y / h, g = 90 + 60 * x / w, b = 160;
      const bool window = x > w / 8 && x < w * 7 / 8 && y > h / 6 && y < h * 5 / 6;
      if (window) r = g = b = (y < h / 6 + h / 20) ? 70 : 235;
      if (window && y > h / 3 && y < h / 3 + h / 12 && x < w / 8 + (barEnd * 3) / 4) r = 220, g = 120, b = 40;
      if (y > h - h / 16) r = g = b = 50;
      px[0] = static_cast<unsigned char>(r);
      px[1] = static_cast<unsigned char>(g);
      px[2] = static_cast<unsigned char>(b);
    }
  return ks::WriteRgbJpeg(rgb.data(), w, h, static_cast<size_t>(w) * 3, file, 0644, nullptr);
}

// Pictures for a day: one per "hh:mm" given, named "hh_mm.jpg" as the tray names them.
int Make(Args& a) {
  std::string size = "640x480";
  a.option("--size", size);
  const int id = intArg(a, "ID");
  const int day = dayArg(a);
  int w = 0, h = 0;
  char tail;
  if (std::sscanf(size.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 8 || h < 8 || w > 8192 || h > 8192)
    throw UsageError{"--size takes WIDTHxHEIGHT (8..8192), not '" + size + "'"};
  std::vector<std::pair<int, int>> times;
  while (a.hasNext()) {
    std::string t = a.next("HH:MM");
    int hh, mm;
    if (std::sscanf(t.c_str(), "%d:%d%c", &hh, &mm, &tail) != 2 || hh < 0 || hh > 23 || mm < 0 || mm > 59)
      throw UsageError{"times are HH:MM, not '" + t + "'"};
    times.emplace_back(hh, mm);
  }
  if (times.empty()) throw UsageError{"give at least one HH:MM"};
  const std::string folder = ks::ScreenshotFolderName(id, day);
  try {
    ks::makeDirs(folder);
  } catch (const std::exception& e) {
    throw Failure{"Nie można utworzyć katalogu " + folder + ": " + e.what()};
  }
  for (auto [hh, mm] : times) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d_%02d.jpg", hh, mm);
    if (!WriteDemoJpeg(folder + name, w, h, hh * 60 + mm)) throw Failure{"Nie można zapisać pliku " + folder + name};
  }
  std::cout << folder << "\n";
  return 0;
}
Registration regMake("screenshots make", "screenshots make [--size WxH] ID DAY HH:MM...", Make);

} // namespace
} // namespace ksctl
