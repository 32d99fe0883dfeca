/*
 * Sets the clock and time zone and reads the zone's standard offset and NTP state, choosing
 * behaviour by install root. At root "/" RealSystemTime changes the machine. Any other root gets
 * RecordedSystemTime, which appends clock settings to a JSON-lines file and repoints that root's
 * etc/localtime. Standard offsets come from the POSIX rule line at the end of a version 2 or later
 * TZif file.
 */
#include "platform/SystemTime.h"

#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <sys/timex.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace ks {

namespace fs = std::filesystem;

namespace {

// A zone name of the database: relative, no "..", and a readable zone file.
std::optional<fs::path> ZoneFile(std::string_view name) {
  // Empty and absolute names, and names containing "..", are refused. The named file must also
  // yield a standard offset, so a zone passes only when its file is installed and readable.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return std::nullopt;
  fs::path file = fs::path(kZoneInfoDir) / std::string(name);
  if (!ZoneFileStandardOffset(file)) return std::nullopt;
  return file;
}

// Points `link` at `target`, replacing what was there in one rename.
bool ReplaceLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  fs::path tmp = link;
  tmp += ".kestrin-new";
  // A leftover temporary link would make create_symlink fail, so it is removed first; the rename
  // then replaces the old link in one step.
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (ec) return false;
  fs::rename(tmp, link, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

bool TimedatedSetTimezone(std::string_view name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::string zone(name);
  // Calls SetTimezone with the zone and false for the interactive flag, so no authorization prompt
  // is requested. Any bus or call error gives false.
  int r = sd_bus_call_method(bus, "org.freedesktop.timedate1", "/org/freedesktop/timedate1",
                             "org.freedesktop.timedate1", "SetTimezone", &err, nullptr, "sb", zone.c_str(), 0);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

// The machine itself.
class RealSystemTime : public SystemTime {
public:
  bool setUtc(SysTime t) override {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Integer division truncates toward zero, so before the epoch the remainder is negative:
    // -1,500,000,000 ns gives -1 s and -500,000,000 ns, which this normalizes to -2 s and
    // 500,000,000 ns.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      --ts.tv_sec;
    }
    return ::clock_settime(CLOCK_REALTIME, &ts) == 0;
  }
  std::optional<int> standardOffsetMinutes() override { return ZoneFileStandardOffset("/etc/localtime"); }
  bool setTimeZone(std::string_view name) override {
    auto file = ZoneFile(name);
    if (!file) return false;
    // The time-date service where it runs keeps its own view right; else the link.
    bool done = TimedatedSetTimezone(name) || ReplaceLink("/etc/localtime", *file);
    if (done) {
      std::error_code ec;
      // /etc/timezone is updated only where it already exists, and a failure there does not undo
      // the change. tzset makes this process's local-time calls use the new zone.
      if (fs::exists("/etc/timezone", ec)) {
        try {
          atomicWriteFile("/etc/timezone", std::string(name) + "\n");
        } catch (...) {
        }
      }
      ::tzset();
    }
    return done;
  }
  bool ntpSynced() override {
    timex tx{};
    int state = ::adjtimex(&tx);
    // adjtimex with no modes set only reads. TIME_ERROR or the STA_UNSYNC flag means the kernel
    // clock is not synchronized.
    return state >= 0 && state != TIME_ERROR && !(tx.status & STA_UNSYNC);
  }
};

// Another root: recorded, never the machine's.
class RecordedSystemTime : public SystemTime {
public:
  explicit RecordedSystemTime(fs::path root) : root_(std::move(root)) {}
  bool setUtc(SysTime t) override {
    fs::path file = ClockRecordPath(root_);
    try {
      makeDirs(file.parent_path());
    } catch (...) {
      return false;
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string line = "{\"utc\":\"" + IsoUtcMs(t) + "\"}\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
  }
  std::optional<int> standardOffsetMinutes() override { return ZoneFileStandardOffset(root_ / "etc/localtime"); }
  bool setTimeZone(std::string_view name) override {
    auto file = ZoneFile(name);
    return file && ReplaceLink(root_ / "etc/localtime", *file);
  }
  bool ntpSynced() override { return false; }

private:
  fs::path root_;
};

bool IsMachineRoot(const fs::path& root) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(root, ec);
  // weakly_canonical resolves forms such as "/." or a symlink that points to "/". On error the
  // path is compared as given.
  return (ec ? root : canon) == fs::path("/");
}

// [+-]hh[:mm[:ss]] at `p`; seconds west of UTC.
std::optional<int> ParseTzOffset(std::string_view s, size_t& p) {
  int sign = 1;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) sign = s[p++] == '-' ? -1 : 1;
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p >= s.size() || s[p] != ':') break;
      ++p;
    }
    size_t start = p;
    // Each field takes at most three digits. Hours above 24, or minutes or seconds above 59, are
    // refused, and a positive result means west of UTC.
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) && p - start < 3)
      parts[i] = parts[i] * 10 + (s[p++] - '0');
    if (p == start) return std::nullopt;
  }
  if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

} // namespace

std::unique_ptr<SystemTime> MakeSystemTime() { return MakeSystemTime(installRoot()); }

std::unique_ptr<SystemTime> MakeSystemTime(const fs::path& root) {
  if (IsMachineRoot(root)) return std::make_unique<RealSystemTime>();
  return std::make_unique<RecordedSystemTime>(root);
}

std::string IsoUtcMs(SysTime t) {
  using namespace std::chrono;
  // floor rather than truncation keeps times before the epoch on the right day; 1500 ms after the
  // epoch gives "1970-01-01T00:00:01.500Z".
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd(day);
  hh_mm_ss<milliseconds> hms(ms - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

fs::path ClockRecordPath(const fs::path& root) { return root / "run/kestrin/clock.jsonl"; }

std::optional<int> PosixTzStandardOffset(std::string_view s) {
  size_t p = 0;
  // The standard time's name: "<+01>" quoted, or at least three letters.
  if (p < s.size() && s[p] == '<') {
    size_t close = s.find('>', p);
    if (close == std::string_view::npos) return std::nullopt;
    p = close + 1;
  } else {
    size_t start = p;
    while (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) ++p;
    if (p - start < 3) return std::nullopt;
  }
  // For example, "CET-1CEST,M3.5.0,M10.5.0/3" skips "CET" and reads -1 hour as -3600 west, which
  // gives 3600 east and 60 minutes; the daylight part is ignored. "<+0530>-5:30" gives 330.
  auto west = ParseTzOffset(s, p);
  if (!west) return std::nullopt;
  int secondsEast = -*west;
  return secondsEast / 60;
}

std::optional<int> ZoneFileStandardOffset(const fs::path& file) {
  auto data = readWholeFile(file);
  // Version 2 and later end with "\n" + the POSIX rule of the present + "\n".
  if (!data || data->size() < 44 || data->compare(0, 4, "TZif") != 0 || (*data)[4] < '2') return std::nullopt;
  const std::string& d = *data;
  if (d.back() != '\n') return std::nullopt;
  // The rule sits between the last two newlines. An empty rule line gives an empty string, which
  // has no name and so yields nullopt.
  size_t start = d.rfind('\n', d.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return PosixTzStandardOffset(std::string_view(d).substr(start + 1, d.size() - start - 2));
}

} // namespace ks
