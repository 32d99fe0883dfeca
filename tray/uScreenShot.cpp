#include "tray/uScreenShot.h"

#include "Common/uKsCommon.h"
#include "Common/uJpegFile.h"
#include "Common/uKsLogs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <malloc.h>

namespace ks {

QSize ShotSize(QSize screen, int picSize) {
  const int p = std::clamp(picSize, 1, 100);
  // nearbyint rounds halves to even in the default rounding mode.
  return {static_cast<int>(std::nearbyint(screen.width() / 100.0 * p)),
          static_cast<int>(std::nearbyint(screen.height() / 100.0 * p))};
}

void ReturnLargeBuffers() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

std::string TQtScreenGrabber::Unavailable() {
  if (QGuiApplication::platformName() != QLatin1String("xcb"))
    return "screenshots need an X11 display (platform " + QGuiApplication::platformName().toStdString() + ")";
  if (!QGuiApplication::primaryScreen()) return "no screen";
  return "";
}

bool TQtScreenGrabber::SaverRunning() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                    "org.freedesktop.ScreenSaver", "GetActive");
    QDBusReply<bool> r = bus.call(m, QDBus::Block, 2000);
    if (r.isValid()) return r.value();
  }
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool on = false;
  int ev = 0, err = 0;
  if (XScreenSaverQueryExtension(d, &ev, &err)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) on = info->state == ScreenSaverOn;
      XFree(info);
    }
  }
  XCloseDisplay(d);
  return on;
}

QSize TQtScreenGrabber::ScreenSize() {
  if (!Unavailable().empty()) return {};
  QScreen* s = QGuiApplication::primaryScreen();
  return s->geometry().size() * s->devicePixelRatio();
}

QImage TQtScreenGrabber::Grab(QSize size) {
  if (!Unavailable().empty()) return {};
  QScreen* s = QGuiApplication::primaryScreen();
  const QRect g = s->geometry();
  QImage reduced;
  {
    QImage full = s->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    if (full.isNull()) return {};
    // Rows and columns dropped, never blended.
    reduced = full.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  } // the full-size picture goes here, before the reduced one is compressed
  return reduced.convertToFormat(QImage::Format_RGB888);
}

bool WriteJpeg(const QImage& image, const std::string& file, std::string* error) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  if (rgb.isNull()) {
    if (error) *error = "empty picture";
    return false;
  }
  return WriteRgbJpeg(rgb.constBits(), rgb.width(), rgb.height(), static_cast<size_t>(rgb.bytesPerLine()), file, 0640,
                      error);
}

std::string ShotFileName(int32_t id, SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  ::localtime_r(&t, &lt);
  char name[16];
  std::snprintf(name, sizeof name, "%02d_%02d.jpg", lt.tm_hour, lt.tm_min);
  return ScreenshotFolderName(id, DayOf(now)) + name;
}

std::optional<QSize> CapturePicture(TScreenGrabber& grabber, int picSize, const std::string& file, std::string* error) {
  const QSize screen = grabber.ScreenSize();
  if (screen.isEmpty()) {
    if (error) *error = grabber.Unavailable().empty() ? "no screen to capture" : grabber.Unavailable();
    return std::nullopt;
  }
  const QSize size = ShotSize(screen, picSize);
  QImage img = grabber.Grab(size);
  if (img.isNull()) {
    if (error) *error = "the screen could not be captured";
    return std::nullopt;
  }
  if (!WriteJpeg(img, file, error)) return std::nullopt;
  return img.size();
}

} // namespace ks
