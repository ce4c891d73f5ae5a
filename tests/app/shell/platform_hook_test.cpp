// The keyboard hook the composition root takes from the bound platform pack.
#include "platform/platform_hooks.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/hotkey/injected_keyboard_hook.h"
#include "platform/platform_factory.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// The factory runs inside a log capture, so both halves of the fallback are checked together: the
// concrete hook type and the warning that goes with it. A quiet fallback would fail on the log
// line, a wrong hook on the cast.
TEST(PlatformKeyboardHook, PacksWithoutASystemHookGiveTheInjectedHookAndSaySo) {
  for (const std::string_view kind : {PLATFORM_REFERENCE, PLATFORM_FAKE, PLATFORM_WIN, PLATFORM_MAC}) {
    SCOPED_TRACE(kind);
    test::LogCapture log("hotkey");
    const auto hook = make_platform_keyboard_hook(kind);
    EXPECT_NE(std::dynamic_pointer_cast<InjectedKeyboardHook>(hook), nullptr);
    EXPECT_TRUE(log.contains("warning|no system-wide keyboard hook in this build"));
  }
}

#if defined(__linux__)
TEST(PlatformKeyboardHook, TheLinuxPackGivesTheX11Hook) {
  test::LogCapture log("hotkey");
  const auto hook = make_platform_keyboard_hook(PLATFORM_LINUX);
  EXPECT_EQ(hook->backend_label(), "XInput2");
  EXPECT_EQ(std::dynamic_pointer_cast<InjectedKeyboardHook>(hook), nullptr);
  // An empty log matters here, because the fallback path warns on the same "hotkey" channel.
  EXPECT_TRUE(log.lines().empty());
}

TEST(PlatformKeyboardHook, UnderWaylandWithoutX11TheLogSaysWhyThereIsNoGlobalHotkey) {
  test::ScopedEnv display("DISPLAY", nullptr);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  test::LogCapture log("hotkey");
  // The environment has to be in place before this call, which logs while it picks the hook. The
  // fake kind is enough to get the Wayland message, so that message is not tied to the Linux pack.
  make_platform_keyboard_hook(PLATFORM_FAKE);
  EXPECT_TRUE(log.contains("warning|Wayland session without X11: global hotkeys need an X11 (or XWayland) session; "
                           "the file queue and the tray still work"));
}
#endif

TEST(PlatformKeyboardHook, UnknownKindIsRefusedWithItsName) {
  // Eq compares the whole message, so the quotes around the refused kind are part of the contract.
  EXPECT_THAT([] { make_platform_keyboard_hook("x11"); },
              testing::ThrowsMessage<std::invalid_argument>(testing::Eq("Unknown platform kind: 'x11'")));
}

}  // namespace
}  // namespace delvanook
