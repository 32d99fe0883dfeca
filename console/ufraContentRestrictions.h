// The seven content-category boxes, each with its category code as its tag:
// *read* gives the set of the checked ones, *show* checks the members.
#pragma once

#include "Common/uUser.h"
#include "console/ufStdDlg.h"

#include <QCheckBox>

#include <array>

namespace ks::console {

class TfraContentRestrictions : public T_fraStdFrame {
public:
  explicit TfraContentRestrictions(QWidget* parent = nullptr);

  QCheckBox *chbRestrPornography, *chbRestrSects, *chbRestrViolence, *chbRestrDrugs, *chbRestrProxySrv,
      *chbRestrChats, *chbRestrMessengers;
  std::array<QCheckBox*, 7> Boxes() const;

  TCharSet Read() const;
  void Show(const TCharSet& set);
  // The code a box carries (its tag).
  static char Tag(const QCheckBox* box);
};

} // namespace ks::console
