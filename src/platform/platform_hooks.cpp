#include "platform/platform_hooks.h"

#include <stdexcept>
#include <string>

#include "common/logging.h"
#include "infra/hotkey/injected_keyboard_hook.h"
#include "platform/platform_factory.h"

namespace delvanook {

std::shared_ptr<KeyboardHook> make_platform_keyboard_hook(std::string_view platform_kind) {
  if (platform_kind != PLATFORM_FAKE && platform_kind != PLATFORM_WIN && platform_kind != PLATFORM_MAC)
    throw std::invalid_argument("Unknown platform kind: '" + std::string(platform_kind) + "'");
  // The Windows and macOS hooks will come with their packs; until then every pack listens to
  // injected key events.
  get_logger("hotkey")->warn(
      "no system-wide keyboard hook in this build; push-to-talk follows injected key events only (demo mode)");
  return std::make_shared<InjectedKeyboardHook>();
}

}  // namespace delvanook
