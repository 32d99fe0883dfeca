// The rows of the visited sites list (the table memSites) and how they are made:
// the visit lines of a day, or the not yet reviewed forbidden visits of the last
// 51 days, filtered by the list's view; the review mark written into the day
// records; and the row model under the list's tree view (sorted, optionally
// grouped by domain). Texts from the logs are shown as plain text only.
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QList>
#include <QPixmap>

#include <cstdint>
#include <string>
#include <vector>

namespace ks::console {

inline constexpr int kUrlMaxChars = 255;
// The days the forbidden-only review mark covers: today - 50 .. today.
inline constexpr int kReviewDays = 51;

struct TSiteRow {
  double Time = 0;     // fraction of a day
  std::string Url;     // UTF-8, at most 255 characters
  std::string Domain;  // "<inne>" when the host has no dot
  int Date = 0;        // day number
  char Category = 0;   // category code of a forbidden visit, 0 when none
  bool Checked = false;
  bool Forbiden = false;
  // 2: forbidden and reviewed; 0: forbidden, not yet reviewed; -1: allowed.
  int Warning() const { return Forbiden ? (Checked ? 2 : 0) : -1; }
};

struct TSitesFilter {
  bool ForbiddenOnly = false; // "Tylko zabronione" down, or not shown (the all-days list)
  bool AllLogs = false;       // "Wszystkie logi" down: lines that are not pages too
};

// Parses visit lines and appends the rows the filter keeps: `day` >= 1 gives
// every row that day, 0 takes each line's own day (the all-days list).
void AppendSiteRows(const std::vector<std::string>& lines, int day, bool reviewed, const TSitesFilter& filter,
                    std::vector<TSiteRow>& out);
// The rows of child `id` for day `day` (0: the all-days list) as seen on `today`.
std::vector<TSiteRow> LoadSiteRows(int32_t id, int day, bool reviewed, const TSitesFilter& filter, int today);

// The review mark: AlertState `state` (1 reviewed, 2 not) in the day record of
// `day`, or with `sweep` in every existing record of today - 50 .. today. No record
// is created. EWriteError for a record that cannot be written (records of the
// sweep before it keep the new state).
void WriteReviewMark(int32_t id, int day, uint8_t state, bool sweep, int today);

enum TSiteColumn : int { colWarning = 0, colDate, colTime, colDomain, colUrl, colCount };

// The rows under a tree view: flat, or one group row per domain with its rows
// below. Rows keep a display order (a stable sort); a "position" is a row's
// place in that order with the groups laid end to end.
class TSitesModel : public QAbstractItemModel {
public:
  explicit TSitesModel(QObject* parent = nullptr);

  // Replaces the rows, keeping the sort and the grouping.
  void SetRows(std::vector<TSiteRow> rows);
  // Stable sort by a column (the initial sort: colUrl, or colDate in the child tabs).
  void SortBy(int column, Qt::SortOrder order = Qt::AscendingOrder);
  int SortColumn() const { return sortColumn_; }
  void SetGrouped(bool on);
  bool Grouped() const { return grouped_; }

  int RowCount() const { return static_cast<int>(rows_.size()); }
  const TSiteRow& RowAt(int position) const { return rows_[static_cast<size_t>(RowIndexAt(position))]; }
  // The index into the rows in loading order of the row at a position.
  int RowIndexAt(int position) const;
  // The row's node (in a grouped model, the child node under its group).
  QModelIndex IndexOfPosition(int position, int column = 0) const;
  // The position of a row's node; a group row gives its first row; -1 for none.
  int PositionOf(const QModelIndex& index) const;
  // The position of the row with a loading-order index; -1 for none.
  int PositionOfRowIndex(int rowIndex) const;
  bool IsGroupRow(const QModelIndex& index) const;
  // Sets Checked on every row (the forbidden-only review mark).
  void SetAllChecked(bool checked);

  // Pictures 0..2 of the warning column (18x17), and the group rows' colour.
  QList<QPixmap> WarningPictures;
  QColor GroupColor;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  void sort(int column, Qt::SortOrder order) override;

private:
  struct TGroup {
    std::string Domain;
    int First = 0; // position of its first row
    std::vector<int> Rows;
  };
  void BuildOrder();
  void BuildGroups();
  const TSiteRow* RowOf(const QModelIndex& index) const;

  std::vector<TSiteRow> rows_;
  std::vector<int> order_;  // display order of row indexes (grouped: groups laid end to end)
  std::vector<int> flat_;   // the sorted order without the grouping
  std::vector<TGroup> groups_;
  std::vector<int> groupOf_; // position -> group
  int sortColumn_ = colUrl;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  bool grouped_ = false;
};

// Picture 0 (a forbidden visit not yet reviewed), 1 and 2 (reviewed) of the
// warning column, 18x17 pixels.
QList<QPixmap> MakeWarningPictures();

} // namespace ks::console
