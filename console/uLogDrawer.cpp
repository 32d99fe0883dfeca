/*
 * Draws the day and week summaries and the activity strip, and builds the text each drawing gives
 * to its box's accessible description. TLogDrawer keeps its own copy of the week log and the
 * weekday and clip rectangle of the last DrawDay or DrawWeek, then draws through DrawSummary.
 * TSummaryBox keeps an optional copy of the log and the date, sets its description from the same
 * values DayValues or WeekValues give the drawer, and paints through the shared drawer.
 * TfraActivityGraph stores the activity string, and its inner paint box reads that string back at
 * every paint.
 */
#include "console/uLogDrawer.h"

#include "Common/TimeUtilities.h"
#include "console/uDrawUtils.h"

#include <QFontMetrics>
#include <QPaintEvent>

#include <algorithm>
#include <cmath>

namespace ks::console {

namespace {

const QColor kGray(128, 128, 128);
const QColor kActive(240, 240, 80);
const QColor kIdle(110, 110, 110);
constexpr int kStripWidth = 616;

// Minutes become seconds in 64-bit arithmetic before DurationText formats them.
QString Duration(int minutes) { return QString::fromStdString(DurationText(int64_t{minutes} * 60, 2)); }

} // namespace

QString SitesText(int pages) {
  // 1 gives "strona" and 2 to 4 give "strony"; any other count, 0 and 5 upwards included, gives
  // "stron", e.g. 12 gives "12 stron".
  const char* word = pages == 1 ? " strona" : (pages >= 2 && pages <= 4) ? " strony" : " stron";
  return QString::number(pages) + QLatin1String(word);
}

int LimitPercent(int minutes, int limit) {
  if (limit <= 0) return 0;
  // Rounds to the nearest integer, e.g. 90 minutes of a 120-minute limit gives 75; a limit of -1
  // (none) or 0 gives 0.
  return static_cast<int>(std::nearbyint(minutes * 100.0 / limit));
}

QString DescribeSummary(const TSummaryValues& v) {
  // Zero minutes gives the no-activity text whatever the page count.
  if (v.Minutes == 0) return QStringLiteral("Brak Aktywności");
  QString s = Duration(v.Minutes);
  const int p = LimitPercent(v.Minutes, v.Limit);
  // The percent is left out when it rounds to 0 or there is no limit, and it is capped in the
  // text, e.g. 150 of 100 minutes shows "100%".
  if (p > 0) s += QStringLiteral(", %1%").arg(std::min(p, 100));
  return s + QStringLiteral(", ") + SitesText(v.Pages);
}

// ---------------------------------------------------------------- summaries

TLogDrawer::TLogDrawer(QList<QPixmap> pictures) : pictures_(std::move(pictures)) {}

// Items is indexed by the weekday of `date`; a limit is given only when the log has a user with
// the time limit enabled.
TSummaryValues TLogDrawer::DayValues(const TUserLog& log, int date) {
  const int wd = Weekday(date);
  const TLogItem& item = log.Items[static_cast<size_t>(wd)];
  TSummaryValues v;
  v.Minutes = item.Minutes;
  v.Pages = item.Pages;
  v.Limit = log.User && log.User->TimeLimitEnabled() ? log.User->DailyLimit(wd) : -1;
  return v;
}

TSummaryValues TLogDrawer::WeekValues(const TUserLog& log) {
  TSummaryValues v;
  // Item 0 serves as the week's summary entry.
  v.Minutes = log.Items[0].Minutes;
  v.Pages = log.Items[0].Pages;
  v.Limit = log.User && log.User->TimeLimitEnabled() ? log.User->WeeklyLimit() : -1;
  return v;
}

QString TLogDrawer::DrawDay(const TUserLog& log, QPainter& canvas, const QRect& clip, int date) {
  // Draws from the stored copy, which Log() and WeekDay() later return.
  log_.Assign(log);
  weekday_ = Weekday(date);
  dayClip_ = clip;
  return DrawSummary(canvas, clip, DayValues(log_, date));
}

QString TLogDrawer::DrawWeek(const TUserLog& log, QPainter& canvas, const QRect& clip, int date) {
  log_.Assign(log);
  weekday_ = Weekday(date);
  weekClip_ = clip;
  return DrawSummary(canvas, clip, WeekValues(log_));
}

// The painter is saved here and restored on both return paths, so font and pen changes never leak
// to the caller.
QString TLogDrawer::DrawSummary(QPainter& p, const QRect& r, const TSummaryValues& v) const {
  p.save();
  const QString description = DescribeSummary(v);
  p.setFont(ArialFont(16, true));
  const int th = p.fontMetrics().height();
  if (v.Minutes == 0) {
    p.setPen(kGray);
    // Centres the two lines as a block, e.g. a 100-pixel box with 20-pixel lines starts at top +
    // 30.
    const int top = r.top() + (r.height() - 2 * th) / 2;
    DrawTextHCentered(p, r, top, QStringLiteral("Brak"));
    DrawTextHCentered(p, r, top + th, QStringLiteral("Aktywności"));
    p.restore();
    return description;
  }
  // QList::value gives an empty pixmap when a picture is missing; the second picture sits below
  // the first, its height plus 6 pixels down.
  const QPixmap pic0 = pictures_.value(0), pic1 = pictures_.value(1);
  const QRect r0 = DrawTransparentPicture(p, r.left() + 3, r.top() + 3, pic0);
  const QRect r1 = DrawTransparentPicture(p, r.left() + 3, r.top() + pic0.height() + 6, pic1);

  p.setPen(Qt::black);
  // The time's text rectangle is kept because the gauge is placed against it.
  const QRect text = DrawTextVCentered(p, QRect(r0.right() + 1, r0.top(), r.width(), r0.height()), 3, Duration(v.Minutes));
  if (v.Limit > 0) {
    const int percent = LimitPercent(v.Minutes, v.Limit);
    if (percent > 0) {
      // The gauge is as wide as "100%" plus 2 pixels, 68% of the text's height and starts 23%
      // down, e.g. a 25-pixel text gives a 17-pixel gauge 6 pixels below its top.
      const QSize w = MeasureText(QStringLiteral("100%"), QStringLiteral("Arial"), 6);
      const int height = static_cast<int>(std::nearbyint(0.68 * text.height()));
      const int top = text.top() + static_cast<int>(std::nearbyint(0.23 * text.height()));
      const QRect gauge(text.right() + 1 + 3, top, w.width() + 2, height);
      // Fill is capped at 100; the colour switches to red only above 100%.
      DrawPercentGauge(p, gauge, std::min(percent, 100), BgrColor(percent <= 100 ? clNavyBgr : clRedBgr));
    }
  }
  DrawTextVCentered(p, QRect(r1.right() + 1, r1.top(), r.width(), r1.height()), 6, SitesText(v.Pages));
  p.restore();
  return description;
}

// ---------------------------------------------------------------- activity strip

int TGraphOfActiveClass::StripHeight(int boxHeight, const QFont& font) {
  // E.g. a 40-pixel box with a 15-pixel font height leaves 40 - 18 = 22 pixels for the strip.
  return boxHeight - static_cast<int>(std::nearbyint(1.2 * QFontMetrics(font).height()));
}

void TGraphOfActiveClass::DrawActivity(QPainter& p, const std::string& activity, int mode) const {
  // A graph made without a paint box draws nothing.
  if (!paintBox_) return;
  Draw(p, paintBox_->size(), paintBox_->font(), activity, mode);
}

void TGraphOfActiveClass::Draw(QPainter& p, const QSize& size, const QFont& font, const std::string& activity,
                               int mode) {
  (void)mode; // the console draws mode 0 only
  if (activity.empty()) return;
  p.save();
  p.setFont(font);
  const int strip = StripHeight(size.height(), font);
  const QFontMetrics fm = p.fontMetrics();
  for (size_t k = 0; k < activity.size(); ++k) {
    const int i = static_cast<int>(k);
    // Character k fills the 2-pixel column at x = 2k + 1; any character other than '1' counts as
    // idle.
    p.fillRect(QRect(2 * i + 1, 0, 2, strip), activity[k] == '1' ? kActive : kIdle);
    // Only every twelfth column gets a tick and an hour label.
    if ((i + 1) % 12 != 0) continue;
    // E.g. k = 11 gives hour 1 and k = 287 gives 24; a longer string starts again at 1.
    int hour = (i + 1) / 12;
    if (hour > 24) hour -= 24;
    p.fillRect(QRect(2 * i + 1, strip + 3, 1, 2), Qt::black);
    const QString label = QString::number(hour);
    p.setPen(Qt::black);
    // The label is centred on x = 2i, with its baseline one ascent below the tick's top.
    p.drawText(2 * i - fm.horizontalAdvance(label) / 2, strip + 3 + fm.ascent(), label);
  }
  p.restore();
}

QString TGraphOfActiveClass::Describe(const std::string& activity) {
  // Each '1' is five minutes, e.g. twelve of them give one hour.
  const auto online = std::count(activity.begin(), activity.end(), '1');
  return QStringLiteral("Aktywność: ") + Duration(static_cast<int>(online) * 5);
}

// ---------------------------------------------------------------- paint boxes

TSummaryBox::TSummaryBox(TLogDrawer& drawer, TKind kind, QWidget* parent)
    : QWidget(parent), drawer_(drawer), kind_(kind) {
  setObjectName(kind == Day ? QStringLiteral("pbDay") : QStringLiteral("pbWeek"));
  setAccessibleName(kind == Day ? QStringLiteral("aktywność dzienna") : QStringLiteral("aktywność tygodniowa"));
}

void TSummaryBox::SetLog(const TUserLog& log, int date) {
  // The description comes from the same values the paint will draw from this copy.
  log_ = log;
  date_ = date;
  setAccessibleDescription(
      DescribeSummary(kind_ == Day ? TLogDrawer::DayValues(log, date) : TLogDrawer::WeekValues(log)));
  update();
}

void TSummaryBox::ClearLog() {
  // Without a log paintEvent returns at once, so the box shows only its background.
  log_.reset();
  setAccessibleDescription({});
  update();
}

void TSummaryBox::paintEvent(QPaintEvent*) {
  if (!log_) return;
  QPainter p(this);
  if (kind_ == Day)
    drawer_.DrawDay(*log_, p, rect(), date_);
  else
    drawer_.DrawWeek(*log_, p, rect(), date_);
}

class TfraActivityGraph::TPaintBox : public QWidget {
public:
  // The graph is bound to this widget, so DrawActivity uses this box's size and font.
  TPaintBox(TfraActivityGraph& owner, QWidget* parent) : QWidget(parent), owner_(owner), graph_(this) {}

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The string is read at paint time, so SetActivity only has to call update.
    graph_.DrawActivity(p, owner_.Activity());
  }

private:
  TfraActivityGraph& owner_;
  TGraphOfActiveClass graph_;
};

TfraActivityGraph::TfraActivityGraph(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("sbActivity"));
  setAccessibleName(QStringLiteral("Wykres aktywności dziecka w Internecie:"));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Resizable with a fixed width: the box follows the viewport's height while its width stays,
  // which the horizontal bar scrolls.
  setWidgetResizable(true);
  pbActivity = new TPaintBox(*this, this);
  pbActivity->setObjectName(QStringLiteral("pbActivity"));
  pbActivity->setAccessibleName(accessibleName());
  pbActivity->setFixedWidth(kStripWidth);
  setWidget(pbActivity);
}

void TfraActivityGraph::SetActivity(const std::string& activity) {
  activity_ = activity;
  // An empty activity clears the description instead of describing zero time.
  pbActivity->setAccessibleDescription(activity.empty() ? QString() : TGraphOfActiveClass::Describe(activity));
  pbActivity->update();
}

} // namespace ks::console
