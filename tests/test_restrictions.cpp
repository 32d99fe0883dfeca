// The child's restrictions offscreen: the picture choice, the weekly grid of
// half hours, the time-limit and port frames and the restrictions dialog.
#include "QtOffscreen.h"
#include "ScriptedSink.h"
#include "ConsoleFixture.h"
#include "TestUtil.h"

#include "Common/uPortList.h"
#include "console/bwWeeklyTimeGrid.h"
#include "console/udMain.h"
#include "console/umAccessTime.h"
#include "console/umImageSpin.h"
#include "console/ufRestrictionsDlg.h"
#include "console/ufraBlockByPort.h"
#include "console/ufraContentRestrictions.h"
#include "ui/uMessageSink.h"

#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include <filesystem>

using namespace ks;
using namespace ks::console;

using kstest::ScriptedSinkScope;

namespace {

// One offscreen application is made during static initialisation, before any test runs, so every
// widget in this binary has an application object.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_restrictions");

// A 52 by 52 picture in one colour, the size of the console's child pictures, so that any pixel
// tells which picture is shown.
QPixmap solid(QColor c) {
  QPixmap p(52, 52);
  p.fill(c);
  return p;
}

// Reads a single pixel of the shown picture; with solid pictures that is enough to tell them
// apart.
QColor shownColor(const TfraImageSpin& f) { return f.imgChild->pixmap().toImage().pixelColor(10, 10); }

} // namespace

// ---------------------------------------------------------------- picture choice

TEST(ImageSpin, RangeLeavesOutTheAddPictureAndEachStepShowsItsPicture) {
  // Of four pictures the last is the add picture, so the range runs from 0 to 2.
  const QList<QPixmap> pics{solid(Qt::red), solid(Qt::green), solid(Qt::blue), solid(Qt::gray)};
  TfraImageSpin f(nullptr, pics);
  EXPECT_EQ(f.udImage->minimum(), 0);
  EXPECT_EQ(f.Maximum(), 2);
  EXPECT_EQ(shownColor(f), QColor(Qt::red));
  f.udImage->stepUp();
  EXPECT_EQ(f.ImageIndex(), 1);
  EXPECT_EQ(shownColor(f), QColor(Qt::green));
  f.udImage->setValue(7); // past the range: stays on the last child picture
  EXPECT_EQ(f.ImageIndex(), 2);
  EXPECT_EQ(shownColor(f), QColor(Qt::blue));
  // Setting the index directly is held to the same range.
  f.SetImageIndex(9);
  EXPECT_EQ(f.ImageIndex(), 2);
  // Reset returns to the first picture and shows it.
  f.Reset();
  EXPECT_EQ(f.ImageIndex(), 0);
  EXPECT_EQ(shownColor(f), QColor(Qt::red));
}

TEST(ImageSpin, ConsolePicturesWithoutTheLast) {
  InitResources();
  QList<QPixmap> pics;
  // Five console pictures give a maximum of 3, again leaving the last one out.
  for (int i = 0; i < 5; ++i) pics << QPixmap(QStringLiteral(":/console/ilChildren_%1.png").arg(i));
  TfraImageSpin f(nullptr, pics);
  EXPECT_EQ(f.Maximum(), 3);
  EXPECT_EQ(f.imgChild->pixmap().size(), QSize(52, 52));
  EXPECT_FALSE(f.udImage->accessibleName().isEmpty());
}

// ---------------------------------------------------------------- port list rules

namespace {
// One port-list case: the typed list, the three service boxes, the stored text expected on success
// and, when the list is refused, the piece the message names.
struct PortCase {
  const char* freeList;
  bool email, ftp, nntp;
  const char* stored; // nullptr: refused
  const char* bad;    // the piece the message names
};
} // namespace

TEST(PortList, ValidateAndNormalise) {
  // Items are trimmed, and duplicates and empty items between commas are dropped, but an item of
  // spaces alone is refused and named as empty. -1 is refused while -5 and 99999 are stored, and a
  // number too long to parse is refused. The e-mail box adds 25 and 110, FTP adds 21 and news adds
  // 119, and the result is sorted as text, so 443 comes before 80.
  const PortCase cases[] = {
      {" 80,80 ,443", false, false, false, "443,80", nullptr},
      {"80,,443", false, false, false, "443,80", nullptr},
      {"80, ,443", false, false, false, nullptr, ""},
      {"-1", false, false, false, nullptr, "-1"},
      {"-5", false, false, false, "-5", nullptr},
      {"99999", false, false, false, "99999", nullptr},
      {"8080,abc,12x", false, false, false, nullptr, "12x"},
      {"99999999999", false, false, false, nullptr, "99999999999"},
      {"", true, false, false, "110,25", nullptr},
      {"8080", true, true, true, "110,119,21,25,8080", nullptr},
      {"25, 110", true, false, false, "110,25", nullptr},
      {"", false, false, false, "", nullptr},
      {",,", false, false, false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freeList);
    auto stored = PortListToStore(c.freeList, c.email, c.ftp, c.nntp);
    auto bad = FirstBadPort(c.freeList);
    if (c.stored) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, c.stored);
      EXPECT_FALSE(bad);
    } else {
      EXPECT_FALSE(stored);
      ASSERT_TRUE(bad);
      EXPECT_EQ(*bad, c.bad);
    }
  }
  // The message quotes the bad piece between quotation marks, here an empty one.
  EXPECT_EQ(BadPortMessage(""), "Podana wartość \"\" nie jest poprawnym numerem portu!");
}

