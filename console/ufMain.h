// The console's main window "Kestrin"; the main-window work fills it later.
#pragma once

#include <QMainWindow>

namespace ks::console {

class TfrmMain : public QMainWindow {
public:
  explicit TfrmMain(QWidget* parent = nullptr);
  // Brings the window to the front (a second copy asked for it).
  void ComeForward();
};

} // namespace ks::console
