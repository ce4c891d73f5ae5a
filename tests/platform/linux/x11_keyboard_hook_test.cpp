// The X11 hook's logic over a stand-in connection: a pipe plays the X socket.
#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "infra/hotkey/hotkey_manager.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_keyboard_hook.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using namespace std::chrono_literals;

// Checks the two mappings a key goes through: from keysym to key event, and from event to the name
// used by the hotkey manager.
TEST(X11KeyMap, SidedModifiersAndSpaceAreReportedOthersDropped) {
  struct Case {
    unsigned long keysym;
    // Empty when the keysym yields no event at all.
    std::optional<KeyIdentity> key;
    std::uint32_t vk;
    // The name the hotkey manager gives it in mode "shift+shift" and in "win+shift".
    const char* shift_shift;
    // The mode decides whether sides matter: "shift+shift" has to tell the two Shifts apart, while
    // "win+shift" gives both the same name. Ctrl and Win lose their side in both modes.
    const char* win_shift;
  };
  const Case cases[] = {
      {XK_Shift_L, KeyIdentity::SHIFT_L, 160, "shift_l", "shift"},
      {XK_Shift_R, KeyIdentity::SHIFT_R, 161, "shift_r", "shift"},
      {XK_Control_L, KeyIdentity::CTRL_L, 162, "ctrl", "ctrl"},
      {XK_Control_R, KeyIdentity::CTRL_R, 163, "ctrl", "ctrl"},
      {XK_Super_L, KeyIdentity::CMD_L, 91, "win", "win"},
      {XK_Super_R, KeyIdentity::CMD_R, 92, "win", "win"},
      {XK_space, KeyIdentity::SPACE, 32, "space", "space"},
      {XK_A, std::nullopt, 0, nullptr, nullptr},
      {XK_Alt_L, std::nullopt, 0, nullptr, nullptr},
      {XK_Caps_Lock, std::nullopt, 0, nullptr, nullptr},
      {0UL, std::nullopt, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keysym);
    // A release must map to the same key as its press, or the key would seem to stay held.
    for (const bool down : {true, false}) {
      const auto event = raw_key_event_for_keysym(c.keysym, down);
      // Fatal on purpose: once both sides agree, an event that is present guarantees that *c.key
      // below has a value.
      ASSERT_EQ(event.has_value(), c.key.has_value());
      if (!event) continue;
      EXPECT_EQ(event->key, *c.key);
      EXPECT_EQ(event->vk, c.vk);
      EXPECT_EQ(event->down, down);
      EXPECT_EQ(normalize_key_event(*event, "shift+shift"), c.shift_shift);
      EXPECT_EQ(normalize_key_event(*event, "win+shift"), c.win_shift);
    }
  }
}

// Transitions queued by the test; a byte in the pipe makes the hook's poll wake up.
struct FakeX {
  // The test thread fills the queue while the hook's thread empties it.
  std::mutex mutex;
  // Entries are queued with keysym 0; FakeInput fills it in from keymap when they are read.
  std::deque<X11KeyTransition> queue;
  // Read end first, which the hook polls, then the write end used by the test; -1 means not open.
  int fds[2] = {-1, -1};
  bool fail_open = false;
  int opens = 0;
  int closes = 0;
  // keycode -> keysym, as a US layout has them.
  std::map<unsigned, unsigned long> keymap = {{50, XK_Shift_L}, {62, XK_Shift_R}, {38, XK_a}, {37, XK_Control_L}};

  // Needs an open connection, so call it only after the hook has started.
  void send(std::initializer_list<X11KeyTransition> transitions) {
    {
      std::lock_guard lock(mutex);
      queue.insert(queue.end(), transitions);
    }
    // Written after the queue is filled. The other way round, the hook could wake, find nothing
    // and go back to sleep with the transitions unread.
    const char byte = 1;
    ASSERT_EQ(::write(fds[1], &byte, 1), 1);
  }
  // With its write end closed, the pipe reports a hang-up to poll, as a socket does when the
  // server goes away.
  void hang_up() {
    ::close(fds[1]);
    // Keeps FakeInput::close() from closing the same descriptor twice.
    fds[1] = -1;
  }
};

