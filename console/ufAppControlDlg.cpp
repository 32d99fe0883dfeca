/*
 * Builds the dialog that edits one application rule and the file chooser it uses. The constructor
 * fills the path field and a list of the three known states from the given rule, and adds a fourth
 * row when the rule's class lies outside them. btnOkClick copies the field and the chosen row back
 * into rule_, and Execute hands rule_ to the caller only after OK. The "wybierz" button goes
 * through the ChooseFile seam, which defaults to ChooseProgramFile. That chooser's proxy filter
 * hides files that cannot be run until "Wszystkie pliki" is picked.
 */
#include "console/ufAppControlDlg.h"

#include "ui/uMessageSink.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

namespace ks::console {

namespace {

// The filter lambda compares the chosen name filter with this exact string, so the two must stay
// identical.
const QString kExecutables = QStringLiteral("Pliki wykonywalne (*)");
const QString kAllFiles = QStringLiteral("Wszystkie pliki (*)");

// Folders and, while "Pliki wykonywalne" is chosen, only files that may be run.
class TExecutableFilter : public QSortFilterProxyModel {
public:
  bool OnlyExecutables = true;

protected:
  // Folders stay visible in every case so the user can still move between directories. A source
  // model other than QFileSystemModel is not filtered at all.
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    if (!OnlyExecutables) return true;
    auto* fs = qobject_cast<QFileSystemModel*>(sourceModel());
    if (!fs) return true;
    QFileInfo fi = fs->fileInfo(fs->index(row, 0, parent));
    return fi.isDir() || fi.isExecutable();
  }
};

} // namespace

// Draws a 16 x 16 disc in the state's colour with a darker rim and a white mark: a cross for
// block, a tick for allow, and three shortening strokes for control. Any other state returns a
// null pixmap before any painting.
QPixmap AppStatePicture(int state) {
  QColor c;
  switch (state) {
  case acFilter: c = QColor(0x2e, 0x6d, 0xb4); break;
  case acBlock: c = QColor(0xd0, 0x20, 0x20); break;
  case acAllow: c = QColor(0x20, 0x90, 0x30); break;
  default: return {};
  }
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(c);
  p.setPen(c.darker(140));
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  p.setPen(QPen(Qt::white, 2));
  if (state == acBlock) {
    p.drawLine(QPointF(5, 5), QPointF(11, 11));
    p.drawLine(QPointF(11, 5), QPointF(5, 11));
  } else if (state == acAllow) {
    p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(7, 11), QPointF(11.5, 5)}));
  } else {
    p.drawLine(QPointF(4.5, 6), QPointF(11.5, 6));
    p.drawLine(QPointF(6, 8.5), QPointF(10, 8.5));
    p.drawLine(QPointF(7.5, 11), QPointF(8.5, 11));
  }
  return pm;
}

QString ChooseProgramFile(QWidget* parent) {
  QFileDialog dlg(parent, QStringLiteral("Wskaż aplikację"));
  dlg.setObjectName(QStringLiteral("dlgChooseApp"));
  // The Qt-drawn dialog is needed because a proxy model only applies to the non-native file
  // dialog.
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setOption(QFileDialog::ReadOnly, true);
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setNameFilters({kExecutables, kAllFiles});
  // Starts in executables-only mode, matching the first name filter, which the dialog selects at
  // the start.
  auto* filter = new TExecutableFilter;
  dlg.setProxyModel(filter);
  // Switching the name filter flips the proxy, and invalidate() reruns filterAcceptsRow over the
  // listed rows. Using the dialog as the context ends the connection together with it.
  QObject::connect(&dlg, &QFileDialog::filterSelected, &dlg, [filter](const QString& f) {
    filter->OnlyExecutables = f == kExecutables;
    filter->invalidate();
  });
  // Cancel, or an empty selection, gives an empty string, which callers read as nothing chosen.
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().first();
}

