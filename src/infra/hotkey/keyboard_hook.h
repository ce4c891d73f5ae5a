#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace delvanook {

// Symbolic identity of a key, for hooks that know it (the macOS event tap reports sided
// modifiers this way). Hooks that only see key codes leave it NONE.
enum class KeyIdentity { NONE, SHIFT, SHIFT_L, SHIFT_R, CTRL, CTRL_L, CTRL_R, CMD, CMD_L, CMD_R, SPACE };

// One key transition as a keyboard hook sees it. A plain value type.
struct RawKeyEvent {
  // True for a key press (including auto-repeat), false for a release.
  bool down = true;
  // Symbolic identity when the hook knows it, else NONE.
  KeyIdentity key = KeyIdentity::NONE;
  // Windows virtual-key code (0 when unknown).
  std::uint32_t vk = 0;
  // Hardware scan code (0 when unknown); informational only.
  std::uint32_t scan_code = 0;
  // The extended-key flag of the Windows hook; informational only.
  bool extended = false;
  // The character the key types, when the hook reports one (UTF-8, usually empty).
  std::string character;
};

// A system-wide keyboard listener delivering raw key transitions.
// Thread-safety: start/stop/is_alive from the owner's thread. Events are delivered on the
// hook's own thread; after stop() returns no further event is delivered.
class KeyboardHook {
 public:
  using EventHandler = std::function<void(const RawKeyEvent&)>;

  virtual ~KeyboardHook() = default;

  // Installs the hook and returns once it is listening or has failed; true when listening.
  // Starting a running hook returns true and keeps the first handler.
  virtual bool start(EventHandler on_event) = 0;
  // Removes the hook and waits for its thread. Idempotent.
  virtual void stop() = 0;
  // True while the hook is installed and its thread runs.
  virtual bool is_alive() const = 0;
  // Why the last start failed; absent when it did not fail or the hook cannot tell.
  virtual std::optional<std::string> start_error() const = 0;
  // Name of the system facility shown in the start log ("CGEventTap"); empty for a
  // generic hook.
  virtual std::string backend_label() const { return {}; }
};

}  // namespace delvanook
