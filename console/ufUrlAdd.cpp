/*
 * Implements the dialog that adds a web address to the blocked or the allowed list. Blocking also
 * asks for one of seven categories, and the group of categories is hidden when allowing. Execute
 * builds the dialog, runs it modally and on OK returns the cleaned address and the category code
 * through its reference arguments.
 */
#include "console/ufUrlAdd.h"

#include "console/udMain.h"
#include "ui/uMessageSink.h"

#include <QGridLayout>
#include <QVBoxLayout>

namespace ks::console {

namespace {

// Index i here pairs with kCodes[i] for the radio buttons and Category.
const char* const kCategoryCaptions[] = {"pornografia", "sekty, satanizm", "przemoc",     "narkotyki",
                                         "serwery proxy", "czaty",          "komunikatory"};

} // namespace

TfrmUrlAdd::TfrmUrlAdd(bool block, const QString& address, QWidget* parent) : T_frmStdDlg(parent), block_(block) {
  setObjectName(QStringLiteral("frmUrlAdd"));
  setWindowTitle(block ? QStringLiteral("Ograniczenie dostępu ") : QStringLiteral("Odblokowanie dostępu"));
  // The trimming drops the trailing space of the blocking title.
  setAccessibleName(windowTitle().trimmed());
  auto* l = new QVBoxLayout(pnlClient);
  lblUrl = new QLabel(block ? QStringLiteral("Zablokuj dostęp do strony:") : QStringLiteral("Zezwól na dostęp do strony:"),
                      pnlClient);
  lblUrl->setObjectName(QStringLiteral("lblUrl"));
  edtUrl = new QLineEdit(address.toLower(), pnlClient);
  edtUrl->setObjectName(QStringLiteral("edtUrl"));
  edtUrl->setMinimumWidth(380);
  lblUrl->setBuddy(edtUrl);
  SetAccessible(lblUrl, lblUrl->text());
  SetAccessible(edtUrl, lblUrl->text());
  LowerCaseInput(edtUrl);
  l->addWidget(lblUrl);
  l->addWidget(edtUrl);
  rgCategory = new QGroupBox(QStringLiteral("Strona należy do kategori:"), pnlClient);
  rgCategory->setObjectName(QStringLiteral("rgCategory"));
  SetAccessible(rgCategory, rgCategory->title());
  auto* g = new QGridLayout(rgCategory);
  for (int i = 0; i < 7; ++i) {
    auto* rb = new QRadioButton(QString::fromUtf8(kCategoryCaptions[i]), rgCategory);
    rb->setObjectName(QStringLiteral("rbCategory%1").arg(QLatin1Char(kCodes[i])));
    SetAccessible(rb, rb->text());
    // Two columns, filled top to bottom.
    g->addWidget(rb, i % 4, i / 4);
    rbCategory[i] = rb;
  }
  rbCategory[0]->setChecked(true);
  l->addWidget(rgCategory);
  rgCategory->setVisible(block);
  l->addStretch(1);
  edtUrl->setFocus();
}

char TfrmUrlAdd::Category() const {
  // When allowing, no category applies, and a space is returned.
  if (!block_) return ' ';
  for (int i = 0; i < 7; ++i)
    if (rbCategory[i]->isChecked()) return kCodes[i];
  // Used only if no radio button is checked; the first one is checked at construction.
  return kCodes[0];
}

void TfrmUrlAdd::btnOkClick() {
  // The address becomes a line of its list file: line and field breaks go.
  QString a = edtUrl->text();
  a.remove(QLatin1Char('\t')).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
  // Inner spaces stay; for example, "  a.pl\t\n " becomes "a.pl".
  a = a.trimmed();
  if (a.isEmpty()) {
    ksui::messageSink().warning(QString::fromUtf8(kEmptyAddressText));
    edtUrl->setFocus();
    return;
  }
  address_ = a;
  accept();
}

void TfrmUrlAdd::btnHelpClick() {
  if (dmMain) dmMain->ShowHelp(QStringLiteral("OgraniczeniaDostepuBlokowa"));
}

bool TfrmUrlAdd::Execute(QWidget* parent, bool block, QString& address, char& category) {
  TfrmUrlAdd dlg(block, address, parent);
  // On cancel, `address` and `category` keep the values they came in with.
  if (dlg.exec() != QDialog::Accepted) return false;
  address = dlg.Address();
  category = dlg.Category();
  return true;
}

} // namespace ks::console
