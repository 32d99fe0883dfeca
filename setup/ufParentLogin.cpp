/*
 * Builds the modal parent login dialog and connects it to a TParentLogin, which makes every
 * decision. The combo box lists Login.Names() in order, so its current index is the index passed
 * back to Login.Ok. The password field is forced to lower case as the user types. OK asks Login.Ok
 * and either accepts or clears the password for another try, while Anuluj rejects. The LogoPicture
 * pixmap is drawn at run time, and CenterOnScreen sizes the dialog and then centres it.
 */
#include "setup/ufParentLogin.h"

#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace ks::setup {

// Draws a 320x64 picture with a bird on the left and the name in 30-pixel bold white text in the
// right 224 pixels; index 1 gets its own background and "Kestrin Net", while any other index gets
// "Kestrin".
QPixmap LogoPicture(int index) {
  QPixmap pm(320, 64);
  pm.fill(index == 1 ? QColor(0x1f, 0x3a, 0x5c) : QColor(0x2e, 0x6b, 0x2e));
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // A stylised bird in flight: two swept wings and a tail.
  QPainterPath bird;
  bird.moveTo(14, 38);
  bird.quadTo(30, 14, 48, 30);
  bird.quadTo(62, 10, 82, 22);
  bird.quadTo(62, 26, 52, 40);
  bird.lineTo(44, 50);
  bird.lineTo(40, 40);
  bird.quadTo(28, 30, 14, 38);
  p.fillPath(bird, QColor(0xf2, 0xb1, 0x34));
  QFont f = p.font();
  f.setPixelSize(30);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(96, 0, 224, 64), Qt::AlignVCenter | Qt::AlignLeft, index == 1 ? "Kestrin Net" : "Kestrin");
  return pm;
}

// Any edition of 2 or more gives picture 1, and everything else, including negative values, gives
// 0; for example edition 3 gives 1 and edition 1 gives 0.
int LogoIndexForEdition(int edition) { return edition >= 2 ? 1 : 0; }

TfrmParentLogin::TfrmParentLogin(TParentLogin& login, int edition, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Login(login) {
  setObjectName("frmParentLogin");
  setWindowTitle(QString::fromUtf8(kLoginCaption));
  setModal(true);

  imgLogo = new QLabel(this);
  imgLogo->setObjectName("imgLogo");
  imgLogo->setPixmap(LogoPicture(LogoIndexForEdition(edition)));
  lblUser = new QLabel(QString::fromUtf8("Identyfikator:"), this);
  lblUser->setObjectName("lblUser");
  cbUser = new QComboBox(this);
  cbUser->setObjectName("cbUser");
  cbUser->setAccessibleName(lblUser->text());
  for (const auto& n : Login.Names()) cbUser->addItem(QString::fromStdString(n));
  // Preselected is an index into the same Names() list that filled the combo, so it selects the
  // matching account.
  cbUser->setCurrentIndex(Login.Preselected());
  lblPassword = new QLabel(QString::fromUtf8("Hasło:"), this);
  lblPassword->setObjectName("lblPassword");
  edPassword = new QLineEdit(this);
  edPassword->setObjectName("edPassword");
  edPassword->setAccessibleName(lblPassword->text());
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setMaxLength(31);
  QFont bold = edPassword->font();
  bold.setBold(true);
  edPassword->setFont(bold);
  lblUser->setBuddy(cbUser);
  lblPassword->setBuddy(edPassword);
  btnOk = new QPushButton("OK", this);
  btnOk->setObjectName("btnOk");
  btnOk->setAccessibleName("OK");
  btnOk->setDefault(true);
  btnCancel = new QPushButton("Anuluj", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setAccessibleName("Anuluj");

  auto* grid = new QGridLayout;
  grid->addWidget(lblUser, 0, 0);
  grid->addWidget(cbUser, 0, 1);
  grid->addWidget(lblPassword, 1, 0);
  grid->addWidget(edPassword, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  auto* all = new QVBoxLayout(this);
  all->addWidget(imgLogo);
  all->addLayout(grid);
  all->addLayout(buttons);

  connect(btnOk, &QPushButton::clicked, this, &TfrmParentLogin::btnOkClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(edPassword, &QLineEdit::textEdited, this, &TfrmParentLogin::edPasswordEdited);
  // Focus starts in the password field because the account is usually already preselected.
  edPassword->setFocus();
}

void TfrmParentLogin::CenterOnScreen() {
  // The dialog is resized first so that frameGeometry reports its final size before it is centred.
  adjustSize();
  // screen() can be null before the dialog is shown, so the primary screen is used; with no screen
  // at all the dialog keeps its position.
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect r = frameGeometry();
  r.moveCenter(s->availableGeometry().center());
  move(r.topLeft());
}

void TfrmParentLogin::edPasswordEdited(const QString& text) {
  // The field holds lower case only, like the stored passwords.
  QString lower = text.toLower();
  if (lower != text) {
    // setText moves the caret to the end, so the old position is restored; this only happens when
    // the case actually changed, and Qt does not emit textEdited for programmatic changes, so
    // there is no recursion.
    int pos = edPassword->cursorPosition();
    edPassword->setText(lower);
    edPassword->setCursorPosition(pos);
  }
}

void TfrmParentLogin::btnOkClick() {
  // The password goes over as UTF-8; a refused login keeps the dialog open with an empty, focused
  // password field.
  if (Login.Ok(cbUser->currentIndex(), edPassword->text().toStdString())) {
    accept();
    return;
  }
  edPassword->clear();
  edPassword->setFocus();
}

} // namespace ks::setup
