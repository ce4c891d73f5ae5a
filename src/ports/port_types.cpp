/*
 * Converts two settings enums to and from their stored text. Both directions for an enum scan the
 * same constant table, so a spelling is written once and the two conversions cannot drift apart.
 */
#include "ports/port_types.h"

#include <array>
#include <utility>

namespace delvanook {
namespace {

// Fixed at four entries: a new enumerator needs a larger size and its own row, or it converts to
// empty text.
constexpr std::array<std::pair<SettingsPanel, std::string_view>, 4> PANEL_TEXTS{{
    {SettingsPanel::MICROPHONE, "microphone"},
    {SettingsPanel::ACCESSIBILITY, "accessibility"},
    {SettingsPanel::SCREEN_RECORDING, "screen_recording"},
    {SettingsPanel::AUTOSTART, "autostart"},
}};

constexpr std::array<std::pair<PermissionStatus, std::string_view>, 4> STATUS_TEXTS{{
    {PermissionStatus::GRANTED, "granted"},
    {PermissionStatus::DENIED, "denied"},
    {PermissionStatus::PROMPT_OPENED, "prompt_opened"},
    {PermissionStatus::NOT_APPLICABLE, "not_applicable"},
}};

template <typename Enum, std::size_t N>
std::string_view text_of(const std::array<std::pair<Enum, std::string_view>, N>& table,
                         Enum value) {
  for (const auto& [member, text] : table) {
    if (member == value) return text;
  }
  // Reached for a value without a row, such as one cast from an integer; the caller gets an empty
  // view instead of an exception.
  return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> member_of(const std::array<std::pair<Enum, std::string_view>, N>& table,
                              std::string_view text) {
  // The comparison is exact, so "granted" yields GRANTED while "Granted" yields nullopt.
  for (const auto& [member, member_text] : table) {
    if (member_text == text) return member;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(SettingsPanel panel) {
  return text_of(PANEL_TEXTS, panel);
}

std::optional<SettingsPanel> settings_panel_from_text(std::string_view text) {
  return member_of(PANEL_TEXTS, text);
}

std::string_view to_text(PermissionStatus status) {
  return text_of(STATUS_TEXTS, status);
}

std::optional<PermissionStatus> permission_status_from_text(std::string_view text) {
  return member_of(STATUS_TEXTS, text);
}

}  // namespace delvanook
