/*
 * Exercises the log and calendar library directly, without ksctl: file names under the
 * installation's Log folder, day records with their 288 five-minute slots and counters, week
 * totals, the sweep of blocked visits, parsing of visit log lines, Polish duration texts and
 * calendar helpers, and the per-child week overview. The Logs fixture records a temporary
 * installation with an empty users file and resets the known directories, so the paths the library
 * builds point into it. Days are serial day numbers and times are fractions of a day, built
 * through at().
 */
#include "TestUtil.h"

#include "Common/KsError.h"
#include "Common/TimeUtilities.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

using namespace ks;

namespace {
class Logs : public kstest::RootFixture {
protected:
  std::string inst;
  void SetUp() override {
    RootFixture::SetUp();
    inst = tmp.str() + "/inst/";
    makeDirs(inst + "DB");
    kstest::writeFile(inst + "DB/users.dat", "");
    RecordInstallation(inst);
    // Called after RecordInstallation, so that the file names checked below are built under this
    // installation.
    ResetDirsForTesting();
  }
  // Turns a day number and clock time into a time value: 23:57 is 1437 minutes, 1437/1440 of the
  // day.
  static SysTime at(int day, int h, int m) { return fromDateTime(day + (h * 60 + m) / 1440.0); }
};
constexpr int kWed = 39449 + 7; // 2008-01-09, a Wednesday
} // namespace

TEST_F(Logs, FileNames) {
  EXPECT_EQ(VisitLogFileName(3, 39448), inst + "Log/3_39448_.ls.cab");
  EXPECT_EQ(DayRecordFileName(3, 39448), inst + "Log/3_39448_.lt.cab");
  EXPECT_EQ(ScreenshotFolderName(3, 39448), inst + "Log/ScrShoot/3_39448/");
}

TEST_F(Logs, DayRecordSlotsAndCounters) {
  TDayRecord r;
  EXPECT_FALSE(ReadDayRecord(1, 39448, r)); // missing: fresh
  // The first request of a day marks its slot even without a mark.
  r = UpdateDayRecord(1, at(39448, 23, 57), 1, 1, false, 0);
  EXPECT_EQ(r.Slots[287], '1');
  EXPECT_EQ(r.Minutes, 5);
  EXPECT_EQ(r.Requests, 1);
  r = UpdateDayRecord(1, at(39448, 23, 58), 1, 0, false, 2); // same slot, no mark: minutes unchanged
  EXPECT_EQ(r.Requests, 2);
  EXPECT_EQ(r.Pages, 1);
  EXPECT_EQ(r.AlertState, 2);
  // Midnight belongs to the next day, which has its own record, so the counters start again there.
  r = UpdateDayRecord(1, at(39449, 0, 0), 0, 0, true, 0);
  EXPECT_EQ(r.Slots[0], '1');
  EXPECT_EQ(r.Minutes, 5);
  EXPECT_EQ(r.Requests, 0);

  ASSERT_TRUE(ReadDayRecord(1, 39448, r));
  EXPECT_EQ(r.Minutes, 5);
  std::string bytes = kstest::readFile(DayRecordFileName(1, 39448));
  // 304 bytes are a 16-byte head followed by the 288 slot characters, which puts slot 287 at
  // offset 16 + 287.
  ASSERT_EQ(bytes.size(), 304u);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[8], 2);
  EXPECT_EQ(bytes[16 + 287], '1');

  kstest::writeFile(DayRecordFileName(1, 39448), bytes + "x"); // wrong size reads as fresh
  EXPECT_FALSE(ReadDayRecord(1, 39448, r));
  EXPECT_EQ(r.Requests, 0);
  EXPECT_EQ(r.Slots[287], '0');

  SetAlertState(1, 39449, 1);
  ASSERT_TRUE(ReadDayRecord(1, 39449, r));
  EXPECT_EQ(r.AlertState, 1);
  SetAlertState(1, 40000, 1); // no record: nothing created
  EXPECT_FALSE(std::filesystem::exists(DayRecordFileName(1, 40000)));
}

