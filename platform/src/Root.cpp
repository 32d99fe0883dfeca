/*
 * Resolves the installation root that other paths hang from, and answers small questions about the
 * running process and the machine. The root comes from KESTRIN_ROOT, or "/" when that is unset or
 * empty, and tests may swap in an override under a mutex. Directory results end with a slash.
 */
#include "platform/Root.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace ks {
namespace {
std::mutex gRootMutex;
std::optional<fs::path> gRootOverride;

fs::path rootFromEnv() {
  const char* env = std::getenv("KESTRIN_ROOT");
  if (!env || !*env) return fs::path("/");
  return fs::path(env);
}
} // namespace

// The static is set on the first call, so later changes to the environment have no effect. An
// override, when set, wins.
const fs::path& installRoot() {
  static const fs::path fromEnv = rootFromEnv();
  std::lock_guard lock(gRootMutex);
  if (gRootOverride) return *gRootOverride;
  return fromEnv;
}

void setInstallRootForTesting(const fs::path* root) {
  std::lock_guard lock(gRootMutex);
  if (root)
    gRootOverride = *root;
  else
    gRootOverride.reset();
}

fs::path underRoot(const fs::path& rel) {
  // An absolute path loses its leading root, so "/etc/x" and "etc/x" both land under the install
  // root.
  fs::path r = rel.is_absolute() ? rel.relative_path() : rel;
  return installRoot() / r;
}

std::string exePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string exeDir() {
  fs::path p(exePath());
  return withSlash(p.parent_path().string());
}

std::string windowsDir() { return withSlash(underRoot("etc/kestrin").string()); }

std::string tempDir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return withSlash(ec ? std::string("/tmp") : p.string());
}

std::string currentUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
  return std::to_string(geteuid());
}

std::string machineKey() {
  std::ifstream in(underRoot("etc/machine-id"));
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  std::string hex;
  for (char c : line) {
    // Keeps the first eight hex digits, upper-cased, and skips any other characters, so a line
    // starting "0a1b2c3d" gives "0A1B-2C3D". Fewer than eight digits, or no file, gives an empty
    // string.
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (hex.size() == 8) break;
  }
  if (hex.size() < 8) return {};
  return hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

void debugOutput(const std::string& text) {
  ::syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
}

std::string withSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

} // namespace ks
