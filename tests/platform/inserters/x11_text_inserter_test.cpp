/*
 * Runs X11TextInserter against a recording API and a manual clock. The focused window's class
 * decides between Ctrl+V and Ctrl+Shift+V, Shift keys still held are waited for and then released,
 * and a failed key must not leave a paste modifier down. Focus, held keys and failures are set on
 * the API before the insert, because the insert reads them while it runs. The old clipboard text
 * comes back only when a test fires the deferred runner.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_text_inserter.h"
#include "recording_input_api.h"
#include "support/log_capture.h"

namespace delvanook {
namespace {

using test::RecordedCall;
using test::RecordingX11Api;

// One inserter over a recording API and a manual clock that starts at 0.
struct Rig {
  Rig() {
    auto owned = std::make_unique<ManualDeferredRunner>();
    // A borrowed pointer: the inserter owns the runner after the move, and both live as long as
    // the Rig.
    runner = owned.get();
    inserter = std::make_unique<X11TextInserter>(api, true, clock, std::move(owned));
    api->set_clipboard({ClipboardKind::TEXT, "before"});
  }
  // Must stay above api, whose initializer already uses the clock.
  ManualClock clock;
  std::shared_ptr<RecordingX11Api> api = std::make_shared<RecordingX11Api>(clock);
  ManualDeferredRunner* runner = nullptr;
  std::unique_ptr<X11TextInserter> inserter;
};

void expect_calls(const RecordingX11Api& api, const std::vector<RecordedCall>& expected, const std::string& label) {
  const auto calls = api.calls();
  // The assertion leaves only this helper, not the calling test, and keeps the loop from indexing
  // past a shorter expected list.
  ASSERT_EQ(calls.size(), expected.size()) << label;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, expected[i].what) << label << " #" << i;
    EXPECT_NEAR(calls[i].at, expected[i].at, 1e-9) << label << " " << calls[i].what;
  }
}

TEST(X11TextInserterTest, PastesWithCtrlVOrCtrlShiftVInATerminal) {
  const std::vector<RecordedCall> ctrl_v = {
      {"write:привет", 0.0},
      {"key:Control_L:down", 0.15},
      {"key:v:down", 0.16},
      {"key:v:up", 0.17},
      {"key:Control_L:up", 0.18},
  };
  // Shift is pressed after Control and lifted before it, at the same clock times, so the terminal
  // sequence takes no longer than the plain one.
  const std::vector<RecordedCall> ctrl_shift_v = {
      {"write:привет", 0.0},       {"key:Control_L:down", 0.15}, {"key:Shift_L:down", 0.15},
      {"key:v:down", 0.16},        {"key:v:up", 0.17},           {"key:Shift_L:up", 0.18},
      {"key:Control_L:up", 0.18},
  };
  struct Case {
    const char* label;
    std::optional<X11WindowClass> focused;
    const std::vector<RecordedCall>* expected;
  };
  // A missing window class falls back to Ctrl+V. The last row rules out a plain substring match,
  // which would send Ctrl+Shift+V to an ordinary program.
  const Case cases[] = {
      {"editor", X11WindowClass{"gedit", "Gedit"}, &ctrl_v},
      {"no focused window", std::nullopt, &ctrl_v},
      {"xterm by class", X11WindowClass{"xterm", "XTerm"}, &ctrl_shift_v},
      {"urxvt by instance", X11WindowClass{"urxvt", "URxvt"}, &ctrl_shift_v},
      {"gnome terminal", X11WindowClass{"gnome-terminal-server", "Gnome-terminal"}, &ctrl_shift_v},
      {"a name that only contains a terminal's", X11WindowClass{"stellarium", "Stellarium"}, &ctrl_v},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.api->focused = c.focused;
    ASSERT_TRUE(rig.inserter->insert("привет")) << c.label;
    expect_calls(*rig.api, *c.expected, c.label);
    EXPECT_EQ(rig.runner->last_delay(), 0.3) << c.label;
    ASSERT_TRUE(rig.runner->fire()) << c.label;
    EXPECT_EQ(rig.api->clipboard(), (ClipboardContent{ClipboardKind::TEXT, "before"})) << c.label;
  }
}

TEST(X11TextInserterTest, WaitsForTheHotkeysKeysAndReleasesThoseStillHeld) {
  struct Case {
    const char* label;
    // With nothing held, Control goes down at 0.15. Three polls move it to 0.21, so each costs
    // 0.02. If the keys stay down, the wait ends at 0.10 + 0.50 = 0.60, both Shifts are released,
    // and Control follows 0.05 later at 0.65.
    int lift_after_polls;  // negative: the keys stay down
    std::vector<RecordedCall> expected;
  };
  const std::vector<X11Key> both_shifts = {X11Key::SHIFT_L, X11Key::SHIFT_R};
  const Case cases[] = {
      {"lifted while waiting",
       3,
       {{"write:x", 0.0},
        {"key:Control_L:down", 0.21},
        {"key:v:down", 0.22},
        {"key:v:up", 0.23},
        {"key:Control_L:up", 0.24}}},
      {"still held after half a second",
       -1,
       {{"write:x", 0.0},
        {"key:Shift_L:up", 0.6},
        {"key:Shift_R:up", 0.6},
        {"key:Control_L:down", 0.65},
        {"key:v:down", 0.66},
        {"key:v:up", 0.67},
        {"key:Control_L:up", 0.68}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.api->hold(both_shifts, c.lift_after_polls);
    ASSERT_TRUE(rig.inserter->insert("x")) << c.label;
    expect_calls(*rig.api, c.expected, c.label);
  }
}

TEST(X11TextInserterTest, EmptyTextTouchesNothing) {
  Rig rig;
  EXPECT_FALSE(rig.inserter->insert(""));
  EXPECT_TRUE(rig.api->calls().empty());
  EXPECT_FALSE(rig.runner->pending());
  EXPECT_EQ(rig.api->clipboard().text, "before");
}

TEST(X11TextInserterTest, AFailureReleasesThePasteModifiersAndArmsNoRestore) {
  struct Case {
    const char* label;
    bool terminal;
    bool fail_write;
    // Zero-based index of the one key event that fails. Later events work again, which is what
    // lets the release of the modifiers be recorded.
    int fail_key_at;
    std::vector<std::string> expected;
  };
  // Only modifiers that went down are released, the last pressed first. When Control itself fails
  // nothing is down, so no key event is expected, and v gets no key-up because its key-down
  // failed.
  const Case cases[] = {
      {"clipboard write", false, true, -1, {}},
      {"control down", false, false, 0, {}},
      {"v down", false, false, 1, {"key:Control_L:down", "key:Control_L:up"}},
      {"v down in a terminal",
       true,
       false,
       2,
       {"key:Control_L:down", "key:Shift_L:down", "key:Shift_L:up", "key:Control_L:up"}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto api = std::make_shared<RecordingX11Api>(clock);
    api->set_clipboard({ClipboardKind::TEXT, "before"});
    api->fail_write = c.fail_write;
    api->fail_key_at = c.fail_key_at;
    if (c.terminal) api->focused = X11WindowClass{"kitty", "kitty"};
    auto runner = std::make_unique<ManualDeferredRunner>();
    auto* runner_ptr = runner.get();
    X11TextInserter inserter(api, true, clock, std::move(runner));
    test::LogCapture log("inserter");
    EXPECT_FALSE(inserter.insert("text")) << c.label;
    // The clipboard write is filtered out, since it is recorded in the rows where it succeeds and
    // would differ from the key list.
    std::vector<std::string> keys;
    for (const auto& call : api->calls())
      if (call.what.rfind("key:", 0) == 0) keys.push_back(call.what);
    EXPECT_EQ(keys, c.expected) << c.label;
    EXPECT_FALSE(runner_ptr->pending()) << c.label;
    EXPECT_TRUE(log.contains("error|X11TextInserter: insert failed: ")) << c.label;
  }
}

TEST(X11TextInserterCaps, PastesWithoutAPermission) {
  ManualClock clock;
  X11TextInserter inserter(std::make_shared<RecordingX11Api>(clock), true, clock,
                           std::make_unique<ManualDeferredRunner>());
  const InserterCaps caps = inserter.capabilities();
  EXPECT_TRUE(caps.auto_paste);
  EXPECT_FALSE(caps.needs_permission);
  // The label stays Ctrl+V, although a paste into a terminal adds Shift.
  EXPECT_EQ(caps.paste_modifier_label, "Ctrl+V");
  EXPECT_EQ(inserter.request_permission(), PermissionStatus::NOT_APPLICABLE);
}

}  // namespace
}  // namespace delvanook
