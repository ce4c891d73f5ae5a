/*
 * Turns raw key events into activate and deactivate callbacks for one key combination. Events from
 * the keyboard hook are reduced to key names and tracked in a set of held keys; once the whole
 * combination is down, or one of its keys is released, a signal is queued. A dispatcher thread,
 * started with the first signal, runs the callbacks, so slow ones do not hold up the hook. mutex_
 * guards the key state and queue_mutex_ the queue; where both are needed mutex_ comes first, and
 * neither is held while a callback runs.
 */
#include "infra/hotkey/hotkey_manager.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/logging.h"
#include "common/worker_thread.h"

namespace delvanook {

namespace {

const char* const LOGGER = "hotkey";

constexpr std::string_view SHIFT_SHIFT = "shift+shift";

bool is_known_name(std::string_view name) {
  return name == "shift_l" || name == "shift_r" || name == "shift" || name == "ctrl" ||
         name == "win" || name == "space";
}

// Only shift+shift tells the sides apart. A left shift is "shift_l" there, but plain "shift" in a
// mode such as win+shift, where either side will do.
std::string sided_shift(std::string_view side, std::string_view mode) {
  return mode == SHIFT_SHIFT ? std::string(side) : std::string("shift");
}

}  // namespace

// Each entry holds the mode, its keys and the display text. The keys must be names the normalising
// functions return, or the combination can never be completed. Managers keep pointers into this
// table, so it must not change at run time.
const std::vector<HotkeyConfig> HOTKEY_CONFIGS = {
    {"shift+shift", {"shift_l", "shift_r"}, "LShift+RShift"},
    {"win+shift", {"win", "shift"}, "Win+Shift"},
    {"win+ctrl", {"win", "ctrl"}, "Win+Ctrl"},
    {"ctrl+shift+space", {"ctrl", "shift", "space"}, "Ctrl+Shift+Space"},
    {"ctrl+space", {"ctrl", "space"}, "Ctrl+Space"},
};

const HotkeyConfig* find_hotkey_config(std::string_view mode) {
  auto it = std::find_if(HOTKEY_CONFIGS.begin(), HOTKEY_CONFIGS.end(),
                         [&](const HotkeyConfig& c) { return c.mode == mode; });
  return it == HOTKEY_CONFIGS.end() ? nullptr : &*it;
}

// Tries the key identity first, then the numeric code, then the character, and returns nothing for
// keys that belong to no hotkey. An unsided SHIFT identity counts as the left one.
std::optional<std::string> normalize_key_event(const RawKeyEvent& event, std::string_view mode) {
  switch (event.key) {
    case KeyIdentity::SHIFT:
    case KeyIdentity::SHIFT_L: return sided_shift("shift_l", mode);
    case KeyIdentity::SHIFT_R: return sided_shift("shift_r", mode);
    case KeyIdentity::CTRL:
    case KeyIdentity::CTRL_L:
    case KeyIdentity::CTRL_R: return "ctrl";
    case KeyIdentity::CMD:
    case KeyIdentity::CMD_L:
    case KeyIdentity::CMD_R: return "win";
    case KeyIdentity::SPACE: return "space";
    case KeyIdentity::NONE: break;
  }
  switch (event.vk) {
    case 160: return sided_shift("shift_l", mode);
    case 161: return sided_shift("shift_r", mode);
    // Stays unsided in each mode, so this code satisfies neither key of shift+shift.
    case 16: return "shift";
    case 162:
    case 163:
    case 17: return "ctrl";
    case 91:
    case 92: return "win";
    case 32: return "space";
    default: break;
  }
  if (event.character == " ") return "space";
  return std::nullopt;
}

// The counterpart for press() and release(), whose callers already have names. Unknown names give
// nothing and are ignored.
std::optional<std::string> normalize_key_name(std::string_view name, std::string_view mode) {
  if (!is_known_name(name)) return std::nullopt;
  if (name == "shift_l" || name == "shift_r") return sided_shift(name, mode);
  return std::string(name);
}

HotkeyManager::HotkeyManager(Callback on_activate, Callback on_deactivate,
                             std::string_view hotkey_mode, std::shared_ptr<KeyboardHook> hook,
                             Clock& clock)
    : on_activate_(std::move(on_activate)),
      on_deactivate_(std::move(on_deactivate)),
      hook_(std::move(hook)),
      clock_(clock) {
  // An unknown mode falls back to the default here, whereas set_hotkey_mode() rejects it and keeps
  // the current one. No lock is needed yet, as no other thread can know the object.
  const HotkeyConfig* config = find_hotkey_config(hotkey_mode);
  if (!config) config = find_hotkey_config(DEFAULT_HOTKEY_MODE);
  apply_mode_locked(*config);
}

HotkeyManager::~HotkeyManager() { stop(); }

void HotkeyManager::start() {
  std::string display;
  {
    std::lock_guard lock(mutex_);
    if (listening_) return;
    display = config_->display;
    if (!hook_) {
      get_logger(LOGGER)->error("Hotkey listener FAILED to start! (no keyboard hook)");
      return;
    }
    listening_ = true;
    held_.clear();  // a fresh listener knows of no key that is down
  }
  // Called without mutex_, because the hook's events enter on_key_event(), which takes it.
  hook_->start([this](const RawKeyEvent& event) { on_key_event(event); });
  const std::string label = hook_->backend_label();
  if (hook_->is_alive()) {
    get_logger(LOGGER)->info("Hotkey listener started ({}){}", display,
                             label.empty() ? "" : " via " + label);
    return;
  }
  const auto error = hook_->start_error();
  if (error || !label.empty()) {
    get_logger(LOGGER)->error("Hotkey listener FAILED to start! ({})", error.value_or("unknown"));
  } else {
    get_logger(LOGGER)->error("Hotkey listener FAILED to start!");
  }
}

// The listener goes first, so that the dispatcher is asked to finish only after the source of new
// signals has been told to stop.
void HotkeyManager::stop() {
  stop_listener();
  stop_dispatcher();
}

void HotkeyManager::stop_listener() {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
    // Cleared under the lock, so of two concurrent callers only one goes on to stop the hook. A
    // set flag also implies that hook_ is not null, since start() checks that first.
    listening_ = false;
  }
  // Outside the mutex: the hook thread may be waiting for it inside press().
  hook_->stop();
  get_logger(LOGGER)->info("Hotkey listener stopped");
}

