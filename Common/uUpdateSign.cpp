/*
 * Decides whether a downloaded installation script can be trusted. It provides hex encoding in
 * both directions, Ed25519 key generation, signing and verification through nettle, and SHA-256
 * digests in hex. TrustedUpdateKeys reads the installation's public keys as comma-separated hex
 * from the registry. SignatureTrusted decodes a hex signature and accepts it when any of those
 * keys verifies the exact bytes. Malformed keys are dropped and malformed signatures rejected,
 * never reported.
 */
#include "Common/uUpdateSign.h"

#include "platform/Crypto.h"
#include "platform/Text.h"

#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <sstream>

namespace ks {

// Two lower-case digits per byte, high nibble first: byte 0xA7 gives "a7", and n bytes give 2n
// characters.
std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view hex) {
  std::string t = trim(hex);
  // After trimming, an odd digit count cannot be whole pairs: " ab " gives the single byte 0xab,
  // while "abc" gives nullopt.
  if (t.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = nibble(t[i]), lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

TEd25519Key NewSigningKey() {
  TEd25519Key k{};
  randomBytes(k.data(), k.size());
  return k;
}

TEd25519Key PublicKeyOf(const TEd25519Key& priv) {
  TEd25519Key pub{};
  nettle_ed25519_sha512_public_key(pub.data(), priv.data());
  return pub;
}

std::array<uint8_t, kEd25519SignatureSize> SignBytes(const TEd25519Key& priv, std::string_view bytes) {
  // nettle's sign call also takes the public key, so it is derived from the private key on every
  // call.
  TEd25519Key pub = PublicKeyOf(priv);
  std::array<uint8_t, kEd25519SignatureSize> sig{};
  nettle_ed25519_sha512_sign(pub.data(), priv.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                             sig.data());
  return sig;
}

bool VerifyBytes(const TEd25519Key& pub, std::string_view bytes, const uint8_t* signature) {
  // Only a return of 1 counts as valid; `signature` must point to 64 readable bytes.
  return nettle_ed25519_sha512_verify(pub.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                      signature) == 1;
}

std::vector<TEd25519Key> TrustedUpdateKeys(const Registry& reg) {
  std::vector<TEd25519Key> keys;
  auto text = reg.read(Hive::LocalMachine, "SOFTWARE\\Kestrin", kUpdateSigningKeysValue);
  if (!text) return keys;
  std::stringstream in(*text);
  // Each item is decoded on its own. An item that is not exactly 32 bytes of hex is skipped, so
  // one bad entry leaves the other keys usable.
  for (std::string item; std::getline(in, item, ',');) {
    auto bytes = fromHex(item);
    if (!bytes || bytes->size() != kEd25519KeySize) continue;
    TEd25519Key k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

bool SignatureTrusted(const std::vector<TEd25519Key>& keys, std::string_view bytes, std::string_view sigText) {
  auto sig = fromHex(sigText);
  if (!sig || sig->size() != kEd25519SignatureSize) return false;
  for (const auto& k : keys)
    if (VerifyBytes(k, bytes, sig->data())) return true;
  return false;
}

std::string Sha256Hex(std::string_view bytes) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t d[SHA256_DIGEST_SIZE];
  nettle_sha256_digest(&ctx, sizeof d, d);
  return toHex(d, sizeof d);
}

} // namespace ks
