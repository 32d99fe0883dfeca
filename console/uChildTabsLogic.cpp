/*
 * Holds the child tabs' logic that does not depend on widgets. TDayTable is a Qt list model built
 * from a child's log. SetWarning changes one row in place and tells views which roles changed. The
 * block-count functions turn minutes, pages and limits into bar cells using half-to-even rounding;
 * TTimeBarRule keeps a flag across calls so that its error is raised only once. Adding a profile
 * runs CheckNewProfile, MakeNewProfile, then StoreNewProfile. Deleting removes the log files with
 * progress, then the account, putting it back if the save fails, and ends with a reload command.
 */
#include "console/uChildTabsLogic.h"

#include "Common/TimeUtilities.h"
#include "Common/uLogCleanup.h"
#include "Common/uUser2.h"

#include <cmath>
#include <cstdio>

namespace ks::console {

int WarningOfAlert(int alertState) {
  switch (alertState) {
  case 1:
    return 2;
  case 2:
    return 1;
  default:
    return 0;
  }
}

// DecodeDay splits the day number into year, month and day. Day and month are zero-padded to two
// digits and the year to four, in a 32-byte buffer.
std::string DayText(int day) {
  int y = 0, m = 0, d = 0;
  DecodeDay(day, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  return buf;
}

// ---------------------------------------------------------------- TDayTable

void TDayTable::Fill(const TUserLog* log) {
  // The reset calls bracket the change so that attached views drop their indexes and query every
  // row again; clearing outside them would leave views on stale rows.
  beginResetModel();
  rows_.clear();
  // A null log leaves the table empty. Item 0 of a log is never shown, because the loop starts at
  // 1.
  if (log)
    for (size_t j = 1; j < log->Items.size(); ++j) {
      const TLogItem& it = log->Items[j];
      // Fields are filled in declaration order; ActiveStr gets no value here and stays empty.
      rows_.push_back({WarningOfAlert(it.AlertState), it.Day, it.Minutes, it.Pages, it.Slots});
    }
  endResetModel();
}

// A linear search that returns the first row with that date.
int TDayTable::RowOfDate(int date) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].Date == date) return static_cast<int>(i);
  return -1;
}

void TDayTable::SetWarning(int row, int warning) {
  // Rows outside the table are ignored without notice.
  if (row < 0 || row >= rowCount()) return;
  rows_[static_cast<size_t>(row)].Warning = warning;
  const QModelIndex i = index(row);
  // The display and accessible roles change with the mark, so they are signalled together with
  // WarningRole.
  emit dataChanged(i, i, {WarningRole, Qt::DisplayRole, Qt::AccessibleTextRole});
}

int TDayTable::rowCount(const QModelIndex& parent) const {
  // In a flat list only the invalid root index has children; any valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QString TDayTable::RowText(const TDayRow& r) {
  const TDayInfo di = DayInfo(r.Date);
  // The two-argument arg fills %1 (weekday name) and %2 (date) in one pass, then %3 gets the
  // minutes and %4 the page count.
  QString s = QStringLiteral("%1, %2: %3 min w Internecie, stron: %4")
                  .arg(QString::fromStdString(di.WeekdayName), QString::fromStdString(DayText(r.Date)))
                  .arg(r.OnlineTime)
                  .arg(r.SitesCount);
  // Warning values other than 1 and 2 add no suffix.
  if (r.Warning == 1) s += QStringLiteral(", zabronione strony do przejrzenia");
  if (r.Warning == 2) s += QStringLiteral(", zabronione strony przejrzane");
  return s;
}

QVariant TDayTable::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TDayRow& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
  case Qt::DisplayRole:
  case Qt::AccessibleTextRole:
    return RowText(r);
  case WarningRole:
    return r.Warning;
  case DateRole:
    return r.Date;
  case OnlineTimeRole:
    return r.OnlineTime;
  case SitesCountRole:
    return r.SitesCount;
  case ActiveStrRole:
    return QString::fromStdString(r.ActiveStr);
  default:
    return {};
  }
}

QHash<int, QByteArray> TDayTable::roleNames() const {
  // The base role names are kept, and the custom roles are added so they can be addressed by name.
  auto h = QAbstractListModel::roleNames();
  h[WarningRole] = "Warning";
  h[DateRole] = "Date";
  h[OnlineTimeRole] = "OnlineTime";
  h[SitesCountRole] = "SitesCount";
  h[ActiveStrRole] = "ActiveStr";
  return h;
}

// ---------------------------------------------------------------- block counts

int RoundHalfEven(double v) {
  // The result is chosen by the fractional part. For 2.5: f=2, diff=0.5, and 2 is even, so 2. For
  // 3.5: f=3 is odd, so 4. For 2.7 the result is 3.
  const double f = std::floor(v);
  const double diff = v - f;
  if (diff > 0.5) return static_cast<int>(f) + 1;
  if (diff < 0.5) return static_cast<int>(f);
  const int fi = static_cast<int>(f);
  return fi % 2 == 0 ? fi : fi + 1;
}

