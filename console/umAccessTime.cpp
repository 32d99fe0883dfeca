/*
 * Edits a user's time-limit block: an on/off switch, a weekly limit chosen from a fixed table,
 * seven daily limits typed as hh:mm, and the weekly grid of allowed slots. Load reads the raw
 * block bytes into the controls, and Save writes them back at fixed offsets as 32-bit
 * little-endian integers and slot bytes. The daily fields are found by object name and rounded
 * down to 5 minutes when the focus leaves them, subject to roundMonday_.
 */
#include "console/umAccessTime.h"

#include "Common/KsError.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace ks::console {

namespace {

// The time block's fields, offsets relative to the block.
constexpr size_t kWeeklyOff = 4, kDaysOff = 8, kDaySize = 52, kSlotsInDay = 4;

// Reads four bytes at off as a little-endian 32-bit integer, shifting in from the highest byte
// down: bytes 0x10, 0, 0, 0 give 16.
int32_t IntAt(const TTimeLimits& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[off + size_t(i)];
  return static_cast<int32_t>(v);
}

void PutInt(TTimeLimits& b, size_t off, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  // The inverse of IntAt: the lowest byte is written first.
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Day 1 starts at offset 8, and each day takes 52 bytes: a 4-byte daily limit followed by its slot
// bytes. Day 3 therefore starts at 8 + 52 * 2 = 112.
size_t DayOff(int day) { return kDaysOff + kDaySize * size_t(day - 1); }

QIcon Swatch(const QColor& c) {
  QPixmap p(12, 12);
  p.fill(c);
  // A 12x12 colour fill with an outline, used as the icon of a paint button.
  QPainter(&p).drawRect(0, 0, 11, 11);
  return QIcon(p);
}

} // namespace

const std::array<TTimeDescRec, 33>& WeeklyLimitChoices() {
  // The table is built once, on first use.
  static const std::array<TTimeDescRec, 33> table = [] {
    std::array<TTimeDescRec, 33> t{};
    static const char* const texts[] = {
        "1 godzinę", "1.5 godziny", "2 godziny", "3 godziny", "4 godziny", "5 godzin", "6 godzin",
        "7 godzin", "8 godzin", "9 godzin", "10 godzin", "11 godzin", "12 godzin", "13 godzin",
        "14 godzin", "15 godzin", "16 godzin", "17 godzin", "18 godzin", "19 godzin", "20 godzin",
        "25 godzin", "30 godzin", "35 godzin", "40 godzin", "45 godzin", "50 godzin", "55 godzin",
        "60 godzin", "65 godzin", "70 godzin", "75 godzin", "80 godzin"};
    static const int32_t first[] = {60, 90, 120, 180, 240, 300};
    for (size_t i = 0; i < t.size(); ++i) {
      // Minutes for entry i. The first six come from the table (60..300), entries 6..20 are i
      // hours, and later entries step by 5 hours: i = 21 gives (20 + 5) * 60 = 1500, and i = 32
      // gives 80 * 60 = 4800.
      int32_t m = i < 6 ? first[i] : i <= 20 ? int32_t(i) * 60 : int32_t(20 + (i - 20) * 5) * 60;
      t[i] = {texts[i], m};
    }
    return t;
  }();
  return table;
}

TfraAccessTime::TfraAccessTime(QWidget* parent, bool roundMonday) : T_fraStdFrame(parent), roundMonday_(roundMonday) {
  setObjectName(QStringLiteral("fraAccessTime"));
  rbNoLimit = new QRadioButton(QStringLiteral("Nie ograniczaj czasu spędzonego w Internecie"), this);
  rbNoLimit->setObjectName(QStringLiteral("rbNoLimit"));
  rbLimit = new QRadioButton(QStringLiteral("Ograniczaj czas spędzony w Internecie"), this);
  rbLimit->setObjectName(QStringLiteral("rbLimit"));
  auto* switches = new QButtonGroup(this);
  switches->addButton(rbNoLimit);
  switches->addButton(rbLimit);
  SetAccessible(rbNoLimit, rbNoLimit->text());
  SetAccessible(rbLimit, rbLimit->text());

  pnlSettings = new QWidget(this);
  pnlSettings->setObjectName(QStringLiteral("pnlSettings"));

  auto* lblWeekly = new QLabel(QStringLiteral("Nie więcej niż"), pnlSettings);
  cbWeeklyLimit = new QComboBox(pnlSettings);
  cbWeeklyLimit->setObjectName(QStringLiteral("cbWeeklyLimit"));
  for (const auto& c : WeeklyLimitChoices()) cbWeeklyLimit->addItem(QString::fromUtf8(c.Text), c.Minutes);
  cbWeeklyLimit->setMaxVisibleItems(12);
  SetAccessible(cbWeeklyLimit, QStringLiteral("Tygodniowy limit czasu"));
  lblWeekly->setBuddy(cbWeeklyLimit);
  auto* lblWeekly2 = new QLabel(QStringLiteral("tygodniowo."), pnlSettings);

  auto* lblHours = new QLabel(QStringLiteral("Godziny dostępu do Internetu:"), pnlSettings);
  auto* lblDaily = new QLabel(QStringLiteral("dzienny limit godzinowy"), pnlSettings);
  lblDaily->setWordWrap(true);
  lblDaily->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);