void HotkeyManager::set_hotkey_mode(std::string_view mode) {
  const HotkeyConfig* config = find_hotkey_config(mode);
  if (!config) {
    get_logger(LOGGER)->error("Unknown hotkey mode: {}", mode);
    return;
  }
  bool was_listening = false;
  {
    std::lock_guard lock(mutex_);
    was_listening = listening_;
  }
  // The hook is stopped while the mode changes, because key names depend on the mode: a shift held
  // as "shift" would not match the "shift_l" that shift+shift needs. For the same reason the held
  // keys are forgotten below.
  if (was_listening) stop_listener();
  {
    std::lock_guard lock(mutex_);
    apply_mode_locked(*config);
    held_.clear();
    active_ = false;
  }
  if (was_listening) start();
  get_logger(LOGGER)->info("Hotkey mode changed to: {}", config->display);
}

void HotkeyManager::apply_mode_locked(const HotkeyConfig& config) {
  config_ = &config;
  required_ = std::set<std::string>(config.keys.begin(), config.keys.end());
}

void HotkeyManager::press(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto normalized = normalize_key_name(name, config_->mode)) press_locked(*normalized);
}

void HotkeyManager::release(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto normalized = normalize_key_name(name, config_->mode)) release_locked(*normalized);
}

void HotkeyManager::on_key_event(const RawKeyEvent& event) {
  std::lock_guard lock(mutex_);
  auto name = normalize_key_event(event, config_->mode);
  if (!name) return;
  if (event.down) {
    press_locked(*name);
  } else {
    release_locked(*name);
  }
}

// Auto-repeat is harmless: the set ignores duplicates, and an active hotkey returns early. Extra
// keys do not prevent activation, so ctrl+space also fires while shift is down.
void HotkeyManager::press_locked(const std::string& name) {
  held_.insert(name);
  if (active_) return;
  for (const auto& key : required_) {
    if (!held_.contains(key)) return;
  }
  // The interval runs from the last activation, not from the release. After one at 10.0 s, the
  // next is accepted from 10.0 + DEBOUNCE_TIME on.
  const double now = clock_.monotonic();
  // The held set keeps the key, so a later press (auto-repeat) can still activate.
  if (last_activation_ && now - *last_activation_ < DEBOUNCE_TIME) return;
  active_ = true;
  last_activation_ = now;
  get_logger(LOGGER)->debug("Hotkey activated ({})", config_->display);
  dispatch_locked(Signal::ACTIVATE);
}

