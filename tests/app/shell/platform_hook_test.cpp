// The keyboard hook the composition root takes from the bound platform pack.
#include "platform/platform_hooks.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/hotkey/injected_keyboard_hook.h"
#include "platform/platform_factory.h"
#include "support/log_capture.h"

namespace delvanook {
namespace {

TEST(PlatformKeyboardHook, EveryPackGivesTheInjectedHookAndSaysSo) {
  for (const std::string_view kind : {PLATFORM_FAKE, PLATFORM_WIN, PLATFORM_MAC}) {
    SCOPED_TRACE(kind);
    test::LogCapture log("hotkey");
    const auto hook = make_platform_keyboard_hook(kind);
    EXPECT_NE(std::dynamic_pointer_cast<InjectedKeyboardHook>(hook), nullptr);
    EXPECT_TRUE(log.contains("warning|no system-wide keyboard hook in this build"));
  }
}

TEST(PlatformKeyboardHook, UnknownKindIsRefusedWithItsName) {
  EXPECT_THAT([] { make_platform_keyboard_hook("linux"); },
              testing::ThrowsMessage<std::invalid_argument>(testing::Eq("Unknown platform kind: 'linux'")));
}

}  // namespace
}  // namespace delvanook
