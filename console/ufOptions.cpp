#include "console/ufOptions.h"

#include "Common/TimeUtilities.h"
#include "Common/uKsCommon.h"
#include "console/udMain.h"
#include "console/ufAppControlDlg.h"
#include "console/ufUrlAdd.h"
#include "ui/uMessageSink.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

namespace ks::console {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Q(const char* s) { return QString::fromUtf8(s); }

const char* const kProxyNote =
    "<b><color:clMaroon>Uwaga!<plain> Jeśli Twoje połączenie z Internetem wymaga ustawienia serwera proxy - "
    "skonfiguruj go w zakładce <b>Ustawienia Proxy<plain>";
const char* const kTimeInfo =
    "Opcja ta zapobiega próbom zmiany daty i czasu na komputerze, przez dziecko co umożliwiłoby mu ominięcie "
    "restrykcji związanych z czasem dostępu do komputera.";
const char* const kProxyInfo =
    "Ustawienia proxy mogą być potrzebne jedynie tym użytkownikom, którzy łączą się z Internetem za pomocą łączy "
    "stałych. Sprawdź w Opcjach Internetowych (w Panelu Sterowania) czy nie masz ustawionego proxy.";
const char* const kPasswordInfo = "Program nie rozróżnia w haśle wielkich i małych liter.";
const char* const kAdvancedWarning =
    "Funkcja przeznaczona tylko dla zaawansowanych użytkowników. Nie zmieniaj tych ustawień jeśli dokładnie nie "
    "wiesz co robisz.";

constexpr int kPreviewWidth = 799, kPreviewHeight = 751;
// The preview box shows the picture at a quarter of its size.
constexpr int kPreviewShown = 4;

QLabel* Label(QWidget* parent, const char* name, const QString& text, bool wrap = false) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(wrap);
  SetAccessible(l, text);
  return l;
}

QCheckBox* Check(QWidget* parent, const char* name, const char* caption) {
  auto* c = new QCheckBox(Q(caption), parent);
  c->setObjectName(QString::fromLatin1(name));
  SetAccessible(c, c->text().trimmed());
  return c;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(Q(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  SetAccessible(b, b->text().trimmed());
  return b;
}

QLineEdit* Edit(QWidget* parent, const char* name, const QString& accessible) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  SetAccessible(e, accessible);
  return e;
}

QTableView* MakeGrid(QWidget* parent, const char* name, const QString& accessible, QAbstractItemModel* model) {
  auto* g = new QTableView(parent);
  g->setObjectName(QString::fromLatin1(name));
  g->setModel(model);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->verticalHeader()->hide();
  g->verticalHeader()->setDefaultSectionSize(20);
  g->horizontalHeader()->setStretchLastSection(true);
  g->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  SetAccessible(g, accessible);
  return g;
}

QWidget* Page(QTabWidget* pg, const char* name, const char* caption) {
  auto* w = new QWidget(pg);
  w->setObjectName(QString::fromLatin1(name));
  SetAccessible(w, Q(caption).trimmed());
  pg->addTab(w, Q(caption));
  return w;
}

// The preview: a small desktop with a window, drawn once.
QPixmap MakePreview() {
  QPixmap pm(kPreviewWidth, kPreviewHeight);
  pm.fill(QColor(0x3a, 0x6e, 0xa5));
  QPainter p(&pm);
  p.fillRect(QRect(0, kPreviewHeight - 40, kPreviewWidth, 40), QColor(0x20, 0x30, 0x48));
  p.fillRect(QRect(90, 80, 560, 430), Qt::white);
  p.fillRect(QRect(90, 80, 560, 36), QColor(0x1f, 0x4e, 0x8c));
  p.setPen(QColor(0xb0, 0xb8, 0xc4));
  for (int y = 150; y < 480; y += 28) p.drawLine(120, y, 610, y);
  for (int i = 0; i < 4; ++i) p.fillRect(QRect(20, 30 + i * 90, 48, 48), QColor(0xe8, 0xe8, 0xe8));
  return pm;
}

} // namespace

QSize PreviewSize(int percent) {
  return {static_cast<int>(std::lround(kPreviewWidth * percent / 100.0)),
          static_cast<int>(std::lround(kPreviewHeight * percent / 100.0))};
}

