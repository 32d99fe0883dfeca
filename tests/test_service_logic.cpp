/*
 * Checks two parts of the service against a temporary installation: TBlockPages and TVisitLogger.
 * TBlockPages builds block pages from templates and serves local files from the Template folder.
 * TVisitLogger writes per-profile, per-day visit log lines and keeps day counts. The Installed
 * fixture creates DB, Template/img and Log under a temporary install path, records it as the
 * installation and resets the folders, so Dirs() and VisitLogFileName point there. Block-page
 * tests write templates in Windows-1250 and compare the converted result, while visit-log tests
 * keep the line positions LogURL hands out and later use them to read or mark exactly that line.
 */
#include "TestUtil.h"

#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "service/uBlockPages.h"
#include "service/uVisitLogging.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace ks;

namespace {
class Installed : public kstest::RootFixture {
protected:
  std::string inst;
  void SetUp() override {
    RootFixture::SetUp();
    // Ends with "/" so folder names can be appended directly.
    inst = tmp.str() + "/inst/";
    for (const char* d : {"DB", "Template/img", "Log"}) makeDirs(inst + d);
    kstest::writeFile(inst + "DB/users.dat", "");
    RecordInstallation(inst);
    // Reset after RecordInstallation so later lookups use the new path.
    ResetDirsForTesting();
  }
  // Time as a day number plus the fraction of the day, so at(d, 10, 0) is d + 600/1440.
  static SysTime at(int day, int h, int m) { return fromDateTime(day + (h * 60 + m) / 1440.0); }
  // Everything after the first blank line of an HTTP response.
  static std::string body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }
};
} // namespace

using BlockPages = Installed;

TEST_F(BlockPages, KeysMacrosHeaderAndEscaping) {
  // Stored in Windows-1250, the encoding the templates are read in.
  kstest::writeFile(inst + "Template/block.html",
                    utf8ToCp1250("<p>{KSUSER} / {KSUSER}: {KSCATEGORY} {KSURL}{KSMSG} {DB_DIR}</p>"));
  TBlockPages pages(Dirs(), Registry());
  // Arguments are the user, the category letter and the URL, and this URL holds characters that
  // must be HTML-escaped.
  std::string r = pages.BuildNumberedPage(0, true, {"Jaś", 'P', "http://zly.pl/?a=<script>&b=\"1\""});
  std::string b = body(r);
  // Each macro is replaced at every place and "P" is shown as its category name. KSMSG is empty
  // here, and DB_DIR is the installation's DB folder with a trailing slash.
  EXPECT_EQ(cp1250ToUtf8(b), "<p>Jaś / Jaś: pornografia http://zly.pl/?a=&lt;script&gt;&amp;b=&quot;1&quot; " + inst +
                                 "DB/</p>");
  // The header is fixed text ending in a Content-Length equal to the body's byte count in
  // Windows-1250.
  EXPECT_EQ(r.substr(0, r.size() - b.size()),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n"
            "Cache-control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
            "Pragma: no-cache\r\nExpires: Mon, 22 Sep 1997 09:00:00 GMT\r\nContent-Length: " +
                std::to_string(b.size()) + "\r\n\r\n");
  // Page 1 goes without a header.
  kstest::writeFile(inst + "Template/blockhtm.html", "<b>{KSURL}</b>");
  // Page 1 reads blockhtm.html, and passing false leaves out the header, so the result is the bare
  // body.
  EXPECT_EQ(pages.BuildNumberedPage(1, false, {"", ' ', "http://a.pl/"}), "<b>http://a.pl/</b>");
}