// Holds nothing but a reference to FakeX, so the queue and the counters outlast the input object
// the hook owns, and the test can read them after a stop or a restart.
class FakeInput final : public X11KeyInput {
 public:
  explicit FakeInput(FakeX& x) : x_(x) {}
  void open() override {
    std::lock_guard lock(x_.mutex);
    // Counted before the possible throw, so failed attempts are included.
    ++x_.opens;
    if (x_.fail_open) throw std::runtime_error("cannot connect to the X display :42");
    // Non-blocking, so that the draining loop in read_transitions() ends when the pipe is empty
    // instead of hanging.
    ASSERT_EQ(::pipe2(x_.fds, O_NONBLOCK), 0);
  }
  int connection_fd() const override { return x_.fds[0]; }
  std::vector<X11KeyTransition> read_transitions() override {
    char buffer[64];
    // One wake-up may stand for several sends, so the pipe is emptied completely; bytes left
    // behind would wake the poll again for nothing.
    while (::read(x_.fds[0], buffer, sizeof buffer) > 0) {
    }
    std::lock_guard lock(x_.mutex);
    // Taken after the pipe is drained. A send in between leaves its byte behind, which costs at
    // most one empty wake-up; in the reverse order that byte could be swallowed and its
    // transitions left waiting.
    std::vector<X11KeyTransition> out(x_.queue.begin(), x_.queue.end());
    x_.queue.clear();
    for (auto& t : out) {
      const auto it = x_.keymap.find(t.keycode);
      // An unknown keycode gets keysym 0, which yields no event; 50 becomes XK_Shift_L and 38
      // becomes XK_a.
      t.keysym = it == x_.keymap.end() ? 0 : it->second;
    }
    return out;
  }
  void close() override {
    std::lock_guard lock(x_.mutex);
    // Nothing is open after a failed open or an earlier close, so closes counts only connections
    // really closed.
    if (x_.fds[0] < 0) return;
    ++x_.closes;
    ::close(x_.fds[0]);
    // After hang_up() only the read end is left to close.
    if (x_.fds[1] >= 0) ::close(x_.fds[1]);
    x_.fds[0] = x_.fds[1] = -1;
  }

 private:
  // FakeX must outlive the hook; the tests declare it first for this reason.
  FakeX& x_;
};

// Collects delivered events; waits for a count.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<RawKeyEvent> events;
  void add(const RawKeyEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    cv.notify_all();
  }
  // Waits for at least n events, so a surplus does not show here; tests that care compare the
  // exact count afterwards.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
};

TEST(X11KeyboardHookTest, DeliversModifierTransitionsInOrderOnItsOwnThread) {
  FakeX x;
  X11KeyboardHook hook([&x] { return std::make_unique<FakeInput>(x); });
  Received received;
  std::thread::id delivery_thread;
  ASSERT_TRUE(hook.start([&](const RawKeyEvent& e) {
    // Written on the hook's thread and read only after hook.stop().
    delivery_thread = std::this_thread::get_id();
    received.add(e);
  }));
  EXPECT_TRUE(hook.is_alive());
  EXPECT_EQ(hook.backend_label(), "XInput2");
  // Typing "A" with left Shift, then right Shift alone: the letter is never passed on.
  x.send({{50, 0, true}, {38, 0, true}, {38, 0, false}, {50, 0, false}});
  // A second batch, to check that order also holds between sends. Of the six transitions in both,
  // the two of the letter are dropped and four arrive.
  x.send({{62, 0, true}, {62, 0, false}});
  ASSERT_TRUE(received.wait_for(4));
  // Stopped before the events are read without the lock.
  hook.stop();
  EXPECT_FALSE(hook.is_alive());
  ASSERT_EQ(received.events.size(), 4u);
  const std::pair<KeyIdentity, bool> expected[] = {
      {KeyIdentity::SHIFT_L, true}, {KeyIdentity::SHIFT_L, false}, {KeyIdentity::SHIFT_R, true}, {KeyIdentity::SHIFT_R, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(received.events[i].key, expected[i].first) << i;
    EXPECT_EQ(received.events[i].down, expected[i].second) << i;
  }
  EXPECT_NE(delivery_thread, std::this_thread::get_id());
  EXPECT_EQ(x.closes, 1);
}

TEST(X11KeyboardHookTest, DrivesTheHotkeyManager) {
  FakeX x;
  auto hook = std::make_shared<X11KeyboardHook>([&x] { return std::make_unique<FakeInput>(x); });
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> signals;
  // Shared by both callbacks, which run outside the test thread and therefore take the lock.
  auto note = [&](const char* what) {
    std::lock_guard lock(mutex);
    signals.push_back(what);
    cv.notify_all();
  };
  HotkeyManager manager([&] { note("on"); }, [&] { note("off"); }, "shift+shift", hook);
  // Created before start(), which logs the line checked below; its ending is the hook's
  // backend_label().
  test::LogCapture log("hotkey");
  manager.start();
  EXPECT_TRUE(log.contains("info|Hotkey listener started (LShift+RShift) via XInput2"));
  // Four transitions must make just two signals, one "on" and one "off".
  x.send({{50, 0, true}, {62, 0, true}, {62, 0, false}, {50, 0, false}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return signals.size() >= 2; }));
  }
  manager.stop();
  EXPECT_EQ(signals, (std::vector<std::string>{"on", "off"}));
}

