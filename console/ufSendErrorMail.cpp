/*
 * Lets the user write a subject and body and, optionally, attach system information. Send writes
 * that information to a file in the work directory and passes everything to SendFeedbackMail
 * inside RunBusy. Copy puts the same content on the clipboard as plain text instead. ShowFeedback
 * builds the form from the global data module: its program starter, the installation's support
 * address or a default, the work directory, and xdg-email when it is found on PATH. SystemInfo is
 * a replaceable function, called only at the moment of sending or copying.
 */
#include "console/ufSendErrorMail.h"

#include "Common/uKsCommon.h"
#include "console/udMain.h"
#include "console/ufStdDlg.h"
#include "platform/FileUtil.h"
#include "ui/uMessageSink.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>

#include <sys/stat.h>

#include <cstdlib>

namespace ks::console {

TfrmSendErrorMail::TfrmSendErrorMail(TProgramStarter& starter, std::string supportMail, std::string workDir,
                                     std::optional<std::string> xdgEmail, QWidget* parent)
    : T_frmStdForm(parent), starter_(starter), supportMail_(std::move(supportMail)), workDir_(std::move(workDir)),
      xdgEmail_(std::move(xdgEmail)) {
  setObjectName(QStringLiteral("frmSendErrorMail"));
  setWindowTitle(QStringLiteral("Wysyłanie informacji zwrotnych"));
  setAccessibleName(windowTitle());
  // The default gathers the facts each time it is called, using the GUI platform's name and the Qt
  // runtime version.
  SystemInfo = [] {
    return SystemInfoText(GatherSystemFacts(QGuiApplication::platformName().toStdString(), qVersion()));
  };
  lblSubject = new QLabel(QStringLiteral("temat:"), this);
  lblSubject->setObjectName(QStringLiteral("lblSubject"));
  edtSubject = new QLineEdit(this);
  edtSubject->setObjectName(QStringLiteral("edtSubject"));
  SetAccessible(edtSubject, lblSubject->text());
  lblBody = new QLabel(QStringLiteral("treść:"), this);
  lblBody->setObjectName(QStringLiteral("lblBody"));
  memBody = new QPlainTextEdit(this);
  memBody->setObjectName(QStringLiteral("memBody"));
  // The body keeps lines as typed, without wrapping, and both scroll bars stay visible.
  memBody->setLineWrapMode(QPlainTextEdit::NoWrap);
  memBody->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memBody->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  SetAccessible(memBody, lblBody->text());
  chbSysInfo = new QCheckBox(QStringLiteral("Dodaj informacje o systemie operacyjnym i zainstalowanych bibliotekach"), this);
  chbSysInfo->setObjectName(QStringLiteral("chbSysInfo"));
  // Checked at start, so system information is included unless the user unticks it.
  chbSysInfo->setChecked(true);
  SetAccessible(chbSysInfo, chbSysInfo->text());
  lblThanks = new QLabel(QStringLiteral("Wszelkie sugestie i uwagi są bardzo mile widziane."), this);
  lblThanks->setObjectName(QStringLiteral("lblThanks"));
  SetAccessible(lblThanks, lblThanks->text());
  // Builds one bottom-row button. Auto-default is off so that no button becomes the default when
  // focused. Some captions start with a space, so the accessible name is trimmed.
  auto button = [this](const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setMinimumSize(100, 30);
    SetAccessible(b, caption.trimmed());
    return b;
  };
  btnSend = button("btnSend", QStringLiteral("Wyślij"));
  btnCopy = button("btnCopy", QStringLiteral(" Kopiuj"));
  btnHelp = button("btnHelp", QStringLiteral("Pomoc"));
  btnClose = button("btnClose", QStringLiteral(" Zamknij"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(lblSubject, 0, 0);
  grid->addWidget(edtSubject, 0, 1);
  grid->addWidget(lblBody, 1, 0, Qt::AlignTop);
  grid->addWidget(memBody, 1, 1);
  grid->addWidget(chbSysInfo, 2, 1);
  grid->addWidget(lblThanks, 3, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (auto* b : {btnSend, btnCopy, btnHelp, btnClose}) row->addWidget(b);
  grid->addLayout(row, 4, 0, 1, 2);
  // The body row takes all the extra height.
  grid->setRowStretch(1, 1);
  resize(560, 420);
  connect(btnSend, &QPushButton::clicked, this, [this] { btnSendClick(); });
  connect(btnCopy, &QPushButton::clicked, this, [this] { btnCopyClick(); });
  // Help uses the global data module and does nothing when it is absent.
  connect(btnHelp, &QPushButton::clicked, this, [] {
    if (dmMain) dmMain->ShowHelp(QStringLiteral("OknoWysylaniaSugestii"));
  });
  connect(btnClose, &QPushButton::clicked, this, [this] { close(); });
}

void TfrmSendErrorMail::btnSendClick() {
  // Any std::exception from writing the attachment or from sending is caught and treated as a
  // failed send.
  bool sent = false;
  try {
    std::optional<std::string> attachment;
    if (chbSysInfo->isChecked()) {
      // The path is fixed, so each send overwrites the same sysinfo.txt.
      attachment = AttachmentPath();
      // The mail program runs as the session's user and must read it.
      atomicWriteFile(*attachment, SystemInfo(), false, 0644);
      RemoveAtExit(*attachment);
    }
    // The hand-over waits for xdg-email on a worker; the window paints meanwhile
    // under the busy cursor and takes no input.
    const std::string subject = edtSubject->text().toStdString(), body = memBody->toPlainText().toStdString();
    sent = RunBusy([&] { return SendFeedbackMail(starter_, xdgEmail_, supportMail_, subject, body, attachment); });
  } catch (const std::exception&) {
    sent = false;
  }
  // On success the form closes with Accepted. On failure it stays open with its text intact, so
  // the user can try again or copy instead.
  if (sent) {
    ksui::messageSink().information(QString::fromUtf8(kMailSentText));
    accept();
  } else {
    ksui::messageSink().information(QString::fromUtf8(kMailFailedText));
  }
}

void TfrmSendErrorMail::btnCopyClick() {
  std::optional<std::string> info;
  // Without the box checked, the info stays nullopt and FeedbackClipboardText gets only subject
  // and body.
  if (chbSysInfo->isChecked()) info = SystemInfo();
  const std::string text =
      FeedbackClipboardText(edtSubject->text().toStdString(), memBody->toPlainText().toStdString(), info);
  // When there is no clipboard, the text is dropped silently.
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(text));
}

void TfrmSendErrorMail::ShowFeedback(QWidget* parent) {
  // Without the data module there is no starter, so nothing is shown.
  if (!dmMain) return;
  // An unset PATH is passed on as an empty string.
  const char* path = std::getenv("PATH");
  TfrmSendErrorMail f(dmMain->Starter(), InstallationSetting("SupportMail", kSupportMailDefault), WorkDir(),
                      FindOnPath("xdg-email", path ? path : ""), parent);
  f.exec();
}

} // namespace ks::console
