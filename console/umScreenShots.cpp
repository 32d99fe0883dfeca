#include "console/umScreenShots.h"

#include "Common/uAppSettings.h"
#include "console/uConsoleLogic.h"
#include "console/uEntryPoints.h"
#include "console/uSlideShowLogic.h"
#include "console/udMain.h"
#include "console/ufSlideShow.h"
#include "console/ufStdDlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace ks::console {

// ---------------------------------------------------------------- TThumbModel

void TThumbModel::SetFiles(const std::vector<TScreenshotFile>& files) {
  beginResetModel();
  items_.clear();
  for (const auto& f : files) items_.push_back({f.Path, QString::fromStdString(ScreenshotCaption(f.Name)), {}});
  endResetModel();
}

void TThumbModel::SetThumb(const std::string& path, const QImage& thumb) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].Path != path) continue;
    const int row = static_cast<int>(i);
    if (thumb.isNull()) {
      beginRemoveRows({}, row, row);
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      endRemoveRows();
    } else {
      items_[i].Thumb = QPixmap::fromImage(thumb);
      emit dataChanged(index(row), index(row), {Qt::DecorationRole});
    }
    return;
  }
}

int TThumbModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant TThumbModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Item& it = items_[static_cast<size_t>(index.row())];
  switch (role) {
  case Qt::DisplayRole:
  case Qt::AccessibleTextRole:
    return it.Caption;
  case Qt::DecorationRole:
    return it.Thumb.isNull() ? QVariant() : QVariant(it.Thumb);
  case Qt::ToolTipRole:
  case PathRole:
    return QString::fromStdString(it.Path);
  default:
    return {};
  }
}

// ---------------------------------------------------------------- TThumbDelegate

namespace {

constexpr int kPad = 2;

} // namespace

TThumbDelegate::TThumbDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}

QSize TThumbDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QSize icon = view_->iconSize();
  return {icon.width() + 2 * kPad + 2, icon.height() + 2 * kPad + 2 + option.fontMetrics.height() + 2};
}

void TThumbDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  const QRect r = option.rect;
  const QSize icon = view_->iconSize();
  // The picture's box, centred, framed white; hot-tracked or selected in orange.
  QRect box(r.left() + (r.width() - icon.width()) / 2 - kPad - 1, r.top(), icon.width() + 2 * kPad + 2,
            icon.height() + 2 * kPad + 2);
  if (option.state & QStyle::State_Selected) p->fillRect(box, option.palette.highlight());
  const QColor frame = option.state & (QStyle::State_MouseOver | QStyle::State_Selected) ? QColor(0xFF, 0x80, 0x40)
                                                                                         : QColor(Qt::white);
  p->setPen(frame);
  p->drawRect(box.adjusted(0, 0, -1, -1));
  const QPixmap pm = index.data(Qt::DecorationRole).value<QPixmap>();
  if (!pm.isNull()) {
    const QSize s = pm.size().scaled(icon, Qt::KeepAspectRatio);
    const QRect target(box.left() + 1 + kPad + (icon.width() - s.width()) / 2,
                       box.top() + 1 + kPad + (icon.height() - s.height()) / 2, s.width(), s.height());
    p->drawPixmap(target, pm);
  }
  p->setPen(option.palette.color(QPalette::Text));
  p->drawText(QRect(r.left(), box.bottom() + 2, r.width(), option.fontMetrics.height()), Qt::AlignCenter,
              index.data(Qt::DisplayRole).toString());
  p->restore();
}

// ---------------------------------------------------------------- TfraScreenShots