// Releasing any one required key ends the activation. The others stay in the held set, so pressing
// just that key again can reactivate the hotkey once the debounce time has passed.
void HotkeyManager::release_locked(const std::string& name) {
  if (active_ && required_.contains(name)) {
    active_ = false;
    get_logger(LOGGER)->debug("Hotkey deactivated ({})", config_->display);
    dispatch_locked(Signal::DEACTIVATE);
  }
  held_.erase(name);
}

// The caller holds mutex_, which keeps the queued signals in the order of the state changes. A
// signal without a callback is dropped.
void HotkeyManager::dispatch_locked(Signal signal) {
  if (!(signal == Signal::ACTIVATE ? on_activate_ : on_deactivate_)) return;
  std::lock_guard lock(queue_mutex_);
  pending_.push_back(signal);
  if (dispatcher_alive_) {
    // A dispatcher asked to stop still delivers this before it ends.
    queue_cv_.notify_one();
    return;
  }
  // A dispatcher stopped from inside its own callback has left its loop; nobody joined it.
  if (dispatcher_.joinable()) dispatcher_.join();
  try {
    dispatcher_ = std::thread([this] { run_dispatcher(); });
    // The new thread first needs queue_mutex_, still held here, so it cannot see the flags before
    // they are set.
    dispatcher_alive_ = true;
    dispatcher_stopping_ = false;
  } catch (const std::system_error& e) {
    // The signal stays queued; the next key event tries again.
    get_logger(LOGGER)->error("Hotkey callback thread failed to start: {}", e.what());
  }
}

void HotkeyManager::run_dispatcher() {
  set_current_thread_name("HotkeyDispatch");
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return !pending_.empty() || dispatcher_stopping_; });
    if (pending_.empty()) break;  // asked to stop and nothing is left to deliver
    const Signal signal = pending_.front();
    pending_.pop_front();
    // Unlocked during the callback, so key events can queue further signals meanwhile and the
    // callback may call stop().
    lock.unlock();
    deliver(signal);
    lock.lock();
  }
  // Changed under queue_mutex_, so dispatch_locked() finds either a loop that will still take its
  // signal or a finished one that it replaces.
  dispatcher_alive_ = false;
}

// Nothing may escape from here: an exception leaving the thread function would end the process.
void HotkeyManager::deliver(Signal signal) {
  const bool activate = signal == Signal::ACTIVATE;
  const char* what = activate ? "HotkeyActivate" : "HotkeyDeactivate";
  try {
    (activate ? on_activate_ : on_deactivate_)();
  } catch (const std::exception& e) {
    get_logger(LOGGER)->error("{} callback failed: {}", what, e.what());
  } catch (...) {
    get_logger(LOGGER)->error("{} callback failed with an unknown error", what);
  }
}

void HotkeyManager::stop_dispatcher() {
  std::thread dispatcher;
  {
    std::lock_guard lock(queue_mutex_);
    if (!dispatcher_.joinable()) return;
    dispatcher_stopping_ = true;
    queue_cv_.notify_one();
    // From inside a callback: a thread cannot join itself. The dispatcher delivers what is
    // left and ends; a later stop() or the destructor joins it.
    if (dispatcher_.get_id() == std::this_thread::get_id()) return;
    // Moving the handle out leaves dispatcher_ not joinable, so a concurrent stop() returns early
    // instead of joining the same thread twice.
    dispatcher = std::move(dispatcher_);
  }
  // Joined outside the locks: a pending callback may read is_active() or call stop().
  dispatcher.join();
}

// Returns a copy, because config_ may point to another entry as soon as the lock is released.
std::string HotkeyManager::hotkey_mode() const {
  std::lock_guard lock(mutex_);
  return config_->mode;
}

std::string HotkeyManager::display_name() const {
  std::lock_guard lock(mutex_);
  return config_->display;
}

// Reflects the key state, which can be ahead of the callbacks still waiting in the queue.
bool HotkeyManager::is_active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

// Both conditions are needed: listening_ stays set when the hook failed to start or died later,
// and only the hook knows that.
bool HotkeyManager::is_running() const {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return false;
  }
  return hook_->is_alive();
}

}  // namespace delvanook
