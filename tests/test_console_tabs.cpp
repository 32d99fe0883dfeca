// The advanced mode's child tabs: the week's day table and its cells, adding and
// deleting profiles, the day's screenshot folder read safely, the thumbnails and
// the preview window's slide show. Logic through the plain classes, windows offscreen.
#include "QtOffscreen.h"
#include "ScriptedSink.h"
#include "ConsoleFixture.h"

#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "Common/uScreenshotFiles.h"
#include "Common/uUser2.h"
#include "console/uChildTabsLogic.h"
#include "console/uDayCell.h"
#include "console/uEntryPoints.h"
#include "console/uSlideShowLogic.h"
#include "console/udMain.h"
#include "console/umChildInfoTabs.h"
#include "console/umImageSpin.h"
#include "console/umScreenShots.h"
#include "console/umUrlList.h"
#include "console/ufSlideShow.h"
#include "platform/FileUtil.h"

#include <QAbstractItemModelTester>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ks;
using namespace ks::console;

using kstest::ScriptedSinkScope;

namespace {

[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_console_tabs");

// 2026-03-04 is a Wednesday; its week runs from Monday 2026-03-02.
const int kToday = dayNumber(2026, 3, 4);
const int kMonday = kToday - 2;

void WriteJpeg(const std::string& path, int w, int h, QColor c = QColor(30, 120, 200)) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  ASSERT_TRUE(img.save(QString::fromStdString(path), "JPG", 90)) << path;
}

// A JPEG header claiming w x h, with no picture data after it.
std::string JpegHeader(int w, int h) {
  std::string s = "\xFF\xD8\xFF\xC0";
  s += std::string("\x00\x11\x08", 3);
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w & 0xFF);
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += "\xFF\xD9";
  return s;
}

void WriteDay(int32_t id, int day, int minutes, int pages, uint8_t alert) {
  TDayRecord r;
  for (int i = 0; i < minutes / 5; ++i) r.Slots[static_cast<size_t>(100 + i)] = '1';
  r.RecountMinutes();
  r.Requests = pages;
  r.Pages = pages;
  r.AlertState = alert;
  ASSERT_TRUE(WriteDayRecord(id, day, r));
}

} // namespace

// ---------------------------------------------------------------- the day table and cells

TEST(ChildTabsLogic, AlertStateGivesTheReviewMark) {
  const struct {
    int alert, warning;
  } cases[] = {{0, 0}, {1, 2}, {2, 1}, {3, 0}, {255, 0}};
  for (const auto& c : cases) EXPECT_EQ(WarningOfAlert(c.alert), c.warning) << c.alert;
}

TEST(ChildTabsLogic, BlockCountsOfTheTimeAndPagesBars) {
  // Filled blocks: a positive time always shows, halves round to even.
  const struct {
    int minutes, filled;
  } times[] = {{0, 0}, {14, 1}, {15, 1}, {44, 1}, {45, 2}, {75, 2}, {76, 3}, {1440, 48}};
  for (const auto& c : times) EXPECT_EQ(TimeFilledBlocks(c.minutes), c.filled) << c.minutes;
  const struct {
    int pages, blocks;
  } pages[] = {{0, 0}, {1, 1}, {3, 1}, {5, 1}, {6, 1}, {25, 2}, {35, 4}, {100, 10}};
  for (const auto& c : pages) EXPECT_EQ(PagesBlocks(c.pages), c.blocks) << c.pages;

  TTimeBarRule rule;
  // Limits off: only the filled blocks.
  EXPECT_EQ(rule.TimeBar(45, false, 120).Total, 2);
  // Limits on: 10 minutes give a total of 1, 120 minutes 4; the filled part as before.
  EXPECT_EQ(rule.TimeBar(0, true, 10).Total, 1);
  EXPECT_EQ(rule.TimeBar(0, true, 120).Total, 4);
  EXPECT_EQ(rule.TimeBar(45, true, 120).Filled, 2);
  // A total below the filled count draws the filled ones only.
  EXPECT_EQ(rule.TimeBar(300, true, 60).Total, 10);
  EXPECT_FALSE(rule.Raised());
}

