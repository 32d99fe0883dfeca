/*
 * Lists the files of a folder tree in an order that depends only on names. SortedNames lists one
 * folder's files or subfolders by a case-folded Windows-1250 sort key. Collect walks the folders
 * breadth-first and appends each matching file, with its modification time and size, to Items.
 */
#include "Common/uFileList.h"

#include "platform/DateTime.h"
#include "platform/FileMask.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace ks {

namespace fs = std::filesystem;

namespace {

// Sort weight of one folded Windows-1250 byte: every byte keeps its own place,
// a Polish letter sits right after its base letter.
unsigned Weight(unsigned char c) {
  switch (c) {
  case 0xB9: return 'a' * 2 + 1; // ą
  case 0xE6: return 'c' * 2 + 1; // ć
  case 0xEA: return 'e' * 2 + 1; // ę
  case 0xB3: return 'l' * 2 + 1; // ł
  case 0xF1: return 'n' * 2 + 1; // ń
  case 0xF3: return 'o' * 2 + 1; // ó
  case 0x9C: return 's' * 2 + 1; // ś
  case 0x9F: return 'z' * 2 + 1; // ź
  case 0xBF: return 'z' * 2 + 2; // ż
  // Other bytes are doubled and keep their order; bytes above "z" move up 3 so that none lands on
  // ż (246). Example: a=194, ą=195, b=196.
  default: return c * 2u + (c > 'z' ? 3u : 0u);
  }
}

std::vector<unsigned> SortKey(const std::string& utf8) {
  std::string folded = cpLowerStr(utf8ToCp1250(utf8));
  std::vector<unsigned> key;
  key.reserve(folded.size());
  for (char c : folded) key.push_back(Weight(static_cast<unsigned char>(c)));
  return key;
}

struct Entry {
  std::vector<unsigned> key;
  std::string name;
};

// The names of a folder's entries of one kind, in name order.
std::vector<std::string> SortedNames(const std::string& dir, bool folders) {
  std::vector<Entry> entries;
  std::error_code ec;
  // A directory read error ends the listing with what was gathered so far; an error on a single
  // entry just skips that entry.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // is_directory follows links, so the symlink check keeps linked folders out of the walk.
    bool take = folders ? it->is_directory(fec) && !it->is_symlink(fec) : it->is_regular_file(fec);
    if (!take) continue;
    std::string name = it->path().filename().string();
    entries.push_back({SortKey(name), std::move(name)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Equal keys fall back to the raw names, so the order is total and repeatable.
    return a.key != b.key ? a.key < b.key : a.name < b.name;
  });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.name));
  return out;
}

} // namespace

bool NameLess(const std::string& a, const std::string& b) {
  auto ka = SortKey(a), kb = SortKey(b);
  return ka != kb ? ka < kb : a < b;
}

void TFileList::Collect(const std::string& dir, bool subdirs, const std::string& mask) {
  std::vector<std::string> dirs{withSlash(dir)};
  // Indexing is used instead of iterators because push_back grows dirs during the loop. Each
  // folder's subfolders join the end, which gives the breadth-first order.
  if (subdirs)
    for (size_t i = 0; i < dirs.size(); ++i)
      for (const auto& name : SortedNames(dirs[i], true)) dirs.push_back(dirs[i] + name + "/");
  for (const auto& d : dirs)
    for (const auto& name : SortedNames(d, false)) {
      if (!matchesMask(name, mask)) continue;
      std::string path = d + name;
      struct stat st {};
      // A file that cannot be stat'ed at this point is skipped.
      if (::stat(path.c_str(), &st) != 0) continue;
      auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      Items.push_back({path, toDateTime(std::chrono::time_point_cast<SysTime::duration>(mtime)),
                       static_cast<uint64_t>(st.st_size)});
    }
}

// The sum includes items from earlier Collect calls, because Collect appends to Items without
// clearing it.
uint64_t TFileList::TotalSize() const {
  uint64_t sum = 0;
  for (const auto& i : Items) sum += i.Size;
  return sum;
}

} // namespace ks
