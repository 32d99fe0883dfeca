/*
 * Searches a sorted file of scrambled URL records, where each stored byte is XORed with
 * SecureCheckTable and followed by a two-byte check value. Lookup asks the ring cache first, then
 * FindInFile, and caches both hits and misses. FindInFile binary-searches a read-only map of the
 * file, or uses the record reader when the map cannot cover the header's count. Open empties the
 * cache, and both Open and Close drop the map, so a reopened file is mapped afresh.
 */
#include "Common/uSecUrlManager.h"

#include "Common/KsError.h"
#include "Common/SecureRewrite.h"
#include "platform/FileUtil.h"

#include <sys/mman.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace ks {

namespace {
uint32_t Prefix32(const uint8_t* key) {
  uint32_t v;
  std::memcpy(&v, key, 4);
  return v;
}
// Bit j set when prefixes[j] == p, for j = 0..3.
unsigned MatchMask4(const uint32_t* prefixes, uint32_t p) {
#ifdef __SSE2__
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefixes));
  // Equal lanes become all-ones, and movemask collects their sign bits as one bit per lane in lane
  // order.
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, _mm_set1_epi32(static_cast<int>(p))))));
#else
  unsigned m = 0;
  for (int j = 0; j < 4; ++j) m |= static_cast<unsigned>(prefixes[j] == p) << j;
  return m;
#endif
}
uint64_t Be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Byte-swapping the native load on a little-endian host makes integer order match memcmp order
  // of the 8 bytes.
  return __builtin_bswap64(v);
}
// The first 8 key bytes of a stored record, unscrambled, as a big-endian number.
uint64_t Be64Scrambled(const uint8_t* stored) {
  // Built once from the first 8 table bytes, so one XOR unscrambles all 8 leading key bytes before
  // the swap.
  static const uint64_t mask = [] {
    uint8_t m[8];
    for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(SecureCheckTable()[static_cast<size_t>(i)]);
    uint64_t v;
    std::memcpy(&v, m, 8);
    return v;
  }();
  uint64_t v;
  std::memcpy(&v, stored, 8);
  return __builtin_bswap64(v ^ mask);
}
bool KeyLess(const TUrlRecord& a, const TUrlRecord& b) { return std::memcmp(a.Key.data(), b.Key.data(), 20) < 0; }
} // namespace

TSecUrlManager::TSecUrlManager(std::string fileName) : TBWSecureFile(kUrlRecSize, std::move(fileName)) {
  ResetCache();
}

TSecUrlManager::~TSecUrlManager() { Unmap(); }

bool TSecUrlManager::Open() {
  Unmap();
  ResetCache();
  return TBWSecureFile::Open();
}

void TSecUrlManager::Close() {
  Unmap();
  TBWSecureFile::Close();
}

void TSecUrlManager::Unmap() {
  if (Map_) ::munmap(const_cast<uint8_t*>(Map_), MapSize_);
  Map_ = nullptr;
  MapSize_ = 0;
}

// The map covers the records the header counts; it follows the file when it grows.
bool TSecUrlManager::EnsureMap() {
  if (Fd_ < 0) return false;
  // RecordPosition(count) is the offset just past the last counted record. An existing map that
  // already reaches it is reused.
  size_t need = static_cast<size_t>(RecordPosition(GetRecCount()));
  if (Map_ && MapSize_ >= need) return true;
  Unmap();
  struct stat st{};
  if (::fstat(Fd_, &st) != 0 || static_cast<size_t>(st.st_size) < need || need == 0) return false;
  // The whole file is mapped, not only the counted records. MADV_RANDOM suits the scattered probes
  // of a binary search.
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, Fd_, 0);
  if (p == MAP_FAILED) return false;
  ::madvise(p, static_cast<size_t>(st.st_size), MADV_RANDOM);
  Map_ = static_cast<const uint8_t*>(p);
  MapSize_ = static_cast<size_t>(st.st_size);
  return true;
}

bool TSecUrlManager::ReadItem(int32_t index, TUrlRecord& rec) {
  return ReadRecord(index, reinterpret_cast<uint8_t*>(&rec));
}

