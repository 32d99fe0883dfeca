// One application rule: a program's path (or a mask with * and ?) and how its
// Internet connections are treated.
#pragma once

#include "Common/uDBFiles.h"
#include "console/ufStdDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <functional>

namespace ks::console {

inline const char* const kPathEolText = "Ścieżka nie może zawierać znaku końca wiersza.";

class TfrmAppControlDlg : public T_frmStdDlg {
public:
  explicit TfrmAppControlDlg(const TAppRule& rule, QWidget* parent = nullptr);

  QLabel* lblPath = nullptr;
  QLineEdit* edtPath = nullptr;
  QPushButton* btnSelect = nullptr; // " wybierz"
  QLabel* lblState = nullptr;
  QListWidget* lbState = nullptr; // the three states; a fourth row for an unknown one

  // The rule as edited (after OK: the path field and the chosen state).
  const TAppRule& Rule() const { return rule_; }

  // The file choice; the default is ChooseProgramFile. Empty: nothing chosen.
  std::function<QString(QWidget* parent)> ChooseFile;

  // Runs a dialog of its own; on OK writes the edited rule back.
  static bool Execute(QWidget* parent, TAppRule& rule);

protected:
  void btnOkClick() override;

private:
  TAppRule rule_;
};

// "Wskaż aplikację": an existing file, "Pliki wykonywalne" (files with execute
// permission) or "Wszystkie pliki"; read only (no rename, delete or new folder),
// since the console may run as root.
QString ChooseProgramFile(QWidget* parent);

// The 16 x 16 picture of a state (0 control, 1 block, 2 allow; null for others).
QPixmap AppStatePicture(int state);

} // namespace ks::console
