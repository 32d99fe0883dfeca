// The activity drawings read by pixels: the day and week summaries with their
// percent gauge and word forms, and the five-minute activity strip.
#include "SitesFixture.h"

#include "Common/TimeUtilities.h"
#include "console/uDrawUtils.h"
#include "console/uLogDrawer.h"

#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <optional>

using namespace ks;
using namespace ks::console;
using kstest::CountColor;
using kstest::LoadTestFont;
using kstest::WhiteImage;

namespace {

// Two 52x41 pictures with a magenta background (left out) and a coloured body.
QList<QPixmap> Pictures() {
  // The body spans columns 5..46 and rows 5..35, so a 5-pixel magenta margin surrounds it.
  QList<QPixmap> list;
  for (QColor body : {QColor(0, 160, 0), QColor(0, 160, 160)}) {
    QImage img(52, 41, QImage::Format_RGB32);
    img.fill(Qt::magenta);
    for (int y = 5; y < 36; ++y)
      for (int x = 5; x < 47; ++x) img.setPixelColor(x, y, body);
    list.append(QPixmap::fromImage(img));
  }
  return list;
}

// The bounding box of the pixels of one colour; nullopt when there is none.
std::optional<QRect> BoxOf(const QImage& img, const QColor& c) {
  // A default QRect is null. Uniting pixels into it grows it, and it stays null only when no pixel
  // matched.
  QRect box;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixelColor(x, y) == c) box |= QRect(x, y, 1, 1);
  if (box.isNull()) return std::nullopt;
  return box;
}

// Holds the drawn image with the text DrawSummary returned for it.
struct Summary {
  QImage img;
  QString text;
};
// Each call uses a fresh drawer on a white 260x100 image covering the whole picture, so the cases
// cannot affect one another.
Summary DrawSummaryImage(const TSummaryValues& v) {
  LoadTestFont();
  TLogDrawer drawer(Pictures());
  Summary s{WhiteImage(260, 100), {}};
  QPainter p(&s.img);
  s.text = drawer.DrawSummary(p, s.img.rect(), v);
  return s;
}

} // namespace

TEST(LogDrawer, TheGaugeShowsTheShareOfThePositiveLimitCappedAt100) {
  const QColor navy = BgrColor(clNavyBgr), red = BgrColor(clRedBgr);
  // The fields are minutes online, the limit, the gauge colour expected (none means no gauge is
  // drawn), the percent the gauge fills and the returned text.
  struct Case {
    int m, limit;
    std::optional<QColor> colour;
    int shown;
    const char* text;
  };
  // 90 of 60 minutes is 150 percent, shown as 100 percent in red. 30 of 60 minutes fills half in
  // navy. Exactly at the limit, 45 of 45, is still navy. A limit of -1, and 1 minute against a
  // limit of 1000, both draw no gauge and put no percent in the text.
  for (const Case& c : {Case{90, 60, red, 100, "1h 30min, 100%, 12 stron"}, Case{30, 60, navy, 50, "30min, 50%, 12 stron"},
                        Case{30, -1, std::nullopt, 0, "30min, 12 stron"}, Case{1, 1000, std::nullopt, 0, "1min, 12 stron"},
                        Case{45, 45, navy, 100, "45min, 100%, 12 stron"}}) {
    SCOPED_TRACE(c.text);
    // The values are minutes, limit and pages, in that order.
    Summary s = DrawSummaryImage({c.m, c.limit, 12});
    EXPECT_EQ(s.text, QString::fromUtf8(c.text));
    // The pictures at (3, 3) and below the first one, their background left out.
    EXPECT_EQ(s.img.pixelColor(3 + 5, 3 + 5), QColor(0, 160, 0));
    EXPECT_EQ(s.img.pixelColor(3 + 5, 41 + 6 + 5), QColor(0, 160, 160));
    EXPECT_EQ(CountColor(s.img, s.img.rect(), Qt::magenta), 0);
    auto navyBox = BoxOf(s.img, navy), redBox = BoxOf(s.img, red);
    if (!c.colour) {
      EXPECT_FALSE(navyBox || redBox);
      continue;
    }
    EXPECT_FALSE(*c.colour == navy ? redBox : navyBox);
    ASSERT_TRUE(*c.colour == navy ? navyBox : redBox);
    const QRect g = *(*c.colour == navy ? navyBox : redBox);
    // Right of the duration text, filled from the bottom along its inner left column.
    EXPECT_GT(g.left(), 3 + 52 + 3 + 20);
    // The gauge ends above the second picture's top row, 47.
    EXPECT_LT(g.bottom(), 41 + 6);
    // The top and bottom frame rows are left out of the rows that can be filled.
    const int inner = g.height() - 2;
    int filledRows = 0;
    // A row counts as filled when any pixel between the side frames has the lightened colour.
    for (int y = g.top() + 1; y < g.bottom(); ++y)
      if (CountColor(s.img, QRect(g.left() + 1, y, g.width() - 2, 1), LightenColor(*c.colour, 100)) > 0) ++filledRows;
    // For example, if the inner height is 40, then 50 percent is 20 rows and 100 percent is all
    // 40.
    EXPECT_EQ(filledRows, static_cast<int>(std::nearbyint(c.shown * inner / 100.0)));
  }
}

