/*
 * Turns the build's hexadecimal key text into key bytes during compilation and hands out a view of
 * the constant array that holds them. The view stays valid for the whole run.
 */
#include "infra/update/trusted_keys.h"

#include <algorithm>
#include <array>
#include <string_view>

#ifndef DELVANOOK_UPDATE_PUBLIC_KEY
#define DELVANOOK_UPDATE_PUBLIC_KEY "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace delvanook {

namespace {

constexpr int hex_value(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Reaching a throw while a constant is being evaluated is a compile error, which is how bad text
// stops the build. Each pair of digits makes one byte: "3f" gives high 3 and low 15, so 3 << 4 |
// 15 is 63.
constexpr Ed25519PublicKey key_from_hex(std::string_view hex) {
  Ed25519PublicKey key{};
  if (hex.size() != 64) throw "DELVANOOK_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits";
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw "DELVANOOK_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits";
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

// Evaluated at compile time: a malformed key fails the build.
constexpr std::array<Ed25519PublicKey, 1> KEYS = {key_from_hex(DELVANOOK_UPDATE_PUBLIC_KEY)};

}  // namespace

std::span<const Ed25519PublicKey> trusted_keys() { return KEYS; }

bool is_unconfigured() { return is_unconfigured(trusted_keys()); }

// An empty list also counts as unconfigured, because all_of is true for an empty range.
bool is_unconfigured(std::span<const Ed25519PublicKey> keys) {
  return std::all_of(keys.begin(), keys.end(),
                     [](const Ed25519PublicKey& key) { return key == Ed25519PublicKey{}; });
}

}  // namespace delvanook
