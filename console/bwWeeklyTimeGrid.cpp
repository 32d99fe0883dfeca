/*
 * Shows and edits a week of half-hour cells, whose colours are kept in cells_ at index (day - 1) *
 * 48 + slot. In grid coordinates, column 0 holds the day names and row 0 the hour labels. Data
 * cells are columns 1..48 and rows 1..7, so slot equals column minus 1. Mouse drags and Shift with
 * the arrow keys set anchor_ and current_ to form a selection, which paintEvent draws in the paint
 * colour and ApplySelection writes into cells_. Each change repaints only the affected pixel
 * rectangles and refreshes the accessible description of the current cell.
 */
#include "console/bwWeeklyTimeGrid.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace ks::console {

const QColor TbwWeeklyTimeGrid::clAllowed = QColor(0, 128, 0);
const QColor TbwWeeklyTimeGrid::clForbidden = QColor(255, 0, 0);

namespace {
const QColor kLineGrey(128, 128, 128);
const char* const kDayNames[] = {"poniedz.", "wtorek", "środa", "czwartek", "piątek", "sobota", "niedziela"};
} // namespace

// The paint colour starts as the forbidden red. The cells start with defaultState_, which is
// already white when the body runs.
TbwWeeklyTimeGrid::TbwWeeklyTimeGrid(QWidget* parent) : QWidget(parent), paintColor_(clForbidden) {
  setObjectName(QStringLiteral("bwWeeklyTimeGrid"));
  cells_.fill(defaultState_);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // paintEvent fills the whole rectangle first, so Qt need not clear the background.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("Godziny dostępu do Internetu"));
  UpdateDescription();
}

// Setting the default also overwrites every cell with it.
void TbwWeeklyTimeGrid::SetDefaultState(const QColor& c) {
  defaultState_ = c;
  SetAllCells(c);
}

void TbwWeeklyTimeGrid::SetHoursColWidth(int w) {
  // The widths and height are at least 1, so the divisions in CellAt and ClampToData never divide
  // by zero.
  hoursColWidth_ = std::max(1, w);
  ApplyAutoSize();
}
void TbwWeeklyTimeGrid::SetDaysColWidth(int w) {
  daysColWidth_ = std::max(1, w);
  ApplyAutoSize();
}
void TbwWeeklyTimeGrid::SetRowHeight(int h) {
  rowHeight_ = std::max(1, h);
  ApplyAutoSize();
}
void TbwWeeklyTimeGrid::SetAutoSize(bool on) {
  autoSize_ = on;
  ApplyAutoSize();
}

QSize TbwWeeklyTimeGrid::AutoSizeExtent() const {
  // With the default sizes this is 49 * 7 + 80 + 3 = 426 px wide and 24 * 8 + 8 = 200 px high.
  return {kCols * hoursColWidth_ + daysColWidth_ + 3, rowHeight_ * kRows + 8};
}

