// ksctl commands that read visit logs and day records.
#include "Command.h"
#include "Json.h"

#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "platform/DateTime.h"

#include <chrono>
#include <cstdio>
#include <iostream>

namespace ksctl {
namespace {

// Only base-10 digits covering the whole argument are accepted. "12x" is refused, and a value
// beyond int range makes std::stoi throw, which becomes the same usage error.
int32_t idArg(Args& a) {
  std::string s = a.next("ID");
  try {
    size_t used = 0;
    int v = std::stoi(s, &used);
    if (used == s.size()) return v;
  } catch (...) {
  }
  throw UsageError{"ID must be a number, not '" + s + "'"};
}

// The label names the argument in DayArgument's messages, for example "DAY" or "DATE".
int dayArg(Args& a, const char* what) { return DayArgument(a.next(what), what); }

std::string LogRecJson(const ks::TLogRec& r) {
  JsonObject o;
  o.str("Time", ks::TimeText(r.Time))
      .str("Account", r.Account)
      .str("Url", r.Url)
      .str("Site", r.Site)
      .boolean("Page", r.Page)
      .boolean("Blocked", r.Blocked)
      .boolean("ContentBlocked", r.ContentBlocked)
      .str("Category", r.Category)
      .boolean("Valid", r.Valid);
  // Day is written only when it is nonzero.
  if (r.Day) o.num("Day", static_cast<int64_t>(r.Day));
  return o.done();
}

// Lines of a visit log, parsed, as a JSON array.
void PrintParsed(const std::vector<std::string>& lines) {
  JsonArray arr;
  // Every line yields one array element, whatever it parses to. The record's Valid flag is printed
  // as it stands.
  for (const auto& l : lines) {
    ks::TLogRec r;
    ks::ParseLogLine(l, r);
    arr.add(LogRecJson(r));
  }
  std::cout << arr.done() << "\n";
}

int Show(Args& a) {
  int32_t id = idArg(a);
  int day = dayArg(a, "DAY");
  a.done();
  std::vector<std::string> lines;
  // The same day is given as both start and end, so only that one day's lines are read.
  ks::ReadVisitLines(id, day, day, lines);
  PrintParsed(lines);
  return 0;
}
Registration regShow("log show", "log show ID DAY", Show);

int Attempts(Args& a) {
  int32_t id = idArg(a);
  a.done();
  std::vector<std::string> lines;
  // The range runs from day 0 to today, so every day up to today is read.
  ks::ReadVisitLines(id, 0, ks::DayOf(std::chrono::system_clock::now()), lines);
  PrintParsed(lines);
  return 0;
}
Registration regAttempts("log attempts", "log attempts ID", Attempts);

std::string ItemJson(const ks::TLogItem& i) {
  return JsonObject()
      .num("Day", static_cast<int64_t>(i.Day))
      .num("Minutes", static_cast<int64_t>(i.Minutes))
      .num("Pages", static_cast<int64_t>(i.Pages))
      .num("AlertState", static_cast<int64_t>(i.AlertState))
      .str("Slots", i.Slots)
      .done();
}

int Week(Args& a) {
  int32_t id = idArg(a);
  int day = dayArg(a, "DATE");
  a.done();
  ks::TWeekTotals t;
  // The totals come from WeekTotals, while the per-day items come from the log list loaded for the
  // same day.
  ks::WeekTotals(id, day, t);
  ks::TDBLogList list;
  list.Load(day);
  JsonArray items;
  // Logs without a user are skipped, and only logs whose user ID matches contribute items.
  for (const auto& log : list.Logs)
    if (log.User && log.User->GetId() == id)
      for (const auto& item : log.Items) items.add(ItemJson(item));
  JsonObject o;
  o.num("WeekStart", static_cast<int64_t>(list.WeekStart))
      .num("WeekEnd", static_cast<int64_t>(list.WeekEnd))
      .num("WeekRequests", static_cast<int64_t>(t.WeekRequests))
      .num("WeekPages", static_cast<int64_t>(t.WeekPages))
      .num("WeekMinutes", static_cast<int64_t>(t.WeekMinutes))
      .num("MinutesBeforeToday", static_cast<int64_t>(t.MinutesBeforeToday))
      .add("Items", items.done());
  std::cout << o.done() << "\n";
  return 0;
}
Registration regWeek("log week", "log week ID DATE", Week);

int DayRecordShow(Args& a) {
  int32_t id = idArg(a);
  int day = dayArg(a, "DAY");
  a.done();
  ks::TDayRecord r;
  // When the record does not exist, r's fields are still printed, as they stood after
  // construction.
  bool exists = ks::ReadDayRecordReadOnly(id, day, r);
  std::cout << JsonObject()
                   .boolean("Exists", exists)
                   .num("Requests", static_cast<int64_t>(r.Requests))
                   .num("Pages", static_cast<int64_t>(r.Pages))
                   .num("AlertState", static_cast<int64_t>(r.AlertState))
                   .num("Minutes", static_cast<int64_t>(r.Minutes))
                   .str("Slots", std::string(r.Slots.begin(), r.Slots.end()))
                   .done()
            << "\n";
  return 0;
}
Registration regDayRecord("dayrecord show", "dayrecord show ID DAY", DayRecordShow);

} // namespace
} // namespace ksctl