std::string LastUpdateText(double updateLastDate) {
  const std::string date = updateLastDate != 0 ? DayText(static_cast<int>(std::floor(updateLastDate))) : "brak";
  return "Data ostatniej aktualizacji programu: " + date;
}

// ---------------------------------------------------------------- proxy frame

TfraProxySettings::TfraProxySettings(QWidget* parent) : T_fraStdFrame(parent) {
  setObjectName(QStringLiteral("fraProxySettings"));
  SetAccessible(this, QStringLiteral("Serwer Proxy"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  gbProxy = new QGroupBox(QStringLiteral("Użyj połączeń poprzez serwer proxy"), this);
  gbProxy->setObjectName(QStringLiteral("gbProxy"));
  gbProxy->setCheckable(true);
  SetAccessible(gbProxy, gbProxy->title());
  auto* g = new QGridLayout(gbProxy);
  struct Row {
    const char* name;
    const char* label;
    QLineEdit** edit;
  } rows[] = {{"edtServer", "Adres serwera", &edtServer},
              {"edtPort", "Port", &edtPort},
              {"edtUser", "Użytkownik", &edtUser},
              {"edtPassword", "Hasło", &edtPassword}};
  int r = 0;
  for (const auto& row : rows) {
    auto* l = new QLabel(Q(row.label), gbProxy);
    *row.edit = Edit(gbProxy, row.name, Q(row.label));
    l->setBuddy(*row.edit);
    g->addWidget(l, r, 0);
    g->addWidget(*row.edit, r, 1);
    ++r;
  }
  edtPort->setMaximumWidth(80);
  edtPassword->setEchoMode(QLineEdit::Password);
  g->setColumnStretch(1, 1);
  outer->addWidget(gbProxy);
}

void TfraProxySettings::ShowSettings(const TKsCustomAppSettings& s) {
  gbProxy->setChecked(s.ProxyEnabled);
  edtServer->setText(Q(s.ProxyServer));
  edtPort->setText(Q(ProxyPortText(s.ProxyPort)));
  edtUser->setText(Q(s.ProxyUserName));
  edtPassword->setText(Q(s.ProxyPassword));
}

void TfraProxySettings::ReadSettings(TKsCustomAppSettings& s) const {
  s.ProxyEnabled = gbProxy->isChecked();
  s.ProxyServer = edtServer->text().toStdString();
  s.ProxyPort = ProxyPortFromText(edtPort->text().toStdString());
  s.ProxyUserName = edtUser->text().toStdString();
  s.ProxyPassword = edtPassword->text().toStdString();
}

// ---------------------------------------------------------------- models

TMemListModel::TMemListModel(std::vector<TMemEntry>& rows, bool forbidden, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows), forbidden_(forbidden) {
  setObjectName(forbidden ? QStringLiteral("memUrlDeny") : QStringLiteral("memUrlAllow"));
}
int TMemListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int TMemListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : (forbidden_ ? 2 : 1); }
QVariant TMemListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) return {};
  const TMemEntry& e = rows_[static_cast<size_t>(index.row())];
  if (index.column() == 0) return Q(e.Url);
  return Q(CategoryName(e.Category));
}
QVariant TMemListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return section == 0 ? QStringLiteral("Adres") : QStringLiteral("Kategoria");
}
void TMemListModel::Reset() {
  beginResetModel();
  endResetModel();
}
void TMemListModel::Append(TMemEntry e) {
  const int n = rowCount();
  beginInsertRows({}, n, n);
  rows_.push_back(std::move(e));
  endInsertRows();
}
void TMemListModel::Remove(int row) {
  if (row < 0 || row >= rowCount()) return;
  beginRemoveRows({}, row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
}

TAppListModel::TAppListModel(std::vector<TAppRule>& rows, QObject* parent) : QAbstractTableModel(parent), rows_(rows) {
  setObjectName(QStringLiteral("memAppsToControl"));
}
int TAppListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int TAppListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }
QVariant TAppListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TAppRule& r = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole) return index.column() == 0 ? Q(r.Path) : Q(AppClassName(r.Class));
  if (role == Qt::DecorationRole && index.column() == 1) {
    QPixmap pm = AppStatePicture(r.Class);
    if (!pm.isNull()) return pm;
  }
  return {};
}
QVariant TAppListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return section == 0 ? QStringLiteral("Ścieżka") : QStringLiteral("Status");
}
void TAppListModel::Reset() {
  beginResetModel();
  endResetModel();
}
void TAppListModel::Append(TAppRule r) {
  const int n = rowCount();
  beginInsertRows({}, n, n);
  rows_.push_back(std::move(r));
  endInsertRows();
}
void TAppListModel::Replace(int row, TAppRule r) {
  if (row < 0 || row >= rowCount()) return;
  rows_[static_cast<size_t>(row)] = std::move(r);
  emit dataChanged(index(row, 0), index(row, 1));
}
void TAppListModel::Remove(int row) {
  if (row < 0 || row >= rowCount()) return;
  beginRemoveRows({}, row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
}

// ---------------------------------------------------------------- the dialog

TfrmOptions::TfrmOptions(TdmMain& dm, TOptionsServices services, QWidget* parent)
    : T_frmStdDlg(parent), dm_(dm), services_(std::move(services)) {
  InitResources();
  setObjectName(QStringLiteral("frmOptions"));
  setWindowTitle(QStringLiteral("Opcje programu"));
  setAccessibleName(windowTitle());
  auto* l = new QVBoxLayout(pnlClient);
  l->setContentsMargins(0, 0, 0, 0);
  pgMain = new QTabWidget(pnlClient);
  pgMain->setObjectName(QStringLiteral("pgMain"));
  pgMain->setUsesScrollButtons(false); // every tab stays visible
  SetAccessible(pgMain, windowTitle());
  l->addWidget(pgMain);
  preview_ = MakePreview();
  BuildUpdatePage();
  BuildUserPages();
  BuildPasswordPage();
  BuildProxyPage();
  BuildScreenShotsPage();
  BuildAdvancedPage();
  connect(pgMain, &QTabWidget::currentChanged, this, [this](int i) { pgMainChange(i); });
  resize(640, 470);
}

TfrmOptions::~TfrmOptions() = default;

void TfrmOptions::BuildUpdatePage() {
  tsAktualization = Page(pgMain, "tsAktualization", "Aktualizacja");
  auto* l = new QVBoxLayout(tsAktualization);
  chbUpdateEnabled = Check(tsAktualization, "chbUpdateEnabled", "Automatyczna aktualizacja bazy danych stron zabronionych");
  chbUpdateExeFiles = Check(tsAktualization, "chbUpdateExeFiles", "Automatyczna aktualizacja plików programu");
  lblProxyNote = new ksui::TBWLabel(tsAktualization);
  lblProxyNote->setObjectName(QStringLiteral("lblProxyNote"));
  // Laid out by the page: the width from the layout, two lines high.
  lblProxyNote->SetAutoSize(false);
  lblProxyNote->SetWordWrap(true);
  lblProxyNote->setMinimumHeight(36);
  lblProxyNote->SetCaption(Q(kProxyNote));
  SetAccessible(lblProxyNote, lblProxyNote->PureText());
  chbAutoTimeControl = Check(tsAktualization, "chbAutoTimeControl", "Automatyczna aktualizacja daty i czasu komputera");
  lblTimeInfo = Label(tsAktualization, "lblTimeInfo", Q(kTimeInfo), true);
  lblTimeInfo->setContentsMargins(20, 0, 0, 0);
  lblLastUpdate = Label(tsAktualization, "lblLastUpdate", Q(LastUpdateText(0)));
  l->addWidget(chbUpdateEnabled);
  l->addWidget(chbUpdateExeFiles);
  l->addWidget(lblProxyNote);
  l->addSpacing(12);
  l->addWidget(chbAutoTimeControl);
  l->addWidget(lblTimeInfo);
  l->addStretch(1);
  l->addWidget(lblLastUpdate);
}

void TfrmOptions::BuildUserPages() {
  tsUserPages = Page(pgMain, "tsUserPages", "Strony użytkownika");
  auto* l = new QVBoxLayout(tsUserPages);
  memUrlDeny = new TMemListModel(lists_.Denied, true, this);
  memUrlAllow = new TMemListModel(lists_.Allowed, false, this);
  for (int list : {1, 0}) {
    const bool deny = list == 1;
    const QString caption = deny ? QStringLiteral("Strony zabronione:") : QStringLiteral("Strony dozwolone:");
    l->addWidget(Label(tsUserPages, deny ? "lblUrlDeny" : "lblUrlAllow", caption));
    auto* row = new QHBoxLayout;
    auto* grid = MakeGrid(tsUserPages, deny ? "grdUrlDeny" : "grdUrlAllow", caption, Model(list));
    auto* sb = new QScrollBar(Qt::Vertical, tsUserPages);
    sb->setObjectName(deny ? QStringLiteral("sbUrlDeny") : QStringLiteral("sbUrlAllow"));
    SetAccessible(sb, caption);
    auto* buttons = new QVBoxLayout;
    auto* add = Button(tsUserPages, deny ? "btnDenyAdd" : "btnAllowAdd", " Dodaj");
    auto* del = Button(tsUserPages, deny ? "btnDenyDelete" : "btnAllowDelete", " Usuń");
    auto* open = Button(tsUserPages, deny ? "btnDenyOpen" : "btnAllowOpen", " Otwórz");
    for (auto* b : {add, del, open}) buttons->addWidget(b);
    buttons->addStretch(1);
    row->addWidget(grid, 1);
    row->addWidget(sb);
    row->addLayout(buttons);
    l->addLayout(row, 1);
    (deny ? grdUrlDeny : grdUrlAllow) = grid;
    (deny ? sbUrlDeny : sbUrlAllow) = sb;
    (deny ? btnDenyAdd : btnAllowAdd) = add;
    (deny ? btnDenyDelete : btnAllowDelete) = del;
    (deny ? btnDenyOpen : btnAllowOpen) = open;
    if (deny) grid->setColumnWidth(0, 330);
    connect(add, &QPushButton::clicked, this, [this, list] { AddAddress(list, QString()); });
    connect(del, &QPushButton::clicked, this, [this, list] { DeleteAddress(list); });
    connect(open, &QPushButton::clicked, this, [this, list] { OpenAddress(list); });
    connect(grid, &QTableView::doubleClicked, this, [this, list] { OpenAddress(list); });
    // The bar beside the list follows the current row, and moving it selects that row.
    connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this, list] { SyncScrollBar(list); });
    for (auto sig : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
      connect(Model(list), sig, this, [this, list] { SyncScrollBar(list); });
    connect(Model(list), &QAbstractItemModel::modelReset, this, [this, list] { SyncScrollBar(list); });
    connect(sb, &QScrollBar::valueChanged, this, [this, list](int v) {
      QTableView* g = Grid(list);
      if (v < Model(list)->rowCount() && g->currentIndex().row() != v) g->selectRow(v);
    });
  }
}

