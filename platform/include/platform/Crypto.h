// Cipher, digest and random-source primitives shared by the programs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ks {

// Blowfish (16 rounds, standard tables) in ECB mode over every complete 8-byte
// block of `data`; each block's halves are read and written big-endian. A
// trailing partial block is left as it is.
std::string blowfishEcb(std::string_view key, std::string_view data, bool encipher);

// 20-byte SHA-1 digest of the bytes.
std::array<uint8_t, 20> sha1(std::string_view bytes);

// Bytes from the system's random source (getrandom); throws std::system_error.
void randomBytes(void* out, size_t n);
// A uniformly distributed number in 0..bound-1 from the system's random source.
uint32_t randomBelow(uint32_t bound);

} // namespace ks
