#pragma once

#include <optional>
#include <string>
#include <string_view>

// Choosing and binding the adapter pack at start-up.
// Thread-safety: init_platform is meant for the main thread before other threads start;
// calling it again later is safe (each registry slot is guarded) but rebinds every port.

namespace delvanook {

// Name of an adapter pack: PLATFORM_WIN, PLATFORM_MAC, PLATFORM_LINUX or the reference pack's
// PLATFORM_REFERENCE (also called PLATFORM_FAKE). Kept as text so that a kind coming from a
// command line or a test can be refused with its own name.
using PlatformKind = std::string;

inline constexpr std::string_view PLATFORM_WIN = "win";
inline constexpr std::string_view PLATFORM_MAC = "mac";
// The Linux desktop pack: X11 keyboard hook and paste over the reference pack's other ports.
inline constexpr std::string_view PLATFORM_LINUX = "linux";
inline constexpr std::string_view PLATFORM_REFERENCE = "reference";
inline constexpr std::string_view PLATFORM_FAKE = "fake";

// Whether `kind` names the reference pack ("reference" or "fake").
bool is_reference_kind(std::string_view kind);

struct InitOptions {
  // The reference pack keeps its files across runs (DELVANOOK_HOME or the XDG directories)
  // instead of in a private temporary root. main sets it; tests leave it off.
  bool persistent_paths = false;
  // The pack's start-up steps (macOS: keyboard-layout priming and the permission pass, which may
  // open privacy panels). The stand-alone settings process turns them off.
  bool startup_steps = true;
};

// The kind of the system this process runs on: "win" on Windows, "mac" on macOS, "linux" on
// Linux when an X11 display is reachable (DISPLAY set and a connection succeeds), else "fake".
PlatformKind detect_platform();

// Identifier of the operating system this build targets ("linux", "win32", "darwin", ...).
std::string os_identifier();

// Binds the pack of `force`, or of the detected system when absent, and returns that kind;
// the log says which pack was bound and why. "win", "mac" and "linux" fall back to the
// reference pack, with a warning, when their pack is not part of this build (or, for
// "linux", when no X11 display is reachable); the asked kind is returned all the same.
// Throws std::invalid_argument "Unknown platform kind: '{kind}'" for any other kind.
PlatformKind init_platform(std::optional<PlatformKind> force = std::nullopt,
                           const InitOptions& options = {});

}  // namespace delvanook