void TfrmOptions::BuildPasswordPage() {
  tsPassword = Page(pgMain, "tsPassword", "    Hasło    ");
  auto* g = new QGridLayout(tsPassword);
  edtPassword1 = Edit(tsPassword, "edtPassword1", QStringLiteral("1. Wpisz nowe hasło:"));
  edtPassword2 = Edit(tsPassword, "edtPassword2", QStringLiteral("2. Ponownie wpisz hasło:"));
  for (auto* e : {edtPassword1, edtPassword2}) {
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(kPasswordMaxLength);
    e->setMaximumWidth(220);
    LowerCaseInput(e);
  }
  auto* l1 = Label(tsPassword, "lblPassword1", QStringLiteral("1. Wpisz nowe hasło:"));
  auto* l2 = Label(tsPassword, "lblPassword2", QStringLiteral("2. Ponownie wpisz hasło:"));
  l1->setBuddy(edtPassword1);
  l2->setBuddy(edtPassword2);
  btnChangePassword = Button(tsPassword, "btnChangePassword", "Potwierdzam zmianę");
  g->addWidget(l1, 0, 0);
  g->addWidget(edtPassword1, 0, 1);
  g->addWidget(l2, 1, 0);
  g->addWidget(edtPassword2, 1, 1);
  g->addWidget(btnChangePassword, 2, 1, Qt::AlignLeft);
  g->addWidget(Label(tsPassword, "lblPasswordInfo", Q(kPasswordInfo), true), 3, 0, 1, 2);
  g->setRowStretch(4, 1);
  g->setColumnStretch(2, 1);
  connect(btnChangePassword, &QPushButton::clicked, this, [this] { btnChangePasswordClick(); });
}