void TbwWeeklyTimeGrid::ApplyAutoSize() {
  if (autoSize_)
    setFixedSize(AutoSizeExtent());
  else {
    // Turning auto size off lifts the fixed size that was set while it was on.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  updateGeometry();
  update();
}

void TbwWeeklyTimeGrid::SetPaintColor(const QColor& c) {
  // A pending selection is dropped rather than shown in the new colour. anchor_ moves to current_,
  // so a later Shift selection starts at the current cell.
  if (selecting_) {
    selecting_ = false;
    update();
  }
  anchor_ = current_;
  paintColor_ = c;
}

void TbwWeeklyTimeGrid::SetAllCells(const QColor& c) {
  cells_.fill(c);
  update();
  UpdateDescription();
}

QColor TbwWeeklyTimeGrid::GetCell(int slot, int day) const {
  // slot is 0-based and day is 1-based. Anything outside gives an invalid QColor.
  if (slot < 0 || slot >= kSlots || day < 1 || day > kDays) return {};
  return cells_[size_t((day - 1) * kSlots + slot)];
}

void TbwWeeklyTimeGrid::SetCell(int slot, int day, const QColor& c) {
  if (slot < 0 || slot >= kSlots || day < 1 || day > kDays) return;
  cells_[size_t((day - 1) * kSlots + slot)] = c;
  // Column is slot + 1 because column 0 holds the day names.
  UpdateCell({slot + 1, day});
  UpdateDescription();
}

QRect TbwWeeklyTimeGrid::Selection() const {
  if (!selecting_) return {};
  return QRect(anchor_, current_).normalized();
}

void TbwWeeklyTimeGrid::ApplySelection() {
  QRect sel = Selection();
  if (sel.isEmpty()) return;
  for (int r = sel.top(); r <= sel.bottom(); ++r)
    for (int c = std::max(1, sel.left()); c <= sel.right(); ++c)
      if (IsDataCell({c, r})) cells_[size_t((r - 1) * kSlots + (c - 1))] = paintColor_;
  update(PixelRect(sel));
  UpdateDescription();
}

QString TbwWeeklyTimeGrid::DayName(int day) {
  if (day < 1 || day > kDays) return {};
  return QString::fromUtf8(kDayNames[day - 1]);
}

QString TbwWeeklyTimeGrid::HoverText(int col, int row) {
  if (row < 1 || row > kDays || col < 1 || col > kCols) return {};
  // Odd columns are the first half of hour n, even columns the second. Column 18 gives n = 8 and
  // "8.30 - 9.00"; column 17 gives "8.00 - 8.30".
  const int n = (col - 1) / 2;
  if (col % 2 == 1) return QStringLiteral("%1 %2.00 - %2.30").arg(DayName(row)).arg(n);
  return QStringLiteral("%1 %2.30 - %3.00").arg(DayName(row)).arg(n).arg(col / 2);
}

QRect TbwWeeklyTimeGrid::CellRect(int col, int row) const {
  // Data columns start after the name column. With the defaults, column 1 is at x = 80 and column
  // 48 at 80 + 47 * 7 = 409.
  int x = col == 0 ? 0 : daysColWidth_ + (col - 1) * hoursColWidth_;
  int w = col == 0 ? daysColWidth_ : hoursColWidth_;
  return {x, row * rowHeight_, w, rowHeight_};
}

QRect TbwWeeklyTimeGrid::PixelRect(const QRect& cells) const {
  // The union of the two corner cells covers every cell between them.
  return CellRect(cells.left(), cells.top()).united(CellRect(cells.right(), cells.bottom()));
}

QPoint TbwWeeklyTimeGrid::CellAt(QPoint pos) const {
  if (pos.x() < 0 || pos.y() < 0) return {-1, -1};
  int row = pos.y() / rowHeight_;
  // With the defaults, x = 100 gives 1 + (100 - 80) / 7 = 3.
  int col = pos.x() < daysColWidth_ ? 0 : 1 + (pos.x() - daysColWidth_) / hoursColWidth_;
  if (row >= kRows || col >= kCols) return {-1, -1};
  return {col, row};
}

QPoint TbwWeeklyTimeGrid::ClampToData(QPoint pos) const {
  // Points outside the widget snap to the nearest data cell, so dragging past an edge keeps the
  // selection at that edge.
  int row = std::clamp(pos.y() < 0 ? 1 : pos.y() / rowHeight_, 1, kDays);
  int col = pos.x() < daysColWidth_ ? 1 : 1 + (pos.x() - daysColWidth_) / hoursColWidth_;
  return {std::clamp(col, 1, kSlots), row};
}

void TbwWeeklyTimeGrid::UpdateCell(QPoint cell) {
  // The (-1, -1) cell outside the grid queues no repaint.
  if (cell.x() >= 0 && cell.y() >= 0) update(CellRect(cell.x(), cell.y()));
}

void TbwWeeklyTimeGrid::UpdateSelectionArea(const QRect& before) {
  // Both the old and the new selection are repainted, so cells that leave a shrinking selection
  // get their own colour back.
  if (!before.isEmpty()) update(PixelRect(before));
  QRect now = Selection();
  if (!now.isEmpty()) update(PixelRect(now));
}

void TbwWeeklyTimeGrid::SetHover(QPoint cell) {
  UpdateCell(hover_);
  hover_ = cell;
  UpdateCell(hover_);
  // OnHover receives empty text when the cell lies outside the data cells.
  if (OnHover) OnHover(HoverText(cell.x(), cell.y()));
}

void TbwWeeklyTimeGrid::UpdateDescription() {
  QString text = HoverText(current_.x(), current_.y());
  // Only an exact match with clAllowed counts as allowed. The default white and any other colour
  // are described as forbidden.
  bool allowed = GetCell(current_.x() - 1, current_.y()) == clAllowed;
  setAccessibleDescription(text + QStringLiteral(": ") +
                           (allowed ? QStringLiteral("dozwolony") : QStringLiteral("zabroniony")));
}

// ---------------------------------------------------------------- drawing

void TbwWeeklyTimeGrid::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  p.setFont(font());
  const QRect sel = Selection();
  const bool showFrame = mouseInside_ || hasFocus();

  // Row 0: the odd hours over spans of four columns, a square on each even hour.
  for (int col = 1; col <= 45; col += 4) {
    QRect span = CellRect(col, 0).united(CellRect(col + 3, 0));
    p.setPen(Qt::black);
    p.drawText(span, Qt::AlignCenter, QString::number(col / 2 + 1));
    // The last span gets no square on its right edge.
    if (col < 44) {
      int cx = span.right() + 1, cy = span.center().y();
      p.fillRect(QRect(cx - 2, cy - 2, 4, 4), Qt::black);
    }
  }
  // Column 0: the day names.
  for (int r = 1; r <= kDays; ++r) {
    QRect cell = CellRect(0, r);
    p.setPen(Qt::black);
    p.drawText(cell.adjusted(5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, DayName(r));
  }
  // The half hours.
  const QPen black(Qt::black, 0), grey(kLineGrey, 0), dotted(kLineGrey, 0, Qt::DotLine);
  for (int r = 1; r <= kDays; ++r)
    for (int c = 1; c <= kSlots; ++c) {
      QRect cell = CellRect(c, r);
      bool inSel = !sel.isEmpty() && sel.contains(c, r);
      p.fillRect(cell, inSel ? paintColor_ : cells_[size_t((r - 1) * kSlots + (c - 1))]);
      // Odd columns begin a whole hour and get a solid line. Half-hour boundaries are dotted.
      p.setPen(c % 2 == 1 ? black : dotted);
      p.drawLine(cell.left(), cell.top(), cell.left(), cell.bottom());
      if (r == 1) {
        p.setPen(black);
        p.drawLine(cell.left(), cell.top(), cell.right(), cell.top());
      }
      if (c == kSlots) {
        p.setPen(black);
        p.drawLine(cell.right(), cell.top(), cell.right(), cell.bottom());
      }
      p.setPen(r == kDays ? black : grey);
      p.drawLine(cell.left(), cell.bottom(), cell.right(), cell.bottom());
    }
  // The hover frame shows only while the mouse is inside or the grid has focus.
  if (showFrame && IsDataCell(hover_)) {
    p.setPen(black);
    p.setBrush(Qt::NoBrush);
    p.drawRect(CellRect(hover_.x(), hover_.y()).adjusted(0, 0, -1, -1));
  }
}

// ---------------------------------------------------------------- mouse and keys

void TbwWeeklyTimeGrid::mousePressEvent(QMouseEvent* e) {
  // Any button press takes focus, but only a left press on a data cell starts a selection.
  setFocus(Qt::MouseFocusReason);
  QPoint cell = CellAt(e->position().toPoint());
  if (e->button() != Qt::LeftButton || !IsDataCell(cell)) return;
  QRect before = Selection();
  // The anchor and the current cell coincide, so the selection starts as this single cell.
  anchor_ = current_ = cell;
  selecting_ = dragging_ = true;
  UpdateSelectionArea(before);
  UpdateDescription();
}

void TbwWeeklyTimeGrid::mouseMoveEvent(QMouseEvent* e) {
  // The selection is written as it stood before this move, so cells passed during a drag receive
  // the paint colour.
  ApplySelection();
  const QPoint pos = e->position().toPoint();
  QPoint cell = CellAt(pos);
  // Moves within the same cell return here, so the selection and hover change only when the cell
  // changes.
  if (cell == hover_ && mouseInside_) return;
  mouseInside_ = true;
  SetHover(cell);
  if (dragging_ && (e->buttons() & Qt::LeftButton)) {
    QRect before = Selection();
    current_ = ClampToData(pos);
    UpdateSelectionArea(before);
    UpdateDescription();
  }
}

void TbwWeeklyTimeGrid::mouseReleaseEvent(QMouseEvent* e) {
  // selecting_ stays on after release, so the selection remains until the next press, a plain
  // arrow key or SetPaintColor.
  if (dragging_ && e->button() == Qt::LeftButton) {
    current_ = ClampToData(e->position().toPoint());
    dragging_ = false;
  }
  ApplySelection();
}

void TbwWeeklyTimeGrid::keyPressEvent(QKeyEvent* e) {
  QPoint next = current_;
  switch (e->key()) {
  case Qt::Key_Left: next.rx() -= 1; break;
  case Qt::Key_Right: next.rx() += 1; break;
  case Qt::Key_Up: next.ry() -= 1; break;
  case Qt::Key_Down: next.ry() += 1; break;
  case Qt::Key_Home: next.rx() = 1; break;
  case Qt::Key_End: next.rx() = kSlots; break;
  default: QWidget::keyPressEvent(e); return;
  }
  // Clamping keeps the keyboard cell inside the data area. For example, Left on column 1 stays on
  // column 1.
  next = {std::clamp(next.x(), 1, kSlots), std::clamp(next.y(), 1, kDays)};
  QRect before = Selection();
  if (e->modifiers() & Qt::ShiftModifier) {
    // The first Shift move anchors the selection at the cell the keyboard was on before the move.
    if (!selecting_) anchor_ = current_;
    selecting_ = true;
  } else {
    // A plain move only moves the current cell: nothing is painted until Shift.
    selecting_ = false;
    // A plain move puts the anchor on the new cell, so the next Shift move starts there.
    anchor_ = next;
  }
  current_ = next;
  UpdateSelectionArea(before);
  UpdateCell(hover_);
  UpdateDescription();
}

void TbwWeeklyTimeGrid::keyReleaseEvent(QKeyEvent* e) {
  // Only a selection made with Shift and the arrows is painted (not Shift+Tab's arrival).
  if ((e->modifiers() & Qt::ShiftModifier) && selecting_) ApplySelection();
  // The hover frame moves to the keyboard cell, and OnHover reports its text.
  SetHover(current_);
  QWidget::keyReleaseEvent(e);
}

void TbwWeeklyTimeGrid::enterEvent(QEnterEvent* e) {
  mouseInside_ = true;
  // The frame depends on mouseInside_, so the hover cell is repainted to show or hide it.
  UpdateCell(hover_);
  QWidget::enterEvent(e);
}

void TbwWeeklyTimeGrid::leaveEvent(QEvent* e) {
  mouseInside_ = false;
  UpdateCell(hover_);
  QWidget::leaveEvent(e);
}

void TbwWeeklyTimeGrid::focusInEvent(QFocusEvent* e) {
  // The frame also depends on focus, so gaining or losing focus repaints the hover cell.
  UpdateCell(hover_);
  QWidget::focusInEvent(e);
}

void TbwWeeklyTimeGrid::focusOutEvent(QFocusEvent* e) {
  UpdateCell(hover_);
  QWidget::focusOutEvent(e);
}

} // namespace ks::console
