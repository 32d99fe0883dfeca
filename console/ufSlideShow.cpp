/*
 * Implements the preview window: a toolbar for choosing a screenshot number and playing the slide
 * show, a scroll area that shows the picture, and a single-shot timer that drives the show. User
 * actions and the timer go to the TSlideShowLogic member, and the logic drives the window back
 * through the TSlideShowView methods. Pictures are decoded off the GUI thread by a QFutureWatcher,
 * and only the result for the logic's current file is shown. The window's placement and slide
 * speed are read from the settings object and written back when the window closes or the mouse
 * leaves the speed slider.
 */
#include "console/ufSlideShow.h"

#include "Common/uAppSettings.h"
#include "console/uConsoleLogic.h"
#include "console/ufStdDlg.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QStyle>
#include <QToolBar>
#include <QtConcurrent/QtConcurrentRun>

namespace ks::console {

namespace {
// The one window of the run; Get creates it, and FreeInstance or the destructor clears it.
TfrmSlideShow* gInstance = nullptr;
}

TfrmSlideShow* TfrmSlideShow::Instance() { return gInstance; }

// Only the first call uses `settings`; later calls return the existing window whatever is passed.
TfrmSlideShow& TfrmSlideShow::Get(TKsHmSettings& settings) {
  if (!gInstance) gInstance = new TfrmSlideShow(settings);
  return *gInstance;
}

void TfrmSlideShow::FreeInstance() {
  delete gInstance;
  gInstance = nullptr;
}

// The custom hint with only the title hint keeps a title bar without the default buttons where the
// platform honours it, so Escape is the way to close the window.
TfrmSlideShow::TfrmSlideShow(TKsHmSettings& settings, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      settings_(settings) {
  setObjectName(QStringLiteral("frmSlideShow"));
  setWindowTitle(QStringLiteral("Podgląd"));
  setAccessibleName(QStringLiteral("Podgląd"));
  setFont(ksui::StdFormFont());

  auto* tb = new QToolBar(this);
  tb->setObjectName(QStringLiteral("tbSlideShow"));
  tb->setMovable(false);
  addToolBar(tb);
  auto* lblScreen = new QLabel(QStringLiteral("ekran "), tb);
  tb->addWidget(lblScreen);
  edtNumber = new QSpinBox(tb);
  edtNumber->setObjectName(QStringLiteral("edtNumber"));
  edtNumber->setRange(1, 1);
  SetAccessible(edtNumber, QStringLiteral("ekran"));
  tb->addWidget(edtNumber);
  lblCount = new QLabel(QStringLiteral("z 0"), tb);
  lblCount->setObjectName(QStringLiteral("lblCount"));
  tb->addWidget(lblCount);
  auto tool = [&](const char* name, const QString& text, QStyle::StandardPixmap pic) {
    auto* b = new QToolButton(tb);
    b->setObjectName(QString::fromLatin1(name));
    b->setIcon(style()->standardIcon(pic));
    b->setToolTip(text);
    SetAccessible(b, text);
    tb->addWidget(b);
    return b;
  };
  btnRewind = tool("btnRewind", QStringLiteral("Przewiń do początku"), QStyle::SP_MediaSkipBackward);
  btnPlay = tool("btnPlay", QStringLiteral("Odtwarzaj"), QStyle::SP_MediaPlay);
  btnPlay->setCheckable(true);
  btnPause = tool("btnPause", QStringLiteral("Pauza"), QStyle::SP_MediaPause);
  tb->addSeparator();
  tb->addWidget(new QLabel(QStringLiteral("szybkość"), tb));
  tbSpeed = new QSlider(Qt::Horizontal, tb);
  tbSpeed->setObjectName(QStringLiteral("tbSpeed"));
  // The slider value is used as the timer interval in milliseconds, from half a second to ten
  // seconds.
  tbSpeed->setRange(500, 10000);
  tbSpeed->setSingleStep(100);
  tbSpeed->setPageStep(1000);
  tbSpeed->setFixedWidth(140);
  SetAccessible(tbSpeed, QStringLiteral("szybkość"));
  tb->addWidget(tbSpeed);

  sbPicture = new QScrollArea(this);
  sbPicture->setObjectName(QStringLiteral("sbPicture"));
  imgPicture = new QLabel(sbPicture);
  imgPicture->setObjectName(QStringLiteral("imgPicture"));
  imgPicture->setAccessibleName(QStringLiteral("Zrzut ekranowy"));
  sbPicture->setWidget(imgPicture);
  sbPicture->setAlignment(Qt::AlignCenter);
  setCentralWidget(sbPicture);
  statusBar()->setObjectName(QStringLiteral("sbStatus"));

  timSlide = new QTimer(this);
  timSlide->setObjectName(QStringLiteral("timSlide"));
  // The timer fires once per start, and each further step needs another StartTimer.
  timSlide->setSingleShot(true);
  connect(timSlide, &QTimer::timeout, this, [this] { Logic.TimerStep(); });

  {
    // The stored speed, without the handlers reacting.
    const QSignalBlocker b(tbSpeed);
    // The logic is given the loaded value explicitly on the next line.
    tbSpeed->setValue(settings_.ScrshotSlideSpeed);
  }
  Logic.SetInterval(tbSpeed->value());
  connect(tbSpeed, &QSlider::valueChanged, this, [this](int v) {
    Logic.SetInterval(v);
    // A running timer picks up the new interval at once instead of on its next start.
    if (timSlide->isActive()) timSlide->setInterval(v);
  });
  tbSpeed->installEventFilter(this);
  connect(edtNumber, &QSpinBox::valueChanged, this, [this](int n) {
    // While Logic.Guard() is true, changes are not passed on, so changes made under that guard are
    // not handled as user input.
    if (!Logic.Guard()) Logic.NumberChanged(n);
  });
  connect(btnPlay, &QToolButton::toggled, this, [this](bool down) {
    if (Logic.Guard()) return;
    down ? Logic.PlayPressed() : Logic.PlayReleased();
  });
  connect(btnPause, &QToolButton::clicked, this, [this] { Logic.Pause(); });
  connect(btnRewind, &QToolButton::clicked, this, [this] { Logic.Rewind(); });
  connect(&decode_, &QFutureWatcher<QImage>::finished, this, [this] {
    const QImage img = decode_.result();
    // A picture that cannot be read leaves the previous one.
    if (!img.isNull() && decoding_ == Logic.Current()) {
      imgPicture->setPixmap(QPixmap::fromImage(img));
      imgPicture->adjustSize();
      shown_ = decoding_;
    }
  });

  setGeometry(settings_.ScrshotPreviewLeft, settings_.ScrshotPreviewTop, settings_.ScrshotPreviewWidth,
              settings_.ScrshotPreviewHeight);
}

TfrmSlideShow::~TfrmSlideShow() {
  if (gInstance == this) gInstance = nullptr;
}

void TfrmSlideShow::EnsureShown() {
  if (!isVisible()) show();
  raise();
}

void TfrmSlideShow::SetNumber(int maximum, int value) {
  // With files the range is 1..maximum; with none, or a negative count, it is 0..0, so the spin
  // box shows 0. For example, maximum 5 gives 1..5.
  edtNumber->setRange(maximum > 0 ? 1 : 0, std::max(maximum, 0));
  edtNumber->setValue(value);
}

void TfrmSlideShow::SetCount(int count) { lblCount->setText(QStringLiteral("z %1").arg(count)); }

void TfrmSlideShow::SetStatus(const std::string& file) { statusBar()->showMessage(QString::fromStdString(file)); }

void TfrmSlideShow::LoadPicture(const std::string& file) {
  decoding_ = file;
  // The watcher follows the newest file only; an older decode still running is
  // dropped (it touches nothing of the window).
  decode_.setFuture(QtConcurrent::run([file] { return DecodeScreenshot(file); }));
}

// Processing events after the wait lets the watcher's finished handler run, so ShownFile is
// updated when this returns.
void TfrmSlideShow::WaitForPicture() {
  decode_.waitForFinished();
  QCoreApplication::processEvents();
}

void TfrmSlideShow::EnableNumber(bool on) { edtNumber->setEnabled(on); }

void TfrmSlideShow::SetPlayDown(bool down) { btnPlay->setChecked(down); }

void TfrmSlideShow::StartTimer(int intervalMs) { timSlide->start(intervalMs); }

void TfrmSlideShow::StopTimer() { timSlide->stop(); }

void TfrmSlideShow::After(int ms, std::function<void()> then) { QTimer::singleShot(ms, this, std::move(then)); }

void TfrmSlideShow::StorePlacement() {
  const QRect g = geometry();
  settings_.ScrshotPreviewLeft = g.left();
  settings_.ScrshotPreviewTop = g.top();
  settings_.ScrshotPreviewWidth = g.width();
  settings_.ScrshotPreviewHeight = g.height();
  // Each of the four fields is saved separately by its key.
  for (const char* key : {"ScrshotPreviewLeft", "ScrshotPreviewTop", "ScrshotPreviewWidth", "ScrshotPreviewHeight"})
    SaveSetting(settings_, key);
}

void TfrmSlideShow::closeEvent(QCloseEvent* e) {
  // The show is stopped before the window goes, so the timer and the logic do not keep stepping
  // behind a closed window.
  Logic.StopShow();
  try {
    StorePlacement();
  } catch (...) {
    // The window still closes; the place is simply not kept.
  }
  e->accept();
}

void TfrmSlideShow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QMainWindow::keyPressEvent(e);
}

bool TfrmSlideShow::eventFilter(QObject* o, QEvent* e) {
  // Leaving the slider with the mouse keeps its value for the next runs.
  if (o == tbSpeed && e->type() == QEvent::Leave && tbSpeed->value() != settings_.ScrshotSlideSpeed) {
    settings_.ScrshotSlideSpeed = tbSpeed->value();
    SaveSetting(settings_, "ScrshotSlideSpeed");
  }
  return QMainWindow::eventFilter(o, e);
}

} // namespace ks::console
