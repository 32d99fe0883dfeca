/*
 * Builds and drives the visited-sites page: a button bar, a tree over TSitesModel with its own
 * scroll bar, an empty-list page, a category strip and a context menu. Load fetches rows through
 * LoadSiteRows with the view's filter, hands them to the model and focuses a row; the toggle
 * buttons reload through Load, while the review check box writes through WriteReview and updates
 * the model in place. The tree's current index drives the scroll bar, the category strip and every
 * row action. The syncing_ flag keeps the scroll bar and the header's sort indicator from feeding
 * the code's own changes back, and loading_ does the same for the check box.
 */
#include "console/umUrlList.h"

#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "console/uEntryPoints.h"
#include "console/udMain.h"
#include "ui/uMessageSink.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QVBoxLayout>

#include <chrono>

namespace ks::console {

namespace {

// Groups are opened all at once in short lists; in long ones only the focused
// row's group, so that grouping stays quick.
constexpr int kExpandAllLimit = 2000;

// The busy cursor for the length of a scope.
struct BusyCursor {
  // Each construction pushes onto Qt's override-cursor stack and each destruction pops it, so
  // nested scopes restore the cursor in order.
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
};

// A checkable button owned by `parent`, with an object name for lookup and its caption passed to
// SetAccessible.
QPushButton* ToggleButton(QWidget* parent, const char* name, const QString& caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setCheckable(true);
  SetAccessible(b, caption);
  return b;
}

} // namespace

void TSitesTree::paintEvent(QPaintEvent* e) {
  QTreeView::paintEvent(e);
  // The text is drawn only when a model is set, it has no top-level rows (groups, when grouped)
  // and EmptyText is not empty.
  if (!model() || model()->rowCount() > 0 || EmptyText.isEmpty()) return;
  QPainter p(viewport());
  p.setPen(palette().color(QPalette::PlaceholderText));
  // CR is dropped so each CR LF becomes a single line break; kEmptyListText thus draws two empty
  // lines, then its words.
  p.drawText(viewport()->rect(), Qt::AlignHCenter | Qt::AlignTop, QString(EmptyText).remove(QLatin1Char('\r')));
}

TfrmUrlList::TfrmUrlList(QWidget* parent) : T_fraStdFrame(parent) {
  setObjectName(QStringLiteral("frmUrlList"));
  setAccessibleName(QStringLiteral("Odwiedzane strony"));
  // The default seams use the real clock and dmMain, and may be replaced after construction;
  // OpenUrl and ShowHelp do nothing while dmMain is null.
  Today = [] { return DayOf(std::chrono::system_clock::now()); };
  OpenUrl = [](const QString& url, bool forbidden) {
    if (!dmMain) return;
    forbidden ? dmMain->ShowForbiddenUrl(url) : dmMain->ShowUrl(url);
  };
  ShowHelp = [](const QString& topic) {
    if (dmMain) dmMain->ShowHelp(topic);
  };
  WriteReview = WriteReviewMark;

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  auto* bar = new QHBoxLayout;
  btnOpen = new QPushButton(QStringLiteral("Otwórz"), this);
  btnOpen->setObjectName(QStringLiteral("btnOpen"));
  SetAccessible(btnOpen, btnOpen->text());
  btnGroup = ToggleButton(this, "btnGroup", QStringLiteral(" Grupuj"));
  btnAllLogs = ToggleButton(this, "btnAllLogs", QStringLiteral("Wszystkie logi"));
  btnForbiddenOnly = ToggleButton(this, "btnForbiddenOnly", QStringLiteral("Tylko zabronione"));
  chbReviewed = new QCheckBox(QStringLiteral("Zapoznałem/łam się"), this);
  chbReviewed->setObjectName(QStringLiteral("chbReviewed"));
  SetAccessible(chbReviewed, chbReviewed->text());
  // Stays disabled until a load finds at least one forbidden row.
  chbReviewed->setEnabled(false);
  lblMore = new QPushButton(QStringLiteral("więcej"), this);
  lblMore->setObjectName(QStringLiteral("lblMore"));
  lblMore->setFlat(true);
  lblMore->setCursor(Qt::PointingHandCursor);
  lblMore->setStyleSheet(QStringLiteral("QPushButton { border: none; color: #1a4f9c; text-decoration: underline; }"));
  SetAccessible(lblMore, lblMore->text());
  for (QWidget* w : {static_cast<QWidget*>(btnOpen), static_cast<QWidget*>(btnGroup),
                     static_cast<QWidget*>(btnAllLogs), static_cast<QWidget*>(btnForbiddenOnly)})
    bar->addWidget(w);
  bar->addStretch(1);
  bar->addWidget(chbReviewed);
  bar->addWidget(lblMore);
  outer->addLayout(bar);

  nbList = new QStackedWidget(this);
  nbList->setObjectName(QStringLiteral("nbList"));
  auto* listPage = new QWidget(nbList);
  auto* ll = new QHBoxLayout(listPage);
  ll->setContentsMargins(0, 0, 0, 0);
  ll->setSpacing(0);
  // The model belongs to this frame, not to the tree; its WarningPictures also feed imgCategory,
  // where value(0) gives an empty pixmap if the list is empty.
  Sites = new TSitesModel(this);
  Sites->WarningPictures = MakeWarningPictures();
  tvSites = new TSitesTree(listPage);
  tvSites->setObjectName(QStringLiteral("tvSites"));
  tvSites->setAccessibleName(QStringLiteral("Lista odwiedzanych stron"));
  tvSites->setUniformRowHeights(true);
  tvSites->setRootIsDecorated(false);
  tvSites->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvSites->setSelectionMode(QAbstractItemView::SingleSelection);
  tvSites->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // sbSites takes the place of the tree's own bar and scrolls by row position over the model's
  // RowCount, not by pixels.
  tvSites->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tvSites->setContextMenuPolicy(Qt::CustomContextMenu);
  tvSites->setIconSize(QSize(18, 17));
  tvSites->setModel(Sites);
  // The domain column stays hidden; btnGroupClick hides it again after each regrouping.
  tvSites->setColumnHidden(colDomain, true);
  tvSites->header()->setStretchLastSection(true);
  tvSites->header()->setSectionsClickable(true);
  tvSites->header()->resizeSection(colWarning, 22);
  tvSites->header()->resizeSection(colDate, 80);
  tvSites->header()->resizeSection(colTime, 70);
  sbSites = new QScrollBar(Qt::Vertical, listPage);
  sbSites->setObjectName(QStringLiteral("sbSites"));
  sbSites->setAccessibleName(QStringLiteral("Przewijanie listy"));
  ll->addWidget(tvSites, 1);
  ll->addWidget(sbSites);
  pnlEmpty = new QLabel(QStringLiteral("Lista jest pusta"), nbList);
  pnlEmpty->setObjectName(QStringLiteral("pnlEmpty"));
  pnlEmpty->setAlignment(Qt::AlignCenter);
  pnlEmpty->setAccessibleName(pnlEmpty->text());
  // Page order matters only through setCurrentWidget in Load, which picks the list page or
  // pnlEmpty.
  nbList->addWidget(listPage);
  nbList->addWidget(pnlEmpty);
  outer->addWidget(nbList, 1);

  pnlCategory = new QWidget(this);
  pnlCategory->setObjectName(QStringLiteral("pnlCategory"));
  auto* cl = new QHBoxLayout(pnlCategory);
  cl->setContentsMargins(0, 0, 0, 0);
  imgCategory = new QLabel(pnlCategory);
  imgCategory->setObjectName(QStringLiteral("imgCategory"));
  imgCategory->setPixmap(Sites->WarningPictures.value(0));
  lblCategory = new QLabel(pnlCategory);
  lblCategory->setObjectName(QStringLiteral("lblCategory"));
  // The code comes from a log line: never read as markup.
  lblCategory->setTextFormat(Qt::PlainText);
  cl->addWidget(imgCategory);
  cl->addWidget(lblCategory);
  cl->addStretch(1);
  // Hidden until CurrentChanged finds a site row whose Warning() is 0.
  pnlCategory->setVisible(false);
  outer->addWidget(pnlCategory);

  pmSites = new QMenu(this);
  pmSites->setObjectName(QStringLiteral("pmSites"));
  actAddForbidden = pmSites->addAction(QStringLiteral("Dodaj do listy zabronionych stron"));
  actAddForbidden->setObjectName(QStringLiteral("actAddForbidden"));
  actAddAllowed = pmSites->addAction(QStringLiteral("Dodaj do listy dozwolonych stron"));
  actAddAllowed->setObjectName(QStringLiteral("actAddAllowed"));

  connect(btnOpen, &QPushButton::clicked, this, [this] { btnOpenClick(); });
  connect(btnAllLogs, &QPushButton::clicked, this, [this] { btnAllLogsClick(); });
  connect(btnForbiddenOnly, &QPushButton::clicked, this, [this] { btnForbiddenOnlyClick(); });
  connect(btnGroup, &QPushButton::clicked, this, [this] { btnGroupClick(); });
  connect(chbReviewed, &QCheckBox::toggled, this, [this] { chbReviewedClick(); });
  connect(lblMore, &QPushButton::clicked, this, [this] { ShowHelp(QStringLiteral("ZakladkaOdwiedzaneStrony")); });
  // A double click on a group row is left to the tree; only site rows open.
  connect(tvSites, &QTreeView::doubleClicked, this, [this](const QModelIndex& i) {
    if (!Sites->IsGroupRow(i)) btnOpenClick();
  });
  // The row under the pointer becomes current before the menu pops up, so AddToList acts on that
  // row; group rows and empty space get no menu.
  connect(tvSites, &QWidget::customContextMenuRequested, this, [this](const QPoint& pt) {
    const QModelIndex i = tvSites->indexAt(pt);
    if (!i.isValid() || Sites->IsGroupRow(i)) return;
    tvSites->setCurrentIndex(i);
    pmSites->popup(tvSites->viewport()->mapToGlobal(pt));
  });
  // The list number goes to AddUserSite as is: 1 for the forbidden list, 0 for the allowed one.
  connect(actAddForbidden, &QAction::triggered, this, [this] { AddToList(1); });
  connect(actAddAllowed, &QAction::triggered, this, [this] { AddToList(0); });
  connect(tvSites->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { CurrentChanged(); });
  connect(Sites, &QAbstractItemModel::modelReset, this, [this] { AfterReset(); });
  connect(sbSites, &QScrollBar::valueChanged, this, [this](int v) { ScrollBarMoved(v); });
  connect(tvSites->header(), &QHeaderView::sortIndicatorChanged, this,
          [this](int column, Qt::SortOrder order) {
            // Skipped while SetInitialSort moves the indicator itself.
            if (syncing_) return;
            // The focused row is remembered by its row index, which a sort does not change; e.g.
            // row index 7 at position 2 that sorts to position 5 is refocused at 5.
            const int keep = CurrentPosition() >= 0 ? Sites->RowIndexAt(CurrentPosition()) : -1;
            Sites->SortBy(column, order);
            if (keep >= 0) FocusPosition(Sites->PositionOfRowIndex(keep));
          });
  // Sorting is set before Recolour; Load later only reapplies the filter, not the sort.
  SetInitialSort(colUrl);
  Recolour();
}

void TfrmUrlList::SetInitialSort(int column) {
  initialSort_ = column;
  // The guard keeps the header handler from sorting; the explicit SortBy below then sorts once,
  // whether or not the header emitted.
  syncing_ = true;
  tvSites->header()->setSortIndicatorShown(true);
  tvSites->header()->setSortIndicator(column, Qt::AscendingOrder);
  syncing_ = false;
  Sites->SortBy(column, Qt::AscendingOrder);
}

// Load hides the button for the all-days list (day 0), so that list always counts as
// forbidden-only.
bool TfrmUrlList::ForbiddenOnly() const { return btnForbiddenOnly->isChecked() || btnForbiddenOnly->isHidden(); }

void TfrmUrlList::Load(int32_t id, int day, bool reviewed) {
  tvSites->EmptyText = QString::fromUtf8(kEmptyListText);
  // A single day hides the date column and shows the three view buttons; day 0 does the opposite.
  const bool single = day != 0;
  btnGroup->setVisible(single);
  btnAllLogs->setVisible(single);
  btnForbiddenOnly->setVisible(single);
  tvSites->setColumnHidden(colDate, single);
  id_ = id;
  day_ = day;
  reviewed_ = reviewed;
  BusyCursor busy;
  // The flag makes the toggled signal's chbReviewedClick return without writing the mark.
  loading_ = true;
  chbReviewed->setEnabled(false);
  chbReviewed->setChecked(reviewed);
  loading_ = false;

  TSitesFilter filter;
  filter.ForbiddenOnly = ForbiddenOnly();
  filter.AllLogs = btnAllLogs->isChecked();
  std::vector<TSiteRow> rows = LoadSiteRows(id, day, reviewed, filter, Today());
  for (const auto& r : rows)
    if (r.Forbiden) {
      chbReviewed->setEnabled(true);
      break;
    }
  Sites->SetRows(std::move(rows));

  // Focus goes to the first row whose Warning() is 0, else to row 0, else nowhere; with Warning
  // values 2, 0, 1 it lands on position 1.
  int first = -1;
  for (int p = 0; p < Sites->RowCount() && first < 0; ++p)
    if (Sites->RowAt(p).Warning() == 0) first = p;
  if (first < 0 && Sites->RowCount() > 0) first = 0;
  FocusPosition(first);
  nbList->setCurrentWidget(IsEmpty() ? static_cast<QWidget*>(pnlEmpty) : tvSites->parentWidget());
  btnOpen->setEnabled(!IsEmpty());
  // Called directly because the current index may not change, and then no signal would refresh the
  // scroll bar and the strip.
  CurrentChanged();
}

void TfrmUrlList::Recolour() {
  // Without dmMain the list keeps its default colours.
  if (!dmMain) return;
  dmMain->ColorGrid(tvSites);
  Sites->GroupColor = dmMain->GroupRowColor();
  tvSites->viewport()->update();
}

int TfrmUrlList::CurrentPosition() const { return Sites->PositionOf(tvSites->currentIndex()); }

void TfrmUrlList::FocusPosition(int position) {
  // Out-of-range positions, -1 included, clear the focus; the scroll bar is synced here because
  // clearing an already empty index emits nothing.
  if (position < 0 || position >= Sites->RowCount()) {
    tvSites->setCurrentIndex({});
    SyncScrollBar();
    return;
  }
  const QModelIndex i = Sites->IndexOfPosition(position, colWarning);
  // The parent group is expanded so the row can be shown even when AfterReset left groups closed.
  if (i.parent().isValid()) tvSites->expand(i.parent());
  tvSites->setCurrentIndex(i);
  tvSites->scrollTo(i);
}

void TfrmUrlList::AfterReset() {
  tvSites->setRootIsDecorated(Sites->Grouped());
  // Ungrouped lists need no spanning or expanding.
  if (!Sites->Grouped()) return;
  const int groups = Sites->rowCount();
  for (int g = 0; g < groups; ++g) tvSites->setFirstColumnSpanned(g, {}, true);
  // Above kExpandAllLimit rows, e.g. 2500, groups stay closed and only FocusPosition opens the
  // focused row's group.
  if (Sites->RowCount() <= kExpandAllLimit) tvSites->expandAll();
}

void TfrmUrlList::SyncScrollBar() {
  syncing_ = true;
  // The range ends one past the last position; with 10 rows it is 0..10, and ScrollBarMoved clamps
  // 10 to 9.
  sbSites->setRange(0, Sites->RowCount());
  // syncing_ keeps this setValue from calling FocusPosition through ScrollBarMoved.
  sbSites->setValue(std::max(0, CurrentPosition()));
  syncing_ = false;
}

void TfrmUrlList::ScrollBarMoved(int value) {
  if (syncing_ || Sites->RowCount() == 0) return;
  FocusPosition(std::min(value, Sites->RowCount() - 1));
}

void TfrmUrlList::CurrentChanged() {
  SyncScrollBar();
  const QModelIndex i = tvSites->currentIndex();
  // The category strip is shown only for a site row whose Warning() is 0.
  const bool show = i.isValid() && !Sites->IsGroupRow(i) && Sites->RowAt(Sites->PositionOf(i)).Warning() == 0;
  if (show) {
    const char code = Sites->RowAt(Sites->PositionOf(i)).Category;
    // A zero category code is passed to CategoryName as an empty string.
    lblCategory->setText(QString::fromStdString(CategoryName(code ? std::string(1, code) : std::string())));
  }
  pnlCategory->setVisible(show);
}

void TfrmUrlList::btnOpenClick() {
  const QModelIndex i = tvSites->currentIndex();
  // Group rows carry no address, so they open nothing.
  if (!i.isValid() || Sites->IsGroupRow(i)) return;
  const TSiteRow& r = Sites->RowAt(Sites->PositionOf(i));
  // The row's forbidden flag picks which view OpenUrl shows.
  OpenUrl(QString::fromStdString(r.Url), r.Forbiden);
}

void TfrmUrlList::AddToList(int list) {
  const QModelIndex i = tvSites->currentIndex();
  if (!i.isValid() || Sites->IsGroupRow(i)) return;
  MainEntryPoints().AddUserSite(this, QString::fromStdString(Sites->RowAt(Sites->PositionOf(i)).Url), list);
}

void TfrmUrlList::btnAllLogsClick() {
  // The two filters exclude each other; each click then reloads with the stored child, day and
  // mark.
  if (btnAllLogs->isChecked()) btnForbiddenOnly->setChecked(false);
  Reload();
}

void TfrmUrlList::btnForbiddenOnlyClick() {
  if (btnForbiddenOnly->isChecked()) btnAllLogs->setChecked(false);
  Reload();
}

void TfrmUrlList::btnGroupClick() {
  BusyCursor busy;
  const int pos = CurrentPosition();
  // The focused row is kept by row index across regrouping, as in the header's sort handler.
  const int keep = pos >= 0 ? Sites->RowIndexAt(pos) : -1;
  Sites->SetGrouped(btnGroup->isChecked());
  tvSites->setColumnHidden(colDomain, true);
  if (keep >= 0) FocusPosition(Sites->PositionOfRowIndex(keep));
}

void TfrmUrlList::chbReviewedClick() {
  if (loading_) return;
  const bool checked = chbReviewed->isChecked();
  const bool sweep = ForbiddenOnly();
  try {
    // State 1 marks reviewed and 2 unmarked; sweep, true in forbidden-only views, applies the mark
    // to every row.
    WriteReview(id_, day_, checked ? 1 : 2, sweep, Today());
  } catch (...) {
    // On failure the box is set back under loading_ so the revert writes nothing, and reviewed_
    // keeps its old value.
    loading_ = true;
    chbReviewed->setChecked(!checked);
    loading_ = false;
    TKestrinApplication::ShowException();
    return;
  }
  // A later view change reloads with the mark as it now stands in the records.
  reviewed_ = checked;
  const int pos = CurrentPosition();
  // Painting is held off while the model rows and the listener change, then the focus is put back
  // if its position moved.
  tvSites->setUpdatesEnabled(false);
  if (sweep) Sites->SetAllChecked(checked);
  if (OnReviewChanged) OnReviewChanged(checked);
  tvSites->setUpdatesEnabled(true);
  if (pos >= 0 && CurrentPosition() != pos) FocusPosition(pos);
  CurrentChanged();
}

} // namespace ks::console
