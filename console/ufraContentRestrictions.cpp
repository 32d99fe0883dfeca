/*
 * Builds the seven content-category boxes, each carrying its one-letter category code in a "tag"
 * property. Read and Show map between the boxes and a character set through that code, so the
 * order in Boxes only decides the layout, never the stored data.
 */
#include "console/ufraContentRestrictions.h"

#include <QGridLayout>

namespace ks::console {

namespace {

QCheckBox* MakeBox(QWidget* parent, const char* name, const char* caption, char code) {
  auto* b = new QCheckBox(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setProperty("tag", QChar::fromLatin1(code));
  // Boxes start checked, so a new frame restricts every category until Show changes them.
  b->setChecked(true);
  SetAccessible(b, b->text());
  return b;
}

} // namespace

TfraContentRestrictions::TfraContentRestrictions(QWidget* parent) : T_fraStdFrame(parent) {
  setObjectName(QStringLiteral("fraContentRestrictions"));
  chbRestrPornography = MakeBox(this, "chbRestrPornography", "Pornografia", 'P');
  chbRestrSects = MakeBox(this, "chbRestrSects", "Sekty i Satanizm", 'S');
  chbRestrViolence = MakeBox(this, "chbRestrViolence", "Przemoc", 'V');
  chbRestrDrugs = MakeBox(this, "chbRestrDrugs", "Narkotyki", 'D');
  chbRestrProxySrv = MakeBox(this, "chbRestrProxySrv", "Serwery proxy", 'R');
  chbRestrChats = MakeBox(this, "chbRestrChats", "Czaty", 'H');
  chbRestrMessengers = MakeBox(this, "chbRestrMessengers", "Komunikatory", 'C');
  auto* grid = new QGridLayout(this);
  int i = 0;
  for (auto* b : Boxes()) {
    // Fills columns of four. Indices 0..3 go to column 0 and 4..6 to column 1, so box 5 (chats)
    // lands at row 1, column 1.
    grid->addWidget(b, i % 4, i / 4);
    ++i;
  }
}

std::array<QCheckBox*, 7> TfraContentRestrictions::Boxes() const {
  return {chbRestrPornography, chbRestrSects, chbRestrViolence, chbRestrDrugs,
          chbRestrProxySrv,    chbRestrChats, chbRestrMessengers};
}

char TfraContentRestrictions::Tag(const QCheckBox* box) { return box->property("tag").toChar().toLatin1(); }

TCharSet TfraContentRestrictions::Read() const {
  TCharSet set;
  // The set starts empty, so only the seven box codes can ever be members of the result.
  EmptySet(set);
  for (auto* b : Boxes()) SetMember(set, static_cast<uint8_t>(Tag(b)), b->isChecked());
  return set;
}

void TfraContentRestrictions::Show(const TCharSet& set) {
  for (auto* b : Boxes()) b->setChecked(IsMember(set, static_cast<uint8_t>(Tag(b))));
}

} // namespace ks::console