TEST(ChildTabsLogic, ADailyLimitAboveADayRaisesOnceAndIsThenADay) {
  TTimeBarRule rule;
  try {
    rule.TimeBar(45, true, 1500);
    FAIL() << "no error";
  } catch (const EInternalError& e) {
    EXPECT_EQ(e.Id, "EKJ219");
    EXPECT_STREQ(e.what(), "Internal Error with ID: EKJ219 and message: Online time is wrong: 2");
  }
  EXPECT_EQ(rule.TimeBar(45, true, 1500).Total, 48);
  EXPECT_EQ(rule.TimeBar(45, true, 99999).Total, 48);
}

TEST(ChildTabsLogic, TheDayTableHoldsTheWeekInDateOrder) {
  TUserLog log;
  for (int j = 1; j <= 7; ++j) log.Items[static_cast<size_t>(j)].Day = kMonday + j - 1;
  log.Items[3] = {kMonday + 2, 45, 25, 2, std::string(288, '1')};
  TDayTable t;
  QAbstractItemModelTester tester(&t, QAbstractItemModelTester::FailureReportingMode::Fatal);
  t.Fill(&log);
  ASSERT_EQ(t.rowCount(), 7);
  EXPECT_EQ(t.Row(0).Date, kMonday);
  EXPECT_EQ(t.Row(6).Date, kMonday + 6);
  EXPECT_EQ(t.RowOfDate(kToday), 2);
  EXPECT_EQ(t.Row(2).Warning, 1);
  EXPECT_EQ(t.Row(2).OnlineTime, 45);
  EXPECT_EQ(t.Row(2).SitesCount, 25);
  EXPECT_EQ(t.data(t.index(2), Qt::AccessibleTextRole).toString(),
            QStringLiteral("środa, 04.03.2026: 45 min w Internecie, stron: 25, zabronione strony do przejrzenia"));
  t.SetWarning(2, 2);
  EXPECT_EQ(t.data(t.index(2), TDayTable::WarningRole).toInt(), 2);
  t.Clear();
  EXPECT_EQ(t.rowCount(), 0);
}

namespace {

// Counts the blocks of one colour along a row of pixels (a block is a run).
int RunsOf(const QImage& img, int y, int x0, int x1, QColor c) {
  int runs = 0;
  bool in = false;
  for (int x = x0; x <= x1; ++x) {
    const bool hit = img.pixelColor(x, y) == c;
    if (hit && !in) ++runs;
    in = hit;
  }
  return runs;
}

} // namespace

