/*
 * Builds the parent's view of the children: a tab per child plus a trailing add tab, a seven-day
 * list for the chosen week, and day pages for visited sites, time summaries, screenshots and any
 * page added through AddDayPage. Rebuild reloads the logs and recreates the tabs. A tab change
 * shows either the add page or the child's week, and selecting a day fills the day pages and calls
 * each DayListeners entry. The loading_ flag mutes the signal handlers while widgets are refilled.
 * The buttons edit, add or delete profiles through the data module and rebuild afterwards.
 */
#include "console/umChildInfoTabs.h"

#include "Common/KsError.h"
#include "Common/TimeUtilities.h"
#include "Common/uKsLogs.h"
#include "console/udMain.h"
#include "console/ufProgress.h"
#include "console/uLogDrawer.h"
#include "console/umImageSpin.h"
#include "console/umUrlList.h"
#include "console/umScreenShots.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <chrono>

namespace ks::console {

namespace {

QString Ui(const char* s) { return QString::fromUtf8(s); }

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(Ui(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  // Captions start with a space, so the accessible name uses the trimmed caption.
  SetAccessible(b, Ui(caption).trimmed());
  return b;
}

} // namespace

// ---------------------------------------------------------------- TDayCellDelegate

TDayCellDelegate::TDayCellDelegate(TfraChildInfoTabs& owner) : QStyledItemDelegate(&owner), owner_(owner) {}

QSize TDayCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Each row is a seventh of the list's visible height, so a week fills the list without
  // scrolling, with a floor of 20 pixels. Before grdDates exists the height is 40, and the width
  // falls back to 150 when the option gives none.
  const int h = owner_.grdDates ? owner_.grdDates->viewport()->height() / 7 : 40;
  return {option.rect.width() > 0 ? option.rect.width() : 150, std::max(h, 20)};
}

void TDayCellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Only a child's week is painted.
  if (owner_.LogList().Logs.empty() || owner_.OnAddTab()) return;
  const auto& row = owner_.memDates->Row(index.row());
  const bool selected = option.state & (QStyle::State_Selected | QStyle::State_HasFocus);
  QRect cell = option.rect;
  // The cell is painted across the whole viewport width, not only the item rectangle.
  cell.setWidth(owner_.grdDates->viewport()->width());
  try {
    PaintDayCell(*p, cell, row, selected, owner_.CurrentChild(), owner_.TimeRule, owner_.CellStyle);
  } catch (...) {
    // The message follows the paint.
    TKestrinApplication::ShowException(true);
  }
}

// ---------------------------------------------------------------- TfraChildInfoTabs

TfraChildInfoTabs::~TfraChildInfoTabs() = default;

