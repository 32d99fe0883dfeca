#include "platform/Ipc.h"

#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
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
#include <filesystem>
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

// The lock on the presence file, as another process holds it (F_UNLCK: none).
short presenceLock(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return F_UNLCK;
  return fl.l_type;
}

bool presenceHeld(std::string_view mapped) {
  Fd f(::open(presencePath(mapped).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return false;
  return presenceLock(f.fd) == F_WRLCK;
}

// Takes the presence of a channel. A presence file that is not the server
// account's own, or that someone merely holds a read lock on (nobody but a
// squatter does), is replaced; a live server's write lock refuses the name.
int takePresence(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    struct stat st{};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
      ::unlink(path.c_str());
      continue;
    }
    ::fchmod(f.fd, 0644);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(f.fd, F_OFD_SETLK, &fl) == 0) return f.release();
    if (presenceLock(f.fd) == F_WRLCK) return -1; // a live server
    ::unlink(path.c_str());
  }
  return -1;
}

constexpr size_t kHeader = 8;
size_t gMaxPerUid = 2048;

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

alignas(64) const uint8_t kZeros[512] = {};

// One past the last non-zero byte of p[0, n).
size_t usedLength(const uint8_t* p, size_t n) {
  size_t i = n;
  // Large steps first (memcmp is the fastest zero test at hand): most of a block is zeros.
  while (i >= sizeof kZeros && std::memcmp(p + i - sizeof kZeros, kZeros, sizeof kZeros) == 0) i -= sizeof kZeros;
  while (i >= 64 && std::memcmp(p + i - 64, kZeros, 64) == 0) i -= 64;
  while (i > 0 && p[i - 1] == 0) --i;
  return i;
}

// The session of a mapped session name ("<prefix>s<sid>.<rest>"), and its rest.
std::optional<std::pair<SessionId, std::string_view>> sessionOfName(std::string_view mapped) {
  std::string prefix = ipcPrefix();
  if (mapped.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view r = mapped.substr(prefix.size());
  if (r.size() < 3 || r[0] != 's') return std::nullopt;
  size_t dot = r.find('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;
  uint64_t sid = 0;
  for (size_t i = 1; i < dot; ++i) {
    if (r[i] < '0' || r[i] > '9' || sid > 0xFFFFFFFFull) return std::nullopt;
    sid = sid * 10 + static_cast<uint64_t>(r[i] - '0');
  }
  if (sid > 0xFFFFFFFFull) return std::nullopt;
  return std::make_pair(static_cast<SessionId>(sid), r.substr(dot + 1));
}

void raiseFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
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

std::string sessionChannelDir(SessionId sid) { return ipcRunDir() + "s" + std::to_string(sid) + "/"; }

std::string signalSocketPath(std::string_view mapped) {
  // A name that is a path (an endpoint in a private runtime folder) is its own place.
  if (!mapped.empty() && mapped.front() == '/') return std::string(mapped) + ".sock";
  std::string dir = ipcRunDir();
  std::string file(mapped);
  if (auto s = sessionOfName(mapped)) {
    dir = sessionChannelDir(s->first);
    file = std::string(s->second);
  }
  std::string p = dir + file + ".sock";
  // Socket paths are limited to 107 bytes; long ones use a digest of the name.
  if (p.size() + 4 >= sizeof(sockaddr_un::sun_path)) p = dir + hex(fnv1a(mapped), 16) + ".sock";
  return p;
}

bool prepareSessionChannels(SessionId sid, uid_t uid, gid_t gid) {
  std::string dir = sessionChannelDir(sid);
  dir.pop_back();
  try {
    makeDirs(ipcRunDir());
  } catch (...) {
    return false;
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0755) return true;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec); // another account's, or damaged: nothing of it is kept
    if (ec) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) return false;
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return false;
  if (::fchown(d.fd, uid, gid) != 0 && (st.st_uid != uid || ::geteuid() != uid)) {
    // Only root hands a folder to another account; a server running as the
    // account itself keeps its own.
    if (::geteuid() != uid) {
      ::rmdir(dir.c_str());
      return false;
    }
  }
  return ::fchmod(d.fd, 0755) == 0;
}

