// The packet connection over loopback against bare TCP doing the same exchange
// in the same run: ping round trips against an 8-byte ping-pong, and a file sent
// in parts against bare parts of the same size, each acknowledged before the next.
//
//   bench_netconn [--json] [--pings N] [--mib M]
#include "setup/uKsNetConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace ks::net;
using Clock = std::chrono::steady_clock;

namespace {

// recv may return fewer bytes than asked, so the loop advances p until n reaches 0. It returns
// false on a closed peer (0) or an error, leaving the bytes already read.
bool ReadAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
// MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. The first failed send ends
// the write silently.
void WriteAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t r = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (r <= 0) return;
    at += static_cast<size_t>(r);
  }
}

// sin_port is left 0, so the kernel picks a free port, and getsockname reads it back. The backlog
// of 1 fits the one client each server accepts.
int Listen(uint16_t& port) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(l, 1);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return l;
}

// The server side of the packet protocol: pongs, accepted offers and parts.
void PacketServer(int l) {
  int c = ::accept(l, nullptr, nullptr);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char header[kPktHeaderSize];
  std::string body;
  while (ReadAll(c, header, sizeof header)) {
    TKsFrame f;
    size_t used = 0;
    uint32_t len;
    // The body length is read from header bytes 4–7 in host byte order. The frame is then rebuilt
    // as header plus body for ParseFrame, and any status other than Complete ends the loop.
    std::memcpy(&len, header + 4, 4);
    body.resize(len);
    if (!ReadAll(c, body.data(), len)) break;
    if (ParseFrame(std::string(header, sizeof header) + body, f, used) != FrameStatus::Complete) break;
    if (f.type == ptPing) WriteAll(c, EncodeFrame(ptPong, ""));
    if (f.type == ptFileBegin) {
      TPktFileBegin b;
      DeserializePacket(b, f.body);
      TPktFileBeginAns a;
      a.FileId = b.FileId;
      a.Accepted = true;
      // Every offer and part is accepted with the FileId it came with, so the sender never has to
      // resend.
      WriteAll(c, EncodeFrame(ptFileBeginAns, SerializePacket(a)));
    }
    if (f.type == ptFilePart) {
      TPktFilePart p;
      DeserializePacket(p, f.body);
      TPktFilePartAns a;
      a.FileId = p.FileId;
      a.Accepted = true;
      WriteAll(c, EncodeFrame(ptFilePartAns, SerializePacket(a)));
    }
  }
  ::close(c);
}

// The floor: `size`-byte messages each answered by `answer` bytes.
void BareServer(int l, size_t size, size_t answer) {
  // Each server accepts exactly one connection and ends when that client closes. main joins the
  // thread only after closing its side.
  int c = ::accept(l, nullptr, nullptr);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf(size, '\0'), ack(answer, 'a');
  while (ReadAll(c, buf.data(), size)) WriteAll(c, ack);
  ::close(c);
}

int BareClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // NODELAY is set on the client as well, so the bare side matches the packet connection's
  // small-message behaviour.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this picks the upper middle value: with 4 samples, index 2.
  return v.empty() ? 0 : v[v.size() / 2];
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

} // namespace

