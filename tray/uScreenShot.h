// The home edition's periodic screenshots: the picture's size, the capture of
// the primary screen reduced by dropping rows and columns, the JPEG written
// beside its name and renamed, and the tick's decisions apart from widgets.
#pragma once

#include "Common/uUser.h"

#include <QImage>
#include <QSize>

#include <optional>
#include <string>

namespace ks {

// round(W / 100 × P) by round(H / 100 × P), halves to even; P is held to 1..100.
QSize ShotSize(QSize screen, int picSize);

// The world a tick needs: the screen saver and the primary screen.
class TScreenGrabber {
public:
  virtual ~TScreenGrabber() = default;
  virtual bool SaverRunning() = 0;
  // The primary screen's size in pixels; empty where nothing can be captured.
  virtual QSize ScreenSize() = 0;
  // The whole primary screen reduced to `size`; a null image when it cannot be taken.
  virtual QImage Grab(QSize size) = 0;
  // Why nothing can be captured here ("" when it can).
  virtual std::string Unavailable() { return ""; }
};

// X11 through Qt: the full-size grab is dropped as soon as it is reduced. The
// screen saver comes from the session bus where it answers, else from X.
class TQtScreenGrabber : public TScreenGrabber {
public:
  bool SaverRunning() override;
  QSize ScreenSize() override;
  QImage Grab(QSize size) override;
  std::string Unavailable() override;
};

// Screen-sized buffers are mapped and unmapped one by one: the allocator's
// sliding threshold would otherwise keep a freed full-screen grab in the heap.
void ReturnLargeBuffers();

// A colour JPEG at quality 90, written beside `file` (mode 0640) and renamed
// onto it; false with the reason on any error.
bool WriteJpeg(const QImage& image, const std::string& file, std::string* error);

// The day folder's picture for `now`: ScrShootDir + id + "_" + day + "/hh_nn.jpg".
std::string ShotFileName(int32_t id, SysTime now);

// Takes one picture into `file` at picSize percent; the size taken, or nullopt
// with the reason.
std::optional<QSize> CapturePicture(TScreenGrabber& grabber, int picSize, const std::string& file, std::string* error);

} // namespace ks
