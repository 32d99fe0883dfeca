// TBWLabel: a label drawing its lines with the inline markup of uBWLabelLayout.
#pragma once

#include "ui/uBWLabelLayout.h"

#include <QColor>
#include <QFont>
#include <QWidget>

#include <functional>

namespace ksui {

class TBWLabel;
using THeightChangeEvent = std::function<void(TBWLabel* ASelf, int AHeight)>;

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// Metrics of a QFont in a markup style: advance widths and the font's height.
class TQtBWMetrics : public TBWMetrics {
public:
  explicit TQtBWMetrics(QFont base) : base_(std::move(base)) {}
  int TextWidth(const QString& text, const TBWStyle& style) override;
  int LineHeight(const TBWStyle& style) override;
  QFont FontOf(const TBWStyle& style) const;

private:
  QFont base_;
};

TBWSystemColours SystemColoursOf(const QPalette& p);

class TBWLabel : public QWidget {
public:
  explicit TBWLabel(QWidget* parent = nullptr);

  // Font: QWidget::font()/setFont (a change repaints).
  QStringList Text() const { return text_; }
  void SetText(const QStringList& lines);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v);
  QColor Color() const { return color_; }
  void SetColor(const QColor& c);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool v);
  // Stored only: the drawing does not depend on it.
  bool InternetAutoFormat() const { return internetAutoFormat_; }
  void SetInternetAutoFormat(bool v);
  QString Caption() const { return BWJoinCaption(text_); }
  void SetCaption(const QString& c) { SetText(BWSplitCaption(c)); }
  QString PureText() const { return BWPureText(text_); }
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool v);
  THeightChangeEvent OnHeightChange;
  TAlign Align() const { return align_; }
  // Places the label along an edge of its parent (or filling it) and keeps it
  // there as the parent resizes; alNone leaves the geometry alone.
  void SetAlign(TAlign a);
  // Visible: QWidget::isVisible()/setVisible.
  std::function<void(TBWLabel*)> OnClick;

  // The runs of a paint at the label's present size and font.
  TBWLayout Layout();
  // Paints into any device (a QImage in tests) as the widget paints itself.
  void PaintTo(QPaintDevice* device, const QRect& clip);

protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  void FollowParent();
  void PlaceInParent();

  QStringList text_{QStringLiteral("TBWLabel")};
  bool autoSize_ = true, wordWrap_ = true, internetAutoFormat_ = true, transparent_ = false;
  QColor color_;
  TAlign align_ = TAlign::alNone;
  QWidget* watched_ = nullptr;
};

} // namespace ksui