int TimeFilledBlocks(int minutes) {
  // For 10 minutes, 0.33 rounds to 0 and is raised to 1. For 45 minutes, 1.5 gives 2. For 75
  // minutes, 2.5 gives 2.
  if (minutes <= 0) return 0;
  return std::max(1, RoundHalfEven(minutes / 30.0));
}

int LimitBlocks(int limitMinutes) {
  // 16 minutes gives 0.53, so 1. A zero or negative limit gives 0.
  if (limitMinutes >= 1 && limitMinutes <= 15) return 1;
  return std::max(0, RoundHalfEven(limitMinutes / 30.0));
}

int PagesBlocks(int pages) {
  if (pages <= 0) return 0;
  // For 6 pages, 0.6 gives 1. For 15 pages, 1.5 gives 2. For 25 pages, 2.5 gives 2.
  if (pages <= 5) return 1;
  return RoundHalfEven(pages / 10.0);
}

TBarBlocks TTimeBarRule::TimeBar(int minutes, bool limitEnabled, int dailyLimit) {
  TBarBlocks b;
  b.Filled = TimeFilledBlocks(minutes);
  // With no limit the bar is exactly as long as its filled part.
  b.Total = b.Filled;
  if (!limitEnabled) return b;
  int limit = dailyLimit;
  // raised_ belongs to this object: only its first over-limit call throws, before anything is
  // returned, and later calls clamp the limit.
  if (limit > 1440) {
    if (!raised_) {
      raised_ = true;
      throw EInternalError("EKJ219", "Online time is wrong: " + std::to_string(b.Filled));
    }
    limit = 1440;
  }
  // Total never falls below Filled. For example, 90 minutes (3 blocks) against a 60-minute limit
  // (2 blocks) gives 3 blocks in total.
  b.Total = std::max(b.Filled, LimitBlocks(limit));
  return b;
}

// ---------------------------------------------------------------- adding

TAddCheck CheckNewProfile(const TKsUserFile& users, const std::string& name, const std::string& password) {
  // The name is checked first. An empty password is refused only when a default child already
  // exists.
  if (name.empty()) return TAddCheck::NoName;
  if (password.empty() && users.GetDefaultChild()) return TAddCheck::SecondDefault;
  return TAddCheck::Ok;
}

std::unique_ptr<TKsUser> MakeNewProfile(const std::string& name, const std::string& password, int imageIndex) {
  auto u = NewDefaultChild();
  // SetName counts the record's limit in stored characters; the field holds 32.
  u->SetName(name);
  // An empty password stays unset: the stored form of "" is not empty, and the
  // child must stay the password-less default child.
  if (!password.empty()) u->SetPassword(password);
  u->SetImageIndex(imageIndex);
  return u;
}

TKsUser* StoreNewProfile(TKsUserFile& users, std::unique_ptr<TKsUser> user, TCommandSender& sender) {
  // raw is taken before the move, because user is empty afterwards; the returned pointer refers to
  // the object now held in users.
  TKsUser* raw = user.get();
  if (!users.AddUser(std::move(user))) throw EWriteError(users.FileName(), "AddUser");
  // AddUser hands out the id and moves the extension properties to it, but
  // writes only the record.
  if (raw->ExtProperty) raw->ExtProperty->Save();
  SendReload(sender);
  return raw;
}

// ---------------------------------------------------------------- deleting

bool MayDeleteProfile(const TKsUserFile& users) { return users.Count() > 2; }

size_t DeleteProfile(TKsUserFile& users, const TKsUser* child, int logDeletionDate, int today, TCommandSender& sender,
                     const std::function<void(int, int)>& progress) {
  if (!child) return 0;
  // A non-positive deletion date searches from day 0.
  const int first = logDeletionDate > 0 ? logDeletionDate : 0;
  const auto files = FindLogFiles({child->GetId()}, first, today);
  size_t removed = 0;
  // Only the first list is used, since one id was asked for; no result means nothing is removed.
  const auto& list = files.empty() ? std::vector<std::string>{} : files.front();
  const int n = static_cast<int>(list.size());
  for (int i = 0; i < n; ++i) {
    removed += RemoveLogFiles({list[static_cast<size_t>(i)]});
    // Progress is reported after each file as (done, total), e.g. 1 of 3.
    if (progress) progress(i + 1, n);
  }
  // RemoveUser, but a failed save puts the account back instead of losing it.
  for (size_t i = 0; i < users.Users.size(); ++i)
    if (users.Users[i].get() == child) {
      // Matching is by pointer identity. If the child is not in Users, nothing is erased or saved,
      // but the reload is still sent.
      auto keep = std::move(users.Users[i]);
      users.Users.erase(users.Users.begin() + static_cast<std::ptrdiff_t>(i));
      try {
        SaveUsers(users);
      } catch (...) {
        // The account goes back at its old index, so the order of accounts is unchanged before the
        // error is passed on.
        users.Users.insert(users.Users.begin() + static_cast<std::ptrdiff_t>(i), std::move(keep));
        throw;
      }
      break;
    }
  SendReload(sender);
  return removed;
}

} // namespace ks::console
