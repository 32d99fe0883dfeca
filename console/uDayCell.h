// One day of the week calendar on a child's tab: the calendar picture with the
// day of month, the month and weekday, the review mark and the two block bars
// (time online, pages). Painted into any QPainter, so tests read the pixels of a
// QImage.
#pragma once

#include "console/uChildTabsLogic.h"

#include <QColor>
#include <QList>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QString>

namespace ks::console {

struct TDayCellPictures {
  QList<QPixmap> Calendar; // 34x32: 0 no pages, 1 a weekday, 2 a weekend day
  QPixmap Warning, Check;  // the review marks
};
// The pictures drawn by the program (top-left pixel: the transparent colour).
const TDayCellPictures& DayCellPictures();

struct TDayCellStyle {
  QColor Normal, Selected;
  QString FontFamily = QStringLiteral("Arial");
};

// Where a painted cell put its parts (for the tests and the accessible texts).
struct TDayCellLayout {
  QRect Picture, Text, Mark, TimeBar, PagesBar;
  TBarBlocks Time, Pages;
};

// Paints one day row; the time bar's total follows the child's daily limit of
// that weekday when its time limits are on. EInternalError EKJ219 leaves the
// cell half painted (the rule raises it once a run).
TDayCellLayout PaintDayCell(QPainter& p, const QRect& cell, const TDayRow& row, bool selected, const TKsUser* child,
                            TTimeBarRule& rule, const TDayCellStyle& style,
                            const TDayCellPictures& pictures = DayCellPictures());

} // namespace ks::console
