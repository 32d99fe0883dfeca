#include "service/uVisitLogging.h"

#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace ks {

namespace {
constexpr size_t kRememberedLines = 65536;
constexpr int kAmbiguous = -1;
constexpr int kUnknown = -2;
constexpr int kForgotten = -3; // written elsewhere than its positions say, or its file was replaced
// While lines keep coming, the writer gathers them this long before it writes.
constexpr auto kWriterGather = std::chrono::milliseconds(2);

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string LocalTimeText(SysTime now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&tt, &lt);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// Whole-line check: the bytes end in TAB, four flags, a category and CR LF, and
// contain no other line break; the byte before them ends the previous line.
bool LooksLikeOneLine(const std::string& line) {
  size_t n = line.size();
  if (n < 8 || line[n - 1] != '\n' || line[n - 2] != '\r' || line[n - 8] != '\t') return false;
  for (size_t i = n - 7; i < n - 3; ++i)
    if (line[i] != '0' && line[i] != '1') return false;
  return line.find('\n') == n - 1 && line.find('\r') == n - 2;
}

int OpenLog(const std::string& path, uint64_t& size) {
  makeDirs(LogDir());
  // Visit logs are for the parent: siblings and guests may not read them.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) Fail(path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    Fail(path);
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}
} // namespace

// One day's visit log of a profile, kept open while lines go to it.
struct TVisitLogger::DayFile {
  int32_t id = 0;
  int day = 0;
  std::string path;
  int fd = -1;
  uint64_t planned = 0; // under mutex_: where the file ends once the queued lines are in
  uint64_t queued = 0;  // under mutex_: bytes queued and not yet taken by the writer
  uint64_t written = 0; // the writer's: where the file ends now
  bool checked = false; // the writer's: looked at in this drain
  bool capReported = false;
  ~DayFile() {
    if (fd >= 0) ::close(fd);
  }
};

TVisitLogger::TVisitLogger(bool writerThread) : threaded_(writerThread) {
  if (threaded_) writer_ = std::thread([this] { WriterLoop(); });
}

TVisitLogger::~TVisitLogger() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }
  Drain();
}

std::string TVisitLogger::Flags(bool blocked, const std::string& extension,
                                const std::vector<std::string>& pageExtensions) {
  if (blocked) return "0110";
  if (!extension.empty()) {
    for (const auto& e : pageExtensions)
      if (cpIEquals(e, extension)) return "0100";
    return "0000";
  }
  return "0100";
}

