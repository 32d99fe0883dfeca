#include "tray/uScreenShot.h"

#include "Common/uKsCommon.h"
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
#include <cerrno>
#include <cmath>
#include <cstring>
#include <csetjmp>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <jpeglib.h>
#include <malloc.h>
#include <unistd.h>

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

namespace {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};
void OnJpegError(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
} // namespace

bool WriteJpeg(const QImage& image, const std::string& file, std::string* error) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  if (rgb.isNull()) {
    if (error) *error = "empty picture";
    return false;
  }
  const std::string part = file + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (error) *error = "cannot write " + part + ": " + std::strerror(errno);
    return false;
  }
  FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    ::unlink(part.c_str());
    if (error) *error = "cannot write " + part;
    return false;
  }
  jpeg_compress_struct c{};
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::fclose(out);
    ::unlink(part.c_str());
    if (error) *error = std::string("JPEG: ") + err.message;
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = static_cast<JDIMENSION>(rgb.width());
  c.image_height = static_cast<JDIMENSION>(rgb.height());
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (std::fclose(out) != 0 || !written || ::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    if (error) *error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  return true;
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
