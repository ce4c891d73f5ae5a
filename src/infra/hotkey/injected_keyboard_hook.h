#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "infra/hotkey/keyboard_hook.h"

namespace delvanook {

// Windows virtual-key codes the hotkey manager understands.
inline constexpr std::uint32_t VK_CODE_SHIFT = 16;
inline constexpr std::uint32_t VK_CODE_CONTROL = 17;
inline constexpr std::uint32_t VK_CODE_SPACE = 32;
inline constexpr std::uint32_t VK_CODE_LWIN = 91;
inline constexpr std::uint32_t VK_CODE_RWIN = 92;
inline constexpr std::uint32_t VK_CODE_LSHIFT = 160;
inline constexpr std::uint32_t VK_CODE_RSHIFT = 161;
inline constexpr std::uint32_t VK_CODE_LCONTROL = 162;
inline constexpr std::uint32_t VK_CODE_RCONTROL = 163;

// A keyboard hook driven by hand: inject() delivers an event on the caller's thread, the
// way a real hook delivers it on its own. Used by tests and demos.
// Thread-safety: every member may be called from any thread; a delivery in progress
// finishes before stop() returns.
class InjectedKeyboardHook final : public KeyboardHook {
 public:
  bool start(EventHandler on_event) override;
  void stop() override;
  bool is_alive() const override;
  std::optional<std::string> start_error() const override;

  // Makes the following starts fail with `error` (absent: succeed again).
  void fail_next_starts(std::optional<std::string> error);
  // How many times start() installed the hook.
  int start_count() const;

  // Delivers `event` when started; returns whether it was delivered.
  bool inject(const RawKeyEvent& event);
  // A press or release of the key with this virtual-key code, with the scan code and
  // extended flag a Windows low-level hook reports for it.
  bool key_down(std::uint32_t vk);
  bool key_up(std::uint32_t vk);
  // Left Shift down, then right Shift down.
  void press_shift_shift();
  // Right Shift up, then left Shift up.
  void release_shift_shift();

  // The event a Windows low-level hook delivers for `vk` (scan code and extended flag filled
  // for the keys listed above).
  static RawKeyEvent windows_event(std::uint32_t vk, bool down);

 private:
  mutable std::mutex mutex_;          // guards the fields below
  std::mutex delivery_mutex_;         // held while an event is delivered
  EventHandler handler_;
  bool alive_ = false;
  std::optional<std::string> fail_error_;
  std::optional<std::string> start_error_;
  int start_count_ = 0;
};

}  // namespace delvanook