TEST_F(BlockPages, MissingOrOversizedTemplateGivesTheErrorPage) {
  TBlockPages pages(Dirs(), Registry());
  // No template has been written yet, so block.html is missing.
  std::string r = pages.BuildNumberedPage(0, true, {"Ola", 'P', "http://x.pl/"});
  EXPECT_NE(r.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(cp1250ToUtf8(r).find("Wystąpił błąd krytyczny programu <B>Kestrin.</B>"), std::string::npos);
  // Only the ASCII start of the error-code label is searched, because the raw response is in
  // Windows-1250.
  EXPECT_NE(r.find("Kod b"), std::string::npos);
  // The error page names the missing path and the system message.
  EXPECT_NE(r.find(inst + "Template/block.html: No such file or directory"), std::string::npos);
  // The placeholder is filled in, not left in the page.
  EXPECT_EQ(r.find("{KSERROR}"), std::string::npos);

  // A template larger than any allowed response.
  kstest::writeFile(inst + "Template/block.html", std::string(70000, 'x'));
  r = pages.BuildNumberedPage(0, true, {});
  EXPECT_LE(r.size(), kMaxResponseSize);
  EXPECT_NE(cp1250ToUtf8(r).find("błąd krytyczny"), std::string::npos);
  // Content-Length still matches the body actually sent.
  EXPECT_EQ(std::stoul(r.substr(r.find("Content-Length: ") + 16)), body(r).size());
}

TEST_F(BlockPages, LocalFilesStayInsideTemplates) {
  kstest::writeFile(inst + "Template/stop.gif", "GIF89a");
  kstest::writeFile(inst + "Template/img/logo.htm", "<i>x</i>");
  kstest::writeFile(inst + "DB/secret.html", "secret");
  ::symlink((inst + "DB/secret.html").c_str(), (inst + "Template/link.html").c_str());
  TBlockPages pages(Dirs(), Registry());
  struct Case {
    const char* name;
    const char* type; // nullptr: refused with the error page
    const char* body;
  } cases[] = {
      {"stop.gif", "image/gif", "GIF89a"},
      {"img/logo.htm", "image/gif", "<i>x</i>"}, // only "html" is text/html
      {"../DB/secret.html", nullptr, nullptr},
      {"img/../../DB/secret.html", nullptr, nullptr},
      {"/etc/passwd", nullptr, nullptr},
      {"link.html", nullptr, nullptr},
      {"missing.gif", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // Each refused name must give the error page and never the contents of the DB file.
  for (const auto& c : cases) {
    std::string r = pages.BuildLocalFile(c.name, {});
    SCOPED_TRACE(c.name);
    if (c.type) {
      EXPECT_NE(r.find(std::string("Content-Type: ") + c.type), std::string::npos);
      EXPECT_EQ(body(r), c.body);
    } else {
      EXPECT_EQ(r.find("secret"), std::string::npos);
      EXPECT_NE(cp1250ToUtf8(r).find("błąd krytyczny"), std::string::npos);
    }
  }
}

TEST_F(BlockPages, ATemplateIsReadAgainOnlyWhenItChanged) {
  const std::string path = inst + "Template/block.html";
  kstest::writeFile(path, "<p>pierwsza {KSUSER}</p>");
  TBlockPages pages(Dirs(), Registry());
  // The first build reads the template.
  EXPECT_EQ(body(pages.BuildNumberedPage(0, true, {"Ola", 'P', ""})), "<p>pierwsza Ola</p>");
  // Replaced (a new file) or changed in place: the next page shows it.
  kstest::writeFile(path + ".new", "<p>druga {KSUSER}</p>");
  // rename replaces the template with a new file.
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(body(pages.BuildNumberedPage(0, true, {"Ola", 'P', ""})), "<p>druga Ola</p>");
  // Rewritten in place with a different length.
  kstest::writeFile(path, "<p>trzecia, dluzsza {KSUSER}</p>");
  EXPECT_EQ(body(pages.BuildNumberedPage(0, true, {"Ala", 'P', ""})), "<p>trzecia, dluzsza Ala</p>");
  // Gone: the error page, and back again.
  std::filesystem::remove(path);
  // A removed template gives the error page.
  EXPECT_NE(cp1250ToUtf8(pages.BuildNumberedPage(0, true, {"Ala", 'P', ""})).find("błąd krytyczny"), std::string::npos);
  kstest::writeFile(path, "<p>znowu</p>");
  // Once recreated, the template is used again by the same TBlockPages.
  EXPECT_EQ(body(pages.BuildNumberedPage(0, true, {"Ala", 'P', ""})), "<p>znowu</p>");
}

using VisitLog = Installed;

TEST_F(VisitLog, LinesFlagsAndDayRecord) {
  TVisitLogger log;
  const int day = 39448;
  const std::vector<std::string> pageExts = {"html", "htm", "php"};
  // s starts at 99 to show that LogURL sets it; 0 after the call means the line begins the file.
  uint32_t s = 99, e = 0;
  TDayRecord rec;
  // Arguments are profile 3, time, account, URL, extension, blocked flag, category, page
  // extensions, line start and end as outputs, and an optional day record.
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 0), "ola", "http://a.pl/x.html", "html", false, ' ', pageExts, s, e, &rec));
  EXPECT_EQ(s, 0u);
  // An extension not in pageExts, so the second flag digit stays 0.
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 1), "", "http://a.pl/i.jpg", "jpg", false, ' ', pageExts, s, e, &rec));
  // Blocked with category "P", which gives flags 0110P.
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 2), "ola", "http://zły.pl/", "", true, 'P', pageExts, s, e, &rec));
  // No day record is passed, so the counts below cover only the first three calls.
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 3), "ola", "http://a.pl/a\tb\r\nc", "", false, ' ', pageExts, s, e));
  // Tab, CR and LF in the URL are percent-encoded, so each request stays one line with three tabs.
  EXPECT_EQ(kstest::readFile(VisitLogFileName(3, day)),
            "10:00:00\tola\thttp://a.pl/x.html\t0100 \r\n"
            "10:01:00\t\thttp://a.pl/i.jpg\t0000 \r\n"
            "10:02:00\tola\thttp://zły.pl/\t0110P\r\n"
            "10:03:00\tola\thttp://a.pl/a%09b%0D%0Ac\t0100 \r\n");
  EXPECT_EQ(rec.Requests, 3);
  // x.html and the blocked URL without an extension count as pages; the jpg does not.
  EXPECT_EQ(rec.Pages, 2);
  EXPECT_EQ(rec.AlertState, 2);
  // All three requests fall within the same five minutes.
  EXPECT_EQ(rec.Minutes, 5);
}

