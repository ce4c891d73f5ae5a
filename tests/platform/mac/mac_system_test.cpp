/*
 * Runs the macOS system adapters, the permission pass and the port registration against a scripted
 * system object, `api`. A typical test scripts how a command such as launchctl, osascript or ioreg
 * answers, calls an adapter built on `api`, and compares the recorded calls, launches or request
 * counters with the expected ones. Those records add up within a test, so a step that compares
 * exact contents clears them first. The two pack tests also go through the process-wide registry,
 * which they reset before and after use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/mac/mac_pack.h"
#include "platform/mac/mac_permissions.h"
#include "platform/mac/mac_system_adapters.h"
#include "support/mac_system_stand_in.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

// googletest builds a new fixture object for each TEST_F, so scripted answers and recorded calls
// do not carry over from one test to the next.
class MacSystemTest : public testing::Test {
 protected:
  test::TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and this initialiser
  // already calls `dir.path()`.
  std::shared_ptr<test::MacSystemStandIn> api = std::make_shared<test::MacSystemStandIn>(dir.path());
};

TEST_F(MacSystemTest, AutostartWritesTheLaunchAgentAndLoadsItOnce) {
  MacAutostartManager autostart(api);
  const fs::path plist = dir / "home" / "Library" / "LaunchAgents" / "ai.tamsine.delvanook.plist";
  EXPECT_EQ(autostart.describe(), plist.string());
  EXPECT_FALSE(autostart.is_enabled());

  // How enable() reacts to the result of `launchctl bootstrap`. A failure whose error text says
  // the service is already loaded counts as success, while the failure with status 113 leads to
  // the older `launchctl load` as a second command.
  struct Case {
    const char* name;
    test::ScriptedRun bootstrap;
    bool legacy_load;
  } cases[] = {
      {"bootstrapped", {0, ""}, false},
      {"already loaded", {5, "", "Bootstrap failed: 5: Input/output error (service Already loaded)"}, false},
      {"older system", {113, "", "Could not find specified service"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole call list is compared below, so calls of the previous case must go. The plist of
    // that case stays, which means the later cases also cover enabling over an existing file.
    api->calls.clear();
    api->script("launchctl bootstrap", c.bootstrap);
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled());
    std::vector<std::string> expected = {"launchctl bootstrap gui/501 " + plist.string()};
    if (c.legacy_load) expected.push_back("launchctl load " + plist.string());
    EXPECT_EQ(api->calls, expected);
  }
  const std::string text = test::read_text(plist);
  EXPECT_THAT(text, HasSubstr("<key>Label</key>\n\t<string>ai.tamsine.delvanook</string>"));
  // The program path contains an ampersand. It has to be written as `&amp;`, since a bare `&`
  // would make the plist invalid XML.
  EXPECT_THAT(text, HasSubstr("<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/Applications/DelvaNook.app/"
                              "Contents/MacOS/DelvaNook &amp; Co</string>"));
  EXPECT_THAT(text, HasSubstr("<key>RunAtLoad</key>\n\t<true/>"));
  EXPECT_THAT(text, HasSubstr("<key>ProcessType</key>\n\t<string>Interactive</string>"));

  // Disabling: bootout, the legacy unload only when bootout fails, and the file goes.
  api->calls.clear();
  api->script("launchctl bootout", {3, "", "No such process"});
  // A failed bootout does not make disable() fail: the unload follows, the plist is removed and
  // the result is still true.
  EXPECT_TRUE(autostart.disable());
  EXPECT_THAT(api->calls, ElementsAre("launchctl bootout gui/501 " + plist.string(), "launchctl unload " + plist.string()));
  EXPECT_FALSE(fs::exists(plist));
  // Without a plist there is nothing to unload.
  api->calls.clear();
  EXPECT_TRUE(autostart.disable());
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(MacSystemTest, DialogQuotesItsTextAndReadsTheButton) {
  MacNativeDialog dialog(api);
  // An empty answer means that the user gave neither yes nor no. Cancelling, output without a
  // known button and a timeout all end there, so a caller can tell them apart from a plain "No".
  struct Case {
    test::ScriptedRun osascript;
    std::optional<bool> answer;
  } cases[] = {
      {{0, "button returned:Yes\n"}, true},
      {{0, "button returned:No\n"}, false},
      {{1, "", "execution error: User canceled. (-128)"}, std::nullopt},
      {{0, "something else"}, std::nullopt},
      {{-1, "", "", /*timed_out=*/true}, std::nullopt},
  };
  for (const auto& c : cases) {
    api->calls.clear();
    api->script("/usr/bin/osascript", c.osascript);
    EXPECT_EQ(dialog.ask_yes_no("Say \"hi\"", "Line one\nsaid \"two\" C:\\path"), c.answer);
    ASSERT_EQ(api->argvs.size(), 1u);
    // Argument 2 is the AppleScript source. Quotes, backslashes and line breaks in the texts must
    // be escaped, or they would end or break the string literal: `C:\path` arrives as `C:\\path`,
    // and a line break as the two characters `\n`.
    EXPECT_EQ(api->argvs[0].at(2),
              "display dialog \"Line one\\nsaid \\\"two\\\" C:\\\\path\" with title \"Say \\\"hi\\\"\" buttons "
              "{\"Cancel\", \"No\", \"Yes\"} default button \"Yes\" cancel button \"Cancel\"");
    // Emptied for the next case, which again expects exactly one recorded argument list.
    api->argvs.clear();
  }
}

