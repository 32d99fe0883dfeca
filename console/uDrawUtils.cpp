/*
 * Drawing helpers that all work through a QPainter. The text helpers compute a position and call
 * DrawTextAt, which measures with the painter's current font. The picture helpers end in
 * DrawTransparentPicture. DrawBlockBar and DrawPercentGauge draw their frames with a local
 * fill-based frame routine.
 */
#include "console/uDrawUtils.h"

#include "Common/KsError.h"

#include <QFontMetrics>
#include <QImage>

#include <algorithm>
#include <cmath>

namespace ks::console {

// The low byte is red, so 0x0000FF gives pure red and 0x800000 a dark blue.
QColor BgrColor(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

QFont ArialFont(int pointSize, bool bold) {
  QFont f(QStringLiteral("Arial"));
  f.setPointSize(pointSize);
  f.setBold(bold);
  return f;
}

// The key is the top-left pixel after conversion to ARGB32. Only pixels equal to it in all four
// channels become fully transparent. A null picture draws nothing and gives a zero-sized rectangle
// at (x, y).
QRect DrawTransparentPicture(QPainter& p, int x, int y, const QPixmap& pic) {
  if (pic.isNull()) return QRect(x, y, 0, 0);
  QImage img = pic.toImage().convertToFormat(QImage::Format_ARGB32);
  const QRgb key = img.pixel(0, 0);
  for (int row = 0; row < img.height(); ++row) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(row));
    for (int col = 0; col < img.width(); ++col)
      if (line[col] == key) line[col] = 0;
  }
  p.drawImage(x, y, img);
  return QRect(x, y, img.width(), img.height());
}

QRect DrawPictureVCentered(QPainter& p, const QRect& r, int left, const QPixmap& pic) {
  // For example, r 40 high with a 16-pixel picture puts it 12 pixels below r's top.
  return DrawTransparentPicture(p, r.left() + left, r.top() + (r.height() - pic.height()) / 2, pic);
}

QRect DrawListPicture(QPainter& p, const QRect& r, int left, const QList<QPixmap>& list, int index) {
  // A bad index gives a zero-sized rectangle where the picture would have started.
  if (index < 0 || index >= list.size()) return QRect(r.left() + left, r.top(), 0, 0);
  return DrawPictureVCentered(p, r, left, list[index]);
}

QRect DrawTextAt(QPainter& p, int x, int y, const QString& text) {
  const QFontMetrics fm = p.fontMetrics();
  const QRect box(x, y, fm.horizontalAdvance(text), fm.height());
  // y is the top of the box, but drawText takes a baseline, hence the ascent.
  p.drawText(x, y + fm.ascent(), text);
  return box;
}

QRect DrawTextCentered(QPainter& p, const QRect& r, const QString& text) {
  const QFontMetrics fm = p.fontMetrics();
  return DrawTextAt(p, r.left() + (r.width() - fm.horizontalAdvance(text)) / 2, r.top() + (r.height() - fm.height()) / 2,
                    text);
}

QRect DrawTextVCentered(QPainter& p, const QRect& r, int left, const QString& text) {
  return DrawTextAt(p, r.left() + left, r.top() + (r.height() - p.fontMetrics().height()) / 2, text);
}

QRect DrawTextHCentered(QPainter& p, const QRect& r, int top, const QString& text) {
  return DrawTextAt(p, r.left() + (r.width() - p.fontMetrics().horizontalAdvance(text)) / 2, top, text);
}

namespace {

// A one-pixel frame inside `r`, as a frame rectangle of the old canvas.
void FrameRect(QPainter& p, const QRect& r, const QColor& c) {
  // fillRect is used instead of drawRect, so the painter's pen width and style don't change the
  // frame. QRect::bottom() and right() are the last pixels inside r.
  if (r.width() <= 0 || r.height() <= 0) return;
  p.fillRect(QRect(r.left(), r.top(), r.width(), 1), c);
  p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), c);
  p.fillRect(QRect(r.left(), r.top(), 1, r.height()), c);
  p.fillRect(QRect(r.right(), r.top(), 1, r.height()), c);
}

} // namespace

