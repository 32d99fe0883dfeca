// The drawing routines shared by the activity drawings and the day calendar,
// read pixel by pixel from a QImage. The test program also holds the sites list
// and the activity drawings (test_console_sites_*.cpp).
#include "QtOffscreen.h"
#include "SitesFixture.h"

#include "Common/KsError.h"
#include "console/uDrawUtils.h"
#include "console/udMain.h"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include <string>
#include <vector>

using namespace ks;
using namespace ks::console;
using kstest::CountColor;
using kstest::LoadTestFont;
using kstest::WhiteImage;

namespace {

// Built during static initialisation so a Qt application exists before any test below paints; the
// pointer itself is never read.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_console_sites");

} // namespace

// ---------------------------------------------------------------- drawing routines

TEST(DrawUtils, BlockBarWrapsIntoLinesWithOnePixelOverlap) {
  // Each case gives the bar rectangle's width, the total and filled block counts and the number of
  // lines the bar is expected to take.
  struct Case {
    int width, total, filled, lines;
  };
  // Blocks 7x5 pixels: a step of 6 across and 4 down.
  for (const Case c : {Case{60, 4, 1, 1}, Case{60, 10, 10, 1}, Case{60, 12, 3, 2}, Case{30, 3, 7, 2},
                       Case{60, 0, 0, 0}, Case{6, 3, 3, 3}}) {
    // Labels any failure with the case's width, total and filled counts.
    SCOPED_TRACE(testing::Message() << c.width << " " << c.total << " " << c.filled);
    QImage img = WhiteImage(100, 60);
    QPainter p(&img);
    // A white brush is set beforehand so the check after the call can show that DrawBlockBar
    // leaves the painter's brush as it found it.
    p.setBrush(Qt::white);
    const QRect b(10, 10, c.width, 40);
    // The last two values are the 5 and 7 of the 7x5 block, and green is the colour counted as
    // fill below. Traced cases: width 60 holds 10 steps, so 12 blocks wrap into 2 lines. Width 6
    // holds one block per line, so 3 blocks take 3 lines. A filled count of 7 above a total of 3
    // still draws 7 green blocks, 5 per line at width 30, so 2 lines. Zero blocks give zero lines.
    const QRect out = DrawBlockBar(p, b, {c.total, c.filled, Qt::green, Qt::blue, 5, 7});
    EXPECT_EQ(p.brush().color(), QColor(Qt::white));
    p.end();
    EXPECT_EQ(out.topLeft(), b.topLeft());
    EXPECT_EQ(out.width(), b.width());
    // Lines share a row, so the height is 4 per line with no extra row: 2 lines give 8.
    EXPECT_EQ(out.height(), c.lines * 4);
    // A filled block shows 5x3 green pixels inside its frame.
    EXPECT_EQ(CountColor(img, img.rect(), Qt::green), c.filled * 5 * 3);
  }
}

// The rectangle is 5 wide, less than the 6-pixel step, so not even one block fits.
TEST(DrawUtils, BlockBarInARectangleNarrowerThanOneStepDrawsNothing) {
  QImage img = WhiteImage(40, 40);
  QPainter p(&img);
  // The brush is red here, unlike the white brush in the test above.
  p.setBrush(Qt::red);
  const QRect out = DrawBlockBar(p, QRect(2, 2, 5, 30), {6, 3, Qt::green, Qt::blue, 5, 7});
  EXPECT_EQ(out.height(), 0);
  // The brush takes the colour that was under the corner.
  EXPECT_EQ(p.brush().color(), QColor(Qt::white));
  p.end();
  // Every one of the 1600 pixels is still white, so neither a frame nor a fill was painted.
  EXPECT_EQ(CountColor(img, img.rect(), Qt::white), 40 * 40);
}

TEST(DrawUtils, PercentGaugeFillsFromTheBottomAndRefusesOutOfRange) {
  LoadTestFont();
  QImage img = WhiteImage(60, 60);
  QPainter p(&img);
  // The font is set before drawing so the next check can show the gauge restores it.
  const QFont before = ArialFont(11, true);
  p.setFont(before);
  const QColor navy = BgrColor(clNavyBgr);
  DrawPercentGauge(p, QRect(10, 10, 30, 42), 50, navy);
  EXPECT_EQ(p.font(), before);
  // Both -1 and 101 must throw EInternalError with id KJN64; the call with 50 above did not throw.
  for (int bad : {-1, 101}) {
    try {
      DrawPercentGauge(p, QRect(10, 10, 30, 42), bad, navy);
      // Reached only when the call did not throw.
      ADD_FAILURE() << bad;
    } catch (const EInternalError& e) {
      EXPECT_EQ(e.Id, "KJN64");
      EXPECT_STREQ(e.what(), "Internal Error with ID: KJN64 and message: Wrong percent number!");
    }
  }
  p.end();
  // clNavyBgr turns into RGB (0, 0, 128) through BgrColor.
  EXPECT_EQ(navy, QColor(0, 0, 128));
  EXPECT_EQ(img.pixelColor(10, 10), navy);  // frame
  EXPECT_EQ(img.pixelColor(39, 51), navy);  // frame, far corner
  // Lightening by 100 adds 100 to each channel: (0, 0, 128) becomes (100, 100, 228).
  const QColor light = LightenColor(navy, 100);
  EXPECT_EQ(light, QColor(100, 100, 228));
  EXPECT_EQ(img.pixelColor(12, 49), light);  // the lower half is filled
  EXPECT_EQ(img.pixelColor(12, 13), QColor(Qt::white));
  // The frame takes rows 10 and 51, which leaves 40 inner rows from 11 to 50. Half of them is 20
  // lit pixels in the inner left column.
  EXPECT_EQ(CountColor(img, QRect(11, 11, 1, 40), light), 20);
}

