/*
 * Converts text between UTF-8 and a single-byte code page whose upper half, bytes 0x80 to 0xFF, is
 * given by kHigh, and offers case folding, case-blind comparison and search on that code page.
 * UTF-8 folding decodes each sequence to one code-page byte, folds it through the lazily built
 * Tables, and encodes it back, so only characters the page holds change case. Small byte helpers
 * sit alongside: hex encoding with an optional repeating XOR key, a length-prefixed fixed field,
 * in-place replacement and trimming. The only shared state is the one Tables instance, built on
 * first use.
 */
#include "platform/Text.h"

#include <array>

namespace ks {
namespace {

// Code point for each byte 0x80 to 0xFF, at index byte minus 0x80; bytes below 0x80 are their own
// code point and are not stored. Every entry is below 0x10000.
constexpr std::array<char16_t, 128> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9};

// Two 256-entry byte maps built once: each starts as the identity, and pair() links an upper byte
// to its lower one in both maps, so a byte without a partner folds to itself.
struct Tables {
  std::array<uint8_t, 256> lower{}, upper{};
  Tables() {
    for (int i = 0; i < 256; ++i) lower[i] = upper[i] = static_cast<uint8_t>(i);
    auto pair = [&](int up, int lo) {
      lower[up] = static_cast<uint8_t>(lo);
      upper[lo] = static_cast<uint8_t>(up);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
    // In this range lowercase sits 0x20 above uppercase; 0xD7 is left unpaired, so it and 0xF7
    // keep their identity entries.
    for (int c = 0xC0; c <= 0xDE; ++c)
      if (c != 0xD7) pair(c, c + 0x20);
    pair(0x8A, 0x9A);
    for (int c = 0x8C; c <= 0x8F; ++c) pair(c, c + 0x10);
    pair(0xA3, 0xB3);
    pair(0xA5, 0xB9);
    pair(0xAA, 0xBA);
    pair(0xAF, 0xBF);
    pair(0xBC, 0xBE);
  }
};
// A function-local static is constructed on the first call only, and the language makes that
// construction thread-safe, so the maps need no lock.
const Tables& tables() {
  static const Tables t;
  return t;
}

// Returns the code-page byte for cp, or -1 when the page has no byte for it; above 0x7F it
// searches kHigh linearly, so a code point found at kHigh[i] gives 0x80 + i.
int toCp1250(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

// Writes cp as one to three UTF-8 bytes; for example 0x2026 gives 0xE0|2, 0x80|0, 0x80|0x26, that
// is E2 80 A6. Its only caller passes kHigh values, all below 0x10000, so no four-byte form is
// needed.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

} // namespace

std::string cp1250ToUtf8(std::string_view cp) {
  std::string out;
  // Each high byte grows into two or three UTF-8 bytes; a quarter extra keeps mostly ASCII text
  // from reallocating.
  out.reserve(cp.size() + cp.size() / 4);
  for (unsigned char c : cp) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      appendUtf8(out, kHigh[c - 0x80]);
  }
  return out;
}

// Decodes one sequence at a time. A malformed or truncated sequence emits repl and skips only its
// lead byte, so the following bytes are read afresh and stray continuation bytes each give another
// repl; a well-formed code point the page lacks gives one repl for the whole sequence.
std::string utf8ToCp1250(std::string_view s, char repl) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; a
    // continuation byte or 0xF8 and above gives 0, rejected just below.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Keeps the lead byte's payload bits; for example C5 A0 starts from 0x05 and ends as (0x05 <<
    // 6) | 0x20 = 0x160 after the loop.
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += repl;
      ++i;
      continue;
    }
    int b = toCp1250(cp);
    out += b < 0 ? repl : static_cast<char>(b);
    i += len;
  }
  return out;
}

// The cast to uint8_t maps a negative char to 128..255, so every char indexes inside the tables.
char cpLower(char c) { return static_cast<char>(tables().lower[static_cast<uint8_t>(c)]); }
char cpUpper(char c) { return static_cast<char>(tables().upper[static_cast<uint8_t>(c)]); }