TEST(X11KeyboardHookTest, AThrowingHandlerDoesNotStopTheHook) {
  FakeX x;
  X11KeyboardHook hook([&x] { return std::make_unique<FakeInput>(x); });
  Received received;
  test::LogCapture log("hotkey");
  ASSERT_TRUE(hook.start([&](const RawKeyEvent& e) {
    // Recorded before the throw, so the failing event is counted too.
    received.add(e);
    // Only the press fails; the release that follows shows that the hook carried on.
    if (e.down) throw std::runtime_error("handler broke");
  }));
  x.send({{50, 0, true}, {50, 0, false}});
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_TRUE(hook.is_alive());
  hook.stop();
  EXPECT_TRUE(log.contains("error|keyboard hook: key handler failed: handler broke"));
}

TEST(X11KeyboardHookTest, StartFailureAndLostConnectionAreReported) {
  FakeX x;
  X11KeyboardHook hook([&x] { return std::make_unique<FakeInput>(x); });
  x.fail_open = true;
  // The exception from open() must not escape: start() turns it into false and keeps its text for
  // start_error().
  EXPECT_FALSE(hook.start([](const RawKeyEvent&) {}));
  EXPECT_FALSE(hook.is_alive());
  EXPECT_EQ(hook.start_error(), "cannot connect to the X display :42");
  hook.stop();  // nothing to stop

  x.fail_open = false;
  test::LogCapture log("hotkey");
  ASSERT_TRUE(hook.start([](const RawKeyEvent&) {}));
  // A successful start clears the error of the failed one.
  EXPECT_EQ(hook.start_error(), std::nullopt);
  EXPECT_TRUE(hook.start([](const RawKeyEvent&) {}));  // already running: kept
  // One failed attempt and one that worked; the start on a running hook opened nothing.
  EXPECT_EQ(x.opens, 2);
  x.hang_up();
  // The hook's own thread notices the hang-up, so this polls for up to about 5 s.
  for (int i = 0; i < 500 && hook.is_alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(hook.is_alive());
  EXPECT_TRUE(log.contains("error|keyboard hook stopped listening: the X connection was closed"));
  // A new start connects again.
  ASSERT_TRUE(hook.start([](const RawKeyEvent&) {}));
  EXPECT_TRUE(hook.is_alive());
  EXPECT_EQ(x.opens, 3);
  hook.stop();
}

TEST(X11DisplayTest, WaylandWithoutX11IsExplainedAndUnreachableDisplaysSayWhy) {
  struct Case {
    const char* display;
    const char* wayland;
    bool note;
  };
  // The note is due only when WAYLAND_DISPLAY has a value and DISPLAY is unset or empty. With ":0"
  // beside "wayland-0" there is an X server to try, so none is given.
  const Case cases[] = {
      {nullptr, "wayland-0", true}, {"", "wayland-0", true}, {":0", "wayland-0", false}, {nullptr, nullptr, false}, {":0", "", false}};
  for (const auto& c : cases) {
    test::ScopedEnv display("DISPLAY", c.display);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    const auto note = wayland_without_x11_note();
    // Streaming a null char pointer is undefined, hence the "unset" texts.
    EXPECT_EQ(note.has_value(), c.note) << (c.display ? c.display : "unset") << "/" << (c.wayland ? c.wayland : "unset");
    if (note) {
      EXPECT_NE(note->find("global hotkeys need an X11 (or XWayland) session"), std::string::npos);
      EXPECT_NE(note->find("the file queue and the tray still work"), std::string::npos);
    }
  }
  test::ScopedEnv no_display("DISPLAY", nullptr);
  // Without an argument the probe goes by DISPLAY, so its absence is reported as the reason.
  EXPECT_FALSE(probe_x11_display().reachable);
  EXPECT_EQ(probe_x11_display().reason, "DISPLAY is not set");
  // Display 29999 is not served: the connection fails and the name is in the reason.
  const auto unreachable = probe_x11_display(":29999");
  EXPECT_FALSE(unreachable.reachable);
  EXPECT_EQ(unreachable.reason, "cannot connect to the X display DISPLAY=:29999");
}

}  // namespace
}  // namespace delvanook
