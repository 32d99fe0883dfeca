// The visited sites list: the rows a load keeps for each view, the all-days list
// of forbidden visits, the review mark in the day records, the row model's
// grouping and order, and the frame offscreen.
#include "SitesFixture.h"
#include "ScriptedSink.h"

#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "console/uConsoleLogic.h"
#include "console/uEntryPoints.h"
#include "console/umUrlList.h"
#include "console/udMain.h"
#include "console/ufMain.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <QDate>
#include <QHeaderView>
#include <QTest>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace ks;
using namespace ks::console;

using kstest::ScriptedSinkScope;

namespace {

// kToday is a day number and kId the user whose files the tests write.
constexpr int kToday = 46000;
constexpr int32_t kId = 3;

// One visit line in the log's layout.
std::string Line(const std::string& time, const std::string& url, const std::string& flags) {
  // The fields are joined by tabs: time, the user name "ola", address and flags.
  return time + "\tola\t" + url + "\t" + flags;
}

// The fifth flag character is read as the row's category ('H' is checked below). An allowed page
// and an allowed non-page request differ in the second character.
const std::string kAllowedPage = "0100 ";
const std::string kAllowedRequest = "0000 ";
const std::string kBlocked = "0110P";
const std::string kContentBlocked = "0111H";

} // namespace

class SitesInstall : public ConsoleInstall {
protected:
  void SetUp() override {
    ConsoleInstall::SetUp();
    // The log directory must exist before any visit log or day record is written into it.
    makeDirs(LogDir());
  }
  // A day's visit log (UTF-8 lines, stored in the log's code page) and, with
  // alert >= 0, its day record.
  void WriteDay(int day, const std::vector<std::string>& lines, int alert = -1) {
    std::string bytes;
    // Each line is converted from UTF-8 and ended with CRLF.
    for (const auto& l : lines) bytes += utf8ToCp1250(l) + "\r\n";
    // Binary mode keeps the bytes and the CRLF endings exactly as built.
    std::ofstream(VisitLogFileName(kId, day), std::ios::binary) << bytes;
    // With the default alert of -1, no day record is written.
    if (alert >= 0) WriteRecord(day, static_cast<uint8_t>(alert));
  }
  void WriteRecord(int day, uint8_t alert) {
    TDayRecord r;
    r.AlertState = alert;
    r.Pages = 1;
    ASSERT_TRUE(WriteDayRecord(kId, day, r));
  }
  int Alert(int day) {
    TDayRecord r;
    // -1 means no record could be read, which lets tests show that a record was never created.
    return ReadDayRecord(kId, day, r) ? r.AlertState : -1;
  }
  std::set<std::string> Urls(const std::vector<TSiteRow>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.Url);
    return out;
  }
  // A mixed day: an allowed page, a request that is not a page, a blocked
  // request, a page blocked on its content and a damaged line.
  void WriteMixedDay(int day, int alert = 2) {
    WriteDay(day,
             {Line("08:00:01", "http://www.szkola.pl/", kAllowedPage),
              Line("08:00:02", "http://www.szkola.pl/logo.gif", kAllowedRequest),
              Line("08:01:00", "http://zakazane.test/a", kBlocked),
              Line("08:02:00", "http://czat.test/", kContentBlocked), "zepsuta linia bez tabulatorów"},
             alert);
  }
};

// ---------------------------------------------------------------- rows and views

