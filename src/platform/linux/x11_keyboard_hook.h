#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "infra/hotkey/keyboard_hook.h"
#include "platform/linux/x11_key_input.h"

namespace delvanook {

// The event a hook reports for the X keysym `keysym`: Shift, Control, Super and Space keep
// their side and carry the Windows virtual-key code the hotkey manager also understands.
// Absent for every other key, which the hook does not pass on.
std::optional<RawKeyEvent> raw_key_event_for_keysym(unsigned long keysym, bool down);

// The system-wide keyboard hook of an X11 desktop: raw key events of the root window (read
// through X11KeyInput), on a thread of its own that sleeps in poll() on the X connection and
// a wake pipe. Keys are observed, never grabbed.
// Thread-safety: start/stop/is_alive/start_error from the owner's thread; events are
// delivered on the hook's thread, and none after stop() returns. A handler that throws is
// logged and the hook keeps listening.
class X11KeyboardHook final : public KeyboardHook {
 public:
  using InputFactory = std::function<std::unique_ptr<X11KeyInput>()>;

  // `make_input` null: Xlib on the display DISPLAY names.
  explicit X11KeyboardHook(InputFactory make_input = nullptr);
  ~X11KeyboardHook() override;
  X11KeyboardHook(const X11KeyboardHook&) = delete;
  X11KeyboardHook& operator=(const X11KeyboardHook&) = delete;

  // Connects on the calling thread, so a missing display or XInput2 fails here.
  bool start(EventHandler on_event) override;
  void stop() override;
  bool is_alive() const override { return alive_.load(); }
  std::optional<std::string> start_error() const override;
  std::string backend_label() const override { return "XInput2"; }

 private:
  void run(EventHandler handler);
  void close_pipe();

  InputFactory make_input_;
  std::unique_ptr<X11KeyInput> input_;  // used only by the thread while it runs
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  mutable std::mutex mutex_;  // guards start_error_
  std::optional<std::string> start_error_;
};

}  // namespace delvanook
