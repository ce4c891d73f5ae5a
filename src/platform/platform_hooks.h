#pragma once

#include <memory>
#include <string_view>

// Platform services that are not ports: each pack says which one it provides.

namespace delvanook {

class KeyboardHook;

// The system-wide keyboard hook of the pack of `platform_kind` (PLATFORM_FAKE, PLATFORM_WIN or
// PLATFORM_MAC). No pack has a system-wide hook yet: every kind gives an injected hook, which
// demo mode and tests drive, and says so in the log. Throws std::invalid_argument
// "Unknown platform kind: '{kind}'" for any other kind.
// Thread-safety: may be called from any thread; each call makes a new hook.
std::shared_ptr<KeyboardHook> make_platform_keyboard_hook(std::string_view platform_kind);

}  // namespace delvanook
