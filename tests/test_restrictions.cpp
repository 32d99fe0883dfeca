// The child's restrictions offscreen: the picture choice, the weekly grid of
// half hours, the time-limit and port frames and the restrictions dialog.
#include "QtOffscreen.h"

#include "console/udMain.h"
#include "console/umImageSpin.h"

#include <QImage>
#include <QTest>

using namespace ks;
using namespace ks::console;

namespace {

[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_restrictions");

QPixmap solid(QColor c) {
  QPixmap p(52, 52);
  p.fill(c);
  return p;
}

QColor shownColor(const TfraImageSpin& f) { return f.imgChild->pixmap().toImage().pixelColor(10, 10); }

} // namespace

// ---------------------------------------------------------------- picture choice

TEST(ImageSpin, RangeLeavesOutTheAddPictureAndEachStepShowsItsPicture) {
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
  f.SetImageIndex(9);
  EXPECT_EQ(f.ImageIndex(), 2);
  f.Reset();
  EXPECT_EQ(f.ImageIndex(), 0);
  EXPECT_EQ(shownColor(f), QColor(Qt::red));
}

TEST(ImageSpin, ConsolePicturesWithoutTheLast) {
  InitResources();
  QList<QPixmap> pics;
  for (int i = 0; i < 5; ++i) pics << QPixmap(QStringLiteral(":/console/ilChildren_%1.png").arg(i));
  TfraImageSpin f(nullptr, pics);
  EXPECT_EQ(f.Maximum(), 3);
  EXPECT_EQ(f.imgChild->pixmap().size(), QSize(52, 52));
  EXPECT_FALSE(f.udImage->accessibleName().isEmpty());
}
