#include "update/ufMain.h"

#include "Common/uKsCommon.h"
#include "ui/uMessageSink.h"
#include "ui/uStdForm.h"
#include "update/ProxyUserForm.h"

#include <QApplication>
#include <algorithm>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVBoxLayout>

namespace ks {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
const QString kGoCaption = QStringLiteral("&Aktualizuj");
const QString kStopCaption = QStringLiteral("Przerwij");
} // namespace

TfrmMain::TfrmMain(TKsUpdaterEnv env, ksui::TMessageSink& sink, QWidget* parent) : QDialog(parent), sink_(sink) {
  setObjectName(QStringLiteral("frmMain"));
  setFont(ksui::StdFormFont());
  setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("Kestrin - Aktualizator (") + Q(ProductVersion()) + QStringLiteral(")"));
  setAccessibleName(windowTitle());
  setMinimumSize(500, 300);

  lblInfo = new QLabel(QString::fromUtf8(kUpdStartText), this);
  lblInfo->setObjectName(QStringLiteral("lblInfo"));
  QFont bold = lblInfo->font();
  bold.setBold(true);
  lblInfo->setFont(bold);
  lblInfo->setAccessibleName(QStringLiteral("Stan aktualizacji"));
  ctlProgress = new QProgressBar(this);
  ctlProgress->setObjectName(QStringLiteral("ctlProgress"));
  ctlProgress->setRange(0, 100);
  ctlProgress->setValue(0);
  ctlProgress->setAccessibleName(QStringLiteral("Postęp"));
  auto* lblReport = new QLabel(QStringLiteral("Raport"), this);
  lblReport->setObjectName(QStringLiteral("lblReport"));
  memLog = new QPlainTextEdit(this);
  memLog->setObjectName(QStringLiteral("memLog"));
  memLog->setReadOnly(true);
  memLog->setAccessibleName(QStringLiteral("Raport"));
  lblReport->setBuddy(memLog);
  btnGo = new QPushButton(kGoCaption, this);
  btnGo->setObjectName(QStringLiteral("btnGo"));
  btnGo->setAccessibleName(QStringLiteral("Aktualizuj"));
  btnGo->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  btnGo->setDefault(true);
  btnAbort = new QPushButton(QStringLiteral("&Zamknij"), this);
  btnAbort->setObjectName(QStringLiteral("btnAbort"));
  btnAbort->setAccessibleName(QStringLiteral("Zamknij"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnGo);
  buttons->addWidget(btnAbort);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblInfo);
  layout->addWidget(ctlProgress);
  layout->addWidget(lblReport);
  layout->addWidget(memLog, 1);
  layout->addLayout(buttons);
  connect(btnGo, &QPushButton::clicked, this, &TfrmMain::btnGoClick);
  connect(btnAbort, &QPushButton::clicked, this, &TfrmMain::btnAbortClick);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayIcon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_BrowserReload), this);
    trayIcon->setObjectName(QStringLiteral("trayIcon"));
    trayIcon->setToolTip(QStringLiteral("Kestrin - Aktualizacja"));
    trayMenu_ = new QMenu(this);
    QAction* show = trayMenu_->addAction(QStringLiteral("Pokaż"));
    show->setObjectName(QStringLiteral("actShow"));
    connect(show, &QAction::triggered, this, &TfrmMain::ComeForward);
    trayIcon->setContextMenu(trayMenu_);
    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) ComeForward();
    });
    trayIcon->show();
  }

  // The window's part of the run.
  env.OnLog = [this, prev = env.OnLog](const std::string& line, const std::string& message) {
    lblInfo->setText(Q(message));
    memLog->appendPlainText(Q(line));
    if (prev) prev(line, message);
  };
  env.OnProgress = [this](int p) { ctlProgress->setValue(p); };
  env.OnAbortEnabled = [this](bool on) { btnAbort->setEnabled(on); };
  env.OnScriptMessage = [this](bool isError, const std::string& text) {
    ComeForward();
    ksui::TMessage m;
    m.kind = isError ? ksui::TMsgKind::Error : ksui::TMsgKind::Information;
    m.caption = QString::fromUtf8(kUpdCaption);
    m.text = Q(text);
    sink_.ask(m);
  };
  // Requests run on a worker thread; the window stays responsive meanwhile.
  env.WaitHook = [](std::chrono::milliseconds limit) {
    QApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(limit.count()));
    QThread::msleep(static_cast<unsigned long>(std::min<int64_t>(limit.count(), 20)));
  };
  if (!env.ProxyPrompt)
    env.ProxyPrompt = [this](std::string& user, std::string& password) { return AskProxyUser(this, user, password); };
  updater_ = std::make_unique<TKsUpdater>(false, std::move(env));

  adjustSize();
  resize(std::max(width(), 560), std::max(height(), 380));
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::ComeForward() {
  showNormal();
  raise();
  activateWindow();
}

