#include "console/umImageSpin.h"

#include "console/udMain.h"

#include <QHBoxLayout>

namespace ks::console {

TfraImageSpin::TfraImageSpin(QWidget* parent, const QList<QPixmap>& pictures)
    : T_fraStdFrame(parent), pictures_(pictures) {
  setObjectName(QStringLiteral("fraImageSpin"));
  if (pictures_.isEmpty() && dmMain) pictures_ = dmMain->ilChildren.Images;
  imgChild = new QLabel(this);
  imgChild->setObjectName(QStringLiteral("imgChild"));
  imgChild->setFixedSize(52, 52);
  SetAccessible(imgChild, QStringLiteral("Obrazek dziecka"));
  // A spin box without its text is the up-down: only the two arrows show.
  udImage = new QSpinBox(this);
  udImage->setObjectName(QStringLiteral("udImage"));
  udImage->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  udImage->setFixedSize(18, 52);
  udImage->setStyleSheet(QStringLiteral("QSpinBox { color: transparent; selection-color: transparent; "
                                        "selection-background-color: transparent; }"));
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
