#include "service/uVisitLogging.h"

#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace ks {

namespace {
constexpr size_t kRememberedLines = 20000;
constexpr int kAmbiguous = -1;

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string LocalTimeText(SysTime now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&tt, &lt);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// Whole-line check: the bytes end in TAB, four flags, a category and CR LF, and
// contain no other line break; the byte before them ends the previous line.
bool LooksLikeOneLine(const std::string& line) {
  size_t n = line.size();
  if (n < 8 || line[n - 1] != '\n' || line[n - 2] != '\r' || line[n - 8] != '\t') return false;
  for (size_t i = n - 7; i < n - 3; ++i)
    if (line[i] != '0' && line[i] != '1') return false;
  return line.find('\n') == n - 1 && line.find('\r') == n - 2;
}
} // namespace

std::string TVisitLogger::Flags(bool blocked, const std::string& extension,
                                const std::vector<std::string>& pageExtensions) {
  if (blocked) return "0110";
  if (!extension.empty()) {
    for (const auto& e : pageExtensions)
      if (cpIEquals(e, extension)) return "0100";
    return "0000";
  }
  return "0100";
}

std::string TVisitLogger::SafeField(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool TVisitLogger::LogURL(int32_t id, SysTime now, const std::string& account, const std::string& url,
                          const std::string& extension, bool blocked, char category,
                          const std::vector<std::string>& pageExtensions, uint32_t& start, uint32_t& end,
                          TDayRecord* day) {
  int today = DayOf(now);
  std::string flags = Flags(blocked, extension, pageExtensions);
  try {
    std::string path = VisitLogFileName(id, today);
    makeDirs(LogDir());
    // Visit logs are for the parent: siblings and guests may not read them.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) Fail(path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      Fail(path);
    }
    std::string line = LocalTimeText(now) + "\t" + SafeField(utf8ToCp1250(account)) + "\t" + SafeField(url) + "\t" +
                       flags + (category >= 0x20 ? category : ' ') + "\r\n";
    ssize_t w = ::write(fd, line.data(), line.size());
    int err = errno;
    ::close(fd);
    if (w != static_cast<ssize_t>(line.size())) {
      errno = w < 0 ? err : EIO;
      Fail(path);
    }
    start = static_cast<uint32_t>(st.st_size);
    end = static_cast<uint32_t>(st.st_size + line.size());
    {
      std::lock_guard lock(mutex_);
      Key k{id, start, end};
      auto [it, added] = lineDays_.emplace(k, today);
      if (added)
        order_.push_back(k);
      else if (it->second != today)
        it->second = kAmbiguous; // the same positions on two days: nobody can tell which is meant
      while (order_.size() > kRememberedLines) {
        lineDays_.erase(order_.front());
        order_.pop_front();
      }
    }
  } catch (const std::exception& e) {
    debugOutput(std::string("TKestrinService.LogURL: ") + e.what());
    return false;
  }
  TDayRecord r = blocked             ? UpdateDay(id, now, 1, 1, false, 2)
                 : flags == "0100" ? UpdateDay(id, now, 1, 1, false, 0)
                                   : UpdateDay(id, now, 1, 0, false, 0);
  if (day) *day = r;
  return true;
}

int TVisitLogger::DayOfLine(int32_t id, uint32_t start, uint32_t end, int today) {
  std::lock_guard lock(mutex_);
  auto it = lineDays_.find(Key{id, start, end});
  return it == lineDays_.end() ? today : it->second;
}

bool TVisitLogger::ReadWholeLine(const std::string& path, uint32_t start, uint32_t end, std::string& line) {
  if (end <= start || end - start > 1 << 20) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && end <= static_cast<uint64_t>(st.st_size);
  if (ok) {
    // One byte more in front: the line must start where another one ended.
    uint32_t from = start > 0 ? start - 1 : 0;
    std::string buf(end - from, '\0');
    ok = ::pread(fd, buf.data(), buf.size(), from) == static_cast<ssize_t>(buf.size());
    if (ok && start > 0) {
      ok = buf[0] == '\n';
      buf.erase(0, 1);
    }
    line = buf;
  }
  ::close(fd);
  return ok && LooksLikeOneLine(line);
}

