/*
 * Turns the launcher's argument list into CR LF-joined text and reads the quit flag, the help file
 * and topic, and the web address back out of such text by plain substring search.
 */
#include "helper/uKsHelperText.h"

namespace ks {

namespace {

constexpr size_t kValueMax = 512;

// The value after `marker`, or false when the text does not contain it.
bool ValueAfter(const std::string& text, const std::string& marker, std::string& value) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  size_t from = at + marker.size(), end = from, chars = 0;
  // Characters, not bytes: a UTF-8 sequence is never split.
  while (end < text.size()) {
    // A byte outside 10xxxxxx starts a character; the loop stops at the start of character 513, so
    // a longer value keeps exactly 512 whole characters.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && chars++ == kValueMax) break;
    ++end;
  }
  value = text.substr(from, end - from);
  // The quote is cut first, then CR LF, so a value ends at whichever comes first.
  if (size_t q = value.find('"'); q != std::string::npos) value.resize(q);
  if (size_t nl = value.find("\r\n"); nl != std::string::npos) value.resize(nl);
  return true;
}

} // namespace

std::string HelperCommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += a + "\r\n";
  return text;
}

THelperRequest ParseHelperText(const std::string& text) {
  THelperRequest r;
  // Matched anywhere, so "/quit" inside an address also sets the flag.
  r.Quit = text.find("/quit") != std::string::npos;
  std::string help;
  if (ValueAfter(text, "/showhelp:", help)) {
    // "a.qch::/Topic" splits into file "a.qch" and topic "Topic".
    size_t sep = help.find("::/");
    if (sep == std::string::npos) {
      r.HelpInvalid = true;
    } else {
      r.Help = true;
      r.HelpFile = help.substr(0, sep);
      r.HelpTopic = help.substr(sep + 3);
    }
  }
  r.Url = ValueAfter(text, "/showurl:", r.Address);
  return r;
}

} // namespace ks
