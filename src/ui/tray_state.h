#pragma once

#include <string_view>

namespace delvanook {

// What the tray icon shows. The values are the state names used in logs.
enum class TrayState { LOADING, IDLE, RECORDING, PROCESSING, ERROR };

inline constexpr std::string_view tray_state_value(TrayState state) {
  switch (state) {
    case TrayState::LOADING: return "loading";
    case TrayState::IDLE: return "idle";
    case TrayState::RECORDING: return "recording";
    case TrayState::PROCESSING: return "processing";
    case TrayState::ERROR: return "error";
  }
  return "loading";
}

// RECORDING and PROCESSING pulse.
inline constexpr bool tray_state_animated(TrayState state) {
  return state == TrayState::RECORDING || state == TrayState::PROCESSING;
}

}  // namespace delvanook
