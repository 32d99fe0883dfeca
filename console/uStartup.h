// The console's start: rights, one copy per session and per computer, the user
// database, the data module, the main window and the login.
#pragma once

#include "console/uConsoleLogic.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks::console {

// The text a second copy sends to the first so that it comes forward.
inline const char* const kComeForwardRequest = "/show";
inline const char* const kMachineLockName = "Global\\BW_KESTRIN";
inline const char* const kOtherUserText = "Aplikacja jest już uruchomiona przez innego użytkownika systemu !";
inline const char* const kFatalPrefix = "Błąd krytyczny: ";

// The machine lock's name: "Global\BW_" + the upper-cased program file name.
std::string MachineLockName(const std::string& exePath);

// Whether a request on the single-instance endpoint is served: only from root or
// the account whose endpoint it is.
bool InstanceRequestAllowed(uid_t peer, uid_t owner);

struct TStartupOptions {
  std::vector<std::string> Args; // without the program name
  std::string ExePath;           // the running program's full path
};

// Runs the whole start and then the event loop; the program's exit status.
int RunConsole(int& argc, char** argv);

// Installs the fatal-error callback on the user database: "Błąd krytyczny: " +
// the error text as a warning, then `terminate`.
void InstallFatalHandler(TKsUserFile& users, std::function<void(int)> terminate);

} // namespace ks::console
