// "Profil ograniczeń dziecka": one child's name, password, picture, blocked
// content, weekly report, blocked ports, blocked downloads and time limits. It
// edits the user it is given, and only on OK; the caller saves and tells the service.
#pragma once

#include "Common/uUser.h"
#include "console/ufStdDlg.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>

namespace ks::console {

class TfraImageSpin;
class TfraContentRestrictions;
class TfraBlockByPort;
class TfraAccessTime;

class TfrmRestrictionsDlg : public T_frmStdDlg {
public:
  explicit TfrmRestrictionsDlg(TKsUser& user, QWidget* parent = nullptr);

  bool PrepareShow() override;

  QLineEdit* edtName = nullptr;
  QLineEdit* edtPassword = nullptr; // lower-case input, at most 31 characters
  TfraImageSpin* fraImageSpin = nullptr;
  QTabWidget* pgcRestrictions = nullptr;
  TfraContentRestrictions* fraContentRestrictions = nullptr;
  QCheckBox* chbActivityReport = nullptr;
  TfraBlockByPort* fraBlockByPort = nullptr;
  QCheckBox* chbBlockExe = nullptr;  // member 2 of BlockedDownloads
  QCheckBox* chbBlockDocs = nullptr; // member 1
  TfraAccessTime* fraAccessTime = nullptr;

protected:
  void btnOkClick() override;

private:
  TKsUser& user_;
};

// Shows the dialog for `user`; true (and the user changed) when it ended with OK.
bool EditRestrictions(QWidget* parent, TKsUser& user);

} // namespace ks::console
