#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "infra/hotkey/keyboard_hook.h"

namespace delvanook {

// One selectable key combination.
struct HotkeyConfig {
  // The text stored in the `hotkey` setting.
  std::string mode;
  // Normalised key names that must all be held.
  std::vector<std::string> keys;
  // The combination as shown to the user.
  std::string display;
};

// Every selectable combination, in the order the settings list them.
extern const std::vector<HotkeyConfig> HOTKEY_CONFIGS;

// The combination used when none, or an unknown one, is configured.
inline constexpr std::string_view DEFAULT_HOTKEY_MODE = "shift+shift";

// Presses closer than this to the previous activation do not activate again, in seconds.
inline constexpr double DEBOUNCE_TIME = 0.05;

// The row of `mode`, or nullptr when the table has none.
const HotkeyConfig* find_hotkey_config(std::string_view mode);

// The normalised name ("shift_l", "shift_r", "shift", "ctrl", "win", "space") of a raw key
// event under `mode`, or absent for a key the manager ignores. Symbolic identities are
// tested first, then the virtual-key code, then the typed character. In mode "shift+shift"
// left (or generic) and right Shift keep their side; the side-less Shift code 16 is always
// "shift", so it never completes that mode.
std::optional<std::string> normalize_key_event(const RawKeyEvent& event, std::string_view mode);

// The same side rule for a name that is already normalised: outside mode "shift+shift"
// "shift_l" and "shift_r" count as "shift". Absent for a name the manager ignores.
std::optional<std::string> normalize_key_name(std::string_view name, std::string_view mode);

// Turns a system-wide key combination into a hold-to-talk signal: on_activate when every
// key of the combination is down, on_deactivate as soon as one of them is released.
//
// Ordering: the callbacks run one at a time on a single dispatcher thread owned by the
// manager (started with the first callback, stopped and joined in stop() and the
// destructor), in the order the key events happened. A slow callback delays the ones after
// it but never lets them overtake it, so every on_deactivate follows its on_activate, even
// for a tap shorter than the activation callback. The key events themselves are never
// held up by a callback. A callback that throws is logged and the next one still runs.
//
// stop() delivers the callbacks that are still pending before it returns (an activation
// is never left without its queued deactivation). Called from inside a callback, stop()
// cannot wait for the dispatcher it runs on: it stops the listener, returns at once, and
// the dispatcher finishes the pending callbacks and ends; the next stop() from another
// thread, or the destructor, joins it.
//
// Thread-safety: press/release/on_key_event may be called from any thread (normally the
// hook's); start, stop and set_hotkey_mode from the owner's thread (stop also from a
// callback); the read-only accessors from any thread, callbacks included. Do not destroy
// the manager from inside one of its callbacks.
class HotkeyManager {
 public:
  using Callback = std::function<void()>;

  // `hook` delivers the key events (may be null: start() then fails); a mode not in
  // HOTKEY_CONFIGS behaves as DEFAULT_HOTKEY_MODE. `clock` times the debounce.
  HotkeyManager(Callback on_activate, Callback on_deactivate,
                std::string_view hotkey_mode = DEFAULT_HOTKEY_MODE,
                std::shared_ptr<KeyboardHook> hook = nullptr, Clock& clock = system_clock());
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Starts listening through the hook; does nothing while already listening.
  void start();
  // Stops listening, delivers the pending callbacks and joins the dispatcher thread
  // (from inside a callback: see the class comment).
  void stop();
  // Switches the combination; an unknown mode is logged and changes nothing. Clears the
  // held keys and the active flag without calling on_deactivate, and restarts a running
  // listener.
  void set_hotkey_mode(std::string_view mode);

  // A key of the normalised name went down / up.
  void press(std::string_view name);
  void release(std::string_view name);
  // A raw event from the hook, normalised under the current mode.
  void on_key_event(const RawKeyEvent& event);

  // The current mode (DEFAULT_HOTKEY_MODE when an unknown one was given).
  std::string hotkey_mode() const;
  std::string display_name() const;
  // Whether the combination is held and activation was signalled.
  bool is_active() const;
  // Whether a listener exists and is alive.
  bool is_running() const;

 private:
  enum class Signal { ACTIVATE, DEACTIVATE };

  void press_locked(const std::string& name);
  void release_locked(const std::string& name);
  void apply_mode_locked(const HotkeyConfig& config);
  // Queues `signal` for the dispatcher, starting it when none runs. Called with mutex_
  // held, so the queue order is the order of the state changes.
  void dispatch_locked(Signal signal);
  void run_dispatcher();
  void deliver(Signal signal);
  void stop_listener();
  void stop_dispatcher();

  Callback on_activate_;
  Callback on_deactivate_;
  std::shared_ptr<KeyboardHook> hook_;
  Clock& clock_;

  mutable std::mutex mutex_;  // guards the fields down to last_activation_
  const HotkeyConfig* config_ = nullptr;
  std::set<std::string> required_;
  std::set<std::string> held_;
  bool active_ = false;
  bool listening_ = false;
  // Monotonic time of the last activation; absent before the first.
  std::optional<double> last_activation_;

  // Lock order: mutex_ before queue_mutex_; neither is held while a callback runs.
  std::mutex queue_mutex_;  // guards the fields below
  std::condition_variable queue_cv_;
  std::deque<Signal> pending_;
  // Set by stop(): the dispatcher ends once the queue is empty.
  bool dispatcher_stopping_ = false;
  // Whether the dispatcher loop still runs (it clears this itself as it ends).
  bool dispatcher_alive_ = false;
  std::thread dispatcher_;
};

}  // namespace delvanook
