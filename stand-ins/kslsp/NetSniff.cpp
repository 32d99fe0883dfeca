#include "NetSniff.h"

#include <algorithm>
#include <cstring>

namespace kslsp {

namespace {

constexpr std::string_view kMethods[] = {"GET ",     "POST ",  "HEAD ",  "PUT ",    "DELETE ",
                                         "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};

Sniff other() {
  Sniff s;
  s.proto = Proto::Other;
  return s;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Sniff sniffHttp(std::string_view d) {
  Sniff s;
  s.proto = Proto::Http;
  const size_t lineEnd = d.find('\n');
  if (lineEnd == std::string_view::npos) return s;
  std::string_view line = d.substr(0, lineEnd);
  if (line.find(" HTTP/") == std::string_view::npos) {
    // A request line without a version has no headers (HTTP/0.9).
    s.complete = true;
    s.headerEnd = lineEnd + 1;
    return s;
  }
  // The blank line ends the headers; bare line feeds are taken as servers take them.
  size_t end = std::string_view::npos;
  for (size_t pos = lineEnd; pos < d.size(); ++pos) {
    if (d[pos] != '\n') continue;
    if (pos + 1 < d.size() && d[pos + 1] == '\n') {
      end = pos + 2;
      break;
    }
    if (pos + 2 < d.size() && d[pos + 1] == '\r' && d[pos + 2] == '\n') {
      end = pos + 3;
      break;
    }
  }
  if (end == std::string_view::npos) return s;
  s.complete = true;
  s.headerEnd = end;
  for (size_t pos = lineEnd + 1; pos < end;) {
    size_t e = d.find('\n', pos);
    std::string_view h = d.substr(pos, e - pos);
    pos = e + 1;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimmed(h.substr(0, colon)), value = trimmed(h.substr(colon + 1));
    if (iequalsAscii(name, "transfer-encoding")) {
      s.body = -1; // chunked (or anything else): the end is not known from here
      break;
    }
    if (iequalsAscii(name, "content-length")) {
      int64_t n = 0;
      bool ok = !value.empty() && value.size() <= 15;
      for (char c : value) ok = ok && c >= '0' && c <= '9';
      if (!ok) {
        s.body = -1;
        break;
      }
      for (char c : value) n = n * 10 + (c - '0');
      s.body = n;
    }
  }
  return s;
}

uint32_t be16(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 8) | uint8_t(d[at + 1]);
}

// A name a host may have: letters, digits, "-", "_" and dots, as a server name
// is sent (international names in their ASCII form).
bool plausibleHostName(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The server name and the encrypted-hello mark of a whole ClientHello body
// (after the 4-byte handshake header). A damaged hello names nothing.
void parseHello(std::string_view h, Sniff& s) {
  size_t p = 2 + 32; // version, random
  auto need = [&](size_t n) { return p + n <= h.size(); };
  if (!need(1)) return;
  p += 1 + uint8_t(h[p]); // session id
  if (!need(2)) return;
  p += 2 + be16(h, p); // cipher suites
  if (!need(1)) return;
  p += 1 + uint8_t(h[p]); // compression methods
  if (!need(2)) return;
  const size_t extEnd = std::min(h.size(), p + 2 + be16(h, p));
  p += 2;
  std::string name;
  while (p + 4 <= extEnd) {
    const uint32_t type = be16(h, p), len = be16(h, p + 2);
    p += 4;
    if (p + len > extEnd) return;
    std::string_view ext = h.substr(p, len);
    p += len;
    if (type == 0xfe0d) s.ech = true;
    if (type != 0 || ext.size() < 2) continue;
    size_t q = 2;
    const size_t listEnd = std::min<size_t>(ext.size(), 2 + be16(ext, 0));
    while (q + 3 <= listEnd) {
      const uint8_t nameType = uint8_t(ext[q]);
      const uint32_t n = be16(ext, q + 1);
      q += 3;
      if (q + n > listEnd) break;
      if (nameType == 0 && name.empty()) name.assign(ext.substr(q, n));
      q += n;
    }
  }
  if (plausibleHostName(name)) s.serverName = name;
}

Sniff sniffTls(std::string_view d) {
  Sniff s;
  s.proto = Proto::Tls;
  if ((d.size() >= 2 && d[1] != 3) || (d.size() >= 3 && uint8_t(d[2]) > 4)) return other();
  // The handshake message may be cut into several records, and each record
  // into several writes.
  std::string hs;
  size_t pos = 0;
  while (pos + 5 <= d.size()) {
    if (d[pos] != 22 || d[pos + 1] != 3) return other();
    const size_t len = be16(d, pos + 3);
    if (len == 0 || len > 16384) return other();
    hs.append(d.substr(pos + 5, std::min(len, d.size() - pos - 5)));
    if (pos + 5 + len > d.size()) break;
    pos += 5 + len;
  }
  if (!hs.empty() && hs[0] != 1) return other();
  if (hs.size() < 4) return s;
  const size_t helloLen = (size_t(uint8_t(hs[1])) << 16) | (size_t(uint8_t(hs[2])) << 8) | uint8_t(hs[3]);
  if (helloLen + 4 + 5 > kGatherMax) {
    // Larger than the filter holds back: decided without a name.
    s.complete = true;
    return s;
  }
  if (hs.size() < 4 + helloLen) return s;
  s.complete = true;
  parseHello(std::string_view(hs).substr(4, helloLen), s);
  return s;
}

} // namespace

bool LooksLikeHttpRequest(std::string_view data) {
  for (std::string_view m : kMethods)
    if (data.substr(0, m.size()) == m) return true;
  return false;
}

Sniff SniffOutgoing(std::string_view data) {
  if (data.empty()) return {};
  if (uint8_t(data[0]) == 22) return sniffTls(data);
  if (LooksLikeHttpRequest(data)) return sniffHttp(data);
  for (std::string_view m : kMethods)
    if (data.size() < m.size() && m.substr(0, data.size()) == data) return {};
  return other();
}

std::string HttpsRequestFor(std::string_view host) {
  std::string h(host);
  return "GET https://" + h + "/ HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
}

} // namespace kslsp