TfraChildInfoTabs::TfraChildInfoTabs(TdmMain& dm, QWidget* parent)
    : TChildTabsFrame(parent), dm_(dm), drawer_(std::make_unique<TLogDrawer>(dm.il52x41.Images)), logList_(&dm.Users()) {
  // The base made a placeholder label: this frame brings its own content.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  delete layout();
  setObjectName(QStringLiteral("fraChildInfoTabs"));
  // Today defaults to the system clock's current day; the URL list, the requests page and the
  // delete path all ask for the day through it.
  Today = [] { return DayOf(std::chrono::system_clock::now()); };

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(4, 4, 4, 4);
  tcChildren = new QTabBar(this);
  tcChildren->setObjectName(QStringLiteral("tcChildren"));
  tcChildren->setAccessibleName(QStringLiteral("Profile dzieci"));
  tcChildren->setIconSize({52, 52});
  tcChildren->setExpanding(false);
  // The custom menu is allowed only while a child tab is current; tcChildrenChange switches the
  // policy between tabs.
  tcChildren->setContextMenuPolicy(Qt::CustomContextMenu);
  l->addWidget(tcChildren);

  nbPages = new QStackedWidget(this);
  nbPages->setObjectName(QStringLiteral("nbPages"));
  pgChild = BuildChildPage();
  pgAdd = BuildAddPage();
  nbPages->addWidget(pgChild);
  nbPages->addWidget(pgAdd);
  l->addWidget(nbPages, 1);

  pmTabs = new QMenu(this);
  pmTabs->setObjectName(QStringLiteral("pmTabs"));
  mnuChange = pmTabs->addAction(QStringLiteral("Zmień restrykcje lub obrazek dziecka"));
  mnuChange->setObjectName(QStringLiteral("mnuChange"));
  mnuDelete = pmTabs->addAction(Ui(kDeleteMenuCaption));
  mnuDelete->setObjectName(QStringLiteral("mnuDelete"));
  connect(mnuChange, &QAction::triggered, this, [this] { btnChangeRestrictionsClick(); });
  connect(mnuDelete, &QAction::triggered, this, [this] { btnDeleteProfileClick(); });
  connect(tcChildren, &QTabBar::customContextMenuRequested, this, [this](const QPoint& at) {
    // "Dodaj..." has no pop-up menu.
    if (loading_ || OnAddTab() || tcChildren->count() == 0) return;
    // The delete item's caption ends with the current child's name and is rebuilt each time the
    // menu opens.
    mnuDelete->setText(Ui(kDeleteMenuCaption) + QString::fromStdString(CurrentChild()->GetName()));
    pmTabs->popup(tcChildren->mapToGlobal(at));
  });
  connect(tcChildren, &QTabBar::currentChanged, this, [this](int) { tcChildrenChange(); });
  connect(tcChildren, &QTabBar::tabBarDoubleClicked, this, [this](int i) {
    // A double click on any tab except the last (the add tab) opens the restrictions editor.
    if (i >= 0 && i < tcChildren->count() - 1) btnChangeRestrictionsClick();
  });
  // Recolor needs grdDates, which BuildChildPage has created by this point.
  Recolor();
}

