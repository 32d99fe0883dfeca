// ksinfomsgs: shows the first waiting information message after a login.
//   ksinfomsgs [open=FILE] [checkdir=FOLDER] [/admin]
#include "Common/uAppSettings.h"
#include "Common/uInfoMsgs.h"
#include "infomsgs/uInfoMsgsStart.h"
#include "infomsgs/ufMain.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ks::TInfoMsgsParams params = ks::ParseInfoMsgsParams(args);
  bool enabled = true;
  try {
    ks::TKsCustomAppSettings settings;
    enabled = settings.InfoMsgsEnabled;
  } catch (const std::exception& e) {
    std::cerr << "ksinfomsgs: " << e.what() << "\n";
  }
  // Nothing to show: end before any window or display is needed.
  std::string display = ks::ChooseInfoMsg(params, enabled, std::cerr);
  if (display.empty()) return 0;

  // Without a display the toolkit would abort: say so instead.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "ksinfomsgs: brak ekranu (DISPLAY nie jest ustawione)\n");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ksinfomsgs"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kestrin - Informacja"));
  ks::TfrmMain frmMain;
  frmMain.MarkRead = [](const std::string& path) {
    std::string error;
    if (ks::MarkInfoMsgReadSomehow(path, &error)) return true;
    std::cerr << "ksinfomsgs: " << error << "\n";
    return false;
  };
  if (!frmMain.ShowMessage(display)) {
    std::cerr << "ksinfomsgs: nie można odczytać pliku " << display << "\n";
    return 0;
  }
  return app.exec();
}
