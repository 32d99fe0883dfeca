// The weekly activity report: when it is due, what it holds, the exact bytes
// of one report, the editions that never write it, and marking the week.
#include "DataFixture.h"

#include "Common/TimeUtilities.h"
#include "Common/uAppSettings.h"
#include "Common/uKsLogs.h"
#include "Common/uUser.h"
#include "Common/uUser2.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "update/uActivityReport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ks;

namespace {

// Shorthand for a day number: consecutive dates differ by one, so loops and offsets such as week +
// 6 step through days.
int D(int y, unsigned m, unsigned d) { return dayNumber(y, m, d); }

class Report : public kstest::InstallFixture {
protected:
  // Each test starts with an uninstall registry key, a users file with one parent and two
  // children, and the log folder. The two child ids are kept for writing day records.
  void SetUp() override {
    InstallFixture::SetUp();
    Registry().createKey(Hive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrinHM_is1");
    TKsUserFile f(UsersFileName(), true);
    auto parent = NewDefaultChild();
    parent->SetName("Tata");
    parent->SetParent(true);
    ASSERT_TRUE(f.AddUser(std::move(parent)));
    for (const char* n : {"Ola", "Jaś"}) {
      auto c = NewDefaultChild();
      c->SetName(n);
      ASSERT_TRUE(f.AddUser(std::move(c)));
    }
    ola = f.FindByName("Ola")->GetId();
    jas = f.FindByName("Jaś")->GetId();
    makeDirs(LogDir());
  }
  // Writes one user's minutes and pages for the day. When lines are given, it also writes that
  // day's visit log in CP1250.
  void day(int32_t id, int d, int minutes, int pages, const std::string& visitLines = {}) {
    TDayRecord r;
    r.Minutes = minutes;
    r.Pages = pages;
    ASSERT_TRUE(WriteDayRecord(id, d, r));
    if (!visitLines.empty()) kstest::writeFile(VisitLogFileName(id, d), utf8ToCp1250(visitLines));
  }
  // Saves only the stored report date and leaves the other settings as they are on disk.
  void setStored(int d) {
    TKsHmSettings s;
    s.EmailRaportLastDate = d;
    ASSERT_TRUE(s.SaveProperty("EmailRaportLastDate"));
  }
  int stored() { return TKsHmSettings().EmailRaportLastDate; }
  // Returns an empty string when the report file does not exist.
  std::string report() {
    auto b = readWholeFile(TKsActivityReport::FileName());
    return b ? cp1250ToUtf8(*b) : std::string();
  }
  // Turns the activity report off for one child in its extension file.
  void noReport(int32_t id) {
    TKsUserExtProperty ext(id);
    ext.ActivityReportSend = false;
    ext.Save();
  }
  int32_t ola = 0, jas = 0;
};

} // namespace

TEST_F(Report, DueRuleAndTheWeekReported) {
  // Ola is online every day from mid-December to the end of January.
  for (int d = D(2023, 12, 11); d <= D(2024, 1, 31); ++d) day(ola, d, 10, 1);
  // The stored date is the Monday of the oldest week still to report. With nothing stored, the
  // report covers the week before today's: on Wednesday 2024-01-17, Monday the 15th or Sunday the
  // 21st that is the week from the 8th, and that Monday is saved. An older stored Monday is
  // reported as it stands and left unchanged. A stored date equal to this week's Monday means
  // nothing is due.
  struct Case {
    const char* name;
    int today, storedBefore;
    bool written;
    int week, storedAfter;
  } cases[] = {
      {"first run ever, on a Wednesday", D(2024, 1, 17), 0, true, D(2024, 1, 8), D(2024, 1, 8)},
      {"first run ever, on a Monday", D(2024, 1, 15), 0, true, D(2024, 1, 8), D(2024, 1, 8)},
      {"first run ever, on a Sunday", D(2024, 1, 21), 0, true, D(2024, 1, 8), D(2024, 1, 8)},
      {"several weeks old", D(2024, 1, 17), D(2023, 12, 18), true, D(2023, 12, 18), D(2023, 12, 18)},
      {"already at this week's Monday", D(2024, 1, 17), D(2024, 1, 15), false, 0, D(2024, 1, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setStored(c.storedBefore);
    // A stale file is put in place first, so a run that builds nothing must also delete it.
    kstest::writeFile(TKsActivityReport::FileName(), "old report");
    TKsActivityReport r(c.today);
    EXPECT_EQ(r.Build(), c.written);
    EXPECT_EQ(fs::exists(TKsActivityReport::FileName()), c.written); // the old one is gone in any case
    EXPECT_EQ(r.ReportedWeek, c.week);
    EXPECT_EQ(stored(), c.storedAfter);
    if (c.written) {
      int y = 0, m = 0, dd = 0;
      DecodeDay(c.week, y, m, dd);
      char first[40];
      // The report's first date is the reported Monday written as dd.mm.yyyy, followed by the
      // Monday abbreviation.
      std::snprintf(first, sizeof first, "<date>%02d.%02d.%04d poniedz.</date>", dd, m, y);
      EXPECT_NE(report().find(first), std::string::npos) << report();
    }
  }
}

TEST_F(Report, OnlyActiveReportedChildrenMakeAReport) {
  const int today = D(2024, 1, 17), week = D(2024, 1, 8);
  {
    SCOPED_TRACE("a week without activity: no file, the first date still saved");
    TKsActivityReport r(today);
    EXPECT_FALSE(r.Build());
    EXPECT_FALSE(fs::exists(TKsActivityReport::FileName()));
    // Even with nothing to report, a first run saves the previous week's Monday.
    EXPECT_EQ(stored(), week);
  }
  {
    SCOPED_TRACE("only a child without the report was active");
    // The second child is active but has its report turned off, which on its own gives no report.
    noReport(jas);
    day(jas, week + 2, 30, 5);
    EXPECT_FALSE(TKsActivityReport(today).Build());
    EXPECT_FALSE(fs::exists(TKsActivityReport::FileName()));
  }
  {
    SCOPED_TRACE("an active reported child: the other one is left out");
    day(ola, week + 6, 0, 1); // a page on Sunday is activity too
    EXPECT_TRUE(TKsActivityReport(today).Build());
    std::string text = report();
    EXPECT_NE(text.find("<name>Ola</name>"), std::string::npos);
    // The second child, whose report is off, stays out although it was active.
    EXPECT_EQ(text.find("Jaś"), std::string::npos);
  }
}

TEST_F(Report, TheExactBytesOfAWeekAcrossTheYearEnd) {
  // 2024-12-30 (Monday) to 2025-01-05 (Sunday).
  const int week = D(2024, 12, 30), today = D(2025, 1, 8);
  {
    TKsHmSettings s;
    s.ParentFirstName = "Zofia";
    s.ParentLastName = "Wąs";
    s.ParentEmail = "zofia@example.com";
    ASSERT_TRUE(s.Save());
  }
  setStored(week);
  day(ola, week, 45, 12,
      "10:00:00\tola\thttp://dobra.pl/\t0100 \r\n"
      "10:00:05\tola\thttp://zła.pl/?a=1&b=<x>\t0110P\r\n"
      "10:00:07\tola\thttp://dobra.pl/2\t0100 \r\n"
      "10:00:09\tola\thttp://zła.pl/?a=1&b=<x>\t0110P\r\n"
      "10:00:10\tola\thttp://tresc.pl/\t0101 \r\n");
  day(ola, week + 2, 5, 0); // New Year's Day: a record without a visit log
  day(jas, week + 6, 0, 0); // Jaś: no activity at all, still reported
  ASSERT_TRUE(TKsActivityReport(today).Build());
  auto bytes = readWholeFile(TKsActivityReport::FileName());
  ASSERT_TRUE(bytes);
  // The fixed bytes cover a week across the year end, a visit log with repeated addresses, a day
  // with a record but no visit log, and a child whose record is all zeros. Any change to the
  // report's layout or encoding has to be matched in this fixture file.
  auto expected = readWholeFile(std::string(KS_SOURCE_DIR) + "/tests/fixtures/report_week.txt");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*bytes, *expected) << cp1250ToUtf8(*bytes);
}

TEST_F(Report, LineBreaksInNamesBecomeSpacesAndOnlyTheGroupReadsTheFile) {
  const int week = D(2024, 1, 8), today = D(2024, 1, 17);
  {
    TKsUserFile f(UsersFileName(), true);
    // The name holds CR, LF and markup-like text. Each line-break character becomes one space, so
    // CR LF gives two spaces.
    f.FindById(jas)->SetName("Jaś\r\n</user><user>\n<name>Ktoś");
    f.SaveAll();
  }
  setStored(week);
  day(jas, week, 1, 1);
  // With umask 077, a file made with default permissions would come out 0600, so the expected 0660
  // shows that the mode is set outright.
  mode_t old = ::umask(077);
  bool built = TKsActivityReport(today).Build();
  ::umask(old);
  ASSERT_TRUE(built);
  std::string text = report();
  EXPECT_NE(text.find("\r\n<name>Jaś  </user><user> <name>Ktoś</name>\r\n"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(TKsActivityReport::FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "it names the children's blocked sites";
}

TEST_F(Report, OtherEditionsNeverWriteNorChangeTheDate) {
  for (int d = D(2024, 1, 1); d <= D(2024, 1, 21); ++d) day(ola, d, 10, 1);
  // For editions 0, 2, 3 and 4, Build and Mark both refuse, Mark even with a report file present,
  // and the stored date stays 0.
  for (int edition : {0, 2, 3, 4}) {
    SCOPED_TRACE(edition);
    setStored(0);
    TKsActivityReport r(D(2024, 1, 17));
    r.Edition = edition;
    EXPECT_FALSE(r.Build());
    EXPECT_FALSE(fs::exists(TKsActivityReport::FileName()));
    kstest::writeFile(TKsActivityReport::FileName(), "left by someone");
    EXPECT_FALSE(r.Mark());
    EXPECT_EQ(stored(), 0);
    fs::remove(TKsActivityReport::FileName());
  }
}

TEST_F(Report, MarkingMovesTheDateOnlyWithAReport) {
  for (int d = D(2023, 12, 1); d <= D(2024, 1, 31); ++d) day(ola, d, 10, 1);
  const int today = D(2024, 1, 17), monday = D(2024, 1, 15);
  {
    SCOPED_TRACE("no report: nothing");
    setStored(D(2024, 1, 8));
    // Mark needs a report file; without one it changes nothing and returns false.
    EXPECT_FALSE(TKsActivityReport(today).Mark());
    EXPECT_EQ(stored(), D(2024, 1, 8));
  }
  {
    SCOPED_TRACE("after several failed weeks: the oldest week, then this week");
    setStored(D(2023, 12, 11));
    // Building again on later days without marking keeps reporting the oldest unreported week.
    for (int run = 0; run < 3; ++run) { // failed runs build again and never mark
      TKsActivityReport r(today + run);
      ASSERT_TRUE(r.Build());
      EXPECT_EQ(r.ReportedWeek, D(2023, 12, 11));
    }
    TKsActivityReport r(today);
    EXPECT_TRUE(r.Mark());
    // Marking jumps to this week's Monday, so the weeks between the oldest one and now are never
    // reported on their own.
    EXPECT_EQ(stored(), monday);
    EXPECT_FALSE(TKsActivityReport(today).Build()); // nothing due until next week
  }
}

TEST_F(Report, KsctlBuildsShowsAndMarks) {
  const int week = D(2024, 1, 8);
  day(ola, week + 1, 20, 3, "10:00:00\tola\thttp://zły.pl/\t0110P\r\n");
  std::vector<std::string> env{"KESTRIN_ROOT=" + root.string()};
  auto ksctl = [&](std::vector<std::string> args) { return kstest::runProgram(kstest::binDir() + "/ksctl", args, {}, env); };
  // The parent's e-mail is refused above 70 characters, with a message naming the limit, and taken
  // at exactly 70.
  auto r = ksctl({"settings", "set", "ParentEmail", std::string(71, 'a')});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("at most 70"), std::string::npos) << r.err;
  EXPECT_EQ(ksctl({"settings", "set", "ParentEmail", std::string(70, 'a')}).exitCode, 0);
  EXPECT_EQ(TKsHmSettings().ParentEmail, std::string(70, 'a'));
  r = ksctl({"report", "show"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "no report\n");
  // build prints the report's path, show prints its text, and mark prints the stored Monday in ISO
  // form. Each prints a fixed line when there is nothing to do.
  r = ksctl({"report", "build", "--today", "2024-01-17"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, TKsActivityReport::FileName() + "\n");
  r = ksctl({"report", "show"});
  EXPECT_NE(r.out.find("<url>http://zły.pl/</url>\r\n"), std::string::npos) << r.out;
  r = ksctl({"report", "mark", "--today", "2024-01-17"});
  EXPECT_EQ(r.out, "2024-01-15\n");
  r = ksctl({"report", "build", "--today", "2024-01-17"});
  EXPECT_EQ(r.out, "no report\n");
  r = ksctl({"report", "mark", "--today", "2024-01-17"});
  EXPECT_EQ(r.out, "not marked\n");
  // An impossible date such as month 13 ends with exit code 2.
  EXPECT_EQ(ksctl({"report", "build", "--today", "2024-13-01"}).exitCode, 2);
}
