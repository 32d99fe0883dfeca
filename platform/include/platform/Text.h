// Text at the file and wire boundary: files and records hold Windows-1250,
// memory holds UTF-8. Also the hex-XOR value encoding and length-prefixed strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ks {

// Windows-1250 bytes to UTF-8. The five bytes the code page leaves undefined
// become the C1 controls of the same value, so every byte survives a round trip.
std::string cp1250ToUtf8(std::string_view cp);
// UTF-8 to Windows-1250; a character the code page cannot hold (or a broken
// UTF-8 sequence) becomes `repl`.
std::string utf8ToCp1250(std::string_view utf8, char repl = '?');

// Case folding of single Windows-1250 bytes (ASCII and the code page's letters).
char cpLower(char c);
char cpUpper(char c);
std::string cpLowerStr(std::string_view cp);
std::string cpUpperStr(std::string_view cp);
bool cpIEquals(std::string_view a, std::string_view b);
// Case-insensitive search in Windows-1250 text; npos when absent.
size_t cpIFind(std::string_view hay, std::string_view needle, size_t from = 0);

// The same for UTF-8 text: folded through Windows-1250, so Polish letters compare
// without regard to case as well.
std::string utf8Lower(std::string_view utf8);
std::string utf8Upper(std::string_view utf8);
bool utf8IEquals(std::string_view a, std::string_view b);

// Value encoding: every byte XOR key[i mod len] as two lower-case hex digits.
// Works on bytes; callers convert text to Windows-1250 first where it matters.
std::string hexXorEncode(std::string_view bytes, std::span<const uint8_t> key);
// Pairs that are not hex count as 32; a trailing single character is ignored.
std::string hexXorDecode(std::string_view hex, std::span<const uint8_t> key);

// Length-prefixed string[N] field: one length byte, then room for N bytes.
// `put` cuts to N bytes and zero-fills the unused room.
void putShortStr(uint8_t* field, size_t n, std::string_view bytes);
std::string getShortStr(const uint8_t* field, size_t n);

// 32-bit little-endian fields of files and records.
inline uint32_t getLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string trim(std::string_view s);
// Every occurrence of `from` (not empty) in `s` becomes `to`, left to right.
void replaceAll(std::string& s, std::string_view from, std::string_view to);

} // namespace ks