TEST(DayCell, PaintsThePictureMarkAndBothBarsByPixels) {
  const QColor normal(250, 250, 250), selected(200, 220, 255);
  TDayCellStyle style{normal, selected, QStringLiteral("DejaVu Sans")};
  auto child = NewDefaultChild();
  const struct {
    const char* what;
    int date, minutes, pages, warning;
    bool limits;
    int limit;
    int red, empty, blue;
  } cases[] = {
      {"a weekday, 45 minutes, 25 pages", kToday, 45, 25, 1, false, 0, 2, 0, 2},
      {"never online", kToday, 0, 0, 0, false, 0, 0, 0, 0},
      {"limits on: 120 minutes give 4 blocks", kToday, 14, 3, 2, true, 120, 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    child->SetTimeLimitEnabled(c.limits);
    for (int d = 1; d <= 7; ++d) child->SetDailyLimit(d, c.limit);
    QImage img(190, 60, QImage::Format_RGB32);
    img.fill(Qt::white);
    TTimeBarRule rule;
    TDayCellLayout lay;
    {
      QPainter p(&img);
      TDayRow row{c.warning, c.date, c.minutes, c.pages, {}};
      lay = PaintDayCell(p, img.rect(), row, false, child.get(), rule, style);
    }
    EXPECT_EQ(img.pixelColor(1, 1), normal);
    EXPECT_EQ(lay.Picture.left(), 3);
    EXPECT_EQ(lay.Picture.top(), (60 - 32) / 2);
    EXPECT_EQ(lay.Text.left(), 3 + 34 + 5);
    EXPECT_EQ(lay.Mark.right(), 190 - 1 - 4);
    // The bars: red filled blocks, maroon-framed empty ones, blue page blocks.
    const int ty = lay.TimeBar.top() + 3;
    EXPECT_EQ(RunsOf(img, ty, lay.TimeBar.left(), 189, QColor(255, 0, 0)), c.red);
    EXPECT_EQ(lay.Time.Total - lay.Time.Filled, c.empty);
    EXPECT_EQ(RunsOf(img, lay.PagesBar.top() + 3, lay.PagesBar.left(), 189, QColor(0, 0, 255)), c.blue);
    if (c.pages > 0) {
      EXPECT_EQ(lay.PagesBar.top(), lay.TimeBar.top() + lay.TimeBar.height() + 3);
    }
    // The mark's pixels differ from the cell colour only when there is a mark.
    bool markDrawn = false;
    for (int x = lay.Mark.left(); x <= lay.Mark.right(); ++x)
      for (int y = lay.Mark.top(); y <= lay.Mark.bottom(); ++y) markDrawn |= img.pixelColor(x, y) != normal;
    EXPECT_EQ(markDrawn, c.warning != 0);
  }
}

// ---------------------------------------------------------------- adding and deleting

class TabsInstall : public ConsoleInstall {
protected:
  void SetUp() override {
    ConsoleInstall::SetUp();
    ini = tmp.str() + "/Kestrin.ini";
    std::ofstream(ini) << "[Settings]\n";
    makeDirs(LogDir());
    makeDirs(ScrShootDir());
  }
  // A parent and the named children (empty password: a default child); their ids.
  std::vector<int32_t> Family(const std::vector<std::pair<std::string, std::string>>& children) {
    return kstest::MakeTestFamily(db() + "users.dat", children);
  }
  std::string ini;
  kstest::FakeSender sender;
};

TEST_F(TabsInstall, AddingAProfileChecksTheNameAndTheOneDefaultChild) {
  Family({{"Ala", ""}});
  TKsUserFile users(db() + "users.dat", true);
  EXPECT_EQ(CheckNewProfile(users, "", "x"), TAddCheck::NoName);
  EXPECT_EQ(CheckNewProfile(users, "Ola", ""), TAddCheck::SecondDefault);
  EXPECT_EQ(CheckNewProfile(users, "Ola", "haslo"), TAddCheck::Ok);

  const std::string ext0Before = readWholeFile(UserExtFileName(0)).value_or("none");
  auto u = MakeNewProfile("Ola", "haslo", 2);
  u->ExtProperty->PortsToBlock = "8080";
  TKsUser* stored = StoreNewProfile(users, std::move(u), sender);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), 4);
  // The ports went to the new child's own file; nobody else's file was written.
  TKsUserFile again(db() + "users.dat", true);
  ASSERT_EQ(again.Count(), 3);
  TKsUser* ola = again.FindByName("Ola");
  ASSERT_NE(ola, nullptr);
  EXPECT_EQ(ola->GetId(), stored->GetId());
  EXPECT_EQ(ola->GetImageIndex(), 2);
  EXPECT_EQ(ola->ExtProperty->PortsToBlock, "8080");
  EXPECT_TRUE(fs::exists(UserExtFileName(ola->GetId())));
  EXPECT_NE(ola->GetId(), 0);
  EXPECT_EQ(readWholeFile(UserExtFileName(0)).value_or("none"), ext0Before);
  EXPECT_FALSE(fs::exists(UserExtFileName(-1)));
}

TEST_F(TabsInstall, DeletingAProfileTakesItsLogsFromTheDeletionDateToToday) {
  auto ids = Family({{"Ala", ""}, {"Ola", "x"}});
  TKsUserFile users(db() + "users.dat", true);
  // Ola's days: one before LogDeletionDate (kept), two inside the range; Ala's untouched.
  for (int d : {kToday - 10, kToday - 3, kToday}) {
    WriteDay(ids[1], d, 10, 1, 0);
    std::ofstream(VisitLogFileName(ids[1], d)) << "x";
  }
  WriteDay(ids[0], kToday, 10, 1, 0);
  EXPECT_TRUE(MayDeleteProfile(users));
  std::vector<std::pair<int, int>> progress;
  const size_t removed =
      DeleteProfile(users, users.FindByName("Ola"), kToday - 5, kToday, sender,
                    [&](int i, int n) { progress.emplace_back(i, n); });
  EXPECT_EQ(removed, 4u);
  EXPECT_EQ(progress.back(), std::make_pair(4, 4));
  EXPECT_TRUE(fs::exists(DayRecordFileName(ids[1], kToday - 10)));
  EXPECT_TRUE(fs::exists(VisitLogFileName(ids[1], kToday - 10)));
  EXPECT_FALSE(fs::exists(DayRecordFileName(ids[1], kToday - 3)));
  EXPECT_FALSE(fs::exists(VisitLogFileName(ids[1], kToday)));
  EXPECT_TRUE(fs::exists(DayRecordFileName(ids[0], kToday)));
  TKsUserFile again(db() + "users.dat", true);
  EXPECT_EQ(again.Count(), 2);
  EXPECT_EQ(again.FindByName("Ola"), nullptr);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), 4);
  // One child left: no more deleting.
  EXPECT_FALSE(MayDeleteProfile(again));
}

