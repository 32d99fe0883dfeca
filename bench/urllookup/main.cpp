// URL list lookups on a generated sorted list (read-only memory map, binary
// search, the 201-entry ring cache) beside an in-memory hash set of the same
// keys, measured in the same run. Prints a table, or JSON with --json.
//   bench_urllookup [--records N] [--lookups N] [--json]
#include "Common/uSecUrlManager.h"
#include "platform/Crypto.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using Key = std::array<uint8_t, 20>;
struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h); // the keys are digests: any 8 bytes are well spread
    return h;
  }
};

// A key is the 20-byte SHA-1 digest of the text, so the same text always gives the same key.
Key MakeKey(const std::string& text) { return ks::sha1(text); }

struct Result {
  std::string name;
  double listPerSec, hashPerSec;
};

// Times one call of f and turns it into operations per second. A zero elapsed time gives 0 rather
// than a division by zero.
template <class F> double PerSecond(size_t n, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s > 0 ? static_cast<double>(n) / s : 0;
}

} // namespace

int main(int argc, char** argv) {
  size_t records = 1000000, lookups = 2000000;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json")
      json = true;
    else if (a == "--records" && i + 1 < argc)
      records = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--lookups" && i + 1 < argc)
      lookups = std::strtoull(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: bench_urllookup [--records N] [--lookups N] [--json]\n");
      return 2;
    }
  }
  if (records == 0 || lookups == 0) {
    std::fprintf(stderr, "bench_urllookup: --records and --lookups must be positive\n");
    return 2;
  }

  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
  char dirTemplate[] = "/tmp/ksbench_XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = dirTemplate, file = dir + "/urls.dat";

  // The keys stay in memory to build the probes and the hash set. The records are freed right
  // after the file is written.
  std::vector<Key> keys(records);
  std::vector<ks::TUrlRecord> recs(records);
  for (size_t i = 0; i < records; ++i) {
    keys[i] = MakeKey("site" + std::to_string(i) + ".test");
    recs[i].Key = keys[i];
    recs[i].Category = 'P';
    recs[i].Attributes = 17;
  }
  ks::WriteUrlList(file, recs);
  recs.clear();
  recs.shrink_to_fit();
  std::unordered_set<Key, KeyHash> set(keys.begin(), keys.end());

  // The fixed seed gives the same probes in every run.
  std::mt19937_64 rng(42);
  std::vector<Key> hits(lookups), misses(lookups), mix(lookups);
  std::vector<Key> hot(150);
  for (auto& h : hot) h = keys[rng() % records];
  for (size_t i = 0; i < lookups; ++i) {
    hits[i] = keys[rng() % records];
    misses[i] = MakeKey("miss" + std::to_string(i) + ".test");
    // Browsing: most requests go to a few sites already seen, the rest anywhere (a quarter unknown).
    uint64_t r = rng() % 100;
    // With r in 0..99: 0..84 picks one of the 150 hot keys (85%), 85..95 picks any listed key
    // (11%), and 96..99 hashes a "newN" text that is not in the list (4%).
    mix[i] = r < 85 ? hot[rng() % hot.size()] : r < 96 ? keys[rng() % records] : MakeKey("new" + std::to_string(i));
  }

  ks::TSecUrlManager m(file);
  if (!m.OpenReadOnly()) {
    std::fprintf(stderr, "bench_urllookup: cannot open %s\n", file.c_str());
    return 1;
  }
  std::vector<Result> results;
  size_t found = 0;
  auto run = [&](const char* name, const std::vector<Key>& ks_) {
    ks::TUrlRecord r;
    // The ring cache is reset before each case, so one case cannot warm the cache for the next.
    m.ResetCache();
    double list = PerSecond(ks_.size(), [&] {
      // found adds up the hits of both structures and is printed at the end (its parity), so the
      // lookup results are used.
      for (const auto& k : ks_) found += m.Lookup(k.data(), r);
    });
    double hash = PerSecond(ks_.size(), [&] {
      for (const auto& k : ks_) found += set.count(k);
    });
    results.push_back({name, list, hash});
  };
  run("random_hits", hits);
  run("random_misses", misses);
  run("realistic_mix", mix);
  m.Close();
  std::filesystem::remove_all(dir);

  bool ok = true;
  if (json) std::printf("[");
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    double ratio = r.listPerSec > 0 ? r.hashPerSec / r.listPerSec : 0;
    // For example, a list rate of 2,000,000/s with a hash set rate of 7,000,000/s gives a ratio of
    // 3.5 and fails, even though the 1e6/s floor is met.
    bool meets = r.listPerSec >= 1e6 && ratio <= 3.0;
    ok = ok && meets;
    if (json)
      std::printf("%s{\"name\":\"%s\",\"records\":%zu,\"lookups\":%zu,\"list_per_second\":%.0f,"
                  "\"hashset_per_second\":%.0f,\"hashset_to_list\":%.2f,\"meets_target\":%s}",
                  i ? "," : "", r.name.c_str(), records, lookups, r.listPerSec, r.hashPerSec, ratio,
                  meets ? "true" : "false");
    else
      std::printf("%-14s list %12.0f/s   hash set %12.0f/s   hash set / list %5.2f  %s\n", r.name.c_str(),
                  r.listPerSec, r.hashPerSec, ratio, meets ? "ok" : "BELOW TARGET");
  }
  if (json) std::printf("]\n");
  if (!json) std::printf("(%zu records, %zu lookups per case; target: >= 1000000/s and within 3x of the hash set; %zu)\n",
                         records, lookups, found % 2);
  return 0;
}
