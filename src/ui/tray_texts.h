#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/tray_state.h"

// The tray's texts: hotkey display names, the status line, the tooltip and device labels.
// Pure functions of their arguments and the active language; thread-safe.

namespace delvanook {

// Longest error message part of the status line, in characters.
inline constexpr std::size_t STATUS_ERROR_MAX_CHARS = 60;
// Longest error message part of the tooltip, in characters.
inline constexpr std::size_t TOOLTIP_ERROR_MAX_CHARS = 98;
// Longest tooltip, in characters.
inline constexpr std::size_t TOOLTIP_MAX_CHARS = 127;
// Device names longer than this are shortened in the menu, in characters.
inline constexpr std::size_t DEVICE_LABEL_MAX_CHARS = 50;
// Characters kept of a shortened device name (then "...").
inline constexpr std::size_t DEVICE_LABEL_KEEP_CHARS = 47;

// The shown name of a hotkey mode; a mode without one is shown as itself.
std::string hotkey_display_name(std::string_view mode, bool macos);

// The status line: "Error: {message}" (first 60 characters) for an error with a message,
// else the state's text with the hotkey name. In the processing state a running file's
// `percent` follows as " ({percent}%)".
std::string tray_status_text(TrayState state, std::string_view error_message,
                             std::string_view hotkey_display, std::optional<int> percent = std::nullopt);

// The tooltip, at most 127 characters; `percent` as for the status line.
std::string tray_tooltip_text(TrayState state, std::string_view error_message,
                              std::string_view hotkey_display, std::optional<int> percent = std::nullopt);

// A device name for the menu: the first 47 characters and "..." when longer than 50.
std::string device_menu_label(std::string_view name);

}  // namespace delvanook
