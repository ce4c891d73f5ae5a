// The X11 hook and paste against a real X server (Xvfb): keys sent through XTest, the
// clipboard read and written by other programs (xclip), a window of our own to paste into.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/hotkey/hotkey_manager.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_keyboard_hook.h"
#include "platform/linux/x11_text_inserter.h"
#include "platform/platform_factory.h"
#include "ports/registry.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::eventually;
using test::run_output;
using test::shell_quoted;

// One Xvfb for the whole suite. Xvfb is part of the build machine's packages, so its absence
// is a failure, not a reason to skip.
class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    xvfb_ = new Child();
    const std::string number = test::start_xvfb(*xvfb_, dir_->path() / "xvfb.log");
    if (!number.empty()) display_ = ":" + number;
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(display_.empty()) << "Xvfb could not be started: " << test::read_text(dir_->path() / "xvfb.log");
    keys_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(keys_, nullptr);
  }
  void TearDown() override {
    if (keys_) XCloseDisplay(keys_);
  }

  // Presses (true) or releases (false) the key of `keysym` as a keyboard would.
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(keys_, XKeysymToKeycode(keys_, keysym), down ? True : False, CurrentTime);
    XSync(keys_, False);
  }
  std::string x() const { return "DISPLAY=" + display_ + " "; }
  std::string clipboard_text() { return run_output(x() + "xclip -o -selection clipboard 2>/dev/null"); }

  static inline test::TempDir* dir_ = nullptr;
  static inline Child* xvfb_ = nullptr;
  static inline std::string display_;
  Display* keys_ = nullptr;
};

// Passes the events on to the manager and remembers them, so a test knows when the X server
// has delivered everything it sent.
class RecordingHook final : public KeyboardHook {
 public:
  explicit RecordingHook(std::shared_ptr<KeyboardHook> inner) : inner_(std::move(inner)) {}
  bool start(EventHandler on_event) override {
    return inner_->start([this, on_event](const RawKeyEvent& e) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        cv_.notify_all();
      }
      on_event(e);
    });
  }
  void stop() override { inner_->stop(); }
  bool is_alive() const override { return inner_->is_alive(); }
  std::optional<std::string> start_error() const override { return inner_->start_error(); }
  std::string backend_label() const override { return inner_->backend_label(); }

  bool wait_for_release_of(KeyIdentity key) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& e : events_)
        if (e.key == key && !e.down) return true;
      return false;
    });
  }

 private:
  std::shared_ptr<KeyboardHook> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RawKeyEvent> events_;
};

