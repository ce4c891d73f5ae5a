#include "infra/hotkey/hotkey_manager.h"

#include <algorithm>
#include <exception>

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

std::string sided_shift(std::string_view side, std::string_view mode) {
  return mode == SHIFT_SHIFT ? std::string(side) : std::string("shift");
}

}  // namespace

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
  const HotkeyConfig* config = find_hotkey_config(hotkey_mode);
  if (!config) config = find_hotkey_config(DEFAULT_HOTKEY_MODE);
  _apply_mode_locked(*config);
}

HotkeyManager::~HotkeyManager() {
  _stop_listener();
  _join_callbacks();
}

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

void HotkeyManager::stop() {
  _stop_listener();
  _join_callbacks();
}

void HotkeyManager::_stop_listener() {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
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
  if (was_listening) _stop_listener();
  {
    std::lock_guard lock(mutex_);
    _apply_mode_locked(*config);
    held_.clear();
    active_ = false;
  }
  if (was_listening) start();
  get_logger(LOGGER)->info("Hotkey mode changed to: {}", config->display);
}

void HotkeyManager::_apply_mode_locked(const HotkeyConfig& config) {
  config_ = &config;
  required_ = std::set<std::string>(config.keys.begin(), config.keys.end());
}

void HotkeyManager::press(std::string_view name) {
  std::lock_guard lock(mutex_);
  _reap_locked();
  if (auto normalized = normalize_key_name(name, config_->mode)) _press_locked(*normalized);
}

void HotkeyManager::release(std::string_view name) {
  std::lock_guard lock(mutex_);
  _reap_locked();
  if (auto normalized = normalize_key_name(name, config_->mode)) _release_locked(*normalized);
}

void HotkeyManager::on_key_event(const RawKeyEvent& event) {
  std::lock_guard lock(mutex_);
  _reap_locked();
  auto name = normalize_key_event(event, config_->mode);
  if (!name) return;
  if (event.down) {
    _press_locked(*name);
  } else {
    _release_locked(*name);
  }
}

void HotkeyManager::_press_locked(const std::string& name) {
  held_.insert(name);
  if (active_) return;
  for (const auto& key : required_) {
    if (!held_.contains(key)) return;
  }
  const double now = clock_.monotonic();
  // The held set keeps the key, so a later press (auto-repeat) can still activate.
  if (last_activation_ && now - *last_activation_ < DEBOUNCE_TIME) return;
  active_ = true;
  last_activation_ = now;
  get_logger(LOGGER)->debug("Hotkey activated ({})", config_->display);
  _spawn_locked(on_activate_, "HotkeyActivate");
}

void HotkeyManager::_release_locked(const std::string& name) {
  if (active_ && required_.contains(name)) {
    active_ = false;
    get_logger(LOGGER)->debug("Hotkey deactivated ({})", config_->display);
    _spawn_locked(on_deactivate_, "HotkeyDeactivate");
  }
  held_.erase(name);
}

void HotkeyManager::_spawn_locked(const Callback& callback, const char* what) {
  if (!callback) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([callback, done, what] {
    set_current_thread_name(what);
    try {
      callback();
    } catch (const std::exception& e) {
      get_logger(LOGGER)->error("{} callback failed: {}", what, e.what());
    } catch (...) {
      get_logger(LOGGER)->error("{} callback failed with an unknown error", what);
    }
    done->store(true);
  });
  callback_threads_.push_back({std::move(thread), std::move(done)});
}

void HotkeyManager::_reap_locked() {
  auto finished = std::partition(callback_threads_.begin(), callback_threads_.end(),
                                 [](const CallbackThread& t) { return !t.done->load(); });
  for (auto it = finished; it != callback_threads_.end(); ++it) it->thread.join();
  callback_threads_.erase(finished, callback_threads_.end());
}

void HotkeyManager::_join_callbacks() {
  std::vector<CallbackThread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(callback_threads_);
  }
  // Joined outside the mutex, since a callback may read is_active().
  std::vector<CallbackThread> own;
  for (auto& t : threads) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      own.push_back(std::move(t));  // stop() called from a callback: it cannot join itself
    } else {
      t.thread.join();
    }
  }
  if (!own.empty()) {
    std::lock_guard lock(mutex_);
    for (auto& t : own) callback_threads_.push_back(std::move(t));
  }
}

std::string HotkeyManager::hotkey_mode() const {
  std::lock_guard lock(mutex_);
  return config_->mode;
}

std::string HotkeyManager::display_name() const {
  std::lock_guard lock(mutex_);
  return config_->display;
}

bool HotkeyManager::is_active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool HotkeyManager::is_running() const {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return false;
  }
  return hook_->is_alive();
}

}  // namespace delvanook