TfrmAppControlDlg::TfrmAppControlDlg(const TAppRule& rule, QWidget* parent)
    : T_frmStdDlg(parent), ChooseFile(ChooseProgramFile), rule_(rule) {
  setObjectName(QStringLiteral("frmAppControlDlg"));
  setWindowTitle(QStringLiteral("Kontrola dostępu Aplikacji do Internetu"));
  setAccessibleName(windowTitle());
  btnHelp->hide();
  auto* l = new QVBoxLayout(pnlClient);
  lblPath = new QLabel(QStringLiteral("Ścieżka do aplikacji lub wyrażenie zawierające znaki * ?"), pnlClient);
  lblPath->setObjectName(QStringLiteral("lblPath"));
  SetAccessible(lblPath, lblPath->text());
  edtPath = new QLineEdit(QString::fromStdString(rule.Path), pnlClient);
  edtPath->setObjectName(QStringLiteral("edtPath"));
  edtPath->setMinimumWidth(360);
  SetAccessible(edtPath, lblPath->text());
  lblPath->setBuddy(edtPath);
  btnSelect = new QPushButton(QStringLiteral(" wybierz"), pnlClient);
  btnSelect->setObjectName(QStringLiteral("btnSelect"));
  btnSelect->setAutoDefault(false);
  SetAccessible(btnSelect, QStringLiteral("wybierz"));
  auto* row = new QHBoxLayout;
  row->addWidget(edtPath, 1);
  row->addWidget(btnSelect);
  l->addWidget(lblPath);
  l->addLayout(row);
  lblState = new QLabel(QStringLiteral("Sposób traktowania połączeń internetowych danej aplikacji"), pnlClient);
  lblState->setObjectName(QStringLiteral("lblState"));
  SetAccessible(lblState, lblState->text());
  lbState = new QListWidget(pnlClient);
  lbState->setObjectName(QStringLiteral("lbState"));
  SetAccessible(lbState, lblState->text());
  lblState->setBuddy(lbState);
  // Rows are added in class order, so for a known class the row index equals the class value; for
  // example, acBlock (1) selects the second row.
  for (int s : {acFilter, acBlock, acAllow}) {
    auto* it = new QListWidgetItem(QIcon(AppStatePicture(s)), QString::fromStdString(AppClassName(s)), lbState);
    it->setData(Qt::UserRole, s);
  }
  if (rule.Class < acFilter || rule.Class > acAllow) {
    // A state this console does not know stays as it is unless another is chosen.
    auto* it = new QListWidgetItem(QString::fromStdString(AppClassName(rule.Class)), lbState);
    it->setData(Qt::UserRole, rule.Class);
    lbState->setCurrentItem(it);
  } else {
    lbState->setCurrentRow(rule.Class);
  }
  // The height leaves room for four rows, so the optional unknown-state row fits as well.
  lbState->setFixedHeight(4 * 20 + 6);
  l->addWidget(lblState);
  l->addWidget(lbState);
  // An empty ChooseFile, or an empty result from it, leaves the typed path untouched.
  connect(btnSelect, &QPushButton::clicked, this, [this] {
    if (!ChooseFile) return;
    QString f = ChooseFile(this);
    if (!f.isEmpty()) edtPath->setText(f);
  });
}

void TfrmAppControlDlg::btnOkClick() {
  const QString path = edtPath->text();
  // The rule becomes one line of app.dat.
  if (path.contains(QLatin1Char('\r')) || path.contains(QLatin1Char('\n'))) {
    ksui::messageSink().warning(QString::fromUtf8(kPathEolText));
    // Focus returns to the field so the line break can be removed; rule_ stays unchanged and the
    // dialog stays open.
    edtPath->setFocus();
    return;
  }
  rule_.Path = path.toStdString();
  // With no current row, the class already in rule_ is kept.
  if (auto* it = lbState->currentItem()) rule_.Class = it->data(Qt::UserRole).toInt();
  accept();
}

// The caller's rule is overwritten only when the dialog ends with OK. On cancel it is left
// untouched and false is returned.
bool TfrmAppControlDlg::Execute(QWidget* parent, TAppRule& rule) {
  TfrmAppControlDlg dlg(rule, parent);
  if (dlg.exec() != QDialog::Accepted) return false;
  rule = dlg.Rule();
  return true;
}

} // namespace ks::console