  bwGrid = new TbwWeeklyTimeGrid(pnlSettings);
  bwGrid->SetDefaultState(QColor(255, 255, 0));
  bwGrid->SetRowHeight(24);
  bwGrid->SetAutoSize(false);
  // The size is fixed to the grid's natural extent because the daily fields are placed at absolute
  // positions beside its rows.
  bwGrid->setFixedSize(bwGrid->AutoSizeExtent());
  {
    QFont f = font();
    f.setPixelSize(11);
    bwGrid->setFont(f);
  }

  // The daily fields stand beside the grid rows of their days.
  const int gridLeft = 0, gridTop = 52;
  const int fieldsLeft = gridLeft + bwGrid->width() + 8;
  bwGrid->move(gridLeft, gridTop);
  lblHours->move(0, 30);
  // The caption spans from the top down to just above the first day row and is bottom-aligned, so
  // it sits over the fields.
  lblDaily->setGeometry(fieldsLeft - 14, 2, 90, gridTop + bwGrid->RowHeight() - 4);
  for (int d = 1; d <= 7; ++d) {
    auto* e = new QLineEdit(pnlSettings);
    e->setObjectName(QStringLiteral("spnDayTime%1").arg(d));
    e->setInputMask(QStringLiteral("99:99"));
    e->setText(QStringLiteral("00:00"));
    // Day d sits d row heights below the grid top, level with that day's grid row, with a
    // one-pixel margin above and below.
    e->setGeometry(fieldsLeft, gridTop + d * bwGrid->RowHeight() + 1, 56, bwGrid->RowHeight() - 2);
    SetAccessible(e, QStringLiteral("dzienny limit godzinowy: ") + TbwWeeklyTimeGrid::DayName(d));
    // The frame watches each field for focus-out so it can round the field in eventFilter.
    e->installEventFilter(this);
    spnDayTime[size_t(d - 1)] = e;
  }

  auto* weekly = new QHBoxLayout;
  weekly->setContentsMargins(0, 0, 0, 0);
  weekly->addWidget(lblWeekly);
  weekly->addWidget(cbWeeklyLimit);
  weekly->addWidget(lblWeekly2);
  auto* weeklyBox = new QWidget(pnlSettings);
  weeklyBox->setLayout(weekly);
  weeklyBox->move(0, 0);
  weeklyBox->adjustSize();