std::string cpLowerStr(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = cpLower(c);
  return r;
}
std::string cpUpperStr(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = cpUpper(c);
  return r;
}

bool cpIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (cpLower(a[i]) != cpLower(b[i])) return false;
  return true;
}

// Returns the first index at or after from where needle matches case-blind, or npos; a from past
// the end gives npos. Example: hay "xAbc", needle "BC" tries 0 and 1, then matches at 2.
size_t cpIFind(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (cpIEquals(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

namespace {
// Folds each character the code page holds; every other sequence is kept as it is,
// so folding never merges two different texts that it cannot tell apart.
std::string utf8Fold(std::string_view s, char (*f)(char)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Invalid lead bytes are taken as one byte; a sequence cut off by the end is clipped to what
    // remains.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) len = s.size() - i;
    std::string_view ch = s.substr(i, len);
    // '\0' marks a failed conversion; a real NUL input byte also comes back as '\0' and is copied
    // unchanged, which gives the same bytes.
    std::string cp = utf8ToCp1250(ch, '\0');
    // Only a sequence that converts to exactly one byte is folded; four-byte sequences, code
    // points the page lacks and broken bytes are copied as they are.
    if (cp.size() == 1 && cp[0] != '\0')
      out += cp1250ToUtf8(std::string(1, f(cp[0])));
    else
      out += ch;
    i += len;
  }
  return out;
}
} // namespace

std::string utf8Lower(std::string_view s) { return utf8Fold(s, cpLower); }
std::string utf8Upper(std::string_view s) { return utf8Fold(s, cpUpper); }
bool utf8IEquals(std::string_view a, std::string_view b) { return utf8Lower(a) == utf8Lower(b); }

// XORs byte i with key[i % key.size()] and writes two lowercase hex digits, high nibble first; an
// empty key gives plain hex. Example: 0x41 with key {0x01} becomes 0x40, written "40".
std::string hexXorEncode(std::string_view bytes, std::span<const uint8_t> key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (!key.empty()) b ^= key[i % key.size()];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reverses hexXorEncode with the same key, reading pairs from the start in either case; a pair
// holding a non-hex digit becomes byte value 32 before the XOR, and a final odd character is
// ignored. Example: "40" with key {0x01} gives 0x41.
std::string hexXorDecode(std::string_view hex, std::span<const uint8_t> key) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    uint8_t b = (hi < 0 || lo < 0) ? 32 : static_cast<uint8_t>(hi * 16 + lo);
    size_t idx = i / 2;
    if (!key.empty()) b ^= key[idx % key.size()];
    out += static_cast<char>(b);
  }
  return out;
}

// field must hold 1 + n bytes: a length byte, then n data bytes padded with zeros, the length
// capped at n and at 255. Example: n 4 with "abcdef" stores 4 and "abcd"; n 4 with "ab" stores 2,
// "ab", 0, 0.
void putShortStr(uint8_t* field, size_t n, std::string_view bytes) {
  size_t len = bytes.size() < n ? bytes.size() : n;
  if (len > 255) len = 255;
  field[0] = static_cast<uint8_t>(len);
  for (size_t i = 0; i < n; ++i) field[1 + i] = i < len ? static_cast<uint8_t>(bytes[i]) : 0;
}

// The stored length is clamped to n, so a corrupt length byte cannot read past the field.
std::string getShortStr(const uint8_t* field, size_t n) {
  size_t len = field[0];
  if (len > n) len = n;
  return std::string(reinterpret_cast<const char*>(field + 1), len);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty from would match at every position without advancing, so it does nothing.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so a to containing from is not expanded again:
    // "aa" with "a" to "ab" gives "abab".
    pos += to.size();
  }
}

// Strips bytes up to 0x20 from both ends, covering spaces and control characters; bytes above 0x7F
// are kept because each is compared as unsigned. All-blank input gives an empty string.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

} // namespace ks