// 1 takes "strona", 2 and 4 take "strony", and 5, 12, 22 and 0 all take "stron".
TEST(LogDrawer, SitesTakeTheirWordForm) {
  for (auto [n, text] : std::vector<std::pair<int, const char*>>{
           {1, "1 strona"}, {2, "2 strony"}, {4, "4 strony"}, {5, "5 stron"}, {12, "12 stron"}, {22, "22 stron"}, {0, "0 stron"}})
    EXPECT_EQ(SitesText(n), QString::fromUtf8(text));
}

TEST(LogDrawer, NoTimeOnlineDrawsTheTwoWordsOnly) {
  Summary s = DrawSummaryImage({0, 60, 7});
  EXPECT_EQ(s.text, QString::fromUtf8("Brak Aktywności"));
  // Only grey text: no picture, no gauge, no black.
  int marked = 0;
  QRect box;
  for (int y = 0; y < s.img.height(); ++y)
    for (int x = 0; x < s.img.width(); ++x) {
      const QColor c = s.img.pixelColor(x, y);
      if (c == QColor(Qt::white)) continue;
      ++marked;
      box |= QRect(x, y, 1, 1);
      // Grey blended into white: no channel below the grey's.
      EXPECT_TRUE(c.red() >= 127 && c.green() >= 127 && c.blue() >= 127) << x << "," << y;
    }
  // More than 50 inked pixels shows the text was really drawn.
  EXPECT_GT(marked, 50);
  // Two lines centred in the rectangle.
  EXPECT_NEAR(box.center().x(), 130, 3);
  EXPECT_NEAR(box.center().y(), 50, 6);
}

TEST(LogDrawer, DayAndWeekTakeTheirValuesAndLimits) {
  auto child = NewDefaultChild();
  child->SetTimeLimitEnabled(true);
  // The daily limit of 120 minutes is set for weekday 3, the weekday the next lines check for the
  // chosen date.
  child->SetDailyLimit(3, 120);
  child->SetWeeklyLimit(600);
  TUserLog log;
  log.User = child.get();
  const int wednesday = dayNumber(2026, 12, 9);
  ASSERT_EQ(Weekday(wednesday), 3);
  // DayValues reads Items[3] for that weekday. WeekValues reports the 300 minutes and 40 pages
  // held in Items[0].
  log.Items[3].Minutes = 60;
  log.Items[3].Pages = 3;
  log.Items[0].Minutes = 300;
  log.Items[0].Pages = 40;
  const TSummaryValues day = TLogDrawer::DayValues(log, wednesday);
  EXPECT_EQ(std::tie(day.Minutes, day.Limit, day.Pages), std::make_tuple(60, 120, 3));
  const TSummaryValues week = TLogDrawer::WeekValues(log);
  EXPECT_EQ(std::tie(week.Minutes, week.Limit, week.Pages), std::make_tuple(300, 600, 40));
  // With the time limit switched off, both values report -1 for the limit.
  child->SetTimeLimitEnabled(false);
  EXPECT_EQ(TLogDrawer::DayValues(log, wednesday).Limit, -1);
  EXPECT_EQ(TLogDrawer::WeekValues(log).Limit, -1);

  LoadTestFont();
  TLogDrawer drawer(Pictures());
  QImage img = WhiteImage(260, 100);
  QPainter p(&img);
  // The limits are off by now, so neither text carries a percent. 60 minutes reads "1h" and 300
  // minutes reads "5h".
  EXPECT_EQ(drawer.DrawDay(log, p, img.rect(), wednesday), QString::fromUtf8("1h, 3 strony"));
  EXPECT_EQ(drawer.DrawWeek(log, p, img.rect(), wednesday), QString::fromUtf8("5h, 40 stron"));
  // After drawing, the drawer keeps the day's weekday and the log it was given.
  EXPECT_EQ(drawer.WeekDay(), 3);
  EXPECT_EQ(drawer.Log().Items[0].Minutes, 300);

  // A paint box draws nothing until it has a log, and says what it shows.
  TSummaryBox box(drawer, TSummaryBox::Week);
  box.resize(260, 100);
  QImage shot = WhiteImage(260, 100);
  // Before SetLog the box paints nothing, so every pixel stays white.
  box.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(CountColor(shot, shot.rect(), Qt::white), 260 * 100);
  // SetLog sets the accessible description to the week text. The next render shows the first
  // picture's body at (8, 8).
  box.SetLog(log, wednesday);
  EXPECT_EQ(box.accessibleDescription(), QString::fromUtf8("5h, 40 stron"));
  box.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(shot.pixelColor(8, 8), QColor(0, 160, 0));
}

