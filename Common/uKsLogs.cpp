/*
 * Stores each child's per-day counters as a fixed 304-byte record file and reads visit log text
 * files, both named under LogDir by account id and day number. UpdateDayRecord reads the day's
 * record (a fresh one when it is missing), adds counts and marks the current five-minute slot,
 * then replaces the file whole; WeekTotals and ReadVisitLines only read. ReadVisitLines uses each
 * day's AlertState to choose which logs to scan for forbidden attempts. ParseLogLine splits one
 * tab-separated visit line into a TLogRec, and TimeText and ParseTimeText convert between day
 * fractions and hh:mm:ss.
 */
#include "Common/uKsLogs.h"

#include "Common/TimeUtilities.h"
#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ks {

namespace {
void PutInt(std::string& b, size_t off, int32_t v) {
  putLE32(reinterpret_cast<uint8_t*>(b.data()) + off, static_cast<uint32_t>(v));
}
int32_t GetInt(const std::string& b, size_t off) {
  return static_cast<int32_t>(getLE32(reinterpret_cast<const uint8_t*>(b.data()) + off));
}
std::tm LocalTm(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&tt, &lt);
  return lt;
}
} // namespace

// Layout: bytes 0-3 Requests, 4-7 Pages, 8 AlertState, 9-11 left zero, 12-15 Minutes, 16-303 the
// 288 slot characters, so 16 + 288 = kDayRecordSize.
std::string TDayRecord::Serialize() const {
  std::string b(kDayRecordSize, '\0');
  PutInt(b, 0, Requests);
  PutInt(b, 4, Pages);
  b[8] = static_cast<char>(AlertState);
  PutInt(b, 12, Minutes);
  std::memcpy(b.data() + 16, Slots.data(), kSlotsPerDay);
  return b;
}

// Resets out first, so a buffer of the wrong size leaves a fresh record and returns false; the
// size is the only check, and slot characters are copied as they are.
bool TDayRecord::Parse(const std::string& b, TDayRecord& out) {
  out = TDayRecord();
  if (b.size() != kDayRecordSize) return false;
  out.Requests = GetInt(b, 0);
  out.Pages = GetInt(b, 4);
  out.AlertState = static_cast<uint8_t>(b[8]);
  out.Minutes = GetInt(b, 12);
  std::memcpy(out.Slots.data(), b.data() + 16, kSlotsPerDay);
  return true;
}

// Example: 13:47 gives 13 * 12 + 47 / 5 = 156 + 9 = slot 165; 23:59 gives 287, the last of 288.
int SlotOf(int hour, int minute) { return hour * 12 + minute / 5; }

void TDayRecord::MarkSlot(int hour, int minute) {
  int s = SlotOf(hour, minute);
  if (s >= 0 && s < kSlotsPerDay) Slots[static_cast<size_t>(s)] = '1';
  RecountMinutes();
}

void TDayRecord::RecountMinutes() {
  int n = 0;
  // Minutes is rebuilt from the slots rather than incremented, so a slot marked twice counts once;
  // 288 marked slots give 1440.
  for (char c : Slots) n += c == '1';
  Minutes = 5 * n;
}

// Example: id 7, extension ".lt", day 45000 gives LogDir() + "7_45000_.lt.cab", the form
// ParseLogFileName reads back.
std::string LogFileName(int32_t id, const std::string& extension, int day) {
  return LogDir() + std::to_string(id) + "_" + std::to_string(day) + "_" + extension + ".cab";
}
std::string DayRecordFileName(int32_t id, int day) { return LogFileName(id, ".lt", day); }
std::string VisitLogFileName(int32_t id, int day) { return LogFileName(id, ".ls", day); }
std::string ScreenshotFolderName(int32_t id, int day) {
  return ScrShootDir() + std::to_string(id) + "_" + std::to_string(day) + "/";
}

bool ReadDayRecord(int32_t id, int day, TDayRecord& out) {
  auto bytes = readWholeFile(DayRecordFileName(id, day));
  if (!bytes) {
    out = TDayRecord();
    return false;
  }
  return TDayRecord::Parse(*bytes, out);
}