TEST_F(SitesInstall, EachViewKeepsItsRows) {
  // The day is three days before today.
  WriteMixedDay(kToday - 3);
  // The filter's first flag keeps only forbidden visits, and its second keeps every log line.
  struct Case {
    const char* view;
    TSitesFilter filter;
    std::set<std::string> urls;
  };
  // The default view keeps the page and both blocked visits but drops the image request and the
  // damaged line. "Wszystkie logi" keeps all five, with the damaged line under the address "Błąd w
  // logu".
  const std::vector<Case> cases = {
      {"default", {false, false}, {"http://www.szkola.pl/", "http://zakazane.test/a", "http://czat.test/"}},
      {"Wszystkie logi",
       {false, true},
       {"http://www.szkola.pl/", "http://www.szkola.pl/logo.gif", "http://zakazane.test/a", "http://czat.test/",
        "Błąd w logu"}},
      {"Tylko zabronione", {true, false}, {"http://zakazane.test/a", "http://czat.test/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    // The third argument is the review mark applied to the rows, and the last is the current day.
    auto rows = LoadSiteRows(kId, kToday - 3, false, c.filter, kToday);
    EXPECT_EQ(Urls(rows), c.urls);
    for (const auto& r : rows) {
      EXPECT_EQ(r.Date, kToday - 3);
      // An unreviewed load marks forbidden rows 0 and allowed rows -1.
      EXPECT_EQ(r.Warning(), r.Forbiden ? 0 : -1) << r.Url;
      if (r.Url == "Błąd w logu") {
        // The damaged line has no time of its own and shows 10:10:10.
        EXPECT_EQ(TimeText(r.Time), "10:10:10");
      }
      if (r.Url == "http://czat.test/") {
        EXPECT_EQ(r.Category, 'H');
        EXPECT_EQ(r.Domain, "czat.test");
      }
      if (r.Url == "http://www.szkola.pl/") {
        EXPECT_EQ(r.Domain, "szkola.pl");
      }
    }
  }
  // Reviewed rows of a forbidden visit carry the mark.
  for (const auto& r : LoadSiteRows(kId, kToday - 3, true, {true, false}, kToday)) EXPECT_EQ(r.Warning(), 2);
}

// Day 0 asks for all days. The window runs from kToday - 50 to kToday, 51 days, so day -60 is left
// out. Day -7 is left out because its record holds alert 1, already reviewed. "0110V" counts as
// forbidden.
TEST_F(SitesInstall, TheAllDaysListTakesUnreviewedForbiddenVisitsOfTheLast51Days) {
  WriteMixedDay(kToday, 2);
  WriteDay(kToday - 50, {Line("09:00:00", "http://przemoc.test/", "0110V")}, 2);
  WriteDay(kToday - 60, {Line("09:00:00", "http://stare.test/", kBlocked)}, 2);
  WriteDay(kToday - 7, {Line("09:00:00", "http://przejrzane.test/", kBlocked)}, 1);
  auto rows = LoadSiteRows(kId, 0, false, {true, false}, kToday);
  EXPECT_EQ(Urls(rows), (std::set<std::string>{"http://zakazane.test/a", "http://czat.test/", "http://przemoc.test/"}));
  for (const auto& r : rows) {
    EXPECT_TRUE(r.Forbiden);
    // Each row keeps the date of the log it came from.
    EXPECT_EQ(r.Date, r.Url == "http://przemoc.test/" ? kToday - 50 : kToday);
  }
}

TEST_F(SitesInstall, TheReviewMarkSweepsExistingRecordsOnlyAndAOneDayMarkTouchesItsDay) {
  WriteMixedDay(kToday - 2, 2);
  WriteRecord(kToday - 10, 0);    // a day without forbidden visits
  WriteRecord(kToday - 50, 2);    // the first day of the sweep
  WriteRecord(kToday - 51, 2);    // just outside it
  // A one-day mark changes only kToday - 2. The no-forbidden day and the sweep's first day keep 0
  // and 2.
  WriteReviewMark(kId, kToday - 2, 1, false, kToday);
  EXPECT_EQ(Alert(kToday - 2), 1);
  EXPECT_EQ(Alert(kToday - 10), 0);
  EXPECT_EQ(Alert(kToday - 50), 2);

  // The all-days sweep writes 1 into every existing record from kToday - 50 to today, including
  // the record that held 0. kToday - 51 stays at 2.
  WriteReviewMark(kId, 0, 1, true, kToday);
  EXPECT_EQ(Alert(kToday - 10), 1);
  EXPECT_EQ(Alert(kToday - 50), 1);
  EXPECT_EQ(Alert(kToday - 51), 2);
  // Day records end in ".lt.cab": the ones at -2, -10, -50 and -51 make 4, so the sweep created
  // none for days without one.
  int records = 0;
  for (const auto& e : fs::directory_iterator(LogDir()))
    if (e.path().string().ends_with(".lt.cab")) ++records;
  EXPECT_EQ(records, 4); // none created
  // Sweeping with 2 writes 2 back into the records, as shown for kToday - 2.
  WriteReviewMark(kId, 0, 2, true, kToday);
  EXPECT_EQ(Alert(kToday - 2), 2);
}

TEST_F(SitesInstall, AReviewMarkThatCannotBeWrittenSaysWhichFile) {
  WriteRecord(kToday - 1, 2);
  // Mode 0755 on the log directory and each parent up to the temp root lets another user read and
  // enter them but not write.
  for (fs::path p = LogDir(); p.string().size() > tmp.str().size(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod(tmp.path().c_str(), 0755);
  // The lambda runs as uid 65534. An empty result means the uid could not be changed.
  auto msg = kstest::runAs(65534, [] {
    try {
      WriteReviewMark(kId, 0, 1, true, kToday);
      return std::string("written");
    } catch (const EWriteError& e) {
      return std::string(e.what());
    }
  });
  if (!msg) GTEST_SKIP() << "cannot change the uid";
  const std::string file = DayRecordFileName(kId, kToday - 1);
  // rfind at position 0 is a prefix check: the message starts with the Polish "cannot write file",
  // then the record's path and a colon.
  EXPECT_EQ(msg->rfind("Nie można zapisać pliku " + file + ": ", 0), 0u) << *msg;
  // The failed write left the record's alert at 2.
  EXPECT_EQ(Alert(kToday - 1), 2);
}

// ---------------------------------------------------------------- the row model

namespace {

TSiteRow Row(const std::string& url, const std::string& domain, int date = kToday, bool forbidden = false) {
  TSiteRow r;
  r.Url = url;
  r.Domain = domain;
  r.Date = date;
  r.Forbiden = forbidden;
  return r;
}

} // namespace

TEST(SitesModel, GroupsCountTheirRowsAndPositionsMapBothWays) {
  TSitesModel m;
  // Three b.pl rows, one a.pl and two "<inne>", given out of order.
  m.SetRows({Row("http://b.pl/2", "b.pl"), Row("http://a.pl/", "a.pl"), Row("x", "<inne>"), Row("http://b.pl/1", "b.pl"),
             Row("y", "<inne>"), Row("http://b.pl/3", "b.pl")});
  m.SetGrouped(true);
  // Groups are ordered by domain text, and '<' sorts before 'a'. Each group label counts its rows.
  ASSERT_EQ(m.rowCount(), 3);
  EXPECT_EQ(m.data(m.index(0, 0), Qt::DisplayRole).toString(), "<inne> (liczba stron: 2)");
  EXPECT_EQ(m.data(m.index(1, 0), Qt::DisplayRole).toString(), "a.pl (liczba stron: 1)");
  EXPECT_EQ(m.data(m.index(2, 0), Qt::DisplayRole).toString(), "b.pl (liczba stron: 3)");
  EXPECT_EQ(m.rowCount(m.index(2, 0)), 3);
  // Rows inside a group are sorted by address, so b.pl/1 comes first.
  EXPECT_EQ(m.data(m.index(0, colUrl, m.index(2, 0)), Qt::DisplayRole).toString(), "http://b.pl/1");
  // Positions number the leaf rows in display order. IndexOfPosition and PositionOf map between
  // them in both directions, and no index is nested more than one level.
  for (int p = 0; p < m.RowCount(); ++p) {
    const QModelIndex i = m.IndexOfPosition(p, colUrl);
    EXPECT_EQ(m.PositionOf(i), p);
    EXPECT_EQ(m.data(i, Qt::DisplayRole).toString().toStdString(), m.RowAt(p).Url);
    EXPECT_EQ(i.parent().parent(), QModelIndex());
  }
  // "<inne>" takes positions 0..1 and a.pl takes 2, so b.pl's group starts at 3.
  EXPECT_EQ(m.PositionOf(m.index(2, 0)), 3); // a group row: its first row
  m.SetGrouped(false);
  EXPECT_EQ(m.rowCount(), 6);
  EXPECT_EQ(m.RowAt(0).Url, "http://a.pl/");
  EXPECT_EQ(m.RowAt(5).Url, "y");
}

TEST(SitesModel, SortsAreStableSoOneDayKeepsTheLogOrderByDate) {
  TSitesModel m;
  // The sort is chosen before the rows arrive and still applies to them.
  m.SortBy(colDate);
  m.SetRows({Row("http://c/", "c"), Row("http://a/", "a"), Row("http://b/", "b"), Row("http://old/", "o", kToday - 1)});
  std::vector<std::string> got;
  for (int p = 0; p < m.RowCount(); ++p) got.push_back(m.RowAt(p).Url);
  // The older date comes first. The three rows of the same day keep the order they were given: c,
  // a, b.
  EXPECT_EQ(got, (std::vector<std::string>{"http://old/", "http://c/", "http://a/", "http://b/"}));
  m.SortBy(colUrl, Qt::DescendingOrder);
  EXPECT_EQ(m.RowAt(0).Url, "http://old/");
  EXPECT_EQ(m.RowAt(3).Url, "http://a/");
}

TEST(SitesModel, TextsFromTheLogStayPlainText) {
  TSitesModel m;
  m.SetRows({Row("<b>x</b>", "<inne>", kToday, true)});
  const QModelIndex i = m.index(0, colUrl);
  EXPECT_EQ(m.data(i, Qt::DisplayRole).toString(), "<b>x</b>");
  // The tooltip escapes the markup inside a paragraph, while the display text stays raw.
  EXPECT_EQ(m.data(i, Qt::ToolTipRole).toString(), "<p>&lt;b&gt;x&lt;/b&gt;</p>");
  // UserRole returns the row's warning value: 0 for an unreviewed forbidden row.
  EXPECT_EQ(m.data(i, Qt::UserRole).toInt(), 0);
  EXPECT_EQ(m.headerData(colWarning, Qt::Horizontal, Qt::DisplayRole).toString(), " ");
  EXPECT_EQ(m.headerData(colUrl, Qt::Horizontal, Qt::DisplayRole).toString(), "Strona");
}

// ---------------------------------------------------------------- the frame

class SitesFrame : public SitesInstall {
protected:
  void SetUp() override {
    SitesInstall::SetUp();
    frame = std::make_unique<TfrmUrlList>();
    // The day is pinned to kToday, and each callback records what it was asked to do so the tests
    // can compare.
    frame->Today = [] { return kToday; };
    frame->OpenUrl = [this](const QString& url, bool forbidden) {
      opened.push_back(url.toStdString() + (forbidden ? " forbidden" : ""));
    };
    frame->ShowHelp = [this](const QString& t) { opened.push_back("help " + t.toStdString()); };
    frame->OnReviewChanged = [this](bool v) { told.push_back(v); };
    frame->resize(600, 400);
    frame->show();
  }
  void TearDown() override {
    // The frame is destroyed before the base fixture tears down the install.
    frame.reset();
    SitesInstall::TearDown();
  }
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    // Lists the addresses in position order.
    for (int p = 0; p < frame->Sites->RowCount(); ++p) out.push_back(frame->Sites->RowAt(p).Url);
    return out;
  }
  std::unique_ptr<TfrmUrlList> frame;
  std::vector<std::string> opened;
  std::vector<bool> told;
};

TEST_F(SitesFrame, ADayOfAllowedVisitsOnly) {
  WriteDay(kToday - 1, {Line("10:00:00", "http://b.test/", kAllowedPage), Line("10:00:01", "http://a.test/", kAllowedPage),
                        Line("10:00:02", "http://a.test/x.png", kAllowedRequest)},
           0);
  frame->Load(kId, kToday - 1, false);
  // The default view drops the image request and sorts by address, so a comes before b.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"http://a.test/", "http://b.test/"}));
  EXPECT_FALSE(frame->btnGroup->isHidden());
  EXPECT_FALSE(frame->btnForbiddenOnly->isHidden());
  // A single day's list hides the date and domain columns.
  EXPECT_TRUE(frame->tvSites->isColumnHidden(colDate));
  EXPECT_TRUE(frame->tvSites->isColumnHidden(colDomain));
  // No forbidden visit is focused, so the review box is disabled. The category panel is hidden for
  // an allowed page.
  EXPECT_FALSE(frame->chbReviewed->isEnabled());
  EXPECT_TRUE(frame->btnOpen->isEnabled());
  EXPECT_FALSE(frame->pnlCategory->isVisibleTo(frame.get()));

  // With no forbidden visits the filter leaves nothing, so the empty page shows its text and both
  // the review box and Open are disabled.
  QTest::mouseClick(frame->btnForbiddenOnly, Qt::LeftButton);
  EXPECT_TRUE(frame->IsEmpty());
  EXPECT_EQ(frame->nbList->currentWidget(), frame->pnlEmpty);
  EXPECT_EQ(frame->pnlEmpty->text(), "Lista jest pusta");
  EXPECT_FALSE(frame->chbReviewed->isEnabled());
  EXPECT_FALSE(frame->btnOpen->isEnabled());

  // "Wszystkie logi" releases "Tylko zabronione"; pressed again, the default view.
  QTest::mouseClick(frame->btnAllLogs, Qt::LeftButton);
  EXPECT_FALSE(frame->btnForbiddenOnly->isChecked());
  // The all-logs view shows all three lines, including the image request.
  EXPECT_EQ(frame->Sites->RowCount(), 3);
  QTest::mouseClick(frame->btnAllLogs, Qt::LeftButton);
  EXPECT_FALSE(frame->btnAllLogs->isChecked());
  EXPECT_EQ(Shown(), (std::vector<std::string>{"http://a.test/", "http://b.test/"}));
  // The list page is the tree view's parent widget.
  EXPECT_EQ(frame->nbList->currentWidget(), frame->tvSites->parentWidget());
  // The buttons keep their state across loads.
  QTest::mouseClick(frame->btnAllLogs, Qt::LeftButton);
  frame->Load(kId, kToday - 1, false);
  EXPECT_EQ(frame->Sites->RowCount(), 3);
}

TEST_F(SitesFrame, FocusStartsOnTheFirstUnreviewedForbiddenRowAndTheScrollBarFollows) {
  WriteMixedDay(kToday - 3);
  frame->Load(kId, kToday - 3, false);
  // Sorted by address: czat, szkola, zakazane; the first forbidden one not yet reviewed.
  ASSERT_EQ(Shown(), (std::vector<std::string>{"http://czat.test/", "http://www.szkola.pl/", "http://zakazane.test/a"}));
  // czat.test is at position 0, blocked on content with category H.
  EXPECT_EQ(frame->CurrentPosition(), 0);
  EXPECT_TRUE(frame->chbReviewed->isEnabled());
  EXPECT_FALSE(frame->chbReviewed->isChecked());
  EXPECT_TRUE(frame->pnlCategory->isVisibleTo(frame.get()));
  EXPECT_EQ(frame->lblCategory->text().toStdString(), CategoryName("H"));
  // The scroll bar's maximum is the row count, 3, and its value tracks the focused position both
  // ways.
  EXPECT_EQ(frame->sbSites->maximum(), 3);
  EXPECT_EQ(frame->sbSites->value(), 0);

  frame->FocusPosition(1);
  EXPECT_EQ(frame->sbSites->value(), 1);
  EXPECT_FALSE(frame->pnlCategory->isVisibleTo(frame.get())); // an allowed page
  frame->sbSites->setValue(2);
  EXPECT_EQ(frame->CurrentPosition(), 2);
  EXPECT_EQ(frame->lblCategory->text().toStdString(), CategoryName("P"));

  // Grouping keeps the focused row and counts each domain's rows.
  QTest::mouseClick(frame->btnGroup, Qt::LeftButton);
  EXPECT_TRUE(frame->Sites->Grouped());
  // Three domains with one row each give three top-level rows.
  EXPECT_EQ(frame->Sites->rowCount(), 3);
  EXPECT_EQ(frame->Sites->RowAt(frame->CurrentPosition()).Url, "http://zakazane.test/a");
  EXPECT_TRUE(frame->tvSites->isColumnHidden(colDomain));
  frame->sbSites->setValue(0);
  EXPECT_EQ(frame->Sites->RowAt(frame->CurrentPosition()).Url, "http://czat.test/");
  QTest::mouseClick(frame->btnGroup, Qt::LeftButton);
  EXPECT_FALSE(frame->Sites->Grouped());
  // Ungrouped, there are three rows again.
  EXPECT_EQ(frame->Sites->rowCount(), 3);

  // Opening passes the row's forbidden flag; the pop-up offers the row's address.
  frame->FocusPosition(2);
  // Position 2 is zakazane.test, which is forbidden. Position 1, opened by the button, is the
  // allowed szkola.pl page. The "more" label asks for help on this tab.
  frame->btnOpenClick();
  frame->FocusPosition(1);
  QTest::mouseClick(frame->btnOpen, Qt::LeftButton);
  QTest::mouseClick(frame->lblMore, Qt::LeftButton);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://zakazane.test/a forbidden", "http://www.szkola.pl/",
                                              "help ZakladkaOdwiedzaneStrony"}));
  // The entry point is swapped for a recorder and restored afterwards. The forbidden action passes
  // list 1 and the allowed one list 0, each with the focused address.
  auto saved = MainEntryPoints().AddUserSite;
  std::vector<std::string> added;
  MainEntryPoints().AddUserSite = [&](QWidget*, const QString& url, int list) {
    added.push_back(url.toStdString() + " " + std::to_string(list));
    return true;
  };
  frame->actAddForbidden->trigger();
  frame->actAddAllowed->trigger();
  MainEntryPoints().AddUserSite = saved;
  EXPECT_EQ(added, (std::vector<std::string>{"http://www.szkola.pl/ 1", "http://www.szkola.pl/ 0"}));
}

