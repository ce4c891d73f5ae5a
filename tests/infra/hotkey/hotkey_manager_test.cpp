/*
 * Feeds key events into HotkeyManager through an injected keyboard hook and checks both the held
 * state and the callbacks that follow. Key events update is_active() before the hook call returns,
 * while the callbacks run later on the manager's dispatcher thread. Tests may therefore check the
 * state at once, but read callback counts or traces only after stop() or the destructor has
 * drained and joined that thread. Debounce time comes from a manual clock that moves only when a
 * test advances it. Tests of blocking and ordering use events and short real sleeps instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/event.h"
#include "support/log_capture.h"
#include "infra/hotkey/hotkey_manager.h"
#include "infra/hotkey/injected_keyboard_hook.h"

namespace delvanook {
namespace {

using namespace std::chrono_literals;

// Blocks until `done` holds; fails (instead of hanging the suite) after ten seconds.
template <typename Predicate>
bool eventually(Predicate done) {
  // Real time is used here because the fixture's manual clock would never reach a deadline by
  // itself.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the callbacks did, in the order they did it, and on which threads.
class CallbackTrace {
 public:
  void add(char what) {
    std::lock_guard lock(mutex_);
    text_ += what;
    threads_.insert(std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so the caller can compare it while callbacks are still
  // adding.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::string text_;
  std::set<std::thread::id> threads_;
};

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

class HotkeyManagerTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so the manager must not outlive the test body. It is
  // returned already listening.
  std::unique_ptr<HotkeyManager> make(std::string_view mode = DEFAULT_HOTKEY_MODE) {
    auto manager = std::make_unique<HotkeyManager>(
        [this] { activations_.fetch_add(1); }, [this] { deactivations_.fetch_add(1); }, mode,
        hook_, clock_);
    manager->start();
    return manager;
  }

  // Callbacks run on the manager's dispatcher; stop() delivers what is pending and joins it,
  // so counts are final after it.
  void finish(HotkeyManager& manager) { manager.stop(); }

  // Between two advance() calls no time passes for the debounce, however slowly the test runs.
  ManualClock clock_;
  // Shared so that the test can go on injecting keys after handing the hook to a manager.
  std::shared_ptr<InjectedKeyboardHook> hook_ = std::make_shared<InjectedKeyboardHook>();
  std::atomic<int> activations_{0};
  std::atomic<int> deactivations_{0};
};

TEST_F(HotkeyManagerTest, BothShiftsActivateOnceDespiteAutoRepeat) {
  auto manager = make();
  hook_->key_down(VK_CODE_LSHIFT);
  EXPECT_FALSE(manager->is_active());
  hook_->key_down(VK_CODE_RSHIFT);
  EXPECT_TRUE(manager->is_active());
  // This is well past the debounce, so only the active state can hold back a second activation
  // during the repeats.
  clock_.advance(0.5);
  for (int i = 0; i < 5; ++i) {  // auto-repeat of both keys
    hook_->key_down(VK_CODE_LSHIFT);
    hook_->key_down(VK_CODE_RSHIFT);
    clock_.advance(0.03);
  }
  EXPECT_TRUE(manager->is_active());
  finish(*manager);
  EXPECT_EQ(activations_.load(), 1);
  // Both keys are still down when the manager stops: stopping does not count as a release.
  EXPECT_EQ(deactivations_.load(), 0);
}

TEST_F(HotkeyManagerTest, ReleasingEitherShiftDeactivatesOnce) {
  for (std::uint32_t released : {VK_CODE_LSHIFT, VK_CODE_RSHIFT}) {
    // The counters belong to the fixture and would otherwise carry over from the first round.
    activations_ = 0;
    deactivations_ = 0;
    auto manager = make();
    hook_->press_shift_shift();
    ASSERT_TRUE(manager->is_active());
    hook_->key_up(released);
    EXPECT_FALSE(manager->is_active()) << released;
    // The second key's release finds the hotkey already inactive and must not add another
    // deactivation.
    hook_->key_up(released == VK_CODE_LSHIFT ? VK_CODE_RSHIFT : VK_CODE_LSHIFT);
    finish(*manager);
    EXPECT_EQ(activations_.load(), 1) << released;
    EXPECT_EQ(deactivations_.load(), 1) << released;
  }
}

TEST_F(HotkeyManagerTest, PressWithinDebounceDoesNotActivateButALaterRepeatDoes) {
  auto manager = make();
  hook_->press_shift_shift();
  hook_->key_up(VK_CODE_RSHIFT);
  // The first activation and release happen at time 0. The press at 0.03 s is refused and the one
  // at 0.06 s accepted, so the limit lies between them. The refused press still leaves the key
  // marked as held.
  clock_.advance(0.03);
  hook_->key_down(VK_CODE_RSHIFT);
  EXPECT_FALSE(manager->is_active());
  clock_.advance(0.03);  // 0.06 s after the activation
  hook_->key_down(VK_CODE_RSHIFT);  // auto-repeat of the held key
  EXPECT_TRUE(manager->is_active());
  finish(*manager);
  EXPECT_EQ(activations_.load(), 2);
  EXPECT_EQ(deactivations_.load(), 1);
}

TEST_F(HotkeyManagerTest, SideLessShiftNeverCompletesShiftShift) {
  auto manager = make();
  hook_->key_down(VK_CODE_SHIFT);
  hook_->key_down(VK_CODE_RSHIFT);
  EXPECT_FALSE(manager->is_active());
  hook_->key_up(VK_CODE_RSHIFT);
  hook_->key_down(VK_CODE_LSHIFT);
  EXPECT_FALSE(manager->is_active());
  // The side-less code and the left shift are both held by now, so the right shift completes the
  // pair.
  hook_->key_down(VK_CODE_RSHIFT);  // the real pair still works
  EXPECT_TRUE(manager->is_active());
  finish(*manager);
  EXPECT_EQ(activations_.load(), 1);
}

TEST_F(HotkeyManagerTest, CombinationsActivateFromTheirKeysOrASuperset) {
  struct Case {
    const char* mode;
    std::vector<std::uint32_t> keys;
    bool activates;
  };
  // In the combinations, ctrl and shift are met by the left, right or side-less code, whereas
  // shift+shift needs both sided codes. Extra keys do no harm: 65 in the last row does not stop
  // the activation.
  const Case cases[] = {
      {"ctrl+space", {VK_CODE_LCONTROL, VK_CODE_SPACE}, true},
      {"ctrl+space", {VK_CODE_LCONTROL, VK_CODE_LSHIFT, VK_CODE_SPACE}, true},
      {"ctrl+space", {VK_CODE_SPACE}, false},
      {"ctrl+shift+space", {VK_CODE_RCONTROL, VK_CODE_RSHIFT, VK_CODE_SPACE}, true},
      {"ctrl+shift+space", {VK_CODE_CONTROL, VK_CODE_SPACE}, false},
      {"win+shift", {VK_CODE_LWIN, VK_CODE_LSHIFT}, true},
      {"win+shift", {VK_CODE_RWIN, VK_CODE_RSHIFT}, true},
      {"win+shift", {VK_CODE_LWIN, VK_CODE_SHIFT}, true},
      {"win+ctrl", {VK_CODE_RWIN, VK_CODE_CONTROL}, true},
      {"win+ctrl", {VK_CODE_LSHIFT, VK_CODE_RSHIFT}, false},
      {"shift+shift", {VK_CODE_LWIN, VK_CODE_LSHIFT, 65, VK_CODE_RSHIFT}, true},
  };
  for (const auto& c : cases) {
    auto manager = make(c.mode);
    // Keys are never released here. The third case expects space alone to fail although earlier
    // cases left a control key down, so held keys must not pass from one manager to the next.
    for (auto key : c.keys) hook_->key_down(key);
    EXPECT_EQ(manager->is_active(), c.activates) << c.mode << " with " << c.keys.size() << " keys";
    // Frees the shared hook before the next case starts its own manager on it.
    manager->stop();
  }
}

TEST_F(HotkeyManagerTest, NamedEntryPointsApplyTheSideRule) {
  auto manager = make("win+shift");
  manager->press("win");
  manager->press("shift_r");
  EXPECT_TRUE(manager->is_active());
  manager->release("shift_r");
  EXPECT_FALSE(manager->is_active());

  manager->set_hotkey_mode("shift+shift");
  // Moves past the debounce, so that the refusal below is due to the side rule and not to timing.
  clock_.advance(1.0);
  manager->press("shift_l");
  // A side-less shift does not stand in for the right one, even through the named entry points.
  manager->press("shift");
  EXPECT_FALSE(manager->is_active());
  manager->press("shift_r");
  EXPECT_TRUE(manager->is_active());
  finish(*manager);
  EXPECT_EQ(activations_.load(), 2);
  EXPECT_EQ(deactivations_.load(), 1);
}

// Changing the mode drops the active state silently: whoever relies on on_deactivate gets none for
// the activation that was running. The second hook start shows the listener was restarted.
TEST_F(HotkeyManagerTest, ModeChangeWhileHeldClearsWithoutDeactivationAndRestartsListener) {
  auto manager = make();
  hook_->press_shift_shift();
  ASSERT_TRUE(manager->is_active());
  manager->set_hotkey_mode("ctrl+space");
  EXPECT_FALSE(manager->is_active());
  EXPECT_EQ(manager->display_name(), "Ctrl+Space");
  EXPECT_EQ(hook_->start_count(), 2);
  EXPECT_TRUE(manager->is_running());

  hook_->release_shift_shift();  // releases of the old keys do nothing now
  clock_.advance(1.0);
  hook_->key_down(VK_CODE_LCONTROL);
  hook_->key_down(VK_CODE_SPACE);
  EXPECT_TRUE(manager->is_active());
  finish(*manager);
  EXPECT_EQ(activations_.load(), 2);
  // Zero covers both activations: the first was cleared by the mode change, the second was still
  // held at stop().
  EXPECT_EQ(deactivations_.load(), 0);
}

TEST_F(HotkeyManagerTest, UnknownModesFallBackOrAreRefused) {
  auto manager = make("alt+f4");
  EXPECT_EQ(manager->hotkey_mode(), "shift+shift");
  EXPECT_EQ(manager->display_name(), "LShift+RShift");
  hook_->press_shift_shift();
  EXPECT_TRUE(manager->is_active());

  // Unlike the constructor, which falls back to the default, the setter ignores an unknown mode.
  // The current mode, the active state and the running listener all stay as they were.
  manager->set_hotkey_mode("ctrl+alt");
  EXPECT_EQ(manager->hotkey_mode(), "shift+shift");
  EXPECT_TRUE(manager->is_active());
  EXPECT_EQ(hook_->start_count(), 1);
  finish(*manager);
  EXPECT_EQ(activations_.load(), 1);
}

TEST_F(HotkeyManagerTest, StartStopAndFailedStart) {
  HotkeyManager manager([] {}, [] {}, "shift+shift", hook_, clock_);
  EXPECT_FALSE(manager.is_running());
  manager.start();
  // A second start while running must not start the hook again, hence the count of 1 below.
  manager.start();
  EXPECT_TRUE(manager.is_running());
  EXPECT_EQ(hook_->start_count(), 1);
  manager.stop();
  EXPECT_FALSE(manager.is_running());
  EXPECT_FALSE(hook_->key_down(VK_CODE_LSHIFT));  // nothing listens any more

  hook_->fail_next_starts("access denied");
  // A failed start does not throw; it shows only in is_running() and in the error kept by the
  // hook.
  manager.start();
  EXPECT_FALSE(manager.is_running());
  EXPECT_EQ(hook_->start_error(), "access denied");

  // With the default arguments there is no hook, so start() returns normally and the manager stays
  // stopped.
  HotkeyManager without_hook([] {}, [] {});
  without_hook.start();
  EXPECT_FALSE(without_hook.is_running());
}

TEST_F(HotkeyManagerTest, CallbacksRunOffTheHookThreadWithoutBlockingIt) {
  Event release_callback;
  std::atomic<bool> saw_active{false};
  std::thread::id callback_thread;
  // Declared before it is built because the callback refers to it, and last among the locals so
  // that it is destroyed, and its thread joined, before the variables the callbacks use.
  std::unique_ptr<HotkeyManager> manager;
  manager = std::make_unique<HotkeyManager>(
      [&] {
        // A plain variable is enough, since the test reads it only after stop() has joined the
        // dispatcher.
        callback_thread = std::this_thread::get_id();
        // The time limit lets the test fail rather than hang if the event is never set.
        release_callback.wait(10.0);
        saw_active = manager->is_active();  // reading state from a callback must not deadlock
      },
      [&] { deactivations_.fetch_add(1); }, "shift+shift", hook_, clock_);
  manager->start();
  hook_->press_shift_shift();
  hook_->release_shift_shift();  // handled while on_activate is still blocked
  EXPECT_FALSE(manager->is_active());
  release_callback.set();
  manager->stop();
  EXPECT_NE(callback_thread, std::this_thread::get_id());
  // A default id would mean the callback never ran, which the check above could not tell apart.
  EXPECT_NE(callback_thread, std::thread::id{});
  // The keys were released before the callback looked, so is_active() follows the keys and not the
  // progress of the callbacks.
  EXPECT_FALSE(saw_active.load());
  EXPECT_EQ(deactivations_.load(), 1);
}

// 'A'/'a' mark the start and end of on_activate, 'D'/'d' those of on_deactivate: a
// deactivation that overtook or overlapped its activation shows up in the trace.
TEST_F(HotkeyManagerTest, SlowActivationIsNeverOvertakenByItsDeactivation) {
  CallbackTrace trace;
  HotkeyManager manager(
      [&] {
        trace.add('A');
        std::this_thread::sleep_for(30ms);  // e.g. opening the microphone
        trace.add('a');
      },
      [&] {
        trace.add('D');
        trace.add('d');
      },
      "shift+shift", hook_, clock_);
  manager.start();
  // A 20 ms tap: both keys are up again while on_activate is still working.
  hook_->press_shift_shift();
  // Shorter than the 30 ms callback, so the release normally arrives while on_activate is still
  // asleep.
  std::this_thread::sleep_for(20ms);
  hook_->release_shift_shift();
  // A burst of taps, each past the debounce, faster than the callbacks can keep up.
  for (int i = 0; i < 10; ++i) {
    clock_.advance(0.1);
    hook_->press_shift_shift();
    hook_->release_shift_shift();
  }
  manager.stop();
  // One slow tap and ten quick ones give 11 full groups: no pair is dropped, merged or reordered.
  // An overlap would read something like "ADda".
  EXPECT_EQ(trace.text(), repeated("AaDd", 11));
  // All on one thread, which is not the one that delivered the keys.
  const auto threads = trace.threads();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST_F(HotkeyManagerTest, StopDeliversTheCallbacksStillPendingBeforeItReturns) {
  Event release_activation;
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> deactivated_before_stop_returned{false};
  HotkeyManager manager(
      [&] {
        release_activation.wait(10.0);
        activations_.fetch_add(1);
      },
      [&] {
        // Sampled inside the callback, because after the join the test could no longer tell which
        // came first.
        deactivated_before_stop_returned = !stop_returned.load();
        deactivations_.fetch_add(1);
      },
      "shift+shift", hook_, clock_);
  manager.start();
  hook_->press_shift_shift();
  hook_->release_shift_shift();  // on_deactivate now waits behind the blocked on_activate

  std::thread stopper([&] {
    manager.stop();
    stop_returned = true;
  });
  // The hook going down proves that stop() has begun, while the blocked on_activate keeps it from
  // returning. Without this wait the next check could pass before stop() had even been called.
  ASSERT_TRUE(eventually([&] { return !hook_->is_alive(); }));  // stop() is under way
  EXPECT_FALSE(stop_returned.load());
  release_activation.set();
  stopper.join();

  EXPECT_EQ(activations_.load(), 1);
  EXPECT_EQ(deactivations_.load(), 1);
  EXPECT_TRUE(deactivated_before_stop_returned.load());
  EXPECT_FALSE(hook_->key_down(VK_CODE_LSHIFT));  // nothing listens any more
}

TEST_F(HotkeyManagerTest, StopFromInsideACallbackReturnsAndTheQueueStillDrains) {
  CallbackTrace trace;
  Event release_activation;
  std::atomic<bool> stop_returned{false};
  std::unique_ptr<HotkeyManager> manager;
  manager = std::make_unique<HotkeyManager>(
      [&] {
        trace.add('A');
        // Only the first activation stops the manager. The second may run during manager.reset(),
        // which empties the pointer before destroying the object, so it must not use it.
        if (activations_.fetch_add(1) == 0) {
          // Holds the callback until the release has been queued, so that stop() is called with a
          // deactivation still pending.
          release_activation.wait(10.0);
          manager->stop();  // on the dispatcher itself: must neither join itself nor hang
          stop_returned = true;
        }
      },
      [&] { trace.add('D'); }, "shift+shift", hook_, clock_);
  manager->start();
  hook_->press_shift_shift();
  hook_->release_shift_shift();
  release_activation.set();
  ASSERT_TRUE(eventually([&] { return stop_returned.load(); }));
  EXPECT_FALSE(manager->is_running());

  // Listening again works whether or not that dispatcher has ended yet.
  manager->start();
  // The restarted manager still needs the debounce to pass before the next press counts.
  clock_.advance(0.1);
  hook_->press_shift_shift();
  hook_->release_shift_shift();
  manager.reset();  // the destructor delivers the rest and joins
  // The first D was pending when stop() ran inside the callback and is still delivered, ahead of
  // the second round's pair.
  EXPECT_EQ(trace.text(), "ADAD");
}

TEST_F(HotkeyManagerTest, ThrowingCallbackIsLoggedAndLaterCallbacksStillRun) {
  test::LogCapture logs("hotkey");
  CallbackTrace trace;
  HotkeyManager manager(
      [&] {
        trace.add('A');
        // The counter gives 0, 1 and 2, so the throws are a runtime_error, an int and a
        // runtime_error. This covers both the standard exceptions, logged with their text, and
        // anything else.
        if (activations_.fetch_add(1) % 2 == 0) throw std::runtime_error("boom");
        throw 42;
      },
      [&] { trace.add('D'); }, "shift+shift", hook_, clock_);
  manager.start();
  for (int i = 0; i < 3; ++i) {
    hook_->press_shift_shift();
    hook_->release_shift_shift();
    clock_.advance(0.1);
  }
  manager.stop();
  // Each D follows an activation that threw, so an exception neither ends the dispatcher thread
  // nor discards what is queued behind it.
  EXPECT_EQ(trace.text(), "ADADAD");
  EXPECT_TRUE(logs.contains("error|HotkeyActivate callback failed: boom"));
  EXPECT_TRUE(logs.contains("error|HotkeyActivate callback failed with an unknown error"));
}

}  // namespace
}  // namespace delvanook
