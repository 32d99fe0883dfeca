#include "platform/Ipc.h"

#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ks {

namespace {

std::mutex gIpcMutex;
std::optional<std::string> gPrefixOverride;
std::optional<SessionId> gSessionOverride;

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(uint64_t v, int digits) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf + 16 - digits);
}

std::optional<SessionId> parseSessionName(const char* s) {
  if (!s || !*s) return std::nullopt;
  uint32_t base = 0;
  if (*s == 'c') {
    base = 0x40000000u;
    ++s;
  }
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || *end) return std::nullopt;
  return base + static_cast<uint32_t>(v);
}

std::string shmName(std::string_view mapped) { return "/" + std::string(mapped); }

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

// A write lock (open file description lock) on the presence file says that a
// server is up; the kernel drops it when the server dies, however it dies.
std::string presencePath(std::string_view mapped) { return signalSocketPath(mapped) + ".srv"; }

bool presenceHeld(std::string_view mapped) {
  Fd f(::open(presencePath(mapped).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(f.fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

} // namespace

// ---------------------------------------------------------------- names

SessionId currentSessionId() {
  {
    std::lock_guard lock(gIpcMutex);
    if (gSessionOverride) return *gSessionOverride;
  }
  char* s = nullptr;
  std::optional<SessionId> sid;
  if (sd_pid_get_session(0, &s) >= 0) sid = parseSessionName(s);
  std::free(s);
  s = nullptr;
  if (!sid && sd_uid_get_display(::getuid(), &s) >= 0) sid = parseSessionName(s);
  std::free(s);
  return sid.value_or(0);
}

void setSessionIdForTesting(const SessionId* sid) {
  std::lock_guard lock(gIpcMutex);
  if (sid)
    gSessionOverride = *sid;
  else
    gSessionOverride.reset();
}

std::string ipcPrefix() {
  {
    std::lock_guard lock(gIpcMutex);
    if (gPrefixOverride) return *gPrefixOverride;
  }
  std::string root = installRoot().lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return "ks.";
  return "ks" + hex(fnv1a(root), 10) + ".";
}

void setIpcPrefixForTesting(const std::string* prefix) {
  std::lock_guard lock(gIpcMutex);
  if (prefix)
    gPrefixOverride = *prefix;
  else
    gPrefixOverride.reset();
}

std::string ipcRunDir() { return withSlash(underRoot("run/kestrin").string()); }

std::string mapName(std::string_view winName, SessionId sid) {
  constexpr std::string_view global = "Global\\", local = "Local\\";
  std::string out = ipcPrefix();
  std::string_view rest;
  if (winName.substr(0, global.size()) == global) {
    out += "g.";
    rest = winName.substr(global.size());
  } else {
    // Names without a namespace belong to the session, as "Local\" ones do.
    rest = winName.substr(0, local.size()) == local ? winName.substr(local.size()) : winName;
    out += "s" + std::to_string(sid) + ".";
  }
  for (char c : rest) out += (c == '/' || c == '\\') ? '-' : c;
  return out;
}

std::string mapName(std::string_view winName) { return mapName(winName, currentSessionId()); }

std::string signalSocketPath(std::string_view mapped) {
  std::string dir = ipcRunDir();
  std::string p = dir + std::string(mapped) + ".sock";
  // Socket paths are limited to 107 bytes; long ones use a digest of the name.
  if (p.size() + 4 >= sizeof(sockaddr_un::sun_path)) p = dir + hex(fnv1a(mapped), 16) + ".sock";
  return p;
}

// ---------------------------------------------------------------- SharedBlock

SharedBlock::~SharedBlock() {
  if (data_) ::munmap(data_, size_);
}

std::unique_ptr<SharedBlock> SharedBlock::openImpl(std::string_view name, size_t size, bool create, bool* existed) {
  if (size == 0) return nullptr;
  std::string n = shmName(name);
  bool found = true;
  int fd = -1;
  if (create) {
    fd = ::shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      found = false;
      ::fchmod(fd, 0666); // usable by every local user, whatever the umask
    } else if (errno != EEXIST) {
      return nullptr;
    }
  }
  if (fd < 0) fd = ::shm_open(n.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return nullptr;
  // Every party grows the block to the size it needs, so a view never reaches
  // past the end of the object, whoever came first.
  if (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  std::unique_ptr<SharedBlock> b(new SharedBlock);
  b->data_ = static_cast<uint8_t*>(p);
  b->size_ = size;
  if (existed) *existed = found;
  return b;
}

std::unique_ptr<SharedBlock> SharedBlock::createOrOpen(std::string_view mappedName, size_t size, bool* existed) {
  return openImpl(mappedName, size, true, existed);
}

std::unique_ptr<SharedBlock> SharedBlock::open(std::string_view mappedName, size_t size) {
  return openImpl(mappedName, size, false, nullptr);
}

void SharedBlock::unlinkName(std::string_view mappedName) { ::shm_unlink(shmName(mappedName).c_str()); }

bool SharedBlock::exists(std::string_view mappedName) {
  int fd = ::shm_open(shmName(mappedName).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------- NamedMutex

struct NamedMutex::Shared {
  std::atomic<uint32_t> state; // 0 fresh, 1 being set up, 2 ready
  pthread_mutex_t mutex;
};

NamedMutex::NamedMutex(std::unique_ptr<SharedBlock> b) : block_(std::move(b)) {
  shared_ = reinterpret_cast<Shared*>(block_->data());
}

NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::make(std::unique_ptr<SharedBlock> b) {
  if (!b) return nullptr;
  std::unique_ptr<NamedMutex> m(new NamedMutex(std::move(b)));
  Shared* s = m->shared_;
  uint32_t expected = 0;
  if (s->state.compare_exchange_strong(expected, 1)) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&s->mutex, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
      s->state.store(0);
      return nullptr;
    }
    s->state.store(2, std::memory_order_release);
    return m;
  }
  // Someone else is setting it up: give them a moment.
  for (int i = 0; i < 2000 && s->state.load(std::memory_order_acquire) != 2; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  if (s->state.load(std::memory_order_acquire) != 2) return nullptr;
  return m;
}

std::unique_ptr<NamedMutex> NamedMutex::createOrOpen(std::string_view mappedName) {
  return make(SharedBlock::createOrOpen(mappedName, sizeof(Shared)));
}

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view mappedName) {
  return make(SharedBlock::open(mappedName, sizeof(Shared)));
}

NamedMutex::Got NamedMutex::lock(std::chrono::milliseconds timeout) {
  int rc = EBUSY;
  // A brief spin first: the holder usually lets go within a round trip, and a
  // sleep-and-wake costs more than that.
  for (int i = 0; i < 200 && rc == EBUSY; ++i) {
    rc = pthread_mutex_trylock(&shared_->mutex);
    if (rc == EBUSY) __builtin_ia32_pause();
  }
  if (rc != EBUSY) {
  } else if (timeout == std::chrono::milliseconds::max()) {
    rc = pthread_mutex_lock(&shared_->mutex);
  } else {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ms = std::max<long long>(0, timeout.count());
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (ts.tv_nsec >= 1000000000) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000;
    }
    rc = pthread_mutex_clocklock(&shared_->mutex, CLOCK_MONOTONIC, &ts);
  }
  switch (rc) {
  case 0:
    return Got::Locked;
  case EOWNERDEAD:
    // The previous holder died: the lock is ours, and the mutex is made usable again.
    pthread_mutex_consistent(&shared_->mutex);
    return Got::Abandoned;
  case ETIMEDOUT:
    return Got::Timeout;
  default:
    return Got::Error;
  }
}

void NamedMutex::unlock() { pthread_mutex_unlock(&shared_->mutex); }

// ---------------------------------------------------------------- SignalServer

SignalServer::~SignalServer() {
  for (auto& c : conns_) ::close(c.fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  if (epollFd_ >= 0) ::close(epollFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  if (presenceFd_ >= 0) ::close(presenceFd_); // drops the presence lock last
}

std::unique_ptr<SignalServer> SignalServer::listen(std::string_view mappedName) {
  try {
    makeDirs(ipcRunDir());
  } catch (...) {
    return nullptr;
  }
  std::unique_ptr<SignalServer> s(new SignalServer);
  s->path_ = signalSocketPath(mappedName);
  // One server per name: the presence lock decides, and it is released by the
  // kernel when its holder dies, so a stale socket file never blocks a restart.
  s->presenceFd_ = ::open(presencePath(mappedName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (s->presenceFd_ < 0) return nullptr;
  ::fchmod(s->presenceFd_, 0644);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(s->presenceFd_, F_OFD_SETLK, &fl) != 0) return nullptr;

  s->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listenFd_ < 0) return nullptr;
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  ::unlink(s->path_.c_str());
  sockaddr_un a = socketAddress(s->path_);
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s->listenFd_);
    s->listenFd_ = -1;
    return nullptr;
  }
  ::chmod(s->path_.c_str(), 0666); // every local user may connect; requests carry their sender
  if (::listen(s->listenFd_, 128) != 0) return nullptr;
  s->epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  s->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->epollFd_ < 0 || s->stopFd_ < 0) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s->stopFd_;
  if (::epoll_ctl(s->epollFd_, EPOLL_CTL_ADD, s->stopFd_, &ev) != 0) return nullptr;
  ev.data.fd = s->listenFd_;
  if (::epoll_ctl(s->epollFd_, EPOLL_CTL_ADD, s->listenFd_, &ev) != 0) return nullptr;
  return s;
}

void SignalServer::accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Conn c{fd, {}};
    ucred uc{};
    socklen_t len = sizeof uc;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0) c.cred = {uc.pid, uc.uid, uc.gid};
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    conns_.push_back(c);
  }
}