std::string TVisitLogger::SafeField(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TVisitLogger::UrlField(const std::string& url) {
  if (url.size() <= kMaxLoggedUrl) return SafeField(url);
  return SafeField(url.substr(0, kMaxLoggedUrl)) + "...";
}

std::shared_ptr<TVisitLogger::DayFile> TVisitLogger::OpenDay(int32_t id, int day) {
  auto& slot = files_[{id, day}];
  if (slot) return slot;
  auto f = std::make_shared<DayFile>();
  f->id = id;
  f->day = day;
  f->path = VisitLogFileName(id, day);
  f->fd = OpenLog(f->path, f->written);
  f->planned = f->written;
  slot = f;
  // A new day: the profile's earlier days are done (lines still queued for them keep their file).
  for (auto it = files_.begin(); it != files_.end();)
    it = it->first.first == id && it->first.second != day ? files_.erase(it) : std::next(it);
  return f;
}

void TVisitLogger::Remember(const Key& k, int day) {
  auto [it, added] = lineDays_.emplace(k, day);
  if (added)
    order_.push_back(k);
  else if (it->second == kForgotten)
    it->second = day;
  else if (it->second != day)
    it->second = kAmbiguous; // the same positions on two days: nobody can tell which is meant
  while (order_.size() > kRememberedLines) {
    lineDays_.erase(order_.front());
    order_.pop_front();
  }
}

void TVisitLogger::Forget(const Key& k) {
  if (auto it = lineDays_.find(k); it != lineDays_.end()) it->second = kForgotten;
}

bool TVisitLogger::LogURL(uint64_t conn, int32_t id, SysTime now, const std::string& account, const std::string& url,
                          const std::string& extension, bool blocked, char category,
                          const std::vector<std::string>& pageExtensions, uint32_t& start, uint32_t& end,
                          TDayRecord* day) {
  int today = DayOf(now);
  std::string flags = Flags(blocked, extension, pageExtensions);
  try {
    std::string line = LocalTimeText(now) + "\t" + SafeField(utf8ToCp1250(account)) + "\t" + UrlField(url) + "\t" +
                       flags + (category >= 0x20 ? category : ' ') + "\r\n";
    std::lock_guard lock(mutex_);
    auto f = OpenDay(id, today);
    if (f->planned + line.size() > kMaxDayLogBytes) {
      if (!f->capReported) {
        f->capReported = true;
        debugOutput("TKestrinService.LogURL: " + f->path + ": the log reached " + std::to_string(kMaxDayLogBytes >> 20) +
                    " MiB, no more lines are written today");
      }
      start = end = 0;
    } else {
      start = static_cast<uint32_t>(f->planned);
      end = static_cast<uint32_t>(f->planned + line.size());
      f->planned += line.size();
      f->queued += line.size();
      Remember(Key{conn, id, start, end}, today);
      queue_.push_back({std::move(f), start, std::move(line), conn, id});
      ++queuedSeq_;
      if (writerIdle_) {
        writerIdle_ = false;
        wake_.notify_one();
      }
    }
  } catch (const std::exception& e) {
    debugOutput(std::string("TKestrinService.LogURL: ") + e.what());
    return false;
  }
  if (!threaded_) Drain();
  TDayRecord r = blocked             ? UpdateDay(id, now, 1, 1, false, 2)
                 : flags == "0100" ? UpdateDay(id, now, 1, 1, false, 0)
                                   : UpdateDay(id, now, 1, 0, false, 0);
  if (day) *day = r;
  return true;
}

void TVisitLogger::Drain() {
  std::lock_guard w(writeMutex_);
  std::vector<Line> batch;
  uint64_t seq;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    seq = queuedSeq_;
    for (const Line& l : batch) l.file->queued -= l.text.size();
  }
  std::vector<std::shared_ptr<DayFile>> touched;
  std::vector<Key> lost; // lines not where their positions say
  std::vector<std::pair<int32_t, int>> replaced; // files whose earlier positions mean nothing now
  // Runs of lines of one file go out in one write.
  for (size_t i = 0; i < batch.size();) {
    DayFile& f = *batch[i].file;
    size_t j = i + 1;
    while (j < batch.size() && batch[j].file == batch[i].file) ++j;
    if (!f.checked) {
      f.checked = true;
      touched.push_back(batch[i].file);
      // Deleted, renamed away (rotated) or cut behind the logger's back: the
      // file of that name is opened anew and written at its end.
      struct stat st{}, named{};
      bool gone = f.fd < 0 || ::fstat(f.fd, &st) != 0 || st.st_nlink == 0 || ::stat(f.path.c_str(), &named) != 0 ||
                  named.st_ino != st.st_ino || named.st_dev != st.st_dev;
      if (gone || static_cast<uint64_t>(st.st_size) != f.written) replaced.emplace_back(f.id, f.day);
      if (gone) {
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
        try {
          f.fd = OpenLog(f.path, f.written);
        } catch (const std::exception& e) {
          debugOutput(std::string("TKestrinService.LogURL: ") + e.what());
        }
      } else if (static_cast<uint64_t>(st.st_size) != f.written) {
        f.written = static_cast<uint64_t>(st.st_size);
      }
    }
    auto keyOf = [](const Line& l) {
      return Key{l.conn, l.id, static_cast<uint32_t>(l.start), static_cast<uint32_t>(l.start + l.text.size())};
    };
    if (f.fd < 0) {
      for (size_t k = i; k < j; ++k) lost.push_back(keyOf(batch[k]));
      i = j;
      continue;
    }
    std::string out;
    for (size_t k = i; k < j; ++k) {
      // Logged, but not at the positions the filter holds.
      if (batch[k].start != f.written + out.size()) lost.push_back(keyOf(batch[k]));
      out += batch[k].text;
    }
    ssize_t n = ::pwrite(f.fd, out.data(), out.size(), static_cast<off_t>(f.written));
    size_t kept = n > 0 ? static_cast<size_t>(n) : 0;
    if (kept != out.size()) {
      // A full disk: the lines that went in whole stay, the torn rest is cut
      // off again, so that the next line does not continue it.
      int err = n < 0 ? errno : ENOSPC;
      size_t whole = 0, k = i;
      for (; k < j && whole + batch[k].text.size() <= kept; ++k) whole += batch[k].text.size();
      for (size_t m = k; m < j; ++m) lost.push_back(keyOf(batch[m]));
      if (kept != whole && ::ftruncate(f.fd, static_cast<off_t>(f.written + whole)) != 0) {
        struct stat st{};
        if (::fstat(f.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= f.written)
          whole = static_cast<size_t>(static_cast<uint64_t>(st.st_size) - f.written);
      }
      kept = whole;
      debugOutput("TKestrinService.LogURL: " + f.path + ": " + std::strerror(err));
    }
    f.written += kept;
    i = j;
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& f : touched) {
      f->checked = false;
      // The queued lines follow what is really in the file.
      f->planned = f->written + f->queued;
    }
    for (const Key& k : lost) Forget(k);
    for (auto [id, day] : replaced)
      for (auto& [k, d] : lineDays_)
        if (std::get<1>(k) == id && d == day) d = kForgotten;
    writtenSeq_ = seq;
  }
  drained_.notify_all();
}

