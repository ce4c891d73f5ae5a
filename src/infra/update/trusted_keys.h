#pragma once

#include <span>

#include "infra/update/ed25519.h"

// The Ed25519 public keys that release manifests must be signed with, fixed at build time
// (CMake cache variable DELVANOOK_UPDATE_PUBLIC_KEY, 64 hexadecimal digits). Listed in the
// order they are tried; more than one while the signing key is rotated. Constant, so
// thread-safe.

namespace delvanook {

std::span<const Ed25519PublicKey> trusted_keys();

// True when every listed key is the all-zero placeholder of a build without a signing key.
bool is_unconfigured();
bool is_unconfigured(std::span<const Ed25519PublicKey> keys);

}  // namespace delvanook
