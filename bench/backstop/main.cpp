// The backstop's cost, with the real service in a network namespace of this
// run's own: a new web connection of a filtered account (redirected, its owner
// found, decided by the service, joined to its site) against the same
// connection of an unfiltered account, in channel round trips; and a bulk
// download through the proxy against the same download direct.
//
//   bench_backstop [--json] [--rounds N]      (root: it makes the namespace)
#include "bench/BenchUtil.h"
#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "platform/Sessions.h"
#include "stand-ins/ksfilter/KsFilterClient.h"
#include "TestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;

namespace {

// kChild is the account placed in the session table (the filtered one); kOther appears nowhere in
// it and serves as the unfiltered comparison.
constexpr uid_t kChild = 65534, kOther = 65533;
constexpr const char* kSite = "10.77.0.1";
// 256 << 20 bytes is 256 MiB, printed as kBulk >> 20 = 256.
constexpr size_t kBulk = 256u << 20;

// Port 80 of kSite: a short page for a request, or kBulk bytes for "GET /bulk".
class Site {
public:
  Site() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, kSite, &sa.sin_addr);
    // Binding needs kSite on a local interface, which main adds to lo before creating the Site.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 512) == 0;
    // The thread starts even when binding failed; callers check ok() before relying on the site.
    thread_ = std::thread([this] { Run(); });
  }
  ~Site() {
    // Run checks stop_ at least every 50 ms through its poll timeout, so the join returns
    // promptly.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

private:
  void Run() {
    std::string bulk(1 << 20, 'x');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      // Only the first recv of each request is examined. Containing "/bulk" anywhere selects the
      // bulk answer.
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("/bulk") != std::string_view::npos) {
        // 256 sends of the 1 MiB chunk make up kBulk; a failed send ends the stream early.
        for (size_t sent = 0; sent < kBulk; sent += bulk.size())
          if (::send(c, bulk.data(), bulk.size(), MSG_NOSIGNAL) <= 0) break;
      } else if (n > 0) {
        ::send(c, "HTTP/1.0 200 OK\r\n\r\nstrona", 25, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// One request and its whole answer; the bytes received.
size_t Fetch(const char* path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ::inet_pton(AF_INET, kSite, &sa.sin_addr);
  size_t got = 0;
  // A failed connect leaves got at 0, which TimedAs counts as a failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: dozwolone.test\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    static char buf[1 << 16];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

// Milliseconds `uid` takes for `count` fetches of `path` (the median of the rounds), -1 on a failure.
double TimedAs(uid_t uid, const char* path, int count, int rounds) {
  // The lambda runs as `uid` and hands its result back as text; an empty result becomes -1.
  auto out = kstest::runAs(uid, [&] {
    bool failed = false;
    double ms = ksbench::medianMs(rounds, [&] {
      // Each round is `count` sequential fetches. A single empty answer marks the whole
      // measurement as failed.
      for (int i = 0; i < count; ++i) failed |= Fetch(path) == 0;
    });
    return failed ? std::string("-1") : std::to_string(ms);
  });
  return out ? std::atof(out->c_str()) : -1;
}

} // namespace

int main(int argc, char** argv) {
  const auto opt = ksbench::parseOptions(argc, argv, "bench_backstop", 5);
  // The benchmark gets a private network namespace, so kSite and the service's rules never touch
  // the host's network.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_backstop: needs root, for a network namespace of its own\n");
    return 1;
  }
  // The new namespace starts with loopback down and without kSite. Both are set up before the site
  // can bind.
  if (kstest::runProgram("/usr/sbin/ip", {"link", "set", "lo", "up"}).exitCode != 0 ||
      kstest::runProgram("/usr/sbin/ip", {"addr", "add", std::string(kSite) + "/32", "dev", "lo"}).exitCode != 0) {
    std::fprintf(stderr, "bench_backstop: cannot set up the namespace's addresses\n");
    return 1;
  }
  fs::path tmp = fs::temp_directory_path() / ("bench_backstop_" + std::to_string(::getpid()));
  fs::path root = tmp / "root";
  fs::create_directories(root);
  ::setenv("KESTRIN_ROOT", root.c_str(), 1);
  auto ksctl = [&](const std::vector<std::string>& args) {
    return kstest::runProgram(kstest::binDir() + "/ksctl", args).exitCode == 0;
  };
  const fs::path sessions = root / "run/kestrin/sessions";
  bool ok = ksctl({"install", (tmp / "inst").string()}) && ksctl({"users", "add", "--name", "Jas"}) &&
            ksctl({"registry", "set", "HKEY_LOCAL_MACHINE", ks::kSettingsKey, "Backstop", "1"});
  // An empty session table at start, so the service begins with no one logged on.
  ks::WriteSessionTable(sessions, {});
  pid_t srv = ok ? kstest::startServiceCopy(tmp / "bin", root, tmp / "kssrv.err") : -1;
  ks::TBWShareMemClient probe(ks::kFilterChannelSize, ks::kFilterChannelName);
  // Waits up to 30 s for the service's filter channel to answer.
  ok = srv > 0 && kstest::waitUntil([&] { return probe.ServerRunning(); }, std::chrono::seconds(30));
  Site site;
  int rc = 1;
  if (ok && site.ok()) {
    // Logs kChild on as an active session. The two waits that follow watch the service put it on
    // the filtered list and switch the backstop on.
    ks::WriteSessionTable(sessions, {{5, "5", "jas", kChild, 0, true, false, "", "seat0"}});
    // The rules follow the list of filtered accounts.
    kstest::waitUntil([&] { return kstest::readFile(root / "run/kestrin/filtered") == "65534\n"; },
                      std::chrono::seconds(30));
    kstest::waitUntil([&] { return kstest::readFile(root / "run/kestrin/backstop") == "on\n"; },
                      std::chrono::seconds(30));

    // One channel round trip from here, for scale: an announcement of a known process.
    ksfilter::TKsFilterClient client;
    ksfilter::FilterRequest req;
    req.Type = ks::frProcess;
    req.Image = "/usr/bin/bench";
    ksfilter::FilterAnswer ans;
    // One untimed call warms the channel up before the 2000 timed ones; their median is the
    // round-trip scale.
    client.Send(req, ans);
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      client.Send(req, ans);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    const double roundTripUs = us[us.size() / 2];

    const int n = 200;
    const double directMs = TimedAs(kOther, "/", n, opt.rounds), proxiedMs = TimedAs(kChild, "/", n, opt.rounds);
    const double bulkDirectMs = TimedAs(kOther, "/bulk", 1, opt.rounds),
                 bulkProxiedMs = TimedAs(kChild, "/bulk", 1, opt.rounds);
    if (directMs > 0 && proxiedMs > 0 && bulkDirectMs > 0 && bulkProxiedMs > 0) {
      // Extra microseconds per connection. For example, 40 ms direct and 100 ms proxied over 200
      // connections give 300 µs, which at a 100 µs round trip is 3 round trips.
      const double addedUs = (proxiedMs - directMs) * 1000.0 / n;
      // Above 1 means the proxied download was faster. For example, 200 ms direct against 250 ms
      // proxied gives 0.8.
      const double throughput = bulkDirectMs / bulkProxiedMs;
      if (opt.json)
        std::printf("{\"channel_round_trip_us\":%.2f,\"connection_direct_us\":%.1f,\"connection_proxied_us\":%.1f,"
                    "\"added_in_round_trips\":%.2f,\"target_round_trips\":3,\"bulk_mib\":%zu,"
                    "\"bulk_direct_ms\":%.1f,\"bulk_proxied_ms\":%.1f,\"throughput_ratio\":%.3f,"
                    "\"target_throughput_ratio\":0.8}\n",
                    roundTripUs, directMs * 1000 / n, proxiedMs * 1000 / n, addedUs / roundTripUs, kBulk >> 20,
                    bulkDirectMs, bulkProxiedMs, throughput);
      else
        std::printf("a new connection: %.1f us direct, %.1f us through the backstop: +%.1f us = %.2f channel round "
                    "trips (%.2f us; target 3)\n%zu MiB: %.1f ms direct, %.1f ms through the proxy: %.3fx the "
                    "throughput (target 0.8)\n",
                    directMs * 1000 / n, proxiedMs * 1000 / n, addedUs, addedUs / roundTripUs, roundTripUs,
                    kBulk >> 20, bulkDirectMs, bulkProxiedMs, throughput);
      rc = 0;
    } else {
      std::fprintf(stderr, "bench_backstop: a fetch failed\n%s", kstest::readFile(tmp / "kssrv.err").c_str());
    }
  } else {
    std::fprintf(stderr, "bench_backstop: the service or the site did not come up\n%s",
                 kstest::readFile(tmp / "kssrv.err").c_str());
  }
  // The service is stopped and reaped before the temporary tree is removed.
  if (srv > 0) {
    ::kill(srv, SIGTERM);
    int st = 0;
    ::waitpid(srv, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
