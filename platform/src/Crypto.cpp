/*
 * Thin wrappers over nettle for Blowfish in ECB mode and SHA-1, and over getrandom for random
 * bytes and uniformly distributed integers below a bound.
 */
#include "platform/Crypto.h"

#include <nettle/blowfish.h>
#include <nettle/sha1.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace ks {

std::string blowfishEcb(std::string_view key, std::string_view data, bool encipher) {
  std::string out(data);
  // Only whole 8-byte blocks are transformed: a 20-byte input has its first 16 bytes processed and
  // the last 4 copied unchanged. Input shorter than one block, or an empty key, comes back as is.
  size_t whole = data.size() / BLOWFISH_BLOCK_SIZE * BLOWFISH_BLOCK_SIZE;
  if (whole == 0 || key.empty()) return out;
  blowfish_ctx ctx;
  // A weak key only means some S-box entries repeat; the cipher still works both ways.
  blowfish_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (encipher)
    blowfish_encrypt(&ctx, whole, p, p);
  else
    blowfish_decrypt(&ctx, whole, p, p);
  return out;
}

std::array<uint8_t, 20> sha1(std::string_view bytes) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  std::array<uint8_t, 20> d{};
  sha1_digest(&ctx, d.size(), d.data());
  return d;
}

void randomBytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    // Short reads are continued and EINTR retried; any other error throws std::system_error.
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

uint32_t randomBelow(uint32_t bound) {
  if (bound <= 1) return 0;
  // Rejection keeps every value equally likely.
  uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t v;
    randomBytes(&v, sizeof v);
    if (v < limit) return v % bound;
  }
}

} // namespace ks
