// Round trips through a named channel with 1, 2, 4 and 8 client processes against
// one server, beside floors measured in the same run: a blocking Unix-socket
// ping-pong, a pipe ping-pong and a spinning shared-memory ping-pong. Each case
// runs R times and keeps its best run (the machine is shared; the best run is
// the one least disturbed by others).
//   bench_channel [--json] [--requests N] [--repeat R]   (N per case, default 20000; R default 3)
#include "Common/BWShareMem.h"
#include "platform/Root.h"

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
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

const char* kName = "Global\\KsBench-Channel";

struct Result {
  std::string name;
  double medianUs = 0, p99Us = 0, perSecond = 0;
};

// Latencies in nanoseconds, written by child processes into shared memory.
struct SharedSamples {
  // MAP_SHARED anonymous memory survives fork, so samples the children write are visible to the
  // parent.
  explicit SharedSamples(size_t n) : count(n) {
    void* p = ::mmap(nullptr, n * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    data = static_cast<uint32_t*>(p);
  }
  ~SharedSamples() { ::munmap(data, count * sizeof(uint32_t)); }
  uint32_t* data;
  size_t count;
};

// Sorts the nanosecond samples. With 20000 of them, the median is element 10000 and p99 is element
// 19800. The rate is samples over wall-clock seconds, and an empty set leaves everything 0.
Result summarise(const std::string& name, std::vector<uint32_t> ns, double seconds) {
  std::sort(ns.begin(), ns.end());
  Result r;
  r.name = name;
  if (ns.empty()) return r;
  r.medianUs = ns[ns.size() / 2] / 1000.0;
  r.p99Us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
  r.perSecond = seconds > 0 ? ns.size() / seconds : 0;
  return r;
}

// Loops over short reads. End of file or an error gives false, which ends the echo loop in
// fdPingPong.
bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int waitChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Ping-pong of `size` bytes over a pair of descriptors per direction.
Result fdPingPong(const std::string& name, int toEcho[2], int fromEcho[2], size_t size, int n) {
  // The child echoes each `size`-byte message back until the parent closes its write end.
  pid_t echo = ::fork();
  if (echo == 0) {
    std::vector<char> buf(size);
    ::close(toEcho[1]);
    ::close(fromEcho[0]);
    while (readAll(toEcho[0], buf.data(), size) && writeAll(fromEcho[1], buf.data(), size)) {
    }
    ::_exit(0);
  }
  ::close(toEcho[0]);
  ::close(fromEcho[1]);
  std::vector<char> buf(size, 'x');
  std::vector<uint32_t> ns;
  ns.reserve(n);
  // 200 untimed exchanges warm up before the measured ones.
  for (int i = 0; i < 200; ++i) writeAll(toEcho[1], buf.data(), size), readAll(fromEcho[0], buf.data(), size);
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto a = steady_clock::now();
    writeAll(toEcho[1], buf.data(), size);
    readAll(fromEcho[0], buf.data(), size);
    ns.push_back(static_cast<uint32_t>(duration_cast<nanoseconds>(steady_clock::now() - a).count()));
  }
  double secs = duration<double>(steady_clock::now() - t0).count();
  ::close(toEcho[1]);
  ::close(fromEcho[0]);
  waitChild(echo);
  return summarise(name, std::move(ns), secs);
}

Result socketFloor(size_t size, int n) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  int a[2] = {sv[1], sv[0]}; // parent writes sv[0], child reads sv[1]
  // The dups give each direction its own descriptors, so the closes in fdPingPong leave the parent
  // one copy of sv[0] per direction and the child one of sv[1].
  int b[2] = {dup(sv[0]), dup(sv[1])};
  // toEcho: child reads a[0]=sv[1], parent writes a[1]=sv[0]; fromEcho: parent reads b[0]=sv[0], child writes b[1]=sv[1]
  return fdPingPong("floor_unix_socket_" + std::to_string(size), a, b, size, n);
}

Result pipeFloor(size_t size, int n) {
  int a[2], b[2];
  if (::pipe(a) || ::pipe(b)) std::abort();
  return fdPingPong("floor_pipe_" + std::to_string(size), a, b, size, n);
}

