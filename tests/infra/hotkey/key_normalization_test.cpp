/*
 * Checks how a raw key event, or a key name that is already normalised, is reduced to the few
 * names hotkey combinations are written in, and what the table of combinations holds. Small
 * builders make events from a symbol, a numeric code or a character, and loops compare each result
 * with an expected optional, where nullopt stands for a key no hotkey uses. The mode goes in with
 * every key because shift keeps its side in shift+shift and loses it in the other modes tested.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/hotkey/hotkey_manager.h"
#include "infra/hotkey/injected_keyboard_hook.h"

namespace delvanook {
namespace {

struct RawCase {
  const char* label;
  RawKeyEvent event;
  const char* mode;
  std::optional<std::string> expected;
};

// A row can give a symbol and a code that disagree, which shows which one wins: CTRL with code 160
// must give "ctrl", though 160 alone gives "shift_l".
RawKeyEvent sym(KeyIdentity key, std::uint32_t code = 0) {
  RawKeyEvent event;
  event.key = key;
  event.vk = code;
  return event;
}
// Goes through the hook's own event builder, so these rows also cover the fields it fills in.
RawKeyEvent vk(std::uint32_t code) { return InjectedKeyboardHook::windows_event(code, true); }
RawKeyEvent chr(const char* c, std::uint32_t code = 0) {
  return RawKeyEvent{.vk = code, .character = c};
}

// The last three rows fix the priority: symbol, then code, then character. An unmapped code does
// not end the search, so 65 with " " still gives "space". Note that symbolic SHIFT becomes
// "shift_l" in shift+shift, while code 16 stays a plain "shift".
const RawCase RAW_CASES[] = {
    {"generic shift keeps left side", sym(KeyIdentity::SHIFT), "shift+shift", "shift_l"},
    {"left shift", sym(KeyIdentity::SHIFT_L), "shift+shift", "shift_l"},
    {"right shift", sym(KeyIdentity::SHIFT_R), "shift+shift", "shift_r"},
    {"right shift outside shift+shift", sym(KeyIdentity::SHIFT_R), "ctrl+shift+space", "shift"},
    {"generic shift outside shift+shift", sym(KeyIdentity::SHIFT), "win+shift", "shift"},
    {"vk 160", vk(160), "shift+shift", "shift_l"},
    {"vk 161", vk(161), "shift+shift", "shift_r"},
    {"vk 160 outside", vk(160), "win+shift", "shift"},
    {"vk 161 outside", vk(161), "ctrl+shift+space", "shift"},
    {"side-less vk 16", vk(16), "shift+shift", "shift"},
    {"side-less vk 16 outside", vk(16), "win+shift", "shift"},
    {"vk 162", vk(162), "ctrl+space", "ctrl"},
    {"vk 163", vk(163), "shift+shift", "ctrl"},
    {"vk 17", vk(17), "win+ctrl", "ctrl"},
    {"symbolic right ctrl", sym(KeyIdentity::CTRL_R), "win+ctrl", "ctrl"},
    {"vk 91", vk(91), "win+ctrl", "win"},
    {"vk 92", vk(92), "win+shift", "win"},
    {"symbolic command", sym(KeyIdentity::CMD_L), "win+shift", "win"},
    {"vk 32", vk(32), "ctrl+space", "space"},
    {"symbolic space", sym(KeyIdentity::SPACE), "ctrl+space", "space"},
    {"space character", chr(" "), "ctrl+space", "space"},
    {"letter A", vk(65), "ctrl+space", std::nullopt},
    {"letter character", chr("a"), "ctrl+space", std::nullopt},
    {"left alt", vk(164), "shift+shift", std::nullopt},
    {"nothing known", RawKeyEvent{}, "shift+shift", std::nullopt},
    {"symbol before code", sym(KeyIdentity::CTRL, 160), "shift+shift", "ctrl"},
    {"code before character", chr(" ", 17), "ctrl+space", "ctrl"},
    {"unmapped code falls to character", chr(" ", 65), "ctrl+space", "space"},
};

TEST(KeyNormalizationTest, RawEventsFollowTheModeAndPriorityRules) {
  for (const auto& c : RAW_CASES) {
    EXPECT_EQ(normalize_key_event(c.event, c.mode), c.expected) << c.label;
  }
}

// Unlike the symbolic key, the bare name "shift" gains no side in shift+shift.
TEST(KeyNormalizationTest, NormalisedNamesFollowTheSideRule) {
  struct Case {
    const char* name;
    const char* mode;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"shift_l", "shift+shift", "shift_l"}, {"shift_r", "shift+shift", "shift_r"},
      {"shift_l", "win+shift", "shift"},     {"shift_r", "ctrl+shift+space", "shift"},
      {"shift", "shift+shift", "shift"},     {"ctrl", "shift+shift", "ctrl"},
      {"win", "win+ctrl", "win"},            {"space", "ctrl+space", "space"},
      {"alt", "shift+shift", std::nullopt},  {"a", "ctrl+space", std::nullopt},
      {"", "ctrl+space", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_key_name(c.name, c.mode), c.expected) << c.name << " in " << c.mode;
  }
}

TEST(KeyNormalizationTest, ModeTableHasTheFiveCombinations) {
  struct Row {
    const char* mode;
    std::vector<std::string> keys;
    const char* display;
  };
  const Row rows[] = {
      {"shift+shift", {"shift_l", "shift_r"}, "LShift+RShift"},
      {"win+shift", {"win", "shift"}, "Win+Shift"},
      {"win+ctrl", {"win", "ctrl"}, "Win+Ctrl"},
      {"ctrl+shift+space", {"ctrl", "shift", "space"}, "Ctrl+Shift+Space"},
      {"ctrl+space", {"ctrl", "space"}, "Ctrl+Space"},
  };
  // Catches a combination added to the table without a row here, which the loop alone would miss.
  ASSERT_EQ(HOTKEY_CONFIGS.size(), std::size(rows));
  for (const auto& row : rows) {
    const HotkeyConfig* config = find_hotkey_config(row.mode);
    ASSERT_NE(config, nullptr) << row.mode;
    EXPECT_EQ(config->keys, row.keys) << row.mode;
    EXPECT_EQ(config->display, row.display) << row.mode;
  }
  // Lookup is exact and case-sensitive; a miss is a null pointer.
  EXPECT_EQ(find_hotkey_config("alt+shift"), nullptr);
  EXPECT_EQ(find_hotkey_config("Shift+Shift"), nullptr);
}

}  // namespace
}  // namespace delvanook
