// The settings wizard's decisions, apart from its window: the four child slots it
// edits, the checks of the names and passwords, the page flow and the finish that
// replaces the children of the user database.
#pragma once

#include "Common/uAppSettings.h"
#include "Common/uUser.h"
#include "console/uConsoleLogic.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace ks::console {

inline constexpr int kWizardSlots = 4;
// Pages of the wizard, in the order of its notebook.
enum TWizardPage {
  wpChildCount = 0,
  wpChildName = 1,
  wpChildNames = 2,
  wpContent = 3,
  wpDownloads = 4,
  wpTime = 5,
  wpUpdates = 6,
  wpEnd = 7,
};

inline const char* const kWizardTooManyChildren =
    "Uwaga! Czarodziej może pomóc w definiowaniu do czterech profili dzieci. \r\nPonieważ masz więcej niż czworo "
    "dzieci profile części z nich zostaną \r\nusunięte. Czy mimo to chcesz kontynuować?";
inline const char* const kWizardCountHint =
    "Jeżeli chcesz aby więcej niż czworo dzieci korzystało z programu - pozostaw liczbę cztery. Pozostałe profile "
    "dzieci dopiszesz korzystając z opcji \"Ograniczenia dzieci w Internecie\".";
inline const char* const kWizardCountMissing = "Podaj liczbę dzieci od 1 do 4.";
inline const char* const kWizardNameMissing = "Proszę wypełnić pole \"Imię dziecka\".";
inline const char* const kWizardNamesMissing = "Nie zostały podane imiona wszystkich dzieci.";
inline const char* const kWizardNamesRepeat = "Imiona dzieci nie mogą się powtarzać";
inline const char* const kWizardPasswordBlank = "Hasło musi być jednowyrazowe.";
inline const char* const kWizardOneWithoutPassword = "Tylko jedno dziecko może nie mieć hasła.";
inline const char* const kWizardPasswordsRepeat = "Hasła poszczególnych dzieci nie mogą się powtarzać.";

struct TWizardRow {
  QString Name;
  QString Password;
};
using TWizardRows = std::array<TWizardRow, kWizardSlots>;

// The first of the row checks that fails for rows 1..count, in the order the
// parent is told about them; nullopt when the rows are fine.
std::optional<QString> CheckWizardRows(const TWizardRows& rows, int count);

// 3 steps per child (categories, downloads, time) and four more.
inline int WizardStepTotal(int children) { return 3 * children + 4; }

// Where a move from page `from` towards `target` really goes. `showChild` is the
// child (1..4) whose pages 3 to 5 are to be loaded first, 0 for none.
struct TWizardMove {
  int Page = 0;
  int ShowChild = 0;
};
TWizardMove ChooseWizardPage(int from, int target, int children, int currentChild);

// The word of the default passwords of one wizard run: five lower-case letters
// from the system's random source (a fixed word would be known to every child).
std::string NewDefaultPasswordWord();

// The children the wizard edits: four full user records and, for a slot copied
// from the database, the Id it had (its extension properties move with it).
class TWizardSlots {
public:
  // Four default children "Dziecko 1".."Dziecko 4" with the passwords word + slot.
  explicit TWizardSlots(const std::string& defaultWord);

  std::array<TUserRecord, kWizardSlots> Slots{};
  std::array<int32_t, kWizardSlots> SourceId{-1, -1, -1, -1};

  // Copies the database's children into slots 1, 2, ... in database order. At a
  // fifth child `askMore` decides: false cancels the wizard (false returned).
  // `filled` receives the number of slots filled (0..4).
  bool Load(const TKsUserFile& users, const std::function<bool()>& askMore, int& filled);

  // Slot n (1..4) as a user object (no extension properties attached).
  TKsUser User(int n) const;
  void Put(int n, const TKsUser& u);

  TWizardRow Row(int n) const; // name and deciphered password
  // Name (at most 32 characters) and password (empty stays empty, else enciphered).
  void StoreRow(int n, const TWizardRow& row);
};

// The finish: writes UpdateEnabled alone, replaces every child of `users` by slots
// 1..children in one rewrite of the file (new Ids from the append counter, which
// advances by `children`), moves a copied child's extension properties to its new
// Id, reloads `users` and sends command 4. Throws EWriteError when the database or
// the settings cannot be written.
void FinishWizard(TKsUserFile& users, TKsHmSettings& settings, TCommandSender& sender, const TWizardSlots& kids,
                  int children, bool updateEnabled);

// The file part of the finish: the children of the file replaced, nothing else.
void ReplaceChildren(TKsUserFile& users, const TWizardSlots& kids, int children);

} // namespace ks::console
