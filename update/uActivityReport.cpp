#include "update/uActivityReport.h"

#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "Common/uUser.h"
#include "Common/uUser2.h"
#include "Common/TimeUtilities.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <cstdio>
#include <string_view>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ks {
namespace {

// One element per line is all the server reads: a line break inside a value
// would break or forge that structure, so it becomes a space.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

std::string DateText(int day) {
  int y = 0, m = 0, d = 0;
  DecodeDay(day, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  return buf;
}

// Written beside and renamed. It names every child's blocked addresses, so like
// the visit logs it is for root and the group only (siblings and guests read nothing).
bool WriteReport(const std::string& path, const std::string& bytes) {
  try {
    atomicWriteFile(path, bytes, true, 0660);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The blocked addresses of one visit log, in log order, as written (Windows-1250):
// lines of four or five TAB-separated fields whose third flag is "1". Works on the
// file's bytes, so a week of logs costs little more than reading it.
void AppendBlockedUrls(const std::string& bytes, std::string& out) {
  std::string_view all(bytes);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view f[5];
    size_t n = 0, from = 0;
    for (;;) {
      size_t tab = line.find('\t', from);
      if (n == 5) {
        n = 6; // too many fields
        break;
      }
      f[n++] = line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (n != 4 && n != 5) continue;
    std::string_view flags = f[3];
    while (!flags.empty() && static_cast<unsigned char>(flags.front()) <= ' ') flags.remove_prefix(1);
    if (flags.size() < 3 || flags[2] != '1') continue;
    out += "<url>";
    out += OneLine(std::string(f[2]));
    out += "</url>\r\n";
  }
}

} // namespace

std::string TKsActivityReport::FileName() { return DbDir() + "report.txt"; }

int TKsActivityReport::ThisMonday() const { return DayInfo(Today).WeekStart; }

int TKsActivityReport::EditionNow() const { return Edition >= 0 ? Edition : GetEdition(); }

std::string TKsActivityReport::Text(int weekDay) const {
  TDBLogList list;
  list.Load(weekDay);
  if (list.Logs.empty()) return {};
  TKsHmSettings settings(SettingsFile);
  std::string out;
  auto line = [&out](const std::string& utf8) {
    out += utf8ToCp1250(utf8);
    out += "\r\n";
  };
  line("<xml>");
  line("<ksuserlog version=\"1.0\">");
  line("<parent>");
  line("<name>" + OneLine(settings.ParentFirstName + " " + settings.ParentLastName) + "</name>");
  line("<email>" + OneLine(settings.ParentEmail) + "</email>");
  line("</parent>");
  line("<users>");
  bool active = false;
  for (const auto& log : list.Logs) {
    if (!log.User) continue;
    TKsUserExtProperty ext(log.User->GetId());
    if (!ext.ActivityReportSend) continue;
    line("<user>");
    line("<name>" + OneLine(log.User->GetName()) + "</name>");
    line("<week>");
    for (size_t j = 1; j <= 7; ++j) {
      const TLogItem& item = log.Items[j];
      active = active || item.Minutes > 0 || item.Pages > 0;
      line("<day>");
      line("<date>" + DateText(item.Day) + " " + WeekdayName(Weekday(item.Day)) + "</date>");
      line("<worktime>" + std::to_string(item.Minutes) + "</worktime>");
      line("<totalpages>" + std::to_string(item.Pages) + "</totalpages>");
      line("<badurls>");
      if (auto bytes = readWholeFile(VisitLogFileName(log.User->GetId(), item.Day))) AppendBlockedUrls(*bytes, out);
      line("</badurls>");
      line("</day>");
    }
    line("</week>");
    line("</user>");
  }
  if (!active) return {};
  line("</users>");
  line("</ksuserlog>");
  line("</xml>");
  return out;
}

bool TKsActivityReport::Build() {
  ReportedWeek = 0;
  std::error_code ec;
  fs::remove(FileName(), ec);
  if (EditionNow() != 1) return false;
  int monday = ThisMonday();
  TKsHmSettings settings(SettingsFile);
  int from = settings.EmailRaportLastDate;
  if (from == 0) {
    // The first run reports last week; the date is kept even when nothing follows.
    from = monday - 7;
    settings.EmailRaportLastDate = from;
    settings.SaveProperty("EmailRaportLastDate");
  } else if (from >= monday) {
    return false;
  }
  ReportedWeek = from;
  std::string text = Text(from);
  if (text.empty()) return false;
  return WriteReport(FileName(), text);
}

bool TKsActivityReport::Mark() {
  if (EditionNow() != 1) return false;
  std::error_code ec;
  if (!fs::exists(FileName(), ec)) return false;
  TKsHmSettings settings(SettingsFile);
  settings.EmailRaportLastDate = ThisMonday();
  return settings.SaveProperty("EmailRaportLastDate");
}

} // namespace ks
