// The network filter's installation check, run by the service at every logon:
// it hands the work to the check library's entry 6 (libkslsi.so, which puts
// the filter into the loader's preload list and repairs it).
#pragma once

#include <string>

namespace ks {

// Name of the machine-wide lock that exists while the service runs the check;
// the check library can test it to know that the service is the caller.
inline constexpr const char* kLspCheckLockName = "{93956B30-A42A-445D-A159-AAFECAB90928}";
inline constexpr const char* kLspCheckLibrary = "libkslsi.so";

// Missing pieces (no dynamic loader, no check library, no entry 6) end the
// check silently; nothing here throws.
void CheckLspInstall();

// The lock file of the check (under <root>/run/kestrin/).
std::string LspCheckLockPath();
// True while some process holds the check's lock.
bool LspCheckLockHeld();

} // namespace ks
