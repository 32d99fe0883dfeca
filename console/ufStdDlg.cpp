/*
 * Provides the console's dialog base: a client panel that takes the extra height, and a
 * right-aligned row of OK, Cancel, Close and Help buttons wired to accept, reject, close and the
 * help topic. It also provides the helpers that set accessible names and force lower-case input.
 */
#include "console/ufStdDlg.h"

#include "console/udMain.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QValidator>

namespace ks::console {

void SetAccessible(QWidget* w, const QString& name) { w->setAccessibleName(name); }

namespace {
class TLowerCaseValidator : public QValidator {
public:
  using QValidator::QValidator;
  // The text is rewritten to lower case and always accepted, so this validator only changes case
  // and never rejects input.
  State validate(QString& input, int&) const override {
    input = input.toLower();
    return Acceptable;
  }
};
} // namespace

void LowerCaseInput(QLineEdit* e) { e->setValidator(new TLowerCaseValidator(e)); }

namespace {

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  // Every standard button gets the same fixed 100 by 30 size. With auto-default off, only the
  // button marked default reacts to Enter.
  b->setFixedSize(100, 30);
  b->setAutoDefault(false);
  SetAccessible(b, caption);
  return b;
}

} // namespace

T_frmStdDlg::T_frmStdDlg(QWidget* parent) : T_frmStdForm(parent) {
  auto* outer = new QVBoxLayout(this);
  pnlClient = new QWidget(this);
  pnlClient->setObjectName(QStringLiteral("pnlClient"));
  outer->addWidget(pnlClient, 1);
  auto* row = new QHBoxLayout;
  // The stretch before the buttons pushes them to the right edge.
  row->addStretch(1);
  btnOk = MakeButton(this, "btnOk", QStringLiteral("OK"));
  btnOk->setDefault(true);
  btnCancel = MakeButton(this, "btnCancel", QStringLiteral("Anuluj"));
  btnClose = MakeButton(this, "btnClose", QStringLiteral("Zamknij"));
  btnClose->hide();
  btnHelp = MakeButton(this, "btnHelp", QStringLiteral("Pomoc"));
  for (auto* b : {btnOk, btnCancel, btnClose, btnHelp}) row->addWidget(b);
  outer->addLayout(row);
  connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { close(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });
}

void T_frmStdDlg::btnHelpClick() {
  // The help topic is the form's object name, so each subclass gets its own topic; without a data
  // module nothing happens.
  if (dmMain) dmMain->ShowHelp(objectName());
}

} // namespace ks::console