bool ReadDayRecordReadOnly(int32_t id, int day, TDayRecord& out) { return ReadDayRecord(id, day, out); }

bool WriteDayRecord(int32_t id, int day, const TDayRecord& rec) {
  try {
    // The folder is made first so a first write does not fail; an exception from either call
    // becomes false.
    makeDirs(LogDir());
    // Rewritten at every request: the rename keeps readers safe, and a record lost
    // to a power cut costs a few counts, so it is not flushed to disk each time.
    atomicWriteFile(DayRecordFileName(id, day), rec.Serialize(), false, 0644); // the tray reads the time left
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SetAlertState(int32_t id, int day, uint8_t value) {
  TDayRecord r;
  // A day without a record stays without one, rather than getting a file that holds only the
  // alert.
  if (!ReadDayRecord(id, day, r)) return;
  r.AlertState = value;
  WriteDayRecord(id, day, r);
}

int DayOf(SysTime t) {
  std::tm lt = LocalTm(t);
  return dayNumber(lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday));
}

TDayRecord UpdateDayRecord(int32_t id, SysTime now, int addRequests, int addPages, bool markSlot, uint8_t newAlert) {
  int day = DayOf(now);
  TDayRecord r;
  // The result is ignored: a missing file gives a fresh record, so the day's first update starts
  // from zero.
  ReadDayRecord(id, day, r);
  // A negative addition is applied only when the count is already positive; on a zero count only a
  // positive addition changes it.
  if (addRequests > 0 || r.Requests > 0) r.Requests += addRequests;
  if (addPages > 0 || r.Pages > 0) r.Pages += addPages;
  if (newAlert != 0) r.AlertState = newAlert;
  // Marking on the day's first update (Minutes still 0) makes any active day show at least five
  // minutes.
  if (markSlot || r.Minutes == 0) {
    std::tm lt = LocalTm(now);
    r.MarkSlot(lt.tm_hour, lt.tm_min);
  }
  WriteDayRecord(id, day, r);
  return r;
}

bool WeekTotals(int32_t id, int day, TWeekTotals& out) {
  out = TWeekTotals();
  // Steps back Weekday(day) - 1 days: for a day whose Weekday is 3, monday is day - 2 and the loop
  // covers day - 2 .. day + 4.
  int monday = day - (Weekday(day) - 1);
  for (int d = monday; d < monday + 7; ++d) {
    TDayRecord r;
    // Days without a readable record add nothing; only days before day add to MinutesBeforeToday.
    if (!ReadDayRecordReadOnly(id, d, r)) continue;
    out.WeekRequests += r.Requests;
    out.WeekPages += r.Pages;
    out.WeekMinutes += r.Minutes;
    if (d < day) out.MinutesBeforeToday += r.Minutes;
  }
  return out.WeekMinutes > 0;
}

namespace {
// Splits on LF and drops a trailing CR, so both line endings work; a final newline adds no empty
// line, and a last line without one is still taken.
void AppendLines(const std::string& bytes, std::vector<std::string>& list, bool attemptsOnly, int day) {
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!attemptsOnly) {
      list.push_back(cp1250ToUtf8(line));
      continue;
    }
    line = trim(line);
    // A line that ends in a category code (not a flag digit) was a forbidden attempt.
    if (!line.empty() && !(line.back() >= '0' && line.back() <= '9'))
      list.push_back(cp1250ToUtf8(line) + "\t" + std::to_string(day));
  }
}
} // namespace

bool ReadVisitLines(int32_t id, int day, int today, std::vector<std::string>& list) {
  // A single day appends to list without clearing it, unlike the attempts branch below.
  if (day >= 1) {
    if (auto bytes = readWholeFile(VisitLogFileName(id, day))) AppendLines(*bytes, list, false, day);
    return !list.empty();
  }
  list.clear();
  // 51 days, today - 50 through today; only days whose record has AlertState 2 have their log
  // read.
  for (int d = today - 50; d <= today; ++d) {
    TDayRecord r;
    if (!ReadDayRecordReadOnly(id, d, r) || r.AlertState != 2) continue;
    if (auto bytes = readWholeFile(VisitLogFileName(id, d))) AppendLines(*bytes, list, true, d);
  }
  return !list.empty();
}

