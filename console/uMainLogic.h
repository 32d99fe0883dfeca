// The main window's decisions: the information-message viewer at showing, the
// first run's mode choice, what a refresh shows, the simple mode's settings
// page, the skin menu, the mode switch and the clean-up of old logs at close.
// The windows ask the questions and show the result; the questions come in as
// callbacks, so tests answer them.
#pragma once

#include "Common/uLogCleanup.h"
#include "console/uConsoleLogic.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ks::console {

// ---------------------------------------------------------------- texts

inline const char* const kModeToAdvancedCaption = "Przełącz na zaawansowany tryb pracy";
inline const char* const kModeToSimpleCaption = "Przełącz na uproszczony tryb pracy";
inline const char* const kModeSwitchWarning =
    "Uwaga! Ustawienia dotyczące restrykcji oraz wszelkie dane o profilach dzieci \r\nzostaną utracone. Czy "
    "kontynuować? ";
inline const char* const kCleanupTitle = "Usuwanie starych wpisów...";

// ---------------------------------------------------------------- showing

// Whether `dir` holds a "*.htm" file (letter case ignored).
bool InfoMsgsWaiting(const std::string& dir);
// Starts ksinfomsgs for the parent when messages wait; true when it was started.
bool StartInfoMsgsViewer(TProgramStarter& starter, const std::string& exeDir, const std::string& updateDir);

struct TFirstRunQuestions {
  std::function<bool()> ChooseSimple;   // the mode choice dialog: true for the simple mode
  std::function<bool()> WizardQuestion; // true: yes, run the wizard
  std::function<void()> RunWizard;
};
// At the first run: asks the mode, stores SimpleInterface and FirstRun (those two
// keys alone) and, in the advanced mode, offers the wizard. False when it was not
// the first run.
bool RunFirstRun(TKsHmSettings& settings, const TFirstRunQuestions& q);

// ---------------------------------------------------------------- refresh

enum class TMainPage { ChildList, SimpleInterface };
enum class TResultsPage { AllRight, ForbidenList };

struct TRefreshView {
  TMainPage Page = TMainPage::ChildList;
  TResultsPage Results = TResultsPage::AllRight;
  int32_t SimpleChildId = -1;
  std::vector<std::string> Forbidden; // simple mode: the unreviewed forbidden visits
  std::string ModeCaption;
  bool WizardVisible = true;
};
// `readForbidden` false leaves `Forbidden` and `Results` to a caller whose list
// reads the same lines itself.
TRefreshView ComputeRefresh(const TKsUserFile& users, bool simple, int today, bool readForbidden = true);

// ---------------------------------------------------------------- simple-mode settings

struct TSimpleSettings {
  TCharSet Categories{};
  bool BlockExe = false;  // member 2 of BlockedDownloads
  bool BlockDocs = false; // member 1
};
// The first child's sets; nullopt without a child.
std::optional<TSimpleSettings> LoadSimpleSettings(const TKsUserFile& users);
// A category box clicked: the categories of the first child, saved, command 4.
void StoreSimpleCategories(TKsUserFile& users, TCommandSender& sender, const TCharSet& categories);
// A file-type box clicked: both sets (other download members kept), saved, command 4.
void StoreSimpleSettings(TKsUserFile& users, TCommandSender& sender, const TSimpleSettings& s);

// ---------------------------------------------------------------- skins

// The skin item to check for a stored value; nullopt outside 0..2.
std::optional<int> CheckedSkinItem(int skin);

// ---------------------------------------------------------------- clean-up

using ks::CleanupRange;
using ks::ChildIdsLastFirst;
using ks::DeleteChildrenLogs;

// The clean-up at close; the settings are not written. The files deleted.
size_t CleanupOnClose(const TKsUserFile& users, const TKsHmSettings& settings, int today,
                      const std::function<void()>& showProgress, const std::function<void(int, int)>& progress,
                      const std::function<void()>& hideProgress);

// ---------------------------------------------------------------- mode switch

struct TModeSwitchQuestions {
  std::function<bool()> ConfirmLoss;    // advanced to simple: true only for Yes
  std::function<bool()> WizardQuestion; // simple to advanced
  std::function<void()> RunWizard;
  std::function<void()> ShowProgress;
  std::function<void(int, int)> Progress;
  std::function<void()> HideProgress;
};
// Switches the working mode; false when the parent abandoned it. On the way to
// the simple mode every child goes, with its logs from LogDeletionDate to today.
bool SwitchMode(TKsUserFile& users, TKsHmSettings& settings, TCommandSender& sender, int today,
                const TModeSwitchQuestions& q);

} // namespace ks::console
