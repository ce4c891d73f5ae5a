/*
 * Picks the keyboard hook for a platform kind. Unknown names are refused first, then each native
 * hook compiled into the build may match and return, and whatever is left gets the injected hook
 * with a warning. So "mac" asked of a Linux build is accepted, but yields the injected hook.
 */
#include "platform/platform_hooks.h"

#include <stdexcept>
#include <string>

#include "common/logging.h"
#include "infra/hotkey/injected_keyboard_hook.h"
#include "platform/platform_factory.h"

#if defined(DELVANOOK_LINUX_PACK)
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_keyboard_hook.h"
#endif
#if defined(__APPLE__)
#include "platform/mac/mac_hotkey_listener.h"
#endif
#if defined(_WIN32)
#include "platform/win/win_keyboard_hook.h"
#endif

namespace delvanook {

std::shared_ptr<KeyboardHook> make_platform_keyboard_hook(std::string_view platform_kind) {
  // Checked ahead of the build-specific branches so that a misspelt kind throws in every build
  // instead of falling through to the injected hook.
  if (!is_reference_kind(platform_kind) && platform_kind != PLATFORM_WIN && platform_kind != PLATFORM_MAC &&
      platform_kind != PLATFORM_LINUX)
    throw std::invalid_argument("Unknown platform kind: '" + std::string(platform_kind) + "'");
  auto log = get_logger("hotkey");
#if defined(DELVANOOK_LINUX_PACK)
  if (platform_kind == PLATFORM_LINUX) return std::make_shared<X11KeyboardHook>();
  // Any kind but "linux" gets here in this build, so the note can precede the general warning
  // below.
  if (const auto note = wayland_without_x11_note()) log->warn("{}", *note);
#endif
#if defined(__APPLE__)
  if (platform_kind == PLATFORM_MAC) return std::make_shared<MacHotkeyListener>(make_system_mac_event_tap());
#endif
#if defined(_WIN32)
  if (platform_kind == PLATFORM_WIN) return std::make_shared<WinKeyboardHook>(make_system_win_keyboard_hook_api());
#endif
  // The reference pack, and a pack whose hook is not in this build, listen to injected key
  // events.
  log->warn("no system-wide keyboard hook in this build; push-to-talk follows injected key events only (demo mode)");
  return std::make_shared<InjectedKeyboardHook>();
}

}  // namespace delvanook