Result spinFloor(size_t size, int n) {
  struct Shm {
    std::atomic<uint32_t> req, ans;
    char data[65536];
  };
  void* p = ::mmap(nullptr, sizeof(Shm), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // Placement new on the fresh zero-filled mapping starts both counters at 0. The echo therefore
  // waits until the first sequence number, 1, arrives.
  auto* s = new (p) Shm();
  pid_t echo = ::fork();
  if (echo == 0) {
    uint32_t seen = 0;
    for (;;) {
      uint32_t r;
      // Busy-waits for a new request number. 0xFFFFFFFF is the stop signal sent after the measured
      // run.
      while ((r = s->req.load(std::memory_order_acquire)) == seen) {
      }
      if (r == 0xFFFFFFFFu) ::_exit(0);
      seen = r;
      // The echo flips one byte and publishes the same number as its answer. The release store
      // makes that write visible to the parent's acquire load.
      s->data[0] ^= 1;
      s->ans.store(r, std::memory_order_release);
    }
  }
  std::vector<char> buf(size, 'x');
  std::vector<uint32_t> ns;
  // One round trip: copy in, publish seq, spin until the same seq comes back, copy out.
  auto once = [&](uint32_t seq) {
    std::memcpy(s->data, buf.data(), size);
    s->req.store(seq, std::memory_order_release);
    while (s->ans.load(std::memory_order_acquire) != seq) {
    }
    std::memcpy(buf.data(), s->data, size);
  };
  uint32_t seq = 0;
  for (int i = 0; i < 200; ++i) once(++seq);
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto a = steady_clock::now();
    once(++seq);
    ns.push_back(static_cast<uint32_t>(duration_cast<nanoseconds>(steady_clock::now() - a).count()));
  }
  double secs = duration<double>(steady_clock::now() - t0).count();
  s->req.store(0xFFFFFFFFu, std::memory_order_release);
  waitChild(echo);
  ::munmap(p, sizeof(Shm));
  return summarise("floor_spin_shm_" + std::to_string(size), std::move(ns), secs);
}

Result channelCase(size_t size, int clients, int total) {
  pid_t server = ::fork();
  if (server == 0) {
    // The server flips the first byte of each request and answers, until WaitForRequest returns
    // false.
    ks::TBWShareMemServer s(65536, kName);
    s.OnDataArrived = [](ks::TBWShareMemServer&, uint8_t* p, uint32_t) { p[0] ^= 1; };
    if (!s.OpenAll()) ::_exit(1);
    while (s.WaitForRequest()) {
    }
    ::_exit(0);
  }
  {
    ks::TBWShareMemClient probe(65536, kName);
    // Polls up to 2000 × 2 ms = 4 s for the server before clients start.
    for (int i = 0; i < 2000 && !probe.ServerRunning(); ++i) std::this_thread::sleep_for(milliseconds(2));
  }
  // Requests are split evenly. For example, 20000 over 8 clients is 2500 each and 20000 slots, so
  // each client writes only its own range.
  int per = std::max(1, total / clients);
  SharedSamples samples(static_cast<size_t>(per) * clients);
  int go[2];
  if (::pipe(go)) std::abort();
  std::vector<pid_t> kids;
  for (int c = 0; c < clients; ++c) {
    pid_t k = ::fork();
    if (k == 0) {
      ::close(go[1]);
      ks::TBWShareMemClient cl(65536, kName);
      cl.WaitTime = 10000;
      std::vector<char> buf(size, 'x');
      // 100 untimed transactions per client, then a block on the pipe. Exit codes 2, 3 and 4 tell
      // apart warm-up, start and measurement failures.
      for (int i = 0; i < 100; ++i)
        if (!cl.Transact(buf.data(), static_cast<uint32_t>(size))) ::_exit(2);
      char g;
      if (::read(go[0], &g, 1) != 1) ::_exit(3); // start together
      for (int i = 0; i < per; ++i) {
        auto a = steady_clock::now();
        if (!cl.Transact(buf.data(), static_cast<uint32_t>(size))) ::_exit(4);
        samples.data[c * per + i] = static_cast<uint32_t>(duration_cast<nanoseconds>(steady_clock::now() - a).count());
      }
      ::_exit(0);
    }
    kids.push_back(k);
  }
  ::close(go[0]);
  std::this_thread::sleep_for(milliseconds(50)); // let the warm-up finish
  auto t0 = steady_clock::now();
  // One byte per client, each reading exactly one, releases all clients at once. The timer starts
  // just before.
  std::string starts(static_cast<size_t>(clients), 'g');
  writeAll(go[1], starts.data(), starts.size());
  bool ok = true;
  // waitChild comes first in the expression, so every child is reaped even after one has failed.
  for (pid_t k : kids) ok = waitChild(k) == 0 && ok;
  double secs = duration<double>(steady_clock::now() - t0).count();
  ::close(go[1]);
  ::kill(server, SIGTERM);
  waitChild(server);
  std::string name = "channel_" + std::to_string(size) + "_clients_" + std::to_string(clients);
  if (!ok) {
    std::fprintf(stderr, "bench_channel: %s failed\n", name.c_str());
    return Result{name};
  }
  return summarise(name, std::vector<uint32_t>(samples.data, samples.data + samples.count), secs);
}

} // namespace

