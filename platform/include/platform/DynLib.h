// Shared libraries loaded at run time. An entry "named N" is the exported symbol
// of a fixed prefix plus N, since bare numbers make poor ELF symbol names.
#pragma once

#include <string>

namespace ks {

class DynLib {
public:
  DynLib() = default;
  ~DynLib();
  DynLib(DynLib&& o) noexcept;
  DynLib& operator=(DynLib&& o) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // False (with Error() set) when the file is missing or cannot be loaded.
  bool Open(const std::string& path);
  void Close();
  bool IsLoaded() const { return handle_ != nullptr; }
  void* Sym(const std::string& name) const;
  const std::string& Error() const { return error_; }

private:
  void* handle_ = nullptr;
  std::string error_;
};

} // namespace ks
