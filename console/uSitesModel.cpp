#include "console/uSitesModel.h"

#include "Common/uKsLogs.h"
#include "console/uConsoleLogic.h"
#include "platform/FileUtil.h"

#include <QDate>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace ks::console {

namespace {

// The first `max` characters of a UTF-8 text.
void CutToChars(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max) {
      s.resize(i);
      return;
    }
  }
}

QString DateText(int day) { return QDate(1899, 12, 30).addDays(day).toString(QStringLiteral("dd.MM.yyyy")); }

} // namespace

void AppendSiteRows(const std::vector<std::string>& lines, int day, bool reviewed, const TSitesFilter& filter,
                    std::vector<TSiteRow>& out) {
  TLogRec r;
  for (const auto& line : lines) {
    ParseLogLine(line, r);
    if (filter.ForbiddenOnly && !r.Blocked) continue;
    if (!filter.AllLogs && !r.Page) continue;
    TSiteRow& row = out.emplace_back();
    row.Time = r.Time;
    row.Url = std::move(r.Url);
    CutToChars(row.Url, kUrlMaxChars);
    row.Domain = std::move(r.Site);
    if (!r.Category.empty()) {
      const unsigned char c = static_cast<unsigned char>(r.Category[0]);
      row.Category = c < 0x80 ? static_cast<char>(c) : '?';
    }
    row.Checked = reviewed;
    row.Date = day >= 1 ? day : r.Day;
    row.Forbiden = r.Blocked;
  }
}

std::vector<TSiteRow> LoadSiteRows(int32_t id, int day, bool reviewed, const TSitesFilter& filter, int today) {
  std::vector<std::string> lines;
  ReadVisitLines(id, day, today, lines);
  std::vector<TSiteRow> rows;
  rows.reserve(lines.size());
  AppendSiteRows(lines, day, reviewed, filter, rows);
  return rows;
}

void WriteReviewMark(int32_t id, int day, uint8_t state, bool sweep, int today) {
  const int first = sweep ? today - (kReviewDays - 1) : day;
  const int last = sweep ? today : day;
  for (int d = first; d <= last; ++d) {
    TDayRecord r;
    if (!ReadDayRecord(id, d, r)) continue;
    r.AlertState = state;
    const std::string file = DayRecordFileName(id, d);
    try {
      atomicWriteFile(file, r.Serialize(), false, 0644);
    } catch (const std::exception& e) {
      throw EWriteError(file, e.what());
    }
  }
}

// ---------------------------------------------------------------- model

TSitesModel::TSitesModel(QObject* parent) : QAbstractItemModel(parent) {}

void TSitesModel::SetRows(std::vector<TSiteRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  BuildOrder();
  endResetModel();
}

void TSitesModel::SortBy(int column, Qt::SortOrder order) {
  beginResetModel();
  sortColumn_ = column;
  sortOrder_ = order;
  BuildOrder();
  endResetModel();
}

void TSitesModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= colCount) return;
  SortBy(column, order);
}

void TSitesModel::SetGrouped(bool on) {
  if (on == grouped_) return;
  beginResetModel();
  grouped_ = on;
  if (grouped_)
    BuildGroups();
  else {
    order_ = flat_;
    groups_.clear();
    groupOf_.clear();
  }
  endResetModel();
}

void TSitesModel::BuildOrder() {
  flat_.resize(rows_.size());
  std::iota(flat_.begin(), flat_.end(), 0);
  auto by = [this](auto key) {
    const bool desc = sortOrder_ == Qt::DescendingOrder;
    std::stable_sort(flat_.begin(), flat_.end(), [&](int a, int b) {
      return desc ? key(rows_[static_cast<size_t>(b)]) < key(rows_[static_cast<size_t>(a)])
                  : key(rows_[static_cast<size_t>(a)]) < key(rows_[static_cast<size_t>(b)]);
    });
  };
  switch (sortColumn_) {
  case colWarning: by([](const TSiteRow& r) { return r.Warning(); }); break;
  case colDate: by([](const TSiteRow& r) { return r.Date; }); break;
  case colTime: by([](const TSiteRow& r) { return r.Time; }); break;
  case colDomain: by([](const TSiteRow& r) { return std::string_view(r.Domain); }); break;
  default: by([](const TSiteRow& r) { return std::string_view(r.Url); }); break;
  }
  if (grouped_)
    BuildGroups();
  else
    order_ = flat_;
}

void TSitesModel::BuildGroups() {
  std::unordered_map<std::string_view, int> byDomain;
  std::vector<TGroup> groups;
  for (int i : flat_) {
    const std::string& d = rows_[static_cast<size_t>(i)].Domain;
    auto [it, added] = byDomain.try_emplace(d, static_cast<int>(groups.size()));
    if (added) groups.push_back(TGroup{d, 0, {}});
    groups[static_cast<size_t>(it->second)].Rows.push_back(i);
  }
  std::sort(groups.begin(), groups.end(), [](const TGroup& a, const TGroup& b) { return a.Domain < b.Domain; });
  order_.clear();
  order_.reserve(flat_.size());
  groupOf_.assign(flat_.size(), 0);
  for (size_t g = 0; g < groups.size(); ++g) {
    groups[g].First = static_cast<int>(order_.size());
    std::fill_n(groupOf_.begin() + groups[g].First, groups[g].Rows.size(), static_cast<int>(g));
    order_.insert(order_.end(), groups[g].Rows.begin(), groups[g].Rows.end());
  }
  groups_ = std::move(groups);
}

int TSitesModel::RowIndexAt(int position) const { return order_[static_cast<size_t>(position)]; }

