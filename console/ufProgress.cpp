/*
 * Keeps at most one progress window, held in a guarded pointer: ShowProgress creates it on first
 * use or reuses it, SetPosition and SetItem update it, and HideProgress deletes it. SetPosition
 * throws when no window exists. Each call runs a few rounds of event processing, so the window
 * repaints while a long loop holds the GUI thread. The window's height comes from ProgressHeight
 * for the requested gauge count, and both gauges take percentages from 0 to 100.
 */
#include "console/ufProgress.h"

#include "console/udMain.h"
#include "ui/uStdForm.h"

#include <QApplication>
#include <QPointer>

namespace ks::console {

namespace {

// QPointer resets itself to null if the window is deleted elsewhere, so Current and the checks
// below never return a dangling window.
QPointer<TfrmKestrinProgress> current;

// Pixel layout. Geometry passes the gauge tops and height to ProgressHeight, so the window height
// follows these same numbers.
constexpr int kWidth = 380, kGauge1Top = 52, kGauge2Top = 80, kGaugeHeight = 20;

// Each round calls the hook when it is set and Qt's own processing otherwise. ShowProgress makes 1
// + 10 rounds, and SetPosition makes 2.
void Pump(int times) {
  for (int i = 0; i < times; ++i) {
    if (TfrmKestrinProgress::ProcessEvents)
      TfrmKestrinProgress::ProcessEvents();
    else
      QCoreApplication::processEvents();
  }
}

} // namespace

// Empty by default, and Pump then uses QCoreApplication::processEvents.
std::function<void()> TfrmKestrinProgress::ProcessEvents;

// The window has no parent and only a title bar: CustomizeWindowHint with WindowTitleHint leaves
// out the close and minimize buttons.
TfrmKestrinProgress::TfrmKestrinProgress() : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("frmKestrinProgress"));
  setAttribute(Qt::WA_StyledBackground);
  setFont(ksui::StdFormFont());
  setWindowTitle(QStringLiteral("Kestrin"));
  setAccessibleName(QStringLiteral("Postęp"));
  imgAnimation = new QLabel(this);
  imgAnimation->setObjectName(QStringLiteral("imgAnimation"));
  imgAnimation->setGeometry(10, 8, 32, 32);
  imgAnimation->setAccessibleName(QStringLiteral("Animacja"));
  // Runs before the QMovie is built from the ":/console" resource path.
  InitResources();
  Movie = new QMovie(QStringLiteral(":/console/progress.gif"), QByteArray(), this);
  imgAnimation->setMovie(Movie);
  lblTitle = new QLabel(this);
  lblTitle->setObjectName(QStringLiteral("lblTitle"));
  lblTitle->setGeometry(52, 8, kWidth - 62, 36);
  lblTitle->setWordWrap(true);
  pbGauge1 = new QProgressBar(this);
  pbGauge1->setObjectName(QStringLiteral("pbGauge1"));
  pbGauge1->setGeometry(10, kGauge1Top, kWidth - 20, kGaugeHeight);
  pbGauge1->setRange(0, 100);
  pbGauge1->setAccessibleName(QStringLiteral("Postęp 1"));
  pbGauge2 = new QProgressBar(this);
  pbGauge2->setObjectName(QStringLiteral("pbGauge2"));
  pbGauge2->setGeometry(10, kGauge2Top, kWidth - 20, kGaugeHeight);
  pbGauge2->setRange(0, 100);
  pbGauge2->setAccessibleName(QStringLiteral("Postęp 2"));
}

TProgressGeometry TfrmKestrinProgress::Geometry() { return {kGauge1Top, kGauge2Top, kGaugeHeight}; }

TfrmKestrinProgress* TfrmKestrinProgress::Current() { return current.data(); }

void TfrmKestrinProgress::ShowProgress(const QString& title, int kind) {
  // ProgressHeight is computed before the first pump and before any window exists, so a bad kind
  // leaves everything as it was.
  int height = ProgressHeight(kind, Geometry()); // KJN78 before anything changes
  Pump(1);
  // A second show without a hide only retitles the existing window and changes its gauges.
  if (!current) current = new TfrmKestrinProgress;
  TfrmKestrinProgress* f = current.data();
  f->Movie->start();
  f->lblTitle->setText(title);
  f->lblTitle->setAccessibleName(title);
  f->pbGauge1->setVisible(kind >= 1);
  f->pbGauge2->setVisible(kind == 2);
  // The height depends on kind: 0, 1 or 2 visible gauges.
  f->setFixedSize(kWidth, height);
  // The window is centred only when it is not yet shown, so later shows leave its position alone.
  if (!f->isVisible()) {
    if (QScreen* s = QGuiApplication::primaryScreen())
      f->move(s->availableGeometry().center() - QPoint(kWidth / 2, height / 2));
  }
  f->show();
  Pump(10);
}

void TfrmKestrinProgress::SetPosition(const std::optional<QString>& title, double fraction, int gauge) {
  // The fraction is converted before the window check, so an out-of-range fraction throws even
  // when there is no window.
  int percent = ProgressPercent(fraction);
  if (!current) throw EInternalError("KJV38", "Form not exists!");
  TfrmKestrinProgress* f = current.data();
  if (title) {
    f->lblTitle->setText(*title);
    f->lblTitle->setAccessibleName(*title);
  }
  (gauge == 2 ? f->pbGauge2 : f->pbGauge1)->setValue(percent);
  // repaint paints at once rather than waiting for the event loop.
  f->repaint();
  Pump(2);
}

void TfrmKestrinProgress::SetItem(const std::optional<QString>& title, int i, int n, int gauge) {
  SetPosition(title, ItemFraction(i, n), gauge);
}

void TfrmKestrinProgress::HideProgress() {
  // Deleting a null pointer does nothing, so a hide without a show is harmless.
  delete current.data();
  current = nullptr;
}

} // namespace ks::console
