/*
 * Owns one dlopen handle: Open replaces any earlier library, Close and the destructor release it,
 * and moves hand it over, leaving the source empty so the handle is closed once.
 */
#include "platform/DynLib.h"

#include <dlfcn.h>

#include <utility>

namespace ks {

DynLib::~DynLib() { Close(); }

DynLib::DynLib(DynLib&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), error_(std::move(o.error_)) {}

DynLib& DynLib::operator=(DynLib&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, nullptr);
    error_ = std::move(o.error_);
  }
  return *this;
}

bool DynLib::Open(const std::string& path) {
  Close();
  // RTLD_NOW makes unresolved symbols fail here instead of at first call; RTLD_LOCAL keeps the
  // library's symbols from resolving later loads.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    error_ = e ? e : "cannot load " + path;
    return false;
  }
  error_.clear();
  return true;
}

void DynLib::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynLib::Sym(const std::string& name) const {
  if (!handle_) return nullptr;
  ::dlerror();
  return ::dlsym(handle_, name.c_str());
}

} // namespace ks