QModelIndex TSitesModel::IndexOfPosition(int position, int column) const {
  if (position < 0 || position >= RowCount()) return {};
  if (!grouped_) return index(position, column);
  const int g = groupOf_[static_cast<size_t>(position)];
  return index(position - groups_[static_cast<size_t>(g)].First, column, index(g, 0));
}

int TSitesModel::PositionOf(const QModelIndex& i) const {
  if (!i.isValid()) return -1;
  if (!grouped_) return i.row();
  if (i.internalId() == 0) return groups_[static_cast<size_t>(i.row())].First;
  return groups_[static_cast<size_t>(i.internalId() - 1)].First + i.row();
}

int TSitesModel::PositionOfRowIndex(int rowIndex) const {
  auto it = std::find(order_.begin(), order_.end(), rowIndex);
  return it == order_.end() ? -1 : static_cast<int>(it - order_.begin());
}

bool TSitesModel::IsGroupRow(const QModelIndex& i) const { return grouped_ && i.isValid() && i.internalId() == 0; }

const TSiteRow* TSitesModel::RowOf(const QModelIndex& i) const {
  if (!i.isValid() || IsGroupRow(i)) return nullptr;
  return &RowAt(PositionOf(i));
}

void TSitesModel::SetAllChecked(bool checked) {
  for (auto& r : rows_) r.Checked = checked;
  if (rows_.empty()) return;
  if (!grouped_) {
    emit dataChanged(index(0, 0), index(RowCount() - 1, colCount - 1));
    return;
  }
  for (size_t g = 0; g < groups_.size(); ++g) {
    const QModelIndex parent = index(static_cast<int>(g), 0);
    emit dataChanged(index(0, 0, parent), index(static_cast<int>(groups_[g].Rows.size()) - 1, colCount - 1, parent));
  }
}

QModelIndex TSitesModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= colCount) return {};
  if (!parent.isValid()) {
    if (row >= (grouped_ ? static_cast<int>(groups_.size()) : RowCount())) return {};
    return createIndex(row, column, quintptr(0));
  }
  if (!grouped_ || parent.internalId() != 0 || parent.row() >= static_cast<int>(groups_.size())) return {};
  if (row >= static_cast<int>(groups_[static_cast<size_t>(parent.row())].Rows.size())) return {};
  return createIndex(row, column, quintptr(parent.row() + 1));
}

QModelIndex TSitesModel::parent(const QModelIndex& child) const {
  if (!grouped_ || !child.isValid() || child.internalId() == 0) return {};
  return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int TSitesModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return grouped_ ? static_cast<int>(groups_.size()) : RowCount();
  if (IsGroupRow(parent) && parent.column() == 0)
    return static_cast<int>(groups_[static_cast<size_t>(parent.row())].Rows.size());
  return 0;
}

int TSitesModel::columnCount(const QModelIndex&) const { return colCount; }

Qt::ItemFlags TSitesModel::flags(const QModelIndex& i) const {
  if (!i.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant TSitesModel::data(const QModelIndex& i, int role) const {
  if (!i.isValid()) return {};
  if (IsGroupRow(i)) {
    const TGroup& g = groups_[static_cast<size_t>(i.row())];
    if (role == Qt::BackgroundRole && GroupColor.isValid()) return GroupColor;
    if (i.column() != 0) return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
      return QString::fromStdString(g.Domain) + QStringLiteral(" (liczba stron: %1)").arg(g.Rows.size());
    return {};
  }
  const TSiteRow& r = *RowOf(i);
  if (role == Qt::UserRole) return r.Warning();
  switch (i.column()) {
  case colWarning:
    if (role == Qt::DecorationRole && r.Warning() >= 0 && r.Warning() < WarningPictures.size())
      return WarningPictures[r.Warning()];
    if (role == Qt::AccessibleTextRole)
      return r.Warning() == 0 ? QStringLiteral("zabroniona") : r.Warning() == 2 ? QStringLiteral("przejrzana") : QString();
    return {};
  case colDate:
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return DateText(r.Date);
    return {};
  case colTime:
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(TimeText(r.Time));
    return {};
  case colDomain:
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(r.Domain);
    return {};
  case colUrl:
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(r.Url);
    // Tool tips read markup: the address goes in escaped.
    if (role == Qt::ToolTipRole) return QStringLiteral("<p>%1</p>").arg(QString::fromStdString(r.Url).toHtmlEscaped());
    return {};
  default: return {};
  }
}

QVariant TSitesModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
  case colWarning: return QStringLiteral(" ");
  case colDate: return QStringLiteral("Data");
  case colTime: return QStringLiteral("Czas");
  case colDomain: return QStringLiteral("Domena");
  case colUrl: return QStringLiteral("Strona");
  default: return {};
  }
}

QList<QPixmap> MakeWarningPictures() {
  QList<QPixmap> list;
  for (int k = 0; k < 3; ++k) {
    QPixmap pm(18, 17);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    if (k == 0) {
      // A red warning triangle with an exclamation mark.
      QPainterPath tri;
      tri.moveTo(9, 1);
      tri.lineTo(17, 16);
      tri.lineTo(1, 16);
      tri.closeSubpath();
      p.fillPath(tri, QColor(220, 30, 30));
      p.fillRect(QRect(8, 6, 2, 6), Qt::white);
      p.fillRect(QRect(8, 13, 2, 2), Qt::white);
    } else {
      // Reviewed: a green (2) or grey (1) check mark.
      p.setPen(QPen(k == 2 ? QColor(30, 150, 50) : QColor(130, 130, 130), 3));
      p.drawLine(3, 9, 7, 13);
      p.drawLine(7, 13, 15, 4);
    }
    p.end();
    list.append(pm);
  }
  return list;
}

} // namespace ks::console
