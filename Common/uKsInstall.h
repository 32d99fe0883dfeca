// Making an installation: the data folder with its empty lists, templates and
// rights, and the desktop entries that start the tray and show the console.
// ksctl install and the setup program share these, so both make the same thing.
#pragma once

#include "Common/uKsCommon.h"

#include <sys/types.h>

#include <string>

namespace ks {

// The directory set of a data folder that serves as AppDir and WorkDir.
TDirectorySet InstallationDirs(const std::string& dataDir, const std::string& exeDir);

// The shipped block pages and pictures for programs in `exeDir`: the installed
// layout's share folder (<prefix>/lib/kestrin/ -> <prefix>/share/kestrin/Template/),
// else `fallback` (a source tree's data/Template/). Empty when none exists.
std::string DefaultTemplateDir(const std::string& exeDir, const std::string& fallback = {});

struct TDataFolderResult {
  TDirectorySet Dirs;
  bool UsersKept = false;   // users.dat was there already
  bool KeyCreated = false;  // the installation got its password key now
  bool TemplatesFound = true;
};
// Creates (or completes and repairs) the data folder: the subfolders, an empty
// users.dat, the empty lists the service opens, the templates from `templateDir`
// (those present are kept: the parent may have changed them), the password key,
// and every folder's and file's group `gid` and mode. Existing data are kept.
// Throws EKsError or std::system_error.
TDataFolderResult CreateDataFolder(const std::string& dataDir, gid_t gid, const std::string& templateDir);

// ---- desktop entries ----

// Under the installation root: the tray at every login, the console in the menu.
inline constexpr const char* kTrayAutostartFile = "etc/xdg/autostart/kstray.desktop";
inline constexpr const char* kConsoleMenuFile = "usr/share/applications/kestrin.desktop";
std::string TrayAutostartText(const std::string& exeDir);
std::string ConsoleMenuText(const std::string& exeDir);
// Writes the tray's autostart entry and the console's menu entry for programs in
// `exeDir`; true when a file was written (an entry already right stays untouched).
bool WriteDesktopEntries(const std::string& exeDir);
// Removes both; true when one was there.
bool RemoveDesktopEntries();

// Writes `text` to `path` (mode 0644, folders made) unless it already holds it;
// true when it wrote.
bool WriteFileIfChanged(const std::string& path, const std::string& text);

// ---- the edition ----

// HKEY_LOCAL_MACHINE key whose presence makes an installation the home edition.
inline constexpr const char* kHomeEditionKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrinHM_is1";

} // namespace ks
