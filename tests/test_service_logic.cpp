#include "TestUtil.h"

#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "service/uBlockPages.h"
#include "service/uVisitLogging.h"

#include <unistd.h>

using namespace ks;

namespace {
class Installed : public kstest::RootFixture {
protected:
  std::string inst;
  void SetUp() override {
    RootFixture::SetUp();
    inst = tmp.str() + "/inst/";
    for (const char* d : {"DB", "Template/img", "Log"}) makeDirs(inst + d);
    kstest::writeFile(inst + "DB/users.dat", "");
    RecordInstallation(inst);
    ResetDirsForTesting();
  }
  static SysTime at(int day, int h, int m) { return fromDateTime(day + (h * 60 + m) / 1440.0); }
  static std::string body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }
};
} // namespace

using BlockPages = Installed;

TEST_F(BlockPages, KeysMacrosHeaderAndEscaping) {
  kstest::writeFile(inst + "Template/block.html",
                    utf8ToCp1250("<p>{KSUSER} / {KSUSER}: {KSCATEGORY} {KSURL}{KSMSG} {DB_DIR}</p>"));
  TBlockPages pages(Dirs(), Registry());
  std::string r = pages.BuildNumberedPage(0, true, {"Jaś", 'P', "http://zly.pl/?a=<script>&b=\"1\""});
  std::string b = body(r);
  EXPECT_EQ(cp1250ToUtf8(b), "<p>Jaś / Jaś: pornografia http://zly.pl/?a=&lt;script&gt;&amp;b=&quot;1&quot; " + inst +
                                 "DB/</p>");
  EXPECT_EQ(r.substr(0, r.size() - b.size()),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n"
            "Cache-control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
            "Pragma: no-cache\r\nExpires: Mon, 22 Sep 1997 09:00:00 GMT\r\nContent-Length: " +
                std::to_string(b.size()) + "\r\n\r\n");
  // Page 1 goes without a header.
  kstest::writeFile(inst + "Template/blockhtm.html", "<b>{KSURL}</b>");
  EXPECT_EQ(pages.BuildNumberedPage(1, false, {"", ' ', "http://a.pl/"}), "<b>http://a.pl/</b>");
}

TEST_F(BlockPages, MissingOrOversizedTemplateGivesTheErrorPage) {
  TBlockPages pages(Dirs(), Registry());
  std::string r = pages.BuildNumberedPage(0, true, {"Ola", 'P', "http://x.pl/"});
  EXPECT_NE(r.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(cp1250ToUtf8(r).find("Wystąpił błąd krytyczny programu <B>Kestrin.</B>"), std::string::npos);
  EXPECT_NE(r.find("Kod b"), std::string::npos);
  EXPECT_NE(r.find(inst + "Template/block.html: No such file or directory"), std::string::npos);
  EXPECT_EQ(r.find("{KSERROR}"), std::string::npos);

  kstest::writeFile(inst + "Template/block.html", std::string(70000, 'x'));
  r = pages.BuildNumberedPage(0, true, {});
  EXPECT_LE(r.size(), kMaxResponseSize);
  EXPECT_NE(cp1250ToUtf8(r).find("błąd krytyczny"), std::string::npos);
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

using VisitLog = Installed;

TEST_F(VisitLog, LinesFlagsAndDayRecord) {
  TVisitLogger log;
  const int day = 39448;
  const std::vector<std::string> pageExts = {"html", "htm", "php"};
  uint32_t s = 99, e = 0;
  TDayRecord rec;
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 0), "ola", "http://a.pl/x.html", "html", false, ' ', pageExts, s, e, &rec));
  EXPECT_EQ(s, 0u);
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 1), "", "http://a.pl/i.jpg", "jpg", false, ' ', pageExts, s, e, &rec));
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 2), "ola", "http://zły.pl/", "", true, 'P', pageExts, s, e, &rec));
  ASSERT_TRUE(log.LogURL(3, at(day, 10, 3), "ola", "http://a.pl/a\tb\r\nc", "", false, ' ', pageExts, s, e));
  EXPECT_EQ(kstest::readFile(VisitLogFileName(3, day)),
            "10:00:00\tola\thttp://a.pl/x.html\t0100 \r\n"
            "10:01:00\t\thttp://a.pl/i.jpg\t0000 \r\n"
            "10:02:00\tola\thttp://zły.pl/\t0110P\r\n"
            "10:03:00\tola\thttp://a.pl/a%09b%0D%0Ac\t0100 \r\n");
  EXPECT_EQ(rec.Requests, 3);
  EXPECT_EQ(rec.Pages, 2);
  EXPECT_EQ(rec.AlertState, 2);
  EXPECT_EQ(rec.Minutes, 5);
}

