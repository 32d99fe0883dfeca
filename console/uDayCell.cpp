/*
 * Builds the calendar pictures once in code and paints one day row by placing each part relative
 * to the one before: the cell, the calendar picture, the day number, the month and weekday text,
 * the review mark, then the time and pages bars. PaintDayCell accepts any picture set, so a set
 * with missing pictures still lays out the cell using fixed fallback sizes. The painter's state is
 * saved on entry and restored on both exits, including when the time-bar rule throws.
 */
#include "console/uDayCell.h"

#include "Common/TimeUtilities.h"
#include "console/uDrawUtils.h"

#include <QBitmap>
#include <QFontMetrics>
#include <QPainterPath>

namespace ks::console {

namespace {

// Each picture's background is filled with this colour. DrawTransparentPicture leaves out the
// colour of the top-left pixel, so the fill must reach (0,0).
const QColor kKey(255, 0, 255); // the transparent colour of the pictures

// Kind 0 gets a grey head on a dimmer page, kind 2 a red head, and any other kind a blue head.
// Each is drawn as an outlined page with a header strip and two rings above it.
QPixmap CalendarPicture(int kind) {
  QPixmap pm(34, 32);
  pm.fill(kKey);
  QPainter p(&pm);
  const QColor head = kind == 0 ? QColor(150, 150, 150) : kind == 2 ? QColor(200, 40, 40) : QColor(40, 90, 180);
  const QColor page = kind == 0 ? QColor(225, 225, 225) : QColor(255, 255, 255);
  p.setPen(QColor(90, 90, 90));
  p.setBrush(page);
  p.drawRect(2, 3, 29, 27);
  p.fillRect(3, 4, 28, 7, head);
  p.fillRect(8, 1, 3, 6, QColor(60, 60, 60));
  p.fillRect(23, 1, 3, 6, QColor(60, 60, 60));
  return pm;
}

// Antialiasing is off so that edges take exact colours. A blend of the mark with the key colour
// would not match the key and would stay visible after the transparency pass.
QPixmap MarkPicture(bool warning) {
  QPixmap pm(16, 16);
  pm.fill(kKey);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing, false);
  if (warning) {
    QPainterPath tri;
    tri.moveTo(8, 1);
    tri.lineTo(15, 14);
    tri.lineTo(1, 14);
    tri.closeSubpath();
    p.fillPath(tri, QColor(250, 200, 0));
    p.setPen(QColor(120, 80, 0));
    p.drawPath(tri);
    p.fillRect(7, 5, 2, 5, Qt::black);
    p.fillRect(7, 11, 2, 2, Qt::black);
  } else {
    p.setPen(QPen(QColor(0, 140, 0), 3));
    p.drawLine(2, 8, 6, 12);
    p.drawLine(6, 12, 14, 3);
  }
  return pm;
}

} // namespace

const TDayCellPictures& DayCellPictures() {
  // The static local is built on the first call and then shared for the run. The indexes 0..2
  // match the picture choice in PaintDayCell.
  static const TDayCellPictures pics = [] {
    TDayCellPictures t;
    for (int i = 0; i < 3; ++i) t.Calendar.append(CalendarPicture(i));
    t.Warning = MarkPicture(true);
    t.Check = MarkPicture(false);
    return t;
  }();
  return pics;
}