TEST_F(Logs, WeekTotalsOnAWednesday) {
  auto put = [](int day, int requests, int pages, int minutes) {
    TDayRecord r;
    r.Requests = requests;
    r.Pages = pages;
    r.Minutes = minutes;
    ASSERT_TRUE(WriteDayRecord(4, day, r));
  };
  put(kWed - 3, 100, 100, 100); // the Sunday before: another week
  put(kWed - 2, 1, 2, 10);      // Monday
  put(kWed - 1, 1, 2, 20);      // Tuesday
  put(kWed, 1, 2, 40);
  put(kWed + 4, 1, 2, 80); // Sunday
  // The week runs Monday to Sunday: 10+20+40+80 = 150 minutes, the Sunday after the given day
  // included, while MinutesBeforeToday counts only Monday and Tuesday, 10+20 = 30.
  TWeekTotals t;
  EXPECT_TRUE(WeekTotals(4, kWed, t));
  EXPECT_EQ(t.WeekRequests, 4);
  EXPECT_EQ(t.WeekPages, 8);
  EXPECT_EQ(t.WeekMinutes, 150);
  EXPECT_EQ(t.MinutesBeforeToday, 30);
  // User 5 has no records, so WeekTotals returns false.
  EXPECT_FALSE(WeekTotals(5, kWed, t));
}

TEST_F(Logs, ForbiddenAttemptsOfTheLastFiftyDays) {
  const int today = 39500;
  // Writes a day record with the given alert state and that day's visit log, converted to the
  // log's code page the way ksctl stores it.
  auto day = [&](int d, uint8_t alert, const std::string& lines) {
    TDayRecord r;
    r.AlertState = alert;
    WriteDayRecord(2, d, r);
    makeDirs(LogDir());
    kstest::writeFile(VisitLogFileName(2, d), utf8ToCp1250(lines));
  };
  std::string mixed = "10:00:00\tola\thttp://a.pl/\t0100 \r\n10:00:01\tola\thttp://zły.pl/\t0110P\r\n";
  day(today - 51, 2, mixed); // too old
  day(today - 50, 2, mixed);
  day(today - 3, 1, mixed); // acknowledged
  day(today, 2, mixed);
  std::vector<std::string> list;
  // Day 0 asks for the sweep: only the blocked line (flags 0110P) of each day within 50 of today
  // whose AlertState is still 2 is returned, with its day number appended after a tab; today-51 is
  // too old and today-3 is acknowledged.
  EXPECT_TRUE(ReadVisitLines(2, 0, today, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "10:00:01\tola\thttp://zły.pl/\t0110P\t" + std::to_string(today - 50));
  EXPECT_EQ(list[1], "10:00:01\tola\thttp://zły.pl/\t0110P\t" + std::to_string(today));

  list.clear();
  // A single day returns all its lines, blocked or not, without the appended day.
  EXPECT_TRUE(ReadVisitLines(2, today, today, list));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "10:00:00\tola\thttp://a.pl/\t0100 ");
  list.clear();
  // A day after today gives false.
  EXPECT_FALSE(ReadVisitLines(2, today + 1, today, list));
}

