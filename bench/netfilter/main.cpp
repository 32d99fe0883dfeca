// What the network filter costs real programs: sequential HTTP requests of curl
// to a local server (one connection each, so every request is a connect check,
// a request check and a response check), and plain connects of a small client,
// each with and without the filter in the same run, against a service that
// answers at once (a scripted one in this process: allow, keep inspecting).
// Beside them, the bare channel round trip of this machine, measured the same way.
// Then the same against the real service (kssrv) with a child logged in: the
// cost of a new process's announcement in channel round trips, and separate
// curl runs (one process each, so each one is announced), with and without the
// filter, once with the session's tray present and once with none.
//   bench_netfilter [--json] [--full]   (200 requests, connects and curl runs, 1000 with --full)
//   bench_netfilter --connect-client PORT N   (the small client)
//   bench_netfilter --hello-client PORT N     (the same, writing a ClientHello on each connection)
#include "Common/BWSecureFile.h"
#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "KsFilterClient.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"
#include "platform/Sessions.h"
#include "service/uTrayMessage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Connects N times to 127.0.0.1:PORT and closes each connection at once;
// prints the seconds the loop took (the program's start is not counted).
int connectClient(int port, int n) {
  auto t0 = steady_clock::now();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    ::close(fd);
  }
  std::printf("%.9f\n", duration<double>(steady_clock::now() - t0).count());
  return 0;
}

// A TLS ClientHello naming `name`, as a browser's first bytes (the fields a
// server needs, no more).
std::string cannedHello(const std::string& name) {
  auto be16 = [](size_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  std::string entry = std::string(1, '\0') + be16(name.size()) + name;
  std::string sni = be16(entry.size()) + entry;
  std::string exts = be16(0) + be16(sni.size()) + sni;
  std::string body = be16(0x0303) + std::string(32, '\x11') + std::string(1, '\0') + be16(2) + be16(0x1301) +
                     std::string(1, 1) + std::string(1, 0) + be16(exts.size()) + exts;
  std::string hs = std::string(1, 1) + std::string(1, 0) + be16(body.size()) + body;
  return std::string{22, 3, 1} + be16(hs.size()) + hs;
}

// Connects N times to 127.0.0.1:PORT, writes a ClientHello and closes; prints
// the seconds the loop took: the filter's whole part of an HTTPS connection
// (the connect check and the server-name check) without the handshake's noise.
int helloClient(int port, int n) {
  const std::string hello = cannedHello("bench.test");
  auto t0 = steady_clock::now();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 1;
    ::close(fd);
  }
  std::printf("%.9f\n", duration<double>(steady_clock::now() - t0).count());
  return 0;
}

