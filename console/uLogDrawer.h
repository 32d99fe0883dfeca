// The drawings of a child's day on the "czas w Internecie" page: the day and
// week summaries (time online, share of the limit, number of sites) drawn by
// TLogDrawer, and the five-minute activity strip drawn by TGraphOfActiveClass;
// with the paint boxes that show them. Each drawing also says in words what it
// shows (the boxes' accessible descriptions).
#pragma once

#include "Common/uLogList.h"

#include <QFont>
#include <QList>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

namespace ks::console {

// Time online m, limit L (-1 when there is none) and pages s of a summary.
struct TSummaryValues {
  int Minutes = 0;
  int Limit = -1;
  int Pages = 0;
};

// "N strona", "N strony" (2, 3, 4) or "N stron".
QString SitesText(int pages);
// The share of the limit in percent, rounded; 0 when the limit is not positive.
int LimitPercent(int minutes, int limit);
// What a summary shows, e.g. "1h 30min, 50%, 12 stron", or "Brak Aktywności".
QString DescribeSummary(const TSummaryValues& v);

class TLogDrawer {
public:
  // `pictures`: the 52x41 list; picture 0 goes beside the time, 1 beside the sites.
  explicit TLogDrawer(QList<QPixmap> pictures);

  // The day of `date` from the child's week log: its Minutes, its weekday's
  // DailyLimit (or -1) and its Pages. Draws into `clip`; gives the description.
  QString DrawDay(const TUserLog& log, QPainter& canvas, const QRect& clip, int date);
  // The week: the summary entry's Minutes and Pages and the WeeklyLimit (or -1).
  QString DrawWeek(const TUserLog& log, QPainter& canvas, const QRect& clip, int date);

  static TSummaryValues DayValues(const TUserLog& log, int date);
  static TSummaryValues WeekValues(const TUserLog& log);
  // The summary drawing in the rectangle `r`.
  QString DrawSummary(QPainter& p, const QRect& r, const TSummaryValues& v) const;

  // The copy of the week log and the weekday of the last drawing.
  const TUserLog& Log() const { return log_; }
  int WeekDay() const { return weekday_; }

private:
  QList<QPixmap> pictures_;
  TUserLog log_;
  int weekday_ = 1;
  QRect dayClip_, weekClip_;
};

// The activity strip of one day: 288 columns of two pixels, yellow for a
// five-minute slot online and grey otherwise, with the hours 1..24 below.
class TGraphOfActiveClass {
public:
  explicit TGraphOfActiveClass(QWidget* paintBox = nullptr) : paintBox_(paintBox) {}
  // Draws `activity` into the paint box's painter (its size and font).
  void DrawActivity(QPainter& p, const std::string& activity, int mode = 0) const;
  // The same drawing for a box of `size` in `font`; nothing for an empty string.
  static void Draw(QPainter& p, const QSize& size, const QFont& font, const std::string& activity, int mode = 0);
  // The box height less 1.2 times the height of "Hg", rounded.
  static int StripHeight(int boxHeight, const QFont& font);
  // What the strip shows, e.g. "Aktywność: 1h 0min".
  static QString Describe(const std::string& activity);

private:
  QWidget* paintBox_;
};

// A paint box with the day or the week summary; draws nothing until it has a log.
class TSummaryBox : public QWidget {
public:
  enum TKind { Day, Week };
  TSummaryBox(TLogDrawer& drawer, TKind kind, QWidget* parent = nullptr);
  void SetLog(const TUserLog& log, int date);
  void ClearLog();

protected:
  void paintEvent(QPaintEvent* e) override;

private:
  TLogDrawer& drawer_;
  TKind kind_;
  std::optional<TUserLog> log_;
  int date_ = 0;
};

// The strip's 616-pixel paint box in a scroll area with its own horizontal bar.
class TfraActivityGraph : public QScrollArea {
public:
  explicit TfraActivityGraph(QWidget* parent = nullptr);
  void SetActivity(const std::string& activity);
  const std::string& Activity() const { return activity_; }
  QWidget* pbActivity = nullptr;

private:
  class TPaintBox;
  std::string activity_;
};

} // namespace ks::console
