// Real windows under Xvfb as PNG files: let the window settle, then grab its frame.
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace kstest {

inline void settle(int ms = 300) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Writes the window's picture to `file` and its name to standard output.
inline bool shoot(QWidget* w, const std::string& file) {
  settle();
  QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  QRect r = w->frameGeometry();
  QPixmap pm = s->grabWindow(0, r.x(), r.y(), r.width(), r.height());
  if (pm.isNull() || !pm.save(QString::fromStdString(file))) {
    std::cerr << "cannot save " << file << "\n";
    return false;
  }
  std::cout << file << "\n";
  return true;
}

} // namespace kstest
