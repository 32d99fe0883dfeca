// Start-up of the information-message viewer: its parameters and the choice of
// the message to show, without any window.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ks {

struct TInfoMsgsStep {
  enum Kind { Open, CheckDir } kind = Open;
  std::string value; // at most 255 characters
};

struct TInfoMsgsParams {
  std::vector<TInfoMsgsStep> steps; // in parameter order
  bool admin = false;               // "/admin" or "-admin", any letter case
};

// The parameters after the program's own name, each on its own: "open=" and
// "checkdir=" count only at the very beginning of a parameter.
TInfoMsgsParams ParseInfoMsgsParams(const std::vector<std::string>& args);

// Goes through the steps in order and gives the message left on display (the
// last one shown), or empty when nothing is shown. "checkdir=" looks only when
// `enabled` (InfoMsgsEnabled); a file that cannot be read is not shown and gets
// one line on `err`.
std::string ChooseInfoMsg(const TInfoMsgsParams& params, bool enabled, std::ostream& err);

} // namespace ks