void TVisitLogger::WriterLoop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      // Nothing came while the last lines were written: sleep until a line wakes us.
      writerIdle_ = true;
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      writerIdle_ = false;
      continue;
    }
    lock.unlock();
    Drain();
    lock.lock();
    // Lines that come meanwhile are gathered without waking anybody.
    wake_.wait_for(lock, kWriterGather, [this] { return stop_; });
  }
}

void TVisitLogger::Flush() {
  if (!threaded_) {
    Drain();
    return;
  }
  std::unique_lock lock(mutex_);
  uint64_t target = queuedSeq_;
  if (writerIdle_) {
    writerIdle_ = false;
    wake_.notify_one();
  }
  // The writer may be gathering; writing here is just as good.
  if (writtenSeq_ < target) {
    lock.unlock();
    Drain();
    lock.lock();
  }
  drained_.wait(lock, [&] { return writtenSeq_ >= target; });
}

int TVisitLogger::DayOfLine(const Key& k) {
  std::lock_guard lock(mutex_);
  auto it = lineDays_.find(k);
  return it == lineDays_.end() ? kUnknown : it->second;
}

bool TVisitLogger::ReadWholeLine(const std::string& path, uint32_t start, uint32_t end, std::string& line) {
  if (end <= start || end - start > 1 << 20) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && end <= static_cast<uint64_t>(st.st_size);
  if (ok) {
    // One byte more in front: the line must start where another one ended.
    uint32_t from = start > 0 ? start - 1 : 0;
    std::string buf(end - from, '\0');
    ok = ::pread(fd, buf.data(), buf.size(), from) == static_cast<ssize_t>(buf.size());
    if (ok && start > 0) {
      ok = buf[0] == '\n';
      buf.erase(0, 1);
    }
    line = buf;
  }
  ::close(fd);
  return ok && LooksLikeOneLine(line);
}

