/*
 * Tests the path of a key from the macOS event tap to the hotkey handler. The translator turns raw
 * type, key code and flags into at most one press or release, and remembers which keys are down so
 * that repeats vanish. The listener is run over a fake tap: send queues an event, run_loop takes
 * it out on the listener's thread, and the translated result reaches the handler given to start.
 * Since the test reads from its own thread, what the handler records is guarded by a mutex and
 * awaited on a condition variable.
 */
#include "platform/mac/mac_hotkey_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <tuple>

namespace delvanook {
namespace {

using Type = MacKeyEventType;

// "press shift_l" and the like, as the hotkey manager would name the keys.
std::string describe(const RawKeyEvent& e) {
  // Stays "?" for a key not listed here, so an unexpected event shows up as a mismatch. Both
  // Control keys give "ctrl" and both Command keys "win", while the Shift keys keep their side.
  const char* name = "?";
  switch (e.key) {
    case KeyIdentity::SHIFT_L: name = "shift_l"; break;
    case KeyIdentity::SHIFT_R: name = "shift_r"; break;
    case KeyIdentity::CTRL_L:
    case KeyIdentity::CTRL_R: name = "ctrl"; break;
    case KeyIdentity::CMD_L:
    case KeyIdentity::CMD_R: name = "win"; break;
    case KeyIdentity::SPACE: name = "space"; break;
    default: break;
  }
  return std::string(e.down ? "press " : "release ") + name;
}

TEST(MacKeyTranslatorTest, OnePressAndOneReleasePerPhysicalKey) {
  struct Step {
    Type type;
    std::uint16_t code;
    std::uint64_t flags;
    const char* expected;  // nullptr: nothing reported
  };
  // Device bits: left Shift 0x2, right Shift 0x4, left Control 0x1, right Control 0x2000,
  // left Command 0x8, right Command 0x10, Option 0x20/0x40. 0x20000 is the side-less Shift bit.
  const Step steps[] = {
      {Type::FLAGS_CHANGED, 56, 0x20002, "press shift_l"},
      {Type::FLAGS_CHANGED, 56, 0x20002, nullptr},  // repeated without a change
      {Type::FLAGS_CHANGED, 60, 0x20006, "press shift_r"},
      {Type::FLAGS_CHANGED, 56, 0x20004, "release shift_l"},
      {Type::FLAGS_CHANGED, 60, 0x0, "release shift_r"},
      {Type::FLAGS_CHANGED, 60, 0x0, nullptr},
      {Type::FLAGS_CHANGED, 59, 0x40001, "press ctrl"},
      {Type::FLAGS_CHANGED, 62, 0x42001, "press ctrl"},
      {Type::FLAGS_CHANGED, 62, 0x40001, "release ctrl"},
      {Type::FLAGS_CHANGED, 59, 0x0, "release ctrl"},
      {Type::FLAGS_CHANGED, 55, 0x100008, "press win"},
      {Type::FLAGS_CHANGED, 54, 0x100018, "press win"},
      {Type::FLAGS_CHANGED, 58, 0x100038, nullptr},  // Option keys are not reported
      {Type::FLAGS_CHANGED, 61, 0x100078, nullptr},
      {Type::KEY_DOWN, 49, 0, "press space"},
      {Type::KEY_DOWN, 49, 0, nullptr},  // auto-repeat
      {Type::KEY_DOWN, 49, 0, nullptr},
      {Type::KEY_UP, 49, 0, "release space"},
      {Type::KEY_UP, 49, 0, nullptr},
      {Type::KEY_DOWN, 0, 0, nullptr},  // the letter A
      {Type::KEY_DOWN, 36, 0, nullptr},  // Return
      {Type::KEY_DOWN, 56, 0x2, nullptr},  // a modifier's key event is not how it is reported
  };
  // One translator serves the whole table, because each step depends on the keys left down by
  // those before it. For example, 0x20004 for code 56 releases left Shift: its bit 0x2 is gone,
  // although 0x20000 is still set by the right one.
  MacKeyTranslator translator;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    const auto event = translator.translate(step.type, step.code, step.flags);
    if (!step.expected) {
      // The streamed text is evaluated only when the expectation fails, that is, when event holds
      // a value to describe.
      EXPECT_FALSE(event.has_value()) << describe(*event);
    } else {
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(describe(*event), step.expected);
    }
  }
  // A fresh translator, so left Shift is not yet down. The device bit 0x2 is enough for a press
  // without the side-less bit.
  const auto shift = MacKeyTranslator().translate(Type::FLAGS_CHANGED, 56, 0x2);
  EXPECT_EQ(shift->vk, 160u);  // what the other platforms' hooks report for left Shift
}

// A tap whose run loop delivers queued events on the listener's thread.
class FakeTap : public MacEventTapApi {
 public:
  bool preflight_listen_event_access() override { return listen; }
  void request_listen_event_access() override { ++listen_requests; }
  bool install(Handler h) override {
    // Refuses before the handler is stored, as when the permission is missing.
    if (!tap_available) return false;
    handler = std::move(h);
    return true;
  }
  void run_loop() override {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stop_requested || !queue.empty(); });
      // A stop wins over events still queued; they stay in the queue unhandled.
      if (stop_requested) break;
      auto [type, code, flags] = queue.front();
      queue.pop_front();
      // The handler runs unlocked, so that send and stop_run_loop can take the mutex meanwhile,
      // even from within the handler.
      lock.unlock();
      handler(type, code, flags);
      lock.lock();
    }
    // Cleared only on the way out, not on entry: a stop that comes before the loop has begun still
    // ends it, and the tap can run again afterwards.
    stop_requested = false;
  }
  void stop_run_loop() override {
    std::lock_guard lock(mutex);
    stop_requested = true;
    cv.notify_all();
  }
  void uninstall() override { ++uninstalls; }
  void send(Type type, std::uint16_t code, std::uint64_t flags) {
    std::lock_guard lock(mutex);
    queue.emplace_back(type, code, flags);
    cv.notify_all();
  }

  bool listen = true;
  int listen_requests = 0;
  bool tap_available = true;
  int uninstalls = 0;
  Handler handler;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::tuple<Type, std::uint16_t, std::uint64_t>> queue;
  bool stop_requested = false;
};

