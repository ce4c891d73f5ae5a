/*
 * Delivers presses and releases of the hotkey's keys from an event tap that runs on its own
 * thread. The tap callback passes each raw event through a translator, which keeps the pressed
 * state and drops repeats, and then to the caller's handler. Starting blocks on a condition
 * variable until the thread reports the tap's fate or the wait expires; stopping keeps asking the
 * run loop to end until the thread has cleared its alive flag, then joins it.
 */
#include "platform/mac/mac_hotkey_listener.h"

#include <chrono>

#include <fmt/format.h>

#include "common/logging.h"

namespace delvanook {

namespace {

using namespace std::chrono_literals;

struct KeyRow {
  std::uint16_t code;
  KeyIdentity key;
  // Windows virtual-key code, as the other hooks report it.
  std::uint32_t vk;
  // Device-specific flag bit of a modifier; 0 for Space.
  std::uint64_t device_bit;
};

// Option keys (58, 61) are modifiers the hotkey never uses: they are left out, like letters.
constexpr KeyRow KEYS[] = {
    {56, KeyIdentity::SHIFT_L, 160, 0x2},   {60, KeyIdentity::SHIFT_R, 161, 0x4},
    {59, KeyIdentity::CTRL_L, 162, 0x1},    {62, KeyIdentity::CTRL_R, 163, 0x2000},
    {55, KeyIdentity::CMD_L, 91, 0x8},      {54, KeyIdentity::CMD_R, 92, 0x10},
    {49, KeyIdentity::SPACE, 32, 0},
};

const KeyRow* find_key(std::uint16_t code) {
  for (const KeyRow& row : KEYS)
    if (row.code == code) return &row;
  return nullptr;
}

RawKeyEvent event_for(const KeyRow& row, bool down) {
  RawKeyEvent event;
  event.down = down;
  event.key = row.key;
  event.vk = row.vk;
  if (row.key == KeyIdentity::SPACE) event.character = " ";
  return event;
}

}  // namespace

std::optional<RawKeyEvent> MacKeyTranslator::translate(MacKeyEventType type, std::uint16_t key_code,
                                                       std::uint64_t flags) {
  const KeyRow* row = find_key(key_code);
  if (!row) return std::nullopt;
  if (type == MacKeyEventType::FLAGS_CHANGED) {
    if (row->device_bit == 0) return std::nullopt;
    // The device bit tells left from right. With both Shift keys held the flags contain 0x2 and
    // 0x4; releasing the left one (code 56) leaves 0x4, so 0x2 is clear and a left release is
    // reported although Shift is still active.
    const bool down = (flags & row->device_bit) != 0;
    const bool was_down = modifiers_down_.count(key_code) > 0;
    if (down == was_down) return std::nullopt;
    if (down) modifiers_down_.insert(key_code);
    else modifiers_down_.erase(key_code);
    return event_for(*row, down);
  }
  if (row->key != KeyIdentity::SPACE) return std::nullopt;
  // Flag changes have returned above, so whatever is not a key-down here is a release.
  const bool down = type == MacKeyEventType::KEY_DOWN;
  if (down == space_down_) return std::nullopt;  // auto-repeat, or a release never pressed
  space_down_ = down;
  return event_for(*row, down);
}

MacHotkeyListener::MacHotkeyListener(std::shared_ptr<MacEventTapApi> api) : api_(std::move(api)) {}

MacHotkeyListener::~MacHotkeyListener() { stop(); }

bool MacHotkeyListener::start(EventHandler on_event) {
  // A running listener keeps its present handler; the new one is ignored.
  if (alive_.load()) return true;
  // A thread that ended by itself is still joinable, and assigning a new one over it would
  // terminate the program.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    ready_ = false;
    start_error_.reset();
  }
  stopping_ = false;
  // Set before the thread starts: set afterwards, it could overwrite the false of a run that had
  // already failed.
  alive_ = true;
  thread_ = std::thread([this, handler = std::move(on_event)] { run(handler); });
  std::unique_lock lock(mutex_);
  // The predicate covers a signal sent before the wait began. After a timeout the thread keeps
  // running, and start returns true if no error has been reported by then.
  if (!ready_cv_.wait_for(lock, 2s, [this] { return ready_; })) {
    get_logger("hotkey")->warn("MacHotkeyListener: no answer from the event tap within 2 s");
  }
  // Both tests are needed: when run catches an exception it signals the error before it clears
  // alive_.
  return alive_.load() && !start_error_.has_value();
}

void MacHotkeyListener::stop() {
  // Set first, so that a thread still installing its tap skips the run loop. Must not be called
  // from the event handler: run could then never clear alive_ and the loop below would not end.
  stopping_ = true;
  // The run loop may not be running yet when stop is called: ask until the thread has ended.
  while (alive_.load()) {
    api_->stop_run_loop();
    std::this_thread::sleep_for(10ms);
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> MacHotkeyListener::start_error() const {
  std::lock_guard lock(mutex_);
  return start_error_;
}

void MacHotkeyListener::run(EventHandler handler) {
  auto log = get_logger("hotkey");
  const auto signal_ready = [this](std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
    ready_ = true;
    ready_cv_.notify_all();
  };
  try {
    if (!api_->preflight_listen_event_access()) {
      log->warn("MacHotkeyListener: Input Monitoring not granted; requesting it (no keys arrive until it is)");
      api_->request_listen_event_access();
    }
    MacKeyTranslator translator;
    // The callback uses locals of run by reference, so it depends on run still being active.
    // Exceptions end here and do not travel into the event tap.
    const bool installed = api_->install([&](MacKeyEventType type, std::uint16_t code, std::uint64_t flags) {
      try {
        if (auto event = translator.translate(type, code, flags)) handler(*event);
      } catch (const std::exception& e) {
        log->error("MacHotkeyListener: key handler failed: {}", e.what());
      } catch (...) {
        log->error("MacHotkeyListener: key handler failed");
      }
    });
    if (!installed) {
      const std::string message =
          "CGEventTapCreate returned NULL — Accessibility permission missing. Grant in System Settings.";
      log->error("{}", message);
      // Cleared before the signal, so that the woken start sees the failure.
      alive_ = false;
      signal_ready(message);
      return;
    }
    log->info("MacHotkeyListener: CGEventTap installed on CFRunLoop, listening");
    // Signalled before the run loop, which blocks until stop and would leave start waiting for its
    // full 2 s.
    signal_ready(std::nullopt);
    if (!stopping_.load()) api_->run_loop();
    api_->uninstall();
  } catch (const std::exception& e) {
    log->error("MacHotkeyListener: {}", e.what());
    signal_ready(fmt::format("Quartz event tap failed: {}", e.what()));
  } catch (...) {
    signal_ready(std::string("Quartz event tap failed"));
  }
  alive_ = false;
}

}  // namespace delvanook
