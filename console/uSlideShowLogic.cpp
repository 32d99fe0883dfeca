/*
 * Keeps the slide show's list of folder pictures, the current file and the play state, and turns
 * each action into calls on the view. ShowPicture is the one path that puts a picture up: it
 * refills the list when the file is not in it, then sets the number, count and status before
 * loading. StartShow, TimerStep and StopShow form the play loop: each tick stops the timer, shows
 * the next file and rearms the timer unless the show is stopped, and the end of the list stops the
 * show. Control updates the logic makes itself run under the guard flag, so handlers such as
 * NumberChanged ignore them.
 */
#include "console/uSlideShowLogic.h"

#include "Common/uScreenshotFiles.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>

namespace ks::console {

namespace {

// Sets the flag for the scope's lifetime and then puts back its earlier value, so nested scopes
// leave it true until the outermost one ends.
struct GuardScope {
  explicit GuardScope(bool& g) : g_(g), old_(g) { g_ = true; }
  ~GuardScope() { g_ = old_; }
  bool& g_;
  bool old_;
};

} // namespace

// Example: "/a/b/c.jpg" gives "/a/b/" and "c.jpg" gives ""; only '/' counts as a separator.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

QImage DecodeScreenshot(const std::string& path, QSize scaled) {
  auto bytes = ReadScreenshotFile(path);
  if (!bytes) return {};
  auto dims = JpegDimensions(*bytes);
  // The size comes from the JPEG header before any decoding, so an oversized picture is rejected
  // without allocating; the product is widened to 64 bits so large dimensions cannot overflow int.
  if (!dims || static_cast<int64_t>(dims->first) * dims->second > kScreenshotMaxPixels) return {};
  QByteArray data = QByteArray::fromStdString(*bytes);
  QBuffer buf(&data);
  buf.open(QIODevice::ReadOnly);
  QImageReader r(&buf, "jpeg");
  // Megabytes of the decoded picture: a full 8192 x 8192 screen at 4 bytes a pixel.
  r.setAllocationLimit(static_cast<int>(kScreenshotMaxPixels * 4 / (1024 * 1024)) + 1);
  if (scaled.isValid() && !scaled.isEmpty()) {
    QSize full(dims->first, dims->second);
    // The target is fitted inside `scaled` with the ratio kept; for example, 1920x1080 into
    // 400x400 gives 400x225, and expandedTo keeps a very thin picture at least one pixel on each
    // side.
    r.setScaledSize(full.scaled(scaled, Qt::KeepAspectRatio).expandedTo({1, 1}));
  }
  QImage img = r.read();
  return img;
}

int TSlideShowLogic::IndexOf(const std::string& f) const {
  auto it = std::find(files_.begin(), files_.end(), f);
  return it == files_.end() ? -1 : static_cast<int>(it - files_.begin());
}

void TSlideShowLogic::Refill(const std::string& folder) {
  folder_ = folder;
  // A plugged-in ListFolder wins; otherwise the scan's paths are used in the order it returns
  // them.
  if (ListFolder) {
    files_ = ListFolder(folder);
  } else {
    files_.clear();
    for (const auto& s : ScanScreenshotFolder(folder)) files_.push_back(s.Path);
  }
}

void TSlideShowLogic::ShowPicture(const std::string& file, bool force) {
  // Without force a picture goes up only while the window is already shown; with force the window
  // is made first.
  if (!force && !view_.IsShown()) return;
  view_.EnsureShown();
  // Showing the current file again changes nothing, which is why PlayFolder clears current_ first.
  if (file == current_) return;
  // A file from another folder replaces the list with that folder's pictures.
  if (IndexOf(file) < 0) Refill(FolderOf(file));
  const int n = static_cast<int>(files_.size());
  {
    // SetNumber would fire the number field's handler, which the guard makes NumberChanged ignore;
    // the value is 1-based, so the third file sets 3.
    GuardScope g(guard_);
    view_.SetNumber(n, IndexOf(file) + 1);
  }
  view_.SetCount(n);
  view_.SetStatus(file);
  current_ = file;
  view_.LoadPicture(file);
}

void TSlideShowLogic::PlayFolder(const std::string& folder) {
  view_.EnsureShown();
  current_.clear();
  StartShow(folder);
}

void TSlideShowLogic::StartShow(const std::string& folder) {
  stopped_ = false;
  view_.EnableNumber(false);
  {
    GuardScope g(guard_);
    view_.SetPlayDown(true);
  }
  // The list is kept when the current picture is in it, so a paused show resumes from that
  // picture.
  if (IndexOf(current_) < 0) Refill(folder);
  // When the last picture is current, clearing it makes the next step start again from the first.
  if (!files_.empty() && current_ == files_.back()) current_.clear();
  TimerStep();
}

void TSlideShowLogic::TimerStep() {
  view_.StopTimer();
  // With current_ absent i is -1, so the first file is shown next; with 5 files and the current
  // one at index 4 the show stops.
  const int i = IndexOf(current_);
  if (i + 1 < static_cast<int>(files_.size())) {
    ShowPicture(files_[static_cast<size_t>(i + 1)], false);
    // The timer is rearmed only while the show has not been stopped.
    if (!stopped_) view_.StartTimer(interval_);
  } else {
    StopShow();
  }
}

void TSlideShowLogic::StopShow() {
  view_.StopTimer();
  stopped_ = true;
  view_.EnableNumber(true);
  // The guard lasts to the end of the method and so covers only SetPlayDown, keeping the play
  // button's handler from reacting to the logic's own release.
  GuardScope g(guard_);
  view_.SetPlayDown(false);
}

void TSlideShowLogic::PlayPressed() {
  // After one second the show starts only if it is still stopped, from the current picture's
  // folder, or from the last refilled folder when none is shown.
  view_.After(1000, [this] {
    if (!stopped_) return; // started meanwhile
    StartShow(current_.empty() ? folder_ : FolderOf(current_));
  });
}

void TSlideShowLogic::Rewind() {
  if (files_.empty()) return;
  // Stopping first keeps the timer from moving on past the first picture.
  StopShow();
  ShowPicture(files_.front(), false);
}

void TSlideShowLogic::NumberChanged(int n) {
  // Values set by the logic itself, values of zero or less and an empty list are ignored; larger
  // values are clamped, so 9 with 5 files shows the fifth.
  if (guard_ || n <= 0 || files_.empty()) return;
  const int i = std::min(n, static_cast<int>(files_.size()));
  ShowPicture(files_[static_cast<size_t>(i - 1)], false);
}

} // namespace ks::console
