// The version note every program and library of the suite carries
// (".note.kestrin.version"), read from a file on disk without loading it.
#pragma once

#include <optional>
#include <string>

namespace ks {

struct FileVersionInfo {
  std::string fileVersion, productVersion;
};

// nullopt when the file is not an ELF file or carries no such note.
std::optional<FileVersionInfo> ReadVersionNote(const std::string& path);

} // namespace ks
