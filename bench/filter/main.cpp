// Filter decisions through the running service (kssrv, the real filter channel)
// beside a bare channel round trip of the same request and answer sizes, measured
// in the same run. Each client process announces itself once, then sends
// connections and HTTP requests against a generated 1,000,000-record site list.
//   bench_filter [--json] [--requests N] [--sites N]   (N per client; defaults 2000, 1000000)
#include "Common/BWSecureFile.h"
#include "Common/BWShareMem.h"
#include "Common/uDBFiles.h"
#include "Common/uFilterEngine.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uSecUrlManager.h"
#include "Common/uUser.h"
#include "KsFilterClient.h"
#include "platform/DynLib.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/Sessions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

const char* kBareName = "Global\\KsBench-FilterBare";
// Byte count the bare client sends on each round trip. The reply is always the whole
// kFilterChannelSize block, so the bare measure sends and receives fixed sizes.
constexpr uint32_t kRequestLen = 160; // a record head and a short HTTP request

// One output row. medianUs and p99Us are in microseconds, and perSecond counts samples over the
// run's wall seconds. main's find matches rows on both name and clients, so the 1-client and
// 4-client rows of one name stay apart.
struct Result {
  std::string name;
  int clients = 1;
  double medianUs = 0, p99Us = 0, perSecond = 0;
};

