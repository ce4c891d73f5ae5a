/*
 * Checks the small value types that the ports exchange. Enum values must convert to their text and
 * back unchanged, text outside the tables must give an empty optional, and records must compare by
 * their contents. The tests share no state and need no platform or registry setup.
 */
#include <gtest/gtest.h>

#include "ports/port_types.h"

namespace delvanook {
namespace {

TEST(PlatformPortTypesTest, SettingsPanelTextRoundTrips) {
  const std::pair<SettingsPanel, std::string_view> cases[] = {
      {SettingsPanel::MICROPHONE, "microphone"},
      {SettingsPanel::ACCESSIBILITY, "accessibility"},
      {SettingsPanel::SCREEN_RECORDING, "screen_recording"},
      {SettingsPanel::AUTOSTART, "autostart"},
  };
  // Both directions are checked from the same row, so renaming a text in only one of the two
  // conversions fails here.
  for (const auto& [panel, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(panel), text);
    EXPECT_EQ(settings_panel_from_text(text), panel);
  }
}

TEST(PlatformPortTypesTest, PermissionStatusTextRoundTrips) {
  const std::pair<PermissionStatus, std::string_view> cases[] = {
      {PermissionStatus::GRANTED, "granted"},
      {PermissionStatus::DENIED, "denied"},
      {PermissionStatus::PROMPT_OPENED, "prompt_opened"},
      {PermissionStatus::NOT_APPLICABLE, "not_applicable"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(status), text);
    EXPECT_EQ(permission_status_from_text(text), status);
  }
}

TEST(PlatformPortTypesTest, UnknownTextsAreAbsent) {
  // Matching is exact: letter case, a leading space, or a hyphen or space in place of the
  // underscore makes a text unknown. Both parsers must refuse every entry, the empty text
  // included.
  for (std::string_view text : {"", "Microphone", "MICROPHONE", "screen-recording", " granted",
                                "GRANTED", "prompt opened", "unknown"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(settings_panel_from_text(text).has_value());
    EXPECT_FALSE(permission_status_from_text(text).has_value());
  }
}

TEST(PlatformPortTypesTest, RecordsCompareFieldByField) {
  const OpaqueDeviceToken win{.value = "{0.0.0.00000000}.{abc}", .platform = "win"};
  OpaqueDeviceToken mac = win;
  // Only the platform differs now, and the tokens must be unequal: the same device text on another
  // platform is another device.
  mac.platform = "mac";
  EXPECT_EQ(win, (OpaqueDeviceToken{"{0.0.0.00000000}.{abc}", "win"}));
  EXPECT_NE(win, mac);

  const LoopbackDevice device{
      .token = win, .label = "Speakers", .is_default = true, .is_headphones = std::nullopt};
  // An unchanged copy, so it shows that two unknown headphone states are equal. The copies below
  // set true and false, and all three states must differ: unknown is not the same as "not
  // headphones".
  LoopbackDevice unknown_headphones = device;
  LoopbackDevice headphones = device;
  headphones.is_headphones = true;
  LoopbackDevice not_headphones = device;
  not_headphones.is_headphones = false;
  EXPECT_EQ(device, unknown_headphones);
  EXPECT_NE(device, headphones);
  EXPECT_NE(device, not_headphones);
  EXPECT_NE(headphones, not_headphones);

  const StagedUpdate staged{.new_version = "1.4.0", .staged_path = "/tmp/x"};
  // Each inequality below changes exactly one field, so leaving that field out of the comparison
  // would be noticed.
  EXPECT_EQ(staged, (StagedUpdate{"1.4.0", "/tmp/x"}));
  EXPECT_NE(staged, (StagedUpdate{"1.4.1", "/tmp/x"}));
  EXPECT_NE(staged, (StagedUpdate{"1.4.0", "/tmp/y"}));

  const InserterCaps caps{
      .auto_paste = true, .needs_permission = true, .paste_modifier_label = "Cmd+V"};
  EXPECT_EQ(caps, (InserterCaps{true, true, "Cmd+V"}));
  EXPECT_NE(caps, (InserterCaps{true, false, "Cmd+V"}));
  EXPECT_NE(caps, (InserterCaps{true, true, "Ctrl+V"}));
}

}  // namespace
}  // namespace delvanook