TEST_F(SitesFrame, AnAddressWithMarkupShowsLiterally) {
  // The flag's category character is '<', and the address is markup.
  WriteDay(kToday - 1, {Line("10:00:00", "<b>x</b>", "0110<")}, 2);
  frame->Load(kId, kToday - 1, false);
  ASSERT_EQ(frame->Sites->RowCount(), 1);
  EXPECT_EQ(frame->Sites->data(frame->Sites->IndexOfPosition(0, colUrl), Qt::DisplayRole).toString(), "<b>x</b>");
  // The category label shows the name as plain text.
  EXPECT_EQ(frame->lblCategory->textFormat(), Qt::PlainText);
  EXPECT_EQ(frame->lblCategory->text().toStdString(), CategoryName("<"));
}

TEST_F(SitesFrame, TheAllDaysListShowsDatesAndItsMarkSweepsTheLast51Days) {
  WriteMixedDay(kToday, 2);
  WriteDay(kToday - 20, {Line("09:00:00", "http://przemoc.test/", "0110V")}, 2);
  WriteRecord(kToday - 5, 0);
  frame->Load(kId, 0, false);
  // The all-days list hides the group and filter buttons and shows the date column.
  EXPECT_TRUE(frame->btnGroup->isHidden());
  EXPECT_TRUE(frame->btnAllLogs->isHidden());
  EXPECT_TRUE(frame->btnForbiddenOnly->isHidden());
  EXPECT_FALSE(frame->tvSites->isColumnHidden(colDate));
  EXPECT_EQ(frame->Sites->RowCount(), 3);
  // Sorted by address, przemoc.test lands at position 1. Its day number counts from 30 Dec 1899
  // and is shown as dd.MM.yyyy.
  EXPECT_EQ(frame->Sites->data(frame->Sites->IndexOfPosition(1, colDate), Qt::DisplayRole).toString(),
            QDate(1899, 12, 30).addDays(kToday - 20).toString("dd.MM.yyyy"));
  frame->FocusPosition(1);

  // Checking the box in the all-days list sweeps every existing record: today, -20 and the -5
  // record that held 0. Day -1 has no record and gets none.
  QTest::mouseClick(frame->chbReviewed, Qt::LeftButton);
  EXPECT_TRUE(frame->chbReviewed->isChecked());
  EXPECT_EQ(Alert(kToday), 1);
  EXPECT_EQ(Alert(kToday - 20), 1);
  EXPECT_EQ(Alert(kToday - 5), 1);
  EXPECT_EQ(Alert(kToday - 1), -1);
  // Every row takes the mark 2, focus stays on position 1, and OnReviewChanged is told true once.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(frame->Sites->RowAt(p).Warning(), 2);
  EXPECT_EQ(frame->CurrentPosition(), 1);
  EXPECT_EQ(told, std::vector<bool>{true});
  // Reloading finds nothing left to review, so the list is empty.
  frame->Load(kId, 0, false);
  EXPECT_TRUE(frame->IsEmpty());
}