  const int below = gridTop + bwGrid->height() + 4;
  btnAllowed = new QPushButton(Swatch(TbwWeeklyTimeGrid::clAllowed), QStringLiteral(" dozwolony"), pnlSettings);
  btnAllowed->setObjectName(QStringLiteral("btnAllowed"));
  btnForbidden = new QPushButton(Swatch(TbwWeeklyTimeGrid::clForbidden), QStringLiteral(" zabroniony"), pnlSettings);
  btnForbidden->setObjectName(QStringLiteral("btnForbidden"));
  auto* paint = new QButtonGroup(this);
  for (auto* b : {btnAllowed, btnForbidden}) {
    b->setCheckable(true);
    b->setFixedSize(100, 24);
    SetAccessible(b, b->text().trimmed());
    paint->addButton(b);
  }
  // This runs before the toggle handler is connected, so it does not itself set the grid's paint
  // colour.
  btnForbidden->setChecked(true);
  btnAllowed->move(0, below);
  btnForbidden->move(104, below);
  lblHover = new QLabel(pnlSettings);
  lblHover->setObjectName(QStringLiteral("lblHover"));
  lblHover->setGeometry(216, below, 220, 24);
  bwGrid->OnHover = [this](const QString& t) { lblHover->setText(t); };
  connect(paint, &QButtonGroup::buttonToggled, this, [this](QAbstractButton*, bool) {
    bwGrid->SetPaintColor(btnAllowed->isChecked() ? TbwWeeklyTimeGrid::clAllowed : TbwWeeklyTimeGrid::clForbidden);
  });
  // The panel has no layout, so its size is fixed from the absolute positions used above.
  pnlSettings->setFixedSize(fieldsLeft + 60, below + 28);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(8, 8, 8, 8);
  lay->addWidget(rbNoLimit);
  lay->addWidget(rbLimit);
  lay->addSpacing(6);
  lay->addWidget(pnlSettings);
  lay->addStretch();
  connect(rbNoLimit, &QRadioButton::toggled, this, [this] { UpdatePanel(); });
  connect(rbLimit, &QRadioButton::toggled, this, [this] { UpdatePanel(); });
  // The panel starts hidden because limits start off.
  rbNoLimit->setChecked(true);
  UpdatePanel();
}

void TfraAccessTime::UpdatePanel() {
  // Hidden but keeping its place, so the dialog does not jump.
  QSizePolicy sp = pnlSettings->sizePolicy();
  sp.setRetainSizeWhenHidden(true);
  pnlSettings->setSizePolicy(sp);
  pnlSettings->setVisible(rbLimit->isChecked());
}

void TfraAccessTime::Load(const TTimeLimits& block) {
  (block[0] != 0 ? rbLimit : rbNoLimit)->setChecked(true);
  UpdatePanel();
  // A limit above every choice selects none (Save then keeps it).
  cbWeeklyLimit->setCurrentIndex(-1);
  // The loop picks the first choice at or above the stored limit: 100 minutes selects "2 godziny"
  // (120), and Save then writes 120.
  const int32_t weekly = IntAt(block, kWeeklyOff);
  const auto& choices = WeeklyLimitChoices();
  for (size_t i = 0; i < choices.size(); ++i)
    if (choices[i].Minutes >= weekly) {
      cbWeeklyLimit->setCurrentIndex(int(i));
      break;
    }
  for (int d = 1; d <= 7; ++d) {
    // The stored daily limit is clamped to 0..1440, so FormatDaily gets at most 24:00.
    int32_t daily = std::clamp<int32_t>(IntAt(block, DayOff(d)), 0, 1440);
    DailyField(d)->setText(FormatDaily(daily));
    // Slot byte 2 means allowed, and every other value paints as forbidden; Save writes such slots
    // back as 1.
    for (int s = 0; s < TbwWeeklyTimeGrid::kSlots; ++s)
      bwGrid->SetCell(s, d,
                      block[DayOff(d) + kSlotsInDay + size_t(s)] == 2 ? TbwWeeklyTimeGrid::clAllowed
                                                                       : TbwWeeklyTimeGrid::clForbidden);
  }
}

