// Directory macros in application lists, block-page templates and installation scripts.
#pragma once

#include "Common/uKsCommon.h"

#include <string>

namespace ks {

// Replaces {APP_DIR}, {DB_DIR}, {LOG_DIR}, {TEMPLATE_DIR}, {UPDATE_DIR},
// {COMMONDATA_DIR}, {SYS_DIR}, {WIN_DIR}, {PF_DIR}, {TMP_DIR} and {MODULE}.
std::string ExpandDirMacros(const std::string& text);
std::string ExpandDirMacros(const std::string& text, const TDirectorySet& dirs, const Registry& reg);

} // namespace ks
