// "Wysyłanie informacji zwrotnych": a question or suggestion handed to the mail
// program, or copied for sending by hand.
#pragma once

#include "console/uFeedback.h"
#include "ui/uStdForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <functional>

namespace ks::console {

class TfrmSendErrorMail : public ksui::T_frmStdForm {
public:
  // `xdgEmail` nullopt: no mail program to hand over to.
  TfrmSendErrorMail(TProgramStarter& starter, std::string supportMail, std::string workDir,
                    std::optional<std::string> xdgEmail, QWidget* parent = nullptr);

  QLabel *lblSubject, *lblBody, *lblThanks;
  QLineEdit* edtSubject;
  QPlainTextEdit* memBody;
  QCheckBox* chbSysInfo;
  QPushButton *btnSend, *btnCopy, *btnHelp, *btnClose;

  void btnSendClick();
  void btnCopyClick();
  // The system-information text (tests give a fixed one).
  std::function<std::string()> SystemInfo;
  std::string AttachmentPath() const { return workDir_ + "sysinfo.txt"; }

  // Creates the window for the run's installation, shows it modally, frees it.
  static void ShowFeedback(QWidget* parent);

private:
  TProgramStarter& starter_;
  std::string supportMail_, workDir_;
  std::optional<std::string> xdgEmail_;
};

} // namespace ks::console
