#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "infra/hotkey/keyboard_hook.h"

namespace delvanook {

enum class MacKeyEventType { KEY_DOWN, KEY_UP, FLAGS_CHANGED };

// The Quartz event-tap calls of the hotkey listener. install, run_loop and uninstall are made
// on the listener's thread; stop_run_loop from any thread. The real implementation is
// Apple-only; tests use a stand-in.
class MacEventTapApi {
 public:
  using Handler = std::function<void(MacKeyEventType type, std::uint16_t key_code, std::uint64_t flags)>;
  virtual ~MacEventTapApi() = default;
  // CGPreflightListenEventAccess / CGRequestListenEventAccess.
  virtual bool preflight_listen_event_access() = 0;
  virtual void request_listen_event_access() = 0;
  // A listen-only session tap at the head for key-down, key-up and flags-changed events, on this
  // thread's run loop in the common modes, enabled. False when the system gives no tap.
  virtual bool install(Handler handler) = 0;
  // Runs this thread's run loop until stop_run_loop.
  virtual void run_loop() = 0;
  virtual void stop_run_loop() = 0;
  virtual void uninstall() = 0;
};

// The real Quartz tap; defined only in macOS builds.
std::shared_ptr<MacEventTapApi> make_system_mac_event_tap();

// Turns tap events into one press or release per physical key: modifiers by their
// device-specific flag bit, Space by its key events with auto-repeat dropped. Keys that are not
// reported (Option, letters, Return, …) give nothing.
// Thread-safety: not thread-safe; the listener's thread owns it.
class MacKeyTranslator {
 public:
  std::optional<RawKeyEvent> translate(MacKeyEventType type, std::uint16_t key_code, std::uint64_t flags);

 private:
  std::set<std::uint16_t> modifiers_down_;
  bool space_down_ = false;
};

// The macOS keyboard hook: a listen-only Quartz event tap on a run loop owned by the thread
// "MacHotkeyListener". Events are never swallowed or changed.
// Thread-safety: start/stop/is_alive/start_error from the owner's thread; events are delivered
// on the listener's thread, none after stop() returns. A handler that throws is logged.
class MacHotkeyListener final : public KeyboardHook {
 public:
  explicit MacHotkeyListener(std::shared_ptr<MacEventTapApi> api);
  ~MacHotkeyListener() override;
  MacHotkeyListener(const MacHotkeyListener&) = delete;
  MacHotkeyListener& operator=(const MacHotkeyListener&) = delete;

  // Waits at most 2 s for the tap to be installed or to fail.
  bool start(EventHandler on_event) override;
  void stop() override;
  bool is_alive() const override { return alive_.load(); }
  std::optional<std::string> start_error() const override;
  std::string backend_label() const override { return "CGEventTap"; }

 private:
  void run(EventHandler handler);

  std::shared_ptr<MacEventTapApi> api_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::optional<std::string> start_error_;
};

}  // namespace delvanook