TEST_F(VisitLog, BlockedByContentOnlyTouchesTheConnectionsOwnLine) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s1, e1, s2, e2;
  // Keeps the start and end of each written line.
  log.LogURL(4, at(day, 9, 0), "", "http://a.pl/", "", false, ' ', {}, s1, e1);
  log.LogURL(4, at(day, 9, 1), "jaś", "http://b.pl/obraz.gif", "gif", false, ' ', {"html"}, s2, e2);
  std::string before = kstest::readFile(VisitLogFileName(4, day));
  // Positions that are not exactly one whole line are refused.
  for (auto [s, e] : std::vector<std::pair<uint32_t, uint32_t>>{
           {s1, e2}, {s1 + 1, e1}, {s1, e1 - 1}, {s2, e2 + 10}, {e2, e2 + 30}, {0, 3}, {e1, e1}}) {
    // Spans over two lines, part of a line, past the file's end, or empty are all refused.
    EXPECT_FALSE(log.MarkLineBlockedByContent(4, at(day, 9, 2), s, e, 'V')) << s << "-" << e;
    EXPECT_EQ(log.ReadLineUrl(4, at(day, 9, 2), s, e), "");
  }
  // None of the refused calls changed the file.
  EXPECT_EQ(kstest::readFile(VisitLogFileName(4, day)), before);

  EXPECT_EQ(log.ReadLineUrl(4, at(day, 9, 2), s2, e2), "http://b.pl/obraz.gif");
  // Marking sets the third and fourth flag digits and writes the letter, so 0100 becomes 0111V.
  EXPECT_TRUE(log.MarkLineBlockedByContent(4, at(day, 9, 2), s1, e1, 'V'));
  EXPECT_TRUE(log.MarkLineBlockedByContent(4, at(day, 9, 2), s2, e2, 'S'));
  std::string after = kstest::readFile(VisitLogFileName(4, day));
  EXPECT_NE(after.find("http://a.pl/\t0111V\r\n"), std::string::npos);
  // The gif line was not a page, so 0000 becomes 0011S.
  EXPECT_NE(after.find("http://b.pl/obraz.gif\t0011S\r\n"), std::string::npos);
  log.FlushDayRecords();
  TDayRecord rec;
  ReadDayRecord(4, day, rec);
  // A content block raises the day's alert state to 2 once flushed.
  EXPECT_EQ(rec.AlertState, 2);
}

