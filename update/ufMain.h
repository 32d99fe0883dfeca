// KsUpdate's window: the run's label, progress and log, the two buttons and the
// tray icon it minimises to. The run itself is TKsUpdater's; the window shows
// and forwards.
#pragma once

#include "update/uKsUpdater.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class QLabel;
class QProgressBar;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QMenu;

namespace ksui {
class TMessageSink;
}

namespace ks {

class TfrmMain : public QDialog {
  Q_OBJECT
public:
  // `env` gets the window's own log, progress and message handlers added.
  explicit TfrmMain(TKsUpdaterEnv env, ksui::TMessageSink& sink, QWidget* parent = nullptr);
  ~TfrmMain() override;

  QLabel* lblInfo = nullptr;
  QProgressBar* ctlProgress = nullptr;
  QPlainTextEdit* memLog = nullptr;
  QPushButton* btnGo = nullptr;
  QPushButton* btnAbort = nullptr;
  QSystemTrayIcon* trayIcon = nullptr;

  TKsUpdater& Updater() { return *updater_; }
  // Brings the window to the front (a second start of the program asks for it).
  void ComeForward();

public slots:
  void btnGoClick();
  void btnAbortClick();
  void RunUpdate();

protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void reject() override;

private:
  ksui::TMessageSink& sink_;
  std::unique_ptr<TKsUpdater> updater_;
  QMenu* trayMenu_ = nullptr;
};

// The proxy credentials dialog ("Połącz z serwerem proxy"); true for OK.
bool AskProxyUser(QWidget* parent, std::string& user, std::string& password);

} // namespace ks