QWidget* TfraChildInfoTabs::BuildChildPage() {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("pgChild"));
  auto* v = new QVBoxLayout(page);
  auto* h = new QHBoxLayout;
  v->addLayout(h, 1);

  auto* left = new QVBoxLayout;
  memDates = new TDayTable(this);
  grdDates = new QListView(page);
  grdDates->setObjectName(QStringLiteral("grdDates"));
  grdDates->setAccessibleName(QStringLiteral("Dni tygodnia"));
  grdDates->setModel(memDates);
  // The delegate paints each day row from the current child's log, using TimeRule and CellStyle.
  grdDates->setItemDelegate(new TDayCellDelegate(*this));
  grdDates->setSelectionMode(QAbstractItemView::SingleSelection);
  grdDates->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grdDates->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grdDates->setFixedWidth(190);
  // The frame watches the viewport for resizes so the rows can be laid out again at a seventh of
  // the new height.
  grdDates->viewport()->installEventFilter(this);
  left->addWidget(grdDates, 1);
  btnPrevWeek = MakeButton(page, "btnPrevWeek", " poprzedni tydzień");
  btnNextWeek = MakeButton(page, "btnNextWeek", " następny tydzień");
  left->addWidget(btnPrevWeek);
  left->addWidget(btnNextWeek);
  h->addLayout(left);
  connect(btnPrevWeek, &QPushButton::clicked, this, [this] { btnPrevWeekClick(); });
  connect(btnNextWeek, &QPushButton::clicked, this, [this] { btnNextWeekClick(); });
  connect(grdDates->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& i) {
    // Day changes are ignored while loading_ is set, so LoadWeek can move the current row and then
    // call DaySelected once itself.
    if (!loading_ && i.isValid()) DaySelected(i.row());
  });

  nbDay = new QStackedWidget(page);
  nbDay->setObjectName(QStringLiteral("nbDay"));
  lblNotOnline = new QLabel(page);
  lblNotOnline->setObjectName(QStringLiteral("lblNotOnline"));
  lblNotOnline->setTextFormat(Qt::PlainText);
  lblNotOnline->setAlignment(Qt::AlignCenter);
  lblNotOnline->setWordWrap(true);
  pcDay = new QTabWidget(page);
  pcDay->setObjectName(QStringLiteral("pcDay"));
  tsSites = new QWidget(pcDay);
  tsSites->setObjectName(QStringLiteral("tsSites"));
  {
    auto* sl = new QVBoxLayout(tsSites);
    sl->setContentsMargins(0, 0, 0, 0);
    fraUrlList = new TfrmUrlList(tsSites);
    fraUrlList->SetInitialSort(colDate);
    fraUrlList->Today = [this] { return Today(); };
    // Marking a day as reviewed in the URL list updates that day's warning mark in the week list.
    fraUrlList->OnReviewChanged = [this](bool reviewed) { SetReviewMark(reviewed); };
    sl->addWidget(fraUrlList);
  }
  tsTime = new QWidget(pcDay);
  tsTime->setObjectName(QStringLiteral("tsTime"));
  {
    auto* grid = new QGridLayout(tsTime);
    // Both summary boxes draw through drawer_, which the constructor's initializer creates before
    // the pages are built.
    pbDay = new TSummaryBox(*drawer_, TSummaryBox::Day, tsTime);
    pbDay->setObjectName(QStringLiteral("pbDay"));
    pbWeek = new TSummaryBox(*drawer_, TSummaryBox::Week, tsTime);
    pbWeek->setObjectName(QStringLiteral("pbWeek"));
    pbDay->setMinimumSize(260, 100);
    pbWeek->setMinimumSize(260, 100);
    fraActivity = new TfraActivityGraph(tsTime);
    fraActivity->setMinimumHeight(90);
    grid->addWidget(new QLabel(QStringLiteral("aktywność dzienna"), tsTime), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("aktywność tygodniowa"), tsTime), 0, 1);
    grid->addWidget(pbDay, 1, 0);
    grid->addWidget(pbWeek, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Wykres aktywności dziecka w Internecie:"), tsTime), 2, 0, 1, 2);
    grid->addWidget(fraActivity, 3, 0, 1, 2);
    grid->setRowStretch(4, 1);
  }
  fraScreenShots = new TfraScreenShots(dm_.Settings(), pcDay);
  pcDay->addTab(tsSites, QStringLiteral("odwiedzane strony"));
  pcDay->addTab(tsTime, QStringLiteral("czas w Internecie"));
  pcDay->addTab(fraScreenShots, QStringLiteral("zrzuty ekranowe"));
  // Each day page's accessible name repeats its tab caption.
  for (int i = 0; i < pcDay->count(); ++i) pcDay->widget(i)->setAccessibleName(pcDay->tabText(i));
  connect(pcDay, &QTabWidget::currentChanged, this, [this](int) { DayPageChanged(); });
  nbDay->addWidget(lblNotOnline);
  // nbDay shows either the "not online" text or the day tabs, as chosen in DaySelected.
  nbDay->addWidget(pcDay);
  h->addWidget(nbDay, 1);

  auto* buttons = new QHBoxLayout;
  btnChangeRestrictions = MakeButton(page, "btnChangeRestrictions", " Zmień restrykcje");
  btnDeleteProfile = MakeButton(page, "btnDeleteProfile", " Usuń profil");
  btnHelp = MakeButton(page, "btnHelp", " Pomoc");
  btnClose = MakeButton(page, "btnClose", " Zamknij");
  buttons->addWidget(btnChangeRestrictions);
  buttons->addWidget(btnDeleteProfile);
  buttons->addStretch();
  buttons->addWidget(btnHelp);
  buttons->addWidget(btnClose);
  v->addLayout(buttons);
  connect(btnChangeRestrictions, &QPushButton::clicked, this, [this] { btnChangeRestrictionsClick(); });
  connect(btnDeleteProfile, &QPushButton::clicked, this, [this] { btnDeleteProfileClick(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  return page;
}

QWidget* TfraChildInfoTabs::BuildAddPage() {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("pgAdd"));
  auto* v = new QVBoxLayout(page);
  lblAddExplain = new QLabel(Ui(kAddExplainText), page);
  lblAddExplain->setObjectName(QStringLiteral("lblAddExplain"));
  lblAddExplain->setWordWrap(true);
  v->addWidget(lblAddExplain);
  auto* row = new QHBoxLayout;
  fraImageSpin = new TfraImageSpin(page, dm_.ilChildren.Images);
  fraImageSpin->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(fraImageSpin, 0, Qt::AlignTop);
  row->addSpacing(12);
  auto* fields = new QVBoxLayout;
  // Each field gets a caption label, a fixed width, a length limit, its label as buddy and its
  // caption as accessible name.
  auto field = [&](const char* name, const QString& caption, int maxLength) {
    auto* lbl = new QLabel(caption, page);
    auto* e = new QLineEdit(page);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaxLength(maxLength);
    e->setFixedWidth(220);
    lbl->setBuddy(e);
    SetAccessible(e, caption);
    fields->addWidget(lbl);
    fields->addWidget(e);
    return e;
  };
  edtName = field("edtName", QStringLiteral("Imię"), kChildNameMaxLength);
  edtPassword = field("edtPassword", QStringLiteral("Hasło"), kPasswordMaxLength);
  // Child passwords are typed in lower case.
  connect(edtPassword, &QLineEdit::textEdited, this, [this](const QString& t) {
    // The text is rewritten only when it holds upper case, and the cursor keeps its place. setText
    // does not emit textEdited, so the handler does not call itself again.
    if (t != t.toLower()) {
      const int pos = edtPassword->cursorPosition();
      edtPassword->setText(t.toLower());
      edtPassword->setCursorPosition(pos);
    }
  });
  row->addLayout(fields);
  row->addStretch();
  v->addLayout(row);
  btnAddProfile = MakeButton(page, "btnAddProfile", "Dodaj profil dziecka");
  auto* brow = new QHBoxLayout;
  brow->addWidget(btnAddProfile);
  brow->addStretch();
  v->addLayout(brow);
  lblAddAfter = new QLabel(Ui(kAddAfterText), page);
  lblAddAfter->setObjectName(QStringLiteral("lblAddAfter"));
  lblAddAfter->setWordWrap(true);
  v->addWidget(lblAddAfter);
  v->addStretch();
  connect(btnAddProfile, &QPushButton::clicked, this, [this] { btnAddProfileClick(); });
  return page;
}

int TfraChildInfoTabs::AddDayPage(QWidget* page, const QString& caption) {
  // The added page gets an accessible name like the built-in pages; the return value is its tab
  // index.
  page->setAccessibleName(caption);
  return pcDay->addTab(page, caption);
}

bool TfraChildInfoTabs::OnAddTab() const {
  // The add tab is always the last one, and a bar with no tabs at all also counts as the add tab.
  return tcChildren->count() == 0 || tcChildren->currentIndex() == tcChildren->count() - 1;
}

TKsUser* TfraChildInfoTabs::CurrentChild() const {
  // Throws on the add tab, and also when the current tab index has no matching log.
  if (OnAddTab()) throw EInternalError("KJN79", "Cannot call this function on last tab!");
  const int i = tcChildren->currentIndex();
  if (i < 0 || i >= static_cast<int>(logList_.Logs.size()))
    throw EInternalError("KJN79", "Cannot call this function on last tab!");
  return const_cast<TKsUser*>(logList_.Logs[static_cast<size_t>(i)].User);
}

const TUserLog* TfraChildInfoTabs::CurrentLog() const {
  if (OnAddTab()) return nullptr;
  const int i = tcChildren->currentIndex();
  return i >= 0 && i < static_cast<int>(logList_.Logs.size()) ? &logList_.Logs[static_cast<size_t>(i)] : nullptr;
}

void TfraChildInfoTabs::Rebuild() {
  // loading_ stays set while the tabs are rebuilt, so the signals from removing and adding tabs do
  // nothing; tcChildrenChange runs once at the end.
  loading_ = true;
  nbPages->setCurrentWidget(pgChild);
  fraImageSpin->Reset();
  Recolor();
  currentDate_ = Today();
  logList_.Load(currentDate_);
  // weekFresh_ lets the following LoadWeek skip reading again the week loaded here.
  weekFresh_ = true;
  while (tcChildren->count() > 0) tcChildren->removeTab(0);
  const auto& pics = dm_.ilChildren.Images;
  for (const auto& log : logList_.Logs) {
    const int i = tcChildren->addTab(QString::fromStdString(log.User->GetName()));
    const int pic = log.User->GetImageIndex();
    if (pic >= 0 && pic < pics.size()) tcChildren->setTabIcon(i, QIcon(pics[pic]));
    tcChildren->setTabToolTip(i, QString::fromStdString(log.User->GetName()));
  }
  const int add = tcChildren->addTab(Ui(kAddTabCaption));
  // The add tab shows the last picture of the children's image list.
  if (!pics.isEmpty()) tcChildren->setTabIcon(add, QIcon(pics.last()));
  tcChildren->setCurrentIndex(0);
  {
    // The blocker keeps the thumbnail-size handler from firing while the stored setting is
    // restored.
    const QSignalBlocker b(fraScreenShots->tbThumbSize);
    fraScreenShots->tbThumbSize->setValue(dm_.Settings().ScrshotThumbSize);
  }
  loading_ = false;
  tcChildrenChange();
}

void TfraChildInfoTabs::RebuildKeepTab() {
  const int keep = tcChildren->currentIndex();
  Rebuild();
  // The same tab index is restored only if it still exists after the rebuild.
  if (keep >= 0 && keep < tcChildren->count()) tcChildren->setCurrentIndex(keep);
}

void TfraChildInfoTabs::Recolor() {
  CellStyle.Normal = ToQColor(dm_.Color(ctInside));
  CellStyle.Selected = ToQColor(dm_.Color(ctHighlight));
  dm_.ColorGrid(grdDates);
  grdDates->viewport()->update();
  if (fraUrlList) fraUrlList->Recolour();
}

void TfraChildInfoTabs::tcChildrenChange() {
  if (loading_) return;
  if (OnAddTab()) {
    nbPages->setCurrentWidget(pgAdd);
    // The add tab has no context menu, and its fields are cleared each time it is shown.
    tcChildren->setContextMenuPolicy(Qt::NoContextMenu);
    edtName->clear();
    edtPassword->clear();
    return;
  }
  nbPages->setCurrentWidget(pgChild);
  tcChildren->setContextMenuPolicy(Qt::CustomContextMenu);
  LoadWeek(currentDate_);
  ReloadScreenshotsIfActive();
}

void TfraChildInfoTabs::LoadWeek(int day) {
  currentDate_ = day;
  // The rebuild has just read this very week; later tab changes read it again.
  if (!(weekFresh_ && logList_.Day == day)) logList_.Load(day);
  weekFresh_ = false;
  // With no children there is no week to fill.
  if (logList_.Logs.empty()) return;
  // The view stays detached while the rows are refilled and the day is chosen,
  // so the day is selected (and its sites loaded) once.
  loading_ = true;
  memDates->Fill(CurrentLog());
  const int row = memDates->RowOfDate(currentDate_);
  if (row >= 0) grdDates->setCurrentIndex(memDates->index(row));
  loading_ = false;
  // DaySelected runs only after loading_ is cleared, so its own selection handler stays out of the
  // way.
  if (row >= 0) DaySelected(row);
  grdDates->viewport()->update();
}

void TfraChildInfoTabs::DaySelected(int row) {
  if (row < 0 || row >= memDates->rowCount() || OnAddTab()) return;
  const TDayRow& r = memDates->Row(row);
  currentDate_ = r.Date;
  TKsUser* child = CurrentChild();
  // A day without visited sites shows the "not online" text instead of the day pages.
  if (r.SitesCount < 1) {
    lblNotOnline->setText(QString::fromStdString(
        FormatMsg(kNotOnlineText, DayText(r.Date), child->GetName())));
    nbDay->setCurrentWidget(lblNotOnline);
  } else {
    nbDay->setCurrentWidget(pcDay);
    // Warning 2 marks a reviewed day, the value SetReviewMark writes for a checked review.
    fraUrlList->Load(child->GetId(), r.Date, r.Warning == 2);
    // The three drawings repaint from the selected child's week.
    if (const TUserLog* log = CurrentLog()) {
      pbDay->SetLog(*log, r.Date);
      pbWeek->SetLog(*log, r.Date);
    }
    fraActivity->SetActivity(r.ActiveStr);
    ReloadScreenshotsIfActive();
  }
  // The listeners run for every selected day, with or without sites.
  for (const auto& f : DayListeners) f(*child, r.Date);
}

void TfraChildInfoTabs::DayPageChanged() {
  if (!loading_) ReloadScreenshotsIfActive();
}

void TfraChildInfoTabs::ReloadScreenshotsIfActive() {
  // Screenshots load only while their page is the one showing, so choosing days on the other pages
  // does not read the folder.
  if (OnAddTab() || nbDay->currentWidget() != pcDay || pcDay->currentWidget() != fraScreenShots) return;
  fraScreenShots->Reload(ScreenshotFolderName(CurrentChild()->GetId(), currentDate_));
}

void TfraChildInfoTabs::SetReviewMark(bool checked) {
  const int row = memDates->RowOfDate(currentDate_);
  // 2 marks the day reviewed and 1 unreviewed; the viewport update repaints the mark.
  memDates->SetWarning(row, checked ? 2 : 1);
  grdDates->viewport()->update();
}

void TfraChildInfoTabs::btnAddProfileClick() {
  const std::string name = edtName->text().toStdString();
  const std::string password = edtPassword->text().toStdString();
  // Each failed check warns and puts the focus on the field to correct; only Ok goes on.
  switch (CheckNewProfile(dm_.Users(), name, password)) {
  case TAddCheck::NoName:
    ksui::messageSink().warning(Ui(kNoNameText));
    edtName->setFocus();
    return;
  case TAddCheck::SecondDefault:
    ksui::messageSink().warningWithHelp(Ui(kSecondDefaultText), [this] { dm_.ShowHelp(Ui(kProfHelpTopic)); });
    edtPassword->setFocus();
    return;
  case TAddCheck::Ok:
    break;
  }
  // The new profile is built here but stored only if the restrictions dialog is accepted.
  auto user = MakeNewProfile(name, password, fraImageSpin->ImageIndex());
  // Cancel stores nothing and leaves the fields as typed.
  if (!MainEntryPoints().EditRestrictions(window(), *user)) return;
  // The accepted profile is stored and passed to the command sender, and the rebuild then shows
  // its tab.
  StoreNewProfile(dm_.Users(), std::move(user), dm_.Sender());
  Rebuild();
}

void TfraChildInfoTabs::btnChangeRestrictionsClick() {
  TKsUser* child = CurrentChild();
  if (!MainEntryPoints().EditRestrictions(window(), *child)) return;
  // After an accepted edit the users are saved, the tabs are rebuilt on the same tab, and the data
  // module reloads.
  SaveUsers(dm_.Users());
  RebuildKeepTab();
  dm_.Reload();
}

void TfraChildInfoTabs::btnDeleteProfileClick() {
  // Deletion is refused with a message when MayDeleteProfile says no.
  if (!MayDeleteProfile(dm_.Users())) {
    ksui::messageSink().warning(Ui(kOnlyOneChildText));
    return;
  }
  TKsUser* child = CurrentChild();
  const QString ask = QString::fromStdString(FormatMsg(kDeleteAskText, child->GetName()));
  if (ksui::messageSink().ask({ksui::TMsgKind::Warning, ksui::TMessageSink::kCaption, ask, ksui::TMsgButtons::OkCancel}) !=
      ksui::TMsgAnswer::Ok)
    return;
  TfrmKestrinProgress::ShowProgress(Ui(kDeleteLogsTitle), 1);
  // The progress window is hidden on failure too before the exception is thrown again.
  try {
    DeleteProfile(dm_.Users(), child, dm_.Settings().LogDeletionDate, Today(), dm_.Sender(),
                  [](int i, int n) { TfrmKestrinProgress::SetItem(std::nullopt, i, n); });
  } catch (...) {
    TfrmKestrinProgress::HideProgress();
    throw;
  }
  TfrmKestrinProgress::HideProgress();
  Rebuild();
}

void TfraChildInfoTabs::btnHelpClick() { dm_.ShowHelp(Ui(kProfHelpTopic)); }

void TfraChildInfoTabs::btnCloseClick() {
  // Closes the top-level window, but not when this frame is its own window.
  if (QWidget* w = window(); w && w != this) w->close();
}

bool TfraChildInfoTabs::eventFilter(QObject* o, QEvent* e) {
  // Each day row stays a seventh of the grid.
  if (o == grdDates->viewport() && e->type() == QEvent::Resize) grdDates->doItemsLayout();
  return TChildTabsFrame::eventFilter(o, e);
}

} // namespace ks::console
