/*
 * Chooses an adapter pack and binds it to the ports. init_platform takes the forced kind or
 * detects one, logs it, and registers the reference pack either alone or as the base under a
 * native pack. Order matters there: the native ports are registered second so that they replace
 * the reference ones. Build macros decide which native packs can be bound, and a known kind
 * without its pack ends up on the reference pack with a warning.
 */
#include "platform/platform_factory.h"

#include <stdexcept>

#include "common/logging.h"
#include "platform/reference/reference_pack.h"
#if defined(__APPLE__)
#include "platform/mac/mac_audio_adapters.h"
#include "platform/mac/mac_input_api.h"
#include "platform/mac/mac_pack.h"
#include "platform/mac/mac_text_inserter.h"
#include "ports/registry.h"
#endif

#if defined(_WIN32)
#include "platform/win/win_input_api.h"
#include "platform/win/win_pack.h"
#include "platform/win/win_system_api.h"
#endif

#if defined(DELVANOOK_LINUX_PACK)
#include "platform/linux/linux_input_pack.h"
#include "platform/linux/linux_pack.h"
#include "platform/linux/x11_display.h"
#endif

namespace delvanook {
namespace {

// Binds the Windows or macOS pack; false when that pack is not compiled into this build.
bool register_native_pack(std::string_view kind, const reference::PackOptions& options, bool startup_steps) {
#if defined(__APPLE__)
  if (kind == PLATFORM_MAC) {
    // Device polling needs the audio device layer, which is built after the pack: the reference
    // pack's hot-plug stand-in serves until the composition root binds the polling monitor.
    reference::register_all(options);
    // The same api object supplies the executable path and backs the system ports. These
    // registrations must follow register_all, which would otherwise put the reference adapters
    // back in their place.
    auto api = make_system_mac_api();
    mac_pack::register_system_ports(api, {api->executable_path().string(), "--mac-swap-helper"}, startup_steps);
    register_text_inserter(std::make_shared<MacTextInserter>(make_system_mac_input_api()));
    register_loopback_capture(std::make_shared<MacLoopbackCapture>(make_system_mac_screen_capture()));
    return true;
  }
#endif
#if defined(_WIN32)
  if (kind == PLATFORM_WIN) {
    // The pack has no audio adapters or update applier of its own yet: the reference pack's
    // serve those ports.
    reference::register_all(options);
    win_pack::register_ports(make_system_win_api(), make_system_win_input_api());
    return true;
  }
#endif
  (void)kind;
  (void)options;
  (void)startup_steps;
  // Reached when the block for this kind is not compiled in, for example "win" in a macOS build.
  // Nothing has been registered by then, and init_platform binds the reference pack on this
  // result.
  return false;
}

}  // namespace

bool is_reference_kind(std::string_view kind) { return kind == PLATFORM_REFERENCE || kind == PLATFORM_FAKE; }

PlatformKind detect_platform() {
#if defined(_WIN32)
  return PlatformKind(PLATFORM_WIN);
#elif defined(__APPLE__)
  return PlatformKind(PLATFORM_MAC);
#elif defined(DELVANOOK_LINUX_PACK)
  // Probes the display on each call, which is why init_platform makes its own probe in this build
  // instead of calling here.
  return PlatformKind(probe_x11_display().reachable ? PLATFORM_LINUX : PLATFORM_FAKE);
#else
  return PlatformKind(PLATFORM_FAKE);
#endif
}

// Decided by the target macros alone: a Linux build with no reachable display still gives "linux"
// here, while detect_platform gives "fake".
std::string os_identifier() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

PlatformKind init_platform(std::optional<PlatformKind> force, const InitOptions& options) {
  auto log = get_logger("platform");
  const reference::PackOptions pack_options{.persistent_paths = options.persistent_paths};
#if defined(DELVANOOK_LINUX_PACK)
  // The display is tried once, for the choice and for the log line that explains it.
  std::optional<X11DisplayProbe> probe;
  // Filled whenever the choice below or the "linux" branch will read it, so both may dereference
  // it. Forcing "fake" leaves it empty and skips the display connection.
  if (!force || *force == PLATFORM_LINUX) probe = probe_x11_display();
  const PlatformKind kind =
      force ? *force : PlatformKind(probe->reachable ? PLATFORM_LINUX : PLATFORM_FAKE);
#else
  const PlatformKind kind = force ? *force : detect_platform();
#endif
  log->info("Platform kind: {} (os: {})", kind, os_identifier());
  if (is_reference_kind(kind)) {
#if defined(DELVANOOK_LINUX_PACK)
    // A filled probe here means that no kind was forced and the display was unreachable, because a
    // forced reference kind is never probed.
    if (probe) {
      log->info("Platform pack: reference (no X11 display: {})", probe->reason);
      if (const auto note = wayland_without_x11_note()) log->warn("{}", *note);
    } else {
      log->info("Platform pack: reference (asked for)");
    }
#endif
    reference::register_all(pack_options);
  } else if (kind == PLATFORM_LINUX) {
    // Bound before the display is considered, so the fallback paths below already have their ports
    // and only need to warn.
    reference::register_all(pack_options);
#if defined(DELVANOOK_LINUX_PACK)
    // Only a forced "linux" can fail this test, since detection picks "fake" when the display is
    // unreachable.
    if (probe->reachable) {
      log->info("Platform pack: linux ({})", probe->reason);
      linux_pack::register_system_ports(pack_options);
      linux_pack::register_linux_ports();
    } else {
      log->warn("Platform pack 'linux' needs an X11 display ({}); falling back to the reference pack",
                probe->reason);
      if (const auto note = wayland_without_x11_note()) log->warn("{}", *note);
    }
#else
    log->warn("Platform pack 'linux' is missing from this build; falling back to the reference pack");
#endif
  } else if (kind == PLATFORM_WIN || kind == PLATFORM_MAC) {
    if (!register_native_pack(kind, pack_options, options.startup_steps)) {
      log->warn("Platform pack '{}' is missing from this build; falling back to the reference pack",
                kind);
      reference::register_all(pack_options);
    }
  } else {
    // Thrown before any port is registered, so a refused kind leaves earlier bindings as they
    // were.
    throw std::invalid_argument("Unknown platform kind: '" + kind + "'");
  }
  return kind;
}

}  // namespace delvanook