int main(int argc, char** argv) {
  bool json = false;
  int requests = 20000, repeat = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") json = true;
    else if (a == "--requests" && i + 1 < argc) requests = std::max(100, std::atoi(argv[++i]));
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: bench_channel [--json] [--requests N] [--repeat R]\n");
      return 2;
    }
  }
  // A private installation root, so the channel never meets a real one.
  char tmpl[] = "/tmp/ksbench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path root = tmpl;
  // The channel names are resolved under this temporary root.
  ks::setInstallRootForTesting(&root);

  std::vector<Result> results;
  // Keeps, across the R runs, the smallest median and p99 and the largest rate, each taken on its
  // own, so the three may come from different runs.
  auto best = [&](const std::function<Result()>& run) {
    Result b = run();
    for (int i = 1; i < repeat; ++i) {
      Result r = run();
      b.medianUs = std::min(b.medianUs, r.medianUs);
      b.p99Us = std::min(b.p99Us, r.p99Us);
      b.perSecond = std::max(b.perSecond, r.perSecond);
    }
    return b;
  };
  // Every size runs the three floors and then the channel with 1, 2, 4 and 8 clients, so results
  // hold 14 entries.
  for (size_t size : {size_t(64), size_t(4096)}) {
    results.push_back(best([&] { return socketFloor(size, requests); }));
    results.push_back(best([&] { return pipeFloor(size, requests); }));
    results.push_back(best([&] { return spinFloor(size, requests); }));
    for (int clients : {1, 2, 4, 8}) results.push_back(best([&] { return channelCase(size, clients, requests); }));
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  // Returns a copy of the first result with that name, or an all-zero result, which the ratios
  // below guard against.
  auto find = [&](const std::string& n) {
    for (auto& r : results)
      if (r.name == n) return r;
    return Result{};
  };
  for (auto& r : results) {
    if (json) {
      std::printf("{\"name\":\"%s\",\"median_us\":%.2f,\"p99_us\":%.2f,\"per_second\":%.0f}\n", r.name.c_str(),
                  r.medianUs, r.p99Us, r.perSecond);
    } else {
      std::printf("%-28s median %8.2f us   p99 %8.2f us   %10.0f /s\n", r.name.c_str(), r.medianUs, r.p99Us,
                  r.perSecond);
    }
  }
  if (!json) {
    for (const char* sz : {"64", "4096"}) {
      auto floor = find(std::string("floor_unix_socket_") + sz);
      auto one = find(std::string("channel_") + sz + "_clients_1");
      auto four = find(std::string("channel_") + sz + "_clients_4");
      auto eight = find(std::string("channel_") + sz + "_clients_8");
      // The first ratio compares one channel client with the Unix-socket floor. The others compare
      // the 4- and 8-client rates with the 1-client rate.
      std::printf("%s B: one client / socket floor median = %.2fx (target <= 1.25); per second of 4 and 8 clients / 1 "
                  "client = %.2fx, %.2fx (target >= 0.8)\n",
                  sz, floor.medianUs > 0 ? one.medianUs / floor.medianUs : 0,
                  one.perSecond > 0 ? four.perSecond / one.perSecond : 0,
                  one.perSecond > 0 ? eight.perSecond / one.perSecond : 0);
    }
  }
  return 0;
}
