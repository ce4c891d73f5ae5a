#pragma once

#include <optional>
#include <string>
#include <string_view>

// Choosing and binding the adapter pack at start-up.
// Thread-safety: init_platform is meant for the main thread before other threads start;
// calling it again later is safe (each registry slot is guarded) but rebinds every port.

namespace delvanook {

// Name of an adapter pack: PLATFORM_WIN, PLATFORM_MAC or PLATFORM_FAKE. Kept as text so that
// a kind coming from a command line or a test can be refused with its own name.
using PlatformKind = std::string;

inline constexpr std::string_view PLATFORM_WIN = "win";
inline constexpr std::string_view PLATFORM_MAC = "mac";
inline constexpr std::string_view PLATFORM_FAKE = "fake";

struct InitOptions {
  // The reference pack keeps its files across runs (DELVANOOK_HOME or the XDG directories)
  // instead of in a private temporary root. main sets it; tests leave it off.
  bool persistent_paths = false;
};

// The kind of the system this build targets: "win" on Windows, "mac" on macOS, else "fake".
PlatformKind detect_platform();

// Identifier of the operating system this build targets ("linux", "win32", "darwin", ...).
std::string os_identifier();

// Binds the pack of `force`, or of the detected system when absent, and returns that kind.
// "win" and "mac" fall back to the reference pack, with a warning, when their pack is not
// part of this build; the asked kind is returned all the same. Throws std::invalid_argument
// "Unknown platform kind: '{kind}'" for any other kind.
PlatformKind init_platform(std::optional<PlatformKind> force = std::nullopt,
                           const InitOptions& options = {});

}  // namespace delvanook