// Holds the samples in an anonymous shared mapping. The forked clients write latencies into it,
// and the parent reads them after the children exit. With a private buffer, each child would write
// only its own copy-on-write copy.
struct SharedSamples {
  explicit SharedSamples(size_t n) : count(n) {
    data = static_cast<uint32_t*>(
        ::mmap(nullptr, n * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  }
  ~SharedSamples() { ::munmap(data, count * sizeof(uint32_t)); }
  uint32_t* data;
  size_t count;
};

// Takes the samples by value and sorts them. The median is at index size/2, and p99 is at
// min(size-1, size*99/100). With 2000 samples these are indices 1000 and 1980; with 10 samples the
// p99 is index 9. Nanoseconds are divided by 1000 to give microseconds.
Result summarise(std::string name, int clients, std::vector<uint32_t> ns, double seconds) {
  std::sort(ns.begin(), ns.end());
  Result r{std::move(name), clients};
  // Returns before indexing, because size()-1 would wrap on an empty vector.
  if (ns.empty()) return r;
  r.medianUs = ns[ns.size() / 2] / 1000.0;
  r.p99Us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
  // The split rows pass 0 seconds, so their rate stays 0 rather than dividing by zero.
  r.perSecond = seconds > 0 ? ns.size() / seconds : 0;
  return r;
}

// Runs `body(client, samples)` in `clients` processes; each writes `perClient` latencies.
std::vector<uint32_t> gLast;

// Client c writes only its slice, which starts at c*perClient. The clock starts before the first
// fork, so the wall time covers forking, every client and the waits. The rate is all clients'
// samples over that time.
template <class F> Result runClients(const std::string& name, int clients, int perClient, F body) {
  SharedSamples s(static_cast<size_t>(clients) * perClient);
  auto t0 = steady_clock::now();
  std::vector<pid_t> kids;
  for (int c = 0; c < clients; ++c) {
    pid_t p = ::fork();
    if (p == 0) {
      bool ok = body(c, s.data + static_cast<size_t>(c) * perClient);
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(p);
  }
  bool ok = true;
  for (pid_t p : kids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    // A client killed by a signal fails WIFEXITED and counts as failed, the same as exit status 1.
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  double secs = duration<double>(steady_clock::now() - t0).count();
  // A failed client is only reported on stderr; the run is still summarised and returned.
  if (!ok) std::fprintf(stderr, "bench_filter: a client of %s failed\n", name.c_str());
  // gLast keeps the last run's samples in client order. main splits the decision run by kind of
  // request only through this copy, so the split has to follow that run directly.
  gLast.assign(s.data, s.data + s.count);
  return summarise(name, clients, gLast, secs);
}

// Samples of the last run, for splitting a mix by the kind of request.
std::vector<uint32_t> everyOther(const std::vector<uint32_t>& v, size_t first) {
  // Picks every second sample starting at first. decisions stores connections at even offsets of
  // its slice and HTTP requests at odd ones, so main passes 0 for connections and 1 for requests.
  std::vector<uint32_t> out;
  for (size_t i = first; i < v.size(); i += 2) out.push_back(v[i]);
  return out;
}

// The same index always gives the same name, for example 42 gives strona42.test. This lets
// decisions name listed hosts without keeping the list.
std::string siteName(uint32_t i) { return "strona" + std::to_string(i) + ".test"; }

// A test installation: one child who blocks pornography, logged in on session 1
// under this user's uid, a generated shipped site list and a few entries of the parent.
void makeInstallation(const fs::path& root, uint32_t sites) {
  // The trailing slash lets every later path be appended directly, as in work + "DB/urls.dat".
  std::string work = (root / "inst").string() + "/";
  ks::makeDirs(work + "DB");
  ks::makeDirs(work + "Template");
  {
    ks::TBWSecureFile f(1252, work + "DB/users.dat");
    f.CreateNew(1, 1, "");
  }
  // The installation is recorded and the directories are reset before UsersFileName and
  // SessionTablePath are used below. Those calls therefore run after the root is recorded.
  ks::RecordInstallation(work);
  ks::ResetDirsForTesting();
  for (auto& e : fs::directory_iterator(std::string(KESTRIN_DATA_DIR) + "/Template"))
    fs::copy_file(e.path(), work + "Template/" + e.path().filename().string());
  {
    ks::TKsUserFile users(ks::UsersFileName(), true);
    auto child = ks::NewDefaultChild();
    child->SetName("ala");
    child->SetTimeLimitEnabled(false);
    ks::TCharSet set;
    ks::EmptySet(set);
    ks::AddMembers(set, "P");
    child->SetBlockedCategories(set);
    users.AddUser(std::move(child));
  }
  ks::DynLib lib;
  // The throw reaches main's catch before any server is forked, so main returns 1 after removing
  // the temporary root.
  if (!lib.Open(ks::exeDir() + "/" + ks::kEngineFileName)) throw std::runtime_error("no engine beside bench_filter");
  ks::TEngineKey key = ks::BindEngineKey(lib);
  // Each record's Key is filled by the engine's key function from the host text. The lambda
  // captures key by reference, so it must not outlive this function.
  auto rec = [&](const std::string& text, char cat, uint8_t attr) {
    ks::TUrlRecord r;
    key(text.c_str(), r.Key.data());
    r.Category = static_cast<uint8_t>(cat);
    r.Attributes = attr;
    return r;
  };
  std::vector<ks::TUrlRecord> shipped;
  shipped.reserve(sites);
  // Sites with i % 3 == 0 get the child's blocked category P, and the rest get V. With 1,000,000
  // sites that is 333,334 P records: 0, 3, …, 999999.
  for (uint32_t i = 0; i < sites; ++i) shipped.push_back(rec(siteName(i), i % 3 == 0 ? 'P' : 'V', 1));
  ks::WriteUrlList(work + "DB/urls.dat", std::move(shipped));
  std::vector<ks::TUrlRecord> parent;
  // The parent list names sites 0, 7, 14, … 693. These are the same hosts as in the shipped list,
  // with category ' ' and attributes 16+2 as written.
  for (uint32_t i = 0; i < 100; ++i) parent.push_back(rec(siteName(i * 7), ' ', 16 + 2));
  ks::WriteUrlList(work + "DB/uurls.dat", std::move(parent));
  ks::WriteUrlList(work + "DB/urlsup.dat", {});
  ks::WriteSessionTable(ks::SessionTablePath(), {{1, "1", "ala", ::getuid(), 0, true, true, ":0", "seat0"}});
}

// Polls up to 1000 times at 10 ms intervals, about 10 s in all. It returns true as soon as the
// named channel's server answers ServerRunning.
bool waitForServer(const char* name) {
  ks::TBWShareMemClient c(ks::kFilterChannelSize, name);
  for (int i = 0; i < 1000; ++i) {
    if (c.ServerRunning()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// One client's mix: announce, then alternately a connection and an HTTP request.
bool decisions(int client, uint32_t* out, int n, uint32_t sites) {
  ksfilter::TKsFilterClient c(5000);
  ksfilter::FilterRequest req;
  req.Pid = static_cast<uint32_t>(::getpid());
  req.Type = 2;
  req.Image = "/usr/bin/przegladarka";
  ksfilter::FilterAnswer ans;
  // The first send announces this process and is not timed. If it fails or is answered with
  // Verdict 1, the client ends as failed before any sample is taken.
  if (!c.Send(req, ans) || ans.Verdict == 1) return false;
  // Each client gets its own reproducible stream: the seed for client 0 is 1, and for client 3 it
  // is 23758.
  std::mt19937 rng(static_cast<uint32_t>(client) * 7919 + 1);
  for (int i = 0; i < n; ++i) {
    ksfilter::FilterRequest r;
    r.Pid = req.Pid;
    if (i % 2 == 0) {
      r.Type = 4;
      r.Address = htonl(0x0A000000u | (rng() & 0xFFFF));
      r.Port = 80;
    } else {
      r.Type = 5;
      // Half the requests name a listed site, half an unknown one.
      uint32_t s = rng() % sites;
      // Two draws are made here: s picks the site index, then one bit chooses the listed name
      // strona<s>.test or the unknown inna<s>.example.
      std::string host = (rng() & 1) ? siteName(s) : "inna" + std::to_string(s) + ".example";
      r.Data = "GET /katalog/strona.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }
    // Only the Send is timed; building the request stays outside the sample.
    auto t0 = steady_clock::now();
    bool ok = c.Send(r, ans);
    // Nanoseconds are truncated to uint32_t, which holds up to about 4.29 s per request.
    out[i] = static_cast<uint32_t>(duration_cast<nanoseconds>(steady_clock::now() - t0).count());
    if (!ok) return false;
  }
  return true;
}

bool bareRoundTrips(uint32_t* out, int n) {
  ks::TBWShareMemClient c(ks::kFilterChannelSize, kBareName);
  // A client failure here makes runClients report the bare run as failed.
  c.WaitTime = 5000;
  std::vector<uint8_t> rec(ks::kFilterChannelSize);
  for (int i = 0; i < n; ++i) {
    auto t0 = steady_clock::now();
    // The same client-side work as the filter client: a cleared record out, the whole block back.
    std::fill(rec.begin(), rec.end(), 0);
    // The record goes out as kRequestLen bytes, and the whole block comes back into the same
    // buffer.
    bool ok = c.Transact(rec.data(), kRequestLen, ks::kFilterChannelSize, rec.data());
    out[i] = static_cast<uint32_t>(duration_cast<nanoseconds>(steady_clock::now() - t0).count());
    if (!ok) return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  bool json = false;
  int requests = 2000;
  uint32_t sites = 1000000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") json = true;
    else if (a == "--requests" && i + 1 < argc) requests = std::max(10, std::atoi(argv[++i]));
    else if (a == "--sites" && i + 1 < argc) sites = static_cast<uint32_t>(std::max(1000, std::atoi(argv[++i])));
    else {
      std::fprintf(stderr, "usage: bench_filter [--json] [--requests N] [--sites N]\n");
      return 2;
    }
  }
  // mkdtemp replaces the X's in place. tmpl then becomes KESTRIN_ROOT, which the forked kssrv
  // inherits. The systemd notify socket is unset so the started service does not report to
  // whatever started the bench.
  char tmpl[] = "/tmp/bench_filter.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  ::setenv("KESTRIN_ROOT", tmpl, 1);
  ::unsetenv("NOTIFY_SOCKET");
  std::vector<Result> results;
  pid_t srv = -1, bare = -1;
  int rc = 0;
  try {
    auto t0 = steady_clock::now();
    // Setup is timed apart from the results and printed only in text mode.
    makeInstallation(root, sites);
    double setupSecs = duration<double>(steady_clock::now() - t0).count();
    if (!json) std::printf("installation with %u sites ready in %.1f s\n", sites, setupSecs);

    // The bare server: a channel whose handler does nothing.
    bare = ::fork();
    if (bare == 0) {
      ks::TBWShareMemServer s(ks::kFilterChannelSize, kBareName);
      // The handler leaves the block as the client wrote it, so a bare round trip measures only
      // the channel.
      s.OnDataArrived = [](ks::TBWShareMemServer&, uint8_t*, uint32_t) {};
      if (!s.OpenAll()) ::_exit(1);
      while (s.WaitForRequest()) {
      }
      ::_exit(0);
    }
    srv = ::fork();
    if (srv == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      std::string kssrv = ks::exeDir() + "/kssrv";
      ::execl(kssrv.c_str(), "kssrv", nullptr);
      ::_exit(127);
    }
    // Both channels must answer before any client runs. The throw leads to rc = 1 and the cleanup
    // below.
    if (!waitForServer(kBareName) || !waitForServer(ks::kFilterChannelName))
      throw std::runtime_error("the servers did not come up");

    // For 1 and then 4 clients, the bare run comes first and the decision run follows. The two
    // split rows must come right after the decision run, because gLast is overwritten by each run.
    for (int clients : {1, 4}) {
      results.push_back(runClients("bare round trip", clients, requests,
                                   [&](int, uint32_t* out) { return bareRoundTrips(out, requests); }));
      results.push_back(runClients("filter decision", clients, requests,
                                   [&](int c, uint32_t* out) { return decisions(c, out, requests, sites); }));
      // The mix alternates connections and HTTP requests (which write a visit line and the day record).
      results.push_back(summarise("  connection", clients, everyOther(gLast, 0), 0));
      results.push_back(summarise("  http request", clients, everyOther(gLast, 1), 0));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_filter: %s\n", e.what());
    rc = 1;
  }
  // Both servers get SIGTERM and are reaped even after an error. A pid still at -1 (never forked)
  // is skipped.
  for (pid_t p : {srv, bare})
    if (p > 0) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  std::error_code ec;
  // With an error_code argument, a failed removal does not throw. rc is returned only after this
  // cleanup.
  fs::remove_all(root, ec);
  if (rc) return rc;

  auto find = [&](const std::string& name, int clients) {
    for (const auto& r : results)
      if (r.name == name && r.clients == clients) return r;
    // A missing row gives a zero Result, so the ratios below fall back on their 1e-9 guard.
    return Result{};
  };
  // For example, a 12 us decision median over an 8 us bare median gives 1.50. The 1e-9 floor
  // avoids division by zero.
  double ratio1 = find("filter decision", 1).medianUs / std::max(1e-9, find("bare round trip", 1).medianUs);
  // For example, 60,000 decisions per second with 4 clients against 20,000 with 1 gives 3.00.
  double scale4 = find("filter decision", 4).perSecond / std::max(1e-9, find("filter decision", 1).perSecond);
  if (json) {
    std::printf("{\"requests_per_client\":%d,\"sites\":%u,\"results\":[", requests, sites);
    for (size_t i = 0; i < results.size(); ++i)
      std::printf("%s{\"name\":\"%s\",\"clients\":%d,\"median_us\":%.2f,\"p99_us\":%.2f,\"per_second\":%.0f}",
                  i ? "," : "", results[i].name.c_str(), results[i].clients, results[i].medianUs, results[i].p99Us,
                  results[i].perSecond);
    std::printf("],\"decision_to_bare_median\":%.2f,\"target_ratio\":1.5,\"four_to_one_throughput\":%.2f}\n", ratio1,
                scale4);
  } else {
    for (const auto& r : results)
      std::printf("%-16s clients %d: median %8.2f us  p99 %8.2f us  %9.0f /s\n", r.name.c_str(), r.clients,
                  r.medianUs, r.p99Us, r.perSecond);
    std::printf("decision / bare round trip (median, 1 client): %.2fx (target at most 1.5x)\n", ratio1);
    std::printf("4 clients / 1 client (decisions per second): %.2fx\n", scale4);
  }
  return 0;
}
