// The Windows pack's bindings over the recording stand-ins: which adapter serves each port and
// that the bound adapters reach the system calls they wrap.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/inserters/recording_input_api.h"
#include "platform/reference/reference_pack.h"
#include "platform/win/win_pack.h"
#include "platform/win/win_system_adapters.h"
#include "ports/registry.h"
#include "recording_win_system_api.h"
#include "win_pack_adapters.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using test::WIN_PACK_ADAPTERS;

// The reference pack is registered first and the Windows pack second, because a later bind
// replaces an earlier one. In the other order the reference adapters would take back the ports the
// Windows pack serves. The registry is process-wide, so it is emptied on both sides of each test.
class WinPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_registry_for_tests();
    reference::register_all();
    win_pack::register_ports(system_, input_);
  }
  void TearDown() override { detail::reset_registry_for_tests(); }

  // clock_ has to stay above input_: members are built in declaration order and input_ is
  // constructed from it.
  ManualClock clock_;
  std::shared_ptr<test::RecordingWinSystemApi> system_ = std::make_shared<test::RecordingWinSystemApi>();
  std::shared_ptr<test::RecordingWinApi> input_ = std::make_shared<test::RecordingWinApi>(clock_);
};

TEST_F(WinPackTest, BindsTheWindowsAdaptersOverTheReferencePack) {
  EXPECT_EQ(installed_adapters(), WIN_PACK_ADAPTERS);
}

// The old adapters are still held here while the second call binds new ones, so a new object
// cannot reuse an old address and the pointer comparisons are reliable.
TEST_F(WinPackTest, EveryCallBindsFreshInstances) {
  const auto autostart = get_autostart_manager();
  const auto paths = get_paths();
  win_pack::register_ports(system_, input_);
  EXPECT_NE(get_autostart_manager(), autostart);
  EXPECT_NE(get_paths(), paths);
  EXPECT_EQ(installed_adapters(), WIN_PACK_ADAPTERS);
}

TEST_F(WinPackTest, PortsReachTheSystemCallsTheyWrap) {
  const std::string run_key = std::string("HKCU\\") + WIN_RUN_KEY;
  ASSERT_TRUE(get_autostart_manager()->enable());
  EXPECT_EQ(system_->registry().at(run_key).at(WIN_RUN_VALUE), "\"" + utf8_of(system_->executable) + "\"");
  EXPECT_TRUE(get_autostart_manager()->is_enabled());
  ASSERT_TRUE(get_autostart_manager()->disable());
  EXPECT_FALSE(get_autostart_manager()->is_enabled());

  test::TempDir dir;
  // The adapter was bound in SetUp, before APPDATA had a value, so this passes only if the
  // variable is read at call time.
  system_->env["APPDATA"] = utf8_of(dir.path() / "Roaming");
  EXPECT_EQ(get_paths()->app_data_dir(), dir.path() / "Roaming" / "DelvaNook");

  system_->put(RegistryRoot::LOCAL_MACHINE, WIN_CRYPTOGRAPHY_KEY, WIN_MACHINE_GUID_VALUE,
               "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(get_hardware_id_provider()->read_machine_seed(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The low ten bits of a language id name the language: 0x0419 & 0x3FF is 0x19, Russian.
  system_->ui_language = 0x0419;
  EXPECT_EQ(get_locale_provider()->ui_language(), "ru");

  const auto inserter = get_text_inserter();
  // With clipboard restoring off, the last recorded call is the release of Ctrl (key 17) that ends
  // the paste.
  inserter->set_restore_clipboard(false);
  ASSERT_TRUE(inserter->insert("привет"));
  std::vector<std::string> calls;
  for (const auto& call : input_->calls()) calls.push_back(call.what);
  // Stops the test before front() and back(), which are undefined on an empty vector.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "write:привет");
  EXPECT_EQ(calls.back(), "key:17:up");
}

}  // namespace
}  // namespace delvanook
