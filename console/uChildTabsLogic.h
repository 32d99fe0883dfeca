// The child tabs' decisions apart from their widgets: the week's day table, the
// block counts of a day cell, and the rules for adding and deleting a profile.
#pragma once

#include "Common/uLogList.h"
#include "Common/uUser.h"
#include "console/uConsoleLogic.h"

#include <QAbstractListModel>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks::console {

// ---------------------------------------------------------------- texts

inline const char* const kAddTabCaption = "Dodaj...";
inline const char* const kNotOnlineText = "W dniu %s Dziecko (%s) nie korzystało z Internetu";
inline const char* const kAddExplainText =
    "Proszę podać imię dziecka i hasło jakie będzie musiało podać aby uzyskać dostęp do Internetu.";
inline const char* const kAddAfterText =
    "Po kliknięciu przycisku \"Dodaj profil dziecka\" zostanie wyświetlone okienko, w którym ustawisz restrykcje "
    "dziecka w dostępie do Internetu. Możesz kliknąć OK jeśli chcesz przyjąć domyślne restrykcje.";
inline const char* const kNoNameText = "Nie podałeś(łaś) imienia dziecka.";
inline const char* const kSecondDefaultText =
    "Tylko jedno dziecko może być \"użytkownikiem domyślnym\" i nie mieć \r\nżadnego hasła. Konieczne jest więc "
    "podanie hasła dla dodawanego \r\nprofilu dziecka.";
inline const char* const kOnlyOneChildText = "Został tylko jeden profil dziecka - nie można go usunąć.";
inline const char* const kDeleteAskText = "Profil dziecka \"%s\" zostanie usunięty.";
inline const char* const kDeleteMenuCaption = "Usuń profil dziecka: ";
inline const char* const kDeleteLogsTitle = "Usuwanie logów...";
inline const char* const kProfHelpTopic = "MainWindowProfMode";
inline constexpr int kChildNameMaxLength = 32;

// ---------------------------------------------------------------- the day table

// `Warning` of a day from the day record's AlertState: 1 (seen) gives 2, 2 (not
// yet seen) gives 1, anything else 0.
int WarningOfAlert(int alertState);

struct TDayRow {
  int Warning = 0;
  int Date = 0;
  int OnlineTime = 0;
  int SitesCount = 0;
  std::string ActiveStr;
};

// "memDates": the seven days of the shown week in date order, one column. The
// display and accessible texts give the date, minutes, pages and mark.
class TDayTable : public QAbstractListModel {
public:
  enum Role { WarningRole = Qt::UserRole + 1, DateRole, OnlineTimeRole, SitesCountRole, ActiveStrRole };
  using QAbstractListModel::QAbstractListModel;

  // Entries 1..7 of the child's week; an empty log empties the table.
  void Fill(const TUserLog* log);
  void Clear() { Fill(nullptr); }
  const std::vector<TDayRow>& Rows() const { return rows_; }
  const TDayRow& Row(int i) const { return rows_.at(static_cast<size_t>(i)); }
  // The row of a date, or -1.
  int RowOfDate(int date) const;
  void SetWarning(int row, int warning);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  static QString RowText(const TDayRow& r);

private:
  std::vector<TDayRow> rows_;
};

// ---------------------------------------------------------------- day cell block counts

// To the nearest integer, halves to even (0.5 -> 0, 1.5 -> 2, 2.5 -> 2).
int RoundHalfEven(double v);
// Filled blocks of the time bar: minutes / 30 rounded, at least 1 when positive.
int TimeFilledBlocks(int minutes);
// Total blocks of a daily limit already capped at 1440: 1..15 gives 1, else limit / 30 rounded.
int LimitBlocks(int limitMinutes);
// Blocks of the pages bar: 1 for 1..5 pages, else pages / 10 rounded; none for 0.
int PagesBlocks(int pages);

struct TBarBlocks {
  int Total = 0, Filled = 0;
};

// The time bar of one day. A daily limit above 1440 minutes is a damaged
// profile: the first one met raises "EKJ219" (the cell's painting stops, the
// message follows the paint); after that such a limit is drawn as 1440.
class TTimeBarRule {
public:
  TBarBlocks TimeBar(int minutes, bool limitEnabled, int dailyLimit);
  bool Raised() const { return raised_; }

private:
  bool raised_ = false;
};

// ---------------------------------------------------------------- adding a profile

enum class TAddCheck { Ok, NoName, SecondDefault };
// Whether a profile with this name and password may be made.
TAddCheck CheckNewProfile(const TKsUserFile& users, const std::string& name, const std::string& password);
// The new default child with the typed name (cut to 32 characters), password and picture.
std::unique_ptr<TKsUser> MakeNewProfile(const std::string& name, const std::string& password, int imageIndex);
// The profile accepted in the restrictions dialog: added (it gets its id), its
// extension properties written under that id, command 4. EWriteError when the
// database cannot take it. The stored user.
TKsUser* StoreNewProfile(TKsUserFile& users, std::unique_ptr<TKsUser> user, TCommandSender& sender);

// ---------------------------------------------------------------- deleting a profile

// Only with more than two accounts (the parent and one child stay).
bool MayDeleteProfile(const TKsUserFile& users);
// The child's visit logs and day records from logDeletionDate to today, then the
// account (saved), then command 4. The log files removed.
size_t DeleteProfile(TKsUserFile& users, const TKsUser* child, int logDeletionDate, int today, TCommandSender& sender,
                     const std::function<void(int, int)>& progress = {});

// "dd.MM.yyyy" of a day number.
std::string DayText(int day);

} // namespace ks::console
