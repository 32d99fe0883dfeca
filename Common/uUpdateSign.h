// Trust in downloaded installation scripts: Ed25519 signatures over the exact
// bytes of "update.in", the installation's trusted public keys, and SHA-256
// digests of the files a script names.
#pragma once

#include "platform/Registry.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
using TEd25519Key = std::array<uint8_t, kEd25519KeySize>;

// Installation setting of the update server's public keys: comma-separated hex,
// so a key can be rotated (HKEY_LOCAL_MACHINE "SOFTWARE\Kestrin").
inline constexpr const char* kUpdateSigningKeysValue = "UpdateSigningKeys";
// File the signature travels in, beside the script: lower-case hex of the 64 bytes.
inline constexpr const char* kSignatureSuffix = ".sig";

std::string toHex(const uint8_t* p, size_t n);
// Whole pairs of hex digits (either case, surrounding blanks ignored); nullopt otherwise.
std::optional<std::vector<uint8_t>> fromHex(std::string_view hex);

// A new private key (32 random bytes) and the public key of a private one.
TEd25519Key NewSigningKey();
TEd25519Key PublicKeyOf(const TEd25519Key& priv);
std::array<uint8_t, kEd25519SignatureSize> SignBytes(const TEd25519Key& priv, std::string_view bytes);
bool VerifyBytes(const TEd25519Key& pub, std::string_view bytes, const uint8_t* signature);

// The trusted keys of the installation (keys that are not 64 hex digits are skipped).
std::vector<TEd25519Key> TrustedUpdateKeys(const Registry& reg);
// True when `sigText` (hex, blanks and line ends around it ignored) is a valid
// signature of `bytes` by one of `keys`.
bool SignatureTrusted(const std::vector<TEd25519Key>& keys, std::string_view bytes, std::string_view sigText);

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

} // namespace ks