// In the flags field, position 1 is the page flag, 2 blocked, 3 content blocked and 4 the
// category, a space meaning none; an optional fifth field is the day, and a time or day that does
// not parse counts as 0. Lines of the wrong shape still come out valid, with the placeholder
// account, URL and time seen in the last two rows.
TEST(LogLines, ParseLogLineTable) {
  struct Case {
    std::string line;
    std::string account, url, site, category;
    bool page, blocked, contentBlocked;
    int day;
    double time;
  } cases[] = {
      {"12:30:15\tola\thttp://www.strona.pl/a/b.html\t0110P", "ola", "http://www.strona.pl/a/b.html", "strona.pl",
       "P", true, true, false, 0, (12 * 3600 + 30 * 60 + 15) / 86400.0},
      {"12:30:15\tola\thttp://www.strona.pl/a\t0110P\t39448", "ola", "http://www.strona.pl/a", "strona.pl", "P", true,
       true, false, 39448, (12 * 3600 + 30 * 60 + 15) / 86400.0},
      {"00:00:01\t\tftp.host.pl/x\t0000 ", "", "ftp.host.pl/x", "<inne>", "", false, false, false, 0, 1 / 86400.0},
      {"23:59:59\tjaś\thttp://localhost/\t01110", "jaś", "http://localhost/", "<inne>", "0", true, true, true, 0,
       86399 / 86400.0},
      {"xx\tola\thttp://a.pl/\t0100 \tabc", "ola", "http://a.pl/", "a.pl", "", true, false, false, 0, 0},
      {"damaged line without tabs", "<nieznany>", "Błąd w logu", "<inne>", "0", false, false, false, 0,
       (10 * 3600 + 10 * 60 + 10) / 86400.0},
      {"a\tb\tc\td\te\tf", "<nieznany>", "Błąd w logu", "<inne>", "0", false, false, false, 0,
       (10 * 3600 + 10 * 60 + 10) / 86400.0},
  };
  for (const auto& c : cases) {
    TLogRec r;
    ParseLogLine(c.line, r);
    SCOPED_TRACE(c.line);
    // Valid is true for every row, the damaged ones included.
    EXPECT_TRUE(r.Valid);
    EXPECT_EQ(r.Account, c.account);
    EXPECT_EQ(r.Url, c.url);
    EXPECT_EQ(r.Site, c.site);
    EXPECT_EQ(r.Category, c.category);
    EXPECT_EQ(r.Page, c.page);
    EXPECT_EQ(r.Blocked, c.blocked);
    EXPECT_EQ(r.ContentBlocked, c.contentBlocked);
    EXPECT_FALSE(r.Reserved);
    EXPECT_EQ(r.Day, c.day);
    EXPECT_NEAR(r.Time, c.time, 1e-9);
  }
}

TEST(Calendar, DurationTextsWordsAndMonths) {
  struct Case {
    int64_t seconds;
    int style;
    const char* text;
  } cases[] = {
      {7500, 0, "2 godziny i 5 minut"}, {7500, 2, "2h 5min"},   {7500, 1, "2' 5\""}, {3600, 0, "1 godzina"},
      {59, 0, "0 minut"},               {60, 0, "1 minuta"},    {300, 0, "5 minut"}, {22 * 60, 0, "22 minuty"}, {12 * 60, 0, "12 minut"},
      {14 * 3600, 0, "14 godzin"}, {23 * 3600, 0, "23 godziny"},
      {5 * 3600 + 60, 0, "5 godzin i 1 minuta"}, {3600, 2, "1h"}, {0, 2, "0min"},
  };
  // Style 0 writes Polish words with their plural forms (1 minuta, 22 minuty and 23 godziny, but
  // 5, 12 and 14 take minut or godzin), style 1 uses ' and ", style 2 h and min; seconds under a
  // minute are dropped, and a zero minute part is left out after hours.
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.seconds, c.style), c.text) << c.seconds << "/" << c.style;

  // Leap years follow the Gregorian rule: 2000 is divisible by 400, 1900 only by 100.
  EXPECT_EQ(DaysInMonth(2, 2000), 29);
  EXPECT_EQ(DaysInMonth(2, 1900), 28);
  EXPECT_EQ(DaysInMonth(2, 2008), 29);
  // Month 13 raises EKsError with the library's own message.
  try {
    DaysInMonth(13, 2008);
    FAIL();
  } catch (const EKsError& e) {
    EXPECT_STREQ(e.what(), "U:TimeUtilities F:IleDniMaMiesiac: Błędne dane wejściowe!");
  }
  // Weekdays count from Monday as 1, the week spans Monday to Sunday around the day, and
  // MonthNumber is year * 12 + month.
  TDayInfo d = DayInfo(kWed);
  EXPECT_EQ(d.Weekday, 3);
  EXPECT_EQ(d.WeekdayName, "środa");
  EXPECT_EQ(d.WeekStart, kWed - 2);
  EXPECT_EQ(d.WeekEnd, kWed + 4);
  EXPECT_EQ(d.MonthName, "styczeń");
  EXPECT_EQ(d.MonthNumber, 2008 * 12 + 1);
  EXPECT_FALSE(d.IsWeekend);
  EXPECT_TRUE(DayInfo(kWed + 3).IsWeekend);
  // MonthInfo takes the day and today: CurrentDay is today's day of the month when today falls in
  // the same month, 10 here, and 0 when it does not, as with kWed + 40.
  TOpisMiesiaca m = MonthInfo(kWed, kWed + 1);
  EXPECT_EQ(m.DaysInMonth, 31);
  EXPECT_EQ(m.Weekday, 2); // 2008-01-01 was a Tuesday
  EXPECT_EQ(m.CurrentDay, 10);
  EXPECT_EQ(MonthInfo(kWed, kWed + 40).CurrentDay, 0);
}

