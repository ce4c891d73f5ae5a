#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Ed25519 signatures (RFC 8032, pure Ed25519). Verification checks update manifests against
// the trusted keys; signing serves the release tool. All functions are pure and thread-safe.

namespace delvanook {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True only for a valid signature of `message` under `public_key` (32 bytes; `signature`
// 64 bytes). Cofactorless check [s]B == R + [k]A. Rejects wrong lengths, encodings with y >= p,
// undecodable points, s >= L, and a key or R of small order. Never throws.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// The public key of a 32-byte private seed.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// The deterministic signature of `message` by the key of `seed`.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);

}  // namespace delvanook
