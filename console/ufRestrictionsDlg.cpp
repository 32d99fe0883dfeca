/*
 * Edits one child's restriction profile in a modal dialog: a header row with the picture, name and
 * password, and four tabs for topics, blocked services, downloads and time. PrepareShow copies the
 * user's current values into the controls. btnOkClick validates them, writes them back into the
 * same TKsUser and accepts. Cancelling writes nothing. EditRestrictions runs these steps in order.
 * The extended properties (weekly report, ports) are read when present and created on the first OK
 * if missing.
 */
#include "console/ufRestrictionsDlg.h"

#include "console/ufMain.h"
#include "console/ufraBlockByPort.h"
#include "console/ufraContentRestrictions.h"
#include "console/umAccessTime.h"
#include "console/umImageSpin.h"
#include "ui/uMessageSink.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace ks::console {

namespace {

// Wrapped explanatory text placed under a download checkbox, indented 22 px on the left with 8 px
// of space below.
QLabel* Explanation(const char* text, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setWordWrap(true);
  l->setContentsMargins(22, 0, 0, 8);
  return l;
}

} // namespace

TfrmRestrictionsDlg::TfrmRestrictionsDlg(TKsUser& user, QWidget* parent) : T_frmStdDlg(parent), user_(user) {
  setObjectName(QStringLiteral("frmRestrictionsDlg"));
  setWindowTitle(QStringLiteral("Profil ograniczeń dziecka"));

  // The child: picture, name and password.
  fraImageSpin = new TfraImageSpin(pnlClient);
  edtName = new QLineEdit(pnlClient);
  edtName->setObjectName(QStringLiteral("edtName"));
  edtName->setMaxLength(32);
  SetAccessible(edtName, QStringLiteral("Imię dziecka"));
  edtPassword = new QLineEdit(pnlClient);
  edtPassword->setObjectName(QStringLiteral("edtPassword"));
  edtPassword->setMaxLength(31);
  LowerCaseInput(edtPassword);
  SetAccessible(edtPassword, QStringLiteral("Hasło"));
  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("Imię dziecka"), edtName);
  fields->addRow(QStringLiteral("Hasło"), edtPassword);
  auto* top = new QHBoxLayout;
  top->addWidget(fraImageSpin);
  top->addSpacing(12);
  top->addLayout(fields, 1);

  // The tab order matters: PrepareShow always opens on index 0, the topics tab.
  pgcRestrictions = new QTabWidget(pnlClient);
  pgcRestrictions->setObjectName(QStringLiteral("pgcRestrictions"));
  SetAccessible(pgcRestrictions, QStringLiteral("Ograniczenia"));

  auto* tsTopics = new QWidget;
  tsTopics->setObjectName(QStringLiteral("tsTopics"));
  auto* topics = new QVBoxLayout(tsTopics);
  topics->addWidget(new QLabel(QStringLiteral("Wybierz do jakich treści dziecko nie powinno mieć dostępu."), tsTopics));
  fraContentRestrictions = new TfraContentRestrictions(tsTopics);
  topics->addWidget(fraContentRestrictions);
  chbActivityReport =
      new QCheckBox(QStringLiteral(" Wysyłaj co tydzień raport z aktywności internetowej dziecka"), tsTopics);
  chbActivityReport->setObjectName(QStringLiteral("chbActivityReport"));
  // The caption starts with a space, so the accessible name is trimmed.
  SetAccessible(chbActivityReport, chbActivityReport->text().trimmed());
  topics->addSpacing(12);
  topics->addWidget(chbActivityReport);
  topics->addStretch();
  pgcRestrictions->addTab(tsTopics, QStringLiteral("Tematyczne"));

  auto* tsServices = new QWidget;
  tsServices->setObjectName(QStringLiteral("tsServices"));
  auto* services = new QVBoxLayout(tsServices);
  fraBlockByPort = new TfraBlockByPort(tsServices);
  services->addWidget(fraBlockByPort);
  pgcRestrictions->addTab(tsServices, QStringLiteral("Blokowanie usług"));

  auto* tsDownloads = new QWidget;
  tsDownloads->setObjectName(QStringLiteral("tsDownloads"));
  auto* downloads = new QVBoxLayout(tsDownloads);
  chbBlockExe = new QCheckBox(QStringLiteral("Zablokuj pobieranie plików wykonywalnych (exe)"), tsDownloads);
  chbBlockExe->setObjectName(QStringLiteral("chbBlockExe"));
  chbBlockDocs = new QCheckBox(QStringLiteral("Zablokuj pobieranie dokumentów (doc, mp3, mpg itp.)"), tsDownloads);
  chbBlockDocs->setObjectName(QStringLiteral("chbBlockDocs"));
  // Each checkbox's caption also serves as its accessible name.
  for (auto* b : {chbBlockExe, chbBlockDocs}) SetAccessible(b, b->text());
  downloads->addWidget(chbBlockExe);
  downloads->addWidget(Explanation(kExeText, tsDownloads));
  downloads->addWidget(chbBlockDocs);
  downloads->addWidget(Explanation(kDocsText, tsDownloads));
  downloads->addStretch();
  pgcRestrictions->addTab(tsDownloads, QStringLiteral("Pobieranie plików"));

  // The restrictions dialog keeps the Monday field as typed when it is left.
  fraAccessTime = new TfraAccessTime(nullptr, false);
  pgcRestrictions->addTab(fraAccessTime, QStringLiteral("Czasowe"));

  // The layout holds the header row above the tabs, and the tabs take all the extra height.
  auto* lay = new QVBoxLayout(pnlClient);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addLayout(top);
  lay->addSpacing(6);
  lay->addWidget(pgcRestrictions, 1);
}

