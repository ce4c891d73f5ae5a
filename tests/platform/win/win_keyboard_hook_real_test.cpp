// The real WH_KEYBOARD_LL hook fed by SendInput, run under Windows or Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "infra/hotkey/hotkey_manager.h"
#include "platform/win/win_keyboard_hook.h"

namespace delvanook {
namespace {

// The ASSERT leaves only this helper, so the test continues after a failed injection and then
// fails in its wait.
void send_key(WORD vk, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  ASSERT_EQ(SendInput(1, &input, sizeof input), 1u) << GetLastError();
}

// Presses both Shift keys and releases them through the real input queue. Both callbacks must run
// exactly once; they may run on another thread, so the counters are guarded by the mutex and the
// condition variable wakes the test.
TEST(WinKeyboardHookRealTest, InjectedShiftsActivateAndReleaseTheHotkey) {
  std::mutex mutex;
  std::condition_variable cv;
  int activations = 0, deactivations = 0;
  auto hook = std::make_shared<WinKeyboardHook>(make_system_win_keyboard_hook_api());
  HotkeyManager manager(
      [&] {
        std::lock_guard lock(mutex);
        ++activations;
        cv.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        ++deactivations;
        cv.notify_all();
      },
      "shift+shift", hook);
  manager.start();
  ASSERT_TRUE(manager.is_running()) << hook->start_error().value_or("");
  send_key(VK_LSHIFT, true);
  send_key(VK_RSHIFT, true);
  send_key(VK_RSHIFT, false);
  send_key(VK_LSHIFT, false);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return activations == 1 && deactivations == 1; }))
      << "activations=" << activations << " deactivations=" << deactivations;
  // Released before stop(), so that a callback still waiting for the mutex can finish while the
  // manager shuts down.
  lock.unlock();
  manager.stop();
  EXPECT_FALSE(hook->is_alive());
}

}  // namespace
}  // namespace delvanook
