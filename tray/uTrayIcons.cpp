#include "tray/uTrayIcons.h"

#include <QPainter>
#include <QPainterPath>

namespace ks {

namespace {

// A kestrel's wing over a shield: the home set green, the other blue; a
// parent's icon carries a gold crown mark.
QPixmap drawIcon(int set, int index, int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  QColor base = set == 0 ? QColor(0x2e, 0x8b, 0x57) : QColor(0x1f, 0x5f, 0xbf);
  QPainterPath shield;
  shield.moveTo(16, 2);
  shield.lineTo(29, 7);
  shield.cubicTo(29, 20, 23, 27, 16, 30);
  shield.cubicTo(9, 27, 3, 20, 3, 7);
  shield.closeSubpath();
  p.setPen(QPen(base.darker(150), 1.5));
  p.setBrush(base);
  p.drawPath(shield);
  QPainterPath wing;
  wing.moveTo(7, 18);
  wing.cubicTo(12, 9, 20, 8, 26, 10);
  wing.cubicTo(20, 13, 16, 17, 15, 23);
  wing.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(wing);
  if (index == 1) {
    p.setBrush(QColor(0xf2, 0xb7, 0x05));
    p.setPen(QPen(QColor(0x8a, 0x66, 0x00), 1));
    QPolygonF crown({{19, 24}, {20.5, 18.5}, {23.5, 22}, {26, 17}, {28.5, 22}, {31, 18.5}, {31, 24}});
    p.drawPolygon(crown);
  }
  return pm;
}

} // namespace

QIcon TrayIcon(int set, int index) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(drawIcon(set, index, size));
  return icon;
}

QPixmap TrayLogo(int set) {
  QPixmap pm(96, 96);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.drawPixmap(8, 4, drawIcon(set, 0, 80));
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(13);
  p.setFont(f);
  p.setPen(set == 0 ? QColor(0x2e, 0x8b, 0x57) : QColor(0x1f, 0x5f, 0xbf));
  p.drawText(QRect(0, 80, 96, 16), Qt::AlignCenter, "Kestrin");
  return pm;
}

} // namespace ks
