// The text the help launcher handles: at start its own command line, later the
// one a second start forwards. Linux gives no single command-line text, so both
// are made alike: the program path and every argument, each followed by CR LF.
#pragma once

#include <string>
#include <vector>

namespace ks {

// "/showhelp:" + help file + "::/" + topic, "/showurl:" + address, "/quit".
struct THelperRequest {
  bool Quit = false;
  bool Help = false;        // a valid help request: HelpFile and HelpTopic
  bool HelpInvalid = false; // "/showhelp:" without "::/"
  std::string HelpFile;
  std::string HelpTopic;
  bool Url = false;
  std::string Address;
};

// The command-line text of argv (program path first).
std::string HelperCommandText(const std::vector<std::string>& argv);

// Finds the three markers anywhere in the text; "/showhelp:" and "/showurl:" take
// at most 512 characters after the marker, cut at the first double quote and at
// the first CR LF.
THelperRequest ParseHelperText(const std::string& text);

} // namespace ks