TEST_F(Logs, WeekOverviewOfEveryChild) {
  {
    // The users file is built and saved inside this block, before it is opened again below.
    TKsUserFile f(UsersFileName(), false);
    ASSERT_TRUE(f.CreateNew(1, 1, ""));
    auto parent = NewDefaultChild();
    parent->SetName("Tata");
    parent->SetParent(true);
    f.AddUser(std::move(parent));
    for (const char* n : {"Ola", "Jaś"}) {
      auto c = NewDefaultChild();
      c->SetName(n);
      f.AddUser(std::move(c));
    }
    f.SaveAll();
  }
  TKsUserFile users(UsersFileName(), true);
  ASSERT_EQ(users.Count(), 3);
  // The user overload also updates the user's DayTotals. Monday 9:00 marks slot 108 as that day's
  // first request; on kWed, 9:00 and 9:07 mark slots 108 and 109, which makes 10 minutes.
  UpdateDayRecord(*users.FindByName("Ola"), at(kWed - 2, 9, 0), 1, 1, false, 2); // Monday
  UpdateDayRecord(*users.FindByName("Ola"), at(kWed, 9, 0), 1, 1, true, 0);
  UpdateDayRecord(*users.FindByName("Ola"), at(kWed, 9, 7), 1, 0, true, 0);
  EXPECT_EQ(users.FindByName("Ola")->DayTotals.Minutes, 10);

  TDBLogList list; // loads users.dat itself
  list.Load(kWed);
  EXPECT_EQ(list.WeekStart, kWed - 2);
  EXPECT_EQ(list.WeekEnd, kWed + 4);
  ASSERT_EQ(list.Logs.size(), 2u); // children only, in file order
  EXPECT_EQ(list.Logs[0].User->GetName(), "Ola");
  // Items[0] holds the week's sums and Items[k] the day WeekStart + k - 1, so Items[3] is kWed;
  // the sum has 5 + 10 = 15 minutes, 2 pages and Monday's AlertState 2.
  const auto& items = list.Logs[0].Items;
  EXPECT_EQ(items[1].Day, kWed - 2);
  EXPECT_EQ(items[1].AlertState, 2);
  EXPECT_EQ(items[3].Minutes, 10);
  EXPECT_EQ(items[3].Slots.substr(108, 2), "11");
  EXPECT_EQ(items[0].Minutes, 15);
  EXPECT_EQ(items[0].Pages, 2);
  EXPECT_EQ(items[0].AlertState, 2);
  EXPECT_EQ(list.Logs[1].Items[0].Minutes, 0);

  TKsUser& u = *users.FindByName("Ola");
  // RefreshUserStats reloads the totals from the records on disk and resets LastFlushTick: before
  // kWed only Monday's 5 minutes count, and kWed has 2 requests.
  u.LastFlushTick = 77;
  EXPECT_TRUE(RefreshUserStats(u, kWed));
  EXPECT_EQ(u.WeekTotals.MinutesBeforeToday, 5);
  EXPECT_EQ(u.DayTotals.Requests, 2);
  EXPECT_EQ(u.LastFlushTick, 0u);
}