// A server that answers every request with a small page and closes.
class Server {
public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  void loop() {
    const std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<p>strona</p>";
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string in;
      char buf[4096];
      ssize_t n;
      // A bare connect sends nothing: the peer's close ends the wait.
      while (in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        in.append(buf, static_cast<size_t>(n));
      if (!in.empty()) [[maybe_unused]] auto w = ::send(c, page.data(), page.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A service that allows everything and keeps inspecting, as a plain page would.
class Service {
public:
  Service() {
    rules_ = std::make_unique<ks::TBWMMF>(ks::kRulesVersionSize, ks::kRulesVersionName);
    rules_->OpenMapping();
    auto server = std::make_unique<ks::TBWShareMemServer>(ks::kFilterChannelSize, ks::kFilterChannelName);
    server->OnDataArrived = [this](ks::TBWShareMemServer&, uint8_t* r, uint32_t) {
      ++requests;
      uint32_t type = ks::GetU32(r, ks::frec::Type);
      ks::PutU32(r, ks::frec::Status, 0);
      ks::PutU32(r, ks::frec::Verdict, 3);
      if (type == ks::frProcess) {
        ks::PutU32(r, ks::frec::Status, 1);
        ks::PutU32(r, ks::frec::DataLen, 4);
        ks::PutU32(r, ks::frec::Data, processClass.load());
      } else if (type == ks::frHttpRequest) {
        r[ks::frec::Kind] = 1;
      }
    };
    thread_ = std::make_unique<ks::TBWShareMemThread>(std::move(server));
    thread_->Resume();
    ks::TBWShareMemClient probe(ks::kFilterChannelSize, ks::kFilterChannelName);
    for (int i = 0; i < 500 && !probe.ServerRunning(); ++i) std::this_thread::sleep_for(milliseconds(10));
  }
  ~Service() {
    thread_->WaitFor();
    ks::SharedBlock::unlinkName(rules_->MappingName());
  }
  std::atomic<long> requests{0};
  std::atomic<uint32_t> processClass{0}; // 2: the programs of a parent or the system

private:
  std::unique_ptr<ks::TBWMMF> rules_;
  std::unique_ptr<ks::TBWShareMemThread> thread_;
};

// Seconds a program took (or the seconds it printed, when it measures
// itself), or a negative value when it failed.
double run(const std::vector<std::string>& args, bool filtered, const std::string& lib, bool selfTimed) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envStore.emplace_back(*e);
  if (filtered) envStore.push_back("LD_PRELOAD=" + lib);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  auto t0 = steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argStore[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string printed;
  char buf[256];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(got));
  ::close(out[0]);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  double s = duration<double>(steady_clock::now() - t0).count();
  if (selfTimed) s = std::atof(printed.c_str());
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 && s > 0 ? s : -1;
}

// A local TLS server (openssl s_server) with a throw-away certificate; it
// answers each request and closes, so every request is a new connection.
class TlsServer {
public:
  explicit TlsServer(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    if (run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=bench",
             "-keyout", key, "-out", cert},
            false, "", false) < 0)
      return;
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(probe);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::unsetenv("LD_PRELOAD");
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execl("/usr/bin/openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert",
              cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      a.sin_port = htons(port_);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

struct Case {
  std::string name;
  int operations;
  double plainUs, filteredUs; // per operation, best of the rounds
};


// ---------------------------------------------------------------- the real service

constexpr ks::SessionId kSession = 1;

// A child without time limits, logged in on session 1 under this user's uid.
void makeInstallation(const fs::path& root) {
  std::string work = (root / "inst").string() + "/";
  ks::makeDirs(work + "DB");
  ks::makeDirs(work + "Log");
  {
    ks::TBWSecureFile f(1252, work + "DB/users.dat");
    f.CreateNew(1, 1, "");
  }
  ks::RecordInstallation(work);
  ks::ResetDirsForTesting();
  {
    ks::TKsUserFile users(ks::UsersFileName(), true);
    auto child = ks::NewDefaultChild();
    child->SetName("ala");
    child->SetTimeLimitEnabled(false);
    users.AddUser(std::move(child));
  }
  ks::WriteSessionTable(ks::SessionTablePath(), {{kSession, "1", "ala", ::getuid(), 0, true, true, ":0", "seat0"}});
}

// The session's tray: answers every message as handled.
class Tray {
public:
  Tray() {
    auto server = std::make_unique<ks::TBWShareMemServer>(ks::kTrayMessageSize, ks::TrayChannelName(kSession));
    server->OnDataArrived = [](ks::TBWShareMemServer&, uint8_t* m, uint32_t) { ks::PutU32(m, 4, 1); };
    thread_ = std::make_unique<ks::TBWShareMemThread>(std::move(server));
    thread_->Resume();
  }
  ~Tray() { thread_->WaitFor(); }

private:
  std::unique_ptr<ks::TBWShareMemThread> thread_;
};

pid_t startService() {
  pid_t srv = ::fork();
  if (srv == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::unsetenv("NOTIFY_SOCKET");
    std::string kssrv = ks::exeDir() + "/kssrv";
    ::execl(kssrv.c_str(), "kssrv", nullptr);
    ::_exit(127);
  }
  ks::TBWShareMemClient probe(ks::kFilterChannelSize, ks::kFilterChannelName);
  for (int i = 0; i < 1000 && !probe.ServerRunning(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return probe.ServerRunning() ? srv : -1;
}

// New processes announcing themselves: each forked child first opens the
// channel (a check the service answers "unknown process"), then times its
// announcement and one connection check after it. Medians in microseconds.
std::pair<double, double> announcements(int n) {
  auto* out = static_cast<double*>(
      ::mmap(nullptr, sizeof(double) * 2 * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  for (int i = 0; i < n; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      ksfilter::TKsFilterClient c(5000);
      ksfilter::FilterRequest check;
      check.Pid = static_cast<uint32_t>(::getpid());
      check.Type = ks::frConnect;
      check.Address = htonl(0x7F000001u);
      check.Port = 80;
      ksfilter::FilterAnswer ans;
      c.Send(check, ans);
      ksfilter::FilterRequest announce;
      announce.Pid = check.Pid;
      announce.Type = ks::frProcess;
      announce.Image = ks::exePath();
      auto t0 = steady_clock::now();
      bool ok = c.Send(announce, ans);
      auto t1 = steady_clock::now();
      ok = ok && c.Send(check, ans);
      auto t2 = steady_clock::now();
      out[2 * i] = ok ? duration<double, std::micro>(t1 - t0).count() : -1;
      out[2 * i + 1] = ok ? duration<double, std::micro>(t2 - t1).count() : -1;
      ::_exit(0);
    }
    ::waitpid(p, nullptr, 0);
  }
  std::vector<double> a, b;
  for (int i = 0; i < n; ++i)
    if (out[2 * i] >= 0) {
      a.push_back(out[2 * i]);
      b.push_back(out[2 * i + 1]);
    }
  ::munmap(out, sizeof(double) * 2 * n);
  if (a.empty()) return {-1, -1};
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

// Seconds for n separate curl runs, one after the other.
double curlRuns(int n, const std::string& url, bool filtered, const std::string& lib) {
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (run({"/usr/bin/curl", "-s", "-o", "/dev/null", url}, filtered, lib, false) < 0) return -1;
  return duration<double>(steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--connect-client") return connectClient(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--hello-client") return helloClient(std::atoi(argv[2]), std::atoi(argv[3]));
  bool json = false, full = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--full") {
      full = true;
    } else {
      std::fprintf(stderr, "usage: bench_netfilter [--json] [--full]\n");
      return 2;
    }
  }
  const int n = full ? 1000 : 200;
  const std::string self = ks::exePath();
  const std::string lib = fs::path(self).parent_path() / "libkslsp.so";
  if (!fs::exists(lib)) {
    std::fprintf(stderr, "bench_netfilter: %s not found\n", lib.c_str());
    return 1;
  }
  // A root of its own, so the channel names are private to this run.
  fs::path root = fs::temp_directory_path() / ("ksbench_netfilter_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KESTRIN_ROOT", root.c_str(), 1);

  std::vector<Case> cases;
  double roundTripUs = 0;
  {
    Server server;
    Service service;
    TlsServer tls(root / "tls");
    if (!tls.ready()) {
      std::fprintf(stderr, "bench_netfilter: the TLS server did not come up\n");
      fs::remove_all(root);
      return 1;
    }
    std::string port = std::to_string(server.port());
    const std::string tlsPort = std::to_string(tls.port());
    // HTTPS by a server name, one connection a request: a connect check and the
    // server-name check, then the encrypted rest passes unseen.
    const std::vector<std::string> curlTls = {"/usr/bin/curl", "-s", "-k", "-o", "/dev/null", "--resolve",
                                              "bench.test:" + tlsPort + ":127.0.0.1",
                                              "https://bench.test:" + tlsPort + "/p[1-" + std::to_string(n) + "]"};
    struct Work {
      std::string name;
      std::vector<std::string> args;
      bool selfTimed;
      uint32_t processClass;
    };
    std::vector<Work> work = {
        {"curl_http_request",
         {"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + port + "/p[1-" + std::to_string(n) + "]"},
         false, 0},
        {"connect", {self, "--connect-client", port, std::to_string(n)}, true, 0},
        {"tls_hello", {self, "--hello-client", port, std::to_string(n)}, true, 0},
        {"tls_hello_unfiltered_process", {self, "--hello-client", port, std::to_string(n)}, true, 2},
        {"curl_https_request", curlTls, false, 0},
        {"curl_https_unfiltered_process", curlTls, false, 2},
    };
    for (auto& [name, args, selfTimed, cls] : work) {
      service.processClass = cls;
      Case c{name, n, 1e30, 1e30};
      // Alternating rounds, best of each: the machine is shared and noisy.
      // A TLS handshake costs far more than the filter's part: more rounds to see through the noise.
      const int rounds = name.find("https") != std::string::npos ? 9 : 5;
      for (int round = 0; round < rounds; ++round) {
        double p = run(args, false, lib, selfTimed), f = run(args, true, lib, selfTimed);
        if (p < 0 || f < 0) {
          std::fprintf(stderr, "bench_netfilter: %s failed\n", name.c_str());
          fs::remove_all(root);
          return 1;
        }
        c.plainUs = std::min(c.plainUs, p * 1e6 / n);
        c.filteredUs = std::min(c.filteredUs, f * 1e6 / n);
      }
      cases.push_back(c);
    }
    // One connect check straight through the channel from here, for scale.
    ksfilter::TKsFilterClient client;
    ksfilter::FilterRequest req;
    req.Type = ks::frConnect;
    ksfilter::FilterAnswer ans;
    client.Send(req, ans);
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = steady_clock::now();
      client.Send(req, ans);
      us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    roundTripUs = us[us.size() / 2];
  }

  // The real service, in a root of its own.
  fs::path svcRoot = root / "svc";
  fs::create_directories(svcRoot);
  ::setenv("KESTRIN_ROOT", svcRoot.c_str(), 1); // for the programs started
  ks::setInstallRootForTesting(&svcRoot);        // for this one, which read the first root already
  struct TrayCase {
    std::string name;
    double plainMs = 0, filteredMs = 0;
  };
  std::vector<TrayCase> trayCases;
  double announceUs = -1, checkUs = -1;
  bool serviceOk = true;
  try {
    makeInstallation(svcRoot);
    Server server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p";
    for (bool withTray : {false, true}) {
      std::unique_ptr<Tray> tray;
      if (withTray) tray = std::make_unique<Tray>();
      pid_t srv = startService();
      if (srv < 0) throw std::runtime_error("kssrv did not come up");
      TrayCase c{withTray ? "curl_runs_tray_present" : "curl_runs_no_tray", 1e30, 1e30};
      // The first process logs the child in (a session refresh); the rest is steady state.
      curlRuns(3, url, true, lib);
      if (!withTray) std::tie(announceUs, checkUs) = announcements(n);
      for (int round = 0; round < 3; ++round) {
        double p = curlRuns(n, url, false, lib), f = curlRuns(n, url, true, lib);
        if (p < 0 || f < 0) serviceOk = false;
        c.plainMs = std::min(c.plainMs, p * 1e3 / n);
        c.filteredMs = std::min(c.filteredMs, f * 1e3 / n);
      }
      ::kill(srv, SIGTERM);
      ::waitpid(srv, nullptr, 0);
      trayCases.push_back(c);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_netfilter: %s\n", e.what());
    serviceOk = false;
  }
  fs::remove_all(root);
  if (!serviceOk) {
    std::fprintf(stderr, "bench_netfilter: the runs against the service failed\n");
    return 1;
  }

  if (json) std::printf("{\"channel_round_trip_us\":%.2f,\"cases\":[", roundTripUs);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    double added = c.filteredUs - c.plainUs;
    if (json)
      std::printf("%s{\"name\":\"%s\",\"operations\":%d,\"plain_us\":%.1f,\"filtered_us\":%.1f,\"added_us\":%.1f,"
                  "\"ratio\":%.3f,\"added_in_round_trips\":%.2f}",
                  i ? "," : "", c.name.c_str(), c.operations, c.plainUs, c.filteredUs, added,
                  c.filteredUs / c.plainUs, added / roundTripUs);
    else
      std::printf("%-18s %5d ops  plain %8.1f us/op  filtered %8.1f us/op  added %7.1f us (%.2fx, %.1f round trips)\n",
                  c.name.c_str(), c.operations, c.plainUs, c.filteredUs, added, c.filteredUs / c.plainUs,
                  added / roundTripUs);
  }
  if (json) {
    std::printf("],\"service\":{\"announcement_us\":%.2f,\"check_us\":%.2f,\"announcement_in_round_trips\":%.2f,"
                "\"announcement_in_bare_round_trips\":%.2f,\"target_round_trips\":2,\"curl_runs\":[",
                announceUs, checkUs, announceUs / checkUs, announceUs / roundTripUs);
    for (size_t i = 0; i < trayCases.size(); ++i)
      std::printf("%s{\"name\":\"%s\",\"runs\":%d,\"plain_ms\":%.3f,\"filtered_ms\":%.3f,\"ratio\":%.3f}", i ? "," : "",
                  trayCases[i].name.c_str(), n, trayCases[i].plainMs, trayCases[i].filteredMs,
                  trayCases[i].filteredMs / trayCases[i].plainMs);
    std::printf("],\"target_ratio\":1.1}}\n");
  } else {
    std::printf("service: a new process's announcement %.1f us, a connection check after it %.1f us: %.2f checks, "
                "%.1f bare round trips (target at most 2)\n",
                announceUs, checkUs, announceUs / checkUs, announceUs / roundTripUs);
    for (const auto& c : trayCases)
      std::printf("%-24s %5d runs  plain %7.2f ms/run  filtered %7.2f ms/run  %.3fx (target at most 1.1x)\n",
                  c.name.c_str(), n, c.plainMs, c.filteredMs, c.filteredMs / c.plainMs);
  }
  if (json)
    return 0;
  else
    std::printf("(channel round trip %.1f us median; a curl request costs 3 checks: connect, request, response;\n"
                " curl's times include its start, the connect loop's do not)\n",
                roundTripUs);
  return 0;
}
