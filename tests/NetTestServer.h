// A small HTTP server on 127.0.0.1 (ephemeral port) and the bodies it sends,
// shared by the network filter's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kstest {

// 300 rounds of every byte value 0–255 give 76800 bytes, and the protocol-like tail adds 20 more,
// so "/page" advertises a Content-Length of 76820.
inline std::string binaryBody() {
  std::string b;
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 256; ++c) b.push_back(static_cast<char>(c));
  return b + "\r\n\r\nGET / HTTP/1.1\r\n"; // bytes that look like protocol stay data
}

// Longer than one request record's data area, sent at once, ended by closing.
inline std::string bigResponse() {
  // HTTP/1.0 with no Content-Length, so the client learns where the body ends only when serve
  // closes the socket.
  std::string r = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  while (r.size() < 150000) r += "wiersz " + std::to_string(r.size()) + "\n";
  return r;
}

inline const std::string kSplitFirst = "<p>pierwsza część</p>";
inline const std::string kSplitSecond = "<p>druga część, słowo zakazane</p>";

// Answers "/page" (binary, with a length, kept alive), "/split" (two parts
// 300 ms apart, ended by closing) and anything else with 404.
class HttpServer {
public:
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads the chosen
  // one back into port_. The acceptor thread starts last, once fd_ is listening.
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // shutdown makes the blocked accept4 fail, so acceptLoop leaves. conns_ is joined only after
  // acceptor_, so no thread is added while it is walked. A serve thread on a kept-alive connection
  // ends only when its client closes, so the destructor waits for that.
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // operator[] inserts a zero count for a path never requested, so unknown paths answer 0.
  int hits(const std::string& path) {
    std::lock_guard lock(mx_);
    return hits_[path];
  }

private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      // One thread per connection, kept in conns_ until the destructor joins it.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and any error just stops sending.
  static void sendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      // Reads until a whole header block is buffered. Bytes past the blank line stay in `in` for
      // the next request on a kept-alive connection.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      // For "GET /page HTTP/1.1", sp1 is 3 and sp2 is 9, so path is the 5 characters "/page".
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mx_);
        ++hits_[path];
      }
      if (path == "/page") {
        std::string body = binaryBody();
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        // Only "/page" can keep its connection: an HTTP/1.1 request without "Connection: close"
        // loops back for the next request. Every other branch closes the socket.
        bool keepAlive = head.find("HTTP/1.1") != std::string::npos && head.find("Connection: close") == std::string::npos;
        if (keepAlive) continue;
      } else if (path == "/big") {
        sendAll(fd, bigResponse());
      } else if (path == "/split") {
        sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + kSplitFirst);
        // The pause puts the two parts 300 ms apart, so a test sees the first arrive and be
        // handled before the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sendAll(fd, kSplitSecond);
      } else {
        sendAll(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
      ::close(fd);
      return;
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mx_;
  std::map<std::string, int> hits_;
};

} // namespace kstest