bool TVisitLogger::MarkLineBlockedByContent(int32_t id, SysTime now, uint32_t start, uint32_t end, char category,
                                            TDayRecord* day) {
  if (end <= 4) return false;
  int lineDay = DayOfLine(id, start, end, DayOf(now));
  if (lineDay == kAmbiguous) return false;
  std::string path = VisitLogFileName(id, lineDay);
  std::string line;
  if (!ReadWholeLine(path, start, end, line)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char patch[3] = {'1', '1', category >= 0x20 ? category : ' '};
  bool ok = ::pwrite(fd, patch, 3, end - 5) == 3;
  ::close(fd);
  // The alert belongs to the day the line was written on.
  if (lineDay == DayOf(now)) {
    TDayRecord r = UpdateDay(id, now, 0, 0, false, 2);
    if (day) *day = r;
  } else {
    FlushDayRecords(); // the day's pending counts first, so that nothing is lost
    SetAlertState(id, lineDay, 2);
  }
  return ok;
}

TDayRecord TVisitLogger::UpdateDay(int32_t id, SysTime now, int addRequests, int addPages, bool markSlot,
                                   uint8_t newAlert) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&tt, &lt);
  int day = DayOf(now);
  std::lock_guard lock(dayMutex_);
  auto [it, added] = pendingDays_.try_emplace({id, day});
  PendingDay& p = it->second;
  if (added) ReadDayRecord(id, day, p.view);
  if (addRequests > 0 || p.view.Requests > 0) {
    p.view.Requests += addRequests;
    p.addRequests += addRequests;
  }
  if (addPages > 0 || p.view.Pages > 0) {
    p.view.Pages += addPages;
    p.addPages += addPages;
  }
  if (newAlert != 0) p.view.AlertState = p.alert = newAlert;
  if (markSlot || p.view.Minutes == 0) {
    p.view.MarkSlot(lt.tm_hour, lt.tm_min);
    p.marks.push_back(SlotOf(lt.tm_hour, lt.tm_min));
  }
  return p.view;
}

void TVisitLogger::FlushDayRecords() {
  // Held while writing: an update meanwhile would read a file without these counts.
  std::lock_guard lock(dayMutex_);
  std::map<std::pair<int32_t, int>, PendingDay> todo;
  todo.swap(pendingDays_);
  for (auto& [key, p] : todo) {
    if (p.addRequests == 0 && p.addPages == 0 && p.alert == 0 && p.marks.empty()) continue;
    TDayRecord r;
    ReadDayRecord(key.first, key.second, r);
    r.Requests += p.addRequests;
    r.Pages += p.addPages;
    if (p.alert != 0) r.AlertState = p.alert;
    for (int slot : p.marks)
      if (slot >= 0 && slot < kSlotsPerDay) r.Slots[static_cast<size_t>(slot)] = '1';
    r.RecountMinutes();
    if (!WriteDayRecord(key.first, key.second, r))
      debugOutput("TKestrinService.LogURL: " + DayRecordFileName(key.first, key.second) + ": write error");
  }
}

std::string TVisitLogger::ReadLineUrl(int32_t id, SysTime now, uint32_t start, uint32_t end) {
  int lineDay = DayOfLine(id, start, end, DayOf(now));
  if (lineDay == kAmbiguous) return {};
  std::string line;
  if (!ReadWholeLine(VisitLogFileName(id, lineDay), start, end, line)) return {};
  size_t t1 = line.find('\t');
  size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
  size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
  if (t3 == std::string::npos) return {};
  return line.substr(t2 + 1, t3 - t2 - 1);
}

} // namespace ks