TEST_F(SitesFrame, ALoadSetsTheMarkSilentlyAndAFailedWriteTurnsTheBoxBack) {
  WriteMixedDay(kToday - 3, 1);
  int writes = 0;
  frame->WriteReview = [&](int32_t, int, uint8_t, bool, int) {
    ++writes;
    throw EWriteError(DayRecordFileName(kId, kToday - 3), "Permission denied");
  };
  // Loading with the third argument true checks the box without calling WriteReview.
  frame->Load(kId, kToday - 3, true);
  EXPECT_TRUE(frame->chbReviewed->isChecked());
  EXPECT_EQ(writes, 0);
  // The scope captures the messages shown to the user.
  ScriptedSinkScope scope;
  // The click tries to clear the box. The write fails, so the box is set back to checked, one
  // message names the record file, and OnReviewChanged is not called.
  QTest::mouseClick(frame->chbReviewed, Qt::LeftButton);
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(frame->chbReviewed->isChecked());
  ASSERT_EQ(scope.sink.shown.size(), 1u);
  EXPECT_TRUE(scope.sink.shown[0].text.startsWith(
      QString::fromStdString("Nie można zapisać pliku " + DayRecordFileName(kId, kToday - 3))));
  EXPECT_TRUE(told.empty());

  // A single day's default view writes that day only; the rows keep their mark.
  frame->WriteReview = WriteReviewMark;
  // Clearing the box now writes 2 into this day's record and reports false.
  QTest::mouseClick(frame->chbReviewed, Qt::LeftButton);
  EXPECT_EQ(Alert(kToday - 3), 2);
  EXPECT_EQ(frame->Sites->RowAt(0).Warning(), 2);
  EXPECT_EQ(told, std::vector<bool>{false});
}