TDayCellLayout PaintDayCell(QPainter& p, const QRect& cell, const TDayRow& row, bool selected, const TKsUser* child,
                            TTimeBarRule& rule, const TDayCellStyle& style, const TDayCellPictures& pictures) {
  TDayCellLayout lay;
  const TDayInfo di = DayInfo(row.Date);
  p.save();
  // 1. The cell.
  p.fillRect(cell, selected ? style.Selected : style.Normal);
  // 2. The calendar picture, 3 pixels from the left, centred vertically.
  const int pic = row.SitesCount == 0 ? 0 : di.IsWeekend ? 2 : 1;
  // For a missing index, value() gives a null pixmap. The size then falls back to 34x32 and
  // nothing is drawn, but the layout still holds; for example, a cell 40 high puts the picture 4
  // pixels from its top.
  const QPixmap& cal = pictures.Calendar.value(pic);
  const QSize cs = cal.isNull() ? QSize(34, 32) : cal.size();
  lay.Picture = QRect(QPoint(cell.left() + 3, cell.top() + (cell.height() - cs.height()) / 2), cs);
  DrawTransparentPicture(p, lay.Picture.left(), lay.Picture.top(), cal);
  // 3. The day of month on it.
  QFont big(style.FontFamily);
  big.setPointSize(11);
  big.setBold(true);
  p.setFont(big);
  p.setPen(row.SitesCount == 0 ? QColor(Qt::gray) : di.IsWeekend ? QColor(128, 0, 0) : QColor(Qt::black));
  p.drawText(lay.Picture, Qt::AlignCenter, QString::number(di.Day));
  // 4. Month and weekday beside it.
  QFont small(style.FontFamily);
  small.setPointSize(8);
  p.setFont(small);
  p.setPen(Qt::black);
  const QString text = QString::fromStdString(di.MonthName + ", " + di.WeekdayName);
  const QFontMetrics fm(small);
  // right() is the last pixel inside the picture, so right()+1+5 leaves a 5-pixel gap. The box is
  // as wide as the text's advance.
  lay.Text = QRect(QPoint(lay.Picture.right() + 1 + 5, cell.top() + 2), QSize(fm.horizontalAdvance(text), fm.height()));
  p.drawText(lay.Text, Qt::AlignLeft | Qt::AlignTop, text);
  // 5. The review mark at the right.
  const QPixmap& mark = row.Warning == 2 ? pictures.Check : pictures.Warning;
  const QSize ms = mark.isNull() ? QSize(16, 16) : mark.size();
  // The mark's rectangle is always laid out, 4 pixels in from the right edge and 2 below the text,
  // so the bar area stays the same whether or not a mark is drawn. Only Warning 1 or 2 is painted:
  // 2 gives the check and 1 the warning.
  lay.Mark = QRect(QPoint(cell.right() + 1 - 4 - ms.width(), lay.Text.bottom() + 1 + 2), ms);
  if (row.Warning == 1 || row.Warning == 2) DrawTransparentPicture(p, lay.Mark.left(), lay.Mark.top(), mark);
  // 6. The time bar (a damaged limit stops the painting here, once a run).
  const bool limits = child && child->TimeLimitEnabled();
  // Without a child, limits are off and the limit is 0, so the rule decides the total on its own.
  const int limit = child ? child->DailyLimit(di.Weekday) : 0;
  QRect area(QPoint(lay.Text.left(), lay.Text.bottom() + 1 + 2), QPoint(lay.Mark.left() - 2 - 1, cell.bottom() - 2));
  try {
    lay.Time = rule.TimeBar(row.OnlineTime, limits, limit);
  } catch (...) {
    p.restore();
    throw;
  }
  // The blocks are 6 high and 4 wide (Height, then Width), so neighbouring blocks step 3 pixels
  // across and 5 down.
  lay.TimeBar = DrawBlockBar(p, area, {lay.Time.Total, lay.Time.Filled, BgrColor(0x0000FF), BgrColor(0x000080), 6, 4});
  // 7. The pages bar 3 pixels lower.
  lay.Pages.Total = lay.Pages.Filled = PagesBlocks(row.SitesCount);
  // The pages bar starts 3 pixels below the height that the time bar reported.
  QRect pages(QPoint(area.left(), lay.TimeBar.top() + lay.TimeBar.height() + 3), area.bottomRight());
  lay.PagesBar = DrawBlockBar(p, pages, {lay.Pages.Total, lay.Pages.Filled, BgrColor(0xFF0000), BgrColor(0x800000), 6, 4});
  p.restore();
  return lay;
}

} // namespace ks::console
