// The "zrzuty ekranowe" page of a child's tab: the day's screenshots as
// thumbnails, decoded on worker threads at display size, with the preview and
// the slide show of the "Podgląd" window.
#pragma once

#include "Common/uScreenshotFiles.h"

#include <QAbstractListModel>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {
class TKsHmSettings;
}

namespace ks::console {

inline const char* const kNoScreenshotsText = "Brak zrzutów ekranowych.";
inline const char* const kNoThumbSelectedText = "Żadna miniatura nie została zaznaczona.";
inline const char* const kLoadingScreenshotsText = "Wczytuje zrzuty ekranowe...";

// The thumbnails of one folder: the caption ("14:05") at once, the picture when
// its decoding ends; a picture that cannot be decoded leaves the list.
class TThumbModel : public QAbstractListModel {
public:
  enum Role { PathRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;

  void SetFiles(const std::vector<TScreenshotFile>& files);
  // The decoded picture of `path` (a null image drops the item).
  void SetThumb(const std::string& path, const QImage& thumb);
  const std::string& PathAt(int row) const { return items_.at(static_cast<size_t>(row)).Path; }
  bool HasThumb(int row) const { return !items_.at(static_cast<size_t>(row)).Thumb.isNull(); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
  struct Item {
    std::string Path;
    QString Caption;
    QPixmap Thumb;
  };
  std::vector<Item> items_;
};

// A thumbnail centred in a white frame (orange under the mouse or selected), its
// time below.
class TThumbDelegate : public QStyledItemDelegate {
public:
  explicit TThumbDelegate(QListView* view);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  QListView* view_;
};

class TfraScreenShots : public QWidget {
public:
  TfraScreenShots(TKsHmSettings& settings, QWidget* parent = nullptr);
  ~TfraScreenShots() override;

  // Points the viewer at a day's folder: the aspect ratio from its first picture
  // (the screen's without one), then the thumbnails, decoded off this thread.
  void Reload(const std::string& folder);
  const std::string& Folder() const { return folder_; }
  int Count() const { return model_->rowCount(); }
  TThumbModel* Model() const { return model_; }
  double Ratio() const { return ratio_; }
  QSize ThumbSize() const;
  // Whether every thumbnail of the last reload is decoded (or dropped).
  bool Loaded() const { return pending_ == 0; }
  // The options dialog on its screenshot page (the entry point by default).
  std::function<void()> ShowOptions;

  // The handlers.
  void btnPreviewClick();
  void btnSlideShowClick();
  void tbThumbSizeChange(int width);

  QSlider* tbThumbSize = nullptr;
  QPushButton *btnPreview = nullptr, *btnSlideShow = nullptr, *btnOptions = nullptr;
  QListView* lvThumbs = nullptr;
  QLabel* pnlLoading = nullptr;
  QTimer* timLoaded = nullptr;

protected:
  bool eventFilter(QObject* o, QEvent* e) override;

private:
  void Decode(const std::vector<TScreenshotFile>& files);
  void ThumbDone(int generation, const std::string& path, const QImage& img);

  TKsHmSettings& settings_;
  TThumbModel* model_ = nullptr;
  QThreadPool pool_;
  std::string folder_;
  double ratio_ = 0.75;
  int generation_ = 0;
  int pending_ = 0;
  std::shared_ptr<std::atomic<int>> current_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace ks::console
