/*
 * Checks the strings the tray shows: hotkey names, the status line, the tooltip and device labels.
 * The text functions take the state, an error message, a hotkey name and an optional percentage,
 * and the expected values are literals in the current language. The fixture therefore selects
 * English before each test. The length limits are tested on both sides or well past the cut.
 */
#include "ui/tray_texts.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "core/i18n/i18n.h"

namespace delvanook {
namespace {

class TrayTexts : public testing::Test {
 protected:
  // Runs before each test, so the switch to Russian in one of them does not carry over to the
  // next.
  void SetUp() override { set_language("en"); }
};

TEST_F(TrayTexts, HotkeyDisplayNames) {
  struct Case {
    const char* mode;
    const char* other;
    const char* mac;
  };
  // A known combination gets a display form for each platform; one that is not known, such as
  // alt+f9, passes through unchanged on both.
  const Case cases[] = {{"shift+shift", "LShift+RShift", "⇧⇧"},
                        {"win+shift", "Win+Shift", "⌘+⇧"},
                        {"win+ctrl", "Win+Ctrl", "⌘+⌃"},
                        {"ctrl+shift+space", "Ctrl+Shift+Space", "⌃+⇧+Space"},
                        {"ctrl+space", "Ctrl+Space", "⌃+Space"},
                        {"alt+f9", "alt+f9", "alt+f9"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hotkey_display_name(c.mode, false), c.other);
    EXPECT_EQ(hotkey_display_name(c.mode, true), c.mac);
  }
}

TEST_F(TrayTexts, StatusLine) {
  EXPECT_EQ(tray_status_text(TrayState::IDLE, "", "LShift+RShift"), "Ready (LShift+RShift)");
  EXPECT_EQ(tray_status_text(TrayState::IDLE, "", "alt+f9"), "Ready (alt+f9)");
  EXPECT_EQ(tray_status_text(TrayState::ERROR, "", "x"), "Error");
  // The status line keeps 60 characters of the message and adds no ellipsis.
  const std::string long_message(70, 'm');
  EXPECT_EQ(tray_status_text(TrayState::ERROR, long_message, "x"), "Error: " + std::string(60, 'm'));
}

TEST_F(TrayTexts, ARunningFileShowsItsShareOnlyWhileProcessing) {
  struct Case {
    TrayState state;
    std::optional<int> percent;
    const char* status;
    const char* tooltip;
  };
  // Zero is a real share and is shown as (0%); only an absent value leaves the brackets out, so
  // presence must be tested, not the number.
  const Case cases[] = {
      {TrayState::PROCESSING, 42, "Transcribing... (42%)", "DelvaNook - Transcribing... (42%)"},
      {TrayState::PROCESSING, 0, "Transcribing... (0%)", "DelvaNook - Transcribing... (0%)"},
      {TrayState::PROCESSING, std::nullopt, "Transcribing...", "DelvaNook - Transcribing..."},
      // Another state keeps its own text whatever a file reported.
      {TrayState::IDLE, 42, "Ready (x)", "DelvaNook - Ready (x)"},
      {TrayState::RECORDING, 42, "Recording...", "DelvaNook - Recording..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_status_text(c.state, "", "x", c.percent), c.status);
    EXPECT_EQ(tray_tooltip_text(c.state, "", "x", c.percent), c.tooltip);
  }
  set_language("ru");
  EXPECT_EQ(tray_tooltip_text(TrayState::PROCESSING, "", "x", 7), "DelvaNook - Расшифровка... (7%)");
}

TEST_F(TrayTexts, TooltipLimits) {
  EXPECT_EQ(tray_tooltip_text(TrayState::LOADING, "", "x"), "DelvaNook - Loading model...");
  std::string message;
  // The letters vary, so the comparison proves that the start of the message is what survives.
  for (int i = 0; i < 200; ++i) message += static_cast<char>('a' + i % 26);
  EXPECT_EQ(tray_tooltip_text(TrayState::ERROR, message, "x"), "DelvaNook - Error: " + message.substr(0, 98));
  // Characters, not bytes: Cyrillic text is cut at 98 letters too.
  std::string cyrillic;
  // Each letter takes two bytes in UTF-8, so a cut at 98 bytes would leave only 49 letters. The 19
  // is the length of "DelvaNook - Error: ".
  for (int i = 0; i < 120; ++i) cyrillic += "ж";
  EXPECT_EQ(text::codepoint_length(tray_tooltip_text(TrayState::ERROR, cyrillic, "x")), 19u + 98u);
  // A very long hotkey name is cut with the whole tooltip at 127 characters.
  const std::string hotkey(200, 'k');
  EXPECT_EQ(text::codepoint_length(tray_tooltip_text(TrayState::IDLE, "", hotkey)), 127u);
}

TEST_F(TrayTexts, DeviceLabels) {
  const std::string fifty(50, 'd');
  const std::string fifty_one(51, 'd');
  EXPECT_EQ(device_menu_label(fifty), fifty);
  // The dots count towards the limit: 47 letters and 3 dots make 50.
  EXPECT_EQ(device_menu_label(fifty_one), std::string(47, 'd') + "...");
  EXPECT_EQ(device_menu_label(""), "");
}

}  // namespace
}  // namespace delvanook