void SignalServer::drop(int fd) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  std::erase_if(conns_, [fd](const Conn& c) { return c.fd == fd; });
  if (currentFd_ == fd) currentFd_ = -1;
}

SignalServer::Wait SignalServer::waitRequest(PeerCred& peer) {
  epoll_event evs[16];
  for (;;) {
    int n = ::epoll_wait(epollFd_, evs, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Error;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == stopFd_) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(stopFd_, &v, sizeof v); // auto-reset
        return Wait::Stopped;
      }
    }
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == listenFd_) {
        accept();
        continue;
      }
      uint8_t buf[64];
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        drop(fd);
        continue;
      }
      auto it = std::find_if(conns_.begin(), conns_.end(), [fd](const Conn& c) { return c.fd == fd; });
      if (it == conns_.end()) continue;
      peer = it->cred;
      // The kernel stamps each message with the identity of the process that wrote it.
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred uc;
          std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
          peer = {uc.pid, uc.uid, uc.gid};
        }
      }
      currentFd_ = fd;
      currentSeq_ = buf[got - 1]; // several signals at once: the latest request is the one in the block
      return Wait::Request;
    }
  }
}

void SignalServer::answer() {
  if (currentFd_ < 0) return;
  if (::send(currentFd_, &currentSeq_, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) drop(currentFd_);
  currentFd_ = -1;
}

void SignalServer::stop() {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
}

// ---------------------------------------------------------------- SignalClient

SignalClient::~SignalClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool SignalClient::serverPresent(std::string_view mappedName) { return presenceHeld(mappedName); }

std::unique_ptr<SignalClient> SignalClient::connect(std::string_view mappedName) {
  std::string path = signalSocketPath(mappedName);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return nullptr;
  sockaddr_un a = socketAddress(path);
  int rc;
  do {
    rc = ::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return nullptr; // nobody listening: no server
  std::unique_ptr<SignalClient> c(new SignalClient);
  c->fd_ = fd.release();
  return c;
}

bool SignalClient::setTimeout(std::chrono::milliseconds t) {
  long long v = t == std::chrono::milliseconds::max() ? -1 : std::max<long long>(1, t.count());
  if (v == timeoutSet_) return true;
  timeval tv{};
  if (v > 0) {
    tv.tv_sec = static_cast<time_t>(v / 1000);
    tv.tv_usec = static_cast<suseconds_t>((v % 1000) * 1000);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  timeoutSet_ = v;
  return true;
}

SignalClient::Result SignalClient::request(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || !setTimeout(timeout)) return Result::SendFailed;
  ++seq_;
  ssize_t n;
  do {
    n = ::send(fd_, &seq_, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return Result::SendFailed;
  const bool limited = timeout != std::chrono::milliseconds::max();
  const auto deadline = std::chrono::steady_clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
  for (;;) {
    uint8_t buf[16];
    n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      // Answers to requests given up earlier may still arrive: skip them.
      if (buf[n - 1] == seq_) return Result::Answered;
    } else if (n == 0) {
      return Result::Broken;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Result::Timeout;
    } else if (errno != EINTR) {
      return Result::Broken;
    }
    if (limited && std::chrono::steady_clock::now() >= deadline)
      return Result::Timeout;
  }
}

} // namespace ks
