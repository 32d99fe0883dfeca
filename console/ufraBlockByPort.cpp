/*
 * Builds the port-blocking frame: three service boxes and a free list of port numbers, with the
 * list rules left to the port-list helpers. Validate checks the free text and warns about its
 * first bad entry. Read merges the boxes and the text into one stored string. Show splits a stored
 * string back into the boxes and the remaining text.
 */
#include "console/ufraBlockByPort.h"

#include "Common/uPortList.h"
#include "ui/uMessageSink.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ks::console {

namespace {
// The object name lets the box be looked up by name, and the accessible name repeats its caption.
QCheckBox* MakeBox(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QCheckBox(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  SetAccessible(b, b->text());
  return b;
}
} // namespace

TfraBlockByPort::TfraBlockByPort(QWidget* parent) : T_fraStdFrame(parent) {
  setObjectName(QStringLiteral("fraBlockByPort"));
  chbEmail = MakeBox(this, "chbEmail", "Blokowanie programów pocztowych (porty: 25, 110)");
  chbFTP = MakeBox(this, "chbFTP", "Blokowanie FTP (port 21)");
  chbNNTP = MakeBox(this, "chbNNTP", "Blokowanie grup dyskusyjnych (port 119)");
  auto* lbl = new QLabel(QStringLiteral("Blokowane porty - wpisz numery portów rozdzielone przecinkiem"), this);
  lbl->setWordWrap(true);
  tbPorts = new QLineEdit(this);
  tbPorts->setObjectName(QStringLiteral("tbPorts"));
  lbl->setBuddy(tbPorts);
  SetAccessible(tbPorts, lbl->text());
  auto* lay = new QVBoxLayout(this);
  lay->addWidget(chbEmail);
  lay->addWidget(chbFTP);
  lay->addWidget(chbNNTP);
  lay->addSpacing(12);
  lay->addWidget(lbl);
  lay->addWidget(tbPorts);
  lay->addStretch();
}

bool TfraBlockByPort::Validate() const {
  // Only the free text is checked here, because the boxes always yield valid ports.
  if (auto bad = FirstBadPort(tbPorts->text().toStdString())) {
    ksui::messageSink().warning(QString::fromStdString(BadPortMessage(*bad)));
    return false;
  }
  return true;
}

std::string TfraBlockByPort::Read() const {
  // A missing result becomes an empty string, so an empty return does not by itself tell a bad
  // list from an empty one; Validate tells them apart.
  return PortListToStore(tbPorts->text().toStdString(), chbEmail->isChecked(), chbFTP->isChecked(),
                         chbNNTP->isChecked())
      .value_or(std::string());
}

void TfraBlockByPort::Show(const std::string& stored) {
  auto v = SplitStoredPorts(stored);
  chbEmail->setChecked(v.Email);
  chbFTP->setChecked(v.Ftp);
  chbNNTP->setChecked(v.Nntp);
  tbPorts->setText(QString::fromStdString(v.Rest));
}

} // namespace ks::console
