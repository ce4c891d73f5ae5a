// Platform selection in a Windows build: the Windows pack bound by init_platform, and its ports
// reached through the registry making the real calls, under Windows or Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform_factory.h"
#include "platform/win/win_system_adapters.h"
#include "platform/win/win_system_api.h"
#include "ports/registry.h"
#include "support/temp_dir.h"
#include "win_pack_adapters.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// Bindings live in process-wide state, so both ends of each test empty it. Otherwise a test could
// pass on adapters bound by the one before.
class WinPlatformInitRealTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_registry_for_tests(); }
  void TearDown() override { detail::reset_registry_for_tests(); }
};

TEST_F(WinPlatformInitRealTest, TheWindowsKindBindsTheWindowsPack) {
  struct Case {
    const char* label;
    std::optional<PlatformKind> force;
  };
  // nullopt leaves the choice to init_platform, while the second case names the kind. Both must
  // end with the same adapters.
  for (const Case& c : {Case{"detected", std::nullopt}, Case{"forced", PlatformKind(PLATFORM_WIN)}}) {
    SCOPED_TRACE(c.label);
    // Without this reset the forced case would start with the detected case's bindings and could
    // pass without binding anything.
    detail::reset_registry_for_tests();
    EXPECT_EQ(init_platform(c.force), PLATFORM_WIN);
    EXPECT_EQ(installed_adapters(), test::WIN_PACK_ADAPTERS);
  }
}

TEST_F(WinPlatformInitRealTest, AutostartThroughTheRegistryWritesTheRunKey) {
  init_platform(PlatformKind(PLATFORM_WIN));
  const auto autostart = get_autostart_manager();
  const auto api = make_system_win_api();
  // The Run key is real and outlives the process, so an entry left by an earlier run is removed
  // before the disabled state is checked.
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(autostart->is_enabled());
  ASSERT_TRUE(autostart->enable());
  EXPECT_TRUE(autostart->is_enabled());
  std::string data;
  // The value is read back through a separate API object, which checks what was stored and not
  // just what the adapter reports.
  ASSERT_TRUE(api->reg_get_string(RegistryRoot::CURRENT_USER, WIN_RUN_KEY, WIN_RUN_VALUE, false, data).ok());
  EXPECT_EQ(data, "\"" + utf8_of(api->executable_path()) + "\"");
  EXPECT_EQ(api->executable_path().filename(), "platform_win_pack_tests.exe");
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(autostart->is_enabled());
  EXPECT_TRUE(api->reg_get_string(RegistryRoot::CURRENT_USER, WIN_RUN_KEY, WIN_RUN_VALUE, false, data).not_found());
}

TEST_F(WinPlatformInitRealTest, PathsThroughTheRegistryFollowAppData) {
  init_platform(PlatformKind(PLATFORM_WIN));
  test::TempDir dir;
  const fs::path appdata = dir.path() / path_from_utf8("Роуминг");
  // APPDATA changes after init_platform has bound the adapter, so the folder must be worked out
  // when it is asked for. The Cyrillic name also takes the path through the UTF-8 conversions.
  test::ScopedEnv env("APPDATA", utf8_of(appdata).c_str());
  const auto paths = get_paths();
  EXPECT_EQ(paths->app_data_dir(), appdata / "DelvaNook");
  EXPECT_TRUE(fs::is_directory(appdata / "DelvaNook"));
  EXPECT_EQ(paths->logs_dir(), appdata / "DelvaNook");
  const auto seed = get_hardware_id_provider()->read_machine_seed();
  ASSERT_TRUE(seed.has_value());
  // A GUID without braces is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(seed->size(), 36u) << *seed;
}

}  // namespace
}  // namespace delvanook