int TSecUrlManager::CompareKeys(const uint8_t* a, const uint8_t* b) {
  int c = std::memcmp(a, b, 20);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int32_t TSecUrlManager::FindInFile(const uint8_t* key) {
  if (!IsOpen_) return -1;
  ++FileSearches;
  int32_t count = GetRecCount();
  if (count <= 0) return -1;
  const auto& t = SecureCheckTable();
  if (!EnsureMap()) {
    // A file shorter than its header claims: search through the record reader.
    int32_t lo = 0, hi = count - 1;
    TUrlRecord r;
    while (lo <= hi) {
      int32_t mid = lo + (hi - lo) / 2;
      if (!ReadItem(mid, r)) return -1;
      int c = CompareKeys(r.Key.data(), key);
      if (c == 0) return mid;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    return -1;
  }
  // Branch-free binary search (lower bound) over the mapped records. Each step
  // prefetches both records the next step may probe, so the memory waits of the
  // deeper levels overlap. The first 8 key bytes compare as one number; the rest
  // only on a tie.
  const uint8_t* recs = Map_ + kSecureHeaderSize;
  const size_t stride = StoredRecSize_;
  const uint64_t want = Be64(key);
  auto less = [&](size_t i) {
    const uint8_t* stored = recs + i * stride;
    uint64_t have = Be64Scrambled(stored);
    if (have != want) return have < want;
    for (int b = 8; b < 20; ++b) {
      uint8_t c = static_cast<uint8_t>(stored[b] ^ static_cast<uint8_t>(t[b]));
      if (c != key[b]) return c < key[b];
    }
    return false;
  };
  size_t base = 0, n = static_cast<size_t>(count);
  while (n > 1) {
    size_t half = n / 2;
    __builtin_prefetch(recs + (base + half / 2) * stride);
    __builtin_prefetch(recs + (base + half + half / 2) * stride);
    // Worked example with count 5 and the key at index 3. With n=5 it probes index 1 (less), so
    // base=2 and n=3. It then probes 2 (less), so base=3 and n=2. It then probes 3 (equal, not
    // less), so base stays 3 and n=1.
    base = less(base + half - 1) ? base + half : base;
    n -= half;
  }
  // The loop leaves one candidate. This last test steps past it when it is still below the key,
  // giving the first record not below the key, or count when every record is below.
  if (less(base)) ++base;
  if (base >= static_cast<size_t>(count)) return -1;
  const uint8_t* stored = recs + base * stride;
  uint8_t plain[kUrlRecSize];
  uint16_t v = 0;
  for (int i = 0; i < kUrlRecSize; ++i) {
    plain[i] = static_cast<uint8_t>(stored[i] ^ static_cast<uint8_t>(t[i]));
    // The check value is folded from the unscrambled bytes through the table. It is compared with
    // the two bytes stored after the record, low byte first.
    v = static_cast<uint16_t>(t[(v ^ plain[i]) & 255] ^ (v >> 8));
  }
  if (std::memcmp(plain, key, 20) != 0) return -1;
  // The record that answers is checked like any record read.
  if (v != static_cast<uint16_t>(stored[kUrlRecSize] | (stored[kUrlRecSize + 1] << 8))) {
    DoError("File: %s - parity error!", {});
    return -1;
  }
  return static_cast<int32_t>(base);
}

bool TSecUrlManager::FindInCache(const uint8_t* key, TUrlRecord& rec, bool& found) const {
  const uint32_t p = Prefix32(key);
  // Four prefixes per compare; the prefix array is padded, and entries past the
  // highest used position are skipped when they match.
  for (int base = 0; base <= HighPos_; base += 4) {
    // CachePrefix_ has 204 slots for 201 entries, so the four-wide load at base 200 stays inside
    // the array.
    unsigned mask = MatchMask4(CachePrefix_.data() + base, p);
    while (mask) {
      int i = base + __builtin_ctz(mask);
      mask &= mask - 1;
      if (i > HighPos_) break;
      const TUrlRecord& e = Cache_[static_cast<size_t>(i)];
      // The 4-byte prefix already matched, so only the remaining 16 key bytes are compared.
      if (std::memcmp(e.Key.data() + 4, key + 4, 16) != 0) continue;
      rec = e;
      // AddToCache stores misses with Attributes 0, so an entry with zero attributes answers true
      // with found false.
      found = e.Attributes != 0;
      return true;
    }
  }
  return false;
}

void TSecUrlManager::AddToCache(const TUrlRecord& rec, bool found) {
  auto pos = static_cast<size_t>(NextPos_);
  Cache_[pos] = rec;
  if (!found) Cache_[pos].Attributes = 0;
  CachePrefix_[pos] = Prefix32(rec.Key.data());
  HighPos_ = std::max(HighPos_, NextPos_);
  // The cache is a ring: after index 200 the next write goes to 0 and overwrites the oldest entry.
  // HighPos_ stays at 200 once reached, and a key is not checked for an existing entry before
  // adding.
  NextPos_ = NextPos_ == kUrlCacheSize - 1 ? 0 : NextPos_ + 1;
}

bool TSecUrlManager::Lookup(const uint8_t* key, TUrlRecord& rec) {
  bool found = false;
  if (FindInCache(key, rec, found)) return found;
  // Without a file name the search is skipped. The miss is cached either way, so a repeated
  // unknown key is answered without another file search until its entry is overwritten or reset.
  int32_t idx = FileName_.empty() ? -1 : FindInFile(key);
  if (idx >= 0 && ReadItemFromMapOrFile(idx, rec)) {
    AddToCache(rec, true);
    return true;
  }
  TUrlRecord missing;
  std::memcpy(missing.Key.data(), key, 20);
  AddToCache(missing, false);
  return false;
}

void TSecUrlManager::ResetCache() {
  NextPos_ = 0;
  // Only the positions are reset. Old entries stay in memory, but a HighPos_ of -1 hides them from
  // FindInCache.
  HighPos_ = -1;
}

bool TSecUrlManager::ReadItemFromMapOrFile(int32_t index, TUrlRecord& rec) {
  // Records inside the map are unscrambled directly without a check value test. Records beyond the
  // map go through ReadItem.
  if (Map_ && static_cast<size_t>(RecordPosition(index + 1)) <= MapSize_) {
    const auto& t = SecureCheckTable();
    const uint8_t* stored = Map_ + RecordPosition(index);
    auto* out = reinterpret_cast<uint8_t*>(&rec);
    for (int i = 0; i < kUrlRecSize; ++i) out[i] = static_cast<uint8_t>(stored[i] ^ static_cast<uint8_t>(t[i]));
    return true; // FindInFile has checked this record
  }
  return ReadItem(index, rec);
}

bool TSecUrlManager::Sort() {
  bool wasOpen = IsOpen_;
  if (!wasOpen && !Open()) return false;
  int32_t count = GetRecCount();
  std::vector<TUrlRecord> recs(static_cast<size_t>(std::max(count, 0)));
  for (int32_t i = 0; i < count; ++i)
    if (!ReadItem(i, recs[static_cast<size_t>(i)])) {
      if (!wasOpen) Close();
      return false;
    }
  std::sort(recs.begin(), recs.end(), KeyLess);
  bool ok = RewriteSecureFile(*this, reinterpret_cast<const uint8_t*>(recs.data()), recs.size());
  // Reopening after the rewrite maps the new file and empties the cache, which may hold records of
  // the old one.
  if (ok && wasOpen) ok = Open();
  return ok;
}

void WriteUrlList(const std::string& fileName, std::vector<TUrlRecord> records, int32_t verMajor, int32_t verMinor,
                  const std::string& description) {
  // The records arrive by value, so sorting here leaves the caller's vector unchanged. A write
  // failure is rethrown as EKsError naming the file.
  std::sort(records.begin(), records.end(), KeyLess);
  std::string header = MakeSecureHeader(kUrlRecSize, verMajor, verMinor, description);
  std::string image = BuildSecureFileImage(reinterpret_cast<const uint8_t*>(header.data()), kUrlRecSize,
                                           reinterpret_cast<const uint8_t*>(records.data()), records.size());
  try {
    atomicWriteFile(fileName, image);
  } catch (const std::system_error& e) {
    throw EKsError(FormatMsg("File: %s Write Error: %s", fileName, e.code().message()));
  }
}

} // namespace ks
