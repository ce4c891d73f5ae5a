#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace delvanook {

// Identifies one audio render endpoint. Only the adapter of `platform` looks inside `value`.
// A plain value type: safe to copy between threads.
struct OpaqueDeviceToken {
  // The minting adapter's own endpoint identifier.
  std::string value;
  // Platform that minted the token: "win" or "mac".
  std::string platform;

  bool operator==(const OpaqueDeviceToken&) const = default;
};

// One render endpoint that loopback capture can attach to. A plain value type.
struct LoopbackDevice {
  // Handle passed back to LoopbackCapture.
  OpaqueDeviceToken token;
  // The endpoint's display name.
  std::string label;
  // True for the system default output.
  bool is_default = false;
  // Absent when unknown; adapters guess it from the name.
  std::optional<bool> is_headphones;

  bool operator==(const LoopbackDevice&) const = default;
};

// What a text inserter can do, so the UI can degrade gracefully. A plain value type.
struct InserterCaps {
  // The adapter synthesises the paste keystroke.
  bool auto_paste = false;
  // Auto-paste works only after an operating-system grant.
  bool needs_permission = false;
  // Paste shortcut as shown to the user, e.g. "Ctrl+V".
  std::string paste_modifier_label;

  bool operator==(const InserterCaps&) const = default;
};

// Handle from UpdateApplier::stage, consumed by swap_and_restart. A plain value type.
struct StagedUpdate {
  // Version the staged package installs.
  std::string new_version;
  // Where the package was unpacked.
  std::filesystem::path staged_path;

  bool operator==(const StagedUpdate&) const = default;
};

// Result of LoopbackCapture::check_device. A plain value type.
struct DeviceCheck {
  // The endpoint can be opened.
  bool ok = false;
  // Empty when ok; otherwise a short reason for the log.
  std::string error_message;

  bool operator==(const DeviceCheck&) const = default;
};

// Operating-system settings panels the program deep-links into.
enum class SettingsPanel { MICROPHONE, ACCESSIBILITY, SCREEN_RECORDING, AUTOSTART };

// Answer of a permission request.
enum class PermissionStatus { GRANTED, DENIED, PROMPT_OPENED, NOT_APPLICABLE };

// Stored text values: "microphone", "accessibility", "screen_recording", "autostart".
std::string_view to_text(SettingsPanel panel);
// Absent for a text that names no panel (exact, case-sensitive match).
std::optional<SettingsPanel> settings_panel_from_text(std::string_view text);

// Stored text values: "granted", "denied", "prompt_opened", "not_applicable".
std::string_view to_text(PermissionStatus status);
// Absent for a text that names no status (exact, case-sensitive match).
std::optional<PermissionStatus> permission_status_from_text(std::string_view text);

// One block of captured system audio: mono float32 frames at 16 000 Hz (N rows, 1 channel).
// The span is valid only during the call, so a receiver copies what it keeps. Invoked on
// the capturing adapter's worker thread; it must not throw (adapters swallow what escapes).
using AudioCallback = std::function<void(std::span<const float> frames)>;

}  // namespace delvanook
