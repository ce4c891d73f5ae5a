#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Which build this is: version, update channel and build variant.
// Thread-safe: the values are resolved once and never change afterwards.

namespace delvanook {

// Version reported when the build baked none in.
inline constexpr std::string_view FALLBACK_VERSION = "2.1.0";
// Channel when neither the environment nor the build names one.
inline constexpr std::string_view DEFAULT_CHANNEL = "stable";
// Variant when neither the build nor the environment names one.
inline constexpr std::string_view DEFAULT_VARIANT = "cpu";
// Environment variables read at start.
inline constexpr const char* CHANNEL_ENV = "DELVANOOK_CHANNEL";
inline constexpr const char* VARIANT_ENV = "BUILD_VARIANT";

// What the build system baked in; an empty text means nothing was baked.
struct BakedIdentity {
  // Version text, e.g. "2.1.0".
  std::string version;
  // Update channel the build defaults to.
  std::string channel;
  // Build variant: "cuda" for a build that ships the CUDA libraries, else "cpu".
  std::string variant;
  // True for a packaged release; false for a development run from a build tree.
  bool packaged = false;
};

// The resolved identity.
struct BuildIdentity {
  std::string version;
  std::string channel;
  std::string variant;
  bool packaged = false;

  bool operator==(const BuildIdentity&) const = default;
};

// Returns the value of an environment variable, or absent when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The values this binary was built with.
BakedIdentity baked_identity();

// version: baked, else FALLBACK_VERSION. channel: $DELVANOOK_CHANNEL, else the baked
// channel, else DEFAULT_CHANNEL. variant: baked, else $BUILD_VARIANT, else DEFAULT_VARIANT.
// Empty texts count as unset. Pure.
BuildIdentity resolve_build_identity(const BakedIdentity& baked, const EnvLookup& env);

// resolve_build_identity(baked_identity(), process environment), computed on first use.
const BuildIdentity& build_identity();
const std::string& app_version();
const std::string& app_channel();
const std::string& build_variant();
bool is_packaged_build();

}  // namespace delvanook
