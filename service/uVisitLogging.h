// Visit logging: one line per examined HTTP request in the child's visit log of
// the day, the day record's counters, and the later marking of a line whose
// response was blocked. Line positions come back from the network filter, so
// they are checked against the file before they are used.
#pragma once

#include "Common/uKsLogs.h"
#include "platform/DateTime.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace ks {

class TVisitLogger {
public:
  // Appends the line of a request and updates the day record (returned in `day`).
  // start/end receive the file length before and after the line. Errors go to the
  // debug output as "TKestrinService.LogURL: " + message, and the result is false.
  bool LogURL(int32_t id, SysTime now, const std::string& account, const std::string& url,
              const std::string& extension, bool blocked, char category,
              const std::vector<std::string>& pageExtensions, uint32_t& start, uint32_t& end, TDayRecord* day = nullptr);
  // Writes "11" + category over the end of the connection's line, when the
  // positions name one whole line of the day it was written on.
  bool MarkLineBlockedByContent(int32_t id, SysTime now, uint32_t start, uint32_t end, char category,
                                TDayRecord* day = nullptr);
  // Field 3 of the connection's line; empty when the positions name no line.
  std::string ReadLineUrl(int32_t id, SysTime now, uint32_t start, uint32_t end);

  // The day record update of a request, applied here at once and written out by
  // FlushDayRecords (the service does it every second and when it stops): a
  // file rewrite for every request would cost far more than the decision.
  // The result is the record as it stands with the updates not yet written.
  TDayRecord UpdateDay(int32_t id, SysTime now, int addRequests, int addPages, bool markSlot, uint8_t newAlert);
  // Writes the pending updates, each merged into the file as it is now, so that
  // what others wrote meanwhile (an alert the parent saw) is kept.
  void FlushDayRecords();

  // Flag characters of a request.
  static std::string Flags(bool blocked, const std::string& extension, const std::vector<std::string>& pageExtensions);
  // TAB, CR, LF and other control bytes would forge or split lines: written as %XX.
  static std::string SafeField(const std::string& bytes);

private:
  // Which day's file a line was written to: after midnight the filter still
  // carries the positions of yesterday's line.
  int DayOfLine(int32_t id, uint32_t start, uint32_t end, int today);
  // The line at [start, end) of `path`, when it is exactly one whole visit line.
  static bool ReadWholeLine(const std::string& path, uint32_t start, uint32_t end, std::string& line);

  struct PendingDay {
    TDayRecord view; // the file as read, with the updates below applied
    int32_t addRequests = 0, addPages = 0;
    uint8_t alert = 0;
    std::vector<int> marks; // slots to set
  };
  std::mutex dayMutex_;
  std::map<std::pair<int32_t, int>, PendingDay> pendingDays_;

  std::mutex mutex_;
  using Key = std::tuple<int32_t, uint32_t, uint32_t>;
  std::map<Key, int> lineDays_;
  std::deque<Key> order_;
};

} // namespace ks
