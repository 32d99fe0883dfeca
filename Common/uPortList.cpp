/*
 * Normalises and checks the comma-separated blocked-port list. PortPieces splits, trims, sorts and
 * removes repeats, and JoinPorts puts the pieces back together with commas. FirstBadPort tests
 * each piece with ReadInt. PortListToStore validates only the free list, then appends the checked
 * services' ports and normalises again. SplitStoredPorts reverses that for display.
 */
#include "Common/uPortList.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ks {

namespace {

// Bytes at or below the space are compared unsigned, so UTF-8 bytes above 0x7F are kept.
std::string Trim(const std::string& s) {
  // Blanks and control characters, as the list is typed or pasted.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// A whole 32-bit decimal integer with an optional sign.
std::optional<long> ReadInt(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // A lone sign or an empty string fails here, so strtol only ever sees digits with at most one
  // leading sign.
  if (i >= s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

} // namespace

std::vector<std::string> PortPieces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets a last piece without a trailing comma be taken. An empty text gives no pieces, and
  // ",," adds nothing because comma then equals start.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(Trim(text.substr(start, comma - start)));
    start = comma + 1;
  }
  // Sorting is textual, so "1000" comes before "25".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string JoinPorts(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

std::optional<std::string> FirstBadPort(const std::string& text) {
  for (const auto& p : PortPieces(text)) {
    auto v = ReadInt(p);
    if (!v || *v == -1) return p;
  }
  return std::nullopt;
}

std::string BadPortMessage(const std::string& piece) {
  return "Podana warto\u015B\u0107 \"" + piece + "\" nie jest poprawnym numerem portu!";
}

std::optional<std::string> PortListToStore(const std::string& freeList, bool email, bool ftp, bool nntp) {
  if (FirstBadPort(freeList)) return std::nullopt;
  std::string all = freeList;
  if (email) all += ",110,25";
  if (ftp) all += ",21";
  if (nntp) all += ",119";
  return JoinPorts(PortPieces(all));
}

TPortListView SplitStoredPorts(const std::string& stored) {
  TPortListView v;
  std::vector<std::string> rest;
  // Example: "8080, 25,21" gives the pieces 21, 25, 8080. Ftp and Email are set and Rest is
  // "8080".
  for (auto& p : PortPieces(stored)) {
    if (p == "110" || p == "25")
      v.Email = true;
    else if (p == "21")
      v.Ftp = true;
    else if (p == "119")
      v.Nntp = true;
    else if (!p.empty())
      rest.push_back(p);
  }
  v.Rest = JoinPorts(rest);
  return v;
}

} // namespace ks
