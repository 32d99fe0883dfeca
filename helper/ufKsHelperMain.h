// The help launcher's hidden main form: handles the command-line texts (its own
// and those of later starts) and keeps the session's one help window.
#pragma once

#include "helper/ufHelp.h"

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace ksui {
class TUrlOpener;
}

namespace ks {

class TfrmKsHelperMain : public QWidget {
  Q_OBJECT
public:
  // help: where help requests go (nullptr: the window, made on first use);
  // urls: where addresses go (nullptr: the process's opener).
  explicit TfrmKsHelperMain(THelpShower* help = nullptr, ksui::TUrlOpener* urls = nullptr);
  ~TfrmKsHelperMain() override;

  // The three steps: "/quit" (after the rest is handled), "/showhelp:", "/showurl:".
  void HandleText(const std::string& text);

  // The help window, once made.
  TfrmHelp* HelpWindow() const { return window_.get(); }

signals:
  void QuitRequested();

private:
  THelpShower* help_;
  ksui::TUrlOpener* urls_;
  std::unique_ptr<TfrmHelp> window_;
};

} // namespace ks
