#include "Common/ntptime.h"

#include "Common/timeconv.h"
#include "Common/uKsCommon.h"
#include "platform/Root.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace ks {

namespace {

class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::optional<Address> Resolve(const std::string& host, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) { // a dotted address is used as it is
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET; // as the dotted form: time servers all answer on IPv4
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::memcpy(&a.addr, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  if (a.addr.ss_family != AF_INET) return std::nullopt;
  reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
  return a;
}

// Waits until the socket is readable, the time is up or a stop is asked for.
bool WaitReadable(int fd, std::chrono::milliseconds timeout, const std::stop_token& stop) {
  using namespace std::chrono;
  auto until = steady_clock::now() + timeout;
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left.count() <= 0) return false;
    // Short slices keep a stop request prompt.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

} // namespace

TSntpResult SntpQuery(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                      const std::function<SysTime()>& now, std::stop_token stop) {
  TSntpResult result; // status 1 unless everything below succeeds
  auto server = Resolve(host, port);
  if (!server) return result;
  Socket sock(::socket(server->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return result;
  // Connected: the kernel passes on only datagrams from the server's address and port.
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&server->addr), server->len) != 0) return result;

  uint8_t request[kSntpPacketSize] = {};
  request[0] = 0x1B; // leap indicator 0, version 3, mode 3 (client)
  SysTime t1 = now();
  TNtpTimestamp sent = TimeToNtp(t1);
  // Random bits below the millisecond make the originate time that the answer must
  // echo unguessable; the millisecond value stays the same.
  static thread_local std::mt19937 rng{std::random_device{}()};
  sent.Fraction += std::uniform_int_distribution<uint32_t>(0, 4294966)(rng);
  WriteNtpTimestamp(request + 40, sent);
  if (::send(sock.fd(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return result;

  if (!WaitReadable(sock.fd(), timeout, stop)) return result;
  uint8_t answer[kSntpPacketSize + 1];
  ssize_t n = ::recv(sock.fd(), answer, sizeof answer, MSG_TRUNC);
  if (n != static_cast<ssize_t>(kSntpPacketSize)) return result;
  SysTime t4 = now();

  TNtpTimestamp t2 = ReadNtpTimestamp(answer + 32), t3 = ReadNtpTimestamp(answer + 40);
  SysTime t2Time = NtpToTime(t2), t3Time = NtpToTime(t3);
  auto delay = (t4 - t1) - (t3Time - t2Time);
  result.Delay = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
  result.Time = t3Time + delay / 2;

  int leap = answer[0] >> 6, version = (answer[0] >> 3) & 7, mode = answer[0] & 7, stratum = answer[1];
  bool fromServer = mode == 4 && version >= 1 && version <= 4;
  bool ours = ReadNtpTimestamp(answer + 24) == sent;
  bool synchronised = leap != 3 && stratum >= 1 && stratum <= 15;
  result.Status = fromServer && ours && synchronised && t3.Seconds != 0 ? 0 : 1;
  return result;
}

std::optional<TTimeServer> ParseTimeServer(const std::string& text) {
  TTimeServer s;
  size_t colon = text.find(':');
  s.Host = text.substr(0, colon);
  if (s.Host.empty()) return std::nullopt;
  if (colon == std::string::npos) return s;
  std::string portText = text.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int port = std::stoi(portText);
  if (port < 1 || port > 65535) return std::nullopt;
  s.Port = static_cast<uint16_t>(port);
  return s;
}

std::string ConfiguredTimeServer() {
  // A test or demo root never sends a datagram off the machine unless it names a server itself.
  const char* fallback = installRoot() == fs::path("/") ? kDefaultTimeServer : "127.0.0.1";
  return InstallationSetting(kTimeServerValue, fallback);
}

} // namespace ks
