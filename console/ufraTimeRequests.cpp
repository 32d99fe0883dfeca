/*
 * Shows a child's open time requests in a table and sends grant or refuse answers through a
 * TTimeRequestList. SetChild picks the child and day, and Reload refills the rows and selects the
 * first one. SelectionChanged enables the buttons and copies the asked minutes into the spin box.
 * Done shows the answer text and reloads. AttachTimeRequests adds the page to the child tabs,
 * reloads it on each day selection, and redraws the tab icons with a badge counting the open
 * requests.
 */
#include "console/ufraTimeRequests.h"

#include "Common/uKsLogs.h"
#include "console/udMain.h"
#include "console/umChildInfoTabs.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QTabBar>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace ks::console {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

QPixmap WithRequestBadge(const QPixmap& picture, int count) {
  // Zero or negative counts, or a null picture, give the picture back untouched; otherwise the
  // badge is drawn on a copy.
  if (count <= 0 || picture.isNull()) return picture;
  QPixmap out = picture;
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  // The badge diameter is a third of the smaller side, but at least 14 pixels: a 52x52 picture
  // gives 52 / 3 = 17.
  const int d = std::max(14, std::min(out.width(), out.height()) / 3);
  // Top right corner, inset by one pixel from the top and right edges.
  const QRect r(out.width() - d - 1, 1, d, d);
  p.setPen(QPen(Qt::white, 1.5));
  p.setBrush(QColor(220, 0, 0));
  p.drawEllipse(r);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(d * 2 / 3);
  p.setFont(f);
  p.setPen(Qt::white);
  // Counts above 9 show as "9+" so the text fits inside the circle.
  p.drawText(r, Qt::AlignCenter, count > 9 ? QStringLiteral("9+") : QString::number(count));
  return out;
}

TfraTimeRequests::TfraTimeRequests(TCommandSender& sender, QWidget* parent) : QWidget(parent), list_(sender) {
  setObjectName(QStringLiteral("fraTimeRequests"));
  auto* lay = new QVBoxLayout(this);
  lblCaption = new QLabel(q(kTimeRequestsCaption), this);
  lblCaption->setObjectName(QStringLiteral("lblCaption"));
  QFont bold = lblCaption->font();
  bold.setBold(true);
  lblCaption->setFont(bold);
  lay->addWidget(lblCaption);
  lvRequests = new QTableWidget(0, 3, this);
  lvRequests->setObjectName(QStringLiteral("lvRequests"));
  lvRequests->setAccessibleName(q(kTimeRequestsCaption));
  lvRequests->setHorizontalHeaderLabels({QStringLiteral("Godzina"), QStringLiteral("Minut"), QStringLiteral("Wiadomość")});
  lvRequests->horizontalHeader()->setStretchLastSection(true);
  lvRequests->verticalHeader()->setVisible(false);
  lvRequests->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvRequests->setSelectionMode(QAbstractItemView::SingleSelection);
  lvRequests->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lay->addWidget(lvRequests);
  auto* row = new QHBoxLayout;
  auto* lblMinutes = new QLabel(QStringLiteral("Minut:"), this);
  row->addWidget(lblMinutes);
  edtMinutes = new QSpinBox(this);
  edtMinutes->setObjectName(QStringLiteral("edtMinutes"));
  edtMinutes->setAccessibleName(QStringLiteral("Minut"));
  edtMinutes->setRange(1, kGrantMinutesMax);
  edtMinutes->setValue(30);
  lblMinutes->setBuddy(edtMinutes);
  row->addWidget(edtMinutes);
  row->addStretch();
  btnGrant = new QPushButton(q(kGrantCaption), this);
  btnGrant->setObjectName(QStringLiteral("btnGrant"));
  btnGrant->setAccessibleName(q(kGrantCaption));
  btnRefuse = new QPushButton(q(kRefuseCaption), this);
  btnRefuse->setObjectName(QStringLiteral("btnRefuse"));
  btnRefuse->setAccessibleName(q(kRefuseCaption));
  row->addWidget(btnGrant);
  row->addWidget(btnRefuse);
  lay->addLayout(row);
  lblResult = new QLabel(this);
  lblResult->setObjectName(QStringLiteral("lblResult"));
  lblResult->setTextFormat(Qt::PlainText);
  lay->addWidget(lblResult);
  // The signals are wired before the first SelectionChanged call, which leaves both buttons
  // disabled while the table is still empty.
  connect(lvRequests, &QTableWidget::itemSelectionChanged, this, [this] { SelectionChanged(); });
  connect(btnGrant, &QPushButton::clicked, this, [this] { btnGrantClick(); });
  connect(btnRefuse, &QPushButton::clicked, this, [this] { btnRefuseClick(); });
  SelectionChanged();
}