void TfrmOptions::BuildProxyPage() {
  tsProxy = Page(pgMain, "tsProxy", "Serwer Proxy");
  auto* l = new QVBoxLayout(tsProxy);
  fraProxySettings = new TfraProxySettings(tsProxy);
  l->addWidget(fraProxySettings);
  l->addWidget(Label(tsProxy, "lblProxyInfo", Q(kProxyInfo), true));
  l->addStretch(1);
}

void TfrmOptions::BuildScreenShotsPage() {
  tsScreenShots = Page(pgMain, "tsScreenShots", "Zrzuty ekranu");
  auto* l = new QVBoxLayout(tsScreenShots);
  chbScrshotEnabled = Check(tsScreenShots, "chbScrshotEnabled", " Włącz funkcję zrzutów ekranu");
  l->addWidget(chbScrshotEnabled);
  auto* freq = new QHBoxLayout;
  lblFrequency = Label(tsScreenShots, "lblFrequency", QStringLiteral("Wykonuj zrzuty co"));
  spnFrequency = new QSpinBox(tsScreenShots);
  spnFrequency->setObjectName(QStringLiteral("spnFrequency"));
  spnFrequency->setRange(1, 99);
  SetAccessible(spnFrequency, lblFrequency->text());
  lblMinutes = Label(tsScreenShots, "lblMinutes", QStringLiteral("minut"));
  freq->addWidget(lblFrequency);
  freq->addWidget(spnFrequency);
  freq->addWidget(lblMinutes);
  freq->addStretch(1);
  freq->setObjectName(QStringLiteral("layFrequency"));
  l->addLayout(freq);
  auto* size = new QHBoxLayout;
  lblHDSize = Label(tsScreenShots, "lblHDSize", QStringLiteral("Zajmuj nie więcej niż"));
  spnHDSize = new QSpinBox(tsScreenShots);
  spnHDSize->setObjectName(QStringLiteral("spnHDSize"));
  spnHDSize->setRange(1, 10000);
  SetAccessible(spnHDSize, lblHDSize->text());
  lblMB = Label(tsScreenShots, "lblMB", QStringLiteral("MB"));
  size->addWidget(lblHDSize);
  size->addWidget(spnHDSize);
  size->addWidget(lblMB);
  size->addSpacing(20);
  lblFreeSpace = Label(tsScreenShots, "lblFreeSpace", QString());
  size->addWidget(lblFreeSpace);
  size->addStretch(1);
  size->setSpacing(6);
  l->addLayout(size);
  auto* pic = new QHBoxLayout;
  auto* picLeft = new QVBoxLayout;
  auto* lblPicSize = Label(tsScreenShots, "lblPicSize", QStringLiteral("Wielkość zrzutu"));
  tbPicSize = new QSlider(Qt::Horizontal, tsScreenShots);
  tbPicSize->setObjectName(QStringLiteral("tbPicSize"));
  tbPicSize->setRange(50, 100);
  tbPicSize->setMinimumWidth(200);
  SetAccessible(tbPicSize, lblPicSize->text());
  lblPicPercent = Label(tsScreenShots, "lblPicPercent", QString());
  picLeft->addWidget(lblPicSize);
  picLeft->addWidget(tbPicSize);
  picLeft->addWidget(lblPicPercent);
  picLeft->addStretch(1);
  imgPreview = new QLabel(tsScreenShots);
  imgPreview->setObjectName(QStringLiteral("imgPreview"));
  imgPreview->setFixedSize(kPreviewWidth / kPreviewShown + 2, kPreviewHeight / kPreviewShown + 2);
  imgPreview->setAlignment(Qt::AlignCenter);
  imgPreview->setFrameShape(QFrame::Box);
  SetAccessible(imgPreview, QStringLiteral("Podgląd wielkości zrzutu"));
  pic->addLayout(picLeft, 1);
  pic->addWidget(imgPreview);
  l->addLayout(pic);
  lblEstimate = new ksui::TBWLabel(tsScreenShots);
  lblEstimate->setObjectName(QStringLiteral("lblEstimate"));
  lblEstimate->SetAutoSize(false);
  lblEstimate->SetWordWrap(true);
  lblEstimate->setMinimumHeight(36);
  lblEstimate->SetCaption(QString());
  l->addWidget(lblEstimate);
  l->addStretch(1);
  timCalc = new QTimer(this);
  timCalc->setObjectName(QStringLiteral("timCalc"));
  timCalc->setInterval(500);
  connect(timCalc, &QTimer::timeout, this, [this] { CalcTimerTick(); });
  connect(tbPicSize, &QSlider::valueChanged, this, [this](int p) {
    PicSizeChange(p);
    StartCalcTimer();
  });
  connect(spnFrequency, &QSpinBox::valueChanged, this, [this] { StartCalcTimer(); });
  connect(spnHDSize, &QSpinBox::valueChanged, this, [this] { StartCalcTimer(); });
  LayoutFrequencyRow();
}