TfraScreenShots::TfraScreenShots(TKsHmSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
  setObjectName(QStringLiteral("fraScreenShots"));
  setAccessibleName(QStringLiteral("zrzuty ekranowe"));
  pool_.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));

  auto* l = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* lblSize = new QLabel(QStringLiteral("wielkość"), this);
  top->addWidget(lblSize);
  tbThumbSize = new QSlider(Qt::Horizontal, this);
  tbThumbSize->setObjectName(QStringLiteral("tbThumbSize"));
  tbThumbSize->setRange(40, 500);
  tbThumbSize->setFixedWidth(160);
  SetAccessible(tbThumbSize, QStringLiteral("wielkość"));
  top->addWidget(tbThumbSize);
  auto button = [&](const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(QString::fromLatin1(name));
    SetAccessible(b, QString::fromUtf8(text).trimmed());
    top->addWidget(b);
    return b;
  };
  btnPreview = button("btnPreview", " podgląd");
  btnSlideShow = button("btnSlideShow", " pokaz slajdów");
  top->addStretch();
  btnOptions = button("btnOptions", " Opcje");
  l->addLayout(top);

  model_ = new TThumbModel(this);
  lvThumbs = new QListView(this);
  lvThumbs->setObjectName(QStringLiteral("lvThumbs"));
  lvThumbs->setAccessibleName(QStringLiteral("Miniatury zrzutów ekranowych"));
  lvThumbs->setViewMode(QListView::IconMode);
  lvThumbs->setResizeMode(QListView::Adjust);
  lvThumbs->setMovement(QListView::Static);
  lvThumbs->setUniformItemSizes(true);
  lvThumbs->setSelectionMode(QAbstractItemView::SingleSelection);
  lvThumbs->setSpacing(2);
  lvThumbs->setMouseTracking(true);
  lvThumbs->setModel(model_);
  lvThumbs->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  lvThumbs->setItemDelegate(new TThumbDelegate(lvThumbs));
  l->addWidget(lvThumbs, 1);

  pnlLoading = new QLabel(QString::fromUtf8(kLoadingScreenshotsText), this);
  pnlLoading->setObjectName(QStringLiteral("pnlLoading"));
  pnlLoading->setAlignment(Qt::AlignCenter);
  pnlLoading->setFrameShape(QFrame::Panel);
  pnlLoading->hide();
  l->addWidget(pnlLoading);

  timLoaded = new QTimer(this);
  timLoaded->setObjectName(QStringLiteral("timLoaded"));
  timLoaded->setSingleShot(true);
  timLoaded->setInterval(1000);
  connect(timLoaded, &QTimer::timeout, this, [this] {
    pnlLoading->hide();
    lvThumbs->unsetCursor();
  });

  {
    const QSignalBlocker b(tbThumbSize);
    tbThumbSize->setValue(settings_.ScrshotThumbSize);
  }
  lvThumbs->setIconSize(ThumbSize());
  connect(tbThumbSize, &QSlider::valueChanged, this, [this](int v) { tbThumbSizeChange(v); });
  tbThumbSize->installEventFilter(this);
  connect(btnPreview, &QPushButton::clicked, this, [this] { btnPreviewClick(); });
  connect(btnSlideShow, &QPushButton::clicked, this, [this] { btnSlideShowClick(); });
  ShowOptions = [this] { MainEntryPoints().ShowOptions(window(), QStringLiteral("tsScreenShots")); };
  connect(btnOptions, &QPushButton::clicked, this, [this] {
    if (ShowOptions) ShowOptions();
  });
  connect(lvThumbs, &QListView::doubleClicked, this, [this](const QModelIndex&) { btnPreviewClick(); });
  connect(lvThumbs->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& i) {
    if (!i.isValid()) return;
    if (auto* w = TfrmSlideShow::Instance()) w->Logic.ShowPicture(model_->PathAt(i.row()), false);
  });
}

TfraScreenShots::~TfraScreenShots() {
  current_->store(-1);
  pool_.clear();
  pool_.waitForDone();
}

QSize TfraScreenShots::ThumbSize() const {
  const int w = tbThumbSize->value();
  return {w, std::max(1, static_cast<int>(std::lround(w * ratio_)))};
}

