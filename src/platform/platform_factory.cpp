#include "platform/platform_factory.h"

#include <stdexcept>

#include "common/logging.h"
#include "platform/reference/reference_pack.h"

namespace delvanook {
namespace {

// Binds the Windows or macOS pack; false when that pack is not compiled into this build.
bool register_native_pack(std::string_view kind) {
  (void)kind;
  return false;
}

}  // namespace

PlatformKind detect_platform() {
#if defined(_WIN32)
  return PlatformKind(PLATFORM_WIN);
#elif defined(__APPLE__)
  return PlatformKind(PLATFORM_MAC);
#else
  return PlatformKind(PLATFORM_FAKE);
#endif
}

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
  PlatformKind kind = force ? *force : detect_platform();
  auto log = get_logger("platform");
  log->info("Platform kind: {} (os: {})", kind, os_identifier());
  const reference::PackOptions pack_options{.persistent_paths = options.persistent_paths};
  if (kind == PLATFORM_FAKE) {
    reference::register_all(pack_options);
  } else if (kind == PLATFORM_WIN || kind == PLATFORM_MAC) {
    if (!register_native_pack(kind)) {
      log->warn("Platform pack '{}' is missing from this build; falling back to the reference pack",
                kind);
      reference::register_all(pack_options);
    }
  } else {
    throw std::invalid_argument("Unknown platform kind: '" + kind + "'");
  }
  return kind;
}

}  // namespace delvanook