void TfraTimeRequests::SetChild(int32_t childId, int today) {
  // today_ is stored first because Reload loads the list again with it.
  today_ = today;
  list_.Load(childId, today);
  lblResult->clear();
  Reload();
}

void TfraTimeRequests::Reload() {
  list_.Load(list_.ChildId(), today_);
  // Rows are rebuilt from scratch on each reload, so an answered request disappears once the list
  // stops returning it.
  lvRequests->setRowCount(0);
  for (const TTimeRequest& r : list_.Rows()) {
    const int n = lvRequests->rowCount();
    lvRequests->insertRow(n);
    // Items hold plain text: a child's message never becomes markup.
    auto* asked = new QTableWidgetItem(q(TimeText(r.Asked - static_cast<int64_t>(r.Asked)).substr(0, 5)));
    // The request id travels on the first column's item under Qt::UserRole, where SelectedId reads
    // it back.
    asked->setData(Qt::UserRole, r.Id);
    lvRequests->setItem(n, 0, asked);
    lvRequests->setItem(n, 1, new QTableWidgetItem(QString::number(r.Minutes)));
    lvRequests->setItem(n, 2, new QTableWidgetItem(q(r.Message)));
  }
  // The explicit SelectionChanged call also covers an empty table, where no row gets selected.
  if (lvRequests->rowCount() > 0) lvRequests->selectRow(0);
  SelectionChanged();
}

int32_t TfraTimeRequests::SelectedId() const {
  const int row = lvRequests->currentRow();
  // Returns 0 when no row is current or the current row is not selected; callers take 0 as
  // "nothing to answer".
  if (row < 0 || !lvRequests->item(row, 0) || !lvRequests->item(row, 0)->isSelected()) return 0;
  return lvRequests->item(row, 0)->data(Qt::UserRole).toInt();
}

void TfraTimeRequests::SelectionChanged() {
  const int32_t id = SelectedId();
  btnGrant->setEnabled(id != 0);
  btnRefuse->setEnabled(id != 0);
  // The default grant is the amount the child asked for, kept within the spin box range
  // 1..kGrantMinutesMax; a request for 0 minutes shows 1.
  for (const TTimeRequest& r : list_.Rows())
    if (r.Id == id) edtMinutes->setValue(std::clamp(r.Minutes, 1, kGrantMinutesMax));
}

void TfraTimeRequests::btnGrantClick() {
  // The if ignores clicks while no request is selected.
  if (int32_t id = SelectedId()) Done(list_.Grant(id, edtMinutes->value()));
}

void TfraTimeRequests::btnRefuseClick() {
  if (int32_t id = SelectedId()) Done(list_.Refuse(id));
}

void TfraTimeRequests::Done(int32_t result) {
  lblResult->setText(q(AnswerResultText(result)));
  Reload();
  // The table reloads after every result, but OnAnswered runs only when the answer reports arDone.
  if (result == tcmd::arDone && OnAnswered) OnAnswered();
}

TfraTimeRequests* AttachTimeRequests(TfraChildInfoTabs& tabs, TdmMain& dm) {
  auto* fra = new TfraTimeRequests(dm.Sender());
  tabs.AddDayPage(fra, q(kTimeRequestsCaption));
  TfraChildInfoTabs* t = &tabs;
  TdmMain* d = &dm;
  // The children's pictures on the tabs, with the number of their open requests.
  auto badges = [t, d] {
    // Counts are rebuilt from the request file on every call, for today's date as the tabs see it.
    const auto counts = OpenRequestCounts(TKsRequestFile().LoadAll(), t->Today());
    const auto& pics = d->ilChildren.Images;
    const auto& logs = t->LogList().Logs;
    // Tab i shows the child of log i. Both bounds are checked, so the loop never indexes past the
    // logs or the tabs.
    for (size_t i = 0; i < logs.size() && static_cast<int>(i) < t->tcChildren->count(); ++i) {
      const int pic = logs[i].User->GetImageIndex();
      // A child without a valid picture index keeps its current icon.
      if (pic < 0 || pic >= pics.size()) continue;
      auto it = counts.find(logs[i].User->GetId());
      t->tcChildren->setTabIcon(static_cast<int>(i), QIcon(WithRequestBadge(pics[pic], it == counts.end() ? 0 : it->second)));
    }
  };
  // Every day selection reloads the page for that child and redraws all the badges.
  tabs.DayListeners.push_back([fra, t, badges](const TKsUser& child, int) {
    fra->SetChild(child.GetId(), t->Today());
    badges();
  });
  // After an answer only the badges are redrawn; Done has already reloaded the page.
  fra->OnAnswered = badges;
  return fra;
}

} // namespace ks::console
