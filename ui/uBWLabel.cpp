/*
 * Qt side of the markup label. TQtBWMetrics measures text with the widget's font in each run's
 * style, SystemColoursOf maps the palette to the layout's named system colours, and TBWLabel
 * passes its lines, width and flags to BWLayout and paints the runs it gets back. Setters store a
 * value and schedule a repaint. Sizing happens in paintEvent, which resizes the widget to the size
 * the layout asks for. With an align other than alNone, the label filters its parent's resize
 * events and places itself again along the chosen edge.
 */
#include "ui/uBWLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace ksui {

// Only bold, italic and underline change the base font; a run's colour is applied as the pen when
// painting.
QFont TQtBWMetrics::FontOf(const TBWStyle& s) const {
  QFont f = base_;
  f.setBold(s.bold);
  f.setItalic(s.italic);
  f.setUnderline(s.underline);
  return f;
}

int TQtBWMetrics::TextWidth(const QString& text, const TBWStyle& style) {
  return QFontMetrics(FontOf(style)).horizontalAdvance(text);
}

int TQtBWMetrics::LineHeight(const TBWStyle& style) { return QFontMetrics(FontOf(style)).height(); }

static TBWRgb Rgb(const QColor& c) { return {c.red(), c.green(), c.blue()}; }

TBWSystemColours SystemColoursOf(const QPalette& p) {
  TBWSystemColours s;
  s.btnFace = Rgb(p.color(QPalette::Button));
  s.btnText = Rgb(p.color(QPalette::ButtonText));
  // The window colour is taken from the Base role (the background of text entry), not from the
  // Window role.
  s.window = Rgb(p.color(QPalette::Base));
  s.windowText = Rgb(p.color(QPalette::WindowText));
  s.highlight = Rgb(p.color(QPalette::Highlight));
  s.highlightText = Rgb(p.color(QPalette::HighlightedText));
  // The grey text colour is the palette's Text in the Disabled group.
  s.grayText = Rgb(p.color(QPalette::Disabled, QPalette::Text));
  s.infoBk = Rgb(p.color(QPalette::ToolTipBase));
  s.infoText = Rgb(p.color(QPalette::ToolTipText));
  return s;
}

// The background colour is the palette's Button colour at construction; later palette changes do
// not update it.
TBWLabel::TBWLabel(QWidget* parent) : QWidget(parent), color_(palette().color(QPalette::Button)) {
  resize(70, 35);
  setAccessibleName(QStringLiteral("TBWLabel"));
}

void TBWLabel::SetText(const QStringList& lines) {
  text_ = lines;
  // The accessible name follows the text with its markup removed.
  setAccessibleName(PureText());
  update();
}
void TBWLabel::SetAutoSize(bool v) {
  autoSize_ = v;
  update();
}
void TBWLabel::SetColor(const QColor& c) {
  color_ = c;
  update();
}
void TBWLabel::SetWordWrap(bool v) {
  wordWrap_ = v;
  update();
}
void TBWLabel::SetInternetAutoFormat(bool v) {
  internetAutoFormat_ = v;
  update();
}
void TBWLabel::SetTransparent(bool v) {
  transparent_ = v;
  update();
}
void TBWLabel::SetAlign(TAlign a) {
  align_ = a;
  // An aligned label turns off AutoSize, because the parent's edge now decides its size.
  if (a != TAlign::alNone) autoSize_ = false;
  FollowParent();
  PlaceInParent();
  update();
}

// A parent is watched only while the label is aligned. The filter moves when the parent changes
// and is removed when the align returns to alNone.
void TBWLabel::FollowParent() {
  QWidget* p = align_ == TAlign::alNone ? nullptr : parentWidget();
  if (p == watched_) return;
  if (watched_) watched_->removeEventFilter(this);
  watched_ = p;
  if (watched_) watched_->installEventFilter(this);
}

// Uses the parent's contentsRect. Top and bottom keep the label's height and take the full width;
// left and right keep its width. Example: contents 0,0 200x100 and label height 20 with alBottom
// gives y = 99 + 1 - 20 = 80, so the rect is (0, 80, 200, 20).
void TBWLabel::PlaceInParent() {
  if (align_ == TAlign::alNone || !parentWidget()) return;
  const QRect r = parentWidget()->contentsRect();
  QRect g;
  switch (align_) {
  case TAlign::alTop: g = QRect(r.left(), r.top(), r.width(), height()); break;
  case TAlign::alBottom: g = QRect(r.left(), r.bottom() + 1 - height(), r.width(), height()); break;
  case TAlign::alLeft: g = QRect(r.left(), r.top(), width(), r.height()); break;
  case TAlign::alRight: g = QRect(r.right() + 1 - width(), r.top(), width(), r.height()); break;
  case TAlign::alClient: g = r; break;
  case TAlign::alNone: return;
  }
  // Skipping an unchanged geometry avoids another resize and repaint.
  if (g != geometry()) setGeometry(g);
}

bool TBWLabel::event(QEvent* e) {
  // On reparenting, the filter moves to the new parent and the label is fitted to it.
  if (e->type() == QEvent::ParentChange) {
    FollowParent();
    PlaceInParent();
  }
  return QWidget::event(e);
}

bool TBWLabel::eventFilter(QObject* watched, QEvent* e) {
  // The base result is returned, so the parent still handles its own resize.
  if (watched == watched_ && e->type() == QEvent::Resize) PlaceInParent();
  return QWidget::eventFilter(watched, e);
}

TBWLayout TBWLabel::Layout() {
  TBWLayoutInput in;
  in.lines = text_;
  in.width = width();
  in.wordWrap = wordWrap_;
  in.autoSize = autoSize_;
  in.sys = SystemColoursOf(palette());
  // Metrics come from the widget's font, and in.font stays default, so each paint starts in plain
  // black.
  TQtBWMetrics m(font());
  return BWLayout(in, m);
}

void TBWLabel::PaintTo(QPaintDevice* device, const QRect& clip) {
  TBWLayout l = Layout();
  QPainter p(device);
  // Only the clip rectangle is filled, and nothing is filled when transparent.
  if (!transparent_) p.fillRect(clip, color_);
  TQtBWMetrics m(font());
  for (const TBWRun& r : l.runs) {
    TBWStyle s{r.bold, r.italic, r.underline, r.colour};
    QFont f = m.FontOf(s);
    p.setFont(f);
    p.setPen(QColor(r.colour.r, r.colour.g, r.colour.b));
    // Placed by the top-left corner, as the runs are measured.
    p.drawText(QPoint(r.x, r.y + QFontMetrics(f).ascent()), r.text);
  }
}

void TBWLabel::paintEvent(QPaintEvent* e) {
  // Lays out a second time after painting to learn the size AutoSize wants.
  PaintTo(this, e->rect());
  TBWLayout l = Layout();
  // The size AutoSize asks for; a resize repaints once, at a size that no longer changes.
  QSize want(l.width.value_or(width()), l.height.value_or(height()));
  if (want != size()) resize(want);
  // Fires on every such paint with the wrapped height, even when that height has not changed.
  if (l.height && wordWrap_ && OnHeightChange) OnHeightChange(this, *l.height);
}

void TBWLabel::changeEvent(QEvent* e) {
  // The layout reads font() and palette() at paint time, so repainting is enough to apply either
  // change.
  if (e->type() == QEvent::FontChange || e->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(e);
}

void TBWLabel::mouseReleaseEvent(QMouseEvent* e) {
  // Fires only for a left button released inside the label.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && OnClick) OnClick(this);
  QWidget::mouseReleaseEvent(e);
}

} // namespace ksui