bool TfrmRestrictionsDlg::PrepareShow() {
  fraImageSpin->Reset();
  pgcRestrictions->setCurrentIndex(0);
  edtName->setText(QString::fromStdString(user_.GetName()));
  edtPassword->setText(QString::fromStdString(user_.GetPassword()));
  fraImageSpin->SetImageIndex(user_.GetImageIndex());
  fraContentRestrictions->Show(user_.GetBlockedCategories());
  fraAccessTime->Load(user_.GetTimeLimits());
  // Download member 2 is executables and member 1 is documents, the same mapping btnOkClick writes
  // back.
  const TCharSet downloads = user_.GetBlockedDownloads();
  chbBlockExe->setChecked(IsMember(downloads, 2));
  chbBlockDocs->setChecked(IsMember(downloads, 1));
  // When there are no extended properties, the report box is unchecked and the port list is empty.
  chbActivityReport->setChecked(user_.ExtProperty && user_.ExtProperty->ActivityReportSend);
  fraBlockByPort->Show(user_.ExtProperty ? user_.ExtProperty->PortsToBlock : std::string());
  return true;
}

void TfrmRestrictionsDlg::btnOkClick() {
  // A name made only of spaces counts as missing. The dialog stays open with focus on the name. A
  // valid name is saved as typed, not trimmed.
  if (edtName->text().trimmed().isEmpty()) {
    ksui::messageSink().warning(QStringLiteral("Proszę wypełnić pole \"Imię dziecka\"."));
    edtName->setFocus();
    return;
  }
  // When the port list fails validation, the dialog stays open and nothing is written.
  if (!fraBlockByPort->Validate()) return;
  // All writes happen after both checks, so a rejected OK leaves the user exactly as it was.
  user_.SetName(edtName->text().toStdString());
  user_.SetPassword(edtPassword->text().toStdString());
  user_.SetImageIndex(fraImageSpin->ImageIndex());
  user_.SetBlockedCategories(fraContentRestrictions->Read());
  fraAccessTime->Save(user_);
  // The set is read back from the user first, so members other than 1 and 2 keep their values.
  TCharSet downloads = user_.GetBlockedDownloads();
  SetMember(downloads, 1, chbBlockDocs->isChecked());
  SetMember(downloads, 2, chbBlockExe->isChecked());
  user_.SetBlockedDownloads(downloads);
  // On the first save, the extended properties are created, keyed by the user's id.
  if (!user_.ExtProperty) user_.ExtProperty = std::make_unique<TKsUserExtProperty>(user_.GetId());
  user_.ExtProperty->ActivityReportSend = chbActivityReport->isChecked();
  user_.ExtProperty->PortsToBlock = fraBlockByPort->Read();
  // accept makes exec return Accepted, which EditRestrictions reports as true.
  accept();
}

// The dialog lives on the stack and is freed on return. The result is false when PrepareShow
// refuses or the dialog is cancelled.
bool EditRestrictions(QWidget* parent, TKsUser& user) {
  TfrmRestrictionsDlg dlg(user, parent);
  if (!dlg.PrepareShow()) return false;
  return dlg.exec() == QDialog::Accepted;
}

} // namespace ks::console