QRect DrawBlockBar(QPainter& p, const QRect& b, const TBlockBar& bar) {
  // The colour under the bar's corner, read before anything is drawn there.
  QColor under = p.brush().color();
  // The colour can be read only when the painter targets a QImage; on other devices the brush's
  // own colour is kept.
  if (auto* img = dynamic_cast<QImage*>(p.device()); img && img->rect().contains(b.topLeft()))
    under = img->pixelColor(b.topLeft());
  // The step is one less than the block size so neighbours share their frame pixel. For example,
  // Width 4 on a 40-wide rectangle gives a step of 3 and 13 blocks per line.
  const int stepX = bar.Width - 1, stepY = bar.Height - 1;
  const int perLine = stepX > 0 ? b.width() / stepX : 0;
  QRect out = b;
  out.setHeight(0);
  // A zero-width block, a too-narrow rectangle or Height 0 draws nothing, but the brush is still
  // reset.
  if (perLine < 1 || stepY < 0) {
    p.setBrush(under);
    return out;
  }
  const int filled = std::max(0, bar.Filled);
  // A negative Filled counts as 0, and a Filled above Total lengthens the bar to Filled blocks.
  // For example, 20 blocks at 13 per line make 2 lines, and with Height 6 the reported height is
  // 2*5 = 10.
  const int count = filled >= bar.Total ? filled : bar.Total;
  const int lines = (count + perLine - 1) / perLine;
  for (int k = 0; k < count; ++k) {
    const QRect block(b.left() + (k % perLine) * stepX, b.top() + (k / perLine) * stepY, bar.Width, bar.Height);
    if (k < filled) p.fillRect(block, bar.Fill);
    FrameRect(p, block, bar.Frame);
  }
  out.setHeight(lines * stepY);
  // The brush is set to the colour read before drawing, not to the brush the caller had.
  p.setBrush(under);
  return out;
}

void DrawPercentGauge(QPainter& p, const QRect& g, int percent, const QColor& c) {
  // The error is thrown before anything is drawn or saved.
  if (percent < 0 || percent > 100) throw EInternalError("KJN64", "Wrong percent number!");
  const QFont oldFont = p.font();
  const QBrush oldBrush = p.brush();
  const QPen oldPen = p.pen();
  FrameRect(p, g, c);
  const int inner = g.height() - 2;
  // The fill height is the share of the height inside the frame. For example, 50% of a 22-high
  // gauge has an inner height of 20 and fills 10 pixels up from the bottom.
  const int h = static_cast<int>(std::nearbyint(percent * inner / 100.0));
  if (h > 0 && g.width() > 2) p.fillRect(QRect(g.left() + 1, g.top() + 1 + inner - h, g.width() - 2, h), LightenColor(c, 100));
  p.setFont(ArialFont(6));
  p.setPen(c);
  DrawTextCentered(p, g, QString::number(percent) + QLatin1Char('%'));
  p.setFont(oldFont);
  p.setBrush(oldBrush);
  p.setPen(oldPen);
}

QColor LightenColor(const QColor& c, int amount) {
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  // The result is a new opaque colour, so c's alpha is not carried over.
  return QColor(clamp(c.red() + amount), clamp(c.green() + amount), clamp(c.blue() + amount));
}

QRect ScaleRect(const QRect& r, double factor) {
  // lround rounds halves away from zero: a width of 5 at factor 1.5 becomes 8.
  return QRect(r.left(), r.top(), static_cast<int>(std::lround(r.width() * factor)),
               static_cast<int>(std::lround(r.height() * factor)));
}

// The font is built here, so measuring does not touch any painter's state.
QSize MeasureText(const QString& text, const QString& fontName, int pointSize, bool bold, bool italic) {
  QFont f(fontName);
  f.setPointSize(pointSize);
  f.setBold(bold);
  f.setItalic(italic);
  const QFontMetrics fm(f);
  return QSize(fm.horizontalAdvance(text), fm.height());
}

int TextHeight(const QFont& f) { return QFontMetrics(f).height(); }

} // namespace ks::console
