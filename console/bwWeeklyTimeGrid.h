// The weekly grid of half hours: 48 columns of half hours under a row of hour
// labels, seven weekday rows beside a column of day names. The parent paints
// rectangles of cells with the paint colour (allowed green, forbidden red) by
// dragging the mouse or with Shift and the arrow keys.
#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

namespace ks::console {

class TbwWeeklyTimeGrid : public QWidget {
public:
  static constexpr int kSlots = 48, kDays = 7, kCols = kSlots + 1, kRows = kDays + 1;
  static const QColor clAllowed;   // $008000
  static const QColor clForbidden; // $0000FF

  explicit TbwWeeklyTimeGrid(QWidget* parent = nullptr);

  // The state every cell gets when this is set.
  QColor DefaultState() const { return defaultState_; }
  void SetDefaultState(const QColor& c);
  int HoursColWidth() const { return hoursColWidth_; }
  void SetHoursColWidth(int w);
  int DaysColWidth() const { return daysColWidth_; }
  void SetDaysColWidth(int w);
  int RowHeight() const { return rowHeight_; }
  void SetRowHeight(int h);
  // On: the grid keeps its own size (AutoSizeExtent) and refuses any other.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool on);
  // 49 x HoursColWidth + DaysColWidth + 3 by RowHeight x 8 + 8.
  QSize AutoSizeExtent() const;

  // Clears the selection and sets the colour that the selection receives.
  void SetPaintColor(const QColor& c);
  QColor PaintColor() const { return paintColor_; }
  void SetAllCells(const QColor& c);
  // slot 0..47, weekday 1..7; outside: an invalid colour / no change.
  QColor GetCell(int slot, int day) const;
  void SetCell(int slot, int day, const QColor& c);
  // Every data cell inside the selection gets the paint colour.
  void ApplySelection();

  // "wtorek 8.30 - 9.00" for column 18, row 2; empty outside the data cells.
  static QString HoverText(int col, int row);
  static QString DayName(int day); // 1..7

  // The selection in cells (column = x, row = y); empty when there is none.
  QRect Selection() const;
  QPoint HoverCell() const { return hover_; }
  QPoint CurrentCell() const { return current_; }
  QRect CellRect(int col, int row) const;
  // The cell under a point; (-1, -1) outside the columns and rows.
  QPoint CellAt(QPoint pos) const;

  // Told the hover text whenever the hover cell changes.
  std::function<void(const QString&)> OnHover;

  QSize sizeHint() const override { return AutoSizeExtent(); }
  QSize minimumSizeHint() const override { return AutoSizeExtent(); }

protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

private:
  static bool IsDataCell(QPoint c) { return c.x() >= 1 && c.x() <= kSlots && c.y() >= 1 && c.y() <= kDays; }
  QPoint ClampToData(QPoint pos) const;
  void SetHover(QPoint cell);
  void UpdateCell(QPoint cell);
  void UpdateSelectionArea(const QRect& before);
  void UpdateDescription();
  void ApplyAutoSize();
  QRect PixelRect(const QRect& cells) const;

  std::array<QColor, kSlots * kDays> cells_;
  QColor defaultState_{Qt::white};
  QColor paintColor_;
  int hoursColWidth_ = 7, daysColWidth_ = 80, rowHeight_ = 24;
  bool autoSize_ = false;
  // The selection runs from anchor_ to current_ while selecting_ is on.
  QPoint anchor_{1, 1}, current_{1, 1};
  bool selecting_ = false;
  bool dragging_ = false;
  bool mouseInside_ = false;
  QPoint hover_{-1, -1};
};

} // namespace ks::console
