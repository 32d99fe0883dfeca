// The emulated registry: one text file per hive under <root>/var/lib/kestrin/registry.
// Key and value names ignore letter case; values are strings. Every change re-reads
// the hive under a lock and replaces the file whole, so concurrent writers lose nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks {

enum class Hive { ClassesRoot, LocalMachine, CurrentUser, Users };

// "HKEY_LOCAL_MACHINE" (also "HKLM") and the others; nullopt for an unknown name.
std::optional<Hive> hiveFromName(std::string_view name);
std::string hiveName(Hive h);

class Registry {
public:
  // The registry of the installation root.
  Registry();
  // A registry kept in `dir` (tests).
  explicit Registry(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  bool keyExists(Hive h, std::string_view key) const;
  std::optional<std::string> read(Hive h, std::string_view key, std::string_view name) const;
  // Creates the key (and its parents) when missing.
  void write(Hive h, std::string_view key, std::string_view name, std::string_view value);
  void createKey(Hive h, std::string_view key);
  // False when the value (key) did not exist.
  bool erase(Hive h, std::string_view key, std::string_view name);
  bool eraseKey(Hive h, std::string_view key);
  std::vector<std::string> subKeys(Hive h, std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> values(Hive h, std::string_view key) const;

private:
  struct Location {
    std::filesystem::path file;
    std::string key;
    bool valid = true;
  };
  Location locate(Hive h, std::string_view key) const;

  std::filesystem::path dir_;
};

} // namespace ks