TEST(PortList, StoredListTakenApart) {
  // Either 25 or 110 alone ticks the e-mail box, 21 ticks FTP and 119 ticks news. The remaining
  // ports are trimmed, deduplicated and sorted into the rest.
  struct {
    const char* stored;
    bool email, ftp, nntp;
    const char* rest;
  } cases[] = {
      {"25", true, false, false, ""},
      {"110", true, false, false, ""},
      {"110,119,21,25,8080", true, true, true, "8080"},
      {" 8080 ,21,443,8080", false, true, false, "443,8080"},
      {"", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto v = SplitStoredPorts(c.stored);
    EXPECT_EQ(v.Email, c.email);
    EXPECT_EQ(v.Ftp, c.ftp);
    EXPECT_EQ(v.Nntp, c.nntp);
    EXPECT_EQ(v.Rest, c.rest);
  }
}

// ---------------------------------------------------------------- weekly grid

namespace {

// CellRect takes a column, where column 0 holds the day names, and a row, where row 0 is the
// header and rows 1 to 7 run Monday to Sunday. colAt maps a time to its column: 8:00 is column 17
// and 15:30 is column 32.
QPoint cellCentre(const TbwWeeklyTimeGrid& g, int col, int row) { return g.CellRect(col, row).center(); }

void moveTo(TbwWeeklyTimeGrid& g, QPoint p, Qt::MouseButtons buttons) {
  // The move event is built by hand so the held buttons can be given; a plain move passes no
  // buttons.
  QMouseEvent e(QEvent::MouseMove, QPointF(p), g.mapToGlobal(QPointF(p)), Qt::NoButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(&g, &e);
}

// Column of a slot that starts at h:mm.
int colAt(int h, int m) { return 1 + h * 2 + m / 30; }

} // namespace

// Column c covers slot c − 1, so column 18 is 8.30 to 9.00. Column 49, one past the last slot,
// still gets a text, while columns 0 and 50 and rows 0 and 8 give none.
TEST(WeeklyGrid, HoverTexts) {
  const struct {
    int col, row;
    const char* text;
  } cases[] = {
      {18, 2, "wtorek 8.30 - 9.00"},  {1, 1, "poniedz. 0.00 - 0.30"}, {2, 1, "poniedz. 0.30 - 1.00"},
      {17, 3, "środa 8.00 - 8.30"},   {48, 7, "niedziela 23.30 - 24.00"}, {49, 6, "sobota 24.00 - 24.30"},
      {0, 1, ""},                     {5, 0, ""},                     {5, 8, ""},
      {50, 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TbwWeeklyTimeGrid::HoverText(c.col, c.row), QString::fromUtf8(c.text));
}

TEST(WeeklyGrid, SizesAndCells) {
  TbwWeeklyTimeGrid g;
  g.SetRowHeight(24);
  g.SetAutoSize(true);
  // The automatic size is 49 columns of 7 pixels plus 83, by 8 rows of 24 plus 8, which gives 426
  // by 200.
  EXPECT_EQ(g.size(), QSize(49 * 7 + 80 + 3, 24 * 8 + 8));
  g.resize(100, 100); // refused while auto-sized
  EXPECT_EQ(g.size(), QSize(426, 200));
  g.SetDefaultState(Qt::yellow);
  // GetCell takes a slot from 0 to 47 and a day row from 1 to 7, so slot 48 and row 0 give an
  // invalid colour.
  EXPECT_EQ(g.GetCell(47, 7), QColor(Qt::yellow));
  g.SetCell(3, 2, TbwWeeklyTimeGrid::clAllowed);
  EXPECT_EQ(g.GetCell(3, 2), TbwWeeklyTimeGrid::clAllowed);
  EXPECT_FALSE(g.GetCell(48, 1).isValid());
  EXPECT_FALSE(g.GetCell(0, 0).isValid());
  g.SetCell(48, 1, Qt::blue); // ignored
  // Painting starts with the forbidden colour.
  EXPECT_EQ(g.PaintColor(), TbwWeeklyTimeGrid::clForbidden);
}

TEST(WeeklyGrid, DragPaintsTheRectangleAndChangingColourClearsTheSelection) {
  TbwWeeklyTimeGrid g;
  g.SetRowHeight(24);
  // A fixed size at the automatic extent keeps the cell geometry known for the pointer positions
  // below.
  g.setFixedSize(g.AutoSizeExtent());
  g.SetAllCells(Qt::yellow);
  g.SetPaintColor(TbwWeeklyTimeGrid::clAllowed);
  QString hover;
  g.OnHover = [&](const QString& t) { hover = t; };
  const QPoint from = cellCentre(g, colAt(8, 0), 1), to = cellCentre(g, colAt(15, 30), 5);
  QTest::mousePress(&g, Qt::LeftButton, Qt::NoModifier, from);
  // The drag passes Wednesday 10:00 on its way from Monday 8:00 to Friday 15:30, yet the whole
  // rectangle between press and release gets painted.
  moveTo(g, cellCentre(g, colAt(10, 0), 3), Qt::LeftButton);
  moveTo(g, to, Qt::LeftButton);
  EXPECT_EQ(hover, "piątek 15.30 - 16.00");
  QTest::mouseRelease(&g, Qt::LeftButton, Qt::NoModifier, to);
  // Columns 17 to 32 are slots 16 to 31, so only days 1 to 5, slots 16 to 31, hold the allowed
  // colour.
  for (int d = 1; d <= 7; ++d)
    for (int s = 0; s < 48; ++s)
      EXPECT_EQ(g.GetCell(s, d), d <= 5 && s >= 16 && s <= 31 ? TbwWeeklyTimeGrid::clAllowed : QColor(Qt::yellow))
          << d << " " << s;
  // The selection is kept in column and row coordinates, not in slots.
  EXPECT_EQ(g.Selection(), QRect(QPoint(17, 1), QPoint(32, 5)));
  g.SetPaintColor(TbwWeeklyTimeGrid::clForbidden);
  EXPECT_TRUE(g.Selection().isEmpty());
  moveTo(g, cellCentre(g, 40, 7), Qt::NoButton); // a plain move paints nothing
  // After the colour change, a move without buttons leaves both the painted block and the cells
  // under the pointer alone.
  EXPECT_EQ(g.GetCell(16, 1), TbwWeeklyTimeGrid::clAllowed);
  EXPECT_EQ(g.GetCell(39, 7), QColor(Qt::yellow));
  // A press on the day names selects nothing.
  QTest::mousePress(&g, Qt::LeftButton, Qt::NoModifier, cellCentre(g, 0, 3));
  QTest::mouseRelease(&g, Qt::LeftButton, Qt::NoModifier, cellCentre(g, 0, 3));
  // Wednesday's slot 0 is unchanged after the press and release on the day names column.
  EXPECT_EQ(g.GetCell(0, 3), QColor(Qt::yellow));
}

TEST(WeeklyGrid, ShiftAndArrowsPaintPlainArrowsOnlyMove) {
  TbwWeeklyTimeGrid g;
  g.SetAllCells(TbwWeeklyTimeGrid::clForbidden);
  g.SetPaintColor(TbwWeeklyTimeGrid::clAllowed);
  // The current cell starts at column 1, row 1. Plain arrows move it, and the hover cell with it,
  // without painting.
  QTest::keyClick(&g, Qt::Key_Right);
  QTest::keyClick(&g, Qt::Key_Down);
  EXPECT_EQ(g.CurrentCell(), QPoint(2, 2));
  EXPECT_EQ(g.HoverCell(), QPoint(2, 2));
  EXPECT_EQ(g.GetCell(1, 2), TbwWeeklyTimeGrid::clForbidden);
  // Shift with the arrows paints from the starting cell to the end cell: columns 2 to 3 on rows 2
  // to 3, which are slots 1 and 2 of Tuesday and Wednesday.
  QTest::keyClick(&g, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(&g, Qt::Key_Down, Qt::ShiftModifier);
  for (int d : {2, 3})
    for (int s : {1, 2}) EXPECT_EQ(g.GetCell(s, d), TbwWeeklyTimeGrid::clAllowed) << d << " " << s;
  EXPECT_EQ(g.GetCell(3, 2), TbwWeeklyTimeGrid::clForbidden);
  EXPECT_EQ(g.GetCell(1, 4), TbwWeeklyTimeGrid::clForbidden);
  // The accessible description names the current cell's day, time and state: column 3 is 1.00 to
  // 1.30 and row 3 is Wednesday.
  EXPECT_EQ(g.accessibleDescription(), "środa 1.00 - 1.30: dozwolony");
  QTest::keyClick(&g, Qt::Key_Up); // edges hold the current cell
  QTest::keyClick(&g, Qt::Key_Up);
  QTest::keyClick(&g, Qt::Key_Up);
  EXPECT_EQ(g.CurrentCell(), QPoint(3, 1));
  // Monday's cell was never painted, so it still reads as forbidden.
  EXPECT_EQ(g.accessibleDescription(), "poniedz. 1.00 - 1.30: zabroniony");
}

TEST(WeeklyGrid, HeaderLabelsAndHourSquares) {
  TbwWeeklyTimeGrid g;
  QFont font = ksui::StdFormFont();
  font.setPixelSize(11); // as the time frame shows it
  g.setFont(font);
  g.SetRowHeight(24);
  g.setFixedSize(g.AutoSizeExtent());
  g.SetAllCells(TbwWeeklyTimeGrid::clAllowed);
  // The grid is grabbed once, and every check below reads pixels of that image.
  QImage img = g.grab().toImage();
  auto blackCount = [&](QRect r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += img.pixelColor(x, y) == QColor(Qt::black);
    return n;
  };
  // The squares of the even hours 2 .. 22: 4 x 4 black on the hour's left edge.
  for (int hour = 2; hour <= 22; hour += 2) {
    // Each square is 4 by 4 pixels centred on the hour's left edge at mid header height, so all 16
    // pixels must be black.
    int x = g.CellRect(colAt(hour, 0), 0).left();
    int y = g.CellRect(1, 0).center().y();
    EXPECT_EQ(blackCount(QRect(x - 2, y - 2, 4, 4)), 16) << hour;
  }
  // Near the right edge of the last column, where hour 24 would fall, no pixel may be black.
  EXPECT_EQ(blackCount(QRect(g.CellRect(colAt(24, 0) - 1, 0).right() - 1, 10, 3, 4)), 0); // no square at 24
  // A label centred over each odd hour: dark (antialiased) ink around the hour's edge.
  auto inkCount = [&](QRect r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += img.pixelColor(x, y).lightness() < 160;
    return n;
  };
  for (int hour = 1; hour <= 23; hour += 2) {
    int x = g.CellRect(colAt(hour, 0), 0).left();
    EXPECT_GT(inkCount(QRect(x - 7, 3, 7, 18)), 1) << hour; // ink on both sides of the hour's edge
    EXPECT_GT(inkCount(QRect(x, 3, 7, 18)), 1) << hour;
    // There may be no ink 8 to 10 pixels on either side of the edge, so each label is narrow and
    // centred on its hour.
    EXPECT_EQ(inkCount(QRect(x + 8, 3, 3, 18)) + inkCount(QRect(x - 10, 3, 3, 18)), 0) << hour;
  }
  // Lines: black left edge of a full hour, a black right edge of the last column, a black bottom of Sunday.
  QRect c = g.CellRect(17, 3);
  // Column 17, 8:00, starts a full hour, so its left edge is black while its middle shows the
  // allowed colour.
  EXPECT_EQ(img.pixelColor(c.left(), c.center().y()), QColor(Qt::black));
  EXPECT_EQ(img.pixelColor(c.center().x(), c.center().y()), TbwWeeklyTimeGrid::clAllowed);
  QRect last = g.CellRect(48, 4);
  EXPECT_EQ(img.pixelColor(last.right(), last.center().y()), QColor(Qt::black));
  QRect sunday = g.CellRect(20, 7);
  EXPECT_EQ(img.pixelColor(sunday.center().x(), sunday.bottom()), QColor(Qt::black));
  // A weekday's bottom line is grey (128, 128, 128); Sunday's is black.
  EXPECT_EQ(img.pixelColor(c.center().x(), c.bottom()), QColor(128, 128, 128));
}

// ---------------------------------------------------------------- time frame

namespace {

// Copies out the child's time-limit block, which the tests index as 12 + 52 × (day − 1) + slot.
TTimeLimits blockOf(const TKsUser& u) { return u.GetTimeLimits(); }

} // namespace

TEST(AccessTimeFrame, WeeklyChoices) {
  const auto& t = WeeklyLimitChoices();
  EXPECT_STREQ(t[0].Text, "1 godzinę");
  EXPECT_EQ(t[0].Minutes, 60);
  EXPECT_EQ(t[1].Minutes, 90);
  EXPECT_STREQ(t[6].Text, "6 godzin");
  EXPECT_EQ(t[20].Minutes, 1200);
  EXPECT_STREQ(t[21].Text, "25 godzin");
  EXPECT_EQ(t[21].Minutes, 1500);
  EXPECT_STREQ(t[32].Text, "80 godzin");
  EXPECT_EQ(t[32].Minutes, 4800);
  // The minutes must rise strictly from one choice to the next.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i].Minutes, t[i - 1].Minutes);
}

TEST(AccessTimeFrame, WeeklyLimitLoadAndSave) {
  // {stored, shown, saved}: above every choice nothing is chosen and the stored limit stays.
  const struct {
    int32_t stored;
    const char* shown;
    int32_t saved;
  } cases[] = {{100, "2 godziny", 120}, {240, "4 godziny", 240}, {4800, "80 godzin", 4800},
               {4801, "", 4801},        {5000, "", 5000},         {0, "1 godzinę", 60}};
  TfraAccessTime f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto other = NewDefaultChild();
    other->SetWeeklyLimit(600); // the frame showed another child first (the wizard reuses it)
    f.Load(*other);
    auto u = NewDefaultChild();
    u->SetTimeLimitEnabled(true);
    u->SetWeeklyLimit(c.stored);
    // Loading another child first means that an empty box here proves the earlier choice was
    // cleared and not left over.
    f.Load(*u);
    EXPECT_EQ(f.cbWeeklyLimit->currentText(), QString::fromUtf8(c.shown));
    f.Save(*u);
    EXPECT_EQ(u->WeeklyLimit(), c.saved);
    EXPECT_TRUE(u->TimeLimitEnabled());
  }
}

TEST(AccessTimeFrame, DailyFieldsReadAndShow) {
  // 25:70 reads as 23:59, 1439. 24:00 reads as 1440, while 24:30 reads as 23:30, 1410. Blanks
  // count as zero, so " 1: 5" is 65, and letters make the field zero.
  const struct {
    const char* text;
    int32_t minutes;
  } reads[] = {{"25:70", 1439}, {"  :  ", 0}, {"", 0}, {"01:07", 67}, {"24:00", 1440}, {"24:30", 1410},
               {" 1: 5", 65},   {"ab:cd", 0}, {"02:30", 150}};
  for (const auto& r : reads) EXPECT_EQ(TfraAccessTime::ReadDailyText(QString::fromUtf8(r.text)), r.minutes) << r.text;

  // Stored values are shown clamped to the range 00:00 to 24:00 and saved as shown, so -5 saves 0
  // and 5000 saves 1440.
  const struct {
    int32_t stored;
    const char* shown;
    int32_t saved;
  } shows[] = {{1440, "24:00", 1440}, {-5, "00:00", 0}, {5000, "24:00", 1440}, {67, "01:07", 67}, {0, "00:00", 0}};
  TfraAccessTime f;
  for (const auto& s : shows) {
    SCOPED_TRACE(s.stored);
    auto u = NewDefaultChild();
    for (int d = 1; d <= 7; ++d) u->SetDailyLimit(d, s.stored);
    f.Load(*u);
    for (int d = 1; d <= 7; ++d) EXPECT_EQ(f.spnDayTime[size_t(d - 1)]->text(), s.shown);
    f.Save(*u);
    for (int d = 1; d <= 7; ++d) EXPECT_EQ(u->DailyLimit(d), s.saved);
  }
  // Two-digit formatting refuses 100, and 6000 minutes is 100 hours, so formatting it raises the
  // same error.
  EXPECT_THROW(TfraAccessTime::IntToStr0b(100), EKsError);
  try {
    TfraAccessTime::FormatDaily(6000);
  } catch (const EKsError& e) {
    EXPECT_STREQ(e.what(), "U:Tekstowe F:IntToStr0b: Za duża cyfra: 100");
  }
  // A renamed field is a fault of the program, named as such.
  f.spnDayTime[3]->setObjectName("renamed");
  try {
    // Reading the field after its object name has changed throws the error below.
    f.ReadDailyField(4);
    ADD_FAILURE();
  } catch (const EKsError& e) {
    EXPECT_STREQ(e.what(), "EKJZ2 Component name changed!");
  }
}

TEST(AccessTimeFrame, LeavingAFieldRoundsDownToFiveMinutes) {
  // The Monday field is rounded only when the frame is built with rounding on; days 2 and 7 are
  // rounded either way.
  for (bool roundMonday : {true, false}) {
    SCOPED_TRACE(roundMonday);
    QWidget w;
    auto* f = new TfraAccessTime(&w, roundMonday);
    auto* other = new QLineEdit(&w);
    f->rbLimit->setChecked(true);
    w.show();
    w.activateWindow();
    // Leaving a field needs real focus changes, so the window must be active first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    for (int d : {1, 2, 7}) {
      QLineEdit* e = f->spnDayTime[size_t(d - 1)];
      e->setFocus();
      e->setText("01:07");
      other->setFocus();
      EXPECT_EQ(e->text(), d == 1 && !roundMonday ? "01:07" : "01:05") << d;
    }
  }
  // Typed partly: the blanks stay where they stand.
  {
    TfraAccessTime f;
    QLineEdit* e = f.spnDayTime[1];
    e->clear();
    // After clearing, a 1 typed at position 1 and a 7 at position 4 read as 1 hour 7 minutes, 67,
    // and round to 01:05.
    e->setCursorPosition(1);
    QTest::keyClicks(e, "1");
    e->setCursorPosition(4);
    QTest::keyClicks(e, "7");
    EXPECT_EQ(f.ReadDailyField(2), 67) << e->text().toStdString() << "|" << e->displayText().toStdString();
    f.RoundDailyField(2);
    EXPECT_EQ(e->text(), "01:05");
  }
  TfraAccessTime f;
  for (auto* e : f.spnDayTime) e->setText("23:59");
  f.RoundAllDailyFields();
  // 23:59 rounds down to 23:55, not up to 24:00.
  for (auto* e : f.spnDayTime) EXPECT_EQ(e->text(), "23:55");
}

TEST(AccessTimeFrame, SlotsAndSwitches) {
  TfraAccessTime f;
  EXPECT_EQ(f.bwGrid->GetCell(0, 1), QColor(255, 255, 0)); // untouched cells are yellow
  EXPECT_TRUE(f.btnForbidden->isChecked());
  EXPECT_EQ(f.bwGrid->PaintColor(), TbwWeeklyTimeGrid::clForbidden);
  auto u = NewDefaultChild();
  TTimeLimits b = blockOf(*u);
  f.Save(b); // yellow cells save as forbidden
  // Every slot of every day saves as 1; entry 0, outside the slots, stays 0.
  for (int d = 1; d <= 7; ++d)
    for (int s = 0; s < 48; ++s) EXPECT_EQ(b[12 + 52 * size_t(d - 1) + size_t(s)], 1);
  EXPECT_EQ(b[0], 0);

  u->SetTimeLimitEnabled(true);
  f.Load(*u);
  EXPECT_TRUE(f.rbLimit->isChecked());
  EXPECT_FALSE(f.pnlSettings->isHidden());
  // With limits on, a default child's grid allows Wednesday from slot 16, 8:00, and forbids slot
  // 15.
  EXPECT_EQ(f.bwGrid->GetCell(16, 3), TbwWeeklyTimeGrid::clAllowed);
  EXPECT_EQ(f.bwGrid->GetCell(15, 3), TbwWeeklyTimeGrid::clForbidden);
  f.btnAllowed->click();
  EXPECT_EQ(f.bwGrid->PaintColor(), TbwWeeklyTimeGrid::clAllowed);
  f.bwGrid->SetCell(0, 1, TbwWeeklyTimeGrid::clAllowed);
  // Switching to no limit hides the settings, yet Save still writes the grid. Allowed saves as 2
  // and forbidden as 1, so the cell painted at Monday slot 0 stores 2.
  f.rbNoLimit->click();
  EXPECT_TRUE(f.pnlSettings->isHidden());
  f.Save(*u);
  EXPECT_FALSE(u->TimeLimitEnabled());
  EXPECT_EQ(u->Slot(1, 0), 2);
  EXPECT_EQ(u->Slot(1, 1), 1);
  // The default child allows Sunday slot 40, 20:00, but not slot 41.
  EXPECT_EQ(u->Slot(7, 40), 2);
  EXPECT_EQ(u->Slot(7, 41), 1);
}

TEST(AccessTimeFrame, DragWithAllowedDownStoresTwos) {
  TfraAccessTime f;
  // The frame needs a real size before pointer positions map to cells.
  f.resize(f.sizeHint());
  auto u = NewDefaultChild();
  for (int d = 1; d <= 7; ++d)
    for (int s = 0; s < 48; ++s) u->SetSlot(d, s, 1);
  u->SetTimeLimitEnabled(true);
  f.Load(*u);
  f.btnAllowed->click();
  TbwWeeklyTimeGrid& g = *f.bwGrid;
  QTest::mousePress(&g, Qt::LeftButton, Qt::NoModifier, cellCentre(g, colAt(8, 0), 1));
  moveTo(g, cellCentre(g, colAt(15, 30), 5), Qt::LeftButton);
  QTest::mouseRelease(&g, Qt::LeftButton, Qt::NoModifier, cellCentre(g, colAt(15, 30), 5));
  // The frame's label shows the grid's last hover text.
  EXPECT_EQ(f.lblHover->text(), "piątek 15.30 - 16.00");
  f.Save(*u);
  // Only Monday to Friday, 8:00 to 16:00, store 2; every other slot keeps 1.
  for (int d = 1; d <= 7; ++d)
    for (int s = 0; s < 48; ++s) EXPECT_EQ(u->Slot(d, s), d <= 5 && s >= 16 && s <= 31 ? 2 : 1) << d << " " << s;
}

// ---------------------------------------------------------------- restrictions dialog

namespace {

// The texts of the messages the scripted sink collected, in the order they were shown.
std::vector<std::string> texts(const ksui::TScriptedSink& s) {
  std::vector<std::string> out;
  for (const auto& m : s.shown) out.push_back(m.text.toStdString());
  return out;
}

class RestrictionsDlg : public ConsoleInstall {
protected:
  // A stored family; the child's object as the child tabs give it.
  TKsUser& Child(TKsUserFile& f) {
    // The child is added and saved. The returned reference comes from the file object f, so
    // callers keep f alive while they use it.
    auto c = NewDefaultChild();
    c->SetName("Ola");
    c->SetPassword("kotek");
    f.AddUser(std::move(c));
    f.SaveAll();
    return *f.GetFirstChild();
  }
};

} // namespace

TEST_F(RestrictionsDlg, NewChildShowsItsDefaultsAndTheTypedPassword) {
  auto u = NewDefaultChild();
  u->SetName("Ela");
  u->SetPassword("tajne");
  u->SetImageIndex(2);
  TfrmRestrictionsDlg dlg(*u);
  ASSERT_TRUE(dlg.PrepareShow());
  EXPECT_EQ(dlg.windowTitle(), "Profil ograniczeń dziecka");
  EXPECT_EQ(dlg.pgcRestrictions->currentIndex(), 0);
  EXPECT_EQ(dlg.edtName->text(), "Ela");
  EXPECT_EQ(dlg.edtPassword->text(), "tajne");
  for (auto* b : dlg.fraContentRestrictions->Boxes())
    EXPECT_EQ(b->isChecked(), b != dlg.fraContentRestrictions->chbRestrMessengers) << b->objectName().toStdString();
  EXPECT_FALSE(dlg.fraAccessTime->rbLimit->isChecked());
  EXPECT_EQ(dlg.fraAccessTime->cbWeeklyLimit->currentText(), "4 godziny");
  EXPECT_EQ(dlg.fraAccessTime->spnDayTime[0]->text(), "02:00");
  QStringList tabs;
  for (int i = 0; i < dlg.pgcRestrictions->count(); ++i) tabs << dlg.pgcRestrictions->tabText(i);
  EXPECT_EQ(tabs, QStringList({"Tematyczne", "Blokowanie usług", "Pobieranie plików", "Czasowe"}));
  dlg.btnOk->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(u->CheckPassword("tajne"));
  TCharSet cats = u->GetBlockedCategories();
  // The messenger box stands for category C, which stays out of the set, while P is in it.
  EXPECT_TRUE(IsMember(cats, 'P'));
  EXPECT_FALSE(IsMember(cats, 'C'));
  EXPECT_EQ(u->ExtProperty->PortsToBlock, "");
}

TEST_F(RestrictionsDlg, OkStoresEverythingAndTheCallerSavesIt) {
  TKsUserFile f(db() + "users.dat", true);
  TKsUser& u = Child(f);
  TCharSet downloads;
  EmptySet(downloads);
  // Element 1 shows as the documents box ticked; 'x' also lies outside the dialog and must come
  // through.
  SetMember(downloads, 1, true);
  SetMember(downloads, 7, true); // not the console's: must survive
  SetMember(downloads, 'x', true);
  u.SetBlockedDownloads(downloads);
  u.ExtProperty->PortsToBlock = "25";
  u.ExtProperty->ActivityReportSend = false;

  TfrmRestrictionsDlg dlg(u);
  ASSERT_TRUE(dlg.PrepareShow());
  // A stored 25 shows as the e-mail box alone, with no free ports left in the text.
  EXPECT_TRUE(dlg.fraBlockByPort->chbEmail->isChecked());
  EXPECT_FALSE(dlg.fraBlockByPort->chbFTP->isChecked());
  EXPECT_EQ(dlg.fraBlockByPort->tbPorts->text(), "");
  EXPECT_TRUE(dlg.chbBlockDocs->isChecked());
  EXPECT_FALSE(dlg.chbBlockExe->isChecked());
  EXPECT_FALSE(dlg.chbActivityReport->isChecked());
  EXPECT_EQ(dlg.edtPassword->text(), "kotek");

  dlg.edtName->setText("Olenka");
  dlg.fraBlockByPort->tbPorts->setText(" 80,80 ,443");
  dlg.fraBlockByPort->chbFTP->setChecked(true);
  dlg.chbBlockExe->setChecked(true);
  dlg.chbBlockDocs->setChecked(false);
  dlg.chbActivityReport->setChecked(true);
  dlg.fraContentRestrictions->chbRestrMessengers->setChecked(true);
  dlg.fraAccessTime->rbLimit->setChecked(true);
  dlg.fraAccessTime->cbWeeklyLimit->setCurrentIndex(2);
  // The dialog's frame does not round Monday, so 01:07 is stored as 67.
  dlg.fraAccessTime->spnDayTime[0]->setText("01:07");
  dlg.btnOk->click();
  ASSERT_EQ(dlg.result(), QDialog::Accepted);

  EXPECT_EQ(u.GetName(), "Olenka");
  // The password field was left alone, so the stored password stays.
  EXPECT_TRUE(u.CheckPassword("kotek"));
  // The typed ports plus e-mail's 25 and 110 and FTP's 21, deduplicated and sorted as text.
  EXPECT_EQ(u.ExtProperty->PortsToBlock, "110,21,25,443,80");
  TCharSet d = u.GetBlockedDownloads();
  // The programs box on sets 2, the documents box off clears 1, and 7 and 'x' are untouched.
  EXPECT_TRUE(IsMember(d, 2));
  EXPECT_FALSE(IsMember(d, 1));
  EXPECT_TRUE(IsMember(d, 7));
  EXPECT_TRUE(IsMember(d, 'x'));
  EXPECT_TRUE(IsMember(u.GetBlockedCategories(), 'C'));
  EXPECT_TRUE(u.TimeLimitEnabled());
  // Choice index 2 stores 120 minutes.
  EXPECT_EQ(u.WeeklyLimit(), 120);
  EXPECT_EQ(u.DailyLimit(1), 67);

  // The caller saves: the ports land in the child's own extension file.
  f.SaveAll();
  TKsUserExtProperty ext(u.GetId());
  EXPECT_EQ(ext.PortsToBlock, "110,21,25,443,80");
  EXPECT_TRUE(ext.ActivityReportSend);
  // The extension file is named after the child's id.
  EXPECT_TRUE(std::filesystem::exists(db() + "userext_" + std::to_string(u.GetId()) + ".dat"));
  TKsUserFile again(db() + "users.dat", true);
  EXPECT_EQ(again.GetFirstChild()->GetName(), "Olenka");
}

TEST_F(RestrictionsDlg, RefusalsKeepTheUserAndTheDialog) {
  TKsUserFile f(db() + "users.dat", true);
  TKsUser& u = Child(f);
  const TUserRecord before = u.Record;
  // For the life of this scope, the dialog's messages go to the scripted sink, so they can be
  // checked afterwards.
  ScriptedSinkScope scope;
  {
    TfrmRestrictionsDlg dlg(u);
    ASSERT_TRUE(dlg.PrepareShow());
    // A name of spaces alone counts as empty.
    dlg.edtName->setText("   ");
    dlg.btnOk->click();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    dlg.edtName->setText("Ola");
    dlg.fraBlockByPort->tbPorts->setText("80, ,443");
    dlg.btnOk->click();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.fraBlockByPort->tbPorts->text(), "80, ,443"); // kept as typed
    dlg.fraBlockByPort->tbPorts->setText("-1");
    dlg.btnOk->click();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    // These values would pass the rules, but Cancel stores nothing and shows no message.
    dlg.fraBlockByPort->tbPorts->setText("99999,-5");
    dlg.edtName->setText("Zmieniona");
    dlg.btnCancel->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
  }
  // There are three warnings for the three refused OK clicks, and Cancel adds none.
  EXPECT_EQ(texts(scope.sink), (std::vector<std::string>{
                                   "Proszę wypełnić pole \"Imię dziecka\".",
                                   "Podana wartość \"\" nie jest poprawnym numerem portu!",
                                   "Podana wartość \"-1\" nie jest poprawnym numerem portu!",
                               }));
  for (const auto& m : scope.sink.shown) EXPECT_EQ(m.kind, ksui::TMsgKind::Warning);
  // Neither the record nor the stored ports changed.
  EXPECT_EQ(u.Record, before);
  EXPECT_EQ(u.ExtProperty->PortsToBlock, "");
}

TEST_F(RestrictionsDlg, PasswordFieldTakesLowerCaseAndTheMondayFieldIsNotRounded) {
  auto u = NewDefaultChild();
  u->SetName("Ela");
  TfrmRestrictionsDlg dlg(*u);
  ASSERT_TRUE(dlg.PrepareShow());
  // The password field takes at most 31 characters.
  EXPECT_EQ(dlg.edtPassword->maxLength(), 31);
  dlg.edtPassword->clear();
  QTest::keyClicks(dlg.edtPassword, "KoTeK");
  // Capitals typed into the password field arrive as lower case.
  EXPECT_EQ(dlg.edtPassword->text(), "kotek");
  EXPECT_FALSE(dlg.fraAccessTime->RoundMonday());
  EXPECT_FALSE(dlg.edtName->accessibleName().isEmpty());
  EXPECT_FALSE(dlg.edtPassword->accessibleName().isEmpty());
  dlg.btnOk->click();
  EXPECT_TRUE(u->CheckPassword("kotek"));
}

// ---------------------------------------------------------------- ksctl

TEST_F(RestrictionsDlg, KsctlTakesPortListsByTheSameRules) {
  {
    TKsUserFile f(db() + "users.dat", true);
    Child(f);
  }
  // ksctl's users set addresses the fixture's child as 0, applies the same port rules and prints
  // the same message on refusal.
  auto run = [&](const std::string& list) {
    return kstest::runProgram(kstest::binDir() + "/ksctl", {"users", "set", "0", "PortsToBlock", list}, {},
                              {"KESTRIN_ROOT=" + root.string()});
  };
  const struct {
    const char* list;
    const char* stored; // nullptr: refused
    const char* bad;
  } cases[] = {{" 80,80 ,443", "443,80", nullptr}, {"80,,443", "443,80", nullptr}, {"80, ,443", nullptr, ""},
               {"-1", nullptr, "-1"},              {"-5", "-5", nullptr},          {"99999", "99999", nullptr},
               {"25,110", "110,25", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto r = run(c.list);
    if (c.stored) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(TKsUserExtProperty(0).PortsToBlock, c.stored);
    } else {
      EXPECT_NE(r.exitCode, 0);
      EXPECT_NE(r.err.find(BadPortMessage(c.bad)), std::string::npos) << r.err;
    }
  }
}
