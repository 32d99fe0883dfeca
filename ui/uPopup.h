// The warning popup: a frameless window at the bottom right of the primary
// screen's free area, with a title, a text and a vertical gradient from a start
// colour to white. It closes on a click or after its time-out, never takes the
// keyboard focus, and several stack upwards.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

class QTimer;

namespace ksui {

class TPopup : public QWidget {
public:
  TPopup(const QString& title, const QString& text, const QColor& start, int timeoutMs);
  QString Title() const { return title_; }
  QString Text() const { return text_; }
  int TimeoutMs() const { return timeoutMs_; }
  static constexpr int kWidth = 240, kHeight = 96;

protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

private:
  QString title_, text_;
  QColor start_;
  int timeoutMs_;
};

class TPopupStack {
public:
  // Shows a popup above those still open (the first at the bottom right).
  TPopup* Show(const QString& title, const QString& text, const QColor& start, int timeoutMs);
  void CloseAll();
  // The popups still open, oldest first.
  std::vector<TPopup*> Open();

private:
  std::vector<QPointer<TPopup>> popups_;
};

} // namespace ksui
