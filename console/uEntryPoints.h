// Where windows that are built on their own plug into the main window and each
// other: the child tabs frame, the settings wizard, the options dialog and the
// restrictions dialog. Each is one function object, so tests replace any of them;
// the defaults show the real windows over the data module (none without it).
#pragma once

#include "console/ufStdDlg.h"

#include <QFrame>

#include <functional>

namespace ks {
class TKsUser;
}

namespace ks::console {

// The frame of the advanced mode: one tab per child.
class TChildTabsFrame : public T_fraStdFrame {
public:
  explicit TChildTabsFrame(QWidget* parent = nullptr);
  // Rebuilds the tabs from the user database.
  virtual void Rebuild() {}
  // Applies the current skin's colours to its lists.
  virtual void Recolor() {}
};

struct TMainEntryPoints {
  std::function<TChildTabsFrame*(QWidget* parent)> MakeChildTabs;
  // The settings wizard; true when it ended with OK.
  std::function<bool(QWidget* parent)> RunWizard;
  // The options dialog "Opcje programu" on the page whose object name is `page`
  // (e.g. "tsScreenShots"; empty: the first page); true when it ended with OK.
  std::function<bool(QWidget* parent, const QString& page)> ShowOptions;
  // The options dialog on its page of the parent's own sites, with `url` offered for
  // the forbidden list (list 1) or the allowed list (list 0); true when it ended with OK.
  std::function<bool(QWidget* parent, const QString& url, int list)> AddUserSite;
  // "Profil ograniczeń dziecka" for `user`, changed in place only on OK; true then.
  std::function<bool(QWidget* parent, TKsUser& user)> EditRestrictions;
};

// The entry points of the run; the defaults are set on first use.
TMainEntryPoints& MainEntryPoints();

} // namespace ks::console
