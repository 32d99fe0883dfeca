#include "console/uEntryPoints.h"
#include "console/ufraTimeRequests.h"

#include "ui/uMessageSink.h"

#include "console/udMain.h"
#include "console/umChildInfoTabs.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ks::console {

TChildTabsFrame::TChildTabsFrame(QWidget* parent) : T_fraStdFrame(parent) {
  setObjectName(QStringLiteral("fraChildTabs"));
  setAccessibleName(QStringLiteral("Profile dzieci"));
  auto* l = new QVBoxLayout(this);
  auto* lbl = new QLabel(QStringLiteral("Profile dzieci"), this);
  lbl->setObjectName(QStringLiteral("lblChildTabsPlaceholder"));
  lbl->setAlignment(Qt::AlignCenter);
  l->addWidget(lbl);
}

namespace {

bool NotYetThere(QWidget*) {
  ksui::messageSink().information(QStringLiteral("Ta funkcja nie jest jeszcze dostępna."));
  return false;
}

} // namespace

TMainEntryPoints& MainEntryPoints() {
  static TMainEntryPoints ep{
      [](QWidget* parent) -> TChildTabsFrame* {
        if (dmMain) {
          auto* tabs = new TfraChildInfoTabs(*dmMain, parent);
          AttachTimeRequests(*tabs, *dmMain);
          return tabs;
        }
        return new TChildTabsFrame(parent);
      },
      NotYetThere,
      [](QWidget* parent, const QString&) { return NotYetThere(parent); },
      [](QWidget* parent, const QString&, int) { return NotYetThere(parent); },
      [](QWidget* parent, TKsUser&) { return NotYetThere(parent); },
  };
  return ep;
}

} // namespace ks::console
