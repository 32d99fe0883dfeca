/*
 * Builds, places and removes short-lived notice windows. TPopupStack::Show creates a TPopup,
 * stacks it above the popups still visible and keeps a guarded pointer to it. Each popup closes
 * itself on a click or when its single-shot timer fires.
 */
#include "ui/uPopup.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

namespace ksui {

TPopup::TPopup(const QString& title, const QString& text, const QColor& start, int timeoutMs)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      title_(title), text_(text), start_(start), timeoutMs_(timeoutMs) {
  setObjectName(QStringLiteral("popup"));
  setAccessibleName(title);
  setAccessibleDescription(text);
  // Shown without taking the focus from the child's program.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(kWidth, kHeight);
  // The timer is tied to this widget, so it is dropped if the popup is deleted first.
  QTimer::singleShot(timeoutMs, this, [this] { close(); });
}

void TPopup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, start_);
  g.setColorAt(1, Qt::white);
  p.fillRect(rect(), g);
  p.setPen(Qt::black);
  // The rectangle is shrunk by one pixel so that the right and bottom edges of the frame fall
  // inside the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  QFont f = font();
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(8, 6, width() - 16, 20), Qt::AlignLeft | Qt::AlignVCenter, title_);
  p.setFont(font());
  p.drawText(QRect(8, 30, width() - 16, height() - 36), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text_);
}

void TPopup::mousePressEvent(QMouseEvent*) { close(); }

TPopup* TPopupStack::Show(const QString& title, const QString& text, const QColor& start, int timeoutMs) {
  auto* p = new TPopup(title, text, start, timeoutMs);
  QRect area(0, 0, 1024, 768);
  if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
  const int above = static_cast<int>(Open().size());
  // With a 1024x768 area at the origin, the first popup goes to (780, 668), and a second one,
  // above one visible popup, to (780, 568). Only visible popups are counted, so the slot of a
  // closed popup is reused.
  p->move(area.right() + 1 - TPopup::kWidth - 4, area.bottom() + 1 - (above + 1) * (TPopup::kHeight + 4));
  popups_.emplace_back(p);
  p->show();
  return p;
}

void TPopupStack::CloseAll() {
  // The guarded pointers of popups already deleted are null and are skipped.
  for (auto& p : popups_)
    if (p) p->close();
  popups_.clear();
}

std::vector<TPopup*> TPopupStack::Open() {
  std::vector<TPopup*> out;
  for (auto& p : popups_)
    if (p && p->isVisible()) out.push_back(p);
  return out;
}

} // namespace ksui