void TfrmOptions::BuildAdvancedPage() {
  kkk = Page(pgMain, "kkk", "Zaawansowane");
  auto* l = new QVBoxLayout(kkk);
  chbAppInternetControl = Check(kkk, "chbAppInternetControl", "Kontrola dostępu aplikacji do Internetu");
  l->addWidget(chbAppInternetControl);
  memAppsToControl = new TAppListModel(lists_.Apps, this);
  grdApps = MakeGrid(kkk, "grdApps", chbAppInternetControl->text(), memAppsToControl);
  grdApps->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  grdApps->setColumnWidth(0, 300);
  auto* row = new QHBoxLayout;
  auto* buttons = new QVBoxLayout;
  btnAppAdd = Button(kkk, "btnAppAdd", " Dodaj");
  btnAppEdit = Button(kkk, "btnAppEdit", " Edytuj");
  btnAppDelete = Button(kkk, "btnAppDelete", " Usuń");
  for (auto* b : {btnAppAdd, btnAppEdit, btnAppDelete}) buttons->addWidget(b);
  buttons->addStretch(1);
  row->addWidget(grdApps, 1);
  row->addLayout(buttons);
  l->addLayout(row, 1);
  auto* warn = Label(kkk, "lblAppWarning", Q(kAdvancedWarning), true);
  warn->setStyleSheet(QStringLiteral("color: #800000;"));
  l->addWidget(warn);
  connect(chbAppInternetControl, &QCheckBox::toggled, this, [this] { UpdateAppButtons(); });
  connect(btnAppAdd, &QPushButton::clicked, this, [this] { AppAdd(); });
  connect(btnAppEdit, &QPushButton::clicked, this, [this] { AppEdit(); });
  connect(btnAppDelete, &QPushButton::clicked, this, [this] { AppDelete(); });
  connect(grdApps, &QTableView::doubleClicked, this, [this] {
    if (btnAppEdit->isEnabled()) AppEdit();
  });
}

