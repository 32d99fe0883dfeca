// TfrmAppBlock "Kestrin - Blokada": tells the child that a program's Internet
// access, a resource or the allowed time was refused. Its parameter is the
// notice record as the service sends it (290 bytes).
#pragma once

#include "Common/uSrvCommands.h"
#include "ui/uBWLabel.h"
#include "ui/uStdForm.h"

#include <QByteArray>

class QLabel;
class QPushButton;

namespace ks {

// The reason line of a notice kind ("" for kinds without one).
std::string BlockReason(uint8_t kind);
// The label's text for a notice: five lines in the label's markup.
std::string BlockText(const TNoticeRecord& n);
QByteArray NoticeBytes(const TNoticeRecord& n);

class TfrmAppBlock : public ksui::T_frmStdForm {
public:
  explicit TfrmAppBlock(int edition, QWidget* parent = nullptr);
  bool PrepareShow() override;

  QLabel* imgLogo = nullptr;
  ksui::TBWLabel* lblInfo = nullptr;
  QPushButton* btnOk = nullptr;
  // Shown for a notice of time (kind 4): closes the notice with kAskForTime.
  QPushButton* btnAskTime = nullptr;
  static constexpr int kAskForTime = 2;

private:
  int edition_;
};

} // namespace ks