std::string TimeText(double dayFraction) {
  // Rounds to whole seconds and wraps at a day: 0.5 gives 43200 and "12:00:00", while 1.0 gives
  // 86400 % 86400 = 0 and "00:00:00".
  long secs = std::lround(dayFraction * 86400.0) % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

double ParseTimeText(const std::string& text) {
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() == 8 && text[2] == ':' && text[5] == ':' && digit(0) && digit(1) && digit(3) && digit(4) &&
      digit(6) && digit(7)) {
    int h = (text[0] - '0') * 10 + text[1] - '0', m = (text[3] - '0') * 10 + text[4] - '0',
        sec = (text[6] - '0') * 10 + text[7] - '0';
    return h > 23 || m > 59 || sec > 59 ? 0 : (h * 3600 + m * 60 + sec) / 86400.0;
  }
  int h, m, s;
  char tail;
  // The trailing %c turns any text after the seconds into a fourth match, so "9:05:03" passes
  // while "09:05:03x" returns 0.
  if (std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail) != 3) return 0;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return 0;
  return (h * 3600 + m * 60 + s) / 86400.0;
}

void ParseLogLine(const std::string& line, TLogRec& out) {
  out = TLogRec();
  try {
    // Field boundaries without copying: the console parses whole weeks of lines.
    std::string_view v(line);
    // Fields = tabs + 1; only 4 fields (time, account, url, flags) or 5 (with a day number) are
    // split.
    size_t count = static_cast<size_t>(std::count(v.begin(), v.end(), '\t')) + 1;
    std::string_view f[5];
    if (count == 4 || count == 5) {
      size_t start = 0;
      for (size_t i = 0; i < count; ++i) {
        size_t tab = i + 1 < count ? v.find('\t', start) : v.size();
        f[i] = v.substr(start, tab - start);
        start = tab + 1;
      }
    }
    std::string_view timeText, flags, dayText;
    if (count == 4 || count == 5) {
      timeText = f[0];
      out.Account = f[1];
      out.Url = f[2];
      flags = f[3];
      while (!flags.empty() && static_cast<unsigned char>(flags.front()) <= ' ') flags.remove_prefix(1);
      while (!flags.empty() && static_cast<unsigned char>(flags.back()) <= ' ') flags.remove_suffix(1);
      dayText = count == 5 ? f[4] : std::string_view("0");
    } else {
      // Any other field count gives a placeholder record that is still marked Valid.
      out.Account = "<nieznany>";
      timeText = "10:10:10";
      out.Url = "Błąd w logu";
      flags = "00000";
      dayText = "0";
    }
    out.Time = ParseTimeText(std::string(timeText));
    std::string d = trim(dayText);
    out.Day = 0;
    // Digits only, fewer than ten of them, so std::stoi cannot throw or overflow; anything else
    // leaves Day 0.
    if (!d.empty() && d.size() < 10 && d.find_first_not_of("0123456789") == std::string::npos) out.Day = std::stoi(d);
    size_t p = out.Url.find("http://");
    if (p != std::string::npos) {
      size_t hostStart = p + 7;
      size_t slash = out.Url.find('/', hostStart);
      if (slash != std::string::npos) out.Site = out.Url.substr(hostStart, slash - hostStart);
    }
    if (out.Site.rfind("www.", 0) == 0) out.Site.erase(0, 4);
    if (out.Site.find('.') == std::string::npos) out.Site = "<inne>";
    // Flags by position: 0 Reserved, 1 Page, 2 Blocked, 3 ContentBlocked; only '1' sets one, and a
    // short flags text leaves the rest false.
    auto flag = [&](size_t i) { return flags.size() > i && flags[i] == '1'; };
    out.Reserved = flag(0);
    out.Page = flag(1);
    out.Blocked = flag(2);
    out.ContentBlocked = flag(3);
    if (flags.size() >= 5 && flags[4] != ' ') out.Category = std::string(flags.substr(4, 1));
    out.Valid = true;
  } catch (...) {
    out.Valid = false;
  }
}

} // namespace ks
