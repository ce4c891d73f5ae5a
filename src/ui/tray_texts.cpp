/*
 * Turns a tray state into translated text: a key is picked for the state, t() looks it up with the
 * hotkey name as a parameter, and a progress suffix may follow. The status line and the tooltip
 * share this path but use separate key sets and length limits. An error that carries a message
 * leaves the path and is assembled from the error label and the shortened message.
 */
#include "ui/tray_texts.h"

#include "common/text.h"
#include "core/i18n/i18n.h"

namespace delvanook {

namespace {

struct HotkeyName {
  std::string_view mode;
  std::string_view other;
  std::string_view mac;
};

constexpr HotkeyName HOTKEY_NAMES[] = {
    {"shift+shift", "LShift+RShift", "⇧⇧"},
    {"win+shift", "Win+Shift", "⌘+⇧"},
    {"win+ctrl", "Win+Ctrl", "⌘+⌃"},
    {"ctrl+shift+space", "Ctrl+Shift+Space", "⌃+⇧+Space"},
    {"ctrl+space", "Ctrl+Space", "⌃+Space"},
};

std::string_view status_key(TrayState state) {
  switch (state) {
    case TrayState::LOADING: return "state_loading";
    case TrayState::IDLE: return "state_idle";
    case TrayState::RECORDING: return "state_recording";
    case TrayState::PROCESSING: return "state_processing";
    case TrayState::ERROR: return "state_error";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can still
  // warn when a new state is missing from the switch.
  return "state_loading";
}

std::string_view tooltip_key(TrayState state) {
  switch (state) {
    case TrayState::LOADING: return "tooltip_loading";
    case TrayState::IDLE: return "tooltip_idle";
    case TrayState::RECORDING: return "tooltip_recording";
    case TrayState::PROCESSING: return "tooltip_processing";
    case TrayState::ERROR: return "tooltip_error";
  }
  return "tooltip_loading";
}

std::string with_percent(std::string text, TrayState state, std::optional<int> percent) {
  // A percent given in another state is ignored, so callers may pass it unconditionally; 42 gives
  // " (42%)".
  if (state == TrayState::PROCESSING && percent) text += " (" + std::to_string(*percent) + "%)";
  return text;
}

}  // namespace

std::string hotkey_display_name(std::string_view mode, bool macos) {
  for (const auto& entry : HOTKEY_NAMES)
    if (entry.mode == mode) return std::string(macos ? entry.mac : entry.other);
  return std::string(mode);
}

std::string tray_status_text(TrayState state, std::string_view error_message,
                             std::string_view hotkey_display, std::optional<int> percent) {
  if (state == TrayState::ERROR && !error_message.empty())
    return t("state_error") + ": " + text::truncate_codepoints(error_message, STATUS_ERROR_MAX_CHARS);
  return with_percent(t(status_key(state), {{"hotkey", std::string(hotkey_display)}}), state, percent);
}

std::string tray_tooltip_text(TrayState state, std::string_view error_message,
                              std::string_view hotkey_display, std::optional<int> percent) {
  std::string text;
  if (state == TrayState::ERROR && !error_message.empty())
    text = "DelvaNook - " + t("state_error") + ": " +
           text::truncate_codepoints(error_message, TOOLTIP_ERROR_MAX_CHARS);
  else
    text = with_percent(t(tooltip_key(state), {{"hotkey", std::string(hotkey_display)}}), state, percent);
  // Around an error message the fixed parts take 12 + 2 characters and the message up to 98, so a
  // translated label of up to 15 characters fits into 127 before this cut takes effect.
  return text::truncate_codepoints(text, TOOLTIP_MAX_CHARS);
}

std::string device_menu_label(std::string_view name) {
  // 51 characters become 47 plus three dots, 50 in all; a name of exactly 50 stays whole.
  if (text::codepoint_length(name) > DEVICE_LABEL_MAX_CHARS)
    return text::truncate_codepoints(name, DEVICE_LABEL_KEEP_CHARS) + "...";
  return std::string(name);
}

}  // namespace delvanook
