// The system information a parent may send with a question: the operating
// system, the machine and the libraries, never an account, host or network name.
#pragma once

#include <string>

namespace ks {

// What the system-information text is made of; the display type comes from the
// window system the console runs on.
struct TSystemFacts {
  std::string OsRelease, Kernel, Architecture, Cpu, Memory, Display, Qt, Libc, Suite;
};
// Read from the running system (no account, host or network names).
TSystemFacts GatherSystemFacts(const std::string& displayType, const std::string& qtVersion);
std::string SystemInfoText(const TSystemFacts& f);


} // namespace ks
