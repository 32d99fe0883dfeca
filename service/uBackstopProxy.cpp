#include "service/uBackstopProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ks {

namespace {

// Binds to loopback only, port 0 letting the kernel choose; the IPv6 socket is made v6-only so it
// can share the IPv4 socket's port. Returns -1, with the socket closed, when bind or listen fails.
int ListenOn(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(const sockaddr_storage& ss) {
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  // A failed conversion leaves the buffer empty, giving an empty string.
  return buf;
}

// Closes with a reset instead of an orderly end.
void ResetClose(int fd) {
  // Linger on with a zero timeout makes close() drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; partial
    // sends continue where they stopped and EINTR retries.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves bytes both ways between two sockets through kernel pipes until both
// directions have ended; a half-close is passed on.
void Relay(int a, int b) {
  int ab[2], ba[2];
  if (::pipe2(ab, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(ba, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(ab[0]), ::close(ab[1]);
    return;
  }
  // Larger pipes move a download in fewer, bigger steps (best effort).
  for (int fd : {ab[1], ba[1]}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  // One direction: bytes spliced from `from` into its pipe and on to `to`; inPipe counts bytes in
  // the pipe, eof marks the source's end, done marks that the end was passed on.
  struct Dir {
    int from, to, pipeR, pipeW;
    size_t inPipe = 0;
    bool eof = false, done = false;
  } dirs[2] = {{a, b, ab[0], ab[1]}, {b, a, ba[0], ba[1]}};
  constexpr size_t kChunk = 1 << 20;
  while (!(dirs[0].done && dirs[1].done)) {
    pollfd p[2];
    for (int i = 0; i < 2; ++i) {
      Dir& d = dirs[i];
      short ev = 0;
      // A direction reads only when its pipe is empty, so it never holds more than one chunk;
      // while data waits, its destination's POLLOUT wakes the loop instead. A done direction gets
      // fd -1, which poll ignores.
      if (!d.eof && d.inPipe == 0) ev |= POLLIN;
      p[i] = {d.done ? -1 : d.from, ev, 0};
    }
    // Writes that wait on the other side are polled on that socket's POLLOUT.
    pollfd w[2];
    for (int i = 0; i < 2; ++i) w[i] = {dirs[i].inPipe && !dirs[i].done ? dirs[i].to : -1, POLLOUT, 0};
    pollfd all[4] = {p[0], p[1], w[0], w[1]};
    if (::poll(all, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool failed = false;
    for (int i = 0; i < 2 && !failed; ++i) {
      Dir& d = dirs[i];
      if (d.done) continue;
      // POLLHUP and POLLERR also trigger the splice, which then returns 0 for the end or -1 for
      // the error.
      if (!d.eof && d.inPipe == 0 && (all[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::splice(d.from, nullptr, d.pipeW, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) d.inPipe += static_cast<size_t>(n);
        else if (n == 0) d.eof = true;
        else if (errno != EAGAIN && errno != EINTR) failed = true;
      }
      // Drains until the destination would block; the rest waits for POLLOUT on the next round.
      while (d.inPipe > 0) {
        ssize_t n = ::splice(d.pipeR, nullptr, d.to, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) d.inPipe -= static_cast<size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        else {
          failed = true;
          break;
        }
      }
      // Half-close: the peer sees this direction end while the other keeps flowing.
      if (d.eof && d.inPipe == 0) {
        ::shutdown(d.to, SHUT_WR);
        d.done = true;
      }
    }
    // An error in either direction stops both; the caller closes the sockets.
    if (failed) break;
  }
  for (int fd : {ab[0], ab[1], ba[0], ba[1]}) ::close(fd);
}

} // namespace

// Asks sock_diag for the TCP socket with exactly these two ends and returns its owner uid and
// inode from the first reply. Facts() passes the client's address and the original destination,
// the two ends of the program's own socket; the proxy's accepted socket has the proxy as its other
// end and does not match. uid and inode are written only when found.
bool TcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid, ino_t& inode) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // All bits set: a socket in any TCP state matches.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(PortOf(local));
  msg.req.id.idiag_dport = htons(PortOf(remote));
  // Without a cookie the kernel looks the socket up by its addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET6) {
    std::memcpy(msg.req.id.idiag_src, &reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, 16);
    std::memcpy(msg.req.id.idiag_dst, &reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr, 16);
  } else {
    std::memcpy(msg.req.id.idiag_src, &reinterpret_cast<const sockaddr_in&>(local).sin_addr, 4);
    std::memcpy(msg.req.id.idiag_dst, &reinterpret_cast<const sockaddr_in&>(remote).sin_addr, 4);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  // One request and one read of up to 8 KiB; a reply of any other type, such as an error, ends the
  // walk with nothing found.
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      auto* r = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      uid = r->idiag_uid;
      inode = r->idiag_inode;
      found = true;
      break;
    }
  }
  ::close(nl);
  return found;
}

namespace {

// True when /proc/pid belongs to uid and one of its descriptors links to exactly `link`; the uid
// check skips other accounts' processes before their descriptor lists are read.
bool HoldsSocket(pid_t pid, uid_t uid, const std::string& link) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) return false;
  DIR* d = ::opendir((dir + "/fd").c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // readlinkat does not terminate the text, so the match compares the returned length and bytes.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

} // namespace

// Returns the first process found holding the socket with this inode, trying the hint pids before
// scanning every numeric /proc entry; 0 when none holds it or /proc cannot be read.
pid_t SocketProcess(uid_t uid, ino_t inode, const std::vector<pid_t>& hint) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  for (pid_t p : hint)
    if (p > 0 && HoldsSocket(p, uid, link)) return p;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips non-numeric entries; *end is nonzero when digits are followed by anything.
    if (pid <= 0 || *end) continue;
    if (HoldsSocket(static_cast<pid_t>(pid), uid, link)) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

TBackstopProxy::TBackstopProxy(TProxyDecision decide, TProxyGatherDone enough)
    : decide_(std::move(decide)), enough_(std::move(enough)) {}

TBackstopProxy::~TBackstopProxy() { Stop(); }

bool TBackstopProxy::Start(std::string* error) {
  // Port 0: the kernel picks a free port, read back through getsockname.
  listen4_ = ListenOn(AF_INET, 0);
  if (listen4_ < 0) {
    if (error) *error = std::string("listen on 127.0.0.1: ") + std::strerror(errno);
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen4_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = PortOf(ss);
  // A failure is not an error: listen6_ stays -1 and poll() in AcceptLoop skips it.
  listen6_ = ListenOn(AF_INET6, port_); // no IPv6 here: IPv4 alone
  // The eventfd lets Stop() wake the acceptor's poll.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Cleared before the thread starts so the loop runs again after an earlier Stop().
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TBackstopProxy::Stop() {
  // Not started or already stopped: nothing to do, so the destructor may call it after an explicit
  // Stop().
  if (!acceptor_.joinable()) return;
  stopping_ = true;
  uint64_t one = 1;
  // Wakes the acceptor's poll; it then sees stopping_ and leaves.
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  acceptor_.join();
  // Listeners close only after the join, so the acceptor never polls a closed descriptor.
  for (int* fd : {&listen4_, &listen6_, &wake_})
    if (*fd >= 0) ::close(*fd), *fd = -1;
  // Connections at work are cut, and their threads (which use this object) are awaited.
  {
    std::lock_guard lock(m_);
    // Shutdown, not close: threads blocked in recv, poll or Relay on these sockets return, and
    // each thread still closes its own descriptor.
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  while (active_ > 0) ::usleep(10000);
}

// A socket registered after Stop()'s shutdown sweep is shut down at once, so none slips past the
// sweep.
void TBackstopProxy::Track(int fd, bool on) {
  std::lock_guard lock(m_);
  if (on) {
    live_.insert(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  } else {
    live_.erase(fd);
  }
}

void TBackstopProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p[3] = {{listen4_, POLLIN, 0}, {listen6_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // An error other than EINTR ends accepting; the listeners stay open until Stop().
    if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && !stopping_; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the thread exists, so Stop() cannot see zero while a Serve() is about to
      // start.
      ++active_;
      std::thread([this, c] {
        Serve(c);
        --active_;
      }).detach();
    }
  }
}

// Fills c from the socket's peer and its pre-redirect destination; any failing query returns false
// and Serve() resets the connection.
bool TBackstopProxy::Facts(int client, TProxiedConnection& c) {
  sockaddr_storage peer{}, dst{};
  socklen_t len = sizeof peer;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  len = sizeof dst;
  // What the redirect changed: the program's own destination.
  int rc = peer.ss_family == AF_INET6
               ? ::getsockopt(client, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &dst, &len)
               : ::getsockopt(client, SOL_IP, SO_ORIGINAL_DST, &dst, &len);
  if (rc != 0) return false;
  c.Destination = dst;
  c.DestinationPort = PortOf(dst);
  c.DestinationText = AddressText(dst);
  return TcpSocketOwner(peer, dst, c.Uid, c.Inode);
}

void TBackstopProxy::Serve(int client) {
  TProxiedConnection c;
  auto loopback = [](const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr) != 0;
    return (ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr) >> 24) == 127;
  };
  // Only what the packet filter sent here, never loopback (a connection made
  // straight to the proxy would have it connect to itself).
  if (!Facts(client, c) || c.Uid == 0 || loopback(c.Destination)) {
    // Not ours to judge (a connection made straight to the proxy): closed.
    ResetClose(client);
    return;
  }
  {
    std::lock_guard lock(m_);
    // A uid already at PerAccountLimit open connections has the new one reset before any bytes are
    // read; the count is returned at the end of Serve().
    if (perAccount_[c.Uid] >= PerAccountLimit) {
      ResetClose(client);
      return;
    }
    ++perAccount_[c.Uid];
  }
  Track(client, true);
  // The first bytes: as many as it takes to decide, within the wait.
  std::string first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GatherWaitMs);
  char buf[4096];
  // Gathering ends at GatherMax bytes, when enough_ accepts what has come, when the GatherWaitMs
  // deadline passes, or when the client sends nothing more, closes or errors; whatever arrived
  // goes to decide_.
  while (first.size() < GatherMax && !(enough_ && enough_(first))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // The read is capped at what GatherMax still allows, so first never grows past it: with 100
    // bytes left, at most 100 are asked for.
    ssize_t n = ::recv(client, buf, std::min(sizeof buf, GatherMax - first.size()), 0);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  TProxyVerdict v;
  try {
    v = decide_(c, first);
  } catch (...) {
    // A throwing decide_ resets the connection rather than passing it undecided.
    v.What = TProxyVerdict::Reset;
  }
  if (v.What == TProxyVerdict::Answer) {
    // The answer is written whole, then a half-close lets the client read it to the end before the
    // close.
    WriteAll(client, v.Response.data(), v.Response.size());
    ::shutdown(client, SHUT_WR);
    Track(client, false);
    ::close(client);
  } else if (v.What == TProxyVerdict::Reset) {
    Track(client, false);
    ResetClose(client);
  } else {
    // The service's own account is never diverted, so this connection goes straight out.
    int out = ::socket(c.Destination.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The outbound socket is tracked too, so Stop() can cut a connect or relay in progress.
    if (out >= 0) Track(out, true);
    socklen_t dlen = c.Destination.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The bytes consumed while gathering are sent first, so the destination receives the client's
    // stream unbroken.
    const bool joined = out >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&c.Destination), dlen) == 0 &&
                        WriteAll(out, first.data(), first.size());
    if (joined) Relay(client, out);
    if (out >= 0) {
      Track(out, false);
      ::close(out);
    }
    Track(client, false);
    // Only a joined and relayed connection ends with an orderly close; a failed connect or first
    // write resets the client.
    if (joined) ::close(client);
    else ResetClose(client);
  }
  std::lock_guard lock(m_);
  // Entries are erased at zero so the map holds only accounts with open connections.
  if (--perAccount_[c.Uid] <= 0) perAccount_.erase(c.Uid);
}

} // namespace ks
