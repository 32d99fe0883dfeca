// A scripted SNTP responder on 127.0.0.1 at an ephemeral port: each request gets
// the answer the test asked for.
#pragma once

#include "Common/timeconv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kstest {

class SntpResponder {
public:
  enum class Answer {
    Good,         // a synchronised server's answer
    ZeroTransmit, // transmit seconds 0
    Short,        // 47 bytes
    Long,         // 49 bytes
    WrongOrigin,  // the originate time is not the request's transmit time
    WrongMode,    // mode 3 (a client's packet)
    Stratum0,     // a refusal ("kiss of death")
    Leap3,        // the server is not synchronised
    OtherPort,    // the good answer, but from another port
    None,         // no answer at all
  };

  SntpResponder() : fd_(bound()), other_(bound()) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~SntpResponder() {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    for (int fd : {fd_, other_, stop_[0], stop_[1]}) ::close(fd);
  }

  uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  // What the next requests get: the kind of answer, the server's transmit time
  // (its receive time is the same), and how long it waits before answering.
  void script(Answer a, ks::SysTime transmit, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mx_);
    answer_ = a;
    transmit_ = transmit;
    wait_ = wait;
  }
  int requests() const { return requests_; }
  // The transmit timestamp of the last request (bytes 40-47) and its first byte.
  ks::TNtpTimestamp lastTransmit() {
    std::lock_guard lock(mx_);
    return lastTransmit_;
  }
  uint8_t lastFirstByte() {
    std::lock_guard lock(mx_);
    return lastFirst_;
  }

private:
  static int bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      uint8_t req[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Answer a;
      ks::SysTime transmit;
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mx_);
        a = answer_;
        transmit = transmit_;
        wait = wait_;
        if (n >= 48) lastTransmit_ = ks::ReadNtpTimestamp(req + 40);
        lastFirst_ = req[0];
      }
      ++requests_;
      if (a == Answer::None) continue;
      if (wait.count() > 0) {
        pollfd s{stop_[0], POLLIN, 0};
        if (::poll(&s, 1, static_cast<int>(wait.count())) > 0) return;
      }
      std::vector<uint8_t> out(48, 0);
      int leap = a == Answer::Leap3 ? 3 : 0, mode = a == Answer::WrongMode ? 3 : 4;
      out[0] = static_cast<uint8_t>(leap << 6 | 4 << 3 | mode);
      out[1] = a == Answer::Stratum0 ? 0 : 2;
      std::memcpy(out.data() + 24, req + 40, 8); // originate := the request's transmit time
      if (a == Answer::WrongOrigin) out[31] ^= 1;
      ks::TNtpTimestamp t = ks::TimeToNtp(transmit);
      if (a == Answer::ZeroTransmit) t.Seconds = 0;
      ks::WriteNtpTimestamp(out.data() + 32, ks::TimeToNtp(transmit));
      ks::WriteNtpTimestamp(out.data() + 40, t);
      if (a == Answer::Short) out.resize(47);
      if (a == Answer::Long) out.resize(49);
      ::sendto(a == Answer::OtherPort ? other_ : fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }

  int fd_, other_;
  uint16_t port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mx_;
  Answer answer_ = Answer::Good;
  ks::SysTime transmit_{};
  std::chrono::milliseconds wait_{0};
  ks::TNtpTimestamp lastTransmit_;
  uint8_t lastFirst_ = 0;
  std::atomic<int> requests_{0};
};

} // namespace kstest