TEST(MacHotkeyListenerTest, DeliversKeysFromItsThreadAndStopsCleanly) {
  auto tap = std::make_shared<FakeTap>();
  // Without listen access the listener asks for it once and still starts.
  tap->listen = false;
  MacHotkeyListener listener(tap);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::thread::id handler_thread;
  ASSERT_TRUE(listener.start([&](const RawKeyEvent& e) {
    std::lock_guard lock(mutex);
    handler_thread = std::this_thread::get_id();
    seen.push_back(describe(e));
    cv.notify_all();
    // Thrown after the event is recorded. The release of right Shift sent after it must still
    // arrive, so the exception may not end the listener's thread.
    if (e.key == KeyIdentity::SPACE && !e.down) throw std::runtime_error("a handler that throws");
  }));
  EXPECT_TRUE(listener.is_alive());
  EXPECT_EQ(listener.start_error(), std::nullopt);
  EXPECT_EQ(tap->listen_requests, 1);
  // If this empty handler took over, seen would stay empty and the wait for five events would run
  // out.
  EXPECT_TRUE(listener.start([](const RawKeyEvent&) {}));  // already running: the first handler stays

  tap->send(Type::FLAGS_CHANGED, 56, 0x2);
  tap->send(Type::FLAGS_CHANGED, 60, 0x6);
  tap->send(Type::KEY_DOWN, 49, 0x6);
  tap->send(Type::KEY_UP, 49, 0x6);
  tap->send(Type::FLAGS_CHANGED, 60, 0x2);
  {
    std::unique_lock lock(mutex);
    // The ten seconds only bound a failing run; the wait ends as soon as the fifth event is
    // recorded.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 5; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"press shift_l", "press shift_r", "press space", "release space",
                                              "release shift_r"}));
    EXPECT_NE(handler_thread, std::this_thread::get_id());
  }
  listener.stop();
  EXPECT_FALSE(listener.is_alive());
  EXPECT_EQ(tap->uninstalls, 1);
  listener.stop();  // idempotent
}

TEST(MacHotkeyListenerTest, WithoutTheTapStartFailsWithTheReason) {
  auto tap = std::make_shared<FakeTap>();
  tap->tap_available = false;
  MacHotkeyListener listener(tap);
  EXPECT_FALSE(listener.start([](const RawKeyEvent&) {}));
  EXPECT_FALSE(listener.is_alive());
  // The reason stays readable after the failed start and is cleared by the next one that succeeds,
  // on the same listener.
  EXPECT_EQ(listener.start_error(),
            "CGEventTapCreate returned NULL — Accessibility permission missing. Grant in System Settings.");
  // Once the permission is there, a new start works.
  tap->tap_available = true;
  EXPECT_TRUE(listener.start([](const RawKeyEvent&) {}));
  EXPECT_EQ(listener.start_error(), std::nullopt);
  listener.stop();
}

}  // namespace
}  // namespace delvanook
