/*
 * Builds the About dialog on the standard dialog frame: only the Close button stays, and the
 * client panel gets a tab control with a program tab and a producer tab. The program tab shows the
 * logo, the version and the last update date read from a fresh copy of the settings file. A
 * partner caption and picture appear only when a readable picture file is in the program folder.
 */
#include "console/ufAboutProgram.h"

#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "console/uFeedback.h"
#include "console/udMain.h"

#include <QFile>
#include <QImage>
#include <QVBoxLayout>

#include <chrono>

namespace ks::console {

TfrmAboutProgram::TfrmAboutProgram(const std::string& settingsFile, const std::string& appDir, QWidget* parent)
    : T_frmStdDlg(parent) {
  InitResources();
  setObjectName(QStringLiteral("frmAboutProgram"));
  setWindowTitle(QStringLiteral("O programie"));
  setAccessibleName(windowTitle());
  // The frame's own buttons are hidden, and Close is the default so Enter closes the dialog.
  btnOk->hide();
  btnCancel->hide();
  btnHelp->hide();
  btnClose->show();
  btnClose->setDefault(true);

  // The updater may have written a newer date since the console started.
  TKsHmSettings settings(settingsFile, std::chrono::system_clock::now());

  pcAbout = new QTabWidget(pnlClient);
  pcAbout->setObjectName(QStringLiteral("pcAbout"));
  // The layout fills the client panel edge to edge with the tab control.
  auto* cl = new QVBoxLayout(pnlClient);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->addWidget(pcAbout);

  tsProgram = new QWidget(pcAbout);
  tsProgram->setObjectName(QStringLiteral("tsProgram"));
  tsProgram->setAccessibleName(QStringLiteral("Program"));
  auto* pl = new QVBoxLayout(tsProgram);
  imgLogo = new QLabel(tsProgram);
  imgLogo->setObjectName(QStringLiteral("imgLogo"));
  // The splash picture is scaled smoothly to 360 pixels wide with its ratio kept.
  imgLogo->setPixmap(QPixmap(QStringLiteral(":/console/splash.png")).scaledToWidth(360, Qt::SmoothTransformation));
  SetAccessible(imgLogo, QStringLiteral("Kestrin"));
  const QString details =
      QString::fromStdString(AboutDetailsText(ProductVersion(), settings.UpdateLastDate));
  // Carriage returns are removed so CRLF line ends break once per line in the label.
  lblDetails = new QLabel(QString(details).remove(QLatin1Char('\r')), tsProgram);
  lblDetails->setObjectName(QStringLiteral("lblDetails"));
  // Accessible names use the trimmed label text, without the caption's leading space.
  SetAccessible(lblDetails, lblDetails->text().trimmed());
  lblPartner = new QLabel(QStringLiteral(" Wersja dedykowana dla:"), tsProgram);
  lblPartner->setObjectName(QStringLiteral("lblPartner"));
  SetAccessible(lblPartner, lblPartner->text().trimmed());
  imgPartner = new QLabel(tsProgram);
  imgPartner->setObjectName(QStringLiteral("imgPartner"));
  SetAccessible(imgPartner, QStringLiteral("Partner"));
  // Partner caption and picture start hidden and are shown only together.
  lblPartner->hide();
  imgPartner->hide();
  // Any picture format the toolkit reads, whatever the file's name says.
  QImage partner;
  const QString partnerFile = QString::fromStdString(appDir + "enhgr.dll");
  // Both are shown only when the file exists and decodes to a non-null image; otherwise the tab
  // keeps just the logo and the details.
  if (QFile::exists(partnerFile) && partner.load(partnerFile) && !partner.isNull()) {
    imgPartner->setPixmap(QPixmap::fromImage(partner));
    lblPartner->show();
    imgPartner->show();
  }
  pl->addWidget(imgLogo);
  pl->addWidget(lblDetails);
  pl->addWidget(lblPartner);
  pl->addWidget(imgPartner);
  // The stretch keeps the items at the top when the tab is taller than they are.
  pl->addStretch(1);
  pcAbout->addTab(tsProgram, QStringLiteral("Program"));

  tsProducer = new QWidget(pcAbout);
  tsProducer->setObjectName(QStringLiteral("tsProducer"));
  tsProducer->setAccessibleName(QStringLiteral("Producent"));
  auto* prl = new QVBoxLayout(tsProducer);
  imgProducer = new QLabel(tsProducer);
  imgProducer->setObjectName(QStringLiteral("imgProducer"));
  // The producer tab reuses the third picture of the children's list from the resources.
  imgProducer->setPixmap(QPixmap(QStringLiteral(":/console/ilChildren_2.png")));
  imgProducer->setAlignment(Qt::AlignCenter);
  SetAccessible(imgProducer, QStringLiteral("Producent"));
  prl->addWidget(imgProducer);
  pcAbout->addTab(tsProducer, QStringLiteral("Producent"));
}

} // namespace ks::console
