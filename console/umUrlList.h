// The visited sites list: one day of one child (the child tabs) or the not yet
// reviewed forbidden visits of the last 51 days (the simple mode), with its three
// views, grouping by domain, opening a site, adding an address to the parent's
// lists and the review mark "Zapoznałem/łam się".
#pragma once

#include "console/uSitesModel.h"
#include "console/ufStdDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeView>

#include <cstdint>
#include <functional>

namespace ks::console {

inline const char* const kEmptyListText = "\r\n\r\nLista jest pusta";

// The tree of the list; paints its empty-list text when it holds no row.
class TSitesTree : public QTreeView {
public:
  explicit TSitesTree(QWidget* parent = nullptr) : QTreeView(parent) {}
  QString EmptyText;

protected:
  void paintEvent(QPaintEvent* e) override;
};

class TfrmUrlList : public T_fraStdFrame {
public:
  explicit TfrmUrlList(QWidget* parent = nullptr);

  // Fills the list for child `id`, day `day` (0: the all-days list of forbidden
  // visits), with the caller's already-reviewed flag.
  void Load(int32_t id, int day, bool reviewed);
  // True when the list holds no row.
  bool IsEmpty() const { return Sites->RowCount() == 0; }
  // Colours the list for the current skin.
  void Recolour();
  // The sort a load starts from: colUrl (the default) or colDate (the child tabs).
  void SetInitialSort(int column);

  // Told when the review mark changed, with the new value.
  std::function<void(bool reviewed)> OnReviewChanged;
  // Seams: today's day number; opening an address (forbidden or not); a help
  // topic; writing the review mark (WriteReviewMark).
  std::function<int()> Today;
  std::function<void(const QString& url, bool forbidden)> OpenUrl;
  std::function<void(const QString& topic)> ShowHelp;
  std::function<void(int32_t id, int day, uint8_t state, bool sweep, int today)> WriteReview;

  int32_t UserId() const { return id_; }
  int Day() const { return day_; }
  bool Reviewed() const { return reviewed_; }
  // Whether the view shows forbidden visits only ("Tylko zabronione" down or hidden).
  bool ForbiddenOnly() const;

  // The focused row's position, -1 when none.
  int CurrentPosition() const;
  void FocusPosition(int position);

  // Actions of the controls (also run by the tests).
  void btnOpenClick();
  void btnAllLogsClick();
  void btnForbiddenOnlyClick();
  void btnGroupClick();
  void chbReviewedClick();
  void AddToList(int list);

  TSitesModel* Sites = nullptr;
  TSitesTree* tvSites = nullptr;
  QScrollBar* sbSites = nullptr;
  QStackedWidget* nbList = nullptr;
  QLabel* pnlEmpty = nullptr;
  QPushButton *btnOpen = nullptr, *btnGroup = nullptr, *btnAllLogs = nullptr, *btnForbiddenOnly = nullptr;
  QCheckBox* chbReviewed = nullptr;
  QPushButton* lblMore = nullptr;
  QWidget* pnlCategory = nullptr;
  QLabel *imgCategory = nullptr, *lblCategory = nullptr;
  QMenu* pmSites = nullptr;
  QAction *actAddForbidden = nullptr, *actAddAllowed = nullptr;

private:
  void Reload() { Load(id_, day_, reviewed_); }
  void CurrentChanged();
  void ScrollBarMoved(int value);
  void AfterReset();
  void SyncScrollBar();

  int32_t id_ = -1;
  int day_ = 0;
  bool reviewed_ = false;
  bool loading_ = false;
  bool syncing_ = false;
  int initialSort_ = colUrl;
};

} // namespace ks::console
