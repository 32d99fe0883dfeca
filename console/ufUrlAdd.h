// One address for the parent's forbidden list (with its category) or allowed list.
#pragma once

#include "console/ufStdDlg.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include <array>

namespace ks::console {

inline const char* const kEmptyAddressText = "Wypełnij pole adres !";

class TfrmUrlAdd : public T_frmStdDlg {
public:
  // `block`: the forbidden list, with the category choice.
  TfrmUrlAdd(bool block, const QString& address, QWidget* parent = nullptr);

  QLabel* lblUrl = nullptr;
  QLineEdit* edtUrl = nullptr;        // lower-case input
  QGroupBox* rgCategory = nullptr;    // "Strona należy do kategori:", block mode only
  std::array<QRadioButton*, 7> rbCategory{};

  // After OK: the trimmed address, without TAB, CR and LF.
  QString Address() const { return address_; }
  // The chosen category code; a blank in allow mode.
  char Category() const;

  // Runs the dialog; on OK fills `address` and `category`.
  static bool Execute(QWidget* parent, bool block, QString& address, char& category);

  static constexpr std::array<char, 7> kCodes{'P', 'S', 'V', 'D', 'R', 'H', 'C'};

protected:
  void btnOkClick() override;
  void btnHelpClick() override;

private:
  bool block_;
  QString address_;
};

} // namespace ks::console