void TfraAccessTime::Save(TTimeLimits& block) const {
  // Save writes 1 or 0 here, while Load treats any nonzero byte as limits on.
  block[0] = rbLimit->isChecked() ? 1 : 0;
  // With no choice selected (a stored limit above 4800 minutes), the weekly bytes are left as they
  // were.
  if (cbWeeklyLimit->currentIndex() >= 0) PutInt(block, kWeeklyOff, cbWeeklyLimit->currentData().toInt());
  for (int d = 1; d <= 7; ++d) {
    PutInt(block, DayOff(d), ReadDailyField(d));
    for (int s = 0; s < TbwWeeklyTimeGrid::kSlots; ++s)
      block[DayOff(d) + kSlotsInDay + size_t(s)] = bwGrid->GetCell(s, d) == TbwWeeklyTimeGrid::clAllowed ? 2 : 1;
  }
}

void TfraAccessTime::Save(TKsUser& user) const {
  // Starts from the user's current block, so the bytes Save does not touch keep their values.
  TTimeLimits block = user.GetTimeLimits();
  Save(block);
  user.SetTimeLimits(block);
}

QLineEdit* TfraAccessTime::DailyField(int day) const {
  auto* e = pnlSettings->findChild<QLineEdit*>(QStringLiteral("spnDayTime%1").arg(day));
  // The daily fields must keep the names spnDayTime1..7; a field that is not found raises
  // EKsError.
  if (!e) throw EKsError("EKJZ2 Component name changed!");
  return e;
}

int32_t TfraAccessTime::ReadDailyField(int day) const { return ReadDailyText(DailyField(day)->text()); }

void TfraAccessTime::RoundDailyField(int day) {
  QLineEdit* e = DailyField(day);
  int32_t m = ReadDailyText(e->text());
  // Rounds down: 00:47 becomes 00:45, and 24:00 (1440) stays as it is.
  e->setText(FormatDaily(m - m % 5));
}

void TfraAccessTime::RoundAllDailyFields() {
  for (int d = 1; d <= 7; ++d) RoundDailyField(d);
}

int32_t TfraAccessTime::ReadDailyText(const QString& text) {
  QString t = text;
  // Blanks left by the input mask count as zeros, so "1 :3 " reads as 10:30, which is 630 minutes.
  t.replace(QLatin1Char(' '), QLatin1Char('0'));
  if (t.isEmpty()) t = QStringLiteral("0");
  // A whole day is shown as 24:00 and must read back as such.
  if (t == QLatin1String("24:00")) return 1440;
  bool ok = false;
  int h = t.mid(0, 2).toInt(&ok);
  if (!ok) h = 0;
  int m = t.mid(3, 2).toInt(&ok);
  if (!ok) m = 0;
  // Hours above 23 and minutes above 59 are capped: "30:75" gives 23 * 60 + 59 = 1439.
  return std::min(m, 59) + std::min(h, 23) * 60;
}

QString TfraAccessTime::IntToStr0b(int n) {
  if (n > 99) throw EKsError("U:Tekstowe F:IntToStr0b: Za duża cyfra: " + std::to_string(n));
  // Negative values print as 00.
  return QStringLiteral("%1").arg(std::max(n, 0), 2, 10, QLatin1Char('0'));
}

QString TfraAccessTime::FormatDaily(int32_t minutes) {
  // 1440 minutes gives "24:00", which ReadDailyText reads back as 1440.
  return IntToStr0b(minutes / 60) + QLatin1Char(':') + IntToStr0b(minutes % 60);
}

bool TfraAccessTime::eventFilter(QObject* watched, QEvent* e) {
  // When the focus leaves a daily field, the field is rounded, except Monday's while roundMonday_
  // is off. The event still passes on to the base filter.
  if (e->type() == QEvent::FocusOut)
    for (int d = 1; d <= 7; ++d)
      if (watched == spnDayTime[size_t(d - 1)] && (d != 1 || roundMonday_)) RoundDailyField(d);
  return T_fraStdFrame::eventFilter(watched, e);
}

} // namespace ks::console
