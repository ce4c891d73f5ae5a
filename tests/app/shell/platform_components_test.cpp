// The collaborators chosen by the platform pack's kind: the macOS device polling, Finder hooks and
// settings process, and nothing of them for the other kinds.
#include "app/platform_components.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/files/file_commands.h"
#include "app/settings_subprocess.h"
#include "app/support/mac_finder_stand_in.h"
#include "infra/audio/fake_audio_backend.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for the program: writes its pid and arguments into `out` once it ran.
fs::path write_program(const fs::path& dir, const fs::path& out) {
  const fs::path program = dir / "DelvaNook";
  std::ofstream(program) << "#!/bin/sh\necho \"$$ $*\" > \"" << out.string() << ".tmp\"\nmv \"" << out.string()
                         << ".tmp\" \"" << out.string() << "\"\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

std::string wait_for_text(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

class PlatformComponentsTest : public testing::Test {
 protected:
  void SetUp() override { reference::register_all(); }
  void TearDown() override { detail::reset_registry_for_tests(); }

  test::TempDir dir;
  std::shared_ptr<AudioDevices> audio = std::make_shared<AudioDevices>(std::make_shared<test::FakeAudioBackend>(),
                                                                       std::make_shared<GenericCaptureRules>());
  std::shared_ptr<test::MacFinderStandIn> finder = std::make_shared<test::MacFinderStandIn>();
};

TEST_F(PlatformComponentsTest, OnlyTheMacKindGetsPollingFinderHooksAndTheSettingsProcess) {
  const std::string reference_monitor = get_audio_hotplug_monitor()->adapter_name();
  for (const char* kind : {"mac", "linux", "win", "reference", "fake"}) {
    SCOPED_TRACE(kind);
    reference::register_all();
    const bool mac = std::string(kind) == "mac";
    AppComponents c;
    int asked = 0;
    std::vector<std::pair<std::string, std::string>> panel_types;
    apply_platform_components(c, kind, audio, [&] {
      ++asked;
      MacSystemHooks hooks{finder, dir / "DelvaNook"};
      hooks.choose_file = [&](const std::string& title, const std::vector<std::pair<std::string, std::string>>& types) {
        panel_types = types;
        return std::optional<fs::path>(title);
      };
      return hooks;
    });
    EXPECT_EQ(asked, mac ? 1 : 0);
    EXPECT_EQ(c.mac_finder, mac ? finder : nullptr);
    EXPECT_EQ(static_cast<bool>(c.spawn_settings_process), mac);
    ASSERT_EQ(static_cast<bool>(c.file_services.choose_file_blocking), mac);
    if (mac) {
      // The tray's picker goes to the system panel with the picker's file types.
      EXPECT_EQ(c.file_services.choose_file_blocking("Pick"), std::optional<fs::path>("Pick"));
      EXPECT_EQ(panel_types, file_picker_types());
    }
    EXPECT_EQ(get_audio_hotplug_monitor()->adapter_name(), mac ? "MacAudioHotplugMonitor" : reference_monitor);
  }
}

TEST_F(PlatformComponentsTest, TheSettingsItemStartsThisProgramWithTheSettingsOptionOnly) {
  const fs::path out = dir / "started";
  AppComponents c;
  apply_platform_components(c, "mac", audio, [&] { return MacSystemHooks{finder, write_program(dir.path(), out)}; });
  ASSERT_TRUE(c.spawn_settings_process);
  const long pid = c.spawn_settings_process();
  EXPECT_EQ(wait_for_text(out), std::to_string(pid) + " --settings-subprocess");

  // A program that is not there is a failure the tray item logs.
  EXPECT_THROW(spawn_settings_subprocess(dir / "missing" / "DelvaNook"), std::runtime_error);
  // Without a known executable the window stays in this process.
  AppComponents without;
  apply_platform_components(without, "mac", audio, [] { return MacSystemHooks{}; });
  EXPECT_FALSE(without.spawn_settings_process);
  EXPECT_EQ(without.mac_finder, nullptr);
}

}  // namespace
}  // namespace delvanook