void TfrmMain::btnGoClick() {
  if (updater_->Running()) {
    updater_->Abort();
    return;
  }
  RunUpdate();
}

void TfrmMain::RunUpdate() {
  if (updater_->Running()) return;
  btnGo->setText(kStopCaption);
  btnGo->setIcon(style()->standardIcon(QStyle::SP_BrowserStop));
  lblInfo->setText(QString::fromUtf8(kUpdSending));
  ctlProgress->setValue(0);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  memLog->clear();
  updater_->Run();
  QApplication::restoreOverrideCursor();
  btnGo->setText(kGoCaption);
  btnGo->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  btnAbort->setEnabled(true);
}

void TfrmMain::btnAbortClick() {
  updater_->Abort();
  close();
}

void TfrmMain::closeEvent(QCloseEvent* e) {
  // The service is replacing files: the run must see it to its end.
  if (updater_->Installing()) {
    e->ignore();
    return;
  }
  updater_->Abort();
  if (updater_->Running()) {
    // The run ends at its next step; the window closes after it.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
    e->ignore();
    return;
  }
  e->accept();
}

void TfrmMain::reject() { close(); }

void TfrmMain::changeEvent(QEvent* e) {
  // Minimised, the window lives in the tray.
  if (e->type() == QEvent::WindowStateChange && isMinimized() && trayIcon && trayIcon->isVisible())
    QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
  QDialog::changeEvent(e);
}

bool AskProxyUser(QWidget* parent, std::string& user, std::string& password) {
  TProxyUserFormLogic logic(user, password);
  QDialog dlg(parent);
  dlg.setObjectName(QStringLiteral("frmProxyUser"));
  dlg.setWindowTitle(QString::fromUtf8(TProxyUserFormLogic::Caption));
  dlg.setAccessibleName(dlg.windowTitle());
  auto* layout = new QFormLayout(&dlg);
  layout->addRow(new QLabel(QString::fromUtf8(TProxyUserFormLogic::Text), &dlg));
  auto* edUser = new QLineEdit(Q(user), &dlg);
  edUser->setObjectName(QStringLiteral("edUserName"));
  edUser->setAccessibleName(QString::fromUtf8(TProxyUserFormLogic::UserLabel));
  auto* edPassword = new QLineEdit(Q(password), &dlg);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setAccessibleName(QString::fromUtf8(TProxyUserFormLogic::PasswordLabel));
  layout->addRow(QString::fromUtf8(TProxyUserFormLogic::UserLabel), edUser);
  layout->addRow(QString::fromUtf8(TProxyUserFormLogic::PasswordLabel), edPassword);
  auto* box = new QDialogButtonBox(&dlg);
  QPushButton* ok = box->addButton(QString::fromUtf8(TProxyUserFormLogic::OkCaption), QDialogButtonBox::AcceptRole);
  box->addButton(QString::fromUtf8(TProxyUserFormLogic::CancelCaption), QDialogButtonBox::RejectRole);
  layout->addRow(box);
  auto sync = [&] {
    logic.SetUserName(edUser->text().toStdString());
    logic.SetPassword(edPassword->text().toStdString());
    ok->setEnabled(logic.OkEnabled());
  };
  sync();
  QObject::connect(edUser, &QLineEdit::textChanged, &dlg, sync);
  QObject::connect(edPassword, &QLineEdit::textChanged, &dlg, sync);
  QObject::connect(box, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  return logic.Answer(dlg.exec() == QDialog::Accepted, user, password);
}

} // namespace ks
