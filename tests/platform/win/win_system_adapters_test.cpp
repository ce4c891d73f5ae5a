#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win/win_system_adapters.h"
#include "recording_win_system_api.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::RecordingWinSystemApi;
using Calls = std::vector<std::string>;

const std::string RUN = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(WinUpdateVersionTest, PackageNamesGiveTheirVersion) {
  struct Case {
    const char* name;
    const char* version;
  };
  // Two shapes yield a version: a CUDA, CPU or GPU package name with the version between "-v" and
  // "-windows", and a bare version with an optional leading v. Other names give the file name
  // without its extension, so the ARM package comes back as "DelvaNook-ARM-v2.0-windows". "v.zip"
  // has nothing left after the v and gives "unknown".
  const Case cases[] = {
      {"DelvaNook-CUDA-v2.2.0-beta1-windows.zip", "2.2.0-beta1"},
      {"DelvaNook-CPU-v2.1.0-windows.zip", "2.1.0"},
      {"delvanook-gpu-V3.0_rc.2-WINDOWS.ZIP", "3.0_rc.2"},  // any letter case
      {"v2.3.0.zip", "2.3.0"},
      {"V2.3.0.zip", "2.3.0"},
      {"2.4.0.zip", "2.4.0"},
      {"DelvaNook-CPU-v2 1-windows.zip", "DelvaNook-CPU-v2 1-windows"},  // a space is not part of a version
      {"DelvaNook-CPU-v-windows.zip", "DelvaNook-CPU-v-windows"},
      {"DelvaNook-ARM-v2.0-windows.zip", "DelvaNook-ARM-v2.0-windows"},
      {"v.zip", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(win_update_version_from_file_name(c.name), c.version) << c.name;
}

TEST(WinAutostartTest, WritesTheQuotedExecutableIntoTheRunKey) {
  auto api = std::make_shared<RecordingWinSystemApi>();
  WinAutostartManager autostart(api);
  EXPECT_EQ(autostart.describe(), "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\DelvaNook");
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  // Enabling twice leaves one value, the path in quotes because it contains spaces.
  const auto registry = api->registry();
  ASSERT_EQ(registry.count(RUN), 1u);
  // The whole value map is compared, so a stray second value under the key would fail here too.
  EXPECT_EQ(registry.at(RUN), (RecordingWinSystemApi::Values{{"DelvaNook", "\"C:\\Program Files\\DelvaNook\\DelvaNook.exe\""}}));
  EXPECT_TRUE(autostart.disable());
  EXPECT_TRUE(autostart.disable());  // already absent
  EXPECT_FALSE(autostart.is_enabled());
  // Each method makes exactly one system call and nothing is cached: is_enabled() reads the
  // registry again each time, and the second enable() and disable() still go through to it.
  EXPECT_EQ(api->calls(), (Calls{
      "get " + RUN + " [DelvaNook]",
      "set " + RUN + " [DelvaNook] = \"C:\\Program Files\\DelvaNook\\DelvaNook.exe\"",
      "set " + RUN + " [DelvaNook] = \"C:\\Program Files\\DelvaNook\\DelvaNook.exe\"",
      "get " + RUN + " [DelvaNook]",
      "delete value " + RUN + " [DelvaNook]",
      "delete value " + RUN + " [DelvaNook]",
      "get " + RUN + " [DelvaNook]",
  }));
}

TEST(WinAutostartTest, RegistryFailuresGiveFalse) {
  auto api = std::make_shared<RecordingWinSystemApi>();
  WinAutostartManager autostart(api);
  // The first write fails, so enable() leaves no Run key behind. The disable() check that follows
  // depends on that.
  api->fail_set_at = 0;
  EXPECT_FALSE(autostart.enable());
  EXPECT_FALSE(autostart.is_enabled());
  // No Run key at all: the key cannot be opened, which is a failure, not "already disabled".
  EXPECT_FALSE(autostart.disable());
  // The key now exists without a DelvaNook value, a state disable() would otherwise count as
  // already done. Only fail_open makes it return false.
  api->put(RegistryRoot::CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Other", "x");
  api->fail_open = true;
  EXPECT_FALSE(autostart.disable());
}

TEST(WinLocaleTest, DisplayLanguageDecidesThenTheLocaleName) {
  struct Case {
    std::optional<std::uint16_t> langid;
    std::string locale;
    std::string expected;
  };
  // The language id is judged by its low ten bits: 0x0819 & 0x3FF is 0x19, Russian, while 0x0422
  // gives 0x22 and so "en". The locale name is used only when there is no id, and then a leading
  // "ru" in any letter case is enough. An empty name falls to "en".
  const Case cases[] = {
      {0x0419, "en-US", "ru"},           // Russian
      {0x0819, "en-US", "ru"},           // Russian (Moldova): any sub-language
      {0x0407, "ru-RU", "en"},           // German display language wins over the locale
      {0x0409, "ru-RU", "en"},
      {0x0422, "en-US", "en"},           // Ukrainian
      {std::nullopt, "ru-RU", "ru"},     // call failed: the locale name
      {std::nullopt, "Russian_Russia", "ru"},
      {std::nullopt, "RU", "ru"},
      {std::nullopt, "en-US", "en"},
      {std::nullopt, "", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + (c.langid ? std::to_string(*c.langid) : "none"));
    auto api = std::make_shared<RecordingWinSystemApi>();
    api->ui_language = c.langid;
    api->locale_name = c.locale;
    EXPECT_EQ(WinLocaleProvider(api).ui_language(), c.expected);
  }
}

TEST(WinHardwareIdTest, ReadsMachineGuidFromTheSixtyFourBitView) {
  const std::string key = "SOFTWARE\\Microsoft\\Cryptography";
  auto api = std::make_shared<RecordingWinSystemApi>();
  WinHardwareIdProvider provider(api);
  EXPECT_EQ(provider.read_machine_seed(), std::nullopt);  // no key
  api->put(RegistryRoot::LOCAL_MACHINE, key, "MachineGuid", "");
  EXPECT_EQ(provider.read_machine_seed(), std::nullopt);  // empty value
  api->put(RegistryRoot::LOCAL_MACHINE, key, "MachineGuid", "6f1c2a3e-1111-4a4a-9b9b-0123456789ab");
  EXPECT_EQ(provider.read_machine_seed(), "6f1c2a3e-1111-4a4a-9b9b-0123456789ab");
  // The valid GUID from the step above is still stored, so the value's type alone turns the result
  // into nullopt.
  api->non_string_values.insert("HKLM\\" + key + "|MachineGuid");
  EXPECT_EQ(provider.read_machine_seed(), std::nullopt);  // not a string
  // Every read, failed ones included, must ask for the 64-bit view. A 32-bit process is otherwise
  // redirected to a separate registry branch, where this value may be absent.
  for (const auto& call : api->calls()) EXPECT_EQ(call, "get HKLM\\" + key + " [MachineGuid] view64");
}

TEST(WinAppPathsTest, OneRootUnderRoamingAppData) {
  test::TempDir dir;
  auto api = std::make_shared<RecordingWinSystemApi>();
  api->env["APPDATA"] = utf8_of(dir / "Roaming");
  WinAppPaths paths(api);
  const fs::path root = dir / "Roaming" / "DelvaNook";
  // Asking for the folder also creates it, as the next check shows. The cache and log folders are
  // the same directory.
  EXPECT_EQ(paths.app_data_dir(), root);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(paths.cache_dir(), root);
  EXPECT_EQ(paths.logs_dir(), root);

  // The same WinAppPaths object is used after the environment is emptied. It must work out the
  // root again and fall back to AppData/Roaming under the home folder, creating that as well.
  api->env.clear();
  api->home = dir.path() / path_from_utf8("Пользователь");
  const fs::path fallback = api->home / "AppData" / "Roaming" / "DelvaNook";
  EXPECT_EQ(paths.app_data_dir(), fallback);
  EXPECT_TRUE(fs::is_directory(fallback));
}

TEST(WinAppPathsTest, InstalledVersionFileIsInTheInstallRoot) {
  struct Case {
    fs::path exe;
    fs::path expected;
  };
  const fs::path root = fs::path("C:") / "Apps" / "DelvaNook";
  // The search climbs out of the executable's folder only when that folder starts with a digit and
  // its parent is named "versions". So versions/2.1.0/DelvaNook-real.exe leads to current.txt two
  // levels up, while build/2.1.0 fails the parent check and keeps the file beside the executable.
  const Case cases[] = {
      {root / "versions" / "2.1.0" / "DelvaNook-real.exe", root / "current.txt"},
      {root / "DelvaNook.exe", root / "current.txt"},
      // Not a version folder: a name that does not start with a digit.
      {root / "versions" / "beta" / "DelvaNook-real.exe", root / "versions" / "beta" / "current.txt"},
      {root / "build" / "2.1.0" / "DelvaNook.exe", root / "build" / "2.1.0" / "current.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string());
    auto api = std::make_shared<RecordingWinSystemApi>();
    api->executable = c.exe;
    EXPECT_EQ(WinAppPaths(api).installed_version_file(), c.expected);
  }
}

// Acquires are counted, and only the steps from 0 to 1 and from 1 to 0 reach the system. Here the
// depth goes 1, 2, 1, 0, which makes two calls. control=1 with state=0 turns execution speed
// throttling off for the process; control=0 hands the decision back to Windows.
TEST(WinEcoQoSPowerTest, OptsOutOnTheFirstAcquireAndBackOnTheLastRelease) {
  auto api = std::make_shared<RecordingWinSystemApi>();
  WinEcoQoSPower power(api);
  power.acquire_high_perf();
  power.acquire_high_perf();
  power.release_high_perf();
  EXPECT_EQ(power.depth(), 1);
  EXPECT_EQ(api->calls(), (Calls{"power control=1 state=0"}));  // still opted out
  power.release_high_perf();
  // The depth stays at 0 and no third call is made. If it went to -1, the next acquire would only
  // bring it back to 0 and the opt-out would be skipped.
  power.release_high_perf();  // unmatched: ignored
  EXPECT_EQ(power.depth(), 0);
  EXPECT_EQ(api->calls(), (Calls{"power control=1 state=0", "power control=0 state=0"}));
}

TEST(WinEcoQoSPowerTest, MissingOrFailingCallStillCounts) {
  // Covers a system without the function and one that rejects the arguments (87 is the Win32
  // invalid parameter code). The two calls are the first acquire and the last release: a failed
  // opt-out is not retried by the second acquire, and the depth stays balanced.
  for (const std::uint32_t code : {WIN_ERROR_PROC_NOT_FOUND, 87u}) {
    auto api = std::make_shared<RecordingWinSystemApi>();
    api->power_status = {code, "failed"};
    WinEcoQoSPower power(api);
    power.acquire_high_perf();
    power.acquire_high_perf();
    EXPECT_EQ(power.depth(), 2);
    power.release_high_perf();
    power.release_high_perf();
    EXPECT_EQ(power.depth(), 0);
    EXPECT_EQ(api->calls().size(), 2u);
  }
}

TEST(WinNativeDialogTest, AskYesNoMapsTheMessageBoxAnswer) {
  struct Case {
    int answer;
    std::optional<bool> expected;
  };
  // 6 is Yes, 7 is No, 2 is Cancel and 0 means the box could not be shown. The last two give
  // nullopt, so a caller can tell "no answer" from a refusal.
  const Case cases[] = {{6, true}, {7, false}, {2, std::nullopt}, {0, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto api = std::make_shared<RecordingWinSystemApi>();
    api->box_answer = c.answer;
    EXPECT_EQ(WinNativeDialog(api).ask_yes_no("Отчёты", "Отправлять отчёты?"), c.expected);
    // MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1, the title as caption.
    EXPECT_EQ(api->calls(), (Calls{"message_box 'Отчёты' 'Отправлять отчёты?' style=36"}));
  }
}

TEST(WinNativeDialogTest, SettingsPanelsOpenTheirPagesWithAFallback) {
  struct Case {
    SettingsPanel panel;
    bool shell_fails;
    bool run_fails;
    bool expected;
    Calls calls;
  };
  // The hidden cmd command runs only after shell_open has failed, and the result is false only if
  // both fail. Its empty argument stands where start expects a window title, ahead of the page
  // address. The accessibility and screen recording panels have no page here and return false
  // without any call.
  const Case cases[] = {
      {SettingsPanel::MICROPHONE, false, false, true, {"shell_open ms-settings:privacy-microphone"}},
      {SettingsPanel::AUTOSTART, false, false, true, {"shell_open ms-settings:startupapps"}},
      {SettingsPanel::MICROPHONE, true, false, true,
       {"shell_open ms-settings:privacy-microphone", "run_hidden [cmd] [/c] [start] [] [ms-settings:privacy-microphone]"}},
      {SettingsPanel::AUTOSTART, true, true, false,
       {"shell_open ms-settings:startupapps", "run_hidden [cmd] [/c] [start] [] [ms-settings:startupapps]"}},
      {SettingsPanel::ACCESSIBILITY, false, false, false, {}},
      {SettingsPanel::SCREEN_RECORDING, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.panel)));
    auto api = std::make_shared<RecordingWinSystemApi>();
    if (c.shell_fails) api->shell_status = {1155, "No application is associated"};
    if (c.run_fails) api->run_status = {2, "The system cannot find the file specified."};
    EXPECT_EQ(WinNativeDialog(api).open_system_settings_panel(c.panel), c.expected);
    EXPECT_EQ(api->calls(), c.calls);
  }
}

TEST(WinConsoleAttacherTest, AttachesOnlyWithoutAStandardOutput) {
  struct Case {
    bool has_stdout;
    bool attach_fails;
    Calls calls;
  };
  // An existing standard output, such as a redirection to a file, is left alone and no call is
  // made. The streams are reopened only after a successful attach, since otherwise there is no
  // console to point them at.
  const Case cases[] = {
      {true, false, {}},
      {false, true, {"attach_console"}},
      {false, false, {"attach_console", "reopen_console_streams"}},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<RecordingWinSystemApi>();
    api->stdout_present = c.has_stdout;
    if (c.attach_fails) api->attach_status = {6, "The handle is invalid."};
    WinConsoleAttacher(api).attach_parent_console();
    EXPECT_EQ(api->calls(), c.calls);
  }
}

}  // namespace
}  // namespace delvanook
