#include "update/uActivityReport.h"

#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "Common/uUser.h"
#include "Common/uUser2.h"
#include "Common/TimeUtilities.h"
#include "platform/Text.h"

#include <cstdio>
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

// Written beside and renamed, with the mode and group of the folder's files.
bool WriteReport(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  struct stat dir{};
  if (::stat(fs::path(path).parent_path().c_str(), &dir) == 0 && ::fchown(fd, static_cast<uid_t>(-1), dir.st_gid) != 0) {
    // Not a member of the folder's group: the file keeps ours.
  }
  ::fchmod(fd, 0664);
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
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
  std::vector<std::string> lines = {
      "<xml>",
      "<ksuserlog version=\"1.0\">",
      "<parent>",
      "<name>" + OneLine(settings.ParentFirstName + " " + settings.ParentLastName) + "</name>",
      "<email>" + OneLine(settings.ParentEmail) + "</email>",
      "</parent>",
      "<users>",
  };
  bool active = false;
  std::vector<std::string> visit;
  TLogRec rec;
  for (const auto& log : list.Logs) {
    if (!log.User) continue;
    TKsUserExtProperty ext(log.User->GetId());
    if (!ext.ActivityReportSend) continue;
    lines.push_back("<user>");
    lines.push_back("<name>" + OneLine(log.User->GetName()) + "</name>");
    lines.push_back("<week>");
    for (size_t j = 1; j <= 7; ++j) {
      const TLogItem& item = log.Items[j];
      active = active || item.Minutes > 0 || item.Pages > 0;
      lines.push_back("<day>");
      lines.push_back("<date>" + DateText(item.Day) + " " + WeekdayName(Weekday(item.Day)) + "</date>");
      lines.push_back("<worktime>" + std::to_string(item.Minutes) + "</worktime>");
      lines.push_back("<totalpages>" + std::to_string(item.Pages) + "</totalpages>");
      lines.push_back("<badurls>");
      visit.clear();
      ReadVisitLines(log.User->GetId(), item.Day, Today, visit);
      for (const auto& l : visit) {
        ParseLogLine(l, rec);
        if (rec.Valid && rec.Blocked) lines.push_back("<url>" + OneLine(rec.Url) + "</url>");
      }
      lines.push_back("</badurls>");
      lines.push_back("</day>");
    }
    lines.push_back("</week>");
    lines.push_back("</user>");
  }
  if (!active) return {};
  lines.push_back("</users>");
  lines.push_back("</ksuserlog>");
  lines.push_back("</xml>");
  std::string text;
  for (const auto& l : lines) text += utf8ToCp1250(l) + "\r\n";
  return text;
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
