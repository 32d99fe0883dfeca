/*
 * Looks up engine entries by their prefixed symbol names and stores them as typed function
 * pointers.
 */
#include "Common/uFilterEngine.h"

namespace ks {

namespace {
template <class F> bool bind(const DynLib& lib, const char* n, F& out) {
  out = reinterpret_cast<F>(lib.Sym(std::string(kEngineSymbolPrefix) + n));
  return out != nullptr;
}
} // namespace

std::optional<TEngineApi> BindEngine(const DynLib& lib) {
  TEngineApi a;
  // && stops at the first missing symbol; entries 7, 9 and 10 are never looked up.
  bool ok = bind(lib, "1", a.Parse) && bind(lib, "2", a.Entry2) && bind(lib, "3", a.Key) &&
            bind(lib, "4", a.AddWord) && bind(lib, "5", a.WordsDone) && bind(lib, "6", a.ClearWords) &&
            bind(lib, "8", a.Classify) && bind(lib, "11", a.ProcessOwner) && bind(lib, "12", a.Entry12);
  if (!ok) return std::nullopt;
  return a;
}

TEngineKey BindEngineKey(const DynLib& lib) {
  TEngineKey k = nullptr;
  bind(lib, "3", k);
  return k;
}

} // namespace ks
