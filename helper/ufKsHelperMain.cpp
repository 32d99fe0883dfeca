/*
 * Turns each command-line text into its steps: the help request goes to the shower given at
 * construction or to a help window made once and kept, the address to the given or process-wide
 * opener, and the quit signal comes last.
 */
#include "helper/ufKsHelperMain.h"

#include "helper/uKsHelperText.h"
#include "ui/uUrlOpener.h"

#include <cstdio>

namespace ks {

TfrmKsHelperMain::TfrmKsHelperMain(THelpShower* help, ksui::TUrlOpener* urls) : help_(help), urls_(urls) {
  setObjectName(QStringLiteral("frmKsHelperMain"));
  setWindowTitle(QStringLiteral("KsHelper"));
}

TfrmKsHelperMain::~TfrmKsHelperMain() = default;

void TfrmKsHelperMain::HandleText(const std::string& text) {
  THelperRequest r = ParseHelperText(text);
  if (r.HelpInvalid) std::fprintf(stderr, "kshelper: żądanie pomocy bez \"::/\" pominięte\n");
  if (r.Help) {
    THelpShower* shower = help_;
    if (!shower) {
      // Made only when no shower was given, and reused for every later help request.
      if (!window_) window_ = std::make_unique<TfrmHelp>();
      shower = window_.get();
    }
    shower->ShowHelp(QString::fromStdString(r.HelpFile), QString::fromStdString(r.HelpTopic));
  }
  if (r.Url) (urls_ ? *urls_ : ksui::urlOpener()).open(QString::fromStdString(r.Address));
  if (r.Quit) emit QuitRequested();
}

} // namespace ks