TEST_F(X11Desktop, HotkeySeesKeySequencesSentThroughXTest) {
  struct Step {
    KeySym keysym;
    bool down;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::string> signals;
  };
  const Case cases[] = {
      {"both Shifts held and released",
       {{XK_Shift_L, true}, {XK_Shift_R, true}, {XK_Shift_R, false}, {XK_Shift_L, false}},
       {"on", "off"}},
      {"one Shift", {{XK_Shift_L, true}, {XK_Shift_L, false}}, {}},
      {"a quick tap of both",
       {{XK_Shift_R, true}, {XK_Shift_L, true}, {XK_Shift_L, false}, {XK_Shift_R, false}},
       {"on", "off"}},
      {"Shift while typing a capital letter",
       {{XK_Shift_L, true}, {XK_a, true}, {XK_a, false}, {XK_Shift_L, false}},
       {}},
      {"a capital, then the other Shift joins",
       {{XK_Shift_L, true}, {XK_a, true}, {XK_a, false}, {XK_Shift_R, true}, {XK_Shift_R, false}, {XK_Shift_L, false}},
       {"on", "off"}},
      {"held with auto-repeat",
       {{XK_Shift_L, true}, {XK_Shift_R, true}, {XK_Shift_R, true}, {XK_Shift_R, true}, {XK_Shift_L, false},
        {XK_Shift_R, false}},
       {"on", "off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::mutex mutex;
    std::vector<std::string> signals;
    auto hook = std::make_shared<RecordingHook>(
        std::make_shared<X11KeyboardHook>([this] { return make_xlib_key_input(display_); }));
    HotkeyManager manager(
        [&] {
          std::lock_guard lock(mutex);
          signals.push_back("on");
        },
        [&] {
          std::lock_guard lock(mutex);
          signals.push_back("off");
        },
        "shift+shift", hook);
    manager.start();
    ASSERT_TRUE(manager.is_running()) << hook->start_error().value_or("");
    for (const Step& step : c.steps) key(step.keysym, step.down);
    // Right Control means nothing in this mode; once its release is seen, so is everything before.
    key(XK_Control_R, true);
    key(XK_Control_R, false);
    ASSERT_TRUE(hook->wait_for_release_of(KeyIdentity::CTRL_R));
    manager.stop();  // delivers the callbacks still queued
    EXPECT_EQ(signals, c.signals);
  }
}

TEST_F(X11Desktop, TheHookGrabsNothing) {
  X11KeyboardHook hook([this] { return make_xlib_key_input(display_); });
  ASSERT_TRUE(hook.start([](const RawKeyEvent&) {})) << hook.start_error().value_or("");
  // Another program can still take the keyboard, which a grabbing hook would prevent.
  EXPECT_EQ(XGrabKeyboard(keys_, DefaultRootWindow(keys_), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XUngrabKeyboard(keys_, CurrentTime);
  XSync(keys_, False);
  hook.stop();
}

TEST_F(X11Desktop, ClipboardIsServedAndTheEarlierContentRestoredByTheRules) {
  const fs::path png = dir_->path() / "red.png";
  ASSERT_EQ(std::system(("convert -size 8x8 xc:red " + shell_quoted(png.string())).c_str()), 0);
  struct Case {
    const char* label;
    // Puts the earlier content on the clipboard (empty: nothing).
    std::string offer;
    ClipboardKind kind_before;
    // What the clipboard holds once the restore has run.
    std::string after;
  };
  const Case cases[] = {
      {"text", "printf 'copied before' | " + x() + "xclip -selection clipboard -i", ClipboardKind::TEXT,
       "copied before"},
      {"an image", x() + "xclip -selection clipboard -t image/png -i " + shell_quoted(png.string()),
       ClipboardKind::NON_TEXT, "dictated: ü текст"},
      {"nothing", "", ClipboardKind::EMPTY, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with nobody owning the clipboard: the previous case's owner (our
    // connection) went away with its API object.
    ASSERT_TRUE(eventually(5s, [&] { return clipboard_text().empty(); }));
    if (!c.offer.empty()) ASSERT_EQ(std::system(c.offer.c_str()), 0);
    auto api = make_xlib_input_api(display_);
    ASSERT_TRUE(eventually(5s, [&] { return api->read_clipboard().kind == c.kind_before; }));
    auto runner = std::make_unique<ManualDeferredRunner>();
    ManualDeferredRunner* restore = runner.get();
    X11TextInserter inserter(api, true, system_clock(), std::move(runner));
    ASSERT_TRUE(inserter.insert("dictated: ü текст"));
    // Another program reads the dictated text from our selection owner.
    EXPECT_EQ(clipboard_text(), "dictated: ü текст");
    EXPECT_EQ(run_output(x() + "xclip -o -selection clipboard -t TARGETS"),
              "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\ntext/plain\nTEXT\nSTRING\n");
    EXPECT_EQ(restore->pending(), c.kind_before != ClipboardKind::NON_TEXT);
    restore->fire();
    EXPECT_EQ(clipboard_text(), c.after);
  }
}

TEST_F(X11Desktop, LargeTextIsReadInPiecesAndRefusedBeyondTheLimit) {
  // xclip hands over text above about 1 MB in pieces (INCR).
  std::string large;
  for (int i = 0; large.size() < 1500000; ++i) large += "line " + std::to_string(i) + "\n";
  const fs::path file = dir_->path() / "large.txt";
  test::write_text(file, large);
  ASSERT_EQ(std::system((x() + "xclip -selection clipboard -i " + shell_quoted(file.string())).c_str()), 0);
  auto api = make_xlib_input_api(display_);
  ClipboardContent read;
  ASSERT_TRUE(eventually(5s, [&] {
    read = api->read_clipboard();
    return read.kind == ClipboardKind::TEXT;
  }));
  EXPECT_EQ(read.text.size(), large.size());
  EXPECT_EQ(read.text, large);
  EXPECT_THROW(api->write_clipboard_text(std::string(X11_CLIPBOARD_MAX_BYTES + 1, 'y')), std::runtime_error);
  api->write_clipboard_text(large);
  EXPECT_EQ(clipboard_text(), large);
}

TEST_F(X11Desktop, PastesIntoTheFocusedWindowAndKnowsATerminalByItsClass) {
  const fs::path out = dir_->path() / "pasted.txt";
  Child target({DELVANOOK_PASTE_TARGET, out.string()}, {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}},
               dir_->path() / "target.log");
  ASSERT_TRUE(eventually(20s, [&] { return fs::exists(out); })) << test::read_text(dir_->path() / "target.log");
  auto api = make_xlib_input_api(display_);
  // Qt also makes an unmapped leader window with the same title: focus the visible one, and
  // try again while a loaded machine is still mapping it.
  std::optional<X11WindowClass> focused;
  ASSERT_TRUE(eventually(20s, [&] {
    run_output(x() + "xdotool search --sync --onlyvisible --name 'DelvaNook paste target' windowfocus --sync 2>&1");
    focused = api->focused_window_class();
    return focused.has_value();
  }));
  EXPECT_FALSE(is_terminal_window(*focused)) << focused->instance << "/" << focused->class_name;

  X11TextInserter inserter(api, true, system_clock(), std::make_unique<ManualDeferredRunner>());
  ASSERT_TRUE(inserter.insert("Hello, wörld — привет"));
  EXPECT_TRUE(eventually(10s, [&] { return test::read_text(out) == "Hello, wörld — привет"; }))
      << "the field holds \"" << test::read_text(out) << "\"";

  // A window whose instance name is a terminal's is pasted into with Ctrl+Shift+V.
  Child terminal({"xmessage", "-name", "xterm", "-geometry", "+300+400", "a terminal"}, {{"DISPLAY", display_}},
                 dir_->path() / "xmessage.log");
  run_output(x() + "xdotool search --sync --classname xterm windowfocus --sync 2>&1");
  EXPECT_EQ(api->focused_window_class(), (X11WindowClass{"xterm", "Xmessage"}));
}

TEST_F(X11Desktop, WithADisplayTheLinuxPackIsDetectedAndBindsTheX11Inserter) {
  test::ScopedEnv display("DISPLAY", display_.c_str());
  detail::reset_registry_for_tests();
  EXPECT_EQ(detect_platform(), "linux");
  EXPECT_EQ(init_platform(), "linux");
  const auto adapters = installed_adapters();
  ASSERT_FALSE(adapters.empty());
  EXPECT_EQ(adapters[0], (std::pair<std::string, std::string>{"TextInserter", "X11TextInserter"}));
  // The ports without a Linux adapter yet keep the reference pack's.
  EXPECT_EQ(adapters[8], (std::pair<std::string, std::string>{"AppPaths", "TmpPaths"}));
  detail::reset_registry_for_tests();
}

}  // namespace
}  // namespace delvanook
