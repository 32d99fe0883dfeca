// The installation root and the system folders beneath it.
// KESTRIN_ROOT (default "/") works like a prefix: the emulated registry, /etc,
// run-time locks and the session table all live under it, so that tests and the
// demo run side by side without root rights.
#pragma once

#include <filesystem>
#include <string>

namespace ks {

namespace fs = std::filesystem;

// The installation root; read once per process.
const fs::path& installRoot();
// Test hook: override the root for this process (nullptr restores the environment's).
void setInstallRootForTesting(const fs::path* root);
// A path under the installation root ("etc/machine-id" -> <root>/etc/machine-id).
fs::path underRoot(const fs::path& rel);

// Folder of the running program file, with a trailing "/".
std::string exeDir();
// Full path of the running program file.
std::string exePath();

// The stand-ins of the Windows folders. Every folder ends with "/".
std::string windowsDir();      // <root>/etc/kestrin/
std::string tempDir();         // the system's temporary folder
// Login name of the effective user.
std::string currentUserName();

// "XXXX-XXXX" from the first eight hex digits of <root>/etc/machine-id,
// upper-cased; empty when the file is missing or too short.
std::string machineKey();

// Debug output (the stand-in of the debugger output): the system log.
void debugOutput(const std::string& text);

// Adds a trailing "/" when missing (an empty text stays empty).
std::string withSlash(std::string dir);

} // namespace ks
