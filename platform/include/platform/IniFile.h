// INI files as the suite's programs share them: Windows-1250 on disk, UTF-8 here,
// section and key names compared without regard to letter case, values kept as
// written, CRLF line ends, and unknown lines and the order of lines preserved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

// One INI text in memory.
class IniDoc {
public:
  IniDoc() = default;
  // `text` is UTF-8.
  static IniDoc parse(std::string_view text);
  std::string serialize() const; // UTF-8, CRLF

  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  std::string read(std::string_view section, std::string_view key, std::string_view dflt) const;
  void set(std::string_view section, std::string_view key, std::string_view value);
  bool eraseKey(std::string_view section, std::string_view key);
  bool eraseSection(std::string_view section);
  bool hasSection(std::string_view section) const;
  std::vector<std::string> sections() const;
  std::vector<std::string> keys(std::string_view section) const;

private:
  struct Line {
    std::string text; // the raw line (for comments and blank lines)
    std::string key;  // empty for non-entries
    std::string value;
  };
  struct Section {
    std::string name; // empty: lines before the first section
    std::vector<Line> lines;
  };
  Section* find(std::string_view section);
  const Section* find(std::string_view section) const;
  std::vector<Section> sections_;
};

class IniFile {
public:
  explicit IniFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // A snapshot of the file (empty when it does not exist).
  IniDoc load() const;
  // Re-reads the file on every call.
  std::string read(std::string_view section, std::string_view key, std::string_view dflt) const;
  // Read-modify-write under a lock, replacing the file whole. Throws std::system_error.
  void write(std::string_view section, std::string_view key, std::string_view value);
  void update(const std::function<void(IniDoc&)>& change);

private:
  std::filesystem::path path_;
};

} // namespace ks
