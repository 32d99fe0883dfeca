/*
 * Brings host names to one form for comparison. It drops the port and trailing dots, rewrites IPv6
 * and numeric IPv4 literals in their canonical address form, lower-cases ASCII names, and turns
 * other names into their ASCII international form through libidn2, reading non-UTF-8 input as code
 * page 1250 first. NormalizeUrlHost finds the host inside a URL and passes only that through
 * NormalizeHost, leaving the scheme, user part, port and the rest as written.
 */
#include "service/uHostName.h"

#include "platform/Text.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace ks {

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces. A stray continuation byte, or
    // a lead announcing five or more bytes, gives 4 and fails.
    const size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    // For n > 0 the last continuation byte must lie inside the string; for ASCII the added 1 makes
    // the check never fail.
    if (n == 4 || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::string lowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// "host:port" and "[v6]:port" without the port; a bare IPv6 address stays whole.
std::string_view withoutPort(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    size_t e = h.find(']');
    return e == std::string_view::npos ? h : h.substr(0, e + 1);
  }
  size_t c = h.find(':');
  // Exactly one colon means host and port; two or more is taken as a bare IPv6 address and kept
  // whole.
  if (c != std::string_view::npos && h.find(':', c + 1) == std::string_view::npos) return h.substr(0, c);
  return h;
}

// Every label a number (decimal, octal or hex), as the forms a browser reads as an IPv4 address.
bool numericLabels(std::string_view h) {
  if (h.empty()) return false;
  size_t start = 0;
  // A doubled or trailing dot leaves an empty label and fails; "0x" alone is not hex and fails on
  // the x.
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    std::string_view l = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (l.empty()) return false;
    bool hex = l.size() > 2 && l[0] == '0' && (l[1] == 'x' || l[1] == 'X');
    for (size_t i = hex ? 2 : 0; i < l.size(); ++i) {
      char c = l[i];
      bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

} // namespace

std::string NormalizeHost(std::string_view host) {
  std::string h(trim(host));
  h = std::string(withoutPort(h));
  // Address literals.
  std::string inner = h;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  // A colon left after port removal means an IPv6 literal: "[::1]:80" arrives here as "::1" and
  // returns "[::1]". A literal that does not parse is only lower-cased.
  if (inner.find(':') != std::string::npos) {
    in6_addr a6{};
    char buf[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && ::inet_ntop(AF_INET6, &a6, buf, sizeof buf))
      return "[" + std::string(buf) + "]";
    return lowerAscii(h);
  }
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (numericLabels(h)) {
    in_addr a4{};
    char buf[INET_ADDRSTRLEN];
    if (::inet_aton(h.c_str(), &a4) == 1 && ::inet_ntop(AF_INET, &a4, buf, sizeof buf)) return buf;
  }
  if (isAscii(h)) return lowerAscii(h);
  const std::string utf8 = isUtf8(h) ? h : cp1250ToUtf8(h);
  // The mapping of international names lowers letters of every script.
  for (int flags : {IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, IDN2_NFC_INPUT | IDN2_TRANSITIONAL}) {
    char* out = nullptr;
    if (idn2_to_ascii_8z(utf8.c_str(), &out, flags) == IDN2_OK && out) {
      std::string r(out);
      idn2_free(out);
      return lowerAscii(r);
    }
    idn2_free(out);
  }
  // Not a name the rules allow: still compared without regard to case.
  return isUtf8(h) ? utf8Lower(h) : cpLowerStr(h);
}

std::string NormalizeUrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::string userinfo;
  // The last "@" ends the user part. It is kept as written, and so is the port.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view hostPart = withoutPort(authority);
  std::string_view port = authority.substr(hostPart.size());
  return std::string(url.substr(0, start)) + userinfo + NormalizeHost(hostPart) + std::string(port) +
         std::string(url.substr(end));
}

} // namespace ks
