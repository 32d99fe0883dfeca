#include "tray/ufAppBlock.h"

#include "Common/KsError.h"
#include "tray/uTrayIcons.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>

namespace ks {

std::string BlockReason(uint8_t kind) {
  switch (kind) {
  case nkProgramBlocked: return "Dostęp aplikacji do sieci Internet został zablokowany.";
  case nkAddressBlocked: return "Dostęp do zasobu został zablokowany.";
  case nkOutsideTime: return "Upłynął dozwolony czas pracy użytkownika.";
  default: return "";
  }
}

std::string BlockText(const TNoticeRecord& n) {
  std::string s = FormatMsg("Użytkownik: <b>%s</b>\r\rAplikacja: <b>%s</b>\r\r", n.ProfileName, n.ImagePath);
  return s + "<color:clMaroon>" + BlockReason(n.Kind);
}

QByteArray NoticeBytes(const TNoticeRecord& n) {
  QByteArray b(kNoticeRecordSize, '\0');
  PutNoticeRecord(reinterpret_cast<uint8_t*>(b.data()), n);
  return b;
}

TfrmAppBlock::TfrmAppBlock(int edition, QWidget* parent) : T_frmStdForm(parent), edition_(edition) {
  setObjectName(QStringLiteral("frmAppBlock"));
  setWindowTitle(QStringLiteral("Kestrin - Blokada"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint |
                 Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  // The desktop's sans font, which carries the Polish letters.
  setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  setFixedSize(467, 218);
  imgLogo = new QLabel(this);
  imgLogo->setObjectName(QStringLiteral("imgLogo"));
  imgLogo->setAccessibleName(QStringLiteral("Kestrin"));
  imgLogo->move(16, 16);
  lblInfo = new ksui::TBWLabel(this);
  lblInfo->setObjectName(QStringLiteral("lblInfo"));
  lblInfo->setGeometry(136, 16, 313, 113);
  lblInfo->SetWordWrap(true);
  lblInfo->SetAutoSize(false);
  lblInfo->SetTransparent(false);
  btnOk = new QPushButton(QStringLiteral("OK"), this);
  btnOk->setObjectName(QStringLiteral("btnOk"));
  btnOk->setAccessibleName(QStringLiteral("OK"));
  btnOk->setDefault(true);
  btnOk->setGeometry(467 - 16 - 75, 218 - 12 - 25, 75, 25);
  QObject::connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  btnAskTime = new QPushButton(QStringLiteral("Poproś o więcej czasu..."), this);
  btnAskTime->setObjectName(QStringLiteral("btnAskTime"));
  btnAskTime->setAccessibleName(QStringLiteral("Poproś o więcej czasu..."));
  btnAskTime->setGeometry(467 - 16 - 75 - 8 - 180, 218 - 12 - 25, 180, 25);
  btnAskTime->setVisible(false);
  QObject::connect(btnAskTime, &QPushButton::clicked, this, [this] { done(kAskForTime); });
}

bool TfrmAppBlock::PrepareShow() {
  const QByteArray b = Param().toByteArray();
  if (b.size() < static_cast<qsizetype>(kNoticeRecordSize)) return false; // not a notice record
  const TNoticeRecord n = GetNoticeRecord(reinterpret_cast<const uint8_t*>(b.constData()));
  QPixmap logo = TrayLogo(IconSetOfEdition(edition_));
  imgLogo->setPixmap(logo);
  imgLogo->resize(logo.size());
  lblInfo->SetCaption(QString::fromStdString(BlockText(n)));
  btnAskTime->setVisible(n.Kind == nkOutsideTime);
  return true;
}

} // namespace ks