// ---------------------------------------------------------------- the screenshot folder

class ShotFolder : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    dir = tmp.str() + "/1_46000/";
    makeDirs(dir);
  }
  std::string dir;
};

TEST_F(ShotFolder, PicturesComeInTimeOrderWithTheirCaptions) {
  // Made in another order than their times.
  for (const char* n : {"14_05.jpg", "10_00.JPG", "12_30.jpg", "09_15.Jpg"}) WriteJpeg(dir + n, 64, 48);
  std::ofstream(dir + "notes.txt") << "x";
  auto files = ScanScreenshotFolder(dir);
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> captions;
  for (const auto& f : files) captions.push_back(ScreenshotCaption(f.Name));
  EXPECT_EQ(captions, (std::vector<std::string>{"09:15", "10:00", "12:30", "14:05"}));
  EXPECT_EQ(files[0].Width, 64);
  EXPECT_EQ(files[0].Height, 48);
  EXPECT_EQ(files[1].Path, dir + "10_00.JPG");
  EXPECT_TRUE(ScanScreenshotFolder(dir + "missing/").empty());
}

TEST_F(ShotFolder, LinksFifosEmptyAndHugePicturesAreSkippedWithoutAHang) {
  WriteJpeg(dir + "10_00.jpg", 64, 48);
  const std::string outside = tmp.str() + "/secret.jpg";
  WriteJpeg(outside, 64, 48);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "10_15.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "10_30.jpg").c_str(), 0600), 0); // nobody writes: an open would block
  std::ofstream(dir + "10_45.jpg").close();
  std::ofstream(dir + "11_00.jpg", std::ios::binary) << JpegHeader(20000, 20000);
  std::ofstream(dir + "11_15.jpg", std::ios::binary) << "not a picture";
  auto files = ScanScreenshotFolder(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "10_00.jpg");
  for (const char* n : {"10_15.jpg", "10_30.jpg", "10_45.jpg"}) {
    EXPECT_FALSE(ReadScreenshotFile(dir + n)) << n;
    EXPECT_TRUE(DecodeScreenshot(dir + n).isNull()) << n;
  }
  EXPECT_TRUE(DecodeScreenshot(dir + "11_00.jpg").isNull());
  EXPECT_FALSE(DecodeScreenshot(dir + "10_00.jpg", {32, 32}).isNull());
  EXPECT_EQ(DecodeScreenshot(dir + "10_00.jpg", {32, 32}).width(), 32);
  // A day folder that is itself a link is not read.
  const std::string linked = tmp.str() + "/1_46001";
  ASSERT_EQ(::symlink(dir.c_str(), linked.c_str()), 0);
  EXPECT_TRUE(ScanScreenshotFolder(linked + "/").empty());
  EXPECT_FALSE(ReadScreenshotFile(linked + "/10_00.jpg"));
}

// ---------------------------------------------------------------- the slide show

namespace {

// Records what the window was told; the timer runs only when the test steps it.
class FakeShowView : public TSlideShowView {
public:
  bool IsShown() const override { return shown; }
  void EnsureShown() override { shown = true; }
  void SetNumber(int maximum, int value) override {
    max = maximum;
    number = value;
  }
  void SetCount(int c) override { count = c; }
  void SetStatus(const std::string& f) override { status = f; }
  void LoadPicture(const std::string& f) override { loaded.push_back(f); }
  void EnableNumber(bool on) override { numberEnabled = on; }
  void SetPlayDown(bool down) override { playDown = down; }
  void StartTimer(int ms) override {
    timer = true;
    interval = ms;
  }
  void StopTimer() override { timer = false; }
  void After(int, std::function<void()> then) override { then(); }

