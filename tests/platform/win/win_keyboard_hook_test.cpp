/*
 * Checks the keyboard hook without touching the real one. A fake API runs on the hook's thread and
 * hands it key events queued by the test, so delivery, failed starts, retries, stopping and
 * throwing handlers can be checked in a fixed order. A last test puts the hotkey manager on top
 * and follows two Shift presses up to its callbacks. Events may be queued only while the hook
 * runs, because key() waits for their delivery.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "infra/hotkey/hotkey_manager.h"
#include "platform/win/win_keyboard_hook.h"

namespace delvanook {
namespace {

// Stands in for user32: run() reports the configured install result, then delivers queued key
// events on the hook's thread until quit().
class FakeHookApi final : public WinKeyboardHookApi {
 public:
  void run(KeyHandler on_key, const std::function<void(const WinStatus&)>& ready) override {
    runs.fetch_add(1);
    // Read once: the test may change the field as soon as ready() has returned the result.
    const WinStatus status = install_status;
    ready(status);
    // A failed install ends the run at once, so a later start needs a new call.
    if (!status.ok()) return;
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Quitting takes precedence over events still in the queue.
      if (quit_) break;
      const auto [message, vk, flags] = queue_.front();
      queue_.pop_front();
      // The handler runs without the lock, so other threads can queue events or call quit()
      // meanwhile.
      lock.unlock();
      on_key(message, vk, 0x2A, flags);
      lock.lock();
      // Counted only after the handler has returned, which is what lets key() promise that the
      // event was handled.
      ++delivered_;
      cv_.notify_all();
    }
    // Cleared so that another run on the same object does not end immediately.
    quit_ = false;
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }
  // Queues one event and waits until the hook thread has handled it.
  void key(std::uint32_t message, std::uint32_t vk, std::uint32_t flags = 0) {
    std::unique_lock lock(mutex_);
    // The count that will be reached once this event and those queued ahead of it are done: with 2
    // delivered and an empty queue the target is 3.
    const int target = delivered_ + static_cast<int>(queue_.size()) + 1;
    queue_.emplace_back(message, vk, flags);
    cv_.notify_all();
    cv_.wait(lock, [&] { return delivered_ >= target; });
  }

  WinStatus install_status;
  // Atomic because the hook thread increments it while the test may read it.
  std::atomic<int> runs{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> queue_;
  int delivered_ = 0;
  bool quit_ = false;
};

TEST(WinKeyEventTest, HookMessagesBecomeRawEvents) {
  struct Case {
    std::uint32_t message, vk, flags;
    bool down, extended;
  };
  const Case cases[] = {
      {WIN_WM_KEYDOWN, 0xA0, 0, true, false},
      {WIN_WM_KEYUP, 0xA0, WIN_LLKHF_UP, false, false},
      {WIN_WM_SYSKEYDOWN, 0xA1, WIN_LLKHF_EXTENDED, true, true},  // Shift while Alt is held
      {WIN_WM_SYSKEYUP, 0x5B, WIN_LLKHF_EXTENDED | WIN_LLKHF_UP, false, true},
  };
  for (const auto& c : cases) {
    const RawKeyEvent e = win_raw_key_event(c.message, c.vk, 0x36, c.flags);
    EXPECT_EQ(e.down, c.down);
    EXPECT_EQ(e.vk, c.vk);
    EXPECT_EQ(e.scan_code, 0x36u);
    EXPECT_EQ(e.extended, c.extended);
    // The conversion leaves the key's identity unset; only the raw fields are filled.
    EXPECT_EQ(e.key, KeyIdentity::NONE);
  }
}

TEST(WinKeyboardHookTest, DeliversEventsOnItsThreadUntilStopped) {
  auto api_owner = std::make_unique<FakeHookApi>();
  // Ownership moves into the hook on the next line, so this reference is valid only as long as the
  // hook exists.
  FakeHookApi& api = *api_owner;
  WinKeyboardHook hook(std::move(api_owner));
  std::mutex mutex;
  std::vector<std::pair<bool, std::uint32_t>> seen;
  std::thread::id hook_thread;
  ASSERT_TRUE(hook.start([&](const RawKeyEvent& e) {
    std::lock_guard lock(mutex);
    seen.emplace_back(e.down, e.vk);
    hook_thread = std::this_thread::get_id();
  }));
  EXPECT_TRUE(hook.is_alive());
  // Starting a running hook succeeds but keeps the first handler and opens no second run, hence
  // the single run counted at the end.
  EXPECT_TRUE(hook.start([](const RawKeyEvent&) { FAIL() << "a second handler replaced the first"; }));
  api.key(WIN_WM_KEYDOWN, 0xA0);
  // The fake delivers this message like any other, so it is the hook that has to drop it before
  // the handler.
  api.key(0x0200, 0x00);  // not a key message
  api.key(WIN_WM_KEYUP, 0xA0);
  hook.stop();
  EXPECT_FALSE(hook.is_alive());
  // Stopping a second time must be harmless.
  hook.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::uint32_t>>{{true, 0xA0}, {false, 0xA0}}));
  EXPECT_NE(hook_thread, std::this_thread::get_id());
  EXPECT_EQ(api.runs.load(), 1);
}

TEST(WinKeyboardHookTest, FailedInstallIsReportedAndCanBeRetried) {
  auto api_owner = std::make_unique<FakeHookApi>();
  FakeHookApi& api = *api_owner;
  api.install_status = {5, "Access is denied."};
  WinKeyboardHook hook(std::move(api_owner));
  EXPECT_FALSE(hook.start([](const RawKeyEvent&) {}));
  EXPECT_FALSE(hook.is_alive());
  EXPECT_EQ(hook.start_error(), "SetWindowsHookEx failed: Access is denied. (error 5)");
  // The failed run has already read the old status, so changing the field here affects only the
  // next start.
  api.install_status = {};
  EXPECT_TRUE(hook.start([](const RawKeyEvent&) {}));
  EXPECT_EQ(hook.start_error(), std::nullopt);
  EXPECT_EQ(api.runs.load(), 2);
}

// The fake calls the hook without catching anything, so an exception that got through would end
// the hook thread's function and terminate the process. The second key shows that delivery goes
// on.
TEST(WinKeyboardHookTest, AThrowingHandlerDoesNotEndTheHook) {
  auto api_owner = std::make_unique<FakeHookApi>();
  FakeHookApi& api = *api_owner;
  WinKeyboardHook hook(std::move(api_owner));
  std::atomic<int> calls{0};
  ASSERT_TRUE(hook.start([&](const RawKeyEvent&) {
    ++calls;
    throw std::runtime_error("boom");
  }));
  api.key(WIN_WM_KEYDOWN, 0xA0);
  api.key(WIN_WM_KEYDOWN, 0xA1);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(hook.is_alive());
}

TEST(WinKeyboardHookTest, BothShiftsThroughTheHookActivateTheHotkeyManager) {
  auto api_owner = std::make_unique<FakeHookApi>();
  FakeHookApi& api = *api_owner;
  auto hook = std::make_shared<WinKeyboardHook>(std::move(api_owner));
  std::mutex mutex;
  std::condition_variable cv;
  int activations = 0, deactivations = 0;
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
  ASSERT_TRUE(manager.is_running());
  api.key(WIN_WM_KEYDOWN, 0xA0);
  api.key(WIN_WM_KEYDOWN, 0xA1);
  // Releasing one Shift is enough to deactivate; the left one, 0xA0, is still held.
  api.key(WIN_WM_KEYUP, 0xA1, WIN_LLKHF_UP);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return activations == 1 && deactivations == 1; }));
  lock.unlock();
  manager.stop();
}

}  // namespace
}  // namespace delvanook
