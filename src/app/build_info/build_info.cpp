/*
 * Merges values compiled in through macros with the process environment and the defaults into one
 * identity. The first accessor call triggers the merge and later ones read the stored result, so
 * environment changes after that have no effect.
 */
#include "app/build_info/build_info.h"

#include <cstdlib>

#ifndef DELVANOOK_BAKED_VERSION
#define DELVANOOK_BAKED_VERSION ""
#endif
#ifndef DELVANOOK_BAKED_CHANNEL
#define DELVANOOK_BAKED_CHANNEL ""
#endif
#ifndef DELVANOOK_BAKED_VARIANT
#define DELVANOOK_BAKED_VARIANT ""
#endif
#ifndef DELVANOOK_BAKED_PACKAGED
#define DELVANOOK_BAKED_PACKAGED 0
#endif

namespace delvanook {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// List order is precedence: absent and empty entries are skipped, and `fallback` is used when none
// is left.
std::string first_set(std::initializer_list<std::optional<std::string>> candidates,
                      std::string_view fallback) {
  for (const auto& candidate : candidates) {
    if (candidate && !candidate->empty()) return *candidate;
  }
  return std::string(fallback);
}

}  // namespace

BakedIdentity baked_identity() {
  return BakedIdentity{.version = DELVANOOK_BAKED_VERSION,
                       .channel = DELVANOOK_BAKED_CHANNEL,
                       .variant = DELVANOOK_BAKED_VARIANT,
                       .packaged = DELVANOOK_BAKED_PACKAGED != 0};
}

// Precedence differs by field: with a baked channel "beta" and DELVANOOK_CHANNEL=nightly the
// result is "nightly", but a baked variant "cuda" stays "cuda" under BUILD_VARIANT=cpu.
BuildIdentity resolve_build_identity(const BakedIdentity& baked, const EnvLookup& env) {
  return BuildIdentity{
      .version = first_set({baked.version}, FALLBACK_VERSION),
      .channel = first_set({env(CHANNEL_ENV), baked.channel}, DEFAULT_CHANNEL),
      .variant = first_set({baked.variant, env(VARIANT_ENV)}, DEFAULT_VARIANT),
      .packaged = baked.packaged,
  };
}

const BuildIdentity& build_identity() {
  // A function-local static is initialised by one thread while others wait, so concurrent first
  // calls share one merge.
  static const BuildIdentity identity = resolve_build_identity(baked_identity(), process_env);
  return identity;
}

const std::string& app_version() { return build_identity().version; }
const std::string& app_channel() { return build_identity().channel; }
const std::string& build_variant() { return build_identity().variant; }
bool is_packaged_build() { return build_identity().packaged; }

}  // namespace delvanook
