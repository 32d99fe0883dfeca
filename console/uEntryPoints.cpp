/*
 * Builds the default entry points on first use. Each default looks at the global data module only
 * when it is called, so defaults created before the module exists still reach it later. Without
 * the module, each default gives a harmless result: the child tabs default a placeholder frame,
 * and the wizard, options and site defaults false.
 */
#include "console/uEntryPoints.h"
#include "console/ufraTimeRequests.h"

#include "console/ufOptions.h"
#include "console/ufRestrictionsDlg.h"
#include "console/ufSettingsWizard.h"

#include "console/udMain.h"
#include "console/umChildInfoTabs.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ks::console {

// A placeholder frame that shows only a centred label. It is used when no data module exists.
TChildTabsFrame::TChildTabsFrame(QWidget* parent) : T_fraStdFrame(parent) {
  setObjectName(QStringLiteral("fraChildTabs"));
  setAccessibleName(QStringLiteral("Profile dzieci"));
  auto* l = new QVBoxLayout(this);
  auto* lbl = new QLabel(QStringLiteral("Profile dzieci"), this);
  lbl->setObjectName(QStringLiteral("lblChildTabsPlaceholder"));
  lbl->setAlignment(Qt::AlignCenter);
  l->addWidget(lbl);
}

TMainEntryPoints& MainEntryPoints() {
  // The braced values follow the struct's member order (MakeChildTabs, RunWizard, ShowOptions,
  // AddUserSite, EditRestrictions), so reordering either one mismatches them.
  static TMainEntryPoints ep{
      [](QWidget* parent) -> TChildTabsFrame* {
        // With the data module, the real tabs frame is built and its time requests are attached
        // before it is returned.
        if (dmMain) {
          auto* tabs = new TfraChildInfoTabs(*dmMain, parent);
          AttachTimeRequests(*tabs, *dmMain);
          return tabs;
        }
        return new TChildTabsFrame(parent);
      },
      [](QWidget* parent) {
        return dmMain &&
               ksui::ShowFormModal<TfrmSettingsWizard>(dmMain->Users(), dmMain->Settings(), dmMain->Sender(), parent);
      },
      [](QWidget* parent, const QString& page) { return dmMain && ShowOptionsDialog(*dmMain, parent, page); },
      [](QWidget* parent, const QString& url, int list) {
        return dmMain && AddUserSiteDialog(*dmMain, parent, url, list);
      },
      EditRestrictions,
  };
  return ep;
}

} // namespace ks::console
