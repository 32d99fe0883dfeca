// File-name masks as the Windows shell knows them: "*" any run of characters,
// "?" one character, "[set]" and "[!set]" (ranges "a-z" allowed); letter case is
// ignored, Polish letters included, and "\" is an ordinary character.
#pragma once

#include <string_view>

namespace ks {

bool matchesMask(std::string_view name, std::string_view mask);

} // namespace ks