TEST_F(VisitLog, ResponseAfterMidnightMarksYesterdaysLineNotToday) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s, e, ts, te;
  log.LogURL(5, at(day, 23, 58), "", "http://wczoraj.pl/", "", false, ' ', {}, s, e);
  // A longer URL first, so yesterday's span of 0 to 36 falls inside today's first line, which is
  // 39 bytes, rather than on a line boundary.
  log.LogURL(5, at(day + 1, 0, 0), "", "http://dzis.pl/abcdef", "", false, ' ', {}, ts, te);
  log.LogURL(5, at(day + 1, 0, 0), "", "http://dzis.pl/", "", false, ' ', {}, ts, te);
  std::string today = kstest::readFile(VisitLogFileName(5, day + 1));
  EXPECT_EQ(log.ReadLineUrl(5, at(day + 1, 0, 1), s, e), "http://wczoraj.pl/");
  // This logger wrote the line, so yesterday's file is the one marked.
  EXPECT_TRUE(log.MarkLineBlockedByContent(5, at(day + 1, 0, 1), s, e, 'P'));
  EXPECT_EQ(kstest::readFile(VisitLogFileName(5, day + 1)), today);
  EXPECT_NE(kstest::readFile(VisitLogFileName(5, day)).find("http://wczoraj.pl/\t0111P\r\n"), std::string::npos);
  TDayRecord rec;
  ReadDayRecord(5, day, rec);
  EXPECT_EQ(rec.AlertState, 2);
  // A logger that did not write the line (the service was restarted) only trusts today's file.
  TVisitLogger fresh;
  EXPECT_FALSE(fresh.MarkLineBlockedByContent(5, at(day + 1, 0, 2), s, e, 'P'));
  EXPECT_EQ(kstest::readFile(VisitLogFileName(5, day + 1)), today);
}

TEST_F(VisitLog, SamePositionsOnTwoDaysMarkNeither) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s, e, ts, te;
  log.LogURL(6, at(day, 23, 59), "", "http://wczoraj.pl/", "", false, ' ', {}, s, e);
  log.LogURL(6, at(day + 1, 0, 0), "", "http://dzisiaj.pl/", "", false, ' ', {}, ts, te);
  // Both URLs have the same length, so both days hold a line at the same positions.
  ASSERT_EQ(s, ts);
  ASSERT_EQ(e, te);
  std::string before = kstest::readFile(VisitLogFileName(6, day)), today = kstest::readFile(VisitLogFileName(6, day + 1));
  // Ambiguous positions are refused for both days.
  EXPECT_FALSE(log.MarkLineBlockedByContent(6, at(day + 1, 0, 1), s, e, 'P'));
  EXPECT_EQ(log.ReadLineUrl(6, at(day + 1, 0, 1), s, e), "");
  EXPECT_EQ(kstest::readFile(VisitLogFileName(6, day)), before);
  EXPECT_EQ(kstest::readFile(VisitLogFileName(6, day + 1)), today);
}

