// ksctl commands that write visit logs and day records: the parent's review mark
// as the console sets it, and lines and counters for demos and tests.
#include "Command.h"
#include "Json.h"

#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "platform/DateTime.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace ksctl {
namespace {

constexpr int kReviewDays = 51; // today - 50 .. today

int number(const std::string& s, const std::string& what) {
  try {
    size_t used = 0;
    int v = std::stoi(s, &used);
    if (used == s.size()) return v;
  } catch (...) {
  }
  throw UsageError{what + " must be a number, not '" + s + "'"};
}

int today() { return ks::DayOf(std::chrono::system_clock::now()); }

// A day number, "today", "YYYY-MM-DD" or "dd.MM.yyyy".
int dayOf(const std::string& s) {
  if (s == "today") return today();
  int y, m, d;
  char tail;
  if (std::sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) == 3 ||
      std::sscanf(s.c_str(), "%d.%d.%d%c", &d, &m, &y, &tail) == 3) {
    if (m >= 1 && m <= 12 && d >= 1 && d <= 31 && y > 1899)
      return ks::dayNumber(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  } else if (int v = number(s, "DAY"); v > 0) {
    return v;
  }
  throw UsageError{"DAY must be a day number, today, YYYY-MM-DD or dd.MM.yyyy, not '" + s + "'"};
}

void writeRecord(int32_t id, int day, const ks::TDayRecord& r) {
  const std::string file = ks::DayRecordFileName(id, day);
  RequireWriteRight(file);
  if (!ks::WriteDayRecord(id, day, r)) throw Failure{"Nie można zapisać pliku " + file};
}

// log review ID [DAY] [--undo]: AlertState 1 (2 with --undo) in the day's record,
// or without DAY in every existing record of the last 51 days. No record is made.
int Review(Args& a) {
  const bool undo = a.flag("--undo");
  const int32_t id = number(a.next("ID"), "ID");
  const bool sweep = !a.hasNext();
  const int day = sweep ? today() : dayOf(a.next("DAY"));
  a.done();
  const uint8_t state = undo ? 2 : 1;
  JsonArray days;
  for (int d = sweep ? day - (kReviewDays - 1) : day; d <= day; ++d) {
    ks::TDayRecord r;
    if (!ks::ReadDayRecord(id, d, r)) continue;
    r.AlertState = state;
    writeRecord(id, d, r);
    days.add(std::to_string(d));
  }
  std::cout << JsonObject().num("AlertState", int64_t{state}).add("Days", days.done()).done() << "\n";
  return 0;
}
Registration regReview("log review", "log review ID [DAY] [--undo]", Review);

// log append ID DAY: visit lines (UTF-8, TAB-separated as in the log) from
// standard input, appended in the log's code page with CR LF.
int Append(Args& a) {
  const int32_t id = number(a.next("ID"), "ID");
  const int day = dayOf(a.next("DAY"));
  a.done();
  std::string bytes;
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    for (unsigned char c : line)
      if (c < 0x20 && c != '\t') throw Failure{"line " + std::to_string(n) + ": a control character in a visit line"};
    bytes += ks::utf8ToCp1250(line) + "\r\n";
  }
  const std::string file = ks::VisitLogFileName(id, day);
  RequireWriteRight(file);
  ks::makeDirs(ks::LogDir());
  // As the service makes it: for the parent only.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) throw Failure{"Nie można zapisać pliku " + file + ": " + std::strerror(errno)};
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      ::close(fd);
      throw Failure{"Nie można zapisać pliku " + file + ": " + std::strerror(e)};
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  std::cout << JsonObject().str("File", file).num("Bytes", static_cast<int64_t>(bytes.size())).done() << "\n";
  return 0;
}
Registration regAppend("log append", "log append ID DAY  (visit lines on standard input)", Append);

// Slots as 288 characters of 0 and 1, or slot numbers and ranges ("96-107,200").
std::string slotsOf(const std::string& v) {
  if (v.size() == static_cast<size_t>(ks::kSlotsPerDay) && v.find_first_not_of("01") == std::string::npos) return v;
  std::string slots(ks::kSlotsPerDay, '0');
  size_t pos = 0;
  while (pos <= v.size() && !v.empty()) {
    size_t comma = v.find(',', pos);
    const std::string part = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t dash = part.find('-');
    const int from = number(part.substr(0, dash), "a slot");
    const int to = dash == std::string::npos ? from : number(part.substr(dash + 1), "a slot");
    if (from < 0 || to >= ks::kSlotsPerDay || from > to) throw UsageError{"slots go from 0 to 287, not '" + part + "'"};
    for (int i = from; i <= to; ++i) slots[static_cast<size_t>(i)] = '1';
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return slots;
}

// dayrecord set ID DAY FIELD VALUE: one field of the day record (made fresh when
// missing); setting Slots recounts Minutes.
int DayRecordSet(Args& a) {
  const int32_t id = number(a.next("ID"), "ID");
  const int day = dayOf(a.next("DAY"));
  const std::string field = a.next("FIELD");
  const std::string value = a.next("VALUE");
  a.done();
  ks::TDayRecord r;
  ks::ReadDayRecord(id, day, r);
  if (field == "Requests")
    r.Requests = number(value, field);
  else if (field == "Pages")
    r.Pages = number(value, field);
  else if (field == "Minutes")
    r.Minutes = number(value, field);
  else if (field == "AlertState") {
    const int v = number(value, field);
    if (v < 0 || v > 2) throw UsageError{"AlertState is 0, 1 or 2"};
    r.AlertState = static_cast<uint8_t>(v);
  } else if (field == "Slots") {
    const std::string s = slotsOf(value);
    std::copy(s.begin(), s.end(), r.Slots.begin());
    r.RecountMinutes();
  } else {
    throw UsageError{"FIELD is Requests, Pages, AlertState, Minutes or Slots, not '" + field + "'"};
  }
  writeRecord(id, day, r);
  std::cout << JsonObject()
                   .num("Requests", int64_t{r.Requests})
                   .num("Pages", int64_t{r.Pages})
                   .num("AlertState", int64_t{r.AlertState})
                   .num("Minutes", int64_t{r.Minutes})
                   .done()
            << "\n";
  return 0;
}
Registration regDayRecordSet("dayrecord set", "dayrecord set ID DAY FIELD VALUE", DayRecordSet);

} // namespace
} // namespace ksctl
