// The advanced mode's main frame: a tab per child with its week calendar and,
// for the selected day, the visited sites, the time online and the screenshots;
// a last tab "Dodaj..." that adds a profile; buttons that change a child's
// restrictions or delete the profile.
#pragma once

#include "Common/uLogList.h"
#include "console/uChildTabsLogic.h"
#include "console/uDayCell.h"
#include "console/uEntryPoints.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>

#include <functional>
#include <memory>

namespace ks::console {

class TdmMain;
class TfrmUrlList;
class TLogDrawer;
class TSummaryBox;
class TfraActivityGraph;
class TfraImageSpin;
class TfraScreenShots;
class TfraChildInfoTabs;

// Paints the day rows of the week calendar, a seventh of the grid high each.
class TDayCellDelegate : public QStyledItemDelegate {
public:
  explicit TDayCellDelegate(TfraChildInfoTabs& owner);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  TfraChildInfoTabs& owner_;
};

class TfraChildInfoTabs : public TChildTabsFrame {
public:
  TfraChildInfoTabs(TdmMain& dm, QWidget* parent = nullptr);
  ~TfraChildInfoTabs() override;

  // Today's day number (tests set it).
  std::function<int()> Today;

  void Rebuild() override;
  void RebuildKeepTab();
  void Recolor() override;
  // The child of the selected tab; EInternalError KJN79 on "Dodaj...".
  TKsUser* CurrentChild() const;
  bool OnAddTab() const;
  // The site list's review check box changed: Warning of the current day 2 or 1.
  void SetReviewMark(bool checked);
  void LoadWeek(int day);
  int CurrentDate() const { return currentDate_; }
  const TDBLogList& LogList() const { return logList_; }
  // The week log of the selected child, nullptr on "Dodaj..." or without children.
  const TUserLog* CurrentLog() const;

  // Adds a page beside "odwiedzane strony", "czas w Internecie" and "zrzuty
  // ekranowe" of a child's day; the tab's index.
  int AddDayPage(QWidget* page, const QString& caption);
  // Called after every day selection with the child and the day (other pages
  // of a child's tab follow the selection through it).
  std::vector<std::function<void(const TKsUser&, int day)>> DayListeners;

  // The handlers.
  void tcChildrenChange();
  void btnPrevWeekClick() { LoadWeek(currentDate_ - 7); }
  void btnNextWeekClick() { LoadWeek(currentDate_ + 7); }
  void DaySelected(int row);
  void btnAddProfileClick();
  void btnChangeRestrictionsClick();
  void btnDeleteProfileClick();
  void btnHelpClick();
  void btnCloseClick();

  TTimeBarRule TimeRule;
  TDayCellStyle CellStyle;
  TDayTable* memDates = nullptr;

  QTabBar* tcChildren = nullptr;
  QStackedWidget* nbPages = nullptr;
  QWidget *pgChild = nullptr, *pgAdd = nullptr;
  QListView* grdDates = nullptr;
  QPushButton *btnPrevWeek = nullptr, *btnNextWeek = nullptr;
  QStackedWidget* nbDay = nullptr;
  QLabel* lblNotOnline = nullptr;
  QTabWidget* pcDay = nullptr;
  QWidget *tsSites = nullptr, *tsTime = nullptr;
  TfrmUrlList* fraUrlList = nullptr;
  TSummaryBox *pbDay = nullptr, *pbWeek = nullptr;
  TfraActivityGraph* fraActivity = nullptr;
  TfraScreenShots* fraScreenShots = nullptr;
  QPushButton *btnChangeRestrictions = nullptr, *btnDeleteProfile = nullptr, *btnHelp = nullptr, *btnClose = nullptr;
  QMenu* pmTabs = nullptr;
  QAction *mnuChange = nullptr, *mnuDelete = nullptr;
  // The add page.
  QLabel *lblAddExplain = nullptr, *lblAddAfter = nullptr;
  TfraImageSpin* fraImageSpin = nullptr;
  QLineEdit *edtName = nullptr, *edtPassword = nullptr;
  QPushButton* btnAddProfile = nullptr;

protected:
  bool eventFilter(QObject* o, QEvent* e) override;

private:
  QWidget* BuildChildPage();
  QWidget* BuildAddPage();
  void ReloadScreenshotsIfActive();
  void DayPageChanged();

  TdmMain& dm_;
  std::unique_ptr<TLogDrawer> drawer_;
  TDBLogList logList_;
  int currentDate_ = 0;
  bool loading_ = false;
  bool weekFresh_ = false;
};

} // namespace ks::console