  bool shown = false, numberEnabled = true, playDown = false, timer = false;
  int max = 0, number = 0, count = 0, interval = 0;
  std::string status;
  std::vector<std::string> loaded;
};

std::vector<std::string> Twelve(const std::string&) {
  std::vector<std::string> v;
  for (int i = 0; i < 12; ++i) v.push_back("/d/" + std::to_string(10 + i) + "_00.jpg");
  return v;
}

} // namespace

TEST(SlideShow, PlaysToTheLastPictureAndStopsWithTheNumberFieldEnabled) {
  FakeShowView v;
  TSlideShowLogic s(v);
  s.ListFolder = Twelve;
  s.SetInterval(700);
  s.PlayFolder("/d/");
  EXPECT_TRUE(v.shown);
  EXPECT_EQ(s.Current(), "/d/10_00.jpg");
  EXPECT_FALSE(v.numberEnabled);
  EXPECT_TRUE(v.playDown);
  EXPECT_TRUE(v.timer);
  EXPECT_EQ(v.interval, 700);
  EXPECT_EQ(v.max, 12);
  EXPECT_EQ(v.number, 1);
  EXPECT_EQ(v.count, 12);
  EXPECT_EQ(v.status, "/d/10_00.jpg");
  for (int i = 0; i < 11; ++i) s.TimerStep();
  EXPECT_EQ(s.Current(), "/d/21_00.jpg");
  EXPECT_EQ(v.number, 12);
  EXPECT_TRUE(v.timer);
  s.TimerStep(); // nothing follows the last
  EXPECT_TRUE(s.Stopped());
  EXPECT_FALSE(v.timer);
  EXPECT_TRUE(v.numberEnabled);
  EXPECT_FALSE(v.playDown);
  EXPECT_EQ(v.loaded.size(), 12u);

  // Started on the last picture, the show begins again at the first.
  s.StartShow("/d/");
  EXPECT_EQ(s.Current(), "/d/10_00.jpg");
  EXPECT_FALSE(s.Stopped());
  // Rewind stops and goes back; the number field follows.
  s.TimerStep();
  s.Rewind();
  EXPECT_TRUE(s.Stopped());
  EXPECT_EQ(s.Current(), "/d/10_00.jpg");
  EXPECT_EQ(v.number, 1);
}

TEST(SlideShow, TheNumberFieldAndShowingAPicture) {
  FakeShowView v;
  TSlideShowLogic s(v);
  s.ListFolder = Twelve;
  // Without force nothing shows while the window is hidden.
  s.ShowPicture("/d/12_00.jpg", false);
  EXPECT_FALSE(v.shown);
  s.ShowPicture("/d/12_00.jpg", true);
  EXPECT_EQ(v.number, 3);
  EXPECT_EQ(v.loaded.size(), 1u);
  s.ShowPicture("/d/12_00.jpg", true); // already current: nothing more
  EXPECT_EQ(v.loaded.size(), 1u);
  s.NumberChanged(99);
  EXPECT_EQ(s.Current(), "/d/21_00.jpg");
  s.NumberChanged(0);
  EXPECT_EQ(s.Current(), "/d/21_00.jpg");
  s.NumberChanged(5);
  EXPECT_EQ(s.Current(), "/d/14_00.jpg");
  // An empty folder: playing stops at once.
  TSlideShowLogic e(v);
  e.ListFolder = [](const std::string&) { return std::vector<std::string>{}; };
  e.PlayFolder("/empty/");
  EXPECT_TRUE(e.Stopped());
  EXPECT_TRUE(v.numberEnabled);
}

// ---------------------------------------------------------------- windows

class TabsWindow : public TabsInstall {
protected:
  void Open() {
    users = std::make_unique<TKsUserFile>(db() + "users.dat", false);
    ASSERT_TRUE(users->LoadAll());
    dm = std::make_unique<TdmMain>(*users, starter, sender, "/k/", ini);
    tabs = std::make_unique<TfraChildInfoTabs>(*dm);
    tabs->Today = [] { return kToday; };
    tabs->resize(900, 600);
    tabs->Rebuild();
  }
  void TearDown() override {
    TfrmSlideShow::FreeInstance();
    tabs.reset();
    dm.reset();
    users.reset();
    MainEntryPoints().EditRestrictions = saved;
    TabsInstall::TearDown();
  }
  decltype(TMainEntryPoints::EditRestrictions) saved = MainEntryPoints().EditRestrictions;
  kstest::RecordingStarter starter;
  std::unique_ptr<TKsUserFile> users;
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TfraChildInfoTabs> tabs;
};

