// Visit logs (one text line per examined HTTP request) and day records (counters,
// alert state and the online five-minute slots of one child and day), and the
// readers that parse and total them.
#pragma once

#include "platform/DateTime.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

inline constexpr size_t kDayRecordSize = 304;
inline constexpr int kSlotsPerDay = 288;

struct TDayRecord {
  int32_t Requests = 0;
  int32_t Pages = 0;
  uint8_t AlertState = 0; // 0 none, 2 forbidden attempts not yet seen by the parent, 1 seen
  int32_t Minutes = 0;
  std::array<char, kSlotsPerDay> Slots; // '1' online, '0' not

  TDayRecord() { Slots.fill('0'); }
  std::string Serialize() const; // the 304 stored bytes
  static bool Parse(const std::string& bytes, TDayRecord& out);
  // Marks the slot of a time of day and recounts Minutes.
  void MarkSlot(int hour, int minute);
  void RecountMinutes();
};

// Slot of a time of day: hour * 12 + minute / 5.
int SlotOf(int hour, int minute);

std::string LogFileName(int32_t id, const std::string& extension, int day);
std::string DayRecordFileName(int32_t id, int day);
std::string VisitLogFileName(int32_t id, int day);
std::string ScreenshotFolderName(int32_t id, int day);

// True only when the file exists and holds exactly one record; otherwise `out` is fresh.
bool ReadDayRecord(int32_t id, int day, TDayRecord& out);
// The same for readers that run while the service writes (files are replaced whole,
// so a plain read never sees half a record).
bool ReadDayRecordReadOnly(int32_t id, int day, TDayRecord& out);
// Replaces the file whole; false on failure.
bool WriteDayRecord(int32_t id, int day, const TDayRecord& rec);
// Nothing happens when the day has no record.
void SetAlertState(int32_t id, int day, uint8_t value);

// Adds to the day record of `now`'s day (local time) and writes it back; returns the
// record written. MarkSlot (or a day without minutes yet) marks `now`'s slot.
TDayRecord UpdateDayRecord(int32_t id, SysTime now, int addRequests, int addPages, bool markSlot, uint8_t newAlert);

struct TWeekTotals {
  int32_t WeekRequests = 0;
  int32_t WeekPages = 0;
  int32_t WeekMinutes = 0;
  int32_t MinutesBeforeToday = 0;
};
// Sums over the Monday-to-Sunday week containing `day`; result WeekMinutes > 0.
bool WeekTotals(int32_t id, int day, TWeekTotals& out);

// day >= 1: every line of that day's log. day < 1: the forbidden attempts of the
// days today-50..today whose record has AlertState 2, each with TAB and its day
// number appended. Lines are UTF-8. Result: the list is not empty.
bool ReadVisitLines(int32_t id, int day, int today, std::vector<std::string>& list);

struct TLogRec {
  int Day = 0;
  double Time = 0; // fraction of a day
  std::string Account;
  std::string Url;
  std::string Site;
  bool Valid = false;
  bool Reserved = false, Page = false, Blocked = false, ContentBlocked = false;
  std::string Category; // zero or one character
};
void ParseLogLine(const std::string& line, TLogRec& out);

// "hh:mm:ss" of a fraction of a day, and back (0 when the text is not a time).
std::string TimeText(double dayFraction);
double ParseTimeText(const std::string& text);
// Local day number and time of day of an instant.
int DayOf(SysTime t);

} // namespace ks