bool TVisitLogger::MarkLineBlockedByContent(uint64_t conn, int32_t id, SysTime now, uint32_t start, uint32_t end,
                                            char category, TDayRecord* day) {
  if (end <= 4) return false;
  // Only a line this logger wrote for this very connection.
  int lineDay = DayOfLine(Key{conn, id, start, end});
  if (lineDay < 0) return false;
  Flush();
  std::string path = VisitLogFileName(id, lineDay);
  bool ok;
  {
    std::lock_guard w(writeMutex_);
    std::string line;
    if (!ReadWholeLine(path, start, end, line)) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char patch[3] = {'1', '1', category >= 0x20 ? category : ' '};
    ok = ::pwrite(fd, patch, 3, end - 5) == 3;
    ::close(fd);
  }
  // The alert belongs to the day the line was written on.
  if (lineDay == DayOf(now)) {
    TDayRecord r = UpdateDay(id, now, 0, 0, false, 2);
    if (day) *day = r;
  } else {
    FlushDayRecords(); // the day's pending counts first, so that nothing is lost
    SetAlertState(id, lineDay, 2);
  }
  return ok;
}

std::string TVisitLogger::ReadLineUrl(uint64_t conn, int32_t id, SysTime now, uint32_t start, uint32_t end) {
  (void)now;
  int lineDay = DayOfLine(Key{conn, id, start, end});
  if (lineDay < 0) return {};
  Flush();
  std::string line;
  {
    std::lock_guard w(writeMutex_);
    if (!ReadWholeLine(VisitLogFileName(id, lineDay), start, end, line)) return {};
  }
  size_t t1 = line.find('\t');
  size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
  size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
  if (t3 == std::string::npos) return {};
  return line.substr(t2 + 1, t3 - t2 - 1);
}

TDayRecord TVisitLogger::UpdateDay(int32_t id, SysTime now, int addRequests, int addPages, bool markSlot,
                                   uint8_t newAlert) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&tt, &lt);
  int day = DayOf(now);
  std::lock_guard lock(dayMutex_);
  auto [it, added] = pendingDays_.try_emplace({id, day});
  PendingDay& p = it->second;
  if (added) ReadDayRecord(id, day, p.view);
  if (addRequests > 0 || p.view.Requests > 0) {
    p.view.Requests += addRequests;
    p.addRequests += addRequests;
  }
  if (addPages > 0 || p.view.Pages > 0) {
    p.view.Pages += addPages;
    p.addPages += addPages;
  }
  if (newAlert != 0) p.view.AlertState = p.alert = newAlert;
  if (markSlot || p.view.Minutes == 0) {
    p.view.MarkSlot(lt.tm_hour, lt.tm_min);
    p.marks.push_back(SlotOf(lt.tm_hour, lt.tm_min));
  }
  return p.view;
}

void TVisitLogger::FlushDayRecords() {
  // Held while writing: an update meanwhile would read a file without these counts.
  std::lock_guard lock(dayMutex_);
  int latest = INT32_MIN;
  for (auto& [key, p] : pendingDays_) latest = std::max(latest, key.second);
  for (auto it = pendingDays_.begin(); it != pendingDays_.end();) {
    auto& [key, p] = *it;
    if (p.addRequests != 0 || p.addPages != 0 || p.alert != 0 || !p.marks.empty()) {
      TDayRecord r;
      ReadDayRecord(key.first, key.second, r);
      r.Requests += p.addRequests;
      r.Pages += p.addPages;
      if (p.alert != 0) r.AlertState = p.alert;
      for (int slot : p.marks)
        if (slot >= 0 && slot < kSlotsPerDay) r.Slots[static_cast<size_t>(slot)] = '1';
      r.RecountMinutes();
      if (!WriteDayRecord(key.first, key.second, r))
        debugOutput("TKestrinService.LogURL: " + DayRecordFileName(key.first, key.second) + ": write error");
      p = PendingDay{};
      p.view = r;
    }
    // The record stays for the next requests (no file read on their way); earlier days go.
    it = key.second < latest ? pendingDays_.erase(it) : std::next(it);
  }
}

} // namespace ks
