#include "console/ufMain.h"

#include "ui/uStdForm.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ks::console {

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Kestrin"));
  setAccessibleName(windowTitle());
  setFont(ksui::StdFormFont());
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("pnlMain"));
  setCentralWidget(client);
  resize(800, 560);
}

void TfrmMain::ComeForward() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

} // namespace ks::console
