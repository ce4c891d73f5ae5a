/*
 * Runs a keyboard hook on its own thread and turns its messages into key events for the handler.
 * start() launches the thread and blocks until the hook reports success or failure, and stop()
 * ends the loop and joins. The mutex guards the flags and the error text that both sides share.
 */
#include "platform/win/win_keyboard_hook.h"

#include <exception>

#include "common/logging.h"

namespace delvanook {

RawKeyEvent win_raw_key_event(std::uint32_t message, std::uint32_t vk, std::uint32_t scan, std::uint32_t flags) {
  RawKeyEvent event;
  // Any other message counts as a release, so run() filters out unrelated messages first.
  event.down = message == WIN_WM_KEYDOWN || message == WIN_WM_SYSKEYDOWN;
  event.vk = vk;
  event.scan_code = scan;
  event.extended = (flags & WIN_LLKHF_EXTENDED) != 0;
  return event;
}

WinKeyboardHook::WinKeyboardHook(std::unique_ptr<WinKeyboardHookApi> api) : api_(std::move(api)) {}

WinKeyboardHook::~WinKeyboardHook() { stop(); }

bool WinKeyboardHook::start(EventHandler on_event) {
  std::unique_lock lock(mutex_);
  if (thread_.joinable()) {
    if (alive_) return true;
    // A hook that failed or ended: reap its thread before starting again.
    lock.unlock();
    // stop() takes the same non-recursive mutex, so it must be released here.
    stop();
    lock.lock();
  }
  ready_ = false;
  alive_ = false;
  start_error_.reset();
  thread_ = std::thread([this, on_event = std::move(on_event)] { run(on_event); });
  // Waiting releases the mutex, which the new thread needs to report its outcome.
  cv_.wait(lock, [this] { return ready_; });
  return alive_;
}

void WinKeyboardHook::run(EventHandler on_event) {
  auto log = get_logger("hotkey");
  try {
    api_->run(
        [&](std::uint32_t message, std::uint32_t vk, std::uint32_t scan, std::uint32_t flags) {
          // Runs inside the system's hook call: never let an exception through.
          try {
            if (message != WIN_WM_KEYDOWN && message != WIN_WM_KEYUP && message != WIN_WM_SYSKEYDOWN &&
                message != WIN_WM_SYSKEYUP)
              return;
            on_event(win_raw_key_event(message, vk, scan, flags));
          } catch (const std::exception& e) {
            log->error("keyboard hook handler failed: {}", e.what());
          } catch (...) {
            log->error("keyboard hook handler failed");
          }
        },
        [&](const WinStatus& status) {
          std::lock_guard lock(mutex_);
          alive_ = status.ok();
          if (!status.ok()) start_error_ = "SetWindowsHookEx failed: " + status.text();
          ready_ = true;
          cv_.notify_all();
        });
  } catch (const std::exception& e) {
    log->error("keyboard hook thread failed: {}", e.what());
  }
  std::lock_guard lock(mutex_);
  // Covers a run that ended or threw without reporting; otherwise start() would wait forever.
  if (!ready_) {
    start_error_ = "keyboard hook ended before it was installed";
    ready_ = true;
    cv_.notify_all();
  }
  alive_ = false;
}

// The thread is taken out under the lock but joined outside it, since run() needs the mutex to
// finish. A second call finds nothing to join and returns. It must not be called from the event
// handler, whose own thread it would join.
void WinKeyboardHook::stop() {
  std::thread thread;
  bool looping;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    thread = std::move(thread_);
    looping = alive_;
  }
  // A hook that failed to install has no loop to end; its thread is finishing on its own.
  if (looping) api_->quit();
  thread.join();
}

bool WinKeyboardHook::is_alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::optional<std::string> WinKeyboardHook::start_error() const {
  std::lock_guard lock(mutex_);
  return start_error_;
}

}  // namespace delvanook
