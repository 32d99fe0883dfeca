// Swapping in an updated 1,000,000-record URL list while a decision thread keeps
// looking addresses up under the same lock the swap takes. Measures how long the
// swap holds the lock and the worst lookup stall, beside the worst stall of the
// same lookups without swaps in the same run. Prints a table, or JSON with --json.
//   bench_swap [--records N] [--swaps N] [--json]
#include "Common/uKsCommon.h"
#include "Common/uSecUrlManager.h"
#include "platform/Crypto.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "service/uFileList.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Converts a clock duration to fractional microseconds.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Hands the swap code the list under test and a single mutex; Exclusive runs the swap's locked
// work and records how long the lock was held, while the rebuild and load hooks do nothing here.
class Host : public ks::TUpdatedFilesHost {
public:
  explicit Host(ks::TSecUrlManager& list) : list_(list) {}
  // The same mutex guards every lookup in WorstStall, so a lookup that arrives during a swap waits
  // for the whole Exclusive call.
  std::mutex lock;
  // Appended only under lock, and read by main only after the decider thread has been joined.
  std::vector<double> holds;
  void Exclusive(const std::function<void()>& f) override {
    std::lock_guard l(lock);
    // Timing starts after the lock is taken, so holds excludes any wait for a lookup to finish.
    auto t0 = Clock::now();
    f();
    holds.push_back(Micros(Clock::now() - t0));
  }
  ks::TSecUrlManager* UrlList(ks::TUrlListKind) override { return &list_; }
  void RebuildAddressList() override {}
  void LoadWords() override {}
  void LoadAppRules() override {}

private:
  ks::TSecUrlManager& list_;
};

// Worst time one lookup (lock wait included) took while `run` was set.
double WorstStall(Host& host, ks::TSecUrlManager& list, const std::vector<std::array<uint8_t, 20>>& keys,
                  std::atomic<bool>& run, uint64_t& count) {
  double worst = 0;
  size_t i = 0;
  ks::TUrlRecord r;
  // A relaxed load suffices for this stop flag because worst and count are read only after join.
  while (run.load(std::memory_order_relaxed)) {
    auto t0 = Clock::now();
    {
      std::lock_guard l(host.lock);
      // The keys are cycled in their shuffled order, wrapping with the modulo.
      list.Lookup(keys[i++ % keys.size()].data(), r);
    }
    // The stall covers lock acquisition plus the lookup, so a swap's hold shows up here as a long
    // stall.
    worst = std::max(worst, Micros(Clock::now() - t0));
    ++count;
  }
  return worst;
}

} // namespace

int main(int argc, char** argv) {
  size_t records = 1000000, swaps = 20;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json")
      json = true;
    else if (a == "--records" && i + 1 < argc)
      records = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--swaps" && i + 1 < argc)
      swaps = std::strtoull(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: bench_swap [--records N] [--swaps N] [--json]\n");
      return 2;
    }
  }
  // A private installation in a temporary folder.
  fs::path root = fs::temp_directory_path() / ("bench_swap_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ks::setInstallRootForTesting(&root);
  std::string inst = (root / "inst").string() + "/";
  ks::makeDirs(inst + "DB");
  ks::atomicWriteFile(inst + "DB/users.dat", ""); // marks the folder as an installation
  // The folder is recorded as an installation before the directory cache is reset, so
  // UrlListFileName on the next line resolves inside it.
  ks::RecordInstallation(inst);
  ks::ResetDirsForTesting();
  std::string file = ks::UrlListFileName(ks::TUrlListKind::Urls);

  std::vector<ks::TUrlRecord> recs(records);
  std::vector<std::array<uint8_t, 20>> keys;
  for (size_t i = 0; i < records; ++i) {
    recs[i].Key = ks::sha1("host" + std::to_string(i) + ".pl");
    recs[i].Category = 'P';
    // Every 97th record's key is kept for lookups; 1,000,000 records give 10,310 keys.
    if (i % 97 == 0) keys.push_back(recs[i].Key);
  }
  std::mt19937 rng(7);
  // The fixed seed scatters lookups across the list the same way in every run.
  std::shuffle(keys.begin(), keys.end(), rng);
  ks::WriteUrlList(file, recs);
  ks::WriteUrlList(file + ".upd", recs, 1, 2);

  ks::TSecUrlManager list(file);
  list.Open();
  Host host(list);
  // Lookups run on their own thread for swaps sleeps of 20 ms; when swapping, each sleep is
  // followed by one replacement of the list.
  auto measure = [&](bool swapping, uint64_t& count) {
    std::atomic<bool> run{true};
    double worst = 0;
    std::thread decider([&] { worst = WorstStall(host, list, keys, run, count); });
    for (size_t s = 0; s < swaps; ++s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (swapping) {
        ks::ReplaceUpdatedUrlList(host, ks::TUrlListKind::Urls);
        fs::rename(file + ".bac", file + ".upd"); // the next round swaps back
      }
    }
    run = false;
    decider.join();
    return worst;
  };
  uint64_t baseCount = 0, swapCount = 0;
  // The baseline runs first, over the same keys and the same number of sleeps, so the two worst
  // stalls are comparable.
  double baseWorst = measure(false, baseCount);
  double swapWorst = measure(true, swapCount);
  list.Close();
  fs::remove_all(root);

  // Every Exclusive call adds one entry, so h.size() is what gets printed as the number of swaps;
  // the median is the upper middle value.
  std::vector<double> h = host.holds;
  std::sort(h.begin(), h.end());
  double median = h.empty() ? 0 : h[h.size() / 2], maxHold = h.empty() ? 0 : h.back();
  // With a zero baseline the ratio is reported as 0 rather than dividing by zero.
  double ratio = baseWorst > 0 ? swapWorst / baseWorst : 0;
  // Only the longest hold decides the exit status; the stall figures are reported but not checked.
  bool ok = maxHold < 1000.0;
  if (json) {
    std::printf("{\"records\":%zu,\"swaps\":%zu,\"hold_median_us\":%.1f,\"hold_max_us\":%.1f,"
                "\"stall_max_us_without_swaps\":%.1f,\"stall_max_us_with_swaps\":%.1f,\"stall_ratio\":%.2f,"
                "\"lookups\":%llu,\"target_hold_max_us\":1000,\"ok\":%s}\n",
                records, h.size(), median, maxHold, baseWorst, swapWorst, ratio,
                static_cast<unsigned long long>(baseCount + swapCount), ok ? "true" : "false");
  } else {
    std::printf("swap of a %zu-record list, %zu swaps\n", records, h.size());
    std::printf("  lock held by a swap: median %.1f us, max %.1f us (target < 1000 us)\n", median, maxHold);
    std::printf("  worst lookup stall: %.1f us without swaps, %.1f us with swaps (%.2fx)\n", baseWorst, swapWorst,
                ratio);
  }
  return ok ? 0 : 1;
}
