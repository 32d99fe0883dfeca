// The parent's login ("Autoryzacja użytkownika") and password recovery
// ("Odzyskanie hasła dostępu"). The checks live in TLoginLogic; the dialog runs
// them on a worker so that it keeps painting through each failed check's delay.
#pragma once

#include "console/uConsoleLogic.h"
#include "console/ufStdDlg.h"

#include <QLabel>
#include <QLineEdit>

namespace ks::console {

class TfrmLoginDlg : public T_frmStdDlg {
public:
  TfrmLoginDlg(TKsUserFile& users, TParentCredentials& creds, QWidget* parent = nullptr);
  bool PrepareShow() override;

  QLabel* lblName = nullptr;
  QLineEdit* edtName = nullptr; // "Identyfikator:", read only
  QLabel* lblPassword = nullptr;
  QLineEdit* edtPassword = nullptr; // "Hasło"
  QPushButton* btnForgot = nullptr; // "Zapomniałem hasła..."

protected:
  void btnOkClick() override;
  void btnForgotClick();

private:
  TKsUserFile& users_;
  TLoginLogic logic_;
  bool checking_ = false;
};

// Tells the parent how to read the emergency password, never the password itself.
class TfrmRecoveryDlg : public T_frmStdDlg {
public:
  explicit TfrmRecoveryDlg(QWidget* parent = nullptr);
  QLabel* lblInfo = nullptr;
};

} // namespace ks::console
