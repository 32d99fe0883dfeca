/*
 * Expands directory macros by plain text replacement, using a given directory set and registry.
 * Each macro is replaced everywhere in one pass, in table order.
 */
#include "Common/uCmnUpdates.h"

#include "platform/Root.h"
#include "platform/Text.h"

namespace ks {

std::string ExpandDirMacros(const std::string& text, const TDirectorySet& d, const Registry& reg) {
  std::string s = text;
  // An absent or empty ProgramFilesDir value falls back to the "opt" folder under the root; either
  // way the value gets a trailing slash.
  auto pf = reg.read(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir");
  const std::pair<const char*, std::string> macros[] = {
      {"{APP_DIR}", d.AppDir},
      {"{DB_DIR}", d.DbDir},
      {"{LOG_DIR}", d.LogDir},
      {"{TEMPLATE_DIR}", d.TemplateDir},
      {"{UPDATE_DIR}", d.UpdateDir},
      {"{COMMONDATA_DIR}", d.WorkDir},
      {"{SYS_DIR}", d.AppDir + "system/"},
      {"{WIN_DIR}", windowsDir()},
      {"{PF_DIR}", withSlash(pf && !pf->empty() ? *pf : underRoot("opt").string())},
      {"{TMP_DIR}", tempDir()},
      {"{MODULE}", d.ExeDir + "kssrv"},
  };
  for (const auto& [macro, value] : macros) replaceAll(s, macro, value);
  return s;
}

// Uses the process's own directory set and registry.
std::string ExpandDirMacros(const std::string& text) { return ExpandDirMacros(text, Dirs(), Registry()); }

} // namespace ks