void removeSessionChannels(SessionId sid) {
  std::string dir = sessionChannelDir(sid);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------- groups

bool PeerCred::inGroup(gid_t g) const {
  if (gid == g) return true;
  return groups && std::find(groups->begin(), groups->end(), g) != groups->end();
}

std::optional<gid_t> kestrinGroup() {
  std::vector<char> buf(16384);
  group gr{};
  group* res = nullptr;
  if (::getgrnam_r("kestrin", &gr, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return res->gr_gid;
}

gid_t channelGroup() {
  static const gid_t g = kestrinGroup().value_or(::getegid());
  return g;
}

// ---------------------------------------------------------------- SharedBlock

SharedBlock::~SharedBlock() {
  if (data_) ::munmap(data_, size_);
}

std::unique_ptr<SharedBlock> SharedBlock::createOrOpen(std::string_view mappedName, size_t size, bool* existed) {
  if (size == 0) return nullptr;
  std::string n = shmName(mappedName);
  bool found = false;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644); // readable by every local user, whatever the umask
      found = false;
      break;
    }
    if (errno != EEXIST) return nullptr;
    // Kept from an earlier run of this account; anything else, or a block
    // others may write, is not ours to publish through.
    fd = ::shm_open(n.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) {
      found = true;
      break;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::shm_unlink(n.c_str());
  }
  if (fd < 0) return nullptr;
  Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return nullptr;
  if (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  std::unique_ptr<SharedBlock> b(new SharedBlock);
  b->data_ = static_cast<uint8_t*>(p);
  b->size_ = size;
  b->writable_ = true;
  if (existed) *existed = found;
  return b;
}

std::unique_ptr<SharedBlock> SharedBlock::open(std::string_view mappedName, size_t size) {
  if (size == 0) return nullptr;
  Fd fd(::shm_open(shmName(mappedName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.fd < 0) return nullptr;
  struct stat st{};
  // A view past the end of the object would fault on reading.
  if (::fstat(fd.fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd, 0);
  if (p == MAP_FAILED) return nullptr;
  std::unique_ptr<SharedBlock> b(new SharedBlock);
  b->data_ = static_cast<uint8_t*>(p);
  b->size_ = size;
  return b;
}

void SharedBlock::unlinkName(std::string_view mappedName) { ::shm_unlink(shmName(mappedName).c_str()); }

bool SharedBlock::exists(std::string_view mappedName) {
  int fd = ::shm_open(shmName(mappedName).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------- ChannelServer

void ChannelServer::setMaxConnectionsPerUidForTesting(size_t n) { gMaxPerUid = n ? n : 2048; }

ChannelServer::~ChannelServer() {
  for (auto& [fd, c] : conns_) ::close(fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  if (epollFd_ >= 0) ::close(epollFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  if (spareFd_ >= 0) ::close(spareFd_);
  if (buf_) ::munmap(buf_, mapped_);
  if (presenceFd_ >= 0) ::close(presenceFd_); // drops the presence lock last
}

std::unique_ptr<ChannelServer> ChannelServer::listen(std::string_view mappedName, uint32_t maxSize,
                                                     ChannelAccess access) {
  if (maxSize == 0) return nullptr;
  std::unique_ptr<ChannelServer> s(new ChannelServer);
  s->path_ = signalSocketPath(mappedName);
  s->maxSize_ = maxSize;
  s->access_ = access;
  try {
    makeDirs(std::filesystem::path(s->path_).parent_path());
  } catch (...) {
    return nullptr;
  }
  raiseFileLimit();
  // One server per name: the presence lock decides, and it is released by the
  // kernel when its holder dies, so a stale socket file never blocks a restart.
  s->presenceFd_ = takePresence(presencePath(mappedName));
  if (s->presenceFd_ < 0) return nullptr;

  s->listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listenFd_ < 0) return nullptr;
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  ::unlink(s->path_.c_str());
  sockaddr_un a = socketAddress(s->path_);
  // (Between bind and chmod the mode is the umask's; a group channel also checks
  // every connection it accepts, so nobody slips in through that moment.)
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s->listenFd_);
    s->listenFd_ = -1;
    return nullptr;
  }
  if (access == ChannelAccess::Group) {
    if (::chown(s->path_.c_str(), static_cast<uid_t>(-1), channelGroup()) != 0 && ::getegid() != channelGroup())
      return nullptr;
    ::chmod(s->path_.c_str(), 0660);
  } else {
    ::chmod(s->path_.c_str(), 0666); // every local user may connect; requests carry their sender
  }
  if (::listen(s->listenFd_, 128) != 0) return nullptr;
  s->epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  s->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (s->epollFd_ < 0 || s->stopFd_ < 0) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s->stopFd_;
  if (::epoll_ctl(s->epollFd_, EPOLL_CTL_ADD, s->stopFd_, &ev) != 0) return nullptr;
  ev.data.fd = s->listenFd_;
  if (::epoll_ctl(s->epollFd_, EPOLL_CTL_ADD, s->listenFd_, &ev) != 0) return nullptr;
  // The server's copy of each request: whole pages, so that pages past the head
  // can be given back (they read as zeros again) and their use seen with mincore.
  long page = ::sysconf(_SC_PAGESIZE);
  s->mapped_ = (maxSize + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
  void* p = ::mmap(nullptr, s->mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  s->buf_ = static_cast<uint8_t*>(p);
  s->head_ = std::min<size_t>(maxSize, static_cast<size_t>(page));
  return s;
}

bool ChannelServer::admit(int fd, Conn& c) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return false;
  c.cred.pid = uc.pid;
  c.cred.uid = uc.uid;
  c.cred.gid = uc.gid;
  std::vector<gid_t> groups(64);
  for (int i = 0; i < 4; ++i) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      c.cred.groups = std::make_shared<const std::vector<gid_t>>(std::move(groups));
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  if (access_ == ChannelAccess::Group && uc.uid != 0 && uc.uid != ::geteuid() && !c.cred.inGroup(channelGroup()))
    return false;
  return true;
}

bool ChannelServer::dropLeastRecent(uid_t uid, bool anyUid) {
  int victim = -1;
  uint64_t oldest = UINT64_MAX;
  for (auto& [fd, c] : conns_) {
    if ((anyUid || c.cred.uid == uid) && c.lastUse < oldest && fd != currentFd_) {
      oldest = c.lastUse;
      victim = fd;
    }
  }
  if (victim < 0) return false;
  drop(victim);
  return true;
}

void ChannelServer::accept() {
  for (int i = 0; i < 256; ++i) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the least recently used connection makes room;
        // with none to give, the newcomer is refused through the spare one.
        if (dropLeastRecent(0, true)) continue;
        if (spareFd_ >= 0) {
          ::close(spareFd_);
          int k = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (k >= 0) ::close(k);
          spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (k >= 0) continue;
        }
      }
      return;
    }
    Conn c;
    if (!admit(fd, c)) {
      ::close(fd);
      continue;
    }
    c.lastUse = ++clock_;
    // One account's flood of connections costs that account its oldest ones.
    if (perUid_[c.cred.uid] >= gMaxPerUid) dropLeastRecent(c.cred.uid, false);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    ++perUid_[c.cred.uid];
    conns_.emplace(fd, std::move(c));
  }
}

void ChannelServer::drop(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  auto u = perUid_.find(it->second.cred.uid);
  if (u != perUid_.end() && --u->second == 0) perUid_.erase(u);
  conns_.erase(it);
  std::erase(ready_, fd);
  if (currentFd_ == fd) currentFd_ = -1;
}

void ChannelServer::prepare(size_t len) {
  if (len < head_ && dirty_ > len) std::memset(buf_ + len, 0, std::min(dirty_, head_) - len);
  dirty_ = std::min(len, head_);
  unclean_ = true;
}

size_t ChannelServer::measure(bool& touched) {
  unclean_ = false;
  touched = false;
  size_t used = 0;
  if (maxSize_ > head_) {
    // Past the head only pages that were touched can hold anything.
    size_t pages = (mapped_ - head_) / head_;
    unsigned char vec[256];
    bool any = false;
    for (size_t first = 0; first < pages; first += sizeof vec) {
      size_t k = std::min(pages - first, sizeof vec);
      if (::mincore(buf_ + head_ + first * head_, k * head_, vec) != 0) {
        std::memset(vec, 1, k);
      }
      for (size_t i = 0; i < k; ++i) {
        if (!(vec[i] & 1)) continue;
        any = true;
        size_t off = head_ + (first + i) * head_;
        size_t u = usedLength(buf_ + off, std::min(head_, maxSize_ - off));
        if (u) used = off + u;
      }
    }
    touched = any;
    if (used) {
      dirty_ = head_;
      return used;
    }
  }
  used = usedLength(buf_, head_);
  dirty_ = used;
  return used;
}

void ChannelServer::release(bool touched) {
  if (touched) ::madvise(buf_ + head_, mapped_ - head_, MADV_DONTNEED); // they read as zeros again
}

void ChannelServer::clean() {
  bool touched = false;
  measure(touched);
  release(touched);
}

ChannelServer::Wait ChannelServer::waitRequest(PeerCred& peer) {
  if (unclean_) clean(); // the last request was not answered
  currentFd_ = -1;
  epoll_event evs[64];
  for (;;) {
    if (ready_.empty()) {
      int n = ::epoll_wait(epollFd_, evs, 64, -1);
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
      for (int i = 0; i < n; ++i) ready_.push_back(evs[i].data.fd);
    }
    int fd = ready_.front();
    ready_.pop_front();
    if (fd == listenFd_) {
      accept();
      continue;
    }
    auto it = conns_.find(fd);
    if (it == conns_.end()) continue;
    uint8_t hdr[kHeader];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    iovec iov[2] = {{hdr, kHeader}, {buf_, maxSize_}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    PeerCred sender = it->second.cred;
    bool stamped = false;
    if (got > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          // The kernel stamps each message with the identity of the process that wrote it.
          ucred uc;
          std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
          if (uc.uid != sender.uid) sender.groups.reset();
          sender.pid = uc.pid;
          sender.uid = uc.uid;
          sender.gid = uc.gid;
          stamped = true;
        } else if (c->cmsg_type == SCM_RIGHTS) {
          // Descriptors nobody asked for are closed at once.
          size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t j = 0; j < k; ++j) {
            int x;
            std::memcpy(&x, CMSG_DATA(c) + j * sizeof(int), sizeof x);
            ::close(x);
          }
        }
      }
    }
    if (got < static_cast<ssize_t>(kHeader) || !stamped) {
      // Closed, broken, or not a request of ours: only this client is affected.
      // Whatever of it reached the buffer is zeroed again.
      if (got > static_cast<ssize_t>(kHeader)) clean();
      drop(fd);
      continue;
    }
    // A request longer than the channel arrives cut to the channel size.
    prepare(std::min<size_t>(static_cast<size_t>(got) - kHeader, maxSize_));
    it->second.lastUse = ++clock_;
    currentFd_ = fd;
    currentSeq_ = rd32(hdr);
    currentWant_ = std::min(rd32(hdr + 4), maxSize_);
    peer = std::move(sender);
    return Wait::Request;
  }
}

void ChannelServer::answer() {
  // Whatever the handler wrote decides what is sent and what is zeroed before
  // the next request.
  bool touched = false;
  size_t used = measure(touched);
  if (currentFd_ < 0) {
    release(touched);
    return;
  }
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(used, currentWant_));
  uint8_t hdr[kHeader];
  wr32(hdr, currentSeq_);
  wr32(hdr + 4, n);
  iovec iov[2] = {{hdr, kHeader}, {buf_, n}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n ? 2 : 1;
  ssize_t sent;
  do {
    sent = ::sendmsg(currentFd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  // A client that does not take its answers loses its connection, not the server its time.
  release(touched);
  if (sent != static_cast<ssize_t>(kHeader + n)) drop(currentFd_);
  currentFd_ = -1;
}

void ChannelServer::stop() {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
}

// ---------------------------------------------------------------- ChannelClient

ChannelClient::~ChannelClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool ChannelClient::serverPresent(std::string_view mappedName) { return presenceHeld(mappedName); }

std::unique_ptr<ChannelClient> ChannelClient::connect(std::string_view mappedName) {
  std::string path = signalSocketPath(mappedName);
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return nullptr;
  sockaddr_un a = socketAddress(path);
  int rc;
  do {
    rc = ::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return nullptr; // nobody listening: no server
  std::unique_ptr<ChannelClient> c(new ChannelClient);
  c->fd_ = fd.release();
  // Start at a number no earlier connection of this object used.
  c->seq_ = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return c;
}

bool ChannelClient::setTimeout(std::chrono::milliseconds t) {
  long long v = t == std::chrono::milliseconds::max() ? -1 : std::max<long long>(1, t.count());
  if (v == timeoutSet_) return true;
  timeval tv{};
  if (v > 0) {
    tv.tv_sec = static_cast<time_t>(v / 1000);
    tv.tv_usec = static_cast<suseconds_t>((v % 1000) * 1000);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
  timeoutSet_ = v;
  return true;
}

ChannelClient::Result ChannelClient::request(const void* data, uint32_t len, uint8_t* answer, uint32_t want,
                                             uint32_t* got, std::chrono::milliseconds timeout) {
  *got = 0;
  if (fd_ < 0 || !setTimeout(timeout)) return Result::SendFailed;
  ++seq_;
  uint8_t hdr[kHeader];
  wr32(hdr, seq_);
  wr32(hdr + 4, want);
  iovec iov[2] = {{hdr, kHeader}, {const_cast<void*>(data), len}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = len && data ? 2 : 1;
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::Timeout;
  if (n != static_cast<ssize_t>(kHeader + (m.msg_iovlen == 2 ? len : 0))) return Result::SendFailed;
  const bool limited = timeout != std::chrono::milliseconds::max();
  const auto deadline = std::chrono::steady_clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
  for (;;) {
    uint8_t ahdr[kHeader];
    iovec aiov[2] = {{ahdr, kHeader}, {answer, want}};
    msghdr am{};
    am.msg_iov = aiov;
    am.msg_iovlen = want ? 2 : 1;
    n = ::recvmsg(fd_, &am, 0);
    if (n >= static_cast<ssize_t>(kHeader)) {
      // Answers to requests given up earlier may still arrive: skip them.
      size_t k = std::min<size_t>(static_cast<size_t>(n) - kHeader, want);
      if (rd32(ahdr) == seq_) {
        *got = static_cast<uint32_t>(k);
        return Result::Answered;
      }
      if (k) std::memset(answer, 0, k); // only this request's answer is left in the caller's memory
    } else if (n >= 0) {
      return Result::Broken; // closed (0) or not an answer
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Result::Timeout;
    } else if (errno != EINTR) {
      return Result::Broken;
    }
    if (limited && std::chrono::steady_clock::now() >= deadline) return Result::Timeout;
  }
}

} // namespace ks