TEST_F(MacSystemTest, SettingsPanelsOpenTheirLinks) {
  MacNativeDialog dialog(api);
  const std::pair<SettingsPanel, const char*> table[] = {
      {SettingsPanel::MICROPHONE, "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {SettingsPanel::ACCESSIBILITY, "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {SettingsPanel::SCREEN_RECORDING, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {SettingsPanel::AUTOSTART, "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"},
  };
  for (const auto& [panel, url] : table) {
    api->launched.clear();
    EXPECT_TRUE(dialog.open_system_settings_panel(panel));
    EXPECT_THAT(api->launched, ElementsAre(std::string("open ") + url));
  }
  // A link that cannot be launched is reported as false rather than as an exception.
  api->launch_fails = true;
  EXPECT_FALSE(dialog.open_system_settings_panel(SettingsPanel::MICROPHONE));
}

TEST_F(MacSystemTest, HardwareIdComesFromThePlatformUuidOnly) {
  // The 36-character form with hyphens and the 32-digit form without them are both returned
  // unchanged. A value that is too short or too long is refused: the 45-character one starts with
  // a valid identifier, so matching just the beginning would wrongly accept it. A serial number is
  // no substitute.
  const std::pair<const char*, std::optional<std::string>> table[] = {
      {"  | \"IOPlatformUUID\" = \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\n", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},
      {"\"IOPlatformUUID\"=\"0123456789abcdef0123456789abcdef\"", "0123456789abcdef0123456789abcdef"},
      {"\"IOPlatformSerialNumber\" = \"C02XYZ\"\n\"IOPlatformUUID\" = \"short\"", std::nullopt},
      {"\"IOPlatformUUID\" = \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-0A1B2C3D\"", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& [output, expected] : table) EXPECT_EQ(parse_platform_uuid(output), expected) << output;

  MacHardwareIdProvider provider(api);
  api->script("ioreg", {0, table[0].first});
  EXPECT_EQ(provider.read_machine_seed(), table[0].second);
  EXPECT_THAT(api->calls.back(), "ioreg -rd1 -c IOPlatformExpertDevice");
  // The output still holds a valid identifier, but the exit status is 1, so it must not be used.
  api->script("ioreg", {1, table[0].first});
  EXPECT_EQ(provider.read_machine_seed(), std::nullopt);
  api->script("ioreg", {-1, "", "", true});
  EXPECT_EQ(provider.read_machine_seed(), std::nullopt);
}

TEST_F(MacSystemTest, LocalePathsAndPower) {
  MacLocaleProvider locale(api);
  api->languages = {"ru-RU", "en-US"};
  EXPECT_EQ(locale.ui_language(), "ru-RU");
  // An empty preferred language counts as none. The search goes on to the process language and,
  // when that is empty too, ends at "en".
  api->languages = {""};
  api->process_language = "de";
  EXPECT_EQ(locale.ui_language(), "de");
  api->process_language = "";
  EXPECT_EQ(locale.ui_language(), "en");

  MacAppPaths paths(api);
  const fs::path home = dir / "home";
  EXPECT_EQ(paths.app_data_dir(), home / "Library" / "Application Support" / "DelvaNook");
  EXPECT_EQ(paths.cache_dir(), home / "Library" / "Caches" / "DelvaNook");
  EXPECT_EQ(paths.logs_dir(), home / "Library" / "Logs" / "DelvaNook");
  // The logs path has to exist as a directory at this point, not merely be well formed.
  EXPECT_TRUE(fs::is_directory(paths.logs_dir()));
  EXPECT_EQ(paths.installed_version_file(), paths.app_data_dir() / "installed_version.txt");

  MacNoopPower power;
  power.release_high_perf();  // without an acquire: nothing changes
  EXPECT_EQ(power.depth(), 0);
  power.acquire_high_perf();
  power.acquire_high_perf();
  power.release_high_perf();
  // The depth goes 0, 1, 2, 1. If the unmatched release had taken it to -1, the same calls would
  // end at 0.
  EXPECT_EQ(power.depth(), 1);
}

TEST_F(MacSystemTest, PermissionPassAsksOpensAndNamesWhatIsMissing) {
  const std::string prefix = "open x-apple.systempreferences:com.apple.preference.security?";
  // One state of the system's permissions and what the pass should make of it. `missing` and
  // `panels` are separate because they can differ: a microphone request refused just now opens its
  // panel but is not listed as missing.
  struct Case {
    const char* name;
    MacMicAuthorization mic;
    std::optional<bool> mic_answer;  // for a request
    bool listen;
    bool trusted;
    // Makes the accessibility query throw. The pass must treat that as not granted, even though
    // `trusted` is true in that case.
    bool accessibility_throws;
    std::vector<std::string> missing;
    std::vector<std::string> panels;
  } cases[] = {
      {"all granted", MacMicAuthorization::AUTHORIZED, {}, true, true, false, {}, {}},
      {"input monitoring only", MacMicAuthorization::AUTHORIZED, {}, false, true, false, {"Input Monitoring"},
       {prefix + "Privacy_ListenEvent"}},
      {"microphone asked and refused", MacMicAuthorization::NOT_DETERMINED, false, true, true, false, {},
       {prefix + "Privacy_Microphone"}},
      {"microphone asked and granted", MacMicAuthorization::NOT_DETERMINED, true, true, true, false, {}, {}},
      {"everything denied", MacMicAuthorization::DENIED, {}, false, false, false,
       {"Microphone", "Input Monitoring", "Accessibility"},
       {prefix + "Privacy_Microphone", prefix + "Privacy_ListenEvent", prefix + "Privacy_Accessibility"}},
      {"accessibility call fails", MacMicAuthorization::RESTRICTED, {}, true, true, true, {"Microphone", "Accessibility"},
       {prefix + "Privacy_Microphone", prefix + "Privacy_Accessibility"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->launched.clear();
    api->mic = c.mic;
    api->mic_answer = c.mic_answer.value_or(false);
    // The counters are compared with 0 or 1 for each case, so they start again from zero.
    api->mic_requests = 0;
    api->listen_requests = 0;
    api->listen = c.listen;
    api->trusted = c.trusted;
    api->accessibility_throws = c.accessibility_throws;
    EXPECT_EQ(run_mac_permission_pass(*api), c.missing);
    std::vector<std::string> panels, banners;
    // Launches are sorted by their first word: those starting with "open " are settings panels,
    // the rest are notification banners.
    for (const auto& l : api->launched) (l.rfind("open ", 0) == 0 ? panels : banners).push_back(l);
    EXPECT_EQ(panels, c.panels);
    // The microphone is requested just in the undetermined state; after a denial or a restriction
    // the pass goes to the settings panel without asking.
    EXPECT_EQ(api->mic_requests, c.mic == MacMicAuthorization::NOT_DETERMINED ? 1 : 0);
    EXPECT_EQ(api->listen_requests, c.listen ? 0 : 1);
    // The banner depends on the missing list, not on the panels. The refused microphone case
    // therefore opens a panel and shows no banner.
    if (c.missing.empty()) {
      EXPECT_TRUE(banners.empty());
    } else {
      ASSERT_EQ(banners.size(), 1u);
      EXPECT_EQ(banners[0], "/usr/bin/osascript -e " + mac_permission_banner_script(c.missing));
    }
  }
  EXPECT_EQ(mac_permission_banner_script({"Input Monitoring"}),
            "display notification \"Please enable: Input Monitoring in the opened System Settings, then quit and "
            "reopen DelvaNook.\" with title \"DelvaNook needs permissions\"");
}

TEST_F(MacSystemTest, PackWithoutStartUpStepsAsksNothingButBindsTheSame) {
  detail::reset_registry_for_tests();
  // With accessibility, input monitoring and the microphone all ungranted, a permission pass would
  // leave launches or requests behind, so the empty records below show that none ran.
  api->trusted = false;
  api->listen = false;
  api->mic = MacMicAuthorization::NOT_DETERMINED;
  mac_pack::register_system_ports(api, {"helper"}, false);
  EXPECT_EQ(get_paths()->adapter_name(), "MacAppPaths");
  EXPECT_EQ(get_update_applier()->adapter_name(), "MacUpdateApplier");
  EXPECT_TRUE(api->launched.empty());
  EXPECT_EQ(api->mic_requests, 0);
  EXPECT_EQ(api->listen_requests, 0);
  EXPECT_TRUE(api->calls.empty());
  detail::reset_registry_for_tests();
}

TEST_F(MacSystemTest, PackPrimesAsksAndBindsItsAdapters) {
  detail::reset_registry_for_tests();
  // With accessibility withheld, the pass has a panel to open, which the check on the first launch
  // looks for.
  api->trusted = false;
  // The last argument is left out here, and its default lets the start-up steps run.
  mac_pack::register_system_ports(api, {"helper"});
  EXPECT_EQ(get_autostart_manager()->adapter_name(), "MacAutostartManager");
  EXPECT_EQ(get_console_attacher()->adapter_name(), "MacConsoleAttacher");
  EXPECT_EQ(get_native_dialog()->adapter_name(), "MacNativeDialog");
  EXPECT_EQ(get_hardware_id_provider()->adapter_name(), "MacHardwareIdProvider");
  EXPECT_EQ(get_locale_provider()->adapter_name(), "MacLocaleProvider");
  EXPECT_EQ(get_paths()->adapter_name(), "MacAppPaths");
  EXPECT_EQ(get_power_hint()->adapter_name(), "MacNoopPower");
  EXPECT_EQ(get_update_applier()->adapter_name(), "MacUpdateApplier");
  // The permission pass ran before anything was bound.
  EXPECT_EQ(api->launched.front(), "open x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  // The registry outlives the fixture, so the bindings are dropped before a later test can find
  // adapters tied to this one's system object.
  detail::reset_registry_for_tests();
}

}  // namespace
}  // namespace delvanook