TEST(ActivityStrip, ColumnsHourTicksAndLabels) {
  LoadTestFont();
  const QFont font = ArialFont(8);
  const QSize size(616, 60);
  // The strip takes the height left after reserving 1.2 font heights, rounded, for the hour
  // labels.
  const int strip = TGraphOfActiveClass::StripHeight(60, font);
  EXPECT_EQ(strip, 60 - static_cast<int>(std::nearbyint(1.2 * QFontMetrics(font).height())));
  const QColor yellow(240, 240, 80), grey(110, 110, 110);

  QImage idle = WhiteImage(616, 60);
  {
    QPainter p(&idle);
    // 288 slots of five minutes cover 24 hours. Each slot is 2 pixels wide, so the strip is 576
    // pixels, from x = 1 to 576.
    TGraphOfActiveClass::Draw(p, size, font, std::string(288, '0'));
  }
  EXPECT_EQ(CountColor(idle, QRect(0, 0, 616, strip), grey), 576 * strip);
  EXPECT_EQ(idle.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(idle.pixelColor(577, 0), QColor(Qt::white));
  // The row just below the strip is white.
  EXPECT_EQ(idle.pixelColor(1, strip), QColor(Qt::white));
  // Hour h ends at slot i = 12h - 1, and its black tick sits at x = 2i + 1, three rows below the
  // strip. For hour 1 that is slot 11 at x = 23.
  for (int h = 1; h <= 24; ++h) {
    const int i = 12 * h - 1;
    EXPECT_EQ(idle.pixelColor(2 * i + 1, strip + 3), QColor(Qt::black)) << h;
    // The hour's label is drawn around x = 2i below the strip.
    const int w = QFontMetrics(font).horizontalAdvance(QString::number(h));
    // The label box spans the number's advance plus one pixel on each side, centred on x = 2i,
    // from the tick row to the image's bottom.
    const QRect label(2 * i - w / 2 - 1, strip + 3, w + 2, 60 - strip - 3);
    EXPECT_LT(CountColor(idle, label, Qt::white), label.width() * label.height()) << h;
  }
  EXPECT_EQ(TGraphOfActiveClass::Describe(std::string(288, '0')), QString::fromUtf8("Aktywność: 0min"));

  std::string activity(288, '0');
  // Slots 96..107 are twelve five-minute slots, one hour from 08:00, so Describe reports "1h".
  for (int i = 96; i <= 107; ++i) activity[static_cast<size_t>(i)] = '1';
  QImage busy = WhiteImage(616, 60);
  {
    QPainter p(&busy);
    TGraphOfActiveClass::Draw(p, size, font, activity);
  }
  // Checked on the strip's top and last rows: slot 96 starts at x = 1 + 2 * 96 = 193, and the 12
  // slots fill 24 columns up to 216, with grey on either side.
  for (int y : {0, strip - 1}) {
    EXPECT_EQ(busy.pixelColor(192, y), grey);
    EXPECT_EQ(CountColor(busy, QRect(193, y, 24, 1), yellow), 24);
    EXPECT_EQ(busy.pixelColor(217, y), grey);
  }
  // No other yellow anywhere: exactly 24 columns over the strip's full height.
  EXPECT_EQ(CountColor(busy, QRect(0, 0, 616, strip), yellow), 24 * strip);
  EXPECT_EQ(TGraphOfActiveClass::Describe(activity), QString::fromUtf8("Aktywność: 1h"));

  QImage none = WhiteImage(616, 60);
  {
    QPainter p(&none);
    // An empty activity string draws nothing at all, not even the ticks or labels.
    TGraphOfActiveClass::Draw(p, size, font, "");
  }
  EXPECT_EQ(CountColor(none, none.rect(), Qt::white), 616 * 60);

  // The paint box keeps its 616 pixels inside a scroll area with its own bar.
  TfraActivityGraph graph;
  // The widget is only 300 wide, but the inner paint box keeps its full 616 pixels.
  graph.resize(300, 90);
  graph.SetActivity(activity);
  EXPECT_EQ(graph.pbActivity->width(), 616);
  EXPECT_EQ(graph.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(graph.pbActivity->accessibleDescription(), QString::fromUtf8("Aktywność: 1h"));
}
