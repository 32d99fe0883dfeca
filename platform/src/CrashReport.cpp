/*
 * Writes a crash report when the process gets a fatal signal or std::terminate runs.
 * installCrashReporter hooks SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and the terminate
 * handler, once per process. Both paths end in writeReport, which creates
 * <folder>/crash_<pid>_<time>.txt and fills it with the program path, process id, signal or
 * exception text, the extra lines and a backtrace, using only write-based helpers. The setters
 * must copy the folder and extra lines into fixed buffers beforehand; with no folder set nothing
 * is written, and only the first report of a process is ever written.
 */
#include "platform/CrashReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

namespace ks {
namespace {

// Fixed buffers: the signal handler may neither allocate nor lock.
char gFolder[4096];
char gExtra[8192];
// Set by the first writeReport, so a second crash during or after reporting (a fault inside the
// handler, or abort after terminate) writes nothing.
std::atomic<bool> gReporting{false};
std::mutex gSettingsMutex;

// Truncates to cap-1 bytes and always terminates: with cap 4096 at most 4095 characters are kept.
void copyInto(char* dst, size_t cap, const std::string& s) {
  std::lock_guard lock(gSettingsMutex);
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

void putStr(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Builds digits backwards from the end of a stack buffer, so nothing is allocated: 305 puts
// '3','0','5' at buf[28..30] and prints from buf+28.
void putNum(int fd, long v) {
  char buf[32];
  int i = 31;
  buf[i] = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  putStr(fd, buf + i);
}

void writeReport(const char* what, int sig) {
  if (gReporting.exchange(true)) return;
  if (gFolder[0] == 0) return;
  ::mkdir(gFolder, 0755);
  char path[4200];
  char pidBuf[32];
  {
    // "<folder>/crash_<pid>_<time>.txt"
    long pid = ::getpid();
    long t = static_cast<long>(::time(nullptr));
    // Time digits go right-to-left from index 30, then '_', then the pid digits before them, so
    // pidBuf+i reads pid_time: pid 42 at time 1700 gives "42_1700".
    int i = 31;
    pidBuf[i] = 0;
    do {
      pidBuf[--i] = static_cast<char>('0' + t % 10);
      t /= 10;
    } while (t && i > 16);
    pidBuf[--i] = '_';
    do {
      pidBuf[--i] = static_cast<char>('0' + pid % 10);
      pid /= 10;
    } while (pid && i > 1);
    size_t fl = std::strlen(gFolder);
    std::memcpy(path, gFolder, fl);
    size_t p = fl;
    if (p == 0 || path[p - 1] != '/') path[p++] = '/';
    const char* pre = "crash_";
    std::memcpy(path + p, pre, 6);
    p += 6;
    size_t nl = std::strlen(pidBuf + i);
    std::memcpy(path + p, pidBuf + i, nl);
    p += nl;
    // Copies five bytes so the terminating NUL comes with ".txt".
    std::memcpy(path + p, ".txt", 5);
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char exe[1024];
  // On failure n is -1 and the program name is left empty.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  putStr(fd, "Program: ");
  putStr(fd, exe);
  putStr(fd, "\r\nProcess: ");
  putNum(fd, ::getpid());
  putStr(fd, "\r\n");
  if (sig) {
    putStr(fd, "Signal: ");
    putNum(fd, sig);
    putStr(fd, " (");
    putStr(fd, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    putStr(fd, ")\r\n");
  }
  if (what) {
    putStr(fd, "Exception: ");
    putStr(fd, what);
    putStr(fd, "\r\n");
  }
  putStr(fd, gExtra);
  putStr(fd, "Backtrace:\r\n");
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
}

// After the report the default action is restored and the signal raised again, so the process
// still ends by that same signal.
void onSignal(int sig) {
  writeReport(nullptr, sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  const char* what = "unknown exception";
  std::string text;
  // text keeps the message alive while writeReport uses its pointer; a non-std exception keeps
  // "unknown exception", and no current exception means terminate was called directly.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
      what = text.c_str();
    } catch (...) {
    }
  } else {
    what = "std::terminate";
  }
  writeReport(what, 0);
  ::signal(SIGABRT, SIG_DFL);
  // SIGABRT was reset first, so abort ends the process without entering onSignal again.
  std::abort();
}

} // namespace

void installCrashReporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* dummy[1];
    ::backtrace(dummy, 1); // loads the unwinder now, not inside a signal handler
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a fault inside the handler is not
    // caught a second time.
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
    std::set_terminate(onTerminate);
  });
}

void setCrashReportFolder(const std::string& dir) { copyInto(gFolder, sizeof gFolder, dir); }

std::string crashReportFolder() {
  std::lock_guard lock(gSettingsMutex);
  return gFolder;
}

void setCrashReportExtra(const std::string& lines) { copyInto(gExtra, sizeof gExtra, lines); }

} // namespace ks