int main(int argc, char** argv) {
  bool json = false;
  int pings = 2000, mib = 32;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") json = true;
    else if (a == "--pings" && i + 1 < argc) pings = std::atoi(argv[++i]);
    else if (a == "--mib" && i + 1 < argc) mib = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_netconn [--json] [--pings N] [--mib M]\n");
      return 2;
    }
  }

  // Ping round trips.
  std::vector<double> pingUs, barePingUs;
  {
    uint16_t port;
    int l = Listen(port);
    std::thread server(PacketServer, l);
    TKsNetConnection conn;
    conn.Addr = "127.0.0.1";
    conn.Port = std::to_string(port);
    if (!conn.Connect()) {
      std::fprintf(stderr, "bench_netconn: cannot connect to the packet server\n");
      return 1;
    }
    for (int i = 0; i < pings; ++i) {
      auto t = Clock::now();
      if (conn.Ping() != 1) {
        std::fprintf(stderr, "bench_netconn: a ping was not answered\n");
        return 1;
      }
      pingUs.push_back(Us(Clock::now() - t));
    }
    // The server loop ends only when the peer closes, so Close must come before join.
    conn.Close();
    server.join();
    ::close(l);
  }
  {
    uint16_t port;
    int l = Listen(port);
    // A pong frame's body is empty, so the bare exchange sends and answers header-sized messages.
    std::thread server(BareServer, l, kPktHeaderSize, kPktHeaderSize);
    int fd = BareClient(port);
    std::string msg(kPktHeaderSize, 'p');
    char ans[kPktHeaderSize];
    for (int i = 0; i < pings; ++i) {
      auto t = Clock::now();
      WriteAll(fd, msg);
      ReadAll(fd, ans, sizeof ans);
      barePingUs.push_back(Us(Clock::now() - t));
    }
    ::close(fd);
    server.join();
    ::close(l);
  }

  // A file in parts.
  const size_t fileSize = static_cast<size_t>(mib) << 20;
  double fileMs = 0, bareMs = 0;
  {
    uint16_t port;
    int l = Listen(port);
    std::thread server(PacketServer, l);
    TKsNetConnection conn;
    conn.Addr = "127.0.0.1";
    conn.Port = std::to_string(port);
    conn.Connect();
    bool done = false, ok = false;
    auto* file = new std::stringstream(std::string(fileSize, 'f'));
    auto t = Clock::now();
    // The callback sets done on Done or Failed, and ok only on Done. WaitFor is bounded by its
    // 120000 argument.
    conn.SendFile(file, true, "bench.bin", [&](const TKsNetFileInfoRec& r) {
      if (r.State == TKsFileState::Done || r.State == TKsFileState::Failed) {
        done = true;
        ok = r.State == TKsFileState::Done;
      }
    });
    conn.WaitFor([&] { return done; }, 120000);
    // The time covers the whole send, from before SendFile until done.
    fileMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    conn.Close();
    server.join();
    ::close(l);
    if (!ok) {
      std::fprintf(stderr, "bench_netconn: the file was not sent\n");
      return 1;
    }
  }
  {
    uint16_t port;
    int l = Listen(port);
    std::thread server(BareServer, l, kFilePartSize, 13);
    int fd = BareClient(port);
    std::string part(kFilePartSize, 'f');
    char ack[13];
    auto t = Clock::now();
    // Every part is a full kFilePartSize, and each waits for its 13-byte answer before the next.
    // This gives ceil(fileSize / kFilePartSize) parts.
    for (size_t sent = 0; sent < fileSize; sent += kFilePartSize) {
      WriteAll(fd, part);
      ReadAll(fd, ack, sizeof ack);
    }
    bareMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    ::close(fd);
    server.join();
    ::close(l);
  }

  double ping = Median(pingUs), barePing = Median(barePingUs);
  // For example, 32 MiB in 400 ms gives 80 MiB/s.
  double mibs = mib / (fileMs / 1000), bareMibs = mib / (bareMs / 1000);
  if (json) {
    // The file ratio is bare over connection, and the ping ratio is connection over bare. Each is
    // above 1 when the connection is slower.
    std::printf("{\"ping_median_us\": %.2f, \"bare_ping_median_us\": %.2f, \"ping_ratio\": %.2f, "
                "\"file_mib_per_s\": %.1f, \"bare_file_mib_per_s\": %.1f, \"file_ratio\": %.2f}\n",
                ping, barePing, ping / barePing, mibs, bareMibs, bareMibs / mibs);
  } else {
    std::printf("%-28s %12s %12s %8s\n", "measure", "connection", "bare TCP", "ratio");
    std::printf("%-28s %12.2f %12.2f %8.2f\n", "ping round trip, median us", ping, barePing, ping / barePing);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "file in parts, MiB/s", mibs, bareMibs, bareMibs / mibs);
  }
  return 0;
}
