// Visit logging: one line per examined HTTP request in the child's visit log of
// the day, the day record's counters, and the later marking of a line whose
// response was blocked. Line positions come back from the network filter, so
// only the positions of a line this logger wrote for the same connection are
// ever used.
//
// The day's file stays open; the line's positions are decided at once (they go
// into the answer), and the bytes are written by a writer thread after the
// answer has left, or at once by a logger made without one. The writer notices
// a file deleted, renamed away or cut behind its back, and opens it again; a
// short or failed write is cut back off the file, so a line is whole or absent.
#pragma once

#include "Common/uKsLogs.h"
#include "platform/DateTime.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ks {

class TVisitLogger {
public:
  // A visit log stops taking lines for the day at this size.
  static constexpr uint64_t kMaxDayLogBytes = uint64_t(64) << 20;
  // Longer URLs are logged cut, with "..." after them.
  static constexpr size_t kMaxLoggedUrl = 2048;

  // With a writer thread the lines are written after LogURL returned.
  explicit TVisitLogger(bool writerThread = false);
  ~TVisitLogger();
  TVisitLogger(const TVisitLogger&) = delete;
  TVisitLogger& operator=(const TVisitLogger&) = delete;

  // Appends the line of a request and updates the day record (returned in `day`).
  // start/end receive the file length before and after the line; the line is
  // remembered for `conn` (the connection or process that asked), and only
  // positions remembered for the same `conn` are marked or read later. Errors go
  // to the debug output as "TKestrinService.LogURL: " + message, and the result
  // is false. A log that reached kMaxDayLogBytes takes no line (start = end = 0),
  // says so once in the journal, and the day record still counts the request.
  bool LogURL(uint64_t conn, int32_t id, SysTime now, const std::string& account, const std::string& url,
              const std::string& extension, bool blocked, char category,
              const std::vector<std::string>& pageExtensions, uint32_t& start, uint32_t& end,
              TDayRecord* day = nullptr);
  bool LogURL(int32_t id, SysTime now, const std::string& account, const std::string& url,
              const std::string& extension, bool blocked, char category,
              const std::vector<std::string>& pageExtensions, uint32_t& start, uint32_t& end,
              TDayRecord* day = nullptr) {
    return LogURL(0, id, now, account, url, extension, blocked, category, pageExtensions, start, end, day);
  }
  // Writes "11" + category over the end of the connection's line, when the
  // positions name a line written for this connection, on the day it was written.
  bool MarkLineBlockedByContent(uint64_t conn, int32_t id, SysTime now, uint32_t start, uint32_t end, char category,
                                TDayRecord* day = nullptr);
  bool MarkLineBlockedByContent(int32_t id, SysTime now, uint32_t start, uint32_t end, char category,
                                TDayRecord* day = nullptr) {
    return MarkLineBlockedByContent(0, id, now, start, end, category, day);
  }
  // Field 3 of the connection's line; empty when the positions name no such line.
  std::string ReadLineUrl(uint64_t conn, int32_t id, SysTime now, uint32_t start, uint32_t end);
  std::string ReadLineUrl(int32_t id, SysTime now, uint32_t start, uint32_t end) {
    return ReadLineUrl(0, id, now, start, end);
  }
  // Waits until every line logged so far is in its file.
  void Flush();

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
  // The URL field as logged: made safe, then cut at kMaxLoggedUrl bytes with "..."
  // (never inside a %XX form).
  static std::string UrlField(const std::string& url);

private:
  struct DayFile;
  struct Line {
    std::shared_ptr<DayFile> file;
    uint64_t start;
    std::string text;
    uint64_t conn;
    int32_t id;
  };
  using Key = std::tuple<uint64_t, int32_t, uint32_t, uint32_t>; // conn, profile, start, end

  std::shared_ptr<DayFile> OpenDay(int32_t id, int day); // under mutex_
  void Remember(const Key& k, int day);                  // under mutex_
  void Forget(const Key& k);                             // under mutex_
  // Writes the queued lines (one writer at a time).
  void Drain();
  void WriterLoop();
  // Which day's file a line of this connection was written to; -1 when none.
  int DayOfLine(const Key& k);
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
  std::map<std::pair<int32_t, int>, std::shared_ptr<DayFile>> files_;
  std::vector<Line> queue_;
  std::map<Key, int> lineDays_;
  std::deque<Key> order_;

  // Writing: one drain at a time; the thread sleeps while there is nothing to write.
  std::mutex writeMutex_;
  std::condition_variable wake_, drained_;
  bool writerIdle_ = false, stop_ = false;
  uint64_t queuedSeq_ = 0, writtenSeq_ = 0;
  bool threaded_;
  std::thread writer_;
};

} // namespace ks
