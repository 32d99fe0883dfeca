// The picture choice of a child profile: one 52x52 picture of the child
// pictures and a vertical up-down over all but the last of them (the last one
// belongs to the "Dodaj..." tab).
#pragma once

#include "console/ufStdDlg.h"

#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QSpinBox>

namespace ks::console {

class TfraImageSpin : public T_fraStdFrame {
public:
  // `pictures` empty: the data module's child pictures (none without it).
  explicit TfraImageSpin(QWidget* parent = nullptr, const QList<QPixmap>& pictures = {});

  QLabel* imgChild = nullptr;
  QSpinBox* udImage = nullptr;

  // Range 0 .. pictures - 2, position 0.
  void Reset();
  int ImageIndex() const { return udImage->value(); }
  // Clamped into the range.
  void SetImageIndex(int index);
  int Maximum() const { return udImage->maximum(); }

private:
  void ShowPicture(int index);
  QList<QPixmap> pictures_;
};

} // namespace ks::console