TEST_F(TabsWindow, ATabPerChildThenDodajWhichNeverShowsDayPages) {
  auto ids = Family({{"Ala", ""}, {"Ola", "x"}});
  WriteDay(ids[0], kToday, 45, 25, 2);
  Open();
  ASSERT_EQ(tabs->tcChildren->count(), 3);
  EXPECT_EQ(tabs->tcChildren->tabText(0), QStringLiteral("Ala"));
  EXPECT_EQ(tabs->tcChildren->tabText(1), QStringLiteral("Ola"));
  EXPECT_EQ(tabs->tcChildren->tabText(2), QStringLiteral("Dodaj..."));
  EXPECT_EQ(tabs->CurrentChild()->GetName(), "Ala");
  EXPECT_EQ(tabs->memDates->rowCount(), 7);
  EXPECT_EQ(tabs->grdDates->currentIndex().row(), 2);
  EXPECT_EQ(tabs->nbDay->currentWidget(), tabs->pcDay);
  EXPECT_EQ(tabs->memDates->Row(2).Warning, 1);
  // The day's sites list follows the selection with the day's review state.
  EXPECT_EQ(tabs->fraUrlList->UserId(), ids[0]);
  EXPECT_EQ(tabs->fraUrlList->Day(), kToday);
  EXPECT_FALSE(tabs->fraUrlList->Reviewed());
  // The site list's review box.
  ASSERT_TRUE(tabs->fraUrlList->OnReviewChanged);
  tabs->fraUrlList->OnReviewChanged(true);
  EXPECT_EQ(tabs->memDates->Row(2).Warning, 2);
  tabs->SetReviewMark(true);
  EXPECT_EQ(tabs->memDates->Row(2).Warning, 2);
  tabs->SetReviewMark(false);
  EXPECT_EQ(tabs->memDates->Row(2).Warning, 1);

  tabs->tcChildren->setCurrentIndex(2);
  EXPECT_EQ(tabs->nbPages->currentWidget(), tabs->pgAdd);
  EXPECT_EQ(tabs->tcChildren->contextMenuPolicy(), Qt::NoContextMenu);
  try {
    tabs->CurrentChild();
    FAIL() << "no error";
  } catch (const EInternalError& e) {
    EXPECT_EQ(e.Id, "KJN79");
    EXPECT_NE(std::string(e.what()).find("Cannot call this function on last tab!"), std::string::npos);
  }
}

TEST_F(TabsWindow, AWeekNeverOnlineHidesTheDayPagesWithTheChildsName) {
  Family({{"Ala", ""}});
  Open();
  for (int r = 0; r < 7; ++r) {
    tabs->grdDates->setCurrentIndex(tabs->memDates->index(r));
    EXPECT_EQ(tabs->nbDay->currentWidget(), tabs->lblNotOnline);
  }
  EXPECT_EQ(tabs->lblNotOnline->text(), QStringLiteral("W dniu 08.03.2026 Dziecko (Ala) nie korzystało z Internetu"));
  EXPECT_EQ(tabs->CurrentDate(), kMonday + 6);
  // Painting a never-online week draws no bar.
  QImage img(190, 60, QImage::Format_RGB32);
  QPainter p(&img);
  TTimeBarRule rule;
  auto lay = PaintDayCell(p, img.rect(), tabs->memDates->Row(0), false, tabs->CurrentChild(), rule, tabs->CellStyle);
  EXPECT_EQ(lay.Time.Total + lay.Pages.Total, 0);
}

