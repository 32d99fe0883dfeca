// Small drawing routines shared by the activity drawings and the day calendar:
// pictures and texts placed and centred, block bars, the percent gauge and a few
// colour and rectangle helpers. Everything draws through a QPainter, so the same
// calls paint a widget or a QImage that a test reads pixel by pixel.
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>

namespace ks::console {

// A colour written as $BBGGRR (blue, green, red).
QColor BgrColor(uint32_t bgr);
inline const uint32_t clNavyBgr = 0x800000;
inline const uint32_t clRedBgr = 0x0000FF;

// Arial at a point size (fontconfig answers with a metric-compatible face).
QFont ArialFont(int pointSize, bool bold = false);

// The picture with the colour of its top-left pixel left out, top-left at (x, y);
// the rectangle it covers.
QRect DrawTransparentPicture(QPainter& p, int x, int y, const QPixmap& pic);
// The picture vertically centred in `r`, `left` pixels right of r's left edge.
QRect DrawPictureVCentered(QPainter& p, const QRect& r, int left, const QPixmap& pic);
// Picture `index` of a list, vertically centred as above (nothing for a bad index).
QRect DrawListPicture(QPainter& p, const QRect& r, int left, const QList<QPixmap>& list, int index);

// Texts in the painter's font and pen, transparent; each gives the rectangle of
// the text (its advance width and the font's height).
QRect DrawTextAt(QPainter& p, int x, int y, const QString& text);
QRect DrawTextCentered(QPainter& p, const QRect& r, const QString& text);
QRect DrawTextVCentered(QPainter& p, const QRect& r, int left, const QString& text);
QRect DrawTextHCentered(QPainter& p, const QRect& r, int top, const QString& text);

// A bar of blocks: `Filled` of `Total` blocks filled, `Width` x `Height` pixels
// each, neighbours overlapping by one pixel, wrapped into as many lines as the
// rectangle's width allows.
struct TBlockBar {
  int Total = 0;
  int Filled = 0;
  QColor Fill;
  QColor Frame;
  int Height = 0;
  int Width = 0;
};
// Draws the bar from b's top-left; gives b with its height cut to the lines drawn.
// A rectangle narrower than one block step draws nothing (height 0). The brush
// is set back to the colour the pixel at b's top-left had before.
QRect DrawBlockBar(QPainter& p, const QRect& b, const TBlockBar& bar);

// A gauge of `percent` (0..100, else the internal error KJN64) in `g`: a frame in
// `c`, filled from the bottom in c lightened by 100, the text "N%" in Arial 6
// points centred. The painter's font and brush are kept.
void DrawPercentGauge(QPainter& p, const QRect& g, int percent, const QColor& c);

// Adds `amount` to red, green and blue, each kept within 0..255.
QColor LightenColor(const QColor& c, int amount);
// Width and height times `factor`, rounded; the top-left corner stays.
QRect ScaleRect(const QRect& r, double factor);
// Width and height of a text in a font (name, points, bold/italic).
QSize MeasureText(const QString& text, const QString& fontName, int pointSize, bool bold = false,
                  bool italic = false);
// Height of "Hg" in a font: the line height the drawings lay out by.
int TextHeight(const QFont& f);

} // namespace ks::console