// ---------------------------------------------------------------- opening

bool TfrmOptions::PrepareShow() {
  pgMain->setCurrentIndex(0);
  dm_.Settings().Load();
  lists_ = LoadOptionsLists();
  memUrlDeny->Reset();
  memUrlAllow->Reset();
  memAppsToControl->Reset();
  FillControls();
  dm_.ColorGrid(grdUrlDeny);
  dm_.ColorGrid(grdUrlAllow);
  LayoutFrequencyRow();
  PicSizeChange(tbPicSize->value());
  CalcTimerTick();
  lists_.UrlsChanged = lists_.AppsChanged = false;
  return true;
}

void TfrmOptions::FillControls() {
  const TKsHmSettings& s = dm_.Settings();
  chbUpdateEnabled->setChecked(s.UpdateEnabled);
  chbUpdateExeFiles->setChecked(s.UpdateExeFiles);
  chbAutoTimeControl->setChecked(s.AutoTimeControl);
  lblLastUpdate->setText(Q(LastUpdateText(s.UpdateLastDate)));
  fraProxySettings->ShowSettings(s);
  chbScrshotEnabled->setChecked(s.ScrshotEnabled);
  const QSignalBlocker b1(spnFrequency), b2(spnHDSize), b3(tbPicSize);
  spnFrequency->setValue(s.ScrshotFrequency);
  spnHDSize->setValue(static_cast<int>(std::clamp<int64_t>(s.ScrshotHDSize, 1, 10000)));
  tbPicSize->setValue(s.ScrshotPicSize);
  chbAppInternetControl->setChecked(s.AppInternetControl);
  UpdateAppButtons();
}