TEST_F(TabsWindow, TheWeekButtonsKeepTheirWeekAcrossATabChange) {
  auto ids = Family({{"Ala", ""}, {"Ola", "x"}});
  WriteDay(ids[1], kToday - 7, 30, 4, 0);
  Open();
  tabs->btnPrevWeek->click();
  EXPECT_EQ(tabs->CurrentDate(), kToday - 7);
  EXPECT_EQ(tabs->memDates->Row(0).Date, kMonday - 7);
  tabs->tcChildren->setCurrentIndex(1);
  EXPECT_EQ(tabs->CurrentDate(), kToday - 7);
  EXPECT_EQ(tabs->memDates->Row(2).OnlineTime, 30);
  EXPECT_EQ(tabs->nbDay->currentWidget(), tabs->pcDay);
  tabs->btnNextWeek->click();
  tabs->btnNextWeek->click();
  EXPECT_EQ(tabs->CurrentDate(), kToday + 7);
  EXPECT_EQ(tabs->tcChildren->currentIndex(), 1);
  // A rebuild goes back to today.
  tabs->Rebuild();
  EXPECT_EQ(tabs->CurrentDate(), kToday);
  EXPECT_EQ(tabs->tcChildren->currentIndex(), 0);
}

TEST_F(TabsWindow, AddingThroughThePageCancelStoresNothingOkStoresAll) {
  Family({{"Ala", ""}});
  Open();
  ScriptedSinkScope s;
  tabs->tcChildren->setCurrentIndex(1);
  int dialogs = 0;
  bool answer = false;
  MainEntryPoints().EditRestrictions = [&](QWidget*, TKsUser& u) {
    ++dialogs;
    u.ExtProperty->PortsToBlock = "8080";
    return answer;
  };
  tabs->btnAddProfile->click();
  ASSERT_EQ(s.sink.shown.size(), 1u);
  EXPECT_EQ(s.sink.shown[0].text, QString::fromUtf8(kNoNameText));
  QTest::keyClicks(tabs->edtName, "Ola");
  // Help opens the topic and the warning comes back until OK.
  s.sink.answers = {ksui::TMsgAnswer::Help, ksui::TMsgAnswer::Ok};
  starter.calls.clear();
  tabs->btnAddProfile->click();
  ASSERT_EQ(s.sink.shown.size(), 3u);
  EXPECT_EQ(s.sink.shown[1].text, QString::fromUtf8(kSecondDefaultText));
  EXPECT_EQ(s.sink.shown[1].buttons, ksui::TMsgButtons::OkHelp);
  EXPECT_EQ(s.sink.shown[2].text, QString::fromUtf8(kSecondDefaultText));
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_NE(starter.calls[0].find("MainWindowProfMode"), std::string::npos);
  EXPECT_EQ(dialogs, 0);
  QTest::keyClicks(tabs->edtPassword, "TAJNE");
  EXPECT_EQ(tabs->edtPassword->text(), QStringLiteral("tajne"));
  tabs->btnAddProfile->click();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(users->Count(), 2);
  EXPECT_EQ(tabs->edtName->text(), QStringLiteral("Ola"));
  EXPECT_TRUE(sender.sent.empty());
  answer = true;
  tabs->btnAddProfile->click();
  ASSERT_EQ(tabs->tcChildren->count(), 3);
  EXPECT_EQ(tabs->tcChildren->tabText(1), QStringLiteral("Ola"));
  TKsUserFile again(db() + "users.dat", true);
  ASSERT_NE(again.FindByName("Ola"), nullptr);
  EXPECT_EQ(again.FindByName("Ola")->ExtProperty->PortsToBlock, "8080");
  EXPECT_TRUE(again.FindByName("Ola")->CheckPassword("tajne"));
  ASSERT_EQ(sender.sent.size(), 1u);
}

TEST_F(TabsWindow, DeletingTheLastChildIsRefused) {
  Family({{"Ala", ""}});
  Open();
  ScriptedSinkScope s;
  tabs->btnDeleteProfile->click();
  ASSERT_EQ(s.sink.shown.size(), 1u);
  EXPECT_EQ(s.sink.shown[0].text, QString::fromUtf8(kOnlyOneChildText));
  EXPECT_EQ(users->Count(), 2);
}

TEST_F(TabsWindow, DeletingAChildAsksFirst) {
  Family({{"Ala", ""}, {"Ola", "x"}});
  Open();
  ScriptedSinkScope s;
  tabs->tcChildren->setCurrentIndex(1);
  s.sink.answers = {ksui::TMsgAnswer::Cancel, ksui::TMsgAnswer::Ok};
  tabs->btnDeleteProfile->click();
  EXPECT_EQ(s.sink.shown.back().text, QStringLiteral("Profil dziecka \"Ola\" zostanie usunięty."));
  EXPECT_EQ(users->Count(), 3);
  tabs->btnDeleteProfile->click();
  EXPECT_EQ(users->Count(), 2);
  EXPECT_EQ(tabs->tcChildren->count(), 2);
}

