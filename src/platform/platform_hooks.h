#pragma once

#include <memory>
#include <string_view>

// Platform services that are not ports: each pack says which one it provides.

namespace delvanook {

class KeyboardHook;

// The system-wide keyboard hook of the pack of `platform_kind`: the X11 hook (XInput2 raw
// events) for PLATFORM_LINUX, the low-level hook (WH_KEYBOARD_LL) for PLATFORM_WIN in a Windows
// build, the event tap for PLATFORM_MAC on macOS; every other kind gives an injected hook, which demo mode and tests
// drive, and says so in the log (under Wayland without X11, also why no global hotkey works). Throws std::invalid_argument
// "Unknown platform kind: '{kind}'" for any other kind.
// Thread-safety: may be called from any thread; each call makes a new hook.
std::shared_ptr<KeyboardHook> make_platform_keyboard_hook(std::string_view platform_kind);

}  // namespace delvanook