void TfrmOptions::StoreControls() {
  TKsHmSettings& s = dm_.Settings();
  s.UpdateEnabled = chbUpdateEnabled->isChecked();
  s.UpdateExeFiles = chbUpdateExeFiles->isChecked();
  s.AutoTimeControl = chbAutoTimeControl->isChecked();
  fraProxySettings->ReadSettings(s);
  s.ScrshotEnabled = chbScrshotEnabled->isChecked();
  s.ScrshotFrequency = spnFrequency->value();
  s.ScrshotHDSize = spnHDSize->value();
  s.ScrshotPicSize = tbPicSize->value();
  s.AppInternetControl = chbAppInternetControl->isChecked();
}

bool TfrmOptions::SelectPage(const QString& name) {
  for (int i = 0; i < pgMain->count(); ++i)
    if (pgMain->widget(i)->objectName() == name) {
      pgMain->setCurrentIndex(i);
      return true;
    }
  return false;
}

void TfrmOptions::pgMainChange(int index) {
  if (index != 0 && edtPassword1->isVisible() && edtPassword1->isEnabled()) edtPassword1->setFocus();
  if (pgMain->widget(index) == tsScreenShots) ShowFreeSpace();
}

// ---------------------------------------------------------------- the parent's sites

TTrayPurger& TfrmOptions::Tray() {
  if (services_.Tray) return *services_.Tray;
  if (!ownTray_) ownTray_ = std::make_unique<TSessionTrayPurger>(OwnConsoleSession());
  return *ownTray_;
}

bool TfrmOptions::AddAddress(int list, const QString& proposed) {
  const bool deny = list == 1;
  lists_.UrlsChanged = true;
  QString address = proposed;
  char category = ' ';
  const bool ok = services_.AskUrl ? services_.AskUrl(this, deny, address, category)
                                   : TfrmUrlAdd::Execute(this, deny, address, category);
  if (!ok) return false;
  TMemEntry e = NewMemEntry(address.toStdString(), deny, category);
  if (e.Url.empty()) return false;
  Model(list)->Append(e);
  Grid(list)->selectRow(Model(list)->rowCount() - 1);
  Tray().Purge(e.Url);
  return true;
}

void TfrmOptions::DeleteAddress(int list) {
  TMemListModel* m = Model(list);
  if (m->rowCount() == 0) return;
  lists_.UrlsChanged = true;
  int row = Grid(list)->currentIndex().row();
  if (row < 0) row = 0;
  if (ksui::messageSink().confirm(Q(kDeleteAddressText)) != ksui::TMsgAnswer::Yes) return;
  const auto& rows = list == 1 ? lists_.Denied : lists_.Allowed;
  Tray().Purge(rows[static_cast<size_t>(row)].Url);
  m->Remove(row);
}

void TfrmOptions::OpenAddress(int list) {
  const int row = Grid(list)->currentIndex().row();
  const auto& rows = list == 1 ? lists_.Denied : lists_.Allowed;
  if (row < 0 || row >= static_cast<int>(rows.size()) || rows[static_cast<size_t>(row)].Url.empty()) return;
  const QString address = Q(UserSiteAddress(rows[static_cast<size_t>(row)].Url));
  if (list == 1)
    dm_.ShowForbiddenUrl(address);
  else
    dm_.ShowUrl(address);
}

void TfrmOptions::SyncScrollBar(int list) {
  QScrollBar* sb = list == 1 ? sbUrlDeny : sbUrlAllow;
  const QSignalBlocker block(sb);
  sb->setRange(0, std::max(0, Model(list)->rowCount() - 1));
  sb->setValue(std::max(0, Grid(list)->currentIndex().row()));
}

// ---------------------------------------------------------------- password

void TfrmOptions::btnChangePasswordClick() {
  auto r = ChangeParentPassword(dm_.Users(), dm_.Credentials(), dm_.Sender(), ksui::messageSink(),
                                edtPassword1->text().toStdString(), edtPassword2->text().toStdString());
  if (r == TPasswordChange::Different || r == TPasswordChange::Changed) {
    edtPassword1->clear();
    edtPassword2->clear();
  }
  if (r == TPasswordChange::Different) edtPassword1->setFocus();
}

// ---------------------------------------------------------------- screenshots

void TfrmOptions::ShowFreeSpace() {
  auto kb = FreeSpaceKb(ScrShootDir());
  lblFreeSpace->setText(kb ? Q(FreeSpaceText(*kb)) : QString());
  SetAccessible(lblFreeSpace, lblFreeSpace->text());
}

