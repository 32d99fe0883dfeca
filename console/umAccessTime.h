// A child's time limits: off or on, a weekly limit chosen from a list, a daily
// limit per weekday typed as hh:mm, and the allowed half hours of the week on
// the weekly grid. Loaded from and saved to the user's time block.
#pragma once

#include "Common/uUser.h"
#include "console/bwWeeklyTimeGrid.h"
#include "console/ufStdDlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <array>

namespace ks::console {

struct TTimeDescRec {
  const char* Text;
  int32_t Minutes;
};
// The 33 weekly limits offered, from "1 godzinę" (60) to "80 godzin" (4800).
const std::array<TTimeDescRec, 33>& WeeklyLimitChoices();

class TfraAccessTime : public T_fraStdFrame {
public:
  // `roundMonday` off: the Monday field keeps its minutes when it is left (the
  // restrictions dialog); the wizard rounds all seven.
  explicit TfraAccessTime(QWidget* parent = nullptr, bool roundMonday = true);

  QRadioButton* rbNoLimit = nullptr; // "Nie ograniczaj czasu spędzonego w Internecie"
  QRadioButton* rbLimit = nullptr;   // "Ograniczaj czas spędzony w Internecie"
  QWidget* pnlSettings = nullptr;    // shown only while limits are on
  QComboBox* cbWeeklyLimit = nullptr;
  std::array<QLineEdit*, 7> spnDayTime{}; // spnDayTime1 (Monday) .. spnDayTime7
  TbwWeeklyTimeGrid* bwGrid = nullptr;
  QPushButton* btnAllowed = nullptr;   // " dozwolony"
  QPushButton* btnForbidden = nullptr; // " zabroniony"
  QLabel* lblHover = nullptr;

  void Load(const TTimeLimits& block);
  // Writes the controls into `block`; with no weekly choice the stored weekly limit stays.
  void Save(TTimeLimits& block) const;
  void Load(const TKsUser& user) { Load(user.GetTimeLimits()); }
  void Save(TKsUser& user) const;

  // Minutes of the daily field of weekday 1..7 (found by its object name).
  int32_t ReadDailyField(int day) const;
  // Rewrites the field rounded down to 5 minutes.
  void RoundDailyField(int day);
  void RoundAllDailyFields();
  bool RoundMonday() const { return roundMonday_; }

  // "hh:mm" (hours and minutes read apart, unreadable parts 0) in minutes, at most
  // 23:59, except "24:00" (a whole day), which is 1440.
  static int32_t ReadDailyText(const QString& text);
  // Minutes 0..1440 as "hh:mm"; parts of more than two digits raise an error.
  static QString FormatDaily(int32_t minutes);
  // Two digits with a leading zero; EKsError above 99.
  static QString IntToStr0b(int n);

protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  QLineEdit* DailyField(int day) const;
  void UpdatePanel();
  bool roundMonday_;
};

} // namespace ks::console