void TfraScreenShots::Reload(const std::string& folder) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  folder_ = folder;
  ++generation_;
  current_->store(generation_);
  pool_.clear();
  // The scan opens and reads every header: on a worker, while the window paints.
  std::vector<TScreenshotFile> files = RunBusy([folder] { return ScanScreenshotFolder(folder); });
  if (!files.empty())
    ratio_ = static_cast<double>(files.front().Height) / files.front().Width;
  else if (QScreen* s = QGuiApplication::primaryScreen(); s && s->size().width() > 0)
    ratio_ = static_cast<double>(s->size().height()) / s->size().width();
  lvThumbs->setIconSize(ThumbSize());
  model_->SetFiles(files);
  QApplication::restoreOverrideCursor();
  Decode(files);
}

void TfraScreenShots::Decode(const std::vector<TScreenshotFile>& files) {
  pending_ = static_cast<int>(files.size());
  if (files.empty()) return;
  pnlLoading->show();
  lvThumbs->setCursor(Qt::BusyCursor);
  const QSize size = ThumbSize();
  const int gen = generation_;
  auto current = current_;
  QPointer<TfraScreenShots> self(this);
  for (const auto& f : files) {
    const std::string path = f.Path;
    pool_.start([self, current, gen, path, size] {
      if (current->load() != gen) return;
      QImage img = DecodeScreenshot(path, size);
      QMetaObject::invokeMethod(
          qApp,
          [self, gen, path, img] {
            if (self) self->ThumbDone(gen, path, img);
          },
          Qt::QueuedConnection);
    });
  }
}

void TfraScreenShots::ThumbDone(int generation, const std::string& path, const QImage& img) {
  if (generation != generation_) return;
  model_->SetThumb(path, img);
  if (pending_ > 0) --pending_;
  timLoaded->start();
}

void TfraScreenShots::tbThumbSizeChange(int) {
  lvThumbs->setIconSize(ThumbSize());
  lvThumbs->doItemsLayout();
  // Bigger thumbnails are decoded again at their new size.
  if (!folder_.empty() && model_->rowCount() > 0) {
    ++generation_;
    current_->store(generation_);
    pool_.clear();
    std::vector<TScreenshotFile> files;
    for (int i = 0; i < model_->rowCount(); ++i) {
      TScreenshotFile f;
      f.Path = model_->PathAt(i);
      f.Name = f.Path.substr(f.Path.rfind('/') + 1);
      files.push_back(f);
    }
    Decode(files);
  }
}

void TfraScreenShots::btnPreviewClick() {
  if (model_->rowCount() == 0) {
    ksui::messageSink().warning(QString::fromUtf8(kNoScreenshotsText));
    return;
  }
  const QModelIndex i = lvThumbs->currentIndex();
  if (!i.isValid() || !lvThumbs->selectionModel()->isSelected(i)) {
    ksui::messageSink().warning(QString::fromUtf8(kNoThumbSelectedText));
    return;
  }
  TfrmSlideShow::Get(settings_).Logic.ShowPicture(model_->PathAt(i.row()), true);
}

void TfraScreenShots::btnSlideShowClick() {
  if (model_->rowCount() == 0) {
    ksui::messageSink().warning(QString::fromUtf8(kNoScreenshotsText));
    return;
  }
  TfrmSlideShow::Get(settings_).Logic.PlayFolder(folder_);
}

bool TfraScreenShots::eventFilter(QObject* o, QEvent* e) {
  // Leaving the slider with the mouse keeps the size for the next runs.
  if (o == tbThumbSize && e->type() == QEvent::Leave && tbThumbSize->value() != settings_.ScrshotThumbSize) {
    settings_.ScrshotThumbSize = tbThumbSize->value();
    SaveSetting(settings_, "ScrshotThumbSize");
  }
  return QWidget::eventFilter(o, e);
}

} // namespace ks::console
