/*
 * Implements the parent's login dialog and the password-recovery notice. The constructor only lays
 * out the widgets. PrepareShow must run before showing: it fills the read-only name from
 * TLoginLogic, or fails when there is no parent. btnOkClick checks the typed password through
 * logic_ inside RunBusy and, unless the password is wrong, passes the result to logic_.Accept
 * before closing. btnForgotClick makes sure an emergency password exists and then shows
 * TfrmRecoveryDlg.
 */
#include "console/ufLoginDlg.h"

#include "console/udMain.h"
#include "ui/uMessageSink.h"

#include <QGridLayout>

namespace ks::console {

TfrmLoginDlg::TfrmLoginDlg(TKsUserFile& users, TParentCredentials& creds, QWidget* parent)
    : T_frmStdDlg(parent), users_(users), logic_(users, creds) {
  setObjectName(QStringLiteral("frmLoginDlg"));
  setWindowTitle(QStringLiteral("Autoryzacja użytkownika"));
  SetAccessible(this, windowTitle());
  auto* grid = new QGridLayout(pnlClient);
  lblName = new QLabel(QStringLiteral("Identyfikator:"), pnlClient);
  lblName->setObjectName(QStringLiteral("lblName"));
  edtName = new QLineEdit(pnlClient);
  edtName->setObjectName(QStringLiteral("edtName"));
  edtName->setReadOnly(true);
  lblName->setBuddy(edtName);
  SetAccessible(edtName, lblName->text());
  lblPassword = new QLabel(QStringLiteral("Hasło"), pnlClient);
  lblPassword->setObjectName(QStringLiteral("lblPassword"));
  edtPassword = new QLineEdit(pnlClient);
  edtPassword->setObjectName(QStringLiteral("edtPassword"));
  edtPassword->setEchoMode(QLineEdit::Password);
  // Input is capped at kPasswordMaxLength characters.
  edtPassword->setMaxLength(kPasswordMaxLength);
  LowerCaseInput(edtPassword);
  lblPassword->setBuddy(edtPassword);
  SetAccessible(edtPassword, lblPassword->text());
  btnForgot = new QPushButton(QStringLiteral("Zapomniałem hasła..."), pnlClient);
  btnForgot->setObjectName(QStringLiteral("btnForgot"));
  btnForgot->setToolTip(QStringLiteral("kliknij gdy zapomniałeś swojego hasła dostępu"));
  btnForgot->setAutoDefault(false);
  btnForgot->setFlat(true);
  btnForgot->setCursor(Qt::PointingHandCursor);
  SetAccessible(btnForgot, btnForgot->text());
  btnForgot->setAccessibleDescription(btnForgot->toolTip());
  grid->addWidget(lblName, 0, 0);
  grid->addWidget(edtName, 0, 1);
  grid->addWidget(lblPassword, 1, 0);
  grid->addWidget(edtPassword, 1, 1);
  grid->addWidget(btnForgot, 2, 1, Qt::AlignRight);
  grid->setColumnMinimumWidth(1, 260);
  connect(btnForgot, &QPushButton::clicked, this, [this] { btnForgotClick(); });
}

bool TfrmLoginDlg::PrepareShow() {
  auto name = logic_.ParentName();
  // With no parent name, the error is shown and false is returned, leaving both fields empty.
  if (!name) {
    ksui::messageSink().error(QString::fromUtf8(kNoParentText));
    return false;
  }
  edtName->setText(QString::fromStdString(*name));
  edtPassword->setFocus();
  return true;
}

void TfrmLoginDlg::btnOkClick() {
  // RunBusy lets events run during the check, so a second OK press arriving meanwhile is ignored
  // instead of starting another check.
  if (checking_) return;
  const std::string typed = edtPassword->text().toStdString();
  checking_ = true;
  TLoginCheck how;
  try {
    // typed is captured by value, so the check never reads the field while events are being
    // processed.
    how = RunBusy([this, typed] { return logic_.Check(typed); });
  } catch (...) {
    checking_ = false;
    throw;
  }
  checking_ = false;
  // A wrong password empties the field and keeps the dialog open for another try.
  if (how == TLoginCheck::Wrong) {
    ksui::messageSink().error(QString::fromUtf8(kWrongPasswordText));
    edtPassword->clear();
    edtPassword->setFocus();
    return;
  }
  // A failed save keeps the dialog open with what was typed (the boundary shows it).
  logic_.Accept(how, typed);
  // The emergency warning follows Accept, so it only appears when Accept returns normally.
  if (how == TLoginCheck::Emergency) ksui::messageSink().warning(QString::fromUtf8(kEmergencyUsedText));
  accept();
}

void TfrmLoginDlg::btnForgotClick() {
  // Saved before the dialog shows, so the parent can read it at once.
  EnsureEmergencyPassword(users_);
  ksui::ShowFormModal<TfrmRecoveryDlg>(this);
}

TfrmRecoveryDlg::TfrmRecoveryDlg(QWidget* parent) : T_frmStdDlg(parent) {
  setObjectName(QStringLiteral("frmRecoveryDlg"));
  setWindowTitle(QStringLiteral("Odzyskanie hasła dostępu"));
  SetAccessible(this, windowTitle());
  auto* box = new QVBoxLayout(pnlClient);
  lblInfo = new QLabel(QString::fromUtf8(kRecoveryText), pnlClient);
  lblInfo->setObjectName(QStringLiteral("lblInfo"));
  lblInfo->setWordWrap(true);
  lblInfo->setMinimumWidth(380);
  lblInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
  SetAccessible(lblInfo, lblInfo->text());
  box->addWidget(lblInfo);
  // Only OK remains, since this dialog just informs.
  btnCancel->hide();
}

} // namespace ks::console