TEST_F(VisitLog, DayCountsAreKeptUntilFlushedAndMergedWithWhatOthersWrote) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s, e;
  TDayRecord view;
  // Passing view shows the in-memory counts without flushing.
  log.LogURL(7, at(day, 9, 0), "", "http://zly.pl/", "", true, 'P', {}, s, e, &view);
  log.LogURL(7, at(day, 9, 1), "", "http://a.pl/", "", false, ' ', {}, s, e, &view);
  EXPECT_EQ(view.Requests, 2); // the service sees its counts at once
  TDayRecord file;
  EXPECT_FALSE(ReadDayRecord(7, day, file)); // nothing written yet
  log.FlushDayRecords();
  ASSERT_TRUE(ReadDayRecord(7, day, file));
  EXPECT_EQ(file.Requests, 2);
  EXPECT_EQ(file.AlertState, 2);
  EXPECT_EQ(file.Minutes, 5);

  // The parent saw the alert meanwhile: later allowed requests keep that, a new
  // forbidden attempt raises it again.
  SetAlertState(7, day, 1);
  log.LogURL(7, at(day, 9, 10), "", "http://a.pl/b", "", false, ' ', {}, s, e);
  log.FlushDayRecords();
  ReadDayRecord(7, day, file);
  // The allowed request was counted but kept the parent's state 1.
  EXPECT_EQ(file.AlertState, 1);
  EXPECT_EQ(file.Requests, 3);
  log.LogURL(7, at(day, 9, 20), "", "http://zly.pl/2", "", true, 'P', {}, s, e);
  log.UpdateDay(7, at(day, 9, 21), 0, 0, true, 0);
  log.FlushDayRecords();
  ReadDayRecord(7, day, file);
  EXPECT_EQ(file.AlertState, 2);
  EXPECT_EQ(file.Requests, 4);
  // 9:00 is minute 540 of the day, and 540/5 = 108; 9:20 is minute 560, which gives 112.
  EXPECT_EQ(file.Minutes, 10); // slots 108 and 112
}

TEST_F(VisitLog, PositionsOfALineWrittenForAnotherConnectionMarkNothing) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s1, e1, s2, e2;
  // This overload takes a connection id first, and a line is bound to that connection and to the
  // profile.
  log.LogURL(11, 4, at(day, 9, 0), "", "http://a.pl/", "", false, ' ', {}, s1, e1);
  log.LogURL(22, 4, at(day, 9, 1), "", "http://b.pl/", "", false, ' ', {}, s2, e2);
  std::string before = kstest::readFile(VisitLogFileName(4, day));
  // Another connection, another profile, or positions that were never handed out.
  struct Case {
    uint64_t conn;
    int32_t id;
    uint32_t s, e;
  };
  // The wrong connection for each line, the wrong profile, and a connection that never logged.
  for (const Case& c : {Case{22, 4, s1, e1}, Case{11, 4, s2, e2}, Case{11, 5, s1, e1}, Case{33, 4, s1, e1}}) {
    EXPECT_FALSE(log.MarkLineBlockedByContent(c.conn, c.id, at(day, 9, 2), c.s, c.e, 'P')) << c.conn << " " << c.s;
    EXPECT_EQ(log.ReadLineUrl(c.conn, c.id, at(day, 9, 2), c.s, c.e), "");
  }
  EXPECT_EQ(kstest::readFile(VisitLogFileName(4, day)), before);
  log.FlushDayRecords();
  TDayRecord rec;
  ReadDayRecord(4, day, rec);
  EXPECT_EQ(rec.AlertState, 0) << "nothing raised the alert";

  EXPECT_EQ(log.ReadLineUrl(11, 4, at(day, 9, 2), s1, e1), "http://a.pl/");
  EXPECT_TRUE(log.MarkLineBlockedByContent(22, 4, at(day, 9, 2), s2, e2, 'P'));
  // Only the matching connection's call marked its own line.
  EXPECT_EQ(kstest::readFile(VisitLogFileName(4, day)),
            "09:00:00\t\thttp://a.pl/\t0100 \r\n09:01:00\t\thttp://b.pl/\t0111P\r\n");
}