TEST(DrawUtils, ColourRectangleAndPictureHelpers) {
  // Each channel is clamped to 0..255: 250 + 10 stops at 255, and 5 - 10 stops at 0.
  EXPECT_EQ(LightenColor(QColor(250, 5, 128), 10), QColor(255, 15, 138));
  EXPECT_EQ(LightenColor(QColor(250, 5, 128), -10), QColor(240, 0, 118));
  // The lowest byte of a BGR value is the blue channel of that order and ends up as red, so
  // 0x0000FF gives pure red.
  EXPECT_EQ(BgrColor(0x0000FF), QColor(255, 0, 0));
  // Only the size is scaled and the top-left stays put: width 10 becomes 15, and height 3 becomes
  // 4.5, which comes out as 5.
  EXPECT_EQ(ScaleRect(QRect(5, 6, 10, 3), 1.5), QRect(5, 6, 15, 5));

  // The top-left pixel's colour is left out of a transparent picture.
  QImage pic(4, 3, QImage::Format_RGB32);
  // Magenta fills the top-left pixel, so magenta is the colour left out. The single black pixel at
  // (2, 1) shows where the picture lands.
  pic.fill(Qt::magenta);
  pic.setPixelColor(2, 1, Qt::black);
  QImage img = WhiteImage(20, 20);
  QPainter p(&img);
  // Drawn at (5, 6), the black pixel lands at (7, 7), which is checked below.
  EXPECT_EQ(DrawTransparentPicture(p, 5, 6, QPixmap::fromImage(pic)), QRect(5, 6, 4, 3));
  // The picture is 3 high in a rectangle 9 high starting at y 10, so its top is 10 + (9 - 3) / 2 =
  // 13. It starts 1 from the left, so the black pixel lands at (3, 14).
  EXPECT_EQ(DrawPictureVCentered(p, QRect(0, 10, 20, 9), 1, QPixmap::fromImage(pic)), QRect(1, 13, 4, 3));
  // An empty picture list draws nothing and returns a zero-width rectangle.
  EXPECT_EQ(DrawListPicture(p, QRect(0, 0, 20, 20), 0, {}, 3).width(), 0);
  p.end();
  EXPECT_EQ(CountColor(img, img.rect(), Qt::magenta), 0);
  EXPECT_EQ(img.pixelColor(7, 7), QColor(Qt::black));
  EXPECT_EQ(img.pixelColor(3, 14), QColor(Qt::black));
}

TEST(DrawUtils, TextsArePlacedByTheirMeasuredBox) {
  LoadTestFont();
  QImage img = WhiteImage(200, 100);
  QPainter p(&img);
  p.setFont(ArialFont(16, true));
  // MeasureText takes the font by name, size and boldness, and must give the same box DrawTextAt
  // returns with the painter's matching font.
  const QSize m = MeasureText(QStringLiteral("Brak"), QStringLiteral("Arial"), 16, true);
  EXPECT_EQ(DrawTextAt(p, 3, 4, QStringLiteral("Brak")), QRect(QPoint(3, 4), m));
  const QRect c = DrawTextCentered(p, QRect(0, 0, 200, 100), QStringLiteral("Brak"));
  // The returned box is centred on the rectangle's middle column, x = 100, within one pixel.
  EXPECT_NEAR(c.center().x(), 100, 1);
  // The offset 5 is added to the rectangle's left edge, 10, which gives 15.
  EXPECT_EQ(DrawTextVCentered(p, QRect(10, 0, 100, 100), 5, QStringLiteral("Brak")).left(), 15);
  // The given top, 60, is kept as the text's top while it is centred across the width.
  EXPECT_EQ(DrawTextHCentered(p, QRect(0, 0, 200, 100), 60, QStringLiteral("Brak")).top(), 60);
  p.end();
  // The measured box is taller than the 16-point size, so it holds more than the glyphs' nominal
  // height.
  EXPECT_GT(m.height(), 16);
  // At least one pixel in the measured box was inked by the text.
  EXPECT_LT(CountColor(img, QRect(3, 4, m.width(), m.height()), Qt::white), m.width() * m.height());
}
