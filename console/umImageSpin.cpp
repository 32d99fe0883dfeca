#include "console/umImageSpin.h"

#include "console/udMain.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPolygon>

namespace ks::console {

namespace {

// The skins' flat edit borders leave a spin box without its arrow glyphs: draw them.
class TUpDown : public QSpinBox {
public:
  using QSpinBox::QSpinBox;

protected:
  void paintEvent(QPaintEvent* e) override {
    QSpinBox::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor on = palette().color(QPalette::WindowText), off = palette().color(QPalette::Mid);
    const int cx = width() / 2, q = height() / 4;
    p.setBrush(value() < maximum() && isEnabled() ? on : off);
    p.drawPolygon(QPolygon({QPoint(cx - 4, q + 2), QPoint(cx + 4, q + 2), QPoint(cx, q - 2)}));
    p.setBrush(value() > minimum() && isEnabled() ? on : off);
    p.drawPolygon(QPolygon({QPoint(cx - 4, 3 * q - 2), QPoint(cx + 4, 3 * q - 2), QPoint(cx, 3 * q + 2)}));
  }
};

} // namespace

TfraImageSpin::TfraImageSpin(QWidget* parent, const QList<QPixmap>& pictures)
    : T_fraStdFrame(parent), pictures_(pictures) {
  setObjectName(QStringLiteral("fraImageSpin"));
  if (pictures_.isEmpty() && dmMain) pictures_ = dmMain->ilChildren.Images;
  imgChild = new QLabel(this);
  imgChild->setObjectName(QStringLiteral("imgChild"));
  imgChild->setFixedSize(52, 52);
  SetAccessible(imgChild, QStringLiteral("Obrazek dziecka"));
  // A spin box without its text is the up-down: only the two arrows show.
  udImage = new TUpDown(this);
  udImage->setObjectName(QStringLiteral("udImage"));
  udImage->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  udImage->setFixedSize(18, 52);
  // Only the arrows: the number means nothing to the parent.
  if (auto* text = udImage->findChild<QLineEdit*>()) {
    text->setReadOnly(true);
    text->hide();
  }
  udImage->setWrapping(false);
  SetAccessible(udImage, QStringLiteral("Wybór obrazka dziecka"));
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  lay->addWidget(imgChild);
  lay->addWidget(udImage);
  lay->addStretch();
  connect(udImage, &QSpinBox::valueChanged, this, [this](int v) { ShowPicture(v); });
  Reset();
}

void TfraImageSpin::Reset() {
  const QSignalBlocker block(udImage);
  udImage->setRange(0, std::max<int>(0, int(pictures_.size()) - 2));
  udImage->setValue(0);
  ShowPicture(0);
}

void TfraImageSpin::SetImageIndex(int index) {
  udImage->setValue(std::clamp(index, udImage->minimum(), udImage->maximum()));
  ShowPicture(udImage->value());
}

void TfraImageSpin::ShowPicture(int index) {
  if (index >= 0 && index < pictures_.size())
    imgChild->setPixmap(pictures_[index]);
  else
    imgChild->clear();
}

} // namespace ks::console
