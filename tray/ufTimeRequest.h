// The child's "Poproś o więcej czasu" window (how many minutes, an optional
// message) and the parent's window that shows a child's request with "Zgoda"
// and "Odmowa". Both send their command themselves and show the service's answer.
#pragma once

#include "Common/uTimeGrants.h"
#include "tray/uTrayLogic.h"

#include <QDialog>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace ks {

class TfrmTimeRequest : public QDialog {
public:
  explicit TfrmTimeRequest(TTrayServices& services, QWidget* parent = nullptr);

  QRadioButton *rb15 = nullptr, *rb30 = nullptr, *rb60 = nullptr;
  QLineEdit* edtMessage = nullptr;
  QLabel* lblResult = nullptr;
  QPushButton *btnSend = nullptr, *btnCancel = nullptr;

  int32_t Minutes() const;
  // The service's last result (0 until sent or when it did not answer).
  int32_t LastResult() const { return lastResult_; }

private:
  void btnSendClick();
  TTrayServices& services_;
  QButtonGroup* group_ = nullptr;
  int32_t lastResult_ = 0;
};

class TfrmTimeAnswer : public QDialog {
public:
  TfrmTimeAnswer(TTrayServices& services, const TTimeRequestNote& note, QWidget* parent = nullptr);

  QLabel *lblRequest = nullptr, *lblMessage = nullptr, *lblResult = nullptr;
  QSpinBox* edtMinutes = nullptr;
  QLineEdit* edtPassword = nullptr; // shown when the account needs the parent's password
  QPushButton *btnGrant = nullptr, *btnRefuse = nullptr;
  const TTimeRequestNote& Note() const { return note_; }
  int32_t LastResult() const { return lastResult_; }
  // The parent's name for a password check (from users.dat).
  std::string ParentName;

private:
  void Answer(uint32_t action);
  TTrayServices& services_;
  TTimeRequestNote note_;
  int32_t lastResult_ = -1;
};

} // namespace ks