// ---------------------------------------------------------------- the simple mode

class SimpleModeSites : public SitesInstall {
protected:
  void TearDown() override {
    // The window is built on the data module and the module on the user file, so they are released
    // in that order.
    win.reset();
    dm.reset();
    users.reset();
    SitesInstall::TearDown();
  }
  kstest::RecordingStarter starter;
  kstest::FakeSender sender;
  std::unique_ptr<TKsUserFile> users;
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TfrmMain> win;
};

TEST_F(SimpleModeSites, TheResultsPageListsTheForbiddenVisitsAndTheMarkClearsThemAll) {
  MakeFamily("tata", "sekret", "");
  const std::string ini = tmp.str() + "/Kestrin.ini";
  // The settings skip the first run and turn on the simple interface.
  std::ofstream(ini) << "[Config]\nFirstRun=0\nSimpleInterface=1\n";
  users = std::make_unique<TKsUserFile>(db() + "users.dat", false);
  ASSERT_TRUE(users->LoadAll());
  const int32_t child = users->GetFirstChild()->GetId();
  // Works like WriteDay but for the family's child, and always writes a day record.
  auto write = [&](int day, const std::vector<std::string>& lines, uint8_t alert) {
    std::string bytes;
    for (const auto& l : lines) bytes += utf8ToCp1250(l) + "\r\n";
    std::ofstream(VisitLogFileName(child, day), std::ios::binary) << bytes;
    TDayRecord r;
    r.AlertState = alert;
    ASSERT_TRUE(WriteDayRecord(child, day, r));
  };
  write(kToday, {Line("14:05:31", "http://zakazana.test/strona", kBlocked), Line("14:06:00", "http://ok.test/", kAllowedPage)}, 2);
  write(kToday - 3, {Line("10:00:00", "http://czat.test/", kContentBlocked)}, 2);
  write(kToday - 30, {Line("10:00:00", "http://szkola.test/", kAllowedPage)}, 0);

  dm = std::make_unique<TdmMain>(*users, starter, sender, "/k/", ini);
  win = std::make_unique<TfrmMain>(*dm);
  win->Today = [] { return kToday; };
  // Unreviewed forbidden visits make Refresh show the forbidden-list results page.
  win->Refresh();
  EXPECT_EQ(win->nbResults->currentWidget(), win->pgForbidenList);
  TfrmUrlList* list = win->fraSimpleSites;
  // Only the two forbidden visits are listed, across days, with the date column shown.
  ASSERT_EQ(list->Sites->RowCount(), 2);
  EXPECT_EQ(list->Sites->RowAt(0).Url, "http://czat.test/");
  EXPECT_EQ(list->Sites->RowAt(0).Date, kToday - 3);
  EXPECT_FALSE(list->tvSites->isColumnHidden(colDate));
  EXPECT_TRUE(list->chbReviewed->isEnabled());

  // The sweep writes 1 into all three records, including the -30 day that held only an allowed
  // visit.
  list->chbReviewed->click();
  for (int day : {kToday, kToday - 3, kToday - 30}) {
    TDayRecord r;
    ASSERT_TRUE(ReadDayRecord(child, day, r));
    EXPECT_EQ(r.AlertState, 1) << day;
  }
  int records = 0;
  for (const auto& e : fs::directory_iterator(LogDir()))
    if (e.path().string().ends_with(".lt.cab")) ++records;
  // There are still exactly three records, so the sweep created none.
  EXPECT_EQ(records, 3);
  win->Refresh();
  // With nothing left to review, Refresh shows the all-right page and the list is empty.
  EXPECT_EQ(win->nbResults->currentWidget(), win->pgAllRight);
  EXPECT_TRUE(list->IsEmpty());
}
