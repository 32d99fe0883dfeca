// The server side of the typed-packet connection and of discovery, on 127.0.0.1
// at ephemeral ports, each on a thread of its own, for the connection's tests.
#pragma once

#include "setup/uKsNetTypes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kstest {

// IPv4 address with the port in network byte order; an address that inet_pton can't parse leaves
// sin_addr zero.
inline sockaddr_in loopback(const char* addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}

// The port given to a socket bound to port 0, returned in host byte order.
inline uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline uint16_t deadPort(int type = SOCK_STREAM) {
  // Binding to port 0 makes the kernel pick a free port; after close nothing listens there, so a
  // connection to it finds no server.
  int fd = ::socket(AF_INET, type, 0);
  auto sa = loopback("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  uint16_t p = boundPort(fd);
  ::close(fd);
  return p;
}

// Accepts connections one after another and speaks the server side: answers
// pings, accepts offered files and their parts (checking the ranges as a strict
// server would), and records every frame it gets. Tests also send raw bytes.
class KsTestPeer {
public:
  // Tests change these from their own thread while the peer's thread reads them for each frame,
  // hence atomic.
  std::atomic<bool> answerPings{true}, acceptOffers{true}, answerParts{true};

  // A file as received: its offer, the bytes of accepted parts joined in order, and the header of
  // every part, accepted or not.
  struct InFile {
    ks::net::TPktFileBegin offer;
    std::string bytes;
    std::vector<ks::net::TPktFilePart> parts;
  };

  KsTestPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto sa = loopback("127.0.0.1", 0);
    // Port 0 gives an ephemeral port, which is read into port_ before the thread starts, so port()
    // is ready once the constructor returns.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("test peer: cannot listen on 127.0.0.1");
    port_ = boundPort(listener_);
    thread_ = std::thread([this] { Run(); });
  }
  ~KsTestPeer() {
    // Run polls with a 20 ms timeout, so it sees stop_ within about that time and join returns.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    std::lock_guard lock(m_);
    if (conn_ >= 0) ::close(conn_);
  }

  uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

  // Raw bytes on the current connection.
  void send(const std::string& bytes) {
    std::lock_guard lock(m_);
    // MSG_NOSIGNAL turns a send on a connection the other side closed into an error instead of
    // SIGPIPE. Nothing is sent when there is no connection.
    if (conn_ >= 0) [[maybe_unused]] auto n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Frame of `type`: the serialized object (nothing when obj is null) followed by `extra` raw
  // bytes, such as a part's file data.
  void sendPacket(uint16_t type, const ks::net::TKsPacketObj* obj = nullptr, const std::string& extra = {}) {
    std::string body = obj ? ks::net::SerializePacket(*obj) : std::string();
    send(ks::net::EncodeFrame(type, body + extra));
  }
  void closeConnection() {
    std::lock_guard lock(m_);
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  bool connected() {
    std::lock_guard lock(m_);
    return conn_ >= 0;
  }
  // Counts every accept, so a reconnect shows as a second connection.
  int connections() { return accepted_; }
  // Closed by the other side (or after a protocol error of ours).
  bool peerClosed() { return peerClosed_; }
  std::vector<ks::net::TKsFrame> frames() {
    std::lock_guard lock(m_);
    return frames_;
  }
  std::vector<ks::net::TKsFrame> framesOfType(uint16_t type) {
    std::vector<ks::net::TKsFrame> out;
    for (auto& f : frames())
      if (f.type == type) out.push_back(f);
    return out;
  }
  std::map<uint16_t, InFile> files() {
    std::lock_guard lock(m_);
    return files_;
  }

private:
  // Serves one connection at a time. With none open it polls only the listener, otherwise only the
  // connection, so a second client waits in the backlog until the first is closed.
  void Run() {
    std::string buf;
    while (!stop_) {
      int conn;
      {
        std::lock_guard lock(m_);
        conn = conn_;
      }
      pollfd p{conn >= 0 ? conn : listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (conn < 0) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(m_);
        conn_ = c;
        peerClosed_ = false;
        ++accepted_;
        // A new connection starts with an empty buffer, so half a frame left from the last one is
        // never joined to it.
        buf.clear();
        continue;
      }
      char chunk[65536];
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      // 0 means the client closed the connection and a negative value an error; both count as
      // closed by the other side.
      if (n <= 0) {
        peerClosed_ = true;
        closeConnection();
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      for (;;) {
        ks::net::TKsFrame f;
        size_t used = 0;
        // Several frames from one recv are handled in turn; a partial frame stays in buf until
        // more bytes arrive.
        auto st = ks::net::ParseFrame(buf, f, used);
        if (st == ks::net::FrameStatus::NeedMore) break;
        // A malformed frame drops the connection, as a strict server would.
        if (st != ks::net::FrameStatus::Complete) {
          closeConnection();
          break;
        }
        buf.erase(0, used);
        Handle(f);
      }
    }
  }

  // Records the frame before answering, so frames() lists it even if no answer is sent.
  void Handle(const ks::net::TKsFrame& f) {
    using namespace ks::net;
    {
      std::lock_guard lock(m_);
      frames_.push_back(f);
    }
    if (f.type == ptPing && answerPings) sendPacket(ptPong);
    if (f.type == ptFileBegin) {
      TPktFileBegin offer;
      DeserializePacket(offer, f.body);
      {
        std::lock_guard lock(m_);
        files_[offer.FileId].offer = offer;
      }
      TPktFileBeginAns ans;
      ans.FileId = offer.FileId;
      // The offer is stored even when acceptOffers refuses it.
      ans.Accepted = acceptOffers;
      sendPacket(ptFileBeginAns, &ans);
    }
    if (f.type == ptFilePart) {
      TPktFilePart part;
      // The part header's length marks where the file data begins; when the header can't be
      // parsed, used covers the whole body, so no data is taken.
      size_t used = DeserializePacket(part, f.body).value_or(f.body.size());
      TPktFilePartAns ans;
      ans.FileId = part.FileId;
      {
        std::lock_guard lock(m_);
        InFile& file = files_[part.FileId];
        file.parts.push_back(part);
        // A part is accepted only if it starts right where the received bytes end. For example,
        // with 100 bytes held, a part at 100 is appended, while one at 0 or 150 is refused.
        ans.Accepted = static_cast<size_t>(part.RangeBegin) == file.bytes.size();
        if (ans.Accepted) file.bytes += f.body.substr(used);
      }
      // With answerParts off the part is still stored, but no answer is sent.
      if (answerParts) sendPacket(ptFilePartAns, &ans);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, peerClosed_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  int conn_ = -1;
  std::vector<ks::net::TKsFrame> frames_;
  std::map<uint16_t, InFile> files_;
};

// Answers a discovery query on 127.0.0.1: to every datagram equal to `query`,
// each answer (text, from the address given) in order.
class KsTestHub {
public:
  KsTestHub(std::string query, std::vector<std::pair<std::string, std::string>> answers)
      : query_(std::move(query)), answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = loopback("127.0.0.1", 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("test hub: cannot bind 127.0.0.1");
    port_ = boundPort(fd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~KsTestHub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

private:
  void Run() {
    char buf[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Only datagrams exactly equal to the query count; other datagrams and read errors are
      // ignored.
      if (n < 0 || std::string(buf, static_cast<size_t>(n)) != query_) continue;
      ++queries_;
      // Each answer goes out from a new socket bound to its own address, so the client sees it
      // come from that address; an address that can't be bound is skipped.
      for (auto& [addr, text] : answers_) {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto me = loopback(addr.c_str(), 0);
        if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0)
          ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        ::close(s);
      }
    }
  }
  std::string query_;
  std::vector<std::pair<std::string, std::string>> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
};

} // namespace kstest
