// Opening web addresses in the person's default browser, for the help launcher
// and the console. Only http and https go out: an address is text from a list or
// a page, and handing anything else to the desktop's opener would start
// programs or open files.
//
//   ksui::urlOpener().open("www.przyklad.pl");   // opens http://www.przyklad.pl
#pragma once

#include <QString>
#include <QStringList>

namespace ksui {

// The address the browser gets: an http or https address (the scheme in any
// letter case) as it is, a host name without a scheme with "http://" in front;
// empty for everything else (files, programs, desktop entries, other schemes).
QString browserAddress(const QString& address);

class TUrlOpener {
public:
  virtual ~TUrlOpener() = default;
  // True when the address was handed to the browser.
  virtual bool open(const QString& address) = 0;
};

// xdg-open, found on the PATH, started detached with the address as its only
// argument. A refused address or a missing xdg-open gets one line on standard error.
class TXdgUrlOpener : public TUrlOpener {
public:
  bool open(const QString& address) override;
};

// For tests: records what would have been opened.
class TRecordingUrlOpener : public TUrlOpener {
public:
  bool open(const QString& address) override;
  QStringList opened;  // the addresses handed on
  QStringList refused; // the addresses turned away
};

// The process's opener: the one installed last, else a TXdgUrlOpener.
TUrlOpener& urlOpener();
// Installs `opener` (not owned; nullptr returns to xdg-open).
void setUrlOpener(TUrlOpener* opener);

} // namespace ksui