TEST_F(TabsWindow, TheScreenshotPageShowsTheDayAndItsWarnings) {
  auto ids = Family({{"Ala", ""}});
  WriteDay(ids[0], kToday, 45, 25, 0);
  const std::string folder = ScreenshotFolderName(ids[0], kToday);
  makeDirs(folder);
  for (const char* n : {"14_05.jpg", "10_00.jpg", "12_30.jpg"}) WriteJpeg(folder + n, 160, 100);
  ::mkfifo((folder + "10_30.jpg").c_str(), 0600);
  Open();
  ScriptedSinkScope s;
  tabs->pcDay->setCurrentWidget(tabs->fraScreenShots);
  auto* page = tabs->fraScreenShots;
  EXPECT_EQ(page->Folder(), folder);
  ASSERT_TRUE(kstest::waitUntil([&] {
    QCoreApplication::processEvents();
    return page->Loaded();
  }));
  ASSERT_EQ(page->Count(), 3);
  EXPECT_EQ(page->Model()->data(page->Model()->index(0)).toString(), QStringLiteral("10:00"));
  EXPECT_EQ(page->Model()->data(page->Model()->index(2), Qt::AccessibleTextRole).toString(), QStringLiteral("14:05"));
  EXPECT_TRUE(page->Model()->HasThumb(0));
  EXPECT_EQ(page->ThumbSize(), QSize(120, 75));
  page->btnPreview->click();
  ASSERT_EQ(s.sink.shown.size(), 1u);
  EXPECT_EQ(s.sink.shown[0].text, QString::fromUtf8(kNoThumbSelectedText));
  page->lvThumbs->setCurrentIndex(page->Model()->index(1));
  page->btnPreview->click();
  ASSERT_NE(TfrmSlideShow::Instance(), nullptr);
  EXPECT_EQ(TfrmSlideShow::Instance()->Logic.Current(), folder + "12_30.jpg");
  TfrmSlideShow::Instance()->WaitForPicture();
  EXPECT_TRUE(kstest::waitUntil([&] {
    QCoreApplication::processEvents();
    return TfrmSlideShow::Instance()->ShownFile() == folder + "12_30.jpg";
  }));
  // Another day without a folder: an empty viewer and no show.
  tabs->grdDates->setCurrentIndex(tabs->memDates->index(0));
  WriteDay(ids[0], kMonday, 10, 2, 0);
  tabs->LoadWeek(kMonday);
  EXPECT_EQ(page->Count(), 0);
  page->btnSlideShow->click();
  EXPECT_EQ(s.sink.shown.back().text, QString::fromUtf8(kNoScreenshotsText));
  page->btnPreview->click();
  EXPECT_EQ(s.sink.shown.back().text, QString::fromUtf8(kNoScreenshotsText));
}

TEST_F(TabsWindow, ThePreviewKeepsItsPlaceAndTheSpeedLeavesTheFrequencyAlone) {
  std::ofstream(ini) << "[Config]\nScrshotFrequency=7\n";
  {
    TKsHmSettings settings(ini, std::chrono::system_clock::now());
    TfrmSlideShow w(settings);
    w.show();
    w.setGeometry(123, 145, 456, 321);
    w.tbSpeed->setValue(3500);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(w.tbSpeed, &leave);
    w.close();
  }
  TKsHmSettings again(ini, std::chrono::system_clock::now());
  EXPECT_EQ(again.ScrshotSlideSpeed, 3500);
  EXPECT_EQ(again.ScrshotFrequency, 7);
  TfrmSlideShow w2(again);
  EXPECT_EQ(w2.tbSpeed->value(), 3500);
  EXPECT_EQ(again.ScrshotPreviewWidth, 456);
  EXPECT_EQ(again.ScrshotPreviewHeight, 321);
  EXPECT_EQ(w2.geometry().width(), 456);
  EXPECT_EQ(w2.geometry().height(), 321);
  EXPECT_EQ(again.ScrshotPreviewLeft, w2.geometry().left());
}
