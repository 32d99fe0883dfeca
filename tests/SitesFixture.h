// Helpers of the sites list and drawing tests: a fixed font for the drawings,
// images read by pixels.
#pragma once

#include "ConsoleFixture.h"

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QRect>

namespace kstest {

// The drawings ask for Arial; the test gives it the same face on every machine.
inline void LoadTestFont() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char* f : {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
                        "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
                        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                        "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"})
    QFontDatabase::addApplicationFont(QString::fromLatin1(f));
  QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
}

inline QImage WhiteImage(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  return img;
}

inline int CountColor(const QImage& img, const QRect& r, const QColor& c) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (img.rect().contains(x, y) && img.pixelColor(x, y) == c) ++n;
  return n;
}

} // namespace kstest
