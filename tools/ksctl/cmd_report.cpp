// ksctl report: the weekly activity report of the home edition, built, shown
// and marked as the updater does it.
#include "Command.h"

#include "Common/TimeUtilities.h"
#include "Common/uKsLogs.h"
#include "platform/DateTime.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "update/uActivityReport.h"

#include <chrono>
#include <cstdio>
#include <iostream>

namespace ksctl {
namespace {

int TodayOption(Args& a) {
  std::string text;
  // Without "--today", the current day is used.
  if (!a.option("--today", text)) return ks::DayOf(std::chrono::system_clock::now());
  int y = 0, m = 0, d = 0;
  char end = 0;
  // The trailing %c makes sscanf return 4 when anything follows the day, so only an exact
  // YYYY-MM-DD passes. DaysInMonth also refuses a day past the month's end.
  if (std::sscanf(text.c_str(), "%d-%d-%d%c", &y, &m, &d, &end) != 3 || m < 1 || m > 12 || d < 1 ||
      d > ks::DaysInMonth(m, y))
    throw UsageError{"--today takes a date as YYYY-MM-DD, not '" + text + "'"};
  return ks::dayNumber(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::string DateText(int day) {
  int y = 0, m = 0, d = 0;
  ks::DecodeDay(day, y, m, d);
  char buf[16];
  // Sixteen bytes hold the ten-character form and its terminator for any four-digit year.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

int Build(Args& a) {
  int today = TodayOption(a);
  a.done();
  ks::TKsActivityReport r(today);
  // The report's file name is printed when Build succeeds and "no report" otherwise. Both cases
  // exit with 0.
  std::cout << (r.Build() ? r.FileName() : std::string("no report")) << "\n";
  return 0;
}
Registration regBuild("report build", "report build [--today YYYY-MM-DD]", Build);

int Show(Args& a) {
  a.done();
  // The file is read whole and converted from CP1250 to UTF-8 for the terminal. A missing file
  // prints "no report".
  auto bytes = ks::readWholeFile(ks::TKsActivityReport::FileName());
  if (!bytes) {
    std::cout << "no report\n";
    return 0;
  }
  std::cout << ks::cp1250ToUtf8(*bytes);
  return 0;
}
Registration regShow("report show", "report show", Show);

int Mark(Args& a) {
  int today = TodayOption(a);
  a.done();
  ks::TKsActivityReport r(today);
  // On success the week's Monday is printed as YYYY-MM-DD.
  std::cout << (r.Mark() ? DateText(r.ThisMonday()) : std::string("not marked")) << "\n";
  return 0;
}
Registration regMark("report mark", "report mark [--today YYYY-MM-DD]", Mark);

} // namespace
} // namespace ksctl
