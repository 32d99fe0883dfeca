// The preview window "Podgląd": one screenshot at natural size, and the slide
// show of its day. Made on first use, then only hidden and shown; its place and
// size come from the settings when it is made and go back when it closes.
#pragma once

#include "console/uSlideShowLogic.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

namespace ks {
class TKsHmSettings;
}

namespace ks::console {

class TfrmSlideShow : public QMainWindow, public TSlideShowView {
public:
  // `settings` is the run's settings object (position, size, speed).
  explicit TfrmSlideShow(TKsHmSettings& settings, QWidget* parent = nullptr);
  ~TfrmSlideShow() override;

  // The window of the run, made on first use (nullptr before).
  static TfrmSlideShow* Instance();
  static TfrmSlideShow& Get(TKsHmSettings& settings);
  // Frees the window of the run (program end, tests).
  static void FreeInstance();

  TSlideShowLogic Logic{*this};

  QSpinBox* edtNumber = nullptr;
  QLabel* lblCount = nullptr;
  QToolButton *btnRewind = nullptr, *btnPlay = nullptr, *btnPause = nullptr;
  QSlider* tbSpeed = nullptr;
  QScrollArea* sbPicture = nullptr;
  QLabel* imgPicture = nullptr;
  QTimer* timSlide = nullptr;

  // TSlideShowView
  bool IsShown() const override { return isVisible(); }
  void EnsureShown() override;
  void SetNumber(int maximum, int value) override;
  void SetCount(int count) override;
  void SetStatus(const std::string& file) override;
  void LoadPicture(const std::string& file) override;
  void EnableNumber(bool on) override;
  void SetPlayDown(bool down) override;
  void StartTimer(int intervalMs) override;
  void StopTimer() override;
  void After(int ms, std::function<void()> then) override;

  // The file whose picture is shown now (after its decoding finished).
  const std::string& ShownFile() const { return shown_; }
  // Waits for the picture being decoded (tests, screenshots).
  void WaitForPicture();

protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

private:
  void StorePlacement();

  TKsHmSettings& settings_;
  QFutureWatcher<QImage> decode_;
  std::string decoding_, shown_;
};

} // namespace ks::console
