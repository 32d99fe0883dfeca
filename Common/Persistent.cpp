/*
 * Looks up entries of the declared property tables and converts numbers to and from stored text;
 * the parsers trim the text, accept it only when all of it is read, and throw EKsError otherwise.
 */
#include "Common/Persistent.h"

#include "Common/KsError.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ks {

// Names match case-insensitively and the first hit wins, so a base entry, listed first by
// ExtendProps, hides a derived one of the same name.
const PropDef* TPersistent::FindProperty(const std::string& name) const {
  for (const auto& p : Properties())
    if (utf8IEquals(p.name, name)) return &p;
  return nullptr;
}

std::string OrdinalToText(int64_t v) { return std::to_string(v); }

std::string FloatToText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

double TextToFloat(const std::string& text) {
  std::string t = trim(text);
  for (auto& c : t)
    if (c == ',') c = '.';
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The empty check is needed because strtod leaves end on the terminator of an empty text.
  if (t.empty() || *end != 0 || errno == ERANGE) throw EKsError("'" + text + "' is not a valid floating point value");
  return v;
}

int64_t TextToInt(const std::string& text) {
  std::string t = trim(text);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end != 0 || errno == ERANGE) throw EKsError("'" + text + "' is not a valid integer value");
  return v;
}

} // namespace ks
