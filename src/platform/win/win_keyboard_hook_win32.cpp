#include <windows.h>

#include <mutex>

#include "platform/win/win_keyboard_hook.h"

namespace delvanook {

namespace {

// The low-level hook procedure has no user data; it runs on the thread that installed the hook,
// so that thread's handler is found through a thread-local pointer.
thread_local const WinKeyboardHookApi::KeyHandler* current_handler = nullptr;

LRESULT CALLBACK low_level_keyboard(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && current_handler) {
    const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    (*current_handler)(static_cast<std::uint32_t>(wparam), info->vkCode, info->scanCode, info->flags);
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

class SystemWinKeyboardHookApi final : public WinKeyboardHookApi {
 public:
  void run(KeyHandler on_key, const std::function<void(const WinStatus&)>& ready) override {
    MSG msg;
    // Creates this thread's message queue, so that quit() can post to it from now on.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    {
      std::lock_guard lock(mutex_);
      thread_id_ = GetCurrentThreadId();
    }
    current_handler = &on_key;
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, low_level_keyboard, GetModuleHandleW(nullptr), 0);
    if (!hook) {
      const DWORD err = GetLastError();
      current_handler = nullptr;
      forget_thread();
      ready(WinStatus{static_cast<std::uint32_t>(err), "SetWindowsHookExW failed"});
      return;
    }
    ready(WinStatus{});
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
    current_handler = nullptr;
    forget_thread();
  }

  void quit() override {
    // The owner starts and stops from one thread and start() returns only once run() has
    // installed the hook or given up, so a running loop always has its thread id here.
    std::lock_guard lock(mutex_);
    if (thread_id_ != 0) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  }

 private:
  void forget_thread() {
    std::lock_guard lock(mutex_);
    thread_id_ = 0;
  }

  std::mutex mutex_;
  DWORD thread_id_ = 0;
};

}  // namespace

std::unique_ptr<WinKeyboardHookApi> make_system_win_keyboard_hook_api() {
  return std::make_unique<SystemWinKeyboardHookApi>();
}

}  // namespace delvanook