void TfrmOptions::PicSizeChange(int p) {
  const QSize s = PreviewSize(p);
  imgPreview->setPixmap(preview_.scaled(s / kPreviewShown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  lblPicPercent->setText(Q(AreaPercentText(p)));
  SetAccessible(lblPicPercent, lblPicPercent->text());
}

void TfrmOptions::StartCalcTimer() {
  if (!timCalc->isActive()) timCalc->start();
}

void TfrmOptions::CalcTimerTick() {
  timCalc->stop();
  QSize screen;
  if (services_.ScreenSize)
    screen = services_.ScreenSize();
  else if (QScreen* s = QGuiApplication::primaryScreen())
    screen = s->size() * s->devicePixelRatio();
  auto e = EstimateScreenshots(tbPicSize->value(), screen.width(), screen.height(), spnHDSize->value(),
                               spnFrequency->value());
  lblEstimate->SetCaption(Q(KeepHoursText(e.Hours)));
  SetAccessible(lblEstimate, lblEstimate->PureText());
}

void TfrmOptions::LayoutFrequencyRow() {
  if (auto* row = tsScreenShots->findChild<QHBoxLayout*>(QStringLiteral("layFrequency"))) row->setSpacing(6);
}

// ---------------------------------------------------------------- application rules

void TfrmOptions::UpdateAppButtons() {
  const bool on = chbAppInternetControl->isChecked();
  const bool rows = memAppsToControl->rowCount() > 0;
  grdApps->setEnabled(on);
  btnAppAdd->setEnabled(on);
  btnAppEdit->setEnabled(on && rows);
  btnAppDelete->setEnabled(on && rows);
}

void TfrmOptions::AppAdd() {
  TAppRule r;
  const bool ok = services_.AskAppRule ? services_.AskAppRule(this, r) : TfrmAppControlDlg::Execute(this, r);
  lists_.AppsChanged = true;
  if (ok) {
    memAppsToControl->Append(r);
    grdApps->selectRow(memAppsToControl->rowCount() - 1);
  }
  UpdateAppButtons();
}

void TfrmOptions::AppEdit() {
  const int row = grdApps->currentIndex().isValid() ? grdApps->currentIndex().row() : 0;
  if (row >= memAppsToControl->rowCount()) return;
  TAppRule r = lists_.Apps[static_cast<size_t>(row)];
  const bool ok = services_.AskAppRule ? services_.AskAppRule(this, r) : TfrmAppControlDlg::Execute(this, r);
  lists_.AppsChanged = true;
  if (ok) memAppsToControl->Replace(row, r);
}

void TfrmOptions::AppDelete() {
  const int row = grdApps->currentIndex().isValid() ? grdApps->currentIndex().row() : 0;
  if (row >= memAppsToControl->rowCount()) return;
  memAppsToControl->Remove(row);
  lists_.AppsChanged = true;
  UpdateAppButtons();
}

// ---------------------------------------------------------------- OK

void TfrmOptions::btnOkClick() {
  StoreControls();
  TOptionsSaveEnv env{dm_.Settings(), dm_.Credentials(), dm_.Sender(), ksui::messageSink(), services_.EnginePath,
                      services_.Now ? services_.Now() : std::chrono::system_clock::now()};
  try {
    SaveOptions(lists_, env);
  } catch (const std::exception& e) {
    // Nothing the parent entered is lost: the dialog stays open with it.
    ksui::messageSink().error(QString::fromStdString(e.what()));
    return;
  }
  accept();
}

} // namespace ks::console

namespace ks::console {

bool ShowOptionsDialog(TdmMain& dm, QWidget* parent, const QString& page, TOptionsServices services) {
  TfrmOptions f(dm, std::move(services), parent);
  if (!f.PrepareShow()) return false;
  if (!page.isEmpty()) f.SelectPage(page);
  return f.exec() == QDialog::Accepted;
}

bool AddUserSiteDialog(TdmMain& dm, QWidget* parent, const QString& url, int list, TOptionsServices services) {
  TfrmOptions f(dm, std::move(services), parent);
  if (!f.PrepareShow()) return false;
  f.SelectPage(QStringLiteral("tsUserPages"));
  f.AddAddress(list == 1 ? 1 : 0, url);
  return f.exec() == QDialog::Accepted;
}

} // namespace ks::console