TEST_F(VisitLog, LongUrlsAreCutAndAFullDayTakesNoMoreLines) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s, e;
  // A 3012-byte URL.
  log.LogURL(8, at(day, 9, 0), "", "http://a.pl/" + std::string(3000, 'x'), "", false, ' ', {}, s, e);
  // Cut to its first 2048 bytes, with "..." added.
  std::string cut = "http://a.pl/" + std::string(2048 - 12, 'x') + "...";
  EXPECT_EQ(kstest::readFile(VisitLogFileName(8, day)), "09:00:00\t\t" + cut + "\t0100 \r\n");
  EXPECT_EQ(log.ReadLineUrl(8, at(day, 9, 1), s, e), cut);
  // Exactly 2048 bytes stay whole.
  std::string whole = "http://a.pl/" + std::string(2048 - 12, 'y');
  log.LogURL(8, at(day, 9, 2), "", whole, "", false, ' ', {}, s, e);
  EXPECT_EQ(log.ReadLineUrl(8, at(day, 9, 3), s, e), whole);

  // A log at its day's limit: nothing more is written, the request still counts.
  const std::string full = VisitLogFileName(9, day);
  kstest::writeFile(full, "");
  // A sparse file 20 bytes short of the day limit, leaving too little room for any line.
  ASSERT_EQ(::truncate(full.c_str(), TVisitLogger::kMaxDayLogBytes - 20), 0);
  TDayRecord rec;
  ASSERT_TRUE(log.LogURL(9, at(day, 10, 0), "", "http://a.pl/dalej", "", true, 'P', {}, s, e, &rec));
  // Nothing was written, so both positions are 0.
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 0u);
  ASSERT_TRUE(log.LogURL(9, at(day, 10, 1), "", "http://a.pl/i-dalej", "", false, ' ', {}, s, e, &rec));
  // The file size is unchanged by both calls.
  EXPECT_EQ(std::filesystem::file_size(full), TVisitLogger::kMaxDayLogBytes - 20);
  // Both requests still count, and the blocked one raised the alert.
  EXPECT_EQ(rec.Requests, 2);
  EXPECT_EQ(rec.AlertState, 2);
  std::filesystem::remove(full);
}

TEST_F(VisitLog, TheWriterThreadKeepsPositionsExactAndFollowsADeletedOrCutFile) {
  const int day = 39448;
  const std::string path = VisitLogFileName(10, day);
  // The true argument selects the writer-thread mode this test covers.
  TVisitLogger log(true);
  std::vector<std::pair<uint32_t, uint32_t>> pos;
  for (int i = 0; i < 200; ++i) {
    uint32_t s, e;
    ASSERT_TRUE(log.LogURL(7, 10, at(day, 9, i % 60), "jaś", "http://a.pl/" + std::to_string(i), "", false, ' ', {},
                           s, e));
    pos.emplace_back(s, e);
  }
  // Flushed before the file is read.
  log.Flush();
  std::string text = kstest::readFile(path);
  for (size_t i = 0; i < pos.size(); ++i) {
    // Positions are contiguous: each line starts where the previous one ended, and the first
    // starts at 0.
    ASSERT_EQ(pos[i].first, i ? pos[i - 1].second : 0u);
    EXPECT_EQ(log.ReadLineUrl(7, 10, at(day, 10, 0), pos[i].first, pos[i].second), "http://a.pl/" + std::to_string(i));
  }
  // The last end equals the file size.
  EXPECT_EQ(text.size(), pos.back().second);

  // Deleted behind the logger's back: the next lines go into a new file, whole,
  // and no position of the old file marks anything in the new one.
  std::filesystem::remove(path);
  uint32_t s1, e1, s2, e2;
  // The first line after the deletion goes into a new file.
  log.LogURL(7, 10, at(day, 11, 0), "", "http://b.pl/1", "", false, ' ', {}, s1, e1);
  log.Flush();
  log.LogURL(7, 10, at(day, 11, 1), "", "http://b.pl/2", "", false, ' ', {}, s2, e2);
  log.Flush();
  const std::string first = "11:00:00\t\thttp://b.pl/1\t0100 \r\n";
  EXPECT_EQ(kstest::readFile(path), first + "11:01:00\t\thttp://b.pl/2\t0100 \r\n");
  // No position from the old file marks anything in the new one.
  for (auto [s, e] : pos) EXPECT_FALSE(log.MarkLineBlockedByContent(7, 10, at(day, 11, 2), s, e, 'P'));
  EXPECT_EQ(s2, first.size()) << "once the writer saw the new file, positions are exact again";
  EXPECT_TRUE(log.MarkLineBlockedByContent(7, 10, at(day, 11, 2), s2, e2, 'P'));

  // Cut to nothing (a rotation that copies and truncates): the same.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  log.LogURL(7, 10, at(day, 12, 0), "", "http://c.pl/", "", false, ' ', {}, s1, e1);
  log.Flush();
  EXPECT_EQ(kstest::readFile(path), "12:00:00\t\thttp://c.pl/\t0100 \r\n");
  // A position from before the cut marks nothing.
  EXPECT_FALSE(log.MarkLineBlockedByContent(7, 10, at(day, 12, 1), s2, e2, 'P'));
}

