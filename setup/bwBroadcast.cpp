/*
 * Sends one query datagram from a new UDP socket and waits for the first reply whose bytes equal
 * ServerIdStr, returning the sender's dotted address. Only a bad address or a failed socket or
 * send fills the error text; silence leaves both empty.
 */
#include "setup/bwBroadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace ks::net {

std::string TBWBroadcastClnt::Query(int timeOutMs) {
  FAnswer.clear();
  FError.clear();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // atoi alone would take "83x" as 83, so the digit check rejects it; an empty port gives 0 and
  // fails the range test.
  int port = std::atoi(Port.c_str());
  if (port <= 0 || port > 65535 || Port.find_first_not_of("0123456789") != std::string::npos ||
      ::inet_pton(AF_INET, Target.c_str(), &to.sin_addr) != 1) {
    FError = "invalid address " + Target + ":" + Port;
    return {};
  }
  to.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FError = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  // Without SO_BROADCAST the kernel refuses a send to 255.255.255.255.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (::sendto(fd, ClientIdStr.data(), ClientIdStr.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    FError = std::string("sendto: ") + std::strerror(errno);
    ::close(fd);
    return {};
  }
  using Clock = std::chrono::steady_clock;
  auto due = Clock::now() + std::chrono::milliseconds(std::max(timeOutMs, 0));
  char buf[1500];
  while (FAnswer.empty()) {
    // Recomputed each round, so ignored datagrams never stretch the wait past the deadline; a
    // negative timeout ends at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // A signal resumes the wait with the time still left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t r = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Anything but the exact answer text (an error report included) is ignored.
    if (r < 0 || std::string(buf, static_cast<size_t>(r)) != ServerIdStr) continue;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    FAnswer = text;
  }
  ::close(fd);
  return FAnswer;
}

} // namespace ks::net
