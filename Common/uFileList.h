// Listing the files of a folder tree that match a mask: the screenshot clean-up
// of the service and the information-message viewer both take their files from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

struct TFileItem {
  std::string Path; // folder with its trailing "/" + file name
  double Date = 0;  // last write, local date-time
  uint64_t Size = 0;
};

class TFileList {
public:
  std::vector<TFileItem> Items;

  // Adds the regular files of `dir` matching `mask` (letter case ignored); with
  // subdirectories the whole tree, folder by folder, breadth-first: a folder's
  // own files come before those of its subfolders. Within a folder, files and
  // subfolders go by name, ignoring case and in Polish alphabetical order, so
  // the listing is the same on every machine. Linked folders are not entered.
  void Collect(const std::string& dir, bool subdirs, const std::string& mask);
  uint64_t TotalSize() const;
};

// Orders two names (UTF-8) ignoring letter case, Polish letters in their
// alphabetical places ("a" < "ą" < "b"); equal folded names by their bytes.
bool NameLess(const std::string& a, const std::string& b);

} // namespace ks
