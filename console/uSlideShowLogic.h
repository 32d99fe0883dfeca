// The preview window's slide show apart from its widgets: the list of the
// folder's pictures, the current one, the stopped and playing states and the
// timer steps. The window implements TSlideShowView; tests record it and step
// the timer themselves.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace ks::console {

class TSlideShowView {
public:
  virtual ~TSlideShowView() = default;
  virtual bool IsShown() const = 0;
  virtual void EnsureShown() = 0;                      // make and show the window
  virtual void SetNumber(int maximum, int value) = 0; // number field range 1..maximum
  virtual void SetCount(int count) = 0;                // "z " + count
  virtual void SetStatus(const std::string& file) = 0;
  virtual void LoadPicture(const std::string& file) = 0; // an unreadable file leaves the previous picture
  virtual void EnableNumber(bool on) = 0;
  virtual void SetPlayDown(bool down) = 0;
  virtual void StartTimer(int intervalMs) = 0;
  virtual void StopTimer() = 0;
  // Runs `then` after `ms` while events go on being processed.
  virtual void After(int ms, std::function<void()> then) = 0;
};

class TSlideShowLogic {
public:
  explicit TSlideShowLogic(TSlideShowView& view) : view_(view) {}

  // The pictures of a folder in time order (full paths); the safe scan by default.
  std::function<std::vector<std::string>(const std::string& folder)> ListFolder;

  void ShowPicture(const std::string& file, bool force);
  void PlayFolder(const std::string& folder);
  void StartShow(const std::string& folder);
  void TimerStep();
  void StopShow();
  void PlayPressed();
  void PlayReleased() { StopShow(); }
  void Pause() { StopShow(); }
  void Rewind();
  void NumberChanged(int n);
  void SetInterval(int ms) { interval_ = ms; }

  // True while the logic sets a control itself: the control's handler ignores it.
  bool Guard() const { return guard_; }
  bool Stopped() const { return stopped_; }
  const std::vector<std::string>& Files() const { return files_; }
  const std::string& Current() const { return current_; }
  int Interval() const { return interval_; }

private:
  void Refill(const std::string& folder);
  int IndexOf(const std::string& f) const;

  TSlideShowView& view_;
  std::vector<std::string> files_;
  std::string current_, folder_;
  bool stopped_ = true;
  bool guard_ = false;
  int interval_ = 2000;
};

// The folder of a path, with its final slash ("" for a bare name).
std::string FolderOf(const std::string& path);

// Decodes one picture read the safe way: nothing bigger than the screenshot
// limits, and at `scaled` size when given (the aspect ratio kept inside it).
// A null image when anything fails.
QImage DecodeScreenshot(const std::string& path, QSize scaled = {});

} // namespace ks::console
