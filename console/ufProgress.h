// The progress window: an animation, a title and up to two gauges, made on the
// first "show" and freed by "hide". Long loops call these to keep the console
// painting.
#pragma once

#include "console/uConsoleLogic.h"

#include <QLabel>
#include <QMovie>
#include <QProgressBar>
#include <QWidget>

#include <functional>
#include <optional>

namespace ks::console {

class TfrmKestrinProgress : public QWidget {
public:
  TfrmKestrinProgress();

  QLabel* imgAnimation = nullptr;
  QLabel* lblTitle = nullptr;
  QProgressBar* pbGauge1 = nullptr;
  QProgressBar* pbGauge2 = nullptr;
  QMovie* Movie = nullptr;

  static TProgressGeometry Geometry();

  // *show*: makes the window if needed, starts the animation, sets the title;
  // kind 0 shows no gauge, 1 the first, 2 both (KJN78 for other kinds).
  static void ShowProgress(const QString& title, int kind);
  // *set position*: the gauge (1 or 2) at the fraction (KJV37 outside 0..1,
  // KJV38 without a window); a title given replaces the label.
  static void SetPosition(const std::optional<QString>& title, double fraction, int gauge = 1);
  // *item i of n*.
  static void SetItem(const std::optional<QString>& title, int i, int n, int gauge = 1);
  // *hide*: frees the window.
  static void HideProgress();
  // The window between show and hide, else nullptr.
  static TfrmKestrinProgress* Current();

  // Processes pending events once (tests count the calls).
  static std::function<void()> ProcessEvents;
};

} // namespace ks::console
