// "O programie": the version and the last update, an optional partner picture,
// and the maker's page.
#pragma once

#include "console/ufStdDlg.h"

#include <QLabel>
#include <QTabWidget>

#include <string>

namespace ks::console {

class TfrmAboutProgram : public T_frmStdDlg {
public:
  // `settingsFile` empty: the installation's; `appDir` with a final slash.
  TfrmAboutProgram(const std::string& settingsFile, const std::string& appDir, QWidget* parent = nullptr);

  QTabWidget* pcAbout;
  QWidget *tsProgram, *tsProducer;
  QLabel *imgLogo, *lblDetails, *lblPartner, *imgPartner, *imgProducer;
};

} // namespace ks::console
