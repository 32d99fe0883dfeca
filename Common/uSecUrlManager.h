// URL lists: sorted 22-byte records (20-byte key, category, attributes) searched
// by binary search over a read-only memory map, with a 201-entry ring cache that
// also remembers keys that are not in the file.
#pragma once

#include "Common/BWSecureFile.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

inline constexpr uint16_t kUrlRecSize = 22;
inline constexpr int kUrlCacheSize = 201;

struct TUrlRecord {
  std::array<uint8_t, 20> Key{};
  uint8_t Category = ' ';
  uint8_t Attributes = 0;
};
static_assert(sizeof(TUrlRecord) == kUrlRecSize);

// Attribute bits.
namespace urlattr {
inline constexpr uint8_t VerdictMask = 3, PathVerdictShift = 2, Domain = 16, PathWithoutPath = 32, HasPaths = 64;
}

class TSecUrlManager : public TBWSecureFile {
public:
  // Without a file name the object only serves as a cache.
  explicit TSecUrlManager(std::string fileName = {});
  ~TSecUrlManager() override;

  bool ReadItem(int32_t index, TUrlRecord& rec);
  static int CompareKeys(const uint8_t* a, const uint8_t* b);
  int32_t FindInFile(const uint8_t* key);
  bool FindInCache(const uint8_t* key, TUrlRecord& rec, bool& found) const;
  void AddToCache(const TUrlRecord& rec, bool found);
  bool Lookup(const uint8_t* key, TUrlRecord& rec);
  void ResetCache();
  // Sorts the file's records by key; the sorted file replaces the old one whole.
  bool Sort();

  bool Open() override;
  void Close() override;

  // How often the file was searched (the cache's effect shows in it).
  uint64_t FileSearches = 0;

private:
  bool EnsureMap();
  bool ReadItemFromMapOrFile(int32_t index, TUrlRecord& rec);
  void Unmap();

  std::array<TUrlRecord, kUrlCacheSize> Cache_{};
  std::array<uint32_t, (kUrlCacheSize + 3) / 4 * 4> CachePrefix_{}; // first 4 key bytes, for a quick scan
  int NextPos_ = 0;
  int HighPos_ = -1;
  const uint8_t* Map_ = nullptr;
  size_t MapSize_ = 0;
};

// Writes a complete sorted URL list (version verMajor.verMinor) in one
// write-beside-and-rename. Records are sorted here. Throws EKsError.
void WriteUrlList(const std::string& fileName, std::vector<TUrlRecord> records, int32_t verMajor = 1,
                  int32_t verMinor = 1, const std::string& description = {});

} // namespace ks
