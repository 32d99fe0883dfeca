// The parent login dialog of the setup program: logo, the parent accounts, the
// password field, "OK" and "Anuluj". The decisions live in TParentLogin.
#pragma once

#include "setup/uParentLogin.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ks::setup {

// The logo: picture 0 for editions 0 and 1, picture 1 for editions 2 and 3.
QPixmap LogoPicture(int index);
int LogoIndexForEdition(int edition);

class TfrmParentLogin : public QDialog {
  Q_OBJECT
public:
  TfrmParentLogin(TParentLogin& login, int edition, QWidget* parent = nullptr);

  QLabel* imgLogo;
  QLabel* lblUser;
  QComboBox* cbUser;
  QLabel* lblPassword;
  QLineEdit* edPassword;
  QPushButton* btnOk;
  QPushButton* btnCancel;

  // Centres the dialog on the screen it will show on.
  void CenterOnScreen();

public slots:
  void btnOkClick();
  void edPasswordEdited(const QString& text);

private:
  TParentLogin& Login;
};

} // namespace ks::setup