// A visit log on a file system that fills up: every write that does not go in
// whole is cut off again, so the file holds whole lines only, and the lines
// after space came back continue it cleanly. A small tmpfs, mounted in a mount
// namespace of the test's own, so the machine is not touched.
TEST_F(VisitLog, AFullFileSystemLeavesNoTornLine) {
  const int day = 39448;
  const std::string logDir = inst + "Log";
  const std::string path = VisitLogFileName(12, day);
  const std::string filler = logDir + "/filler";
  // Runs in a child because it changes the mount namespace.
  pid_t child = ::fork();
  if (child == 0) {
    // A namespace of its own, with the root mounts made private recursively so the tmpfs does not
    // reach other mounts, then a 64 KiB tmpfs over the Log folder. Exits with 77 if any step
    // fails.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kstest", logDir.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    // Most of the space taken, so that lines fail part-way.
    kstest::writeFile(filler, std::string(40 * 1024, 'f'));
    TVisitLogger log;
    uint64_t sum = 0;
    int failed = 0;
    // Stops after 20 writes that left the size unchanged, or after 200 lines. Each URL carries 900
    // + 7*i filler characters, so several lines fit before space runs out.
    for (int i = 0; i < 200 && failed < 20; ++i) {
      uint32_t s, e;
      std::string url = "http://a.pl/" + std::to_string(i) + "/" + std::string(900 + i * 7, 'x');
      log.LogURL(1, 12, at(day, 9, 0), "", url, "", false, ' ', {}, s, e);
      uint64_t size = std::filesystem::file_size(path);
      // An unchanged size means the line did not go in at all.
      if (size == sum) ++failed;
      sum = size;
    }
    if (failed == 0) ::_exit(3); // the file system never filled up
    // Frees space again.
    std::filesystem::remove(filler);
    uint32_t s, e;
    log.LogURL(1, 12, at(day, 9, 1), "", "http://po.pl/", "", false, ' ', {}, s, e);
    log.LogURL(1, 12, at(day, 9, 2), "", "http://po.pl/2", "", false, ' ', {}, s, e);
    // Every line whole: time, account, URL, flags; the two last ones after the full ones.
    std::string text = kstest::readFile(path);
    size_t at0 = 0;
    int lines = 0;
    std::string last;
    while (at0 < text.size()) {
      size_t end = text.find("\r\n", at0);
      if (end == std::string::npos) ::_exit(4);
      std::string line = text.substr(at0, end - at0);
      // Each line needs exactly three tabs and the plain flags of an allowed page.
      if (std::count(line.begin(), line.end(), '\t') != 3 || line.substr(line.size() - 5) != "0100 ") ::_exit(5);
      last = line;
      at0 = end + 2;
      ++lines;
    }
    // The last line must be the second one logged after space came back, and the file must hold at
    // least 3 lines.
    if (last.find("http://po.pl/2\t") == std::string::npos || lines < 3) ::_exit(6);
    if (log.ReadLineUrl(1, 12, at(day, 9, 3), s, e) != "http://po.pl/2") ::_exit(7);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  // Exit 77 from the child means the namespace or the mount was not permitted.
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
