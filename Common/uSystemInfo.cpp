/*
 * Builds a text description of the running system from /etc/os-release, uname, /proc/cpuinfo,
 * /proc/meminfo and the glibc version, plus the display type and Qt version the caller passes in.
 * GatherSystemFacts fills a TSystemFacts, and SystemInfoText renders it as one labelled line per
 * field.
 */
#include "Common/uSystemInfo.h"

#include "Common/uKsCommon.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <fstream>

namespace ks {

namespace {

// Returns the value of the first line that starts with `key` and has `sep` after it, with leading
// spaces, tabs and quotes and trailing spaces, quotes and CR stripped, so `MemTotal:   8000000 kB`
// gives "8000000 kB". A file that cannot be opened, or has no such line, gives "".
std::string FirstValue(const std::string& file, const std::string& key, char sep) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    auto p = line.find(sep, key.size());
    if (p == std::string::npos) continue;
    std::string v = line.substr(p + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '"')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '"' || v.back() == '\r')) v.pop_back();
    return v;
  }
  return {};
}

} // namespace

TSystemFacts GatherSystemFacts(const std::string& displayType, const std::string& qtVersion) {
  TSystemFacts f;
  f.OsRelease = FirstValue("/etc/os-release", "PRETTY_NAME", '=');
  utsname u{};
  // When uname fails, Kernel and Architecture stay empty and are later shown as "?".
  if (::uname(&u) == 0) {
    // The node name is left out on purpose.
    f.Kernel = std::string(u.sysname) + " " + u.release;
    f.Architecture = u.machine;
  }
  f.Cpu = FirstValue("/proc/cpuinfo", "model name", ':');
  f.Memory = FirstValue("/proc/meminfo", "MemTotal", ':');
  f.Display = displayType;
  f.Qt = qtVersion;
  f.Libc = std::string("glibc ") + gnu_get_libc_version();
  f.Suite = "Kestrin " + ProductVersion() + ", edycja " + std::to_string(GetEdition());
  return f;
}

std::string SystemInfoText(const TSystemFacts& f) {
  // An empty field prints "?" so that every label still gets a line.
  auto line = [](const char* name, const std::string& v) { return std::string(name) + ": " + (v.empty() ? "?" : v) + "\n"; };
  return line("System", f.OsRelease) + line("Jądro", f.Kernel) + line("Architektura", f.Architecture) +
         line("Procesor", f.Cpu) + line("Pamięć", f.Memory) + line("Ekran", f.Display) + line("Qt", f.Qt) +
         line("Biblioteka C", f.Libc) + line("Program", f.Suite);
}

} // namespace ks
