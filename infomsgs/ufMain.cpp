/*
 * Decodes and shows one information-message page and marks it read on close. ShowMessage loads the
 * file into TInfoMsgView, which serves the page's pictures only from files under the message's own
 * folder and lists every other request in RefusedResources. Links go to the URL opener only for
 * http and https. Closing with the box ticked calls MarkRead once for the file on display.
 */
#include "infomsgs/ufMain.h"

#include "platform/Text.h"
#include "ui/uUrlOpener.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace ks {

QString DecodeInfoMsgPage(const QByteArray& data) {
  static const QRegularExpression charset(
      QStringLiteral("<meta[^>]*charset\\s*=\\s*[\"']?\\s*([A-Za-z0-9_.:-]+)"),
      QRegularExpression::CaseInsensitiveOption);
  // Only the first 4096 bytes are searched. They are read as Latin-1 so that every byte maps to
  // one character. For example, <meta charset="UTF-8"> yields "utf-8".
  auto m = charset.match(QString::fromLatin1(data.left(4096)));
  QString cs = m.hasMatch() ? m.captured(1).toLower() : QString();
  if (cs == QLatin1String("utf-8") || cs == QLatin1String("utf8")) return QString::fromUtf8(data);
  if (cs == QLatin1String("iso-8859-1") || cs == QLatin1String("latin1")) return QString::fromLatin1(data);
  // A name containing 1250, or one QStringDecoder does not know, falls through to the built-in
  // Windows-1250 conversion.
  if (!cs.isEmpty() && !cs.contains(QLatin1String("1250"))) {
    QStringDecoder dec(cs.toLatin1().constData());
    if (dec.isValid()) return dec(data);
  }
  std::string utf8 = cp1250ToUtf8(std::string_view(data.constData(), static_cast<size_t>(data.size())));
  return QString::fromStdString(utf8);
}

// ---------------------------------------------------------------- TInfoMsgView

TInfoMsgView::TInfoMsgView(QWidget* parent) : QTextBrowser(parent) {
  // The view follows no link itself; anchorClicked goes to LinkClicked instead.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setAccessibleName(QStringLiteral("Treść informacji"));
  connect(this, &QTextBrowser::anchorClicked, this, &TInfoMsgView::LinkClicked);
}

bool TInfoMsgView::LoadMessage(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  QByteArray data = f.readAll();
  QFileInfo fi(path);
  // base_ and dir_ must be set before setHtml, because the page's resource requests reach
  // loadResource, which resolves against them. RefusedResources starts empty for each message.
  base_ = QUrl::fromLocalFile(fi.absoluteFilePath());
  // The resolved folder has symlinks and ".." removed. It is empty when the folder cannot be
  // resolved, and loadResource then refuses everything.
  dir_ = QFileInfo(fi.absolutePath()).canonicalFilePath();
  RefusedResources.clear();
  document()->setBaseUrl(base_);
  setHtml(DecodeInfoMsgPage(data));
  return true;
}

QVariant TInfoMsgView::loadResource(int type, const QUrl& name) {
  Q_UNUSED(type);
  QUrl url = base_.resolved(name);
  if (url.isLocalFile() && !dir_.isEmpty()) {
    // Comparing the resolved path with dir_ plus "/" rejects "../" escapes, symlinks leading out,
    // and sibling folders sharing a prefix. For example, with dir_ "/m/a", "/m/ab/x.png" is
    // refused. A missing file resolves to empty and is refused too.
    QString file = QFileInfo(url.toLocalFile()).canonicalFilePath();
    if (!file.isEmpty() && file.startsWith(dir_ + QLatin1Char('/'))) {
      QFile f(file);
      if (f.open(QIODevice::ReadOnly)) return f.readAll();
    }
  }
  // Files inside the folder that fail to open are recorded here as well.
  RefusedResources << url.toString();
  return {};
}

void TInfoMsgView::LinkClicked(const QUrl& url) {
  QUrl target = base_.resolved(url);
  QString scheme = target.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
    ksui::urlOpener().open(target.toString());
}

// ---------------------------------------------------------------- TfrmMain

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Kestrin - Informacja"));
  setAccessibleName(windowTitle());
  resize(640, 480);

  wbMain = new TInfoMsgView(this);
  wbMain->setObjectName(QStringLiteral("wbMain"));

  auto* pnlBottom = new QWidget(this);
  pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
  cbDisableInfo = new QCheckBox(QStringLiteral("&Nie wyświetlaj ponownie tej informacji"), pnlBottom);
  cbDisableInfo->setObjectName(QStringLiteral("cbDisableInfo"));
  cbDisableInfo->setAccessibleName(QStringLiteral("Nie wyświetlaj ponownie tej informacji"));
  btnClose = new QPushButton(QStringLiteral("&Zamknij"), pnlBottom);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  btnClose->setAccessibleName(QStringLiteral("Zamknij"));
  btnClose->setDefault(true);
  connect(btnClose, &QPushButton::clicked, this, &TfrmMain::btnCloseClick);

  auto* bottom = new QHBoxLayout(pnlBottom);
  bottom->addWidget(cbDisableInfo);
  bottom->addStretch(1);
  bottom->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(wbMain, 1);
  layout->addWidget(pnlBottom);
}

bool TfrmMain::ShowMessage(const std::string& path) {
  if (!wbMain->LoadMessage(QString::fromStdString(path))) return false;
  FDisplay = path;
  show();
  return true;
}

void TfrmMain::btnCloseClick() { close(); }

void TfrmMain::closeEvent(QCloseEvent* e) {
  // FDisplay is cleared before MarkRead so that a second close cannot mark the file again. The
  // result of MarkRead does not stop the window from closing.
  if (!FDisplay.empty() && cbDisableInfo->isChecked() && MarkRead) {
    std::string path = FDisplay;
    FDisplay.clear(); // marked once, whatever closes the window next
    MarkRead(path);
  }
  e->accept();
}

void TfrmMain::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Centres the window on its screen's available area each time it is shown.
  if (QScreen* s = screen()) {
    QRect r = s->availableGeometry();
    move(r.center() - QPoint(width() / 2, height() / 2));
  }
}

} // namespace ks