TEST_F(VisitLog, BlockedByContentOnlyTouchesTheConnectionsOwnLine) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s1, e1, s2, e2;
  log.LogURL(4, at(day, 9, 0), "", "http://a.pl/", "", false, ' ', {}, s1, e1);
  log.LogURL(4, at(day, 9, 1), "jaś", "http://b.pl/obraz.gif", "gif", false, ' ', {"html"}, s2, e2);
  std::string before = kstest::readFile(VisitLogFileName(4, day));
  // Positions that are not exactly one whole line are refused.
  for (auto [s, e] : std::vector<std::pair<uint32_t, uint32_t>>{
           {s1, e2}, {s1 + 1, e1}, {s1, e1 - 1}, {s2, e2 + 10}, {e2, e2 + 30}, {0, 3}, {e1, e1}}) {
    EXPECT_FALSE(log.MarkLineBlockedByContent(4, at(day, 9, 2), s, e, 'V')) << s << "-" << e;
    EXPECT_EQ(log.ReadLineUrl(4, at(day, 9, 2), s, e), "");
  }
  EXPECT_EQ(kstest::readFile(VisitLogFileName(4, day)), before);

  EXPECT_EQ(log.ReadLineUrl(4, at(day, 9, 2), s2, e2), "http://b.pl/obraz.gif");
  EXPECT_TRUE(log.MarkLineBlockedByContent(4, at(day, 9, 2), s1, e1, 'V'));
  EXPECT_TRUE(log.MarkLineBlockedByContent(4, at(day, 9, 2), s2, e2, 'S'));
  std::string after = kstest::readFile(VisitLogFileName(4, day));
  EXPECT_NE(after.find("http://a.pl/\t0111V\r\n"), std::string::npos);
  EXPECT_NE(after.find("http://b.pl/obraz.gif\t0011S\r\n"), std::string::npos);
  log.FlushDayRecords();
  TDayRecord rec;
  ReadDayRecord(4, day, rec);
  EXPECT_EQ(rec.AlertState, 2);
}

TEST_F(VisitLog, ResponseAfterMidnightMarksYesterdaysLineNotToday) {
  TVisitLogger log;
  const int day = 39448;
  uint32_t s, e, ts, te;
  log.LogURL(5, at(day, 23, 58), "", "http://wczoraj.pl/", "", false, ' ', {}, s, e);
  log.LogURL(5, at(day + 1, 0, 0), "", "http://dzis.pl/abcdef", "", false, ' ', {}, ts, te);
  log.LogURL(5, at(day + 1, 0, 0), "", "http://dzis.pl/", "", false, ' ', {}, ts, te);
  std::string today = kstest::readFile(VisitLogFileName(5, day + 1));
  EXPECT_EQ(log.ReadLineUrl(5, at(day + 1, 0, 1), s, e), "http://wczoraj.pl/");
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
  ASSERT_EQ(s, ts);
  ASSERT_EQ(e, te);
  std::string before = kstest::readFile(VisitLogFileName(6, day)), today = kstest::readFile(VisitLogFileName(6, day + 1));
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
  EXPECT_EQ(file.AlertState, 1);
  EXPECT_EQ(file.Requests, 3);
  log.LogURL(7, at(day, 9, 20), "", "http://zly.pl/2", "", true, 'P', {}, s, e);
  log.UpdateDay(7, at(day, 9, 21), 0, 0, true, 0);
  log.FlushDayRecords();
  ReadDayRecord(7, day, file);
  EXPECT_EQ(file.AlertState, 2);
  EXPECT_EQ(file.Requests, 4);
  EXPECT_EQ(file.Minutes, 10); // slots 108 and 112
}
