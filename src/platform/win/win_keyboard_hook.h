#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "infra/hotkey/keyboard_hook.h"
#include "platform/win/win_system_api.h"

namespace delvanook {

// Window messages and flags of the low-level keyboard hook.
inline constexpr std::uint32_t WIN_WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WIN_WM_KEYUP = 0x0101;
inline constexpr std::uint32_t WIN_WM_SYSKEYDOWN = 0x0104;
inline constexpr std::uint32_t WIN_WM_SYSKEYUP = 0x0105;
inline constexpr std::uint32_t WIN_LLKHF_EXTENDED = 0x01;
inline constexpr std::uint32_t WIN_LLKHF_UP = 0x80;

// The user32 calls of the keyboard hook: a WH_KEYBOARD_LL hook and the message loop of the thread
// that installed it (the system calls the hook through that loop).
// Thread-safety: run() on the hook's thread; quit() from any thread.
class WinKeyboardHookApi {
 public:
  // (message, virtual key, scan code, flags) of one KBDLLHOOKSTRUCT.
  using KeyHandler = std::function<void(std::uint32_t message, std::uint32_t vk, std::uint32_t scan, std::uint32_t flags)>;

  virtual ~WinKeyboardHookApi() = default;
  // Installs the hook on the calling thread, reports the outcome through `ready`, then (when
  // installed) runs the message loop until quit() and removes the hook. Events are passed on
  // and never swallowed.
  virtual void run(KeyHandler on_key, const std::function<void(const WinStatus&)>& ready) = 0;
  // Ends a running (or the next) run().
  virtual void quit() = 0;
};

// The real user32 implementation; defined only in Windows builds.
std::unique_ptr<WinKeyboardHookApi> make_system_win_keyboard_hook_api();

// One hook event as the hotkey manager reads it: down for WM_KEYDOWN/WM_SYSKEYDOWN, the virtual
// key and scan code as given, the extended flag from the hook's flags.
RawKeyEvent win_raw_key_event(std::uint32_t message, std::uint32_t vk, std::uint32_t scan, std::uint32_t flags);

// The system-wide keyboard hook of Windows: a thread of its own installs WH_KEYBOARD_LL and
// delivers every key transition, injected ones included (the hook cannot tell a test's or a
// remote-control tool's keys from the user's, and the paste's own key-ups only release keys).
// Thread-safety: as KeyboardHook.
class WinKeyboardHook final : public KeyboardHook {
 public:
  explicit WinKeyboardHook(std::unique_ptr<WinKeyboardHookApi> api);
  ~WinKeyboardHook() override;
  WinKeyboardHook(const WinKeyboardHook&) = delete;
  WinKeyboardHook& operator=(const WinKeyboardHook&) = delete;

  bool start(EventHandler on_event) override;
  void stop() override;
  bool is_alive() const override;
  std::optional<std::string> start_error() const override;

 private:
  void run(EventHandler on_event);

  std::unique_ptr<WinKeyboardHookApi> api_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  bool ready_ = false;
  bool alive_ = false;
  std::optional<std::string> start_error_;
};

}  // namespace delvanook
