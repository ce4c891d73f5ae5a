/*
 * Stands in for an operating-system hook by storing one handler and calling it on the thread that
 * injects an event. start() stores the handler and stop() drops it, and an injection outside that
 * span returns false. delivery_mutex_ covers a whole delivery while mutex_ covers only the fields,
 * and where both are needed delivery_mutex_ is taken first. A handler must not call stop() or
 * inject() on the same hook, because its own delivery still holds delivery_mutex_.
 */
#include "infra/hotkey/injected_keyboard_hook.h"

namespace delvanook {

bool InjectedKeyboardHook::start(EventHandler on_event) {
  std::lock_guard lock(mutex_);
  if (alive_) return true;
  // The failure stays in force until fail_next_starts() clears it, and a failed start leaves
  // start_count_ unchanged.
  if (fail_error_) {
    start_error_ = fail_error_;
    return false;
  }
  start_error_.reset();
  handler_ = std::move(on_event);
  alive_ = true;
  ++start_count_;
  return true;
}

void InjectedKeyboardHook::stop() {
  // Waits for a running handler to return before the handler is dropped.
  std::lock_guard delivery(delivery_mutex_);
  std::lock_guard lock(mutex_);
  alive_ = false;
  handler_ = nullptr;
}

bool InjectedKeyboardHook::is_alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::optional<std::string> InjectedKeyboardHook::start_error() const {
  std::lock_guard lock(mutex_);
  return start_error_;
}

void InjectedKeyboardHook::fail_next_starts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_error_ = std::move(error);
}

int InjectedKeyboardHook::start_count() const {
  std::lock_guard lock(mutex_);
  return start_count_;
}

bool InjectedKeyboardHook::inject(const RawKeyEvent& event) {
  std::lock_guard delivery(delivery_mutex_);
  // The handler is copied under mutex_ and called after its release, so it can call is_alive() or
  // start_count() without deadlocking.
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!alive_ || !handler_) return false;
    handler = handler_;
  }
  handler(event);
  return true;
}

RawKeyEvent InjectedKeyboardHook::windows_event(std::uint32_t vk, bool down) {
  RawKeyEvent event;
  event.down = down;
  event.vk = vk;
  switch (vk) {
    case VK_CODE_SHIFT:
    case VK_CODE_LSHIFT: event.scan_code = 0x2A; break;
    case VK_CODE_RSHIFT: event.scan_code = 0x36; break;  // right Shift is not an extended key
    case VK_CODE_CONTROL:
    case VK_CODE_LCONTROL: event.scan_code = 0x1D; break;
    case VK_CODE_RCONTROL: event.scan_code = 0x1D; event.extended = true; break;
    case VK_CODE_LWIN: event.scan_code = 0x5B; event.extended = true; break;
    case VK_CODE_RWIN: event.scan_code = 0x5C; event.extended = true; break;
    case VK_CODE_SPACE: event.scan_code = 0x39; break;
    default: break;
  }
  return event;
}

bool InjectedKeyboardHook::key_down(std::uint32_t vk) { return inject(windows_event(vk, true)); }

bool InjectedKeyboardHook::key_up(std::uint32_t vk) { return inject(windows_event(vk, false)); }

void InjectedKeyboardHook::press_shift_shift() {
  key_down(VK_CODE_LSHIFT);
  key_down(VK_CODE_RSHIFT);
}

void InjectedKeyboardHook::release_shift_shift() {
  key_up(VK_CODE_RSHIFT);
  key_up(VK_CODE_LSHIFT);
}

}  // namespace delvanook
