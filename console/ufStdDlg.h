// The console's form bases on top of ui/'s T_frmStdForm: the standard dialog
// with its four buttons at the bottom right, and the plain frame.
#pragma once

#include "ui/uStdForm.h"

#include <QFrame>
#include <QPushButton>
#include <QVBoxLayout>

class QLineEdit;

namespace ks::console {

class T_frmStdDlg : public ksui::T_frmStdForm {
public:
  explicit T_frmStdDlg(QWidget* parent = nullptr);

  // Where the form's own controls go, above the buttons.
  QWidget* pnlClient = nullptr;
  QPushButton* btnOk = nullptr;     // "OK", default: ends with OK
  QPushButton* btnCancel = nullptr; // "Anuluj"
  QPushButton* btnClose = nullptr;  // "Zamknij", hidden unless a form shows it
  QPushButton* btnHelp = nullptr;   // "Pomoc": the topic named after the form

protected:
  // OK pressed; the default ends the dialog with OK.
  virtual void btnOkClick() { accept(); }
  virtual void btnHelpClick();
};

class T_fraStdFrame : public QFrame {
public:
  explicit T_fraStdFrame(QWidget* parent = nullptr) : QFrame(parent) { setFont(ksui::StdFormFont()); }
};

// A widget's accessible name: its caption, or for a field its label's text.
void SetAccessible(QWidget* w, const QString& name);

// Letters typed or pasted into `e` become lower case at once, as passwords and
// addresses are compared.
void LowerCaseInput(QLineEdit* e);

} // namespace ks::console
